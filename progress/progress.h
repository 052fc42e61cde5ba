// The progress of a fit: one console line that each new message overwrites
// in place, or plain lines for a stream that is not a terminal.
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

// How the messages of the fits on the calling thread show.
//
// `redraw` (every thread's default): each message is printed, then as many
// backspaces, so that a terminal shows one line that the next message
// overwrites.
//
// `lines`, for a log or a pipe: each message is one line of its own, its
// trailing blanks dropped and a newline added, never cut.  A line is printed
// where `interval` seconds or more have passed since the last one printed
// (the first message of a fit is always printed); the messages between are
// skipped.  The message of blanks that ends a fit prints nothing itself, but
// prints the last message first where the interval skipped it: a fit's lines
// always end with its final state.
//
// The host chooses, by what its stream is (a terminal or not); the engine
// prints the same messages either way.  The setting and the throttle's state
// belong to the calling thread, so that fits on several threads each keep
// their own; a call starts the next fit's lines afresh.  `clock` gives the
// seconds from any fixed point (null: a steady clock); tests pass their own.
enum class ProgressStyle { redraw, lines };
using ProgressClock = double (*)();

void set_progress_style(ProgressStyle style, double interval = 1.0,
                        ProgressClock clock = nullptr);

// The seconds between plain lines: TARNFIT_PROGRESS_INTERVAL where it holds a
// number >= 0 (0 prints every message), else 1.
double progress_line_interval();

// Formats a message (printf-style) and prints it in the calling thread's
// style.
void print_progress(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace tarnfit
