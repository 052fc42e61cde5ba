// The compiled half of the R package: one fit of a dense matrix or of a
// dgCMatrix's slots, the bias column put in front, the columns standardized
// as tarnfit-cli --standardize does it (every sum in the same order, so that
// the weights have the CLI's bits), by either driver.
//
// The R half (R/tarnfit.R) checks every argument and raises the errors users
// see; this file checks again only what memory safety rests on (lengths,
// index ranges), so that a wrong call cannot read outside the arrays.  What
// is found here is reported as a status for R to raise: values of x that are
// not finite (found in the pass that reads the columns anyway, before any
// fit), a column that cannot be scaled, no memory, a result that is not
// finite.
//
// Interrupts: the stop hook asks R for a pending interrupt at the first pass
// and then at most every kInterruptInterval, through R_ToplevelExec, so that
// R's longjmp ends inside R_ToplevelExec and never crosses a C++ frame.  A
// fit that was interrupted returns through the engine as usual; only then,
// with the working storage released, is the interrupt raised in R (Rcpp's
// InterruptedException, which the exported wrapper turns into Rf_onintr).
#include <Rcpp.h>
#include <R_ext/Utils.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "fit/method/fit_state.h"
#include "fit/kernels/kernels.h"
#include "fit/method/run_fit.h"
#include "fit/settle/settle.h"
#include "progress/progress.h"
#include "standardize.h"

