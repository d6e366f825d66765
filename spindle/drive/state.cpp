// The plug-in's one drive session (session.h), defined apart from the exports that use it so
// that the drive's reading and table code can be linked without the session and its dialogs.
#include "spindle/drive/session.h"

namespace {
DriveSession theSession;
} // namespace

DriveSession& driveSession() {
    return theSession;
}
