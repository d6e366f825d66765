/*
 * Gives the drive tests their surroundings: a separately loaded plug-in, a private settings store,
 * a simulated user, and image files with the bytes expected back from them. A test calls storeUse
 * before it loads a FreshDrive, so that the plug-in's settings go to the test's own store, then
 * calls the resolved exports directly or inside userDuring and consoleDuring. The store and
 * userDuring are each written twice with the same signatures: registry and real dialogs under
 * Wine, files and captured standard error natively.
 */
#include "tests/drive/drive_support.h"

#include "platform/file.h"
#include "tests/support/helpers.h"
#include "tests/support/plugin.h"
#include "tests/support/scratch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#ifdef SPINDLE_ON_WINE
#include "tests/support/ui_win32.h"
#include <windows.h>
#endif

// Ordinal 19 is skipped because it belongs to CDVDconfigure, which has no pointer in DriveExports.
const std::vector<DriveExportName> driveExportNames = {
    {"CDVDinit", 5},          {"CDVDshutdown", 6},       {"CDVDopen", 7},
    {"CDVDclose", 8},         {"CDVDreadTrack", 9},      {"CDVDgetBuffer", 10},
    {"CDVDreadSubQ", 11},     {"CDVDgetTN", 12},         {"CDVDgetTD", 13},
    {"CDVDgetTOC", 14},       {"CDVDgetDiskType", 15},   {"CDVDgetTrayStatus", 16},
    {"CDVDctrlTrayOpen", 17}, {"CDVDctrlTrayClose", 18}, {"CDVDtest", 20},
};

namespace {
// Takes the function type from the destination, so each pointer gets the type its DriveExports
// member declares. A missing export records a failure and leaves the pointer null without
// stopping, so one run reports every missing name.
template <class F>
void resolve(PlatformLibrary* library, const char* name, F& function) {
    function = reinterpret_cast<F>(librarySymbol(library, name));
    if (!function)
        ADD_FAILURE() << "missing export " << name;
}

// The native storeFolder spells out the same path as nested folders, so the two must change
// together.
constexpr char keyPath[] = "Software\\EMUPplugin\\CDVD\\Spindle";
} // namespace

FreshDrive::FreshDrive(const std::filesystem::path& folder) {
    // Counts across the whole process: loading a path that is already loaded would return the same
    // module with its old state, so each load needs a new file name.
    static int copies = 0;
    std::filesystem::path copy =
        folder / ("spindle_copy" + std::to_string(++copies) + libraryExtension());
    // The counter restarts at 1 in each process, so a reused folder may still hold a copy of that
    // name. Without an error_code argument, a failed copy throws.
    std::filesystem::copy_file(pluginPath("spindle"), copy,
                               std::filesystem::copy_options::overwrite_existing);
    library = libraryOpen(copy.string().c_str());
    // The constructor still returns normally, with library and every pointer in cdvd null, so
    // callers must test library before they call an export.
    if (!library) {
        ADD_FAILURE() << "cannot load " << copy << ": " << libraryError();
        return;
    }
    resolve(library, "CDVDinit", cdvd.init);
    resolve(library, "CDVDshutdown", cdvd.shutdown);
    resolve(library, "CDVDopen", cdvd.open);
    resolve(library, "CDVDclose", cdvd.close);
    resolve(library, "CDVDreadTrack", cdvd.readTrack);
    resolve(library, "CDVDgetBuffer", cdvd.getBuffer);
    resolve(library, "CDVDreadSubQ", cdvd.readSubQ);
    resolve(library, "CDVDgetTN", cdvd.getTN);
    resolve(library, "CDVDgetTD", cdvd.getTD);
    resolve(library, "CDVDgetTOC", cdvd.getTOC);
    resolve(library, "CDVDgetDiskType", cdvd.getDiskType);
    resolve(library, "CDVDgetTrayStatus", cdvd.getTrayStatus);
    resolve(library, "CDVDctrlTrayOpen", cdvd.ctrlTrayOpen);
    resolve(library, "CDVDctrlTrayClose", cdvd.ctrlTrayClose);
    resolve(library, "CDVDtest", cdvd.test);
}

// Pointers copied out of cdvd dangle after this. No export is called here, so a caller that wants
// its session closed and shut down must do that first.
FreshDrive::~FreshDrive() {
    libraryClose(library);
}