namespace {

// R_CheckUserInterrupt also runs R's event loop: asking at every pass would
// cost more than many passes.  Between asks a pass only reads the clock.
constexpr std::chrono::milliseconds kInterruptInterval{20};

struct FitHooks {
    bool verbose = false;
    bool write_failed = false;
    bool interrupted = false;
    std::chrono::steady_clock::time_point next_check{};  // the first pass asks
};

// The hooks of the fit running now: R runs one call at a time, on one thread,
// and the engine calls the sink and the stop hook on that thread only.
FitHooks* g_hooks = nullptr;

struct HooksInScope {
    explicit HooksInScope(FitHooks* h) { g_hooks = h; }
    ~HooksInScope() { g_hooks = nullptr; }
    HooksInScope(const HooksInScope&) = delete;
    HooksInScope& operator=(const HooksInScope&) = delete;
};

void print_text(void* text) { REprintf("%s", static_cast<const char*>(text)); }

// The progress line goes to R's error stream, as message() text does, which
// keeps standard output for results.  An error in writing it (a sink to a
// connection that fails) ends inside R_ToplevelExec, as an interrupt does in
// stop_requested, and stops the printing.
void progress_to_r(const char* text) {
    if (g_hooks == nullptr || !g_hooks->verbose || g_hooks->write_failed) return;
    if (R_ToplevelExec(print_text, const_cast<char*>(text)) == FALSE) g_hooks->write_failed = true;
}

void check_interrupt(void*) { R_CheckUserInterrupt(); }

bool stop_requested(void* data) {
    auto* h = static_cast<FitHooks*>(data);
    if (h->interrupted) return true;
    if (std::chrono::steady_clock::now() < h->next_check) return false;
    // FALSE: R_CheckUserInterrupt jumped out, to R_ToplevelExec's own
    // context: an interrupt is pending.
    if (R_ToplevelExec(check_interrupt, nullptr) == FALSE) h->interrupted = true;
    h->next_check = std::chrono::steady_clock::now() + kInterruptInterval;
    return h->interrupted;
}

// How each feature column was changed for the fit: (x - mean) / scale, or
// left out (scale 0).  Without standardization every column is kept as it
// is (mean 0, scale 1).
struct Scaling {
    std::vector<double> mean, scale;
    std::vector<std::int32_t> kept;  // 1-based feature columns fitted, ascending
};

// Whether the dense standardization runs its AVX2 form: where the CPU has
// AVX2 and the engine's AVX2 kernels were built, unless a test asks for the
// portable form (.standardize_form).
bool g_portable_only = false;

bool standardize_avx2() { return !g_portable_only && tarnfit::have_avx2_kernels(); }

// A failure that R raises as a tarnfit_error: status names the kind, column
// the feature concerned (1-based, 0 for none).
struct FitFailure {
    std::string status;
    int column = 0;
    std::string kind;   // not_finite_x: "NA", "NaN" or "Inf", the first one
    double count = 0;   // not_finite_x: how many values are not finite
};

// The failure for values of x that are not all finite: the kind of the
// first one that is not, and how many are not.
FitFailure not_finite(const double* v, std::size_t n) {
    FitFailure f{"not_finite_x"};
    for (std::size_t e = 0; e < n; ++e) {
        if (std::isfinite(v[e])) continue;
        if (f.count == 0) f.kind = R_IsNA(v[e]) ? "NA" : std::isnan(v[e]) ? "NaN" : "Inf";
        f.count += 1;
    }
    return f;
}

// M patterns and P weights (the bias included) are 32-bit counts, and the
// working storage of up to twelve doubles per pattern and 56 bytes per
// weight must not wrap around in bytes.
void check_counts(std::size_t M, std::size_t P) {
    constexpr std::size_t kMaxCount = 2147483647;
    if (M == 0 || P == 0) throw std::invalid_argument("x must have at least one row and one column");
    if (M > kMaxCount || P > kMaxCount)
        throw std::invalid_argument("x must have fewer than 2^31 - 1 rows and columns");
    constexpr std::size_t kMax = SIZE_MAX / 2;
    if (M > kMax / 112 || P > kMax / 80) throw std::bad_alloc();
}

// The weights of the fit on the fitted columns, `a` (bias first, then the
// kept columns), in the layout of the F features: `fitted` with 0 where a
// column was left out, `raw` on the raw columns (w_k = a_k / scale_k, bias
// a_0 - sum_k w_k mean_k, summed in column order), as tarnfit-cli prints them.
void raw_weights(const Scaling& z, const double* a, bool standardized, std::size_t F,
                 Rcpp::NumericVector& raw, Rcpp::NumericVector& fitted) {
    raw = Rcpp::NumericVector(F + 1);
    fitted = Rcpp::NumericVector(F + 1);
    fitted[0] = a[0];
    if (!standardized) {
        for (std::size_t k = 0; k <= F; ++k) raw[k] = fitted[k] = a[k];
        return;
    }
    double shift = 0.0;
    for (std::size_t j = 0; j < z.kept.size(); ++j) {
        const auto k = static_cast<std::size_t>(z.kept[j]);
        fitted[k] = a[j + 1];
        raw[k] = a[j + 1] / z.scale[k - 1];
        shift += raw[k] * z.mean[k - 1];
    }
    raw[0] = a[0] - shift;
}

bool all_finite(const Rcpp::NumericVector& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Runs the fit of X (the engine's layout: dense columns or SparseColumns,
// the bias first) and returns the list R makes the model from.  columns,
// when not null, are the P dense columns the fit reads instead of X's
// (FitState::column, which init_fit_state points at X's columns).
template <class XArg>
Rcpp::List run(const XArg& X, std::size_t M, std::size_t P, std::size_t F, const Scaling& z,
               bool standardized, const double* T, double tol, bool settle, bool verbose,
               const double* const* columns = nullptr) {
    constexpr bool sparse_x = std::is_same_v<XArg, tarnfit::SparseColumns>;
    const auto m = static_cast<std::int32_t>(M), p = static_cast<std::int32_t>(P);
    std::vector<double> block(tarnfit::fit_storage_bytes(m, p, sparse_x) / sizeof(double) + 1);
    std::vector<double> alpha(P);

    FitHooks hooks;
    hooks.verbose = verbose;
    tarnfit::FitState s;
    {
        HooksInScope in_scope(&hooks);
        tarnfit::set_progress_sink(progress_to_r);
        tarnfit::init_fit_state(s, X, m, p, T, tol, alpha.data(),
                                tarnfit::fit_storage_in_block(block.data(), m, p, sparse_x));
        if (columns != nullptr) std::copy(columns, columns + P, s.column);
        s.should_stop = stop_requested;
        s.should_stop_data = &hooks;
        if (settle)
            tarnfit::settle_fit(s);
        else
            tarnfit::run_fit(s);
        // E_D and Q of the weights returned: a fit stopped at its limit last
        // made them at the end of its last epoch.  The progress line keeps those.
        tarnfit::update_statistics(s);
    }
    if (hooks.interrupted) throw Rcpp::internal::InterruptedException();

    Rcpp::NumericVector raw, fitted;
    raw_weights(z, alpha.data(), standardized, F, raw, fitted);
    const bool finite = all_finite(raw) && all_finite(fitted) && std::isfinite(s.lambda) &&
                        std::isfinite(s.Q) && std::isfinite(s.E_D) && std::isfinite(s.E_w);
    Rcpp::NumericVector mean(z.mean.begin(), z.mean.end()), scale(z.scale.begin(), z.scale.end());
    return Rcpp::List::create(
        Rcpp::Named("status") = finite ? "ok" : "not_finite", Rcpp::Named("column") = 0,
        Rcpp::Named("coefficients") = raw, Rcpp::Named("alpha") = fitted,
        Rcpp::Named("mean") = mean, Rcpp::Named("scale") = scale,
        Rcpp::Named("lambda") = s.lambda, Rcpp::Named("Q") = s.Q, Rcpp::Named("E_D") = s.E_D,
        Rcpp::Named("E_w") = s.E_w, Rcpp::Named("N") = s.N, Rcpp::Named("passes") = s.passes,
        Rcpp::Named("epochs") = s.epoch - 1, Rcpp::Named("converged") = s.converged,
        Rcpp::Named("stopped") = tarnfit::fit_stop_name(s.stopped));
}

Rcpp::List failure(const FitFailure& f) {
    return Rcpp::List::create(Rcpp::Named("status") = f.status, Rcpp::Named("column") = f.column,
                              Rcpp::Named("kind") = f.kind, Rcpp::Named("count") = f.count);
}

}  // namespace

// x: M-by-F doubles by columns (an R double matrix); t: M targets, 0 or 1.
// Raw, the fit reads x's columns in place behind a column of ones; with
// standardize, a copy of the columns centred and scaled (constant ones left
// out) behind the column of ones.
// [[Rcpp::export(.fit_dense)]]
Rcpp::List fit_dense(Rcpp::NumericMatrix x, Rcpp::NumericVector t, double tol, bool settle,
                     bool standardize, bool verbose) {
    const auto M = static_cast<std::size_t>(x.nrow()), F = static_cast<std::size_t>(x.ncol());
    if (static_cast<std::size_t>(t.size()) != M)
        throw std::invalid_argument("t must have one target per row of x");
    try {
        check_counts(M, F + 1);
        Scaling z;
        z.mean.assign(F, 0.0);
        z.scale.assign(F, standardize ? 0.0 : 1.0);
        const double* data = x.begin();
        const bool fast = standardize_avx2();
        if (standardize) {
            std::unique_ptr<bool[]> finite(new bool[F]);
            (fast ? tarnfit_r::avx2::column_moments : tarnfit_r::portable::column_moments)(
                data, M, F, z.mean.data(), z.scale.data(), finite.get());
            for (std::size_t k = 1; k <= F; ++k) {
                if (!finite[k - 1]) return failure(not_finite(data, M * F));
                if (!std::isfinite(z.scale[k - 1]))
                    return failure({"scale_overflow", static_cast<int>(k)});
                if (z.scale[k - 1] != 0.0) z.kept.push_back(static_cast<std::int32_t>(k));
            }
        } else {
            // Raw columns are read in place, beside a column of ones.
            bool finite = true;
            for (std::size_t e = 0; e < M * F; ++e) finite &= std::isfinite(data[e]);
            if (!finite) return failure(not_finite(data, M * F));
            const std::vector<double> ones(M, 1.0);
            std::vector<const double*> columns(F + 1);
            columns[0] = ones.data();
            for (std::size_t k = 1; k <= F; ++k) {
                columns[k] = data + (k - 1) * M;
                z.kept.push_back(static_cast<std::int32_t>(k));
            }
            // init_fit_state points the columns at data + k M, k < F + 1 (at
            // most one past its end); the fit reads `columns` instead.
            return run(data, M, F + 1, F, z, false, t.begin(), tol, settle, verbose,
                       columns.data());
        }
        const std::size_t P = z.kept.size() + 1;
        // Every element is written below: no need to zero the storage first.
        std::unique_ptr<double[]> X(new double[P * M]);
        std::fill(X.get(), X.get() + M, 1.0);
        for (std::size_t j = 0; j < z.kept.size(); ++j) {
            const std::size_t k = static_cast<std::size_t>(z.kept[j]);
            (fast ? tarnfit_r::avx2::centre_and_scale : tarnfit_r::portable::centre_and_scale)(
                data + (k - 1) * M, M, z.mean[k - 1], z.scale[k - 1], X.get() + (j + 1) * M);
        }
        return run(static_cast<const double*>(X.get()), M, P, F, z, standardize, t.begin(), tol,
                   settle, verbose);
    } catch (const std::bad_alloc&) {
        return failure({"out_of_memory"});
    } catch (const std::length_error&) {
        return failure({"out_of_memory"});
    }
}

// A dgCMatrix's slots: rows i (0-based), column starts p (F + 1) and values
// of an M-by-F matrix, read directly and copied once into the fit's layout
// with the bias column (M stored ones) in front; never made dense.  With
// standardize, each kept column is divided by its population standard
// deviation (the zeros not stored included) and not centred, so that it stays
// sparse; constant columns are left out.  This is tarnfit-cli's arithmetic
// for svmlight columns.
// [[Rcpp::export(.fit_sparse)]]
Rcpp::List fit_sparse(Rcpp::IntegerVector i, Rcpp::IntegerVector p, Rcpp::NumericVector values,
                      int nrow, Rcpp::NumericVector t, double tol, bool settle, bool standardize,
                      bool verbose) {
    if (nrow < 0 || p.size() < 1 || i.size() != values.size())
        throw std::invalid_argument("malformed sparse matrix");
    const auto M = static_cast<std::size_t>(nrow), F = static_cast<std::size_t>(p.size() - 1);
    if (static_cast<std::size_t>(t.size()) != M)
        throw std::invalid_argument("t must have one target per row of x");
    // The slots as a valid matrix: starts from 0 that never fall and end at
    // the stored count, rows ascending within each column and below M.
    if (p[0] != 0 || p[static_cast<R_xlen_t>(F)] != i.size())
        throw std::invalid_argument("malformed sparse matrix: its column starts are out of range");
    for (std::size_t k = 0; k < F; ++k) {
        const int begin = p[static_cast<R_xlen_t>(k)], end = p[static_cast<R_xlen_t>(k + 1)];
        if (end < begin)
            throw std::invalid_argument("malformed sparse matrix: its column starts fall");
        for (int e = begin; e < end; ++e)
            if (i[e] < 0 || static_cast<std::size_t>(i[e]) >= M || (e > begin && i[e] <= i[e - 1]))
                throw std::invalid_argument(
                    "malformed sparse matrix: its row indices are out of order or out of range");
    }
    try {
        check_counts(M, F + 1);
        {
            bool finite = true;
            for (double v : values) finite &= std::isfinite(v);
            if (!finite)
                return failure(not_finite(values.begin(), static_cast<std::size_t>(values.size())));
        }
        const auto m = static_cast<double>(M);
        Scaling z;
        z.mean.assign(F, 0.0);
        z.scale.assign(F, standardize ? 0.0 : 1.0);
        // The fit's columns: the bias's M ones, then the kept columns.
        std::vector<std::int32_t> starts(1, 0), rows;
        std::vector<double> vals;
        rows.reserve(M + static_cast<std::size_t>(i.size()));
        vals.reserve(M + static_cast<std::size_t>(i.size()));
        for (std::size_t r = 0; r < M; ++r) {
            rows.push_back(static_cast<std::int32_t>(r));
            vals.push_back(1.0);
        }
        starts.push_back(static_cast<std::int32_t>(M));
        for (std::size_t k = 1; k <= F; ++k) {
            const int begin = p[static_cast<R_xlen_t>(k - 1)], end = p[static_cast<R_xlen_t>(k)];
            double scale = 1.0;
            if (standardize) {
                const std::int64_t unstored = static_cast<std::int64_t>(M) - (end - begin);
                double sum = 0.0, lo = unstored > 0 ? 0.0 : values[begin];
                double hi = lo;
                for (int e = begin; e < end; ++e) {
                    const double v = values[e];
                    sum += v;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                const double mean = sum / m;
                double ss = static_cast<double>(unstored) * (mean * mean);
                for (int e = begin; e < end; ++e) {
                    const double v = values[e];
                    ss += (v - mean) * (v - mean);
                }
                scale = lo == hi ? 0.0 : std::sqrt(ss / m);
                if (!std::isfinite(scale)) return failure({"scale_overflow", static_cast<int>(k)});
                z.scale[k - 1] = scale;
                if (scale == 0.0) continue;
            }
            if (rows.size() + static_cast<std::size_t>(end - begin) > 2147483647u)
                return failure({"too_many_values"});
            for (int e = begin; e < end; ++e) {
                rows.push_back(i[e]);
                vals.push_back(standardize ? values[e] / scale : values[e]);
            }
            starts.push_back(static_cast<std::int32_t>(rows.size()));
            z.kept.push_back(static_cast<std::int32_t>(k));
        }
        const std::size_t P = z.kept.size() + 1;
        tarnfit::SparseColumns X;
        X.values = vals.data();
        X.rows = rows.data();
        X.starts = starts.data();
        X.index_bits = 32;
        if (!tarnfit::sparse_columns_valid(X, static_cast<std::int32_t>(M),
                                           static_cast<std::int32_t>(P)))
            return failure({"malformed_sparse"});
        return run(X, M, P, F, z, standardize, t.begin(), tol, settle, verbose);
    } catch (const std::bad_alloc&) {
        return failure({"out_of_memory"});
    } catch (const std::length_error&) {
        return failure({"out_of_memory"});
    }
}

// The form of the dense standardization: "portable" makes every later fit
// use the portable form, "auto" the AVX2 form where the CPU has it; returns
// the form now in use.  For the tests, which compare both with tarnfit-cli.
// [[Rcpp::export(.standardize_form)]]
std::string standardize_form(std::string form) {
    if (form == "portable") g_portable_only = true;
    if (form == "auto") g_portable_only = false;
    return standardize_avx2() ? "avx2" : "portable";
}
