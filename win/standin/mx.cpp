// Stand-in libmx.dll: dense and sparse arrays, call-scoped storage, and the
// frame of one call of a module's entry point, which the error functions of
// libmex.dll end by a jump back to it.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "standin.h"

struct mxArray_tag {
    mxClassID cls;
    size_t m, n;
    bool complex, sparse;
    size_t element;  // bytes per stored value
    size_t stored;   // values held: m*n, or nzmax for a sparse array
    void* re;
    void* im;
    bool temporary;  // made during a call: freed at its end unless returned
    mwIndex* ir;     // sparse: the row of each stored value (stored entries)
    mwIndex* jc;     // sparse: n + 1 column starts into re and ir
};

namespace {

// Everything a running call made, as an intrusive list of plain pointers: the
// error exit jumps over the frames that added to it, so nothing here may need
// a destructor.
struct Block {
    Block* next;
};
struct Temp {
    Temp* next;
    mxArray* a;
};

bool g_in_call = false;
DWORD g_call_thread = 0;
standin_outcome* g_outcome = nullptr;
Block* g_blocks = nullptr;
Temp* g_temps = nullptr;
void* g_jump[5];  // __builtin_setjmp's buffer

// Threads started and ended in the process, as Windows reports them to
// every DLL; workers of a module count here too.
volatile LONG g_threads_started = 0;
volatile LONG g_threads_ended = 0;

size_t element_bytes(mxClassID cls) {
    switch (cls) {
        case mxLOGICAL_CLASS:
        case mxINT8_CLASS:
        case mxUINT8_CLASS: return 1;
        case mxCHAR_CLASS:
        case mxINT16_CLASS:
        case mxUINT16_CLASS: return 2;
        case mxSINGLE_CLASS:
        case mxINT32_CLASS:
        case mxUINT32_CLASS: return 4;
        case mxDOUBLE_CLASS:
        case mxINT64_CLASS:
        case mxUINT64_CLASS: return 8;
        default: return 0;
    }
}

void copy_text(char* to, size_t room, const char* from) {
    std::snprintf(to, room, "%s", from != nullptr ? from : "");
}

mxArray* new_array(mxClassID cls, size_t m, size_t n, bool complex, bool sparse, size_t nzmax) {
    const size_t element = element_bytes(cls);
    if (n != 0 && m > SIZE_MAX / n) return nullptr;
    const size_t stored = sparse ? (nzmax == 0 ? 1 : nzmax) : m * n;
    mxArray* a = static_cast<mxArray*>(std::calloc(1, sizeof(mxArray)));
    if (a == nullptr) return nullptr;
    *a = mxArray{cls, m, n, complex, sparse, element, stored, nullptr, nullptr, false, nullptr,
                 nullptr};
    if (element != 0 && stored != 0) {
        a->re = std::calloc(stored, element);
        a->im = complex ? std::calloc(stored, element) : nullptr;
        if (sparse) {
            a->ir = static_cast<mwIndex*>(std::calloc(stored, sizeof(mwIndex)));
            a->jc = static_cast<mwIndex*>(std::calloc(n + 1, sizeof(mwIndex)));
        }
        if (a->re == nullptr || (complex && a->im == nullptr) ||
            (sparse && (a->ir == nullptr || a->jc == nullptr))) {
            std::free(a->re);
            std::free(a->im);
            std::free(a->ir);
            std::free(a->jc);
            std::free(a);
            return nullptr;
        }
    }
    return a;
}

void free_array(mxArray* a) {
    if (a == nullptr) return;
    std::free(a->re);
    std::free(a->im);
    std::free(a->ir);
    std::free(a->jc);
    std::free(a);
}

double element_as_double(const mxArray* a, size_t i) {
    const void* p = a->re;
    switch (a->cls) {
        case mxDOUBLE_CLASS: return static_cast<const double*>(p)[i];
        case mxSINGLE_CLASS: return static_cast<const float*>(p)[i];
        case mxLOGICAL_CLASS: return static_cast<const bool*>(p)[i] ? 1.0 : 0.0;
        case mxCHAR_CLASS: return static_cast<const std::uint16_t*>(p)[i];
        case mxINT8_CLASS: return static_cast<const std::int8_t*>(p)[i];
        case mxUINT8_CLASS: return static_cast<const std::uint8_t*>(p)[i];
        case mxINT16_CLASS: return static_cast<const std::int16_t*>(p)[i];
        case mxUINT16_CLASS: return static_cast<const std::uint16_t*>(p)[i];
        case mxINT32_CLASS: return static_cast<const std::int32_t*>(p)[i];
        case mxUINT32_CLASS: return static_cast<const std::uint32_t*>(p)[i];
        case mxINT64_CLASS: return static_cast<double>(static_cast<const std::int64_t*>(p)[i]);
        case mxUINT64_CLASS: return static_cast<double>(static_cast<const std::uint64_t*>(p)[i]);
        default: return 0.0;
    }
}

// Runs the entry point; true when it returned, false when an error function
// jumped back here.  Kept apart so that nothing live in standin_call spans
// the jump.
__attribute__((noinline)) bool run_guarded(standin_entry entry, int nlhs, mxArray** plhs,
                                           int nrhs, const mxArray** prhs) {
    if (__builtin_setjmp(g_jump) != 0) return false;
    entry(nlhs, plhs, nrhs, prhs);
    return true;
}

bool returned(const mxArray* a, int slots, mxArray** plhs) {
    for (int i = 0; i < slots; ++i)
        if (plhs[i] == a) return true;
    return false;
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_THREAD_ATTACH) InterlockedIncrement(&g_threads_started);
    if (reason == DLL_THREAD_DETACH) InterlockedIncrement(&g_threads_ended);
    return TRUE;
}

