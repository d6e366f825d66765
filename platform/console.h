// The standard streams of a command-line program: whether one is a terminal, and a capture of
// standard output at the descriptor level, so that lines printed by any code (the image
// library prints its diagnostics with printf) can be held back and shown only when needed.
#pragma once

#include <cstddef>
#include <cstdio>

enum class ConsoleStream { Output, Error };

// Whether the stream is an interactive terminal.
bool consoleIsTerminal(ConsoleStream stream);

// Diverts the process's standard output into a temporary file and returns a new stream onto
// the original standard output, for the program's own lines. Returns none (and diverts nothing)
// when the diversion cannot be set up. Only one capture exists at a time.
std::FILE* consoleCaptureBegin();
// Moves what standard output received since the last call (at most `size` - 1 bytes, the rest
// is dropped) into `buffer` as a zero-terminated text and empties the capture. Returns the
// number of bytes stored; 0 when no capture is running.
size_t consoleCaptureTake(char* buffer, size_t size);
// Ends the capture: standard output goes to its original place again and the stream returned
// by consoleCaptureBegin is closed.
void consoleCaptureEnd();
