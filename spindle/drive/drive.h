// The drive's state as one value: the open session's images, the disc type, the sector buffer
// handed to the host, the layer-1 search result and the settings the sessions start from. The
// plug-in's exports work on one instance (session.h); the tool and the tests make their own.
#pragma once

#include "platform/file.h"
#include "spindle/drive/settings.h"
#include "spindle/image/image.h"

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

// A DVD of at least this many blocks may have a second layer, searched for in its table.
constexpr uint32_t DVD_DUAL_LAYER_MIN_BLOCKS = 0x300000;

// The layer-1 search result for the image opened by `path`, kept with that file's identity
// (size, time written, identity on its volume): `start` is LAYER1_NOT_SEARCHED before the first
// search, LAYER1_NOT_FOUND after one that found nothing, else the found block plus
// LAYER1_START_BIAS. Kept across sessions, so a close and reopen of the same unchanged file
// does not search again; a DVD table for another file, also one put under the same path since,
// searches anew.
struct DriveLayer1 {
    int32_t start = LAYER1_NOT_SEARCHED;
    char path[ISO_PATH_SIZE] = {};
    FileIdentity identity{};
    bool identified = false; // the system could tell the file's identity
};

// Lets the user pick an image into settings.isoFile (and its folder into
// settings.currentWorkingFolder), saving the settings at once with `saveAtOnce`. True when a
// file was picked; otherwise the settings are unchanged.
using DriveImageChooser = bool (*)(DriveSettings& settings, bool saveAtOnce);

struct DriveSession {
    char lastIsoFile[SETTINGS_PATH_SIZE] = {};     // image of the last closed session
    IsoImageHandle image;                          // image of the open session, or none
    IsoImageHandle dump;                           // block dump of the open session, or none
    int32_t diskType = 0;                          // 0 until the first image opens
    uint8_t sectorBuffer[SECTOR_BUFFER_SIZE] = {}; // every block read lands here
    uint8_t* bufferPointer = nullptr;              // what CDVDgetBuffer returns
    DriveLayer1 layer1;
    // What CDVDopen reloads and settles the image path in, and what CDVDtest checks; the
    // configuration dialog works on this value.
    DriveSettings settings{};
    // Asked when a session knows no image path; none: nothing is ever picked.
    DriveImageChooser chooser = nullptr;
};

// The steps of the drive's exports on a session of the caller's. Open ends a session left open
// first (its image is held without sharing); 0 or -1, as the exports answer.
void driveInit(DriveSession& session);
int32_t driveOpen(DriveSession& session, const char* path);
void driveClose(DriveSession& session);
int32_t driveTest(const DriveSession& session);
// Ends the open session and puts every value back as a fresh load of the plug-in has it, the
// layer-1 result and the last image included; the chooser stays.
void driveReset(DriveSession& session);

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
// once per file, keeping the result in `layer1`; `used` (when given) receives the result this
// table used, or LAYER1_NOT_SEARCHED when it needed none.
int32_t driveToc(DriveLayer1& layer1, IsoImage* image, int32_t type, uint8_t* toc,
                 int32_t* used = nullptr);
// Reads block `lsn` as CDVDreadTrack takes it (a negative number counts from the end, once) into
// `buffer` (SECTOR_BUFFER_SIZE bytes), records it into `dump` when one is given and the read
// succeeds, and sets `*data` to the bytes of read mode `mode` (what CDVDgetBuffer returns).
// 0 or -1.
int driveReadSector(IsoImage* image, IsoImage* dump, int32_t lsn, int32_t mode, uint8_t* buffer,
                    uint8_t** data);