STANDIN_MX_API mxArray* standin_create_array(mxClassID cls, size_t m, size_t n, int complex,
                                             int sparse) {
    mxArray* a = new_array(cls, m, n, complex != 0, sparse != 0, sparse ? 1 : 0);
    if (a == nullptr) {
        std::fputs("libmx: out of memory\n", stderr);
        std::abort();
    }
    return a;
}

STANDIN_MX_API mxArray* standin_create_sparse(mxClassID cls, size_t m, size_t n, size_t nzmax,
                                              int complex) {
    mxArray* a = new_array(cls, m, n, complex != 0, true, nzmax);
    if (a == nullptr) {
        std::fputs("libmx: out of memory\n", stderr);
        std::abort();
    }
    return a;
}

STANDIN_MX_API void standin_destroy_array(mxArray* a) { free_array(a); }


STANDIN_MX_API void standin_note_misuse(const char* note) {
    if (g_outcome == nullptr) {
        std::fprintf(stderr, "libmx: %s\n", note);
        return;
    }
    if (g_outcome->misuse++ == 0) copy_text(g_outcome->misuse_note, sizeof g_outcome->misuse_note, note);
}

STANDIN_MX_API void standin_check_thread(const char* function) {
    // Outside a call the caller is the host itself, which may use any of them.
    if (g_in_call && GetCurrentThreadId() != g_call_thread) {
        char note[160];
        std::snprintf(note, sizeof note, "%s called on a thread other than the caller's", function);
        standin_note_misuse(note);
    }
}

STANDIN_MX_API void standin_note_warning(const char* identifier, const char* message) {
    if (g_outcome == nullptr) return;
    if (g_outcome->warnings++ == 0) {
        copy_text(g_outcome->warning_identifier, sizeof g_outcome->warning_identifier, identifier);
        copy_text(g_outcome->warning_message, sizeof g_outcome->warning_message, message);
    }
}

STANDIN_MX_API void standin_fail(const char* identifier, const char* message) {
    if (!g_in_call || GetCurrentThreadId() != g_call_thread) {
        // No frame to return to on this thread: nothing sound is left to do.
        std::fprintf(stderr, "libmx: error outside the calling thread: %s\n", message);
        std::fflush(stderr);
        std::abort();
    }
    copy_text(g_outcome->identifier, sizeof g_outcome->identifier, identifier);
    copy_text(g_outcome->message, sizeof g_outcome->message, message);
    g_outcome->failed = 1;
    __builtin_longjmp(g_jump, 1);
}

STANDIN_MX_API int standin_call(standin_entry entry, int nlhs, mxArray* plhs[], int nrhs,
                                const mxArray* prhs[], standin_outcome* outcome) {
    *outcome = standin_outcome{};
    const int slots = nlhs > 1 ? nlhs : 1;
    for (int i = 0; i < slots; ++i) plhs[i] = nullptr;
    if (g_in_call) {
        std::fputs("libmx: calls do not nest\n", stderr);
        std::abort();
    }
    g_in_call = true;
    g_call_thread = GetCurrentThreadId();
    g_outcome = outcome;
    const LONG started = g_threads_started, ended = g_threads_ended;

    const bool ok = run_guarded(entry, nlhs, plhs, nrhs, prhs);

    outcome->threads_started = static_cast<int>(g_threads_started - started);
    outcome->threads_left = outcome->threads_started - static_cast<int>(g_threads_ended - ended);

    // The call is over: its storage goes back, and so do its arrays except
    // the results (none after an error).
    while (g_blocks != nullptr) {
        Block* b = g_blocks;
        g_blocks = b->next;
        std::free(b);
    }
    while (g_temps != nullptr) {
        Temp* t = g_temps;
        g_temps = t->next;
        if (ok && returned(t->a, slots, plhs)) {
            t->a->temporary = false;
        } else {
            free_array(t->a);
        }
        std::free(t);
    }
    if (!ok)
        for (int i = 0; i < slots; ++i) plhs[i] = nullptr;
    g_in_call = false;
    g_outcome = nullptr;
    return ok ? 0 : 1;
}

// What a module imports.

size_t mxGetM(const mxArray* a) {
    standin_check_thread("mxGetM");
    return a->m;
}

