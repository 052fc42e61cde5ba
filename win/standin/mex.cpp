// Stand-in libmex.dll: the command window is standard output (binary mode, so
// that text arrives byte for byte) or the host's sink; the error functions end
// the call through libmx.dll.
#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "standin.h"

namespace {

standin_print_sink g_sink = nullptr;
void* g_sink_context = nullptr;
bool g_binary = false;

// Formats into buf (always terminated, cut to fit); returns the full length.
// vsnprintf here is mingw-w64's C99 one, which counts the terminator in its
// limit and reports the untruncated length (msvcrt's _vsnprintf does neither).
int format_into(char* buf, size_t room, const char* format, va_list args) {
    const int n = std::vsnprintf(buf, room, format, args);
    if (n < 0) buf[0] = '\0';
    buf[room - 1] = '\0';
    return n;
}

// An identifier is two or more parts joined by ':', each a letter followed by
// letters, digits, underscores or hyphens.
bool valid_identifier(const char* id) {
    int parts = 0;
    const char* p = id;
    for (;;) {
        if (!std::isalpha(static_cast<unsigned char>(*p))) return false;
        while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-') ++p;
        ++parts;
        if (*p == '\0') return parts >= 2;
        if (*p != ':') return false;
        ++p;
    }
}

void check_identifier(const char* function, const char* id) {
    if (id != nullptr && valid_identifier(id)) return;
    char note[256];
    std::snprintf(note, sizeof note, "%s with a malformed identifier '%s'", function,
                  id != nullptr ? id : "(null)");
    standin_note_misuse(note);
}

// Error texts live in static storage: the jump out of the call passes over
// every frame between here and the host.
char g_error_text[1024];

}  // namespace

extern "C" {

STANDIN_MEX_API void standin_set_print_sink(standin_print_sink sink, void* context) {
    g_sink = sink;
    g_sink_context = context;
}

int mexPrintf(const char* format, ...) {
    standin_check_thread("mexPrintf");
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char small[512];
    int n = format_into(small, sizeof small, format, args);
    va_end(args);
    const char* text = small;
    char* big = nullptr;
    if (n >= static_cast<int>(sizeof small)) {
        big = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
        if (big != nullptr) {
            format_into(big, static_cast<size_t>(n) + 1, format, again);
            text = big;
        } else {
            n = static_cast<int>(sizeof small) - 1;  // no room: print what fits
        }
    }
    va_end(again);
    if (n > 0) {
        if (g_sink != nullptr) {
            g_sink(text, static_cast<size_t>(n), g_sink_context);
        } else {
            if (!g_binary) {
                std::fflush(stdout);
                _setmode(_fileno(stdout), _O_BINARY);
                g_binary = true;
            }
            std::fwrite(text, 1, static_cast<size_t>(n), stdout);
        }
    }
    std::free(big);
    return n < 0 ? 0 : n;
}

void mexErrMsgTxt(const char* message) {
    standin_check_thread("mexErrMsgTxt");
    std::snprintf(g_error_text, sizeof g_error_text, "%s", message != nullptr ? message : "");
    standin_fail("", g_error_text);
}

void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
    standin_check_thread("mexErrMsgIdAndTxt");
    check_identifier("mexErrMsgIdAndTxt", identifier);
    va_list args;
    va_start(args, format);
    format_into(g_error_text, sizeof g_error_text, format, args);
    va_end(args);
    standin_fail(identifier != nullptr ? identifier : "", g_error_text);
}

void mexWarnMsgIdAndTxt(const char* identifier, const char* format, ...) {
    standin_check_thread("mexWarnMsgIdAndTxt");
    check_identifier("mexWarnMsgIdAndTxt", identifier);
    char text[1024];
    va_list args;
    va_start(args, format);
    format_into(text, sizeof text, format, args);
    va_end(args);
    standin_note_warning(identifier, text);
    std::fprintf(stderr, "Warning: %s\n", text);
}

}  // extern "C"
