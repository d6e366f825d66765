// Resource numbers of Spindle's dialogs and their controls, shared by spindle.rc and the code.
#ifndef SPINDLE_UI_RESOURCE_H
#define SPINDLE_UI_RESOURCE_H

#define SPINDLE_DIALOG_CONFIGURE 101
#define SPINDLE_DIALOG_ABOUT 103

// Configuration dialog (OK and Cancel are the platform's IDOK 1 and IDCANCEL 2).
#define SPINDLE_EDIT_ISO 1000
#define SPINDLE_BUTTON_SELECT 1001
#define SPINDLE_BUTTON_COMPRESS 1002
#define SPINDLE_BUTTON_DECOMPRESS 1003
#define SPINDLE_COMBO_METHOD 1004
#define SPINDLE_PROGRESS 1005
#define SPINDLE_BUTTON_STOP 1006
#define SPINDLE_CHECK_BLOCKDUMP 1007

// About box.
#define SPINDLE_ABOUT_NAME 1000
#define SPINDLE_ABOUT_CREDITS 1001

#endif
