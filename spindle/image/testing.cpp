// The tests' view behind the record (testing.h).
#include "spindle/image/testing.h"

#include "platform/file.h"
#include "spindle/image/internal.h"

#include <cstring>

IsoImage* isoTestLoad(const char* path, const IsoForm& form, int* result) {
    IsoRecord* image = isoRecordNew();
    if (!image)
        return nullptr;
    size_t length = std::strlen(path);
    if (length >= sizeof image->path)
        length = sizeof image->path - 1;
    std::memcpy(image->path, path, length);
    image->path[length] = '\0';
    image->file = fileOpenRead(image->path);
    // Zeroed first, so that when no file opened, the form's open is handed zeros rather than stale
    // stack bytes.
    uint8_t header[ISO_CONTAINER_HEADER_SIZE] = {};
    if (image->file)
        fileReadAt(image->file, 0, header, sizeof header);
    image->flags = form.flag;
    image->form = &form;
    // A form without an open of its own counts as 0. A failing open still returns the record, so
    // the caller learns of the failure only through `result`.
    int opened = form.open ? form.open(image, header) : 0;
    if (result)
        *result = opened;
    return image;
}

PlatformFile* isoTestFile(const IsoImage* image) {
    return isoFileOf(image);
}
