// The drive's module-wide state, one instance per loaded library: the open session's images, the
// disc type, the sector buffer handed to the host, and the layer-1 search result.
#pragma once

#include "spindle/drive/settings.h"
#include "spindle/iso/image.h"

#include <cstdint>

// Disc type codes the drive sets (CDVDgetDiskType); 0 until the first image opens.
constexpr int32_t DISK_CD = 0x12;
constexpr int32_t DISK_DVD = 0x14;
constexpr int32_t DISK_AUDIO = 0xFD;

constexpr uint32_t RAW_SECTOR_SIZE = 2352;
constexpr uint32_t SECTOR_BUFFER_SIZE = 10 * RAW_SECTOR_SIZE; // 23,520 bytes

// layer1Start before the first search, and after a search that found nothing.
constexpr int32_t LAYER1_NOT_SEARCHED = -1;
constexpr int32_t LAYER1_NOT_FOUND = -2;
// A found layer 1 is kept as its volume descriptor's block plus this.
constexpr int32_t LAYER1_START_BIAS = 0x2FFFF;
// The bytes of a CD's table of contents up to the entries of 99 tracks' worth of a short list;
// a longer track list runs on past it, within CDVD_TOC_SIZE.
constexpr uint32_t CD_TOC_BYTES = 1024;

extern char lastIsoFile[SETTINGS_PATH_SIZE]; // image of the last closed session
extern IsoImage* currentImage;               // image of the open session, or none
extern IsoImage* dumpImage;                  // block dump of the open session, or none
extern int32_t diskType;

extern uint8_t sectorBuffer[SECTOR_BUFFER_SIZE]; // every block read lands here
extern uint8_t* bufferPointer;                   // what CDVDgetBuffer returns

// The drive's answers computed from an image alone, so that the exports and the tool give the
// same ones.
// The disc type reported for the image (CDVDgetDiskType).
int32_t driveDiskType(const IsoImage* image);
// CDVDgetTN, CDVDgetTD and CDVDreadSubQ for `image` (none: no disc). 0 or -1.
struct CdvdTrackNumbers;
struct CdvdTrack;
struct CdvdSubQ;
int driveTrackNumbers(const IsoImage* image, CdvdTrackNumbers* numbers);
int driveTrack(const IsoImage* image, uint8_t track, CdvdTrack* record);
int driveSubQ(const IsoImage* image, int32_t lsn, CdvdSubQ* subq);
// CDVDgetTOC for `image` served as a disc of type `type` into `toc` (CDVD_TOC_SIZE bytes): the
// bytes of the table written, or -1 for a type without one. A DVD's table searches for layer 1
// once per file (layer1Start); `layer1` (when given) receives the result this table used, or
// LAYER1_NOT_SEARCHED when it needed none.
int32_t driveToc(IsoImage* image, int32_t type, uint8_t* toc, int32_t* layer1 = nullptr);
// Reads block `lsn` as CDVDreadTrack takes it (a negative number counts from the end, once) into
// `buffer` (SECTOR_BUFFER_SIZE bytes), records it into `dump` when one is given and the read
// succeeds, and sets `*data` to the bytes of read mode `mode` (what CDVDgetBuffer returns).
// 0 or -1.
int driveReadSector(IsoImage* image, IsoImage* dump, int32_t lsn, int32_t mode, uint8_t* buffer,
                    uint8_t** data);

// -1 not searched yet, -2 searched and not found, else the found block plus 0x2FFFF: the result
// for the image opened by the path in layer1Path, kept with that file's identity (size, time
// written, identity on its volume). Kept across sessions, so a close and reopen of the same
// unchanged file does not search again; a DVD table for another file, also one put under the
// same path since, searches anew.
extern int32_t layer1Start;
extern char layer1Path[ISO_PATH_SIZE];
