// Anchors the display library; the contract itself is header-only.
#include "display/MMDisplay.h"
