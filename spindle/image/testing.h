// What the library's own tests reach behind the public view, and nothing more: a record loaded
// by one form without the volume check, and the record's image file.
#pragma once

#include "spindle/image/forms.h"

struct PlatformFile;

// Opens `path` as `form` the way detection does once it chose the form (the file opened, its
// first 16 bytes handed to the row's open), but without the volume check, so that images
// without a volume can be read. `*result` (when given) receives the row's open's result. None
// only when memory runs out; a file that does not open leaves the record without one.
IsoImage* isoTestLoad(const char* path, const IsoForm& form, int* result = nullptr);
// The image file the record reads or writes; none for a multi-part image.
PlatformFile* isoTestFile(const IsoImage* image);
// The gzip index builds of every image opened from now on place an access point after every
// `spanBytes` expanded bytes (at least 8 KiB), without bounding the index to 1% of the file;
// 0 restores the default.
void isoTestGzipSpacing(uint64_t spanBytes);
