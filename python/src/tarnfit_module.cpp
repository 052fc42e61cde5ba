// The compiled half of the Python package: one fit of X, dense or sparse,
// by either driver; dense X and sparse X's values are read in place.
//
// The Python half (tarnfit/_fit.py) checks and converts every argument; this
// module checks again only what memory safety rests on (types, shapes,
// layout), so that a wrong call from Python cannot read outside the arrays.
// The fit runs without the GIL.  On the main thread the stop hook takes the
// GIL at its first pass and then at most every kSignalInterval to run
// Python's signal handlers, so that Ctrl-C ends a fit at once; fits on other
// threads stop where the StopFlag of their call is set (an interrupt of the
// thread that waits for them).  The progress text goes to sys.stderr under
// the GIL, redrawn in place or as plain lines, as the caller chooses.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>


#include "fit/method/conditions.h"
#include "fit/method/fit_state.h"
#include "fit/method/run_fit.h"
#include "fit/model/model.h"
#include "fit/settle/settle.h"
#include "fit/kernels/thread_pool.h"
#include "progress/progress.h"
#include "resample/halves.h"

namespace py = pybind11;

namespace {

// Taking the GIL at every pass would make a fit wait for every other busy
// Python thread once per pass, up to the interpreter's switch interval
// (5 ms) each time: a 30 ms fit took 17 s beside one busy thread.  Between
// checks a pass only reads the clock.
constexpr std::chrono::milliseconds kSignalInterval{20};

// Stops every fit that holds it at its next pass: the fits of one call on
// several threads.  The thread that waits for them sets it when it is
// interrupted, and waits until `running` is 0.
struct StopFlag {
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
};

// Counts a fit as running for its scope.
struct RunningFit {
    explicit RunningFit(StopFlag* f) : flag(f) {
        if (flag != nullptr) flag->running.fetch_add(1);
    }
    ~RunningFit() {
        if (flag != nullptr) flag->running.fetch_sub(1);
    }
    RunningFit(const RunningFit&) = delete;
    RunningFit& operator=(const RunningFit&) = delete;
    StopFlag* flag;
};

// What the hooks of the fit running on this thread need.  The engine calls
// the progress sink and the stop hook on the thread that called run_fit only.
struct FitHooks {
    bool check_signals = false;  // the main thread, where Python handles signals
    bool progress = false;
    bool failed = false;        // a Python exception waits in error_*
    bool write_failed = false;  // sys.stderr refused the text: print no more
    bool stopped_by_flag = false;  // another fit of the call was interrupted
    const StopFlag* stop_flag = nullptr;
    std::chrono::steady_clock::time_point next_check{};  // the first pass checks
    PyObject* error_type = nullptr;
    PyObject* error_value = nullptr;
    PyObject* error_trace = nullptr;

    // Takes the pending Python exception over; the first one is kept.
    void keep_error() {
        if (failed) {
            PyErr_Clear();
            return;
        }
        PyErr_Fetch(&error_type, &error_value, &error_trace);
        failed = true;
    }
};

thread_local FitHooks* t_hooks = nullptr;

// The engine's one sink for every fit of the process: text of a fit that
// asked for progress goes to sys.stderr, and is flushed, since a progress
// line never ends in a newline.  A failed write ends the fit.
void progress_to_stderr(const char* text) {
    FitHooks* h = t_hooks;
    if (h == nullptr || !h->progress || h->write_failed) return;
    py::gil_scoped_acquire gil;
    PyObject* err = PySys_GetObject("stderr");  // borrowed
    if (err == nullptr || err == Py_None) return;
    PyObject* r = PyObject_CallMethod(err, "write", "s", text);
    if (r != nullptr) {
        Py_DECREF(r);
        r = PyObject_CallMethod(err, "flush", nullptr);
    }
    if (r == nullptr) {
        h->write_failed = true;
        return h->keep_error();
    }
    Py_DECREF(r);
}

// Asked once per pass.  A KeyboardInterrupt (or any exception a signal
// handler raises) is kept and raised when the fit has returned.
bool stop_requested(void* data) {
    auto* h = static_cast<FitHooks*>(data);
    if (h->failed || h->stopped_by_flag) return true;
    if (h->stop_flag != nullptr && h->stop_flag->stop.load(std::memory_order_relaxed)) {
        h->stopped_by_flag = true;
        return true;
    }
    if (!h->check_signals || std::chrono::steady_clock::now() < h->next_check) return false;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) h->keep_error();
    // The interval counts from here, so that waiting for the GIL is not
    // counted as time between checks.
    h->next_check = std::chrono::steady_clock::now() + kSignalInterval;
    return h->failed;
}

