// The compiled half of the R package: the engine's model-level fit of a
// dense matrix or of a dgCMatrix's slots (standardized or not, the bias's
// column put in front, the weights mapped back), the fit of tarnfit-cli
// --standardize, TarnfitClassifier and tarnfit_model, by either driver.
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

#include "fit/model/model.h"
#include "progress/progress.h"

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

Rcpp::List failure(const FitFailure& f) {
    return Rcpp::List::create(Rcpp::Named("status") = f.status, Rcpp::Named("column") = f.column,
                              Rcpp::Named("kind") = f.kind, Rcpp::Named("count") = f.count);
}

// M patterns and F features are 32-bit counts, and the working storage of
// up to twelve doubles per pattern and 56 bytes per weight must not wrap
// around in bytes.
void check_counts(std::size_t M, std::size_t F) {
    constexpr std::size_t kMaxCount = 2147483646;
    if (M == 0 || F == 0) throw std::invalid_argument("x must have at least one row and one column");
    if (M > kMaxCount || F > kMaxCount)
        throw std::invalid_argument("x must have fewer than 2^31 - 1 rows and columns");
    constexpr std::size_t kMax = SIZE_MAX / 2;
    if (M > kMax / 112 || F > kMax / 80) throw std::bad_alloc();
}

// The engine's model-level fit of x's features (dense or sparse): the
// standardization, the fit, its end checked afresh and the model on the raw
// scale.  What R keeps of each feature follows the features kept:
// `coefficients` (the intercept and a weight per feature, 0 where left out)
// is the one vector of x's width; `kept` (1-based), `mean`, `scale` and the
// fit's own `alpha` (its bias, then one per kept feature) are the kept
// features' alone.
Rcpp::List run(const tarnfit::Features& x, const double* T, double tol, bool settle,
               bool standardize, bool verbose) {
    tarnfit::FitColumns c;
    tarnfit::ModelFit m;
    tarnfit::ModelStatus st;
    FitHooks hooks;
    hooks.verbose = verbose;
    {
        HooksInScope in_scope(&hooks);
        tarnfit::set_progress_sink(progress_to_r);
        tarnfit::ModelOptions o;
        o.tol = tol;
        o.settle = settle;
        o.should_stop = stop_requested;
        o.should_stop_data = &hooks;
        st = tarnfit::fit_model(x, T, standardize, o, c, m);
        tarnfit::set_progress_sink(nullptr);
    }
    if (hooks.interrupted) throw Rcpp::internal::InterruptedException();
    using tarnfit::ModelError;
    switch (st.error) {
        case ModelError::none: break;
        case ModelError::scale_overflow:
            return failure({"scale_overflow", static_cast<int>(st.at) + 1});
        case ModelError::no_memory: return failure({"out_of_memory"});
        case ModelError::not_finite: return failure({"not_finite"});
        case ModelError::data: return failure({"malformed_sparse"});
        default: return failure({std::string("model: ") + tarnfit::model_error_text(st.error)});
    }
    const tarnfit::Standardization& z = c.z;
    const std::size_t K = z.kept.size();
    Rcpp::NumericVector coefficients(static_cast<R_xlen_t>(x.F) + 1), alpha(m.alpha.begin(), m.alpha.end());
    Rcpp::NumericVector mean(z.mean.begin(), z.mean.end()), scale(z.scale.begin(), z.scale.end());
    Rcpp::IntegerVector kept(static_cast<R_xlen_t>(K));
    coefficients[0] = m.bias;
    for (std::size_t j = 0; j < K; ++j) {
        kept[static_cast<R_xlen_t>(j)] = z.kept[j] + 1;
        coefficients[static_cast<R_xlen_t>(z.kept[j]) + 1] = m.weights[j];
    }
    return Rcpp::List::create(
        Rcpp::Named("status") = "ok", Rcpp::Named("column") = 0,
        Rcpp::Named("coefficients") = coefficients, Rcpp::Named("alpha") = alpha,
        Rcpp::Named("kept") = kept, Rcpp::Named("mean") = mean, Rcpp::Named("scale") = scale,
        Rcpp::Named("lambda") = m.lambda, Rcpp::Named("Q") = m.Q, Rcpp::Named("E_D") = m.E_D,
        Rcpp::Named("E_w") = m.E_w, Rcpp::Named("N") = m.N, Rcpp::Named("passes") = m.passes,
        Rcpp::Named("epochs") = m.epochs, Rcpp::Named("converged") = m.converged,
        Rcpp::Named("stopped") = tarnfit::fit_stop_name(m.stopped),
        Rcpp::Named("violation") = m.violation);
}

}  // namespace

// x: M-by-F doubles by columns (an R double matrix), read in place; t: M
// targets, 0 or 1, both present.
// [[Rcpp::export(.fit_dense)]]
Rcpp::List fit_dense(Rcpp::NumericMatrix x, Rcpp::NumericVector t, double tol, bool settle,
                     bool standardize, bool verbose) {
    const auto M = static_cast<std::size_t>(x.nrow()), F = static_cast<std::size_t>(x.ncol());
    if (static_cast<std::size_t>(t.size()) != M)
        throw std::invalid_argument("t must have one target per row of x");
    try {
        check_counts(M, F);
        const double* data = x.begin();
        for (std::size_t e = 0; e < M * F; ++e)
            if (!std::isfinite(data[e])) return failure(not_finite(data, M * F));
        tarnfit::Features f;
        f.M = static_cast<std::int32_t>(M);
        f.F = static_cast<std::int32_t>(F);
        f.dense = data;
        return run(f, t.begin(), tol, settle, standardize, verbose);
    } catch (const std::bad_alloc&) {
        return failure({"out_of_memory"});
    } catch (const std::length_error&) {
        return failure({"out_of_memory"});
    }
}

// A dgCMatrix's slots: rows i (0-based), column starts p (F + 1) and values
// of an M-by-F matrix, read in place (R has checked the slots; the engine
// checks them again before it reads a value).
// [[Rcpp::export(.fit_sparse)]]
Rcpp::List fit_sparse(Rcpp::IntegerVector i, Rcpp::IntegerVector p, Rcpp::NumericVector values,
                      int nrow, Rcpp::NumericVector t, double tol, bool settle, bool standardize,
                      bool verbose) {
    if (nrow < 0 || p.size() < 1 || i.size() != values.size())
        throw std::invalid_argument("malformed sparse matrix");
    const auto M = static_cast<std::size_t>(nrow), F = static_cast<std::size_t>(p.size() - 1);
    if (static_cast<std::size_t>(t.size()) != M)
        throw std::invalid_argument("t must have one target per row of x");
    try {
        check_counts(M, F);
        for (double v : values)
            if (!std::isfinite(v))
                return failure(not_finite(values.begin(), static_cast<std::size_t>(values.size())));
        tarnfit::Features f;
        f.M = static_cast<std::int32_t>(M);
        f.F = static_cast<std::int32_t>(F);
        f.sparse.values = values.begin();
        f.sparse.rows = i.begin();
        f.sparse.starts = p.begin();
        f.sparse.index_bits = 32;
        return run(f, t.begin(), tol, settle, standardize, verbose);
    } catch (const std::bad_alloc&) {
        return failure({"out_of_memory"});
    } catch (const std::length_error&) {
        return failure({"out_of_memory"});
    }
}
