// Included by the plug-ins' .rc files: the resource compiler's definitions of window and control
// styles, without the rest of the Windows headers.
#ifndef SPINDLE_PLATFORM_RESOURCE_WIN32_H
#define SPINDLE_PLATFORM_RESOURCE_WIN32_H

#include <winresrc.h>

#endif
