// The running process as the file system sees it: its executable's path, folder creation, and
// the separator between the parts of a path.
#pragma once

#include <cstdint>

#if defined(_WIN32)
constexpr char PATH_SEPARATOR = '\\';
#else
constexpr char PATH_SEPARATOR = '/';
#endif

// Copies the full path of the process's executable file into `buffer` and returns its length.
// Returns 0, with the buffer empty, when the path is unknown or longer than size - 1 characters:
// a cut path would name another file.
uint32_t processExecutablePath(char* buffer, uint32_t size);

// Creates the folder `path` (not the folders above it). An existing folder is no error.
// Returns 0, or -1.
int folderCreate(const char* path);
