// Modal message box with no owner window, one OK button and the given caption; returns when the
// user closes it. Natively there is no box: the text is written as one line "caption: text" to
// standard error.
#pragma once

void platformShowMessage(const char* caption, const char* text);
