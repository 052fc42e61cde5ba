// One console line that each new message overwrites in place.
#pragma once

namespace tarnfit {

// Where progress text goes: the command window, standard error, a test's
// buffer.  Null (the default) prints nothing.
using ProgressSink = void (*)(const char* text);

void set_progress_sink(ProgressSink sink);

// The most characters one message keeps; a longer one is cut.
constexpr int kProgressWidth = 81;

// Formats a message (printf-style), prints it, then prints one backspace per
// printed character so that the next message starts at the same column.
void print_progress(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace tarnfit
