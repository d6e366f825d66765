// What the drive tests share: a fresh copy of the drive plug-in per test (each loaded copy holds
// one drive session), its exports as a host resolves them, the settings store seen from
// outside, the drive's message boxes, console capture, and image files.
#pragma once

#include "common/cdvd.h"
#include "platform/library.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The CD/DVD exports of one loaded copy of the plug-in.
struct DriveExports {
    CdvdInitFn init;
    CdvdShutdownFn shutdown;
    CdvdOpenFn open;
    CdvdCloseFn close;
    CdvdReadTrackFn readTrack;
    CdvdGetBufferFn getBuffer;
    CdvdReadSubQFn readSubQ;
    CdvdGetTNFn getTN;
    CdvdGetTDFn getTD;
    CdvdGetTOCFn getTOC;
    CdvdGetDiskTypeFn getDiskType;
    CdvdGetTrayStatusFn getTrayStatus;
    CdvdCtrlTrayOpenFn ctrlTrayOpen;
    CdvdCtrlTrayCloseFn ctrlTrayClose;
    CdvdTestFn test;
};

// Name and ordinal of every CD/DVD export the drive carries.
struct DriveExportName {
    const char* name;
    unsigned ordinal;
};
extern const std::vector<DriveExportName> driveExportNames;

// A copy of the built plug-in under `folder`, loaded: a state of its own, as after a host's load.
struct FreshDrive {
    PlatformLibrary* library = nullptr;
    DriveExports cdvd{};

    explicit FreshDrive(const std::filesystem::path& folder);
    ~FreshDrive();
    FreshDrive(const FreshDrive&) = delete;
    FreshDrive& operator=(const FreshDrive&) = delete;
};

// The drive's settings store, read and written as the user's system holds it: the registry key
// under Wine, the folder under $XDG_CONFIG_HOME natively. Each test gets a store of its own:
// natively XDG_CONFIG_HOME points into its scratch folder; under Wine the process's
// HKEY_CURRENT_USER is redirected to a key of its own (RegOverridePredefKey), so tests of other
// programs sharing the Wine prefix never see this test's settings, nor it theirs.
enum class StoreType { Binary, Dword };
void storeUse(const std::filesystem::path& scratch);
void storeRelease(); // ends the redirection and removes the test's store
void storeClear();   // removes the key and its values
bool storeKeyExists();
void storeWrite(const char* name, const std::vector<uint8_t>& bytes,
                StoreType type = StoreType::Binary);
void storeRemove(const char* name);
// The value's bytes, none when it is missing; `type` receives its stored type under Wine.
std::optional<std::vector<uint8_t>> storeRead(const char* name, StoreType* type = nullptr);
// A 256-byte path value: the text, its NUL, then zeros.
std::vector<uint8_t> pathValue(const std::string& text);
std::vector<uint8_t> dwordValue(uint32_t value);
#ifndef SPINDLE_ON_WINE
// The native store's folder, one file per value.
std::filesystem::path storeFolder();
#endif

// What the user does when the image chooser appears: pick `path` (typed into the dialog, then
// Open), or cancel.
struct UserReply {
    bool pick = false;
    std::string path;
};
// What the user saw while a call ran: the texts of the drive's message boxes, each closed with OK
// (natively: the lines written to standard error), and whether the chooser appeared (never
// natively) and the process's current folder while it was up.
struct UserSeen {
    std::vector<std::string> messages;
    bool chooserShown = false;
    std::string folderAtChooser;
};
UserSeen userDuring(const std::function<void()>& call, const UserReply& reply = {});
// What the plug-in and the library wrote to standard output while `call` ran.
std::string consoleDuring(const std::function<void()>& call);

// A path as the drive is given it: the platform's spelling of `path`.
std::string hostPath(const std::filesystem::path& path);
void writeImage(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// A sparse file of `size` bytes (made by writing its last byte), with `blocks` written at their
// byte positions.
void writeSparseImage(const std::filesystem::path& path, uint64_t size,
                      const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& blocks);
// A 2048-byte primary volume descriptor whose root directory is `rootLength` bytes long.
std::vector<uint8_t> volumeDescriptor(uint32_t rootLength);
// The raw sector of block `lsn` as the drive hands it over: the stored bytes at `blockofs`, zero
// before them, and for CD images the synthesized header (BCD address and mode 2).
std::vector<uint8_t> expectedRawSector(const std::vector<uint8_t>& storedBlock, uint32_t blockofs,
                                       uint32_t lsn, bool cd);
