// The process's current folder.
#pragma once

#include <cstdint>

// A copy of the current folder in a buffer of at least 256 bytes, which the caller frees with
// std::free; none when the folder cannot be had.
char* folderCurrentCopy();
// The current folder into `buffer` of `size` bytes. 0, or -1 when it cannot be had or does not
// fit (the buffer is then empty).
int folderCurrent(char* buffer, uint32_t size);
// Makes `path` the current folder. 0 or -1.
int folderChange(const char* path);
// Calls `visit` with the name of each entry of the folder `path` other than "." and "..", until
// it returns true. 0, or -1 when the folder cannot be read.
int folderEachEntry(const char* path, bool (*visit)(void* context, const char* name),
                    void* context);