// Sets t_hooks for the scope of one fit.
struct HooksInScope {
    explicit HooksInScope(FitHooks* h) { t_hooks = h; }
    ~HooksInScope() { t_hooks = nullptr; }
    HooksInScope(const HooksInScope&) = delete;
    HooksInScope& operator=(const HooksInScope&) = delete;
};

constexpr std::size_t kMaxCount = 2147483647;  // M and P are 32-bit counts

// A MemoryError with `text`.
[[noreturn]] void throw_memory_error(const char* text) {
    PyErr_SetString(PyExc_MemoryError, text);
    throw py::error_already_set();
}

constexpr int kAligned = 0x0100;  // NPY_ARRAY_ALIGNED

bool is_aligned(const py::array& a) {
    return (py::detail::array_proxy(a.ptr())->flags & kAligned) != 0;
}

// Float64 data that the engine may read directly is aligned and in native
// byte order (dtype::of<double> is the native one): a TypeError that names
// which of the two `what` lacks, if either.
void check_float64(const py::array& a, const char* what) {
    if (!py::isinstance<py::array_t<double>>(a))
        throw py::type_error(std::string(what) + " must be float64 in native byte order");
    if (!is_aligned(a))
        throw py::type_error(std::string(what) + " must be an aligned float64 array");
}

// Checks T and alpha0 against M and P; alpha0 is None or P float64.
void check_targets_and_start(const py::array& T, const py::object& alpha0, std::size_t M,
                             std::size_t P) {
    check_float64(T, "t");
    if (T.ndim() != 1 || static_cast<std::size_t>(T.shape(0)) != M ||
        !(T.flags() & py::array::c_style))
        throw py::type_error("t must be a contiguous 1-D float64 array of one target per row of X");
    if (alpha0.is_none()) return;
    const auto a = py::reinterpret_borrow<py::object>(alpha0);
    if (!py::isinstance<py::array>(a)) throw py::type_error("alpha0 must be None or an array");
    const auto arr = py::reinterpret_borrow<py::array>(a);
    check_float64(arr, "alpha0");
    if (arr.ndim() != 1 || static_cast<std::size_t>(arr.shape(0)) != P ||
        !(arr.flags() & py::array::c_style))
        throw py::type_error("alpha0 must be a contiguous 1-D float64 array of P weights");
}

// Whether solver names settle_fit (true) or run_fit (false).
bool settled(const std::string& solver) {
    if (solver != "passes" && solver != "settle")
        throw py::value_error("solver must be 'passes' or 'settle'");
    return solver == "settle";
}

// Runs one fit of X (dense by columns, or sparse) without the GIL and returns
// the weights and the fit's statistics as a tuple:
// (alpha, lambda, Q, E_D, E_w, N, passes, epochs, converged, stopped).
// The StopFlag that `stop` holds, or null for None.
StopFlag* stop_flag_of(const py::object& stop) {
    return stop.is_none() ? nullptr : stop.cast<StopFlag*>();
}

