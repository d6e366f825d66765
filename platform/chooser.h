// The platform's open-file dialog.
#pragma once

#include <cstdint>

// Shows the open-file dialog, modal and owned by the calling thread's active window.
// `filters`: label and pattern pairs as one text of NUL-separated strings ending in a double
// NUL; the first pair is selected. `initialFolder`: where the dialog starts, or none. The dialog
// does not insist that a typed file exists, and leaves the process's current folder at the
// folder of the picked file. On a pick, the full path is copied into `path` of `size` bytes and
// the result is 1; on cancel or error 0, with `path` untouched. Natively there is no dialog:
// nothing is ever picked.
int platformChooseFile(const char* filters, const char* initialFolder, char* path, uint32_t size);
