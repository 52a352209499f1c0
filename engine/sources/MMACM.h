#pragma once
// Binding of the codec manager (platform/Acm.h). The process binds it once at
// start-up; AcmUsable tells every conversion operation whether it may use it.
// Binding and shutdown run on the main thread; AcmUsable may be read anywhere.
#include <cstdint>

// Binds the codec manager through its version entry point. Usable when the
// version (high 16 bits) is 2.00 (0x0200) or later. Returns AcmUsable().
bool AcmBind(uint32_t (*GetVersion)());
// Binds the platform codec manager (AcmBind(acmGetVersion)).
bool AcmInitialize();
// Unbinds; afterwards nothing uses the codec manager until it is bound again.
void AcmShutdown();
// True while a codec manager of version 2.00 or later is bound. The first call
// binds the platform codec manager when nobody has bound one yet.
bool AcmUsable();
// The bound version, 0 when none is bound.
uint32_t AcmVersion();
