// Drive sessions: which image a session opens, its disc type, its block dump, and what carries
// over from one session to the next.
#include "spindle/drive/session.h"
#include "common/cdvd.h"
#include "common/plugin.h"
#include "platform/file.h"

#include <cstring>

namespace {
constexpr char dumpSuffix[] = ".dump";

void releaseSession(DriveSession& session) {
    session.image.reset();
    session.dump.reset();
}

// The dump's name: the image's last path component without its extension, then ".dump", with
// no folder, so it lands in the process's current folder. False when it does not fit.
bool dumpNameOf(const char* imagePath, char (&name)[SETTINGS_PATH_SIZE]) {
    const char* base = imagePath;
    for (const char* at = imagePath; *at; ++at)
        if (*at == '\\' || *at == '/' || *at == ':')
            base = at + 1;
    const char* dot = std::strrchr(base, '.');
    size_t length = dot ? size_t(dot - base) : std::strlen(base);
    if (length + sizeof dumpSuffix > sizeof name)
        return false;
    std::memcpy(name, base, length);
    std::memcpy(name + length, dumpSuffix, sizeof dumpSuffix);
    return true;
}

// Asks the user for the image. A pick is stored in the settings only for a moment: afterwards
// the store holds an empty IsoFile and the picked folder, and the session goes on with the pick.
void askForImage(DriveSettings& settings, DriveImageChooser chooser) {
    if (chooser)
        chooser(settings, true);
    settingsLoad(settings);
    char picked[SETTINGS_PATH_SIZE];
    std::memcpy(picked, settings.isoFile, sizeof picked);
    settings.isoFile[0] = '\0';
    settingsSave(settings);
    std::memcpy(settings.isoFile, picked, sizeof picked);
}

void attachDump(DriveSession& session, const char* imagePath) {
    char dumpFileName[SETTINGS_PATH_SIZE];
    if (!dumpNameOf(imagePath, dumpFileName)) {
        isoLog("block dump name too long: %s\n", imagePath);
        return;
    }
    // A link in the dump's place would have the dump replace the file it points to (perhaps the
    // image being read): refused. The create itself does not follow one made meanwhile.
    if (fileIsLink(dumpFileName)) {
        isoLog("block dump %s is a link: no block dump this session\n", dumpFileName);
        return;
    }
    session.dump.reset(isoCreate(dumpFileName, IMGF_DUMP));
    // A header that cannot be written is ignored: the dump stays attached.
    if (session.dump)
        isoSetGeometry(session.dump.get(), session.image->blockofs, session.image->blocksize,
                       session.image->blocks);
}
} // namespace

void driveInit(DriveSession& session) {
    session.lastIsoFile[0] = '\0';
}

int32_t driveOpen(DriveSession& session, const char* path) {
    // A session left open is ended first: its image is held without sharing.
    releaseSession(session);

    DriveSettings& settings = session.settings;
    settingsLoad(settings);
    if (path && !copyPath(settings.isoFile, path)) {
        settings.isoFile[0] = '\0';
        showMessage("Error loading %s\n", path);
        return -1;
    }
    if (settings.isoFile[0] == '\0')
        std::memcpy(settings.isoFile, session.lastIsoFile, sizeof settings.isoFile);
    if (settings.isoFile[0] == '\0')
        askForImage(settings, session.chooser);

    session.image.reset(isoOpen(settings.isoFile));
    if (!session.image) {
        showMessage("Error loading %s\n", settings.isoFile);
        return -1;
    }
    session.diskType = driveDiskType(session.image.get());
    if (settings.blockDump)
        attachDump(session, settings.isoFile);
    return 0;
}

void driveClose(DriveSession& session) {
    std::memcpy(session.lastIsoFile, session.settings.isoFile, sizeof session.lastIsoFile);
    releaseSession(session);
}

int32_t driveTest(const DriveSession& session) {
    const char* isoFile = session.settings.isoFile;
    if (isoFile[0] == '\0')
        return 0;
    return IsoImageHandle(isoOpen(isoFile)) ? 0 : -1;
}

void driveReset(DriveSession& session) {
    releaseSession(session);
    DriveImageChooser chooser = session.chooser;
    session = DriveSession{};
    session.chooser = chooser;
}

void driveSetImageChooser(DriveImageChooser chooser) {
    driveSession().chooser = chooser;
}

DriveSettings& driveSessionSettings() {
    return driveSession().settings;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDinit() {
    driveInit(driveSession());
    return 0;
}

EMUP_EXPORT void EMUP_CALL CDVDshutdown() {
    driveInit(driveSession());
}

EMUP_EXPORT int32_t EMUP_CALL CDVDopen(const char* path) {
    return driveOpen(driveSession(), path);
}

EMUP_EXPORT void EMUP_CALL CDVDclose() {
    driveClose(driveSession());
}

EMUP_EXPORT int32_t EMUP_CALL CDVDtest() {
    return driveTest(driveSession());
}

EMUP_EXPORT int32_t EMUP_CALL CDVDgetDiskType() {
    return driveSession().diskType;
}

// The tray is always reported closed, and opening or closing it changes nothing.
EMUP_EXPORT int32_t EMUP_CALL CDVDgetTrayStatus() {
    return 0;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDctrlTrayOpen() {
    return 0;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDctrlTrayClose() {
    return 0;
}
