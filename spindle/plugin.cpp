// The plug-in put together: the drive's sessions get the image chooser, and the configuration
// exports run the dialogs on the sessions' settings. The drive and the dialogs know nothing of
// each other beyond what is handed over here.
#include "common/cdvd.h"
#include "spindle/drive/session.h"
#include "spindle/ui/chooser.h"
#include "spindle/ui/configure.h"

namespace {
// Done when the library is loaded, before the host can call an export.
[[maybe_unused]] const bool chooserHandedOver = (driveSetImageChooser(selectIsoFile), true);
} // namespace

EMUP_EXPORT void EMUP_CALL CDVDconfigure() {
    configureDialogRun(driveSessionSettings());
}

EMUP_EXPORT void EMUP_CALL CDVDabout() {
    aboutBoxRun();
}
