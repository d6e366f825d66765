// The reasons of failures: kept on the record for a failing call on an image, and per thread
// for an isoOpen or isoCreate that returned none.
#include "platform/file.h"
#include "spindle/image/internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
// POD, so each thread's copy needs no constructor.
thread_local IsoErrorCode lastCode = IsoErrorCode::None;
thread_local char lastText[ISO_ERROR_TEXT_SIZE];
thread_local char systemText[160];

void formatInto(char (&text)[ISO_ERROR_TEXT_SIZE], const char* format, va_list arguments) {
    if (std::vsnprintf(text, sizeof text, format, arguments) < 0)
        text[0] = '\0';
}
} // namespace

void isoFail(const IsoImage* image, IsoErrorCode code, const char* format, ...) {
    IsoRecord& record = const_cast<IsoRecord&>(isoRecordOf(image));
    va_list arguments;
    va_start(arguments, format);
    formatInto(record.errorText, format, arguments);
    va_end(arguments);
    record.errorCode = code;
}

void isoSetLastError(IsoErrorCode code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    formatInto(lastText, format, arguments);
    va_end(arguments);
    lastCode = code;
}

const char* isoSystemReason() {
    int error = fileLastError();
    if (error == 0)
        return nullptr;
    std::snprintf(systemText, sizeof systemText, "%s", std::strerror(error));
    return systemText;
}

const char* isoWriteOutcome() {
    int error = fileLastError();
    if (error == 0)
        return "came up short";
    std::snprintf(systemText, sizeof systemText, "failed: %s", std::strerror(error));
    return systemText;
}

void isoKeepLastError(const IsoImage* image) {
    const IsoRecord& record = isoRecordOf(image);
    lastCode = record.errorCode;
    std::memcpy(lastText, record.errorText, sizeof lastText);
    if (lastCode == IsoErrorCode::None)
        isoSetLastError(IsoErrorCode::CannotOpen, "%s: cannot be opened", image->path);
}

void isoFailOpen(const IsoImage* image, const char* path) {
    switch (fileKindOf(path)) {
        case FileKind::Missing:
            isoFail(image, IsoErrorCode::NoSuchFile, "%s: no such file", path);
            break;
        case FileKind::Folder:
            isoFail(image, IsoErrorCode::NotAFile, "%s: a folder, not a file", path);
            break;
        case FileKind::Other:
            isoFail(image, IsoErrorCode::NotAFile, "%s: not a regular file", path);
            break;
        default:
            isoFail(image, IsoErrorCode::CannotOpen,
                    "%s: cannot be opened (held by another program, or not permitted)", path);
            break;
    }
}

IsoError isoError(const IsoImage* image) {
    const IsoRecord& record = isoRecordOf(image);
    return {record.errorCode, record.errorCode == IsoErrorCode::None ? "" : record.errorText};
}

IsoError isoLastError() {
    return {lastCode, lastCode == IsoErrorCode::None ? "" : lastText};
}