template <class XArg>
py::tuple run(const XArg& X, std::size_t M, std::size_t P, const py::array& T, double tol,
              const py::object& alpha0, bool settle, bool progress, bool check_signals,
              int max_threads, bool progress_lines, StopFlag* stop, int max_passes) {
    if (M == 0 || P == 0) throw py::value_error("X must have at least one row and one column");
    if (M > kMaxCount || P > kMaxCount)
        throw py::value_error("X must have fewer than 2^31 rows and columns");
    check_targets_and_start(T, alpha0, M, P);

    // Up to twelve doubles per pattern, at most 56 bytes per weight and 64 bytes of
    // alignment per array: refuse sizes whose byte count would wrap around.
    constexpr std::size_t kMax = SIZE_MAX / 2;
    if (M > kMax / 112 || P > kMax / 80) throw std::bad_alloc();
    const auto m = static_cast<std::int32_t>(M), p = static_cast<std::int32_t>(P);
    constexpr bool sparse_x = std::is_same_v<XArg, tarnfit::SparseColumns>;
    // Storage that cannot be had is said as one line of what it needs.
    const std::size_t bytes = tarnfit::fit_storage_bytes(m, p, sparse_x);
    char need[160];
    std::snprintf(need, sizeof need,
                  "the fit needs %.3g GB for its working storage (%zu patterns, %zu weights)",
                  static_cast<double>(bytes) / 1e9, M, P);
    const double memory = tarnfit::physical_memory();
    if (memory > 0.0 && static_cast<double>(bytes) > memory) throw_memory_error(need);
    std::vector<double> block;
    try {
        block.resize(bytes / sizeof(double) + 1);
    } catch (const std::bad_alloc&) {
        throw_memory_error(need);
    }
    py::array_t<double> alpha(static_cast<py::ssize_t>(P));

    const auto* T_data = static_cast<const double*>(T.data());
    const double* alpha0_data =
        alpha0.is_none() ? nullptr
                         : static_cast<const double*>(py::reinterpret_borrow<py::array>(alpha0).data());
    double* alpha_data = alpha.mutable_data();

    FitHooks hooks;
    hooks.progress = progress;
    hooks.check_signals = check_signals;
    hooks.stop_flag = stop;
    tarnfit::FitState s;
    {
        // The arrays stay alive and unmoved: the caller's frame holds them.
        py::gil_scoped_release nogil;
        HooksInScope in_scope(&hooks);
        RunningFit running(stop);
        tarnfit::set_progress_style(
            progress_lines ? tarnfit::ProgressStyle::lines : tarnfit::ProgressStyle::redraw,
            tarnfit::progress_line_interval());
        tarnfit::init_fit_state(s, X, m, p, T_data, tol, alpha_data,
                                tarnfit::fit_storage_in_block(block.data(), m, p, sparse_x));
        if (alpha0_data != nullptr) tarnfit::start_from_weights(s, alpha0_data);
        s.should_stop = stop_requested;
        s.should_stop_data = &hooks;
        s.max_threads = max_threads > 0 ? max_threads : 0;
        if (max_passes > 0) s.max_passes = max_passes;
        if (settle)
            tarnfit::settle_fit(s);
        else
            tarnfit::run_fit(s);
        // E_D and Q of the weights returned: a fit that stops at a limit last
        // made them at its last epoch's end.
        tarnfit::update_statistics(s);
        // "converged" only where every condition holds at the weights
        // returned; the statistics stay the fit's own.
        tarnfit::check_end(s, false);
    }
    if (hooks.failed) {
        PyErr_Restore(hooks.error_type, hooks.error_value, hooks.error_trace);
        throw py::error_already_set();
    }
    if (hooks.stopped_by_flag) {
        PyErr_SetString(PyExc_KeyboardInterrupt,
                        "the fit was stopped: its call was interrupted");
        throw py::error_already_set();
    }
    return py::make_tuple(alpha, s.lambda, s.Q, s.E_D, s.E_w, s.N, s.passes, s.epoch - 1,
                          s.converged, tarnfit::fit_stop_name(s.stopped));
}

// X: M-by-P float64 in Fortran order, read in place.
py::tuple fit_dense(const py::array& X, const py::array& T, double tol, const py::object& alpha0,
                    const std::string& solver, bool progress, bool check_signals,
                    int max_threads, bool progress_lines, const py::object& stop,
                    int max_passes) {
    const bool settle = settled(solver);
    check_float64(X, "X");
    if (X.ndim() != 2 || !(X.flags() & py::array::f_style))
        throw py::type_error("X must be a 2-D float64 array in Fortran order");
    const auto M = static_cast<std::size_t>(X.shape(0)), P = static_cast<std::size_t>(X.shape(1));
    return run(static_cast<const double*>(X.data()), M, P, T, tol, alpha0, settle, progress,
               check_signals, max_threads, progress_lines, stop_flag_of(stop), max_passes);
}

