#include "progress/progress.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tarnfit {

namespace {

ProgressSink g_sink = nullptr;
ProgressLength g_length = ProgressLength::cut;

// Whole lines: the columns that this thread's line shows a visible
// character in, counted from its start, since the line was last wiped.
// Each thread's fit writes a line of its own.
thread_local std::size_t t_shown = 0;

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
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, again);
    va_end(again);
    text.resize(static_cast<std::size_t>(n));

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

}  // namespace

void set_progress_sink(ProgressSink sink, ProgressLength length) {
    g_sink = sink;
    g_length = length;
}

void print_progress(const char* format, ...) {
    if (g_sink == nullptr) return;
    va_list args;
    va_start(args, format);
    if (g_length == ProgressLength::cut)
        print_cut(format, args);
    else
        print_whole(format, args);
    va_end(args);
}

}  // namespace tarnfit
