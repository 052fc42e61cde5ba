// The host's entry point: alpha = tarnfit(X, T[, TOL][, ALPHA]), or
// tarnfit(X, T, TOL, ALPHA, opts) with opts.solver = 'passes' or 'settle'.
//
// The gateway checks every argument before a fit starts, converts nothing it
// does not have to (X is read in place, full or sparse), takes the working storage from the
// host's call-scoped allocator and runs one fit on the module's FitState.
// Errors leave through mexErrMsgIdAndTxt, which does not return: it is called
// only from frames that hold nothing with a destructor, and every message is
// a static text (the warnings and the storage error that says what the fit
// needs are formatted).  Only the calling thread touches the host.  Columns
// of sparse X that store nothing take no working storage.
//
// Host-specific parts:
//   HAVE_OCTAVE (Octave's mex.h)  Ctrl-C is honoured once per pass.
//   TARNFIT_MATLAB_INTERRUPT      opt-in under MATLAB: the same through the
//                                 undocumented utIsInterruptPending (link libut).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>


#include "mex.h"

#if defined(HAVE_OCTAVE)
#include "quit.h"
#endif

#include "fit/method/conditions.h"
#include "fit/method/fit_state.h"
#include "fit/method/run_fit.h"
#include "fit/model/model.h"
#include "fit/settle/settle.h"
#include "progress/progress.h"

#if !defined(HAVE_OCTAVE) && defined(TARNFIT_MATLAB_INTERRUPT)
extern "C" bool utIsInterruptPending(void);
#endif

