// The image conversion jobs of the configuration dialog: "Compress Iso" copies any image that
// opens into a Z V2 or BZ V2 container beside it, "Decompress Iso" copies a Z V1, Z V2 or BZ V2
// container into a plain image. Both copy block by block on the dialog's thread, move its
// progress bar and drain the thread's messages after every block, so its Stop button can end
// them.
#pragma once

#include "spindle/ui/settings.h"

#include <cstdint>

struct PlatformDialog;

// State of the configuration dialog (configure.cpp) that the jobs use: the running dialog
// (none while it is closed; the dialog layer then does nothing) and the flag its Stop command
// sets.
extern PlatformDialog* configureDialog;
extern int32_t stopRequested;
// True while a job copies blocks: from disabling the Compress and Decompress buttons until it
// enables them again, just before its final message.
extern bool jobCopying;
// Takes every message waiting in the thread's queue, dispatches it and returns when the queue
// is empty, without waiting.
void pumpMessages();
// Copies the edit control's text, the image name, into IsoFile. A text longer than 255
// characters is refused with a message and leaves IsoFile as it was; false then.
bool takeIsoFileFromDialog();

// Rows of the dialog's method combo box, in the order of the jobs' compression methods; the
// texts are in configure.cpp, the containers in convert.cpp.
constexpr int COMPRESSION_METHOD_COUNT = 2;
extern const char* const compressionMethods[COMPRESSION_METHOD_COUNT + 1]; // none ends the list

// The dialog's commands: take the source name from the edit control into IsoFile, then run the
// job on it.
void compressIso();
void decompressIso();

// The jobs on the image named `source` (IsoFile when run from the dialog); `selection` is the
// combo box's row, any value but 0 choosing BZ V2.
void compressImage(const char* source, int selection);
void decompressImage(const char* source);

// How the jobs name their targets. The compress target is the source name with ".Z2" or ".BZ2"
// appended; false when it, or its table file's name, does not fit a 256-byte path buffer.
// `flag` receives the container flag of the method.
bool compressTargetName(const char* source, int selection, char (&target)[SETTINGS_PATH_SIZE],
                        uint32_t* flag);
// Characters a decompress job cuts from the source name for a source with these image flags:
// 2 for Z V1, 3 for Z V2, 4 for BZ V2; -1 when the image is not a compressed one.
int decompressCut(uint32_t flags);
// The decompress target: the source name without its last `cut` characters; false when the
// name is not longer than that.
bool decompressTargetName(const char* source, uint32_t cut, char (&target)[SETTINGS_PATH_SIZE]);
