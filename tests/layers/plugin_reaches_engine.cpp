// Compiled with dsp_enh's include root: a plug-in sees the shared interface
// folder and its own, never the engine.
#include "engine/processing/MMPlugIn.h"
