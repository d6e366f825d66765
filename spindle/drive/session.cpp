// Drive sessions: which image a session opens, its disc type, its block dump, and what carries
// over from one session to the next.
#include "spindle/drive/session.h"
#include "common/cdvd.h"
#include "common/plugin.h"
#include "platform/file.h"
#include "spindle/drive/drive.h"

#include <cstring>

namespace {
constexpr char dumpSuffix[] = ".dump";

DriveSettings sessionSettings;
DriveImageChooser imageChooser;

void releaseSession() {
    if (currentImage)
        isoRelease(currentImage);
    if (dumpImage)
        isoRelease(dumpImage);
    currentImage = nullptr;
    dumpImage = nullptr;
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
void askForImage(DriveSettings& settings) {
    if (imageChooser)
        imageChooser(settings, true);
    settingsLoad(settings);
    char picked[SETTINGS_PATH_SIZE];
    std::memcpy(picked, settings.isoFile, sizeof picked);
    settings.isoFile[0] = '\0';
    settingsSave(settings);
    std::memcpy(settings.isoFile, picked, sizeof picked);
}

void attachDump(const char* imagePath) {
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
    dumpImage = isoCreate(dumpFileName, IMGF_DUMP);
    // A header that cannot be written is ignored: the dump stays attached.
    if (dumpImage)
        isoSetGeometry(dumpImage, currentImage->blockofs, currentImage->blocksize,
                       currentImage->blocks);
}
} // namespace

void driveSetImageChooser(DriveImageChooser chooser) {
    imageChooser = chooser;
}

DriveSettings& driveSessionSettings() {
    return sessionSettings;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDinit() {
    lastIsoFile[0] = '\0';
    return 0;
}

EMUP_EXPORT void EMUP_CALL CDVDshutdown() {
    lastIsoFile[0] = '\0';
}

EMUP_EXPORT int32_t EMUP_CALL CDVDopen(const char* path) {
    // A session left open is ended first: its image is held without sharing.
    releaseSession();

    DriveSettings& settings = sessionSettings;
    settingsLoad(settings);
    if (path && !copyPath(settings.isoFile, path)) {
        settings.isoFile[0] = '\0';
        showMessage("Error loading %s\n", path);
        return -1;
    }
    if (settings.isoFile[0] == '\0')
        std::memcpy(settings.isoFile, lastIsoFile, sizeof settings.isoFile);
    if (settings.isoFile[0] == '\0')
        askForImage(settings);

    currentImage = isoOpen(settings.isoFile);
    if (!currentImage) {
        showMessage("Error loading %s\n", settings.isoFile);
        return -1;
    }
    diskType = driveDiskType(currentImage);
    if (settings.blockDump)
        attachDump(settings.isoFile);
    return 0;
}

EMUP_EXPORT void EMUP_CALL CDVDclose() {
    std::memcpy(lastIsoFile, sessionSettings.isoFile, sizeof lastIsoFile);
    releaseSession();
}

EMUP_EXPORT int32_t EMUP_CALL CDVDtest() {
    const char* isoFile = sessionSettings.isoFile;
    if (isoFile[0] == '\0')
        return 0;
    IsoImage* image = isoOpen(isoFile);
    if (!image)
        return -1;
    isoRelease(image);
    return 0;
}

EMUP_EXPORT int32_t EMUP_CALL CDVDgetDiskType() {
    return diskType;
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
