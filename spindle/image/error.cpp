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
// Shared by isoSystemReason and isoWriteOutcome, so on one thread a later call to either
// overwrites the text an earlier one returned.
thread_local char systemText[160];

void formatInto(char* text, size_t room, const char* format, va_list arguments) {
    // A text that is too long is cut and still ends in a zero byte. Only a negative result, a
    // formatting error, leaves the buffer's content open, so it is emptied then.
    if (std::vsnprintf(text, room, format, arguments) < 0)
        text[0] = '\0';
}

// A record keeps ISO_ERROR_TEXT_SIZE bytes of its reason.
void record(const IsoImage* image, IsoErrorCode code, const char* format, va_list arguments) {
    // The cast lets calls that hold only a const image, such as a look-up that fails, still leave
    // a reason. A new failure replaces the one before it.
    IsoReason& reason = const_cast<IsoRecord&>(isoRecordOf(image)).reason;
    formatInto(reason.text, ISO_ERROR_TEXT_SIZE, format, arguments);
    reason.code = code;
}
} // namespace

IsoLine isoLine(const char* format, ...) {
    IsoLine line;
    va_list arguments;
    va_start(arguments, format);
    formatInto(line.text, sizeof line.text, format, arguments);
    va_end(arguments);
    return line;
}

void isoFail(const IsoImage* image, IsoErrorCode code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    record(image, code, format, arguments);
    va_end(arguments);
}

void isoFail(const IsoImage* image, IsoErrorCode code, const IsoLine& line, const char* format,
             ...) {
    isoLogText(line.text, std::strlen(line.text));
    va_list arguments;
    va_start(arguments, format);
    record(image, code, format, arguments);
    va_end(arguments);
}

void isoFailAloud(IsoReason* reason, IsoErrorCode code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The length returned is that of the whole text before any cut, so it serves only as the error
    // test; the bytes kept are measured again below.
    int length = std::vsnprintf(reason->text, sizeof reason->text, format, arguments);
    va_end(arguments);
    if (length < 0)
        reason->text[0] = '\0';
    reason->code = code;
    // The line is the reason and its end, cut as any console line is.
    IsoLine line;
    size_t size = std::strlen(reason->text);
    std::memcpy(line.text, reason->text, size);
    // The newline goes in only where a byte is still left after it. With a line of N bytes, a
    // reason of N - 2 gets its newline and one of N - 1 goes out without. The newline overwrites
    // the terminator, which is why the length is passed on.
    if (length >= 0 && size + 1 < sizeof line.text)
        line.text[size++] = '\n';
    isoLogText(line.text, size);
}

void isoSetLastError(IsoErrorCode code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    formatInto(lastText, sizeof lastText, format, arguments);
    va_end(arguments);
    lastCode = code;
}

// Returns null when no system error is set, so a caller has to test the result before formatting
// it with %s.
const char* isoSystemReason() {
    int error = fileLastError();
    if (error == 0)
        return nullptr;
    // Copied at once, because a later strerror call may reuse the buffer it returns.
    std::snprintf(systemText, sizeof systemText, "%s", std::strerror(error));
    return systemText;
}

// Never null, so it can stand directly as a %s argument, as in storeDump. It has to be called
// before further file calls, which could change the error it reads.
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
    // An open can fail without a reason on the record. The general one set here replaces the text
    // just copied, so the caller never finds None after a failure.
    if (lastCode == IsoErrorCode::None)
        isoSetLastError(IsoErrorCode::CannotOpen, "%s: cannot be opened", image->path);
}

void isoFailOpen(const IsoImage* image, const char* path, bool aloud) {
    if (aloud)
        isoLog("Error loading %s\n", path);
    // The path is looked at only now, after the open failed, so the reason tells what is there at
    // this moment. A regular file falls to the default case.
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
    // The text counts only together with a code: under None the buffer is not handed out, whatever
    // it holds.
    return {reason.code, reason.code == IsoErrorCode::None ? "" : reason.text};
}

// Has to be asked on the thread whose open or create failed; other threads see their own last
// reason.
IsoError isoLastError() {
    return {lastCode, lastCode == IsoErrorCode::None ? "" : lastText};
}
