/* The host interface a MEX module is built against when no host header is at
   hand: the Windows cross build.  It declares only what tarnfit's gateway
   calls, with the hosts' public signatures and plain (unsuffixed) names; the
   import libraries come from win/libmx.def and win/libmex.def. */
#ifndef TARNFIT_WIN_MEX_H
#define TARNFIT_WIN_MEX_H

#include <stddef.h>

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef size_t mwIndex;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS = 1,
    mxSTRUCT_CLASS = 2,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxVOID_CLASS = 5,
    mxDOUBLE_CLASS = 6,
    mxSINGLE_CLASS = 7,
    mxINT8_CLASS = 8,
    mxUINT8_CLASS = 9,
    mxINT16_CLASS = 10,
    mxUINT16_CLASS = 11,
    mxINT32_CLASS = 12,
    mxUINT32_CLASS = 13,
    mxINT64_CLASS = 14,
    mxUINT64_CLASS = 15,
    mxFUNCTION_CLASS = 16
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

#if defined(__GNUC__)
#define TARNFIT_MEX_NORETURN __attribute__((noreturn))
#else
#define TARNFIT_MEX_NORETURN
#endif

/* libmx: arrays and call-scoped storage. */
size_t mxGetM(const mxArray* a);
size_t mxGetN(const mxArray* a);
double* mxGetPr(const mxArray* a);
void* mxGetData(const mxArray* a);
mwIndex* mxGetIr(const mxArray* a); /* sparse: the row of each stored value */
mwIndex* mxGetJc(const mxArray* a); /* sparse: N + 1 column starts */
double mxGetScalar(const mxArray* a);
mxClassID mxGetClassID(const mxArray* a);
bool mxIsDouble(const mxArray* a);
bool mxIsLogical(const mxArray* a);
bool mxIsNumeric(const mxArray* a);
bool mxIsComplex(const mxArray* a);
bool mxIsSparse(const mxArray* a);
mwSize mxGetNumberOfDimensions(const mxArray* a);
size_t mxGetNumberOfElements(const mxArray* a);
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag);
void* mxCalloc(mwSize n, mwSize size);
int mxGetNumberOfFields(const mxArray* a);
const char* mxGetFieldNameByNumber(const mxArray* a, int n);
mxArray* mxGetField(const mxArray* a, mwIndex i, const char* name);
int mxGetString(const mxArray* a, char* buf, mwSize buflen);

/* libmex: the command window and the error exit.  The error functions end
   the call and do not return. */
int mexPrintf(const char* format, ...);
void mexErrMsgTxt(const char* message) TARNFIT_MEX_NORETURN;
void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...) TARNFIT_MEX_NORETURN;
void mexWarnMsgIdAndTxt(const char* identifier, const char* format, ...);

/* The module's entry point: the one function it exports. */
#if defined(_WIN32)
__declspec(dllexport)
#endif
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

#ifdef __cplusplus
}
#endif

#endif