size_t mxGetN(const mxArray* a) {
    standin_check_thread("mxGetN");
    return a->n;
}

double* mxGetPr(const mxArray* a) {
    standin_check_thread("mxGetPr");
    return static_cast<double*>(a->re);
}

mwIndex* mxGetIr(const mxArray* a) {
    standin_check_thread("mxGetIr");
    if (!a->sparse) standin_note_misuse("mxGetIr of a full array");
    return a->ir;
}

mwIndex* mxGetJc(const mxArray* a) {
    standin_check_thread("mxGetJc");
    if (!a->sparse) standin_note_misuse("mxGetJc of a full array");
    return a->jc;
}

void* mxGetData(const mxArray* a) {
    standin_check_thread("mxGetData");
    return a->re;
}

double mxGetScalar(const mxArray* a) {
    standin_check_thread("mxGetScalar");
    if (a->re == nullptr || a->stored == 0 || (!a->sparse && a->m * a->n == 0)) return 0.0;
    return element_as_double(a, 0);
}

mxClassID mxGetClassID(const mxArray* a) {
    standin_check_thread("mxGetClassID");
    return a->cls;
}

bool mxIsDouble(const mxArray* a) {
    standin_check_thread("mxIsDouble");
    return a->cls == mxDOUBLE_CLASS;
}

bool mxIsLogical(const mxArray* a) {
    standin_check_thread("mxIsLogical");
    return a->cls == mxLOGICAL_CLASS;
}

bool mxIsNumeric(const mxArray* a) {
    standin_check_thread("mxIsNumeric");
    return a->cls >= mxDOUBLE_CLASS && a->cls <= mxUINT64_CLASS;
}

bool mxIsComplex(const mxArray* a) {
    standin_check_thread("mxIsComplex");
    return a->complex;
}

bool mxIsSparse(const mxArray* a) {
    standin_check_thread("mxIsSparse");
    return a->sparse;
}

mwSize mxGetNumberOfDimensions(const mxArray* a) {
    standin_check_thread("mxGetNumberOfDimensions");
    (void)a;
    return 2;
}

size_t mxGetNumberOfElements(const mxArray* a) {
    standin_check_thread("mxGetNumberOfElements");
    return a->m * a->n;
}

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag) {
    standin_check_thread("mxCreateDoubleMatrix");
    Temp* t = static_cast<Temp*>(std::malloc(sizeof(Temp)));
    mxArray* a = t != nullptr ? new_array(mxDOUBLE_CLASS, m, n, flag == mxCOMPLEX, false, 0) : nullptr;
    if (a == nullptr) {
        std::free(t);
        standin_fail("MATLAB:nomem", "Out of memory.");
    }
    a->temporary = true;
    t->a = a;
    t->next = g_temps;
    g_temps = t;
    return a;
}

void* mxCalloc(mwSize n, mwSize size) {
    standin_check_thread("mxCalloc");
    // Each block carries its list link in front of the caller's bytes, padded
    // to 16 so that the caller's part is as aligned as calloc's own.
    constexpr size_t head = 16;
    static_assert(sizeof(Block) <= head, "list link fits the head");
    if (size != 0 && n > (SIZE_MAX - head) / size) standin_fail("MATLAB:nomem", "Out of memory.");
    void* raw = std::calloc(1, head + n * size);
    if (raw == nullptr) standin_fail("MATLAB:nomem", "Out of memory.");
    Block* b = static_cast<Block*>(raw);
    b->next = g_blocks;
    g_blocks = b;
    return static_cast<char*>(raw) + head;
}

// The stand-in makes no struct arrays: no array has fields.
int mxGetNumberOfFields(const mxArray* a) {
    standin_check_thread("mxGetNumberOfFields");
    (void)a;
    return 0;
}

const char* mxGetFieldNameByNumber(const mxArray* a, int n) {
    standin_check_thread("mxGetFieldNameByNumber");
    (void)a;
    (void)n;
    return nullptr;
}

mxArray* mxGetField(const mxArray* a, mwIndex i, const char* name) {
    standin_check_thread("mxGetField");
    (void)a;
    (void)i;
    (void)name;
    return nullptr;
}

// A char array's text, one byte per character (codes above 255 do not
// fit); 1 when it is not a char array or does not fit in buflen - 1 bytes.
int mxGetString(const mxArray* a, char* buf, mwSize buflen) {
    standin_check_thread("mxGetString");
    if (buflen == 0) return 1;
    buf[0] = '\0';
    if (a->cls != mxCHAR_CLASS) return 1;
    const size_t n = a->m * a->n;
    const size_t kept = n < buflen - 1 ? n : buflen - 1;
    const auto* chars = static_cast<const std::uint16_t*>(a->re);
    for (size_t i = 0; i < kept; ++i) buf[i] = static_cast<char>(chars[i]);
    buf[kept] = '\0';
    return kept == n ? 0 : 1;
}

}  // extern "C"
