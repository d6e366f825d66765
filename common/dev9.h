// The exports of the DEV9 expansion bay family, as a DEV9 plug-in carries them (the ordinals are
// in its .def file: 5 DEV9init to 21 DEV9irqHandler, after the identity exports 2 to 4). A host
// takes the type of each from here (`decltype(&DEV9read32)`), so no caller can disagree with a
// signature.
#pragma once

#include "common/exports.h"

#include <cstdint>

// The host's interrupt callback, handed over by DEV9irqCallback.
using Dev9Interrupt = void(EMUP_CALL*)(int32_t);

EMUP_EXPORT int32_t EMUP_CALL DEV9init();
EMUP_EXPORT void EMUP_CALL DEV9shutdown();
// The pointer from the host is ignored.
EMUP_EXPORT int32_t EMUP_CALL DEV9open(void* host);
EMUP_EXPORT void EMUP_CALL DEV9close();
EMUP_EXPORT uint8_t EMUP_CALL DEV9read8(uint32_t address);
EMUP_EXPORT uint16_t EMUP_CALL DEV9read16(uint32_t address);
EMUP_EXPORT uint32_t EMUP_CALL DEV9read32(uint32_t address);
EMUP_EXPORT void EMUP_CALL DEV9write8(uint32_t address, uint8_t value);
EMUP_EXPORT void EMUP_CALL DEV9write16(uint32_t address, uint16_t value);
EMUP_EXPORT void EMUP_CALL DEV9write32(uint32_t address, uint32_t value);
// The two values from the host are ignored: no memory is touched.
EMUP_EXPORT void EMUP_CALL DEV9readDMA8Mem(uint32_t memory, uint32_t size);
EMUP_EXPORT void EMUP_CALL DEV9writeDMA8Mem(uint32_t memory, uint32_t size);
EMUP_EXPORT void EMUP_CALL DEV9configure();
EMUP_EXPORT int32_t EMUP_CALL DEV9test();
EMUP_EXPORT void EMUP_CALL DEV9about();
EMUP_EXPORT void EMUP_CALL DEV9irqCallback(Dev9Interrupt callback);
EMUP_EXPORT int32_t EMUP_CALL DEV9irqHandler();

// The exports' types, for a host that finds them by name.
using Dev9InitFn = decltype(&DEV9init);
using Dev9ShutdownFn = decltype(&DEV9shutdown);
using Dev9OpenFn = decltype(&DEV9open);
using Dev9CloseFn = decltype(&DEV9close);
using Dev9Read8Fn = decltype(&DEV9read8);
using Dev9Read16Fn = decltype(&DEV9read16);
using Dev9Read32Fn = decltype(&DEV9read32);
using Dev9Write8Fn = decltype(&DEV9write8);
using Dev9Write16Fn = decltype(&DEV9write16);
using Dev9Write32Fn = decltype(&DEV9write32);
using Dev9ReadDMA8MemFn = decltype(&DEV9readDMA8Mem);
using Dev9WriteDMA8MemFn = decltype(&DEV9writeDMA8Mem);
using Dev9ConfigureFn = decltype(&DEV9configure);
using Dev9TestFn = decltype(&DEV9test);
using Dev9AboutFn = decltype(&DEV9about);
using Dev9IrqCallbackFn = decltype(&DEV9irqCallback);
using Dev9IrqHandlerFn = decltype(&DEV9irqHandler);