std::vector<uint8_t> pathValue(const std::string& text) {
    std::vector<uint8_t> value(256, 0);
    // Stopping at 255 keeps the last byte zero: 300 characters are cut to 255 and a NUL, and empty
    // text gives 256 zeros.
    std::memcpy(value.data(), text.data(), std::min<size_t>(text.size(), 255));
    return value;
}

// Lowest byte first whatever the machine's own order: 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> dwordValue(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

#ifdef SPINDLE_ON_WINE
namespace {
// Stays open while the redirection lasts; null means there is no key to close.
HKEY redirectedUser = nullptr;

// The process ID keeps test programs that run at the same time in separate keys.
std::string redirectedUserName() {
    return "Software\\SpindleDriveTests\\" + std::to_string(GetCurrentProcessId());
}
} // namespace

void storeUse(const std::filesystem::path&) {
    // Ends any earlier redirection first; otherwise the new key would be created inside the old
    // one.
    storeRelease();
    std::string name = redirectedUserName();
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &redirectedUser, nullptr),
              ERROR_SUCCESS);
    // The redirection holds for the whole process, so the loaded plug-in and the helpers below see
    // the same key.
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, redirectedUser), ERROR_SUCCESS);
}

void storeRelease() {
    // Must come before the deletions: the name is relative to the real HKEY_CURRENT_USER and would
    // not be found under the redirected one.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (redirectedUser)
        RegCloseKey(redirectedUser);
    redirectedUser = nullptr;
    std::string name = redirectedUserName();
    RegDeleteTreeA(HKEY_CURRENT_USER, name.c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, name.c_str());
}

// Works on whatever HKEY_CURRENT_USER currently means, so call it between storeUse and
// storeRelease; outside them it deletes the user's real settings.
void storeClear() {
    RegDeleteTreeA(HKEY_CURRENT_USER, keyPath);
    RegDeleteKeyA(HKEY_CURRENT_USER, keyPath);
}

