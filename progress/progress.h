// One console line that each new message overwrites in place.
#pragma once

namespace tarnfit {

// Where progress text goes: the command window, standard error, a test's
// buffer.  Null (the default) prints nothing.
using ProgressSink = void (*)(const char* text);

// How long a message may be.  `cut` keeps the first kProgressWidth
// characters of a longer one, as the MEX host's command window shows them;
// `whole` prints every character, and a message of blanks alone (the line
// the fit wipes itself with) is lengthened to cover every column that a
// message since the last such one has shown.
enum class ProgressLength { cut, whole };

void set_progress_sink(ProgressSink sink, ProgressLength length = ProgressLength::cut);

// The most characters one message keeps when messages are cut.
constexpr int kProgressWidth = 81;

// Formats a message (printf-style), prints it, then prints one backspace per
// printed character so that the next message starts at the same column.
void print_progress(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace tarnfit
