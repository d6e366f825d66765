// The exports of the FireWire family, as a FireWire plug-in carries them (the ordinals are in its
// .def file: 5 FWinit to 19 FWabout, with gaps, after the identity exports 2 to 4). A host takes
// the type of each from here (`decltype(&FWread32)`), so no caller can disagree with a signature.
#pragma once

#include "common/exports.h"

#include <cstdint>

// The host's interrupt callback, handed over by FWirqCallback.
using FwInterrupt = void(EMUP_CALL*)();

EMUP_EXPORT int32_t EMUP_CALL FWinit();
EMUP_EXPORT void EMUP_CALL FWshutdown();
// The pointer from the host is ignored.
EMUP_EXPORT int32_t EMUP_CALL FWopen(void* host);
EMUP_EXPORT void EMUP_CALL FWclose();
EMUP_EXPORT uint32_t EMUP_CALL FWread32(uint32_t address);
EMUP_EXPORT void EMUP_CALL FWwrite32(uint32_t address, uint32_t value);
EMUP_EXPORT void EMUP_CALL FWirqCallback(FwInterrupt callback);
EMUP_EXPORT void EMUP_CALL FWconfigure();
EMUP_EXPORT int32_t EMUP_CALL FWtest();
EMUP_EXPORT void EMUP_CALL FWabout();

// The exports' types, for a host that finds them by name.
using FwInitFn = decltype(&FWinit);
using FwShutdownFn = decltype(&FWshutdown);
using FwOpenFn = decltype(&FWopen);
using FwCloseFn = decltype(&FWclose);
using FwRead32Fn = decltype(&FWread32);
using FwWrite32Fn = decltype(&FWwrite32);
using FwIrqCallbackFn = decltype(&FWirqCallback);
using FwConfigureFn = decltype(&FWconfigure);
using FwTestFn = decltype(&FWtest);
using FwAboutFn = decltype(&FWabout);
