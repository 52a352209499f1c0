// Compiled with the engine's include root: the platform lies below it.
#include "platform/Registry.h"
