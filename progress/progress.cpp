#include "progress/progress.h"

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnfit {

namespace {

ProgressSink g_sink = nullptr;
ProgressLength g_length = ProgressLength::cut;

// Whole lines: the columns that this thread's line shows a visible
// character in, counted from its start, since the line was last wiped.
// Each thread's fit writes a line of its own.
thread_local std::size_t t_shown = 0;

// This thread's style, and the throttle of its plain lines.
struct Lines {
    ProgressStyle style = ProgressStyle::redraw;
    double interval = 1.0;
    ProgressClock clock = nullptr;
    bool started = false;  // a line of the current fit has been printed
    double last = 0.0;     // when the last line was printed
    std::string skipped;   // the last message the interval skipped, if any
};
thread_local Lines t_lines;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The whole message; empty where the format fails.
std::string formatted(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    if (n < 0) {
        va_end(again);
        return std::string();
    }
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

void print_cut(const char* format, va_list args) {
    char text[kProgressWidth + 1];
    // vsnprintf's limit counts the terminator: it keeps kProgressWidth
    // characters and always terminates.
    std::vsnprintf(text, sizeof text, format, args);
    g_sink(text);

    char back[kProgressWidth + 1];
    int n = 0;
    while (n < kProgressWidth && text[n] != '\0') back[n++] = '\b';
    back[n] = '\0';
    g_sink(back);
}

void print_whole(const char* format, va_list args) {
    std::string text = formatted(format, args);
    const std::size_t visible = text.find_last_not_of(' ') + 1;  // npos + 1 is 0
    if (visible == 0 && !text.empty()) {
        // Blanks alone wipe the line: as far as it shows anything.
        if (text.size() < t_shown) text.resize(t_shown, ' ');
        t_shown = 0;
    } else if (visible > t_shown) {
        t_shown = visible;
    }
    g_sink(text.c_str());
    g_sink(std::string(text.size(), '\b').c_str());
}

void print_line(std::string text) {
    text += '\n';
    g_sink(text.c_str());
}

void print_lines(const char* format, va_list args) {
    Lines& l = t_lines;
    std::string text = formatted(format, args);
    const std::size_t visible = text.find_last_not_of(' ') + 1;
    if (visible == 0) {
        if (text.empty()) return;
        // Blanks alone end the fit: its final state, if that was skipped.
        if (!l.skipped.empty()) print_line(std::move(l.skipped));
        l.skipped.clear();
        l.started = false;
        return;
    }
    text.resize(visible);
    const double now = l.clock != nullptr ? l.clock() : steady_seconds();
    if (!l.started || l.interval <= 0.0 || !(now - l.last < l.interval)) {
        print_line(std::move(text));
        l.started = true;
        l.last = now;
        l.skipped.clear();
    } else {
        l.skipped = std::move(text);
    }
}

}  // namespace

void set_progress_sink(ProgressSink sink, ProgressLength length) {
    g_sink = sink;
    g_length = length;
}

void set_progress_style(ProgressStyle style, double interval, ProgressClock clock) {
    Lines& l = t_lines;
    l.style = style;
    l.interval = interval;
    l.clock = clock;
    l.started = false;
    l.skipped.clear();
}

double progress_line_interval() {
    const char* text = std::getenv("TARNFIT_PROGRESS_INTERVAL");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (*end != '\0' || !std::isfinite(v) || !(v >= 0.0)) return 1.0;
    return v;
}

void print_progress(const char* format, ...) {
    if (g_sink == nullptr) return;
    va_list args;
    va_start(args, format);
    if (t_lines.style == ProgressStyle::lines)
        print_lines(format, args);
    else if (g_length == ProgressLength::cut)
        print_cut(format, args);
    else
        print_whole(format, args);
    va_end(args);
}

}  // namespace tarnfit