// A copy of the integers of a 1-D contiguous array, whatever its alignment.
template <class Int>
std::vector<Int> copied(const py::array& a) {
    std::vector<Int> out(static_cast<std::size_t>(a.shape(0)));
    if (!out.empty()) std::memcpy(out.data(), a.data(), out.size() * sizeof(Int));
    return out;
}

// scipy's CSC data, indices and indptr (rows and starts both int32 or both
// int64) of an M-row matrix, as the engine reads them: its own copies of the
// row indices and column starts, checked, so that no other Python thread can
// change them under a fit once the GIL is released (values that change can
// change the result, never what memory is read); misaligned values copied
// too.  The arrays of `X` point into this, which neither moves nor copies.
struct CheckedCsc {
    std::vector<std::int32_t> rows32, starts32;
    std::vector<std::int64_t> rows64, starts64;
    std::vector<double> aligned_values;
    tarnfit::SparseColumns X;
    std::size_t P = 0;

    CheckedCsc(const py::array& values, const py::array& rows, const py::array& starts,
               std::size_t M) {
        const bool wide = py::isinstance<py::array_t<std::int64_t>>(rows) &&
                          py::isinstance<py::array_t<std::int64_t>>(starts);
        const bool narrow = py::isinstance<py::array_t<std::int32_t>>(rows) &&
                            py::isinstance<py::array_t<std::int32_t>>(starts);
        if (!py::isinstance<py::array_t<double>>(values) || values.ndim() != 1 ||
            !(values.flags() & py::array::c_style) || !(wide || narrow) || rows.ndim() != 1 ||
            starts.ndim() != 1 || !(rows.flags() & py::array::c_style) ||
            !(starts.flags() & py::array::c_style) || rows.shape(0) != values.shape(0) ||
            starts.shape(0) < 1)
            throw py::type_error(
                "sparse X must be float64 values with int32 or int64 row indices and column starts");
        P = static_cast<std::size_t>(starts.shape(0) - 1);
        if (M > kMaxCount || P > kMaxCount)
            throw py::value_error("X must have fewer than 2^31 rows and columns");
        std::int64_t stored = 0;
        if (wide) {
            rows64 = copied<std::int64_t>(rows);
            starts64 = copied<std::int64_t>(starts);
            stored = starts64[P];
            X.rows = rows64.data();
            X.starts = starts64.data();
            X.index_bits = 64;
        } else {
            rows32 = copied<std::int32_t>(rows);
            starts32 = copied<std::int32_t>(starts);
            stored = starts32[P];
            X.rows = rows32.data();
            X.starts = starts32.data();
            X.index_bits = 32;
        }
        // The engine reads starts[0 .. P] and then rows and values up to
        // starts[P]: that must be what the arrays hold.
        if (stored != values.shape(0))
            throw py::value_error("sparse X: the last column start must be the number of stored values");
        if (is_aligned(values)) {
            X.values = static_cast<const double*>(values.data());
        } else {
            aligned_values = copied<double>(values);
            X.values = aligned_values.data();
        }
        if (!tarnfit::sparse_columns_valid(X, static_cast<std::int32_t>(M),
                                           static_cast<std::int32_t>(P)))
            throw py::value_error(
                "sparse X must have ascending row indices below M in every column, column starts "
                "from 0 that never fall, and finite values");
    }
    CheckedCsc(const CheckedCsc&) = delete;
    CheckedCsc& operator=(const CheckedCsc&) = delete;
};

// X: M-by-(len(starts) - 1) compressed sparse columns, read in place but
// for the copies CheckedCsc makes.
py::tuple fit_sparse(const py::array& values, const py::array& rows, const py::array& starts,
                     std::size_t M, const py::array& T, double tol, const py::object& alpha0,
                     const std::string& solver, bool progress, bool check_signals,
                     int max_threads, bool progress_lines, const py::object& stop,
                     int max_passes) {
    const bool settle = settled(solver);
    const CheckedCsc csc(values, rows, starts, M);
    return run(csc.X, M, csc.P, T, tol, alpha0, settle, progress, check_signals, max_threads,
               progress_lines, stop_flag_of(stop), max_passes);
}