namespace {

// The one record of the module.  Its arrays point into a call's storage and
// are dead between calls; every call sets all of it up afresh.
tarnfit::FitState g_fit;

// The errors, in the order of the checks: an identifier to catch and the text.
struct Error {
    const char* id;
    const char* text;
};
constexpr Error kNargin{"tarnfit:nargin", "wrong number of input arguments"};
constexpr Error kNargout{"tarnfit:nargout", "wrong number of output arguments"};
constexpr Error kXClass{"tarnfit:XClass", "X must be a real 2-D double matrix, full or sparse: pass double(X)"};
constexpr Error kXColumns{"tarnfit:XColumns", "X must have at least one column: the first one feeds the bias"};
constexpr Error kXSize{"tarnfit:XSize", "X must have fewer than 2^31 rows and columns"};
constexpr Error kXFinite{"tarnfit:XFinite", "X must be finite: it holds a NaN or Inf"};
constexpr Error kXSparse{"tarnfit:XSparse", "X is a malformed sparse matrix: its row indices or column starts are out of order or out of range"};
constexpr Error kTClass{"tarnfit:TClass", "T must be a real, full numeric or logical column of 0/1 targets"};
constexpr Error kTRows{"tarnfit:TRows", "T must have the same number of rows as X"};
constexpr Error kTColumn{"tarnfit:TColumn", "T must be a column vector"};
constexpr Error kTFinite{"tarnfit:TFinite", "T must be finite: it holds a NaN or Inf"};
constexpr Error kTRange{"tarnfit:TRange", "T must hold targets in [0, 1] (0/1 labels)"};
constexpr Error kTol{"tarnfit:TOL", "TOL must be a non-negative scalar"};
constexpr Error kAlphaClass{"tarnfit:ALPHAClass", "ALPHA must be a real, full numeric column of weights"};
constexpr Error kAlphaColumn{"tarnfit:ALPHAColumn", "ALPHA must be a column vector"};
constexpr Error kAlphaRows{"tarnfit:ALPHARows", "ALPHA must have the same number of rows as X has columns"};
constexpr Error kAlphaFinite{"tarnfit:ALPHAFinite", "ALPHA must be finite: it holds a NaN or Inf"};
constexpr Error kOpts{"tarnfit:opts", "opts must be a 1-by-1 struct of the fields solver, model and standardize"};
constexpr Error kSolver{"tarnfit:solver", "opts.solver must be 'passes' or 'settle'"};
constexpr Error kModelFlag{"tarnfit:opts", "opts.model and opts.standardize must be true or false"};
constexpr Error kModelStart{"tarnfit:ALPHAClass", "a model-level fit (opts.model) takes no ALPHA0: pass []"};
constexpr Error kModelTol{"tarnfit:TOL", "TOL must be a number > 0 for a model-level fit (opts.model)"};
constexpr Error kModelTargets{"tarnfit:TRange", "a model-level fit (opts.model) needs targets 0 and 1, each at least once"};
constexpr Error kNoMemory{"tarnfit:outOfMemory", "out of memory for the working storage of the fit"};
constexpr Error kInterrupted{"tarnfit:interrupted", "the fit was interrupted"};
constexpr Error kNotFinite{"tarnfit:notFinite",
                           "the fit's weights or statistics are not finite (NaN or Inf), so no "
                           "result is returned: standardize the columns of X"};
constexpr const char* kPassLimitId = "tarnfit:passLimit";
constexpr const char* kCycleId = "tarnfit:cycle";

constexpr double kDefaultTol = 1e-6;
constexpr std::size_t kMaxCount = 2147483647;  // M and P are 32-bit counts

void print_to_host(const char* text) { mexPrintf("%s", text); }

#if defined(HAVE_OCTAVE) || defined(TARNFIT_MATLAB_INTERRUPT)
#define TARNFIT_HAS_INTERRUPT 1
bool interrupt_pending(void*) {
#if defined(HAVE_OCTAVE)
    return octave_signal_caught != 0 || octave_interrupt_state > 0;
#else
    return utIsInterruptPending();
#endif
}
#endif

// A real array that the gateway may read element by element: numeric or
// logical, neither complex nor sparse.
bool is_plain_real(const mxArray* a) {
    return (mxIsNumeric(a) || mxIsLogical(a)) && !mxIsComplex(a) && !mxIsSparse(a);
}

bool all_finite(const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// The engine reads a target as t = 2 T - 1 and its curvature holds for
// |t| = 1 only: 0 and 1 are the labels, values between are accepted (0.5 adds
// nothing to the gradient), and outside [0, 1] a fit is constant or NaN.
bool all_targets(const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!(v[i] >= 0.0 && v[i] <= 1.0)) return false;
    return true;
}

// The pass-limit warning: what the result is, how far from settled, and
// what to do.  `violation` is the largest violation of the conditions.
void warn_pass_limit(const tarnfit::FitState& s, double violation) {
    char text[640];
    if (s.epoch == 1 && s.N == 0) {
        // No epoch ended: the bias alone was solved for, pass after pass.
        std::snprintf(text, sizeof text,
                      "the fit stopped at the limit of %d passes with the bias alone: the bias's "
                      "condition was never met to within TOL = %g, so no feature was brought in "
                      "(largest violation of the optimality conditions left: %.3g). A TOL of 0, "
                      "or one too small for the bias's gradient, a sum over the patterns, to reach "
                      "in floating point (for some data 1e-13 already is), is never met: give a "
                      "larger TOL (default 1e-6).",
                      tarnfit::kMaxPasses, s.TOL, violation);
    } else {
        std::snprintf(text, sizeof text,
                      "the fit stopped at the limit of %d passes without converging: the result "
                      "is the weights of the last pass (%d non-zero besides the bias), whose "
                      "largest violation of the optimality conditions is %.3g against TOL = %g. "
                      "Standardizing the columns of X (mean 0, standard deviation 1) helps on "
                      "some data and a larger TOL on some; neither is sure to.",
                      tarnfit::kMaxPasses, s.N, violation, s.TOL);
    }
    mexWarnMsgIdAndTxt(kPassLimitId, "%s", text);
}

// The warning of a settled fit whose epochs went round a cycle, N weights
// besides the bias in its result.
void warn_cycle(std::int32_t N, double violation, double TOL) {
    char text[640];
    std::snprintf(text, sizeof text,
                  "the fit's epochs went round a cycle: a weight brought in leaves again and "
                  "the same weights come back without Q falling, so the method has no end "
                  "here. The result is the settled weights of the lowest Q in the cycle (%d "
                  "non-zero besides the bias), which the method would leave again (largest "
                  "violation of the optimality conditions at them: %.3g against TOL = %g).",
                  N, violation, TOL);
    mexWarnMsgIdAndTxt(kCycleId, "%s", text);
}

// How a settled fit that did not converge ended: on a cycle of its epochs,
// or at its limits.  `violation` is the largest violation of the conditions.
void warn_settle(const tarnfit::FitState& s, double violation) {
    char text[640];
    if (s.stopped == tarnfit::FitStop::cycle) {
        warn_cycle(s.N, violation, s.TOL);
    } else {
        std::snprintf(text, sizeof text,
                      "the settled fit stopped at a limit without converging (an epoch whose "
                      "weights in play did not settle within TOL in %d steps, or %lld epochs): "
                      "the result is the weights of its last step (%d non-zero besides the "
                      "bias), whose largest violation of the optimality conditions is %.3g "
                      "against TOL = %g. A TOL of 0, or one too small to be met in floating "
                      "point, is never met: give a larger TOL (default 1e-6).",
                      tarnfit::kSettleStepsPerEpoch,
                      static_cast<long long>(tarnfit::settle_max_epochs(s.P)), s.N, violation,
                      s.TOL);
        mexWarnMsgIdAndTxt(kPassLimitId, "%s", text);
    }
}

// What opts asks for: the solver (settle or not), and for tarnfit_model's
// own call (model), whether to standardize.
struct Opts {
    bool settle = false, model = false, standardize = true;
};

// A logical or numeric scalar 0 or 1, into `value`.
bool read_flag(const mxArray* a, bool& value) {
    if (!(mxIsLogical(a) || mxIsNumeric(a)) || mxIsComplex(a) || mxIsSparse(a) ||
        mxGetNumberOfElements(a) != 1)
        return false;
    const double v = mxGetScalar(a);
    if (v != 0.0 && v != 1.0) return false;
    value = v == 1.0;
    return true;
}

constexpr int kModelOutputs = 6;
constexpr std::size_t kModelInfo = 11;

// Whether opts (a struct) asks for the model-level call: its field model is
// a true scalar.  read_opts checks the rest.
bool wants_model(const mxArray* opts) {
    if (mxGetNumberOfElements(opts) != 1) return false;
    const mxArray* m = mxGetField(opts, 0, "model");
    bool model = false;
    return m != nullptr && read_flag(m, model) && model;
}

// 0 for opts read into `o`; -1 for opts that are not a 1-by-1 struct of
// known fields, -2 for a solver that is not one of the two names, -3 for a
// flag that is not true or false.  Without a solver a model settles.
int read_opts(const mxArray* opts, Opts& o) {
    if (mxGetClassID(opts) != mxSTRUCT_CLASS || mxGetNumberOfElements(opts) != 1) return -1;
    const int fields = mxGetNumberOfFields(opts);
    for (int f = 0; f < fields; ++f) {
        const char* name = mxGetFieldNameByNumber(opts, f);
        if (std::strcmp(name, "solver") != 0 && std::strcmp(name, "model") != 0 &&
            std::strcmp(name, "standardize") != 0)
            return -1;
    }
    if (const mxArray* m = mxGetField(opts, 0, "model"); m != nullptr && !read_flag(m, o.model))
        return -3;
    if (const mxArray* z = mxGetField(opts, 0, "standardize"); z != nullptr && !read_flag(z, o.standardize))
        return -3;
    const mxArray* solver = mxGetField(opts, 0, "solver");
    if (solver == nullptr) {
        o.settle = o.model;
        return 0;
    }
    char name[8];
    if (mxGetClassID(solver) != mxCHAR_CLASS || mxGetM(solver) != 1 || mxGetN(solver) >= sizeof name ||
        mxGetString(solver, name, sizeof name) != 0)
        return -2;
    if (std::strcmp(name, "passes") == 0) {
        o.settle = false;
        return 0;
    }
    if (std::strcmp(name, "settle") == 0) {
        o.settle = true;
        return 0;
    }
    return -2;
}

// Runs the chosen driver; false when its working storage cannot be had (the
// settled driver's |A|-by-|A| system).  The record is left without a pool.
bool run_solver(tarnfit::FitState& s, bool settle) {
    if (!settle) {
        tarnfit::run_fit(s);
        return true;
    }
    try {
        tarnfit::settle_fit(s);
    } catch (const std::bad_alloc&) {
        s.pool = nullptr;
        return false;
    }
    return true;
}

template <class T>
void widen(const void* data, double* out, std::size_t n) {
    const T* v = static_cast<const T*>(data);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(v[i]);
}

// The n values of a plain real array (is_plain_real) as doubles: the array's
// own data when it is double, otherwise a copy in call-scoped storage.
// Returns null only when that storage cannot be had.
const double* as_doubles(const mxArray* a, std::size_t n) {
    if (mxIsDouble(a)) return mxGetPr(a);
    double* out = static_cast<double*>(mxCalloc(n > 0 ? n : 1, sizeof(double)));
    if (out == nullptr) return nullptr;
    const void* data = mxGetData(a);
    switch (mxGetClassID(a)) {
        case mxLOGICAL_CLASS:
            for (std::size_t i = 0; i < n; ++i)
                out[i] = static_cast<const unsigned char*>(data)[i] != 0 ? 1.0 : 0.0;
            break;
        case mxSINGLE_CLASS: widen<float>(data, out, n); break;
        case mxINT8_CLASS: widen<std::int8_t>(data, out, n); break;
        case mxUINT8_CLASS: widen<std::uint8_t>(data, out, n); break;
        case mxINT16_CLASS: widen<std::int16_t>(data, out, n); break;
        case mxUINT16_CLASS: widen<std::uint16_t>(data, out, n); break;
        case mxINT32_CLASS: widen<std::int32_t>(data, out, n); break;
        case mxUINT32_CLASS: widen<std::uint32_t>(data, out, n); break;
        case mxINT64_CLASS: widen<std::int64_t>(data, out, n); break;
        case mxUINT64_CLASS: widen<std::uint64_t>(data, out, n); break;
        default: return nullptr;  // is_plain_real admits no other class
    }
    return out;
}

// Bytes of working storage for an M-by-P fit, or 0 when they would not fit
// in a size_t (fit_storage_bytes would wrap around): up to twelve doubles per
// pattern, at most 56 bytes per weight and 64 bytes of alignment per array.
std::size_t storage_bytes(std::size_t M, std::size_t P, bool sparse_x) {
    constexpr std::size_t kMax = SIZE_MAX / 2;
    if (M > kMax / 112 || P > kMax / 72) return 0;
    return tarnfit::fit_storage_bytes(static_cast<std::int32_t>(M), static_cast<std::int32_t>(P),
                                      sparse_x);
}

// Ends the call with an error; a caller writes `return fail(...)` so that no
// fit runs even on a host whose error exit were to return.
void fail(const Error& e) { mexErrMsgIdAndTxt(e.id, "%s", e.text); }

// The warning of a model-level fit that ended short of converging, as the
// method's own call words it.
void warn_model(std::int32_t N, double violation, bool cycle, double TOL, bool settle) {
    if (cycle) {
        warn_cycle(N, violation, TOL);
        return;
    }
    char text[640];
    std::snprintf(text, sizeof text,
                  "the fit stopped at its limit without converging (%s): the result is the "
                  "weights it had reached (%d non-zero besides the bias), whose largest "
                  "violation of the optimality conditions is %.3g against TOL = %g.",
                  settle ? "an epoch whose weights in play did not settle within TOL, or too "
                           "many epochs"
                         : "10000 passes",
                  N, violation, TOL);
    mexWarnMsgIdAndTxt(kPassLimitId, "%s", text);
}

// A new 1-by-n (column: n-by-1) double array holding v.
mxArray* array_of(const double* v, std::size_t n, bool column = false) {
    mxArray* a = column ? mxCreateDoubleMatrix(n, 1, mxREAL) : mxCreateDoubleMatrix(1, n, mxREAL);
    if (n > 0) std::memcpy(mxGetPr(a), v, n * sizeof(double));
    return a;
}

// What a model-level fit left to say once its storage is gone: an error,
// or a warning, or neither.
struct ModelEnd {
    tarnfit::ModelStatus status;
    bool warn = false, cycle = false;  // the fit ended short: on a cycle, or at a limit
    std::int32_t N = 0;
    double violation = 0.0;
};

// The fit and its outputs (kModelOutputs, as many as nlhs asks for, the
// first always), in a frame whose storage is freed before any error or
// warning leaves the call.
ModelEnd model_fit_into(int nlhs, mxArray* plhs[], const tarnfit::Features& x, const double* T,
                        double TOL, const Opts& o) {
    ModelEnd end;
    tarnfit::FitColumns c;
    tarnfit::ModelFit m;
    tarnfit::ModelOptions mo;
    mo.tol = TOL;
    mo.settle = o.settle;
#if defined(TARNFIT_HAS_INTERRUPT)
    mo.should_stop = interrupt_pending;
#endif
    tarnfit::set_progress_sink(print_to_host);
    end.status = tarnfit::fit_model(x, T, o.standardize, mo, c, m);
    tarnfit::set_progress_sink(nullptr);
    if (end.status.error != tarnfit::ModelError::none) return end;

    const auto F = static_cast<std::size_t>(x.F);
    const tarnfit::Standardization& z = c.z;
    const std::size_t K = z.kept.size();
    std::vector<double> weights(F, 0.0), centring(F, 0.0), scaling(F, o.standardize ? 0.0 : 1.0),
        kept(K);
    for (std::size_t j = 0; j < K; ++j) {
        const auto k = static_cast<std::size_t>(z.kept[j]);
        weights[k] = m.weights[j];
        centring[k] = z.mean[j];
        scaling[k] = z.scale[j];
        kept[j] = static_cast<double>(k) + 1.0;
    }
    for (const auto& kv : z.constants) centring[static_cast<std::size_t>(kv.first)] = kv.second;
    const double stopped = m.stopped == tarnfit::FitStop::converged ? 0.0
                           : m.stopped == tarnfit::FitStop::cycle   ? 1.0
                                                                    : 2.0;
    const double info[kModelInfo] = {m.bias,   m.lambda,
                                     m.Q,      m.E_D,
                                     m.E_w,    static_cast<double>(m.N),
                                     static_cast<double>(m.passes),
                                     static_cast<double>(m.epochs),
                                     m.converged ? 1.0 : 0.0,
                                     m.violation, stopped};
    plhs[0] = array_of(m.alpha.data(), m.alpha.size(), true);
    if (nlhs > 1) plhs[1] = array_of(weights.data(), F, true);
    if (nlhs > 2) plhs[2] = array_of(kept.data(), K);
    if (nlhs > 3) plhs[3] = array_of(centring.data(), F);
    if (nlhs > 4) plhs[4] = array_of(scaling.data(), F);
    if (nlhs > 5) plhs[5] = array_of(info, kModelInfo);
    end.warn = !m.converged;
    end.cycle = m.stopped == tarnfit::FitStop::cycle;
    end.N = m.N;
    end.violation = m.violation;
    return end;
}

// tarnfit_model's own call (opts.model): X holds the raw features, the
// engine standardizes them (opts.standardize), puts the bias's column in
// front, fits and maps the weights back.  The outputs:
//   [ALPHA, WEIGHTS, KEPT, CENTRING, SCALING, INFO] = tarnfit(X, T, TOL, [], opts)
// ALPHA the fit's weights (its bias, then one per kept feature), WEIGHTS the
// F raw-scale weights, KEPT the kept features (1-based), CENTRING and
// SCALING 1-by-F, INFO [bias lambda Q E_D E_w N passes epochs converged
// violation stopped] (stopped 0 converged, 1 cycle, 2 limit).
void model_call(int nlhs, mxArray* plhs[], const bool X_sparse,
                const tarnfit::SparseColumns& X_columns,
                const double* X_data, std::size_t M, std::size_t F, const double* T, double TOL,
                const Opts& o) {
    for (std::size_t i = 0; i < M; ++i)
        if (T[i] != 0.0 && T[i] != 1.0) return fail(kModelTargets);
    tarnfit::Features x;
    x.M = static_cast<std::int32_t>(M);
    x.F = static_cast<std::int32_t>(F);
    if (X_sparse)
        x.sparse = X_columns;
    else
        x.dense = X_data;
    for (;;) {
        const ModelEnd end = model_fit_into(nlhs, plhs, x, T, TOL, o);
        using tarnfit::ModelError;
        if (end.status.error == ModelError::interrupted) {
#if defined(HAVE_OCTAVE)
            // Octave's interrupt, which does not return, unless the pending
            // signal was another: then the fit runs again.
            octave_quit();
            if (interrupt_pending(nullptr)) octave_handle_signal();
            if (interrupt_pending(nullptr)) return fail(kInterrupted);
            continue;
#else
            return fail(kInterrupted);
#endif
        }
        switch (end.status.error) {
            case ModelError::none: break;
            case ModelError::scale_overflow:
                return mexErrMsgIdAndTxt("tarnfit_model:XScale",
                                         "column %lld of X cannot be standardized: its standard "
                                         "deviation overflows a double",
                                         static_cast<long long>(end.status.at) + 1);
            case ModelError::one_class:
            case ModelError::targets: return fail(kModelTargets);
            case ModelError::tolerance: return fail(kModelTol);
            case ModelError::no_memory: return fail(kNoMemory);
            case ModelError::data: return fail(kXFinite);
            default: return fail(kNotFinite);
        }
        if (end.warn) warn_model(end.N, end.violation, end.cycle, TOL, o.settle);
        return;
    }
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // A fifth argument is the options struct; anything else there is a call
    // of the wrong form.
    if (nrhs < 2 || nrhs > 5) return fail(kNargin);
    if (nrhs == 5 && mxGetClassID(prhs[4]) != mxSTRUCT_CLASS) return fail(kNargin);
    // tarnfit_model's own call (opts.model) returns its model in parts.
    const bool model = nrhs == 5 && wants_model(prhs[4]);
    if (nlhs > (model ? kModelOutputs : 1)) return fail(kNargout);

    // X is read in place, by columns (full) or as its stored values, row
    // indices and column starts (sparse), so it must be exactly what that
    // needs.
    const mxArray* X = prhs[0];
    if (!mxIsDouble(X) || mxIsComplex(X) || mxGetNumberOfDimensions(X) != 2) return fail(kXClass);
    const std::size_t M = mxGetM(X), P = mxGetN(X);
    if (P == 0) return fail(kXColumns);
    if (M > kMaxCount || P > kMaxCount) return fail(kXSize);
    const bool X_sparse = mxIsSparse(X);
    const double* X_data = mxGetPr(X);
    tarnfit::SparseColumns X_columns;
    if (X_sparse) {
        // mwIndex is 32 or 64 bits wide, by host and build; the engine reads
        // both.  Only the stored values need to be finite.
        X_columns.values = X_data;
        X_columns.rows = mxGetIr(X);
        X_columns.starts = mxGetJc(X);
        X_columns.index_bits = static_cast<int>(sizeof(mwIndex) * 8);
        const std::size_t stored = static_cast<std::size_t>(mxGetJc(X)[P]);
        if (!all_finite(X_data, stored)) return fail(kXFinite);
        if (!tarnfit::sparse_columns_valid(X_columns, static_cast<std::int32_t>(M),
                                           static_cast<std::int32_t>(P)))
            return fail(kXSparse);
    } else if (!all_finite(X_data, M * P)) {
        return fail(kXFinite);
    }

    const mxArray* T = prhs[1];
    if (!is_plain_real(T)) return fail(kTClass);
    // A row is the wrong orientation whatever its length; other shapes are
    // judged by their row count first.
    if (mxGetM(T) == 1 && mxGetN(T) != 1) return fail(kTColumn);
    if (mxGetM(T) != M) return fail(kTRows);
    if (mxGetN(T) != 1) return fail(kTColumn);
    const double* T_data = as_doubles(T, M);
    if (T_data == nullptr) return fail(kNoMemory);
    if (!all_finite(T_data, M)) return fail(kTFinite);
    if (!all_targets(T_data, M)) return fail(kTRange);

    // The third argument is TOL when it is a non-empty single row; otherwise
    // it is ALPHA with three arguments and ignored with four.
    double TOL = kDefaultTol;
    const mxArray* ALPHA = nullptr;
    if (nrhs >= 3) {
        const mxArray* third = prhs[2];
        if (mxGetM(third) == 1 && mxGetN(third) != 0) {
            if (!mxIsNumeric(third) || mxIsComplex(third) || mxIsSparse(third))
                return fail(kTol);
            TOL = mxGetScalar(third);
            // 0 is a valid tolerance; NaN and infinity are not.
            if (!(TOL >= 0.0) || std::isinf(TOL)) return fail(kTol);
        } else if (nrhs == 3) {
            ALPHA = third;
        }
    }
    if (nrhs >= 4) ALPHA = prhs[3];
    // With the options, [] stands for no warm start.
    if (nrhs == 5 && mxIsDouble(ALPHA) && mxGetNumberOfElements(ALPHA) == 0) ALPHA = nullptr;

    // The result exists, zero-filled, whatever nlhs is (0 still returns it).
    double* alpha = nullptr;
    if (!model) {
        plhs[0] = mxCreateDoubleMatrix(P, 1, mxREAL);
        alpha = mxGetPr(plhs[0]);
    }

    const double* alpha0 = nullptr;
    if (ALPHA != nullptr) {
        if (!is_plain_real(ALPHA)) return fail(kAlphaClass);
        if (mxGetN(ALPHA) != 1) return fail(kAlphaColumn);
        if (mxGetM(ALPHA) != P) return fail(kAlphaRows);
        alpha0 = as_doubles(ALPHA, P);
        if (alpha0 == nullptr) return fail(kNoMemory);
        if (!all_finite(alpha0, P)) return fail(kAlphaFinite);
    }

    Opts o;
    if (nrhs == 5) {
        const int read = read_opts(prhs[4], o);
        if (read == -1) return fail(kOpts);
        if (read == -2) return fail(kSolver);
        if (read == -3) return fail(kModelFlag);
    }
    const bool settle = o.settle;
    if (o.model) {
        if (alpha0 != nullptr) return fail(kModelStart);
        if (!(TOL > 0.0)) return fail(kModelTol);
        return model_call(nlhs, plhs, X_sparse, X_columns, X_data, M, P, T_data, TOL, o);
    }

    // Sparse X: a column that stores nothing (and does not start from a
    // non-zero weight) is a column of zeros, which no epoch brings in.  The
    // fit runs on the other columns, the same fit to the bit, with storage
    // for those alone, and such a column's weight stays 0 in the result.
    std::size_t P_fit = P;
    double* alpha_fit = alpha;
    const double* alpha0_fit = alpha0;
    std::int32_t* fit_column = nullptr;  // the column of X of each column fitted
    if (X_sparse) {
        const mwIndex* jc = mxGetJc(X);
        auto in_fit = [&](std::size_t k) {
            return k == 0 || jc[k + 1] != jc[k] || (alpha0 != nullptr && alpha0[k] != 0.0);
        };
        std::size_t n = 0;
        for (std::size_t k = 0; k < P; ++k) n += in_fit(k) ? 1 : 0;
        if (n < P) {
            fit_column = static_cast<std::int32_t*>(mxCalloc(n, sizeof(std::int32_t)));
            auto* starts = static_cast<mwIndex*>(mxCalloc(n + 1, sizeof(mwIndex)));
            alpha_fit = static_cast<double*>(mxCalloc(n, sizeof(double)));
            double* start_weights =
                alpha0 != nullptr ? static_cast<double*>(mxCalloc(n, sizeof(double))) : nullptr;
            if (fit_column == nullptr || starts == nullptr || alpha_fit == nullptr ||
                (alpha0 != nullptr && start_weights == nullptr))
                return fail(kNoMemory);
            std::size_t j = 0;
            for (std::size_t k = 0; k < P; ++k) {
                if (!in_fit(k)) continue;
                fit_column[j] = static_cast<std::int32_t>(k);
                starts[j] = jc[k];
                if (start_weights != nullptr) start_weights[j] = alpha0[k];
                ++j;
            }
            // The columns left out after the last one fitted hold nothing.
            starts[n] = jc[P];
            X_columns.starts = starts;
            alpha0_fit = start_weights;
            P_fit = n;
        }
    }

    const std::size_t bytes = storage_bytes(M, P_fit, X_sparse);
    const double memory = tarnfit::physical_memory();
    if (bytes != 0 && memory > 0.0 && static_cast<double>(bytes) > memory)
        mexErrMsgIdAndTxt(kNoMemory.id,
                          "out of memory: the fit needs %.3g GB for its working storage (%zu "
                          "patterns, %zu weights)",
                          static_cast<double>(bytes) / 1e9, M, P_fit);
    void* block = bytes != 0 ? mxCalloc(bytes, 1) : nullptr;
    if (block == nullptr) return fail(kNoMemory);
    const auto m = static_cast<std::int32_t>(M), p = static_cast<std::int32_t>(P_fit);
    const tarnfit::FitStorage storage = tarnfit::fit_storage_in_block(block, m, p, X_sparse);

    tarnfit::FitState& s = g_fit;
    tarnfit::set_progress_sink(print_to_host);
    for (;;) {
        if (X_sparse)
            tarnfit::init_fit_state(s, X_columns, m, p, T_data, TOL, alpha_fit, storage);
        else
            tarnfit::init_fit_state(s, X_data, m, p, T_data, TOL, alpha_fit, storage);
        if (alpha0_fit != nullptr) tarnfit::start_from_weights(s, alpha0_fit);
#if defined(TARNFIT_HAS_INTERRUPT)
        s.should_stop = interrupt_pending;
#endif
        if (!run_solver(s, settle)) {
            tarnfit::set_progress_sink(nullptr);
            return fail(kNoMemory);
        }
        if (!s.interrupted) break;
#if defined(HAVE_OCTAVE)
        // Raises Octave's interrupt and does not return, unless the pending
        // signal was some other one: then the fit runs again from the start,
        // which gives the same weights as an unbroken fit.
        tarnfit::set_progress_sink(nullptr);
        octave_quit();
        if (interrupt_pending(nullptr)) octave_handle_signal();
        if (interrupt_pending(nullptr)) return fail(kInterrupted);
        tarnfit::set_progress_sink(print_to_host);
#else
        tarnfit::set_progress_sink(nullptr);
        return fail(kInterrupted);
#endif
    }
    tarnfit::set_progress_sink(nullptr);
    if (fit_column != nullptr)
        for (std::int32_t j = 0; j < p; ++j) alpha[fit_column[j]] = alpha_fit[j];

    // The end as the weights returned make it: "converged" only where every
    // condition holds at them; the statistics are the fit's own.
    const double violation = tarnfit::check_end(s, false);
    if (!tarnfit::finite_end(s) || std::isnan(violation)) return fail(kNotFinite);
    if (s.converged) return;
    if (settle)
        warn_settle(s, violation);
    else
        warn_pass_limit(s, violation);
}
