#include "progress/progress.h"

#include <cstdarg>
#include <cstdio>

namespace tarnfit {

namespace {
ProgressSink g_sink = nullptr;
}

void set_progress_sink(ProgressSink sink) { g_sink = sink; }

void print_progress(const char* format, ...) {
    if (g_sink == nullptr) return;
    char text[kProgressWidth + 1];
    va_list args;
    va_start(args, format);
    // vsnprintf's limit counts the terminator: it keeps kProgressWidth
    // characters and always terminates.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_sink(text);

    char back[kProgressWidth + 1];
    int n = 0;
    while (n < kProgressWidth && text[n] != '\0') back[n++] = '\b';
    back[n] = '\0';
    g_sink(back);
}

}  // namespace tarnfit
