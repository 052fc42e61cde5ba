// The compiled half of the Python package: one fit of dense X, read in place.
//
// The Python half (tarnfit/_fit.py) checks and converts every argument; this
// module checks again only what memory safety rests on (types, shapes,
// layout), so that a wrong call from Python cannot read outside the arrays.
// The fit runs without the GIL.  On the main thread the stop hook takes the
// GIL at its first pass and then at most every kSignalInterval to run
// Python's signal handlers, so that Ctrl-C ends a fit at once; the progress
// text goes to sys.stderr under the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "fit/fit_state.h"
#include "fit/run_fit.h"
#include "progress/progress.h"

namespace py = pybind11;

namespace {

// Taking the GIL at every pass would make a fit wait for every other busy
// Python thread once per pass, up to the interpreter's switch interval
// (5 ms) each time: a 30 ms fit took 17 s beside one busy thread.  Between
// checks a pass only reads the clock.
constexpr std::chrono::milliseconds kSignalInterval{20};

// What the hooks of the fit running on this thread need.  The engine calls
// the progress sink and the stop hook on the thread that called run_fit only.
struct FitHooks {
    bool check_signals = false;  // the main thread, where Python handles signals
    bool progress = false;
    bool failed = false;        // a Python exception waits in error_*
    bool write_failed = false;  // sys.stderr refused the text: print no more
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
    if (h->failed) return true;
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

// Float64 data that the engine may read directly: aligned, in native byte
// order (dtype::of<double> is the native one).
bool is_float64(const py::array& a) {
    constexpr int kAligned = 0x0100;  // NPY_ARRAY_ALIGNED
    return py::isinstance<py::array_t<double>>(a) &&
           (py::detail::array_proxy(a.ptr())->flags & kAligned) != 0;
}

// X (M-by-P float64 by columns), T (M float64 0/1), alpha0 (None or P
// float64).  Returns the weights and the fit's statistics as a tuple:
// (alpha, lambda, Q, E_D, E_w, N, passes, epochs, converged).
py::tuple fit_dense(const py::array& X, const py::array& T, double tol, const py::object& alpha0,
                    bool progress, bool check_signals) {
    if (!is_float64(X) || X.ndim() != 2 || !(X.flags() & py::array::f_style))
        throw py::type_error("X must be a 2-D float64 array in Fortran order");
    const auto M = static_cast<std::size_t>(X.shape(0)), P = static_cast<std::size_t>(X.shape(1));
    if (M == 0 || P == 0) throw py::value_error("X must have at least one row and one column");
    if (M > kMaxCount || P > kMaxCount)
        throw py::value_error("X must have fewer than 2^31 rows and columns");
    if (!is_float64(T) || T.ndim() != 1 || static_cast<std::size_t>(T.shape(0)) != M ||
        !(T.flags() & py::array::c_style))
        throw py::type_error("t must be a contiguous 1-D float64 array of one target per row of X");
    py::array alpha_start;
    if (!alpha0.is_none()) {
        alpha_start = py::reinterpret_borrow<py::array>(alpha0);
        if (!is_float64(alpha_start) || alpha_start.ndim() != 1 ||
            static_cast<std::size_t>(alpha_start.shape(0)) != P ||
            !(alpha_start.flags() & py::array::c_style))
            throw py::type_error("alpha0 must be a contiguous 1-D float64 array of P weights");
    }

    // Seven doubles per pattern, at most 36 bytes per weight and 64 bytes of
    // alignment per array: refuse sizes whose byte count would wrap around.
    constexpr std::size_t kMax = SIZE_MAX / 2;
    if (M > kMax / 112 || P > kMax / 72) throw std::bad_alloc();
    const auto m = static_cast<std::int32_t>(M), p = static_cast<std::int32_t>(P);
    std::vector<double> block(tarnfit::fit_storage_bytes(m, p) / sizeof(double) + 1);
    py::array_t<double> alpha(static_cast<py::ssize_t>(P));

    const auto* X_data = static_cast<const double*>(X.data());
    const auto* T_data = static_cast<const double*>(T.data());
    const double* alpha0_data =
        alpha0.is_none() ? nullptr : static_cast<const double*>(alpha_start.data());
    double* alpha_data = alpha.mutable_data();

    FitHooks hooks;
    hooks.progress = progress;
    hooks.check_signals = check_signals;
    tarnfit::FitState s;
    {
        // The arrays stay alive and unmoved: this frame holds references.
        py::gil_scoped_release nogil;
        HooksInScope in_scope(&hooks);
        tarnfit::init_fit_state(s, X_data, m, p, T_data, tol, alpha_data,
                                tarnfit::fit_storage_in_block(block.data(), m, p));
        if (alpha0_data != nullptr) tarnfit::start_from_weights(s, alpha0_data);
        s.should_stop = stop_requested;
        s.should_stop_data = &hooks;
        tarnfit::run_fit(s);
    }
    if (hooks.failed) {
        PyErr_Restore(hooks.error_type, hooks.error_value, hooks.error_trace);
        throw py::error_already_set();
    }
    return py::make_tuple(alpha, s.lambda, s.Q, s.E_D, s.E_w, s.N, s.passes, s.epoch - 1,
                          s.converged);
}

}  // namespace

PYBIND11_MODULE(_tarnfit, m) {
    m.doc() = "The tarnfit engine; call it through tarnfit.fit.";
    tarnfit::set_progress_sink(progress_to_stderr);
    m.def("fit_dense", &fit_dense, py::arg("X"), py::arg("T"), py::arg("tol"), py::arg("alpha0"),
          py::arg("progress"), py::arg("check_signals"));
    m.attr("max_passes") = tarnfit::kMaxPasses;
}
