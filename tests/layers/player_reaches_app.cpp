// Compiled with the player core's include root: the window lies above the
// core, so this include must not be found.
#include "app/Unit1.h"