// ---- the model-level fit: the engine standardizes, fits and maps back ----

// The fit's columns made from X (tarnfit::FitColumns), fitted to each
// class's targets in turn; pickled as its arrays, so that a joblib backend
// can ship it to another process.
struct Columns {
    tarnfit::FitColumns c;
};

template <class T>
py::array_t<T> array_of(const std::vector<T>& v) {
    py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return a;
}

template <class T>
std::vector<T> vector_of(const py::array& a) {
    const auto arr = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!arr || arr.ndim() != 1) throw py::value_error("malformed Columns state");
    return std::vector<T>(arr.data(), arr.data() + arr.shape(0));
}

// An error of the model-level call as Python's exception: `what` names the
// feature where there is one.
[[noreturn]] void throw_model_error(const tarnfit::ModelStatus& st) {
    using tarnfit::ModelError;
    switch (st.error) {
        case ModelError::scale_overflow:
            throw py::value_error("column " + std::to_string(st.at) +
                                  " of X cannot be standardized: its standard deviation "
                                  "overflows a double");
        case ModelError::no_memory: {
            char need[120];
            std::snprintf(need, sizeof need, "the fit needs %.3g GB for its working storage",
                          st.bytes / 1e9);
            throw_memory_error(st.bytes > 0.0 ? need : tarnfit::model_error_text(st.error));
        }
        case ModelError::not_finite:
            PyErr_SetString(PyExc_FloatingPointError, tarnfit::model_error_text(st.error));
            throw py::error_already_set();
        default:
            throw py::value_error(tarnfit::model_error_text(st.error));
    }
}

Columns make_columns(const tarnfit::Features& x, bool standardize) {
    Columns out;
    tarnfit::ModelStatus st;
    {
        py::gil_scoped_release nogil;
        st = tarnfit::make_fit_columns(x, standardize, out.c);
    }
    if (st.error != tarnfit::ModelError::none) throw_model_error(st);
    return out;
}

// Dense X: M-by-F float64 in Fortran order, read in place.
Columns make_columns_dense(const py::array& X, bool standardize) {
    check_float64(X, "X");
    if (X.ndim() != 2 || !(X.flags() & py::array::f_style))
        throw py::type_error("X must be a 2-D float64 array in Fortran order");
    if (static_cast<std::size_t>(X.shape(0)) > kMaxCount || static_cast<std::size_t>(X.shape(1)) > kMaxCount)
        throw py::value_error("X must have fewer than 2^31 rows and columns");
    tarnfit::Features x;
    x.M = static_cast<std::int32_t>(X.shape(0));
    x.F = static_cast<std::int32_t>(X.shape(1));
    x.dense = static_cast<const double*>(X.data());
    return make_columns(x, standardize);
}

// Sparse X: scipy's CSC data, indices and indptr, with M rows, checked as
// for fit_sparse.
Columns make_columns_sparse(const py::array& values, const py::array& rows, const py::array& starts,
                            std::size_t M, bool standardize) {
    const CheckedCsc csc(values, rows, starts, M);
    tarnfit::Features x;
    x.M = static_cast<std::int32_t>(M);
    x.F = static_cast<std::int32_t>(csc.P);
    x.sparse = csc.X;
    return make_columns(x, standardize);
}

py::array_t<double, py::array::f_style> columns_array(const Columns& cols) {
    const tarnfit::FitColumns& c = cols.c;
    const auto M = static_cast<std::size_t>(c.M), P = static_cast<std::size_t>(c.P);
    py::array_t<double, py::array::f_style> out({static_cast<py::ssize_t>(M), static_cast<py::ssize_t>(P)});
    double* z = out.mutable_data();
    if (!c.is_sparse) {
        std::copy(c.dense.begin(), c.dense.end(), z);
        return out;
    }
    // Column k is its stored values less centre[k] times column 0.
    const double* first = c.values.data();  // column 0 stores every row
    for (std::size_t k = 0; k < P; ++k) {
        const double m = c.z.standardized ? c.centre[k] : 0.0;
        double* col = z + k * M;
        for (std::size_t i = 0; i < M; ++i) col[i] = 0.0 - m * first[i];
        for (std::int64_t e = c.starts[k]; e < c.starts[k + 1]; ++e)
            col[c.rows[static_cast<std::size_t>(e)]] = c.values[static_cast<std::size_t>(e)] - m * first[c.rows[static_cast<std::size_t>(e)]];
    }
    return out;
}

