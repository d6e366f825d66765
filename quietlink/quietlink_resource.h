// Resource numbers of Quietlink's dialogs, shared by quietlink.rc and the code.
#ifndef QUIETLINK_RESOURCE_H
#define QUIETLINK_RESOURCE_H

#define QUIETLINK_DIALOG_CONFIGURE 101
#define QUIETLINK_DIALOG_ABOUT 103

#define QUIETLINK_ABOUT_NAME 1000
#define QUIETLINK_CHECK_LOGGING 1007

#endif
