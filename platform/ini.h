// One key of one section of an INI file: "[section]" lines, then "key=value" lines. Section and
// key names match without regard to case and blanks around names and values do not count. On
// Windows these are the profile functions; natively a small reader and writer with the same rules.
#pragma once

#include <cstdint>

// Copies the value of `key` in `section` of the file at `path` into `buffer` (at most size - 1
// characters and a terminating NUL), or `fallback` when the file, the section or the key is
// missing. Returns the number of characters copied.
uint32_t iniReadString(const char* path, const char* section, const char* key, const char* fallback,
                       char* buffer, uint32_t size);

// Sets `key` of `section` to `value`, adding the section or the key when missing and keeping
// every other line. The file is created when it does not exist and its folder does. Returns 0, or
// -1 when nothing was written.
int iniWriteString(const char* path, const char* section, const char* key, const char* value);
