// The exports of the CD/DVD drive family, as every drive plug-in carries them (the ordinals are in
// each plug-in's .def file: 5 CDVDinit to 21 CDVDabout, after the identity exports 2 to 4), and
// the records they fill for the host.
#pragma once

#include "common/exports.h"

#include <cstdint>

// Track-number record of CDVDgetTN: first and last track.
struct CdvdTrackNumbers {
    uint8_t first;
    uint8_t last;
};

// Track record of CDVDgetTD: the track's first block, then its type byte.
struct CdvdTrack {
    uint32_t lsn;
    uint8_t type;
};

// Sub-channel Q record of CDVDreadSubQ, bytes 0-9.
struct CdvdSubQ {
    uint8_t control;      // control and ADR
    uint8_t track;        // track number
    uint8_t index;        // index within the track
    uint8_t trackTime[3]; // minutes, seconds, frames (BCD)
    uint8_t pad;
    uint8_t discTime[3]; // minutes, seconds, frames (BCD)
};
static_assert(sizeof(CdvdTrackNumbers) == 2);
static_assert(sizeof(CdvdSubQ) == 10);

// The buffer handed to CDVDgetTOC holds at least this many bytes.
constexpr uint32_t CDVD_TOC_SIZE = 2048;

EMUP_EXPORT int32_t EMUP_CALL CDVDinit();
EMUP_EXPORT void EMUP_CALL CDVDshutdown();
// `path` is the image to serve, or none to let the drive choose.
EMUP_EXPORT int32_t EMUP_CALL CDVDopen(const char* path);
EMUP_EXPORT void EMUP_CALL CDVDclose();
EMUP_EXPORT int32_t EMUP_CALL CDVDreadTrack(int32_t lsn, int32_t mode);
EMUP_EXPORT uint8_t* EMUP_CALL CDVDgetBuffer();
EMUP_EXPORT int32_t EMUP_CALL CDVDreadSubQ(int32_t lsn, CdvdSubQ* subq);
EMUP_EXPORT int32_t EMUP_CALL CDVDgetTN(CdvdTrackNumbers* numbers);
EMUP_EXPORT int32_t EMUP_CALL CDVDgetTD(uint8_t track, CdvdTrack* record);
EMUP_EXPORT int32_t EMUP_CALL CDVDgetTOC(void* toc);
EMUP_EXPORT int32_t EMUP_CALL CDVDgetDiskType();
EMUP_EXPORT int32_t EMUP_CALL CDVDgetTrayStatus();
EMUP_EXPORT int32_t EMUP_CALL CDVDctrlTrayOpen();
EMUP_EXPORT int32_t EMUP_CALL CDVDctrlTrayClose();
EMUP_EXPORT void EMUP_CALL CDVDconfigure();
EMUP_EXPORT int32_t EMUP_CALL CDVDtest();
EMUP_EXPORT void EMUP_CALL CDVDabout();

// The exports' types, for a host that finds them by name.
using CdvdInitFn = decltype(&CDVDinit);
using CdvdShutdownFn = decltype(&CDVDshutdown);
using CdvdOpenFn = decltype(&CDVDopen);
using CdvdCloseFn = decltype(&CDVDclose);
using CdvdReadTrackFn = decltype(&CDVDreadTrack);
using CdvdGetBufferFn = decltype(&CDVDgetBuffer);
using CdvdReadSubQFn = decltype(&CDVDreadSubQ);
using CdvdGetTNFn = decltype(&CDVDgetTN);
using CdvdGetTDFn = decltype(&CDVDgetTD);
using CdvdGetTOCFn = decltype(&CDVDgetTOC);
using CdvdGetDiskTypeFn = decltype(&CDVDgetDiskType);
using CdvdGetTrayStatusFn = decltype(&CDVDgetTrayStatus);
using CdvdCtrlTrayOpenFn = decltype(&CDVDctrlTrayOpen);
using CdvdCtrlTrayCloseFn = decltype(&CDVDctrlTrayClose);
using CdvdConfigureFn = decltype(&CDVDconfigure);
using CdvdTestFn = decltype(&CDVDtest);
using CdvdAboutFn = decltype(&CDVDabout);