bool storeKeyExists() {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

void storeWrite(const char* name, const std::vector<uint8_t>& bytes, StoreType type) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, keyPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // EXPECT rather than ASSERT, so that a failure still reaches the call that closes the key.
    EXPECT_EQ(RegSetValueExA(key, name, 0, type == StoreType::Dword ? REG_DWORD : REG_BINARY,
                             bytes.data(), DWORD(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void storeRemove(const char* name) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, keyPath, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
    RegDeleteValueA(key, name);
    RegCloseKey(key);
}

std::optional<std::vector<uint8_t>> storeRead(const char* name, StoreType* type) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD size = 0, stored = 0;
    std::optional<std::vector<uint8_t>> value;
    // The first query has no buffer and only fetches the size; the second fills a buffer of that
    // size. If either fails, the result stays empty.
    if (RegQueryValueExA(key, name, nullptr, &stored, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<uint8_t> bytes(size);
        if (RegQueryValueExA(key, name, nullptr, &stored, bytes.data(), &size) == ERROR_SUCCESS) {
            bytes.resize(size);
            value = bytes;
            if (type)
                *type = stored == REG_DWORD ? StoreType::Dword : StoreType::Binary;
            EXPECT_TRUE(stored == REG_DWORD || stored == REG_BINARY) << name << " type " << stored;
        }
    }
    RegCloseKey(key);
    return value;
}

namespace {
struct OwnWindowSearch {
    const char* caption;
    HWND found;
};

// Returning FALSE ends the enumeration at the first match. The process check passes over boxes
// with the same caption that belong to other programs on the desktop.
BOOL CALLBACK matchOwnWindow(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<OwnWindowSearch*>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char text[256];
    if (process == GetCurrentProcessId() && IsWindowVisible(window) &&
        GetWindowTextA(window, text, sizeof text) > 0 && std::strcmp(text, search->caption) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

HWND findOwnWindow(const char* caption) {
    OwnWindowSearch search{caption, nullptr};
    // EnumWindows returns only after its last callback, so passing the address of a local is fine.
    EnumWindows(matchOwnWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Closes every dialog box of this process but `keep`: what a user does with a box nobody
// expected, so that a failing test ends instead of waiting.
BOOL CALLBACK closeOtherBox(HWND window, LPARAM keep) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char name[32] = {};
    GetClassNameA(window, name, sizeof name);
    // "#32770" is the class Windows gives dialog boxes, so ordinary windows of the process stay
    // open.
    if (process == GetCurrentProcessId() && window != reinterpret_cast<HWND>(keep) &&
        IsWindowVisible(window) && std::strcmp(name, "#32770") == 0) {
        char text[256] = {};
        GetWindowTextA(window, text, sizeof text);
        ADD_FAILURE() << "unexpected box \"" << text << "\"";
        closeBox(window);
    }
    return TRUE;
}

struct FieldSearch {
    HWND found;
};

// The file name field: the edit control inside the dialog's file name combo box.
BOOL CALLBACK matchFileNameEdit(HWND child, LPARAM param) {
    char name[32] = {};
    GetClassNameA(child, name, sizeof name);
    if (GetDlgCtrlID(child) == 0x47C && std::strcmp(name, "Edit") == 0) {
        reinterpret_cast<FieldSearch*>(param)->found = child;
        return FALSE;
    }
    return TRUE;
}

// The user browses to the picked file's folder (types it and presses Open, which enters it) and
// then types the file's name and presses Open.
void pickInChooser(HWND dialog, const std::string& path) {
    FieldSearch search{nullptr};
    // EnumChildWindows also visits nested children and so reaches an edit inside a combo box; the
    // GetDlgItem fallback looks only at the dialog's direct children.
    EnumChildWindows(dialog, matchFileNameEdit, reinterpret_cast<LPARAM>(&search));
    HWND field = search.found ? search.found : GetDlgItem(dialog, 0x480);
    if (!field) {
        ADD_FAILURE() << "no file name field in the chooser";
        return;
    }
    // The folder keeps its backslash: "Z:\a\cd.iso" splits into "Z:\a\" and "cd.iso". Without a
    // backslash the folder is empty and only the name is typed.
    size_t slash = path.find_last_of('\\');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = path.substr(folder.size());
    if (!folder.empty()) {
        SendMessageA(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(folder.c_str()));
        pressButton(dialog, IDOK);
        // Gives the dialog time to enter the folder before the name is typed.
        Sleep(500);
    }
    SendMessageA(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()));
    pressButton(dialog, IDOK);
}
} // namespace

// The call blocks its own thread while a box is up, so a second thread polls for windows and
// answers them. Only that thread writes seen, and it is joined before seen is returned, so no lock
// is needed.
UserSeen userDuring(const std::function<void()>& call, const UserReply& reply) {
    UserSeen seen;
    std::atomic<bool> done{false};
    std::thread user([&] {
        while (!done) {
            if (HWND box = findOwnWindow("Spindle Msg")) {
                seen.messages.push_back(trimmed(messageBoxText(box)));
                pressButton(box, IDOK);
                // Without this wait the next round could find the same box and record its message
                // twice.
                waitForWindowGone(box, 5000);
            }
            if (HWND chooser = findOwnWindow("Open")) {
                seen.chooserShown = true;
                char folder[MAX_PATH] = {};
                // The current folder belongs to the whole process, so this thread sees the one in
                // force while the call waits in the chooser.
                GetCurrentDirectoryA(sizeof folder, folder);
                seen.folderAtChooser = folder;
                Sleep(200); // let the dialog finish filling its controls
                if (reply.pick)
                    pickInChooser(chooser, reply.path);
                else
                    pressButton(chooser, IDCANCEL);
                // Another box may be holding the chooser open. Closing the others and then
                // cancelling lets the call return, so the test fails instead of hanging.
                if (!waitForWindowGone(chooser, 5000)) {
                    ADD_FAILURE() << "the chooser stayed open";
                    EnumWindows(closeOtherBox, reinterpret_cast<LPARAM>(chooser));
                    Sleep(200);
                    pressButton(chooser, IDCANCEL);
                    waitForWindowGone(chooser, 5000);
                }
            }
            Sleep(20);
        }
    });
    call();
    done = true;
    user.join();
    return seen;
}
#else
// Reads the variable on each call, so it follows the latest storeUse.
std::filesystem::path storeFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return std::filesystem::path(config ? config : "") / "Software" / "EMUPplugin" / "CDVD" /
           "Spindle";
}

void storeRelease() {}

void storeUse(const std::filesystem::path& scratch) {
    std::filesystem::path config = scratch / "config";
    std::filesystem::create_directories(config);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
}

void storeClear() {
    std::error_code ignored;
    std::filesystem::remove_all(storeFolder(), ignored);
}

bool storeKeyExists() {
    return std::filesystem::is_directory(storeFolder());
}

// A file has no value type, so the type argument is ignored and only the bytes are kept.
void storeWrite(const char* name, const std::vector<uint8_t>& bytes, StoreType) {
    std::filesystem::create_directories(storeFolder());
    writeFileBytes(storeFolder() / name, bytes);
}

void storeRemove(const char* name) {
    std::error_code ignored;
    std::filesystem::remove(storeFolder() / name, ignored);
}

std::optional<std::vector<uint8_t>> storeRead(const char* name, StoreType*) {
    std::filesystem::path file = storeFolder() / name;
    // Anything but a regular file counts as missing; opening a FIFO here could block the test.
    if (!std::filesystem::is_regular_file(file))
        return std::nullopt;
    return readFileBytes(file);
}

UserSeen userDuring(const std::function<void()>& call, const UserReply&) {
    UserSeen seen;
    testing::internal::CaptureStderr();
    call();
    std::istringstream lines(testing::internal::GetCapturedStderr());
    // Only lines that start with this prefix are kept, without it: "Spindle Msg: Error loading x"
    // yields "Error loading x". The array's size includes the NUL, hence the minus 1 below.
    constexpr char prefix[] = "Spindle Msg: ";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(prefix, 0) == 0)
            seen.messages.push_back(line.substr(sizeof prefix - 1));
    return seen;
}
#endif

std::string consoleDuring(const std::function<void()>& call) {
    // Pushes out earlier buffered text, which would otherwise land in the capture.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::string hostPath(const std::filesystem::path& path) {
    return path.string();
}

void writeImage(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    writeFileBytes(path, bytes);
    ASSERT_EQ(std::filesystem::file_size(path), bytes.size()) << path;
}

// The gaps between blocks read as zeros. The size must be at least 1, because size - 1 wraps at 0.
void writeSparseImage(const std::filesystem::path& path, uint64_t size,
                      const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& blocks) {
    PlatformFile* file = fileCreateReplace(path.string().c_str());
    ASSERT_NE(file, nullptr) << path;
    for (const auto& [position, bytes] : blocks) {
        ASSERT_EQ(fileSeek(file, int64_t(position), FileOrigin::Start), 0);
        ASSERT_EQ(fileWrite(file, bytes.data(), uint32_t(bytes.size())), bytes.size());
    }
    // Written after the blocks, so a block that reaches the end of the file has its last byte
    // replaced by zero.
    const uint8_t zero = 0;
    ASSERT_EQ(fileSeek(file, int64_t(size - 1), FileOrigin::Start), 0);
    ASSERT_EQ(fileWrite(file, &zero, 1), 1u);
    // Closed before the size check, so that all written data is counted.
    fileClose(file);
    ASSERT_EQ(std::filesystem::file_size(path), size);
}

std::vector<uint8_t> volumeDescriptor(uint32_t rootLength) {
    std::vector<uint8_t> descriptor(2048, 0);
    descriptor[0] = 1;
    std::memcpy(&descriptor[1], "CD001", 5);
    descriptor[6] = 1;
    descriptor[156] = 34; // root directory record
    // ISO 9660 stores the length in both byte orders, little-endian at 166 and big-endian at 170.
    // For 4096 these are 00 10 00 00 and 00 00 10 00.
    for (int i = 0; i < 4; ++i) {
        descriptor[166 + i] = uint8_t(rootLength >> (8 * i));
        descriptor[173 - i] = uint8_t(rootLength >> (8 * i));
    }
    return descriptor;
}

// The result is blockofs plus the stored size long, for example 24 + 2048 = 2072 bytes. With cd
// set it must reach at least 16 bytes, as the header fills bytes 12 to 15.
std::vector<uint8_t> expectedRawSector(const std::vector<uint8_t>& storedBlock, uint32_t blockofs,
                                       uint32_t lsn, bool cd) {
    std::vector<uint8_t> raw(blockofs, 0);
    raw.insert(raw.end(), storedBlock.begin(), storedBlock.end());
    if (cd) {
        // CD addresses start 150 frames (two seconds) before block 0, at 75 frames a second and
        // 4500 a minute. Block 16 is frame 166, or 00:02:16; block 300000 is frame 300150, or
        // 66:42:00. With blockofs 0 these bytes replace stored ones.
        uint32_t frames = lsn + 150;
        raw[12] = bcd(frames / 4500);
        raw[13] = bcd(frames / 75 % 60);
        raw[14] = bcd(frames % 75);
        raw[15] = 2;
    }
    return raw;
}
