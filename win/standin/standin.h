// What the test host needs from the stand-in libmx.dll and libmex.dll beyond
// the functions a module imports: making and freeing arrays, running one call
// of a module's entry point, and watching what the call printed and left behind.
#pragma once

#include <cstddef>

#include "mex.h"

#if defined(TARNFIT_BUILDING_LIBMX)
#define STANDIN_MX_API __declspec(dllexport)
#else
#define STANDIN_MX_API __declspec(dllimport)
#endif
#if defined(TARNFIT_BUILDING_LIBMEX)
#define STANDIN_MEX_API __declspec(dllexport)
#else
#define STANDIN_MEX_API __declspec(dllimport)
#endif

extern "C" {

using standin_entry = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// How one call ended.
struct standin_outcome {
    int failed;              // 1: the call ended through an error function
    char identifier[128];    // the error's identifier ("" for mexErrMsgTxt)
    char message[1024];      // the error's text
    int warnings;            // mexWarnMsgIdAndTxt calls during the call
    char warning_identifier[128];
    char warning_message[1024];
    int misuse;              // host functions used wrongly (another thread, bad identifier, ...)
    char misuse_note[256];   // the first such use
    int threads_started;     // threads the process started during the call
    int threads_left;        // of those, still running when the call ended
};

// libmx.dll

// An array that the host owns (outside any call).  Zero-filled; a sparse one
// holds nzmax stored values.
STANDIN_MX_API mxArray* standin_create_array(mxClassID cls, size_t m, size_t n, int complex,
                                             int sparse);
// A sparse array with room for nzmax stored values (at least 1), its row
// indices and column starts all zero: no value stored yet.
STANDIN_MX_API mxArray* standin_create_sparse(mxClassID cls, size_t m, size_t n, size_t nzmax,
                                              int complex);
STANDIN_MX_API void standin_destroy_array(mxArray* a);

// Runs entry(nlhs, plhs, nrhs, prhs) as one call: storage from mxCalloc and
// arrays made during the call that are not in plhs[0 .. max(nlhs,1)-1] are
// freed when it returns; an error function ends the call at once, frees
// everything the call made and leaves plhs null.  plhs needs max(nlhs,1)
// slots.  Returns 0 when the entry point returned, 1 when it failed.
STANDIN_MX_API int standin_call(standin_entry entry, int nlhs, mxArray* plhs[], int nrhs,
                                const mxArray* prhs[], standin_outcome* outcome);


// For libmex.dll: ends the running call with an error (does not return), and
// notes a misuse of a host function.
[[noreturn]] STANDIN_MX_API void standin_fail(const char* identifier, const char* message);
STANDIN_MX_API void standin_note_warning(const char* identifier, const char* message);
STANDIN_MX_API void standin_note_misuse(const char* note);
// Notes a misuse when called on a thread other than the running call's.
STANDIN_MX_API void standin_check_thread(const char* function);

// libmex.dll

// Where mexPrintf's text goes: standard output in binary mode by default
// (sink null), or the sink, which receives each piece with its length.
using standin_print_sink = void (*)(const char* text, size_t length, void* context);
STANDIN_MEX_API void standin_set_print_sink(standin_print_sink sink, void* context);

}  // extern "C"