// One fit of the columns to 0/1 targets T: (alpha, weights, bias, lambda,
// Q, E_D, E_w, N, passes, epochs, converged, stopped, violation), weights
// those of the kept features on the raw scale.
py::tuple fit_columns(const Columns& cols, const py::array& T, double tol, const py::object& start,
                      double start_bias, const std::string& solver, bool progress,
                      bool check_signals, int max_threads, bool progress_lines,
                      const py::object& stop_object) {
    StopFlag* const stop = stop_flag_of(stop_object);
    const tarnfit::FitColumns& c = cols.c;
    const bool settle = settled(solver);
    check_targets_and_start(T, start, static_cast<std::size_t>(c.M), static_cast<std::size_t>(c.F));
    tarnfit::ModelOptions o;
    o.tol = tol;
    o.settle = settle;
    o.max_threads = max_threads > 0 ? max_threads : 0;
    if (!start.is_none()) {
        o.start = static_cast<const double*>(py::reinterpret_borrow<py::array>(start).data());
        o.start_bias = start_bias;
    }
    FitHooks hooks;
    hooks.progress = progress;
    hooks.check_signals = check_signals;
    hooks.stop_flag = stop;
    o.should_stop = stop_requested;
    o.should_stop_data = &hooks;
    tarnfit::ModelFit model;
    tarnfit::ModelStatus st;
    {
        py::gil_scoped_release nogil;
        HooksInScope in_scope(&hooks);
        RunningFit running(stop);
        tarnfit::set_progress_style(
            progress_lines ? tarnfit::ProgressStyle::lines : tarnfit::ProgressStyle::redraw,
            tarnfit::progress_line_interval());
        st = tarnfit::fit_columns(c, static_cast<const double*>(T.data()), o, model);
    }
    if (hooks.failed) {
        PyErr_Restore(hooks.error_type, hooks.error_value, hooks.error_trace);
        throw py::error_already_set();
    }
    if (hooks.stopped_by_flag) {
        PyErr_SetString(PyExc_KeyboardInterrupt, "the fit was stopped: its call was interrupted");
        throw py::error_already_set();
    }
    if (st.error != tarnfit::ModelError::none) throw_model_error(st);
    return py::make_tuple(array_of(model.alpha), array_of(model.weights), model.bias, model.lambda,
                          model.Q, model.E_D, model.E_w, model.N, model.passes, model.epochs,
                          model.converged, tarnfit::fit_stop_name(model.stopped), model.violation);
}

// The first column but the bias's of the method's own call whose mean is
// far from 0 against its deviation (dense X by columns, or sparse), -1 for
// none.
std::int32_t uncentred_dense(const py::array& X) {
    check_float64(X, "X");
    if (X.ndim() != 2 || !(X.flags() & py::array::f_style))
        throw py::type_error("X must be a 2-D float64 array in Fortran order");
    const auto M = static_cast<std::int32_t>(X.shape(0)), P = static_cast<std::int32_t>(X.shape(1));
    py::gil_scoped_release nogil;
    return tarnfit::first_uncentred_column(static_cast<const double*>(X.data()), M, P);
}

std::int32_t uncentred_sparse(const py::array_t<double, py::array::c_style>& values,
                              const py::array_t<std::int64_t, py::array::c_style>& rows,
                              const py::array_t<std::int64_t, py::array::c_style>& starts,
                              std::int32_t M) {
    tarnfit::SparseColumns X;
    X.values = values.data();
    X.rows = rows.data();
    X.starts = starts.data();
    X.index_bits = 64;
    const auto P = static_cast<std::int32_t>(starts.shape(0) - 1);
    if (P < 0 || !tarnfit::sparse_columns_valid(X, M, P)) throw py::value_error("malformed sparse X");
    py::gil_scoped_release nogil;
    return tarnfit::first_uncentred_column(X, M, P);
}

