// Compiled with the engine's include root: the display lies above the
// engine, so this include must not be found.
#include "display/MMLevel.h"
