// The reasons of failures: told once where the failure is seen (its console line printed, its
// reason kept), on the record for a failing call on an image, and per thread for an isoOpen or
// isoCreate that returned none.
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

IsoReason* reasonOf(const IsoImage* image) {
    return &const_cast<IsoRecord&>(isoRecordOf(image)).reason;
}

void record(IsoReason* reason, IsoErrorCode code, const char* format, va_list arguments) {
    formatInto(reason->text, format, arguments);
    reason->code = code;
}

void print(const IsoLine& line) {
    isoLogText(line.text, std::strlen(line.text));
}

// Records the formatted reason and prints it as its own console line, which may be longer than
// the reason keeps: the line is cut where any console line is, the reason where it is kept.
void recordAloud(IsoReason* reason, IsoErrorCode code, const char* format, va_list arguments) {
    IsoLine line;
    int length = std::vsnprintf(line.text, sizeof line.text, format, arguments);
    if (length < 0)
        line.text[0] = '\0';
    size_t size = std::strlen(line.text);
    size_t kept = size < sizeof reason->text ? size : sizeof reason->text - 1;
    std::memcpy(reason->text, line.text, kept);
    reason->text[kept] = '\0';
    reason->code = code;
    if (length >= 0 && size_t(length) + 1 < sizeof line.text)
        line.text[size++] = '\n';
    isoLogText(line.text, size);
}
} // namespace

IsoLine isoLine(const char* format, ...) {
    IsoLine line;
    va_list arguments;
    va_start(arguments, format);
    if (std::vsnprintf(line.text, sizeof line.text, format, arguments) < 0)
        line.text[0] = '\0';
    va_end(arguments);
    return line;
}

void isoFail(IsoReason* reason, IsoErrorCode code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    record(reason, code, format, arguments);
    va_end(arguments);
}

void isoFail(IsoReason* reason, IsoErrorCode code, const IsoLine& line, const char* format, ...) {
    print(line);
    va_list arguments;
    va_start(arguments, format);
    record(reason, code, format, arguments);
    va_end(arguments);
}

void isoFailAloud(IsoReason* reason, IsoErrorCode code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    recordAloud(reason, code, format, arguments);
    va_end(arguments);
}

void isoFail(const IsoImage* image, IsoErrorCode code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    record(reasonOf(image), code, format, arguments);
    va_end(arguments);
}

void isoFail(const IsoImage* image, IsoErrorCode code, const IsoLine& line, const char* format,
             ...) {
    print(line);
    va_list arguments;
    va_start(arguments, format);
    record(reasonOf(image), code, format, arguments);
    va_end(arguments);
}

void isoFailAloud(const IsoImage* image, IsoErrorCode code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    recordAloud(reasonOf(image), code, format, arguments);
    va_end(arguments);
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
    const IsoReason& reason = isoRecordOf(image).reason;
    lastCode = reason.code;
    std::memcpy(lastText, reason.text, sizeof lastText);
    if (lastCode == IsoErrorCode::None)
        isoSetLastError(IsoErrorCode::CannotOpen, "%s: cannot be opened", image->path);
}

void isoFailOpen(const IsoImage* image, const char* path, bool aloud) {
    if (aloud)
        isoLog("Error loading %s\n", path);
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
    const IsoReason& reason = isoRecordOf(image).reason;
    return {reason.code, reason.code == IsoErrorCode::None ? "" : reason.text};
}

IsoError isoLastError() {
    return {lastCode, lastCode == IsoErrorCode::None ? "" : lastText};
}
