// How every export of the four plug-ins is declared: C linkage, __stdcall on 32-bit Windows
// (the host's calling convention), visible from the shared library natively. The undecorated
// names and the ordinals come from each plug-in's .def file.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define EMUP_EXPORT extern "C"
#if defined(__i386__)
#define EMUP_CALL __attribute__((stdcall))
#else
#define EMUP_CALL
#endif
#else
#define EMUP_EXPORT extern "C" __attribute__((visibility("default")))
#define EMUP_CALL
#endif

// Device family type codes: one bit per family.
constexpr uint32_t EMUP_TYPE_CDVD = 0x08;
constexpr uint32_t EMUP_TYPE_DEV9 = 0x10;
constexpr uint32_t EMUP_TYPE_FW = 0x40;

// The identity exports that every plug-in carries at ordinals 2, 3 and 4.
EMUP_EXPORT uint32_t EMUP_CALL EMUPgetLibType();
EMUP_EXPORT const char* EMUP_CALL EMUPgetLibName();
EMUP_EXPORT uint32_t EMUP_CALL EMUPgetLibVersion2(uint32_t familyVersion);

// The identity exports' types, for a host that finds them by name.
using EmupGetLibTypeFn = decltype(&EMUPgetLibType);
using EmupGetLibNameFn = decltype(&EMUPgetLibName);
using EmupGetLibVersion2Fn = decltype(&EMUPgetLibVersion2);