// The subsample draw of stability selection (resample/halves.h): int8 0/1
// for the two halves of pair `pair`, -1 for neither.
py::array_t<std::int8_t> complementary_halves(const py::array_t<std::int32_t, py::array::c_style>& classes,
                                              std::uint32_t seed, std::uint32_t pair) {
    if (classes.ndim() != 1) throw py::type_error("classes must be a 1-D int32 array");
    if (static_cast<std::size_t>(classes.shape(0)) > kMaxCount)
        throw py::value_error("classes must have fewer than 2^31 patterns");
    const auto M = static_cast<std::int32_t>(classes.shape(0));
    py::array_t<std::int8_t> half(static_cast<py::ssize_t>(M));
    if (!tarnfit::complementary_halves(classes.data(), M, seed, pair, half.mutable_data()))
        throw py::value_error("class codes must lie in 0 .. M-1");
    return half;
}

}  // namespace

PYBIND11_MODULE(_tarnfit, m) {
    m.doc() = "The tarnfit engine; call it through tarnfit.fit.";
    // A terminal or a notebook shows a line of any length: print it whole.
    tarnfit::set_progress_sink(progress_to_stderr, tarnfit::ProgressLength::whole);
    py::class_<StopFlag>(m, "StopFlag",
                         "Stops every fit that was given it, at its next pass, once set.")
        .def(py::init<>())
        // A copy in another process (a worker of a process backend) is a
        // flag of its own, never set there: its backend ends those fits.
        .def(py::pickle([](const StopFlag&) { return py::tuple(); },
                        [](const py::tuple&) { return new StopFlag(); }))
        .def("set", [](StopFlag& f) { f.stop.store(true); })
        .def_property_readonly("is_set", [](const StopFlag& f) { return f.stop.load(); })
        .def_property_readonly("running", [](const StopFlag& f) { return f.running.load(); },
                               "The fits given it that are running now.");
    // max_threads: the most threads the fit starts, 0 for the engine's own
    // choice (fit_thread_count).  progress_lines: plain lines rather than the
    // line redrawn in place.  stop: None or a StopFlag.  max_passes: the pass
    // loop's limit, 0 for the method's own (benchmarks raise it to see where
    // the loop ends).
    m.def("fit_dense", &fit_dense, py::arg("X"), py::arg("T"), py::arg("tol"), py::arg("alpha0"),
          py::arg("solver"), py::arg("progress"), py::arg("check_signals"),
          py::arg("max_threads") = 0, py::arg("progress_lines") = false,
          py::arg("stop") = py::none(), py::arg("max_passes") = 0);
    m.def("fit_sparse", &fit_sparse, py::arg("values"), py::arg("rows"), py::arg("starts"),
          py::arg("M"), py::arg("T"), py::arg("tol"), py::arg("alpha0"), py::arg("solver"),
          py::arg("progress"), py::arg("check_signals"), py::arg("max_threads") = 0,
          py::arg("progress_lines") = false, py::arg("stop") = py::none(),
          py::arg("max_passes") = 0);
    m.def("allowed_cpu_count", &tarnfit::allowed_cpu_count,
          "The CPUs this process may run on (its affinity, lowered by a cgroup CPU quota).");
    m.attr("max_passes") = tarnfit::kMaxPasses;

    m.def("complementary_halves", &complementary_halves, py::arg("classes"), py::arg("seed"),
          py::arg("pair"));

    py::class_<Columns>(m, "Columns", "The model-level fit's columns, made from X once.")
        .def_property_readonly("M", [](const Columns& c) { return c.c.M; })
        .def_property_readonly("F", [](const Columns& c) { return c.c.F; })
        .def_property_readonly("P", [](const Columns& c) { return c.c.P; })
        .def_property_readonly("sparse", [](const Columns& c) { return c.c.is_sparse; })
        .def_property_readonly("kept", [](const Columns& c) { return array_of(c.c.z.kept); })
        .def_property_readonly("mean", [](const Columns& c) { return array_of(c.c.z.mean); })
        .def_property_readonly("scale", [](const Columns& c) { return array_of(c.c.z.scale); })
        .def("toarray", &columns_array,
             "The fit's columns as a dense M-by-P array in Fortran order, the bias's first: "
             "those the method fits, sparse ones with their centring made explicit.")
        .def(py::pickle(
            [](const Columns& cols) {
                const tarnfit::FitColumns& c = cols.c;
                std::vector<std::int32_t> constant_k;
                std::vector<double> constant_v;
                for (const auto& kv : c.z.constants) {
                    constant_k.push_back(kv.first);
                    constant_v.push_back(kv.second);
                }
                return py::make_tuple(c.M, c.F, c.P, c.is_sparse, c.z.standardized,
                                      array_of(c.z.kept), array_of(c.z.mean), array_of(c.z.scale),
                                      array_of(c.dense), array_of(c.values), array_of(c.centre),
                                      array_of(c.rows), array_of(c.starts), array_of(constant_k),
                                      array_of(constant_v));
            },
            [](const py::tuple& t) {
                if (t.size() != 15) throw py::value_error("malformed Columns state");
                Columns cols;
                tarnfit::FitColumns& c = cols.c;
                c.M = t[0].cast<std::int32_t>();
                c.F = t[1].cast<std::int32_t>();
                c.P = t[2].cast<std::int32_t>();
                c.is_sparse = t[3].cast<bool>();
                c.z.standardized = t[4].cast<bool>();
                c.z.kept = vector_of<std::int32_t>(t[5]);
                c.z.mean = vector_of<double>(t[6]);
                c.z.scale = vector_of<double>(t[7]);
                c.dense = vector_of<double>(t[8]);
                c.values = vector_of<double>(t[9]);
                c.centre = vector_of<double>(t[10]);
                c.rows = vector_of<std::int64_t>(t[11]);
                c.starts = vector_of<std::int64_t>(t[12]);
                const auto ks = vector_of<std::int32_t>(t[13]);
                const auto vs = vector_of<double>(t[14]);
                for (std::size_t j = 0; j < ks.size() && j < vs.size(); ++j) c.z.constants.emplace_back(ks[j], vs[j]);
                // What the fit reads must be what the shapes say.
                const auto M = static_cast<std::size_t>(c.M), P = static_cast<std::size_t>(c.P);
                const bool shapes = c.z.kept.size() + 1 == P && c.z.mean.size() + 1 == P &&
                                    c.z.scale.size() + 1 == P &&
                                    (c.is_sparse ? c.starts.size() == P + 1 && c.centre.size() == P &&
                                                       c.rows.size() == c.values.size()
                                                 : c.dense.size() == M * P);
                tarnfit::SparseColumns X;
                X.values = c.values.data();
                X.rows = c.rows.data();
                X.starts = c.starts.data();
                X.centre = c.z.standardized ? c.centre.data() : nullptr;
                if (!shapes || c.M < 1 || (c.is_sparse && (c.starts.empty() ||
                                           c.starts.back() != static_cast<std::int64_t>(c.values.size()) ||
                                           !tarnfit::sparse_columns_valid(X, c.M, c.P))))
                    throw py::value_error("malformed Columns state");
                return cols;
            }));
    m.def("make_columns_dense", &make_columns_dense, py::arg("X"), py::arg("standardize"));
    m.def("make_columns_sparse", &make_columns_sparse, py::arg("values"), py::arg("rows"),
          py::arg("starts"), py::arg("M"), py::arg("standardize"));
    m.def("fit_columns", &fit_columns, py::arg("columns"), py::arg("T"), py::arg("tol"),
          py::arg("start"), py::arg("start_bias"), py::arg("solver"), py::arg("progress"),
          py::arg("check_signals"), py::arg("max_threads") = 0, py::arg("progress_lines") = false,
          py::arg("stop") = py::none());
    m.def("uncentred_dense", &uncentred_dense, py::arg("X"));
    m.def("uncentred_sparse", &uncentred_sparse, py::arg("values"), py::arg("rows"),
          py::arg("starts"), py::arg("M"));
    m.attr("far_from_centred") = tarnfit::kFarFromCentred;
}
