// The standard streams of a command-line program: whether one is a terminal, and standard
// output made to carry bytes unchanged.
#pragma once

enum class ConsoleStream { Output, Error };

// Whether the stream is an interactive terminal.
bool consoleIsTerminal(ConsoleStream stream);

// The width of the terminal the stream is, in characters; 0 when it is none or the width is
// not known.
int consoleWidth(ConsoleStream stream);

// Standard output passes every byte as written (no line-end translation): for commands that
// write image bytes there.
void consoleBinaryOutput();
