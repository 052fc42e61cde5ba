// The fit's columns made from the features, the fit, its end checked
// afresh, and the model on the raw scale.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "fit/kernels/sparse_kernels.h"
#include "fit/method/conditions.h"
#include "fit/method/fit_state.h"
#include "fit/method/run_fit.h"
#include "fit/model/model.h"
#include "fit/settle/settle.h"

namespace tarnfit {

namespace {

// Stops at the first NaN or infinity. An empty range counts as finite, so a model with no kept
// features passes.
bool all_finite(const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// mean and scale are indexed by position j among the kept features, not by the raw feature number;
// kept[j] only locates the source column.
void make_dense_columns(const Features& x, FitColumns& c) {
    const Standardization& z = c.z;
    const auto M = static_cast<std::size_t>(x.M);
    // Everything starts at 1.0, and the loop overwrites each column but the first, which is
    // thereby left as the bias's column of ones.
    c.dense.assign(M * static_cast<std::size_t>(c.P), 1.0);
    for (std::size_t j = 0; j < z.kept.size(); ++j) {
        const double* from = x.dense + static_cast<std::size_t>(z.kept[j]) * M;
        double* to = c.dense.data() + (j + 1) * M;
        if (!z.standardized) {
            std::copy(from, from + M, to);
            continue;
        }
        const double mean = z.mean[j], scale = z.scale[j];
        for (std::size_t i = 0; i < M; ++i) to[i] = (from[i] - mean) / scale;
    }
}

// Works in two passes: the first counts the entries so that the arrays can be reserved at their
// final size, the second appends them column by column. Both must choose between whole and sparse
// storage by the same test, or the reserved size no longer fits what is appended.
void make_sparse_columns(const Features& x, FitColumns& c) {
    const Standardization& z = c.z;
    const std::int32_t M = x.M;
    const std::size_t K = z.kept.size();
    // Stored zeros are left out, as if they were not stored.
    auto nonzeros = [&](const auto& col) {
        std::int64_t n = 0;
        for (std::int64_t e = 0; e < col.n; ++e) n += col.x[e] != 0.0;
        return n;
    };
    // The bias's column stores all M of its ones.
    std::int64_t total = M;
    sparse::with_indices(x.sparse, [&](auto rows, auto starts) {
        for (const std::int32_t k : z.kept) {
            const std::int64_t n = nonzeros(sparse::column(x.sparse.values, rows, starts, k));
            // With M = 10, a column of 6 non-zeros takes 10 entries and one of 5 takes 5, since
            // exactly half still counts as sparse. Without standardization there is no centring,
            // so a column stays sparse however full it is.
            total += z.standardized && 2 * n > M ? M : n;
        }
    });
    c.values.reserve(static_cast<std::size_t>(total));
    c.rows.reserve(static_cast<std::size_t>(total));
    c.starts.reserve(K + 2);
    // The zeros stay for the bias's column and for columns stored whole. The latter have their
    // mean subtracted outright, so a centre here would subtract it twice.
    c.centre.assign(K + 1, 0.0);
    c.values.assign(static_cast<std::size_t>(M), 1.0);
    for (std::int32_t i = 0; i < M; ++i) c.rows.push_back(i);
    c.starts.push_back(0);
    // Column j ends where column j + 1 starts, so the K + 1 columns need K + 2 entries in starts.
    c.starts.push_back(M);
    sparse::with_indices(x.sparse, [&](auto rows, auto starts) {
        for (std::size_t j = 0; j < K; ++j) {
            const auto col = sparse::column(x.sparse.values, rows, starts, z.kept[j]);
            if (!z.standardized) {
                for (std::int64_t e = 0; e < col.n; ++e) {
                    if (col.x[e] == 0.0) continue;
                    c.values.push_back(col.x[e]);
                    c.rows.push_back(col.r[e]);
                }
            } else if (2 * nonzeros(col) > M) {
                // Stored whole: the zeros it does not store are -mean / scale.
                const double mean = z.mean[j], scale = z.scale[j];
                // With mean 4 and scale 2, an unstored zero becomes -2 and a stored 6 becomes 1.
                const double zero = (0.0 - mean) / scale;
                std::int64_t e = 0;
                for (std::int32_t i = 0; i < M; ++i) {
                    // The cursor e moves only when its row is reached, so this relies on the
                    // stored rows ascending within the column: an entry behind i would never
                    // match, and it would block those after it.
                    const bool stored = e < col.n && static_cast<std::int64_t>(col.r[e]) == i;
                    c.values.push_back(stored ? (col.x[e] - mean) / scale : zero);
                    c.rows.push_back(i);
                    if (stored) ++e;
                }
            } else {
                const double scale = z.scale[j];
                for (std::int64_t e = 0; e < col.n; ++e) {
                    if (col.x[e] == 0.0) continue;
                    c.values.push_back(col.x[e] / scale);
                    c.rows.push_back(col.r[e]);
                }
                // (x - mean) / scale is x / scale less this constant. For x = 3, mean 1 and scale
                // 2, the stored value is 1.5 and the centre 0.5, which together give 1, while
                // unstored rows need no entry.
                c.centre[j + 1] = z.mean[j] / scale;
            }
            c.starts.push_back(static_cast<std::int64_t>(c.values.size()));
        }
    });
}

// The fit's record on the columns, from zero weights.
void init_on(FitState& s, const FitColumns& c, double TOL, const double* T, double* alpha,
             const FitStorage& storage) {
    // The record is given pointers into c in either layout, so the columns must outlive it and
    // stay unchanged during the fit.
    if (!c.is_sparse) {
        init_fit_state(s, c.dense.data(), c.M, c.P, T, TOL, alpha, storage);
        return;
    }
    SparseColumns X;
    X.values = c.values.data();
    X.rows = c.rows.data();
    X.starts = c.starts.data();
    // c.rows and c.starts hold 64-bit integers, whatever index width the raw features came with.
    X.index_bits = 64;
    X.centre = c.z.standardized ? c.centre.data() : nullptr;
    init_fit_state(s, X, c.M, c.P, T, TOL, alpha, storage);
}

// A raw-scale start as weights on the fit's columns: each kept feature's
// weight times its scale, and the bias moved by the means (those of the
// features left out too, which are constant).
std::vector<double> start_on_columns(const FitColumns& c, const ModelOptions& o) {
    // Inverts the mapping at the end of fit_columns. With w = 3, mean 4 and scale 2 the column's
    // weight is 6 and the bias rises by 12: at x = 6 the raw term is 18, and on the column, where
    // x becomes 1, it is 6 + 12. Needs o.start to be non-null.
    const Standardization& z = c.z;
    std::vector<double> a(z.kept.size() + 1, 0.0);
    double bias = o.start_bias;
    for (std::size_t j = 0; j < z.kept.size(); ++j) {
        const double w = o.start[z.kept[j]];
        a[j + 1] = w * z.scale[j];
        bias = w * z.mean[j] + bias;
    }
    // A constant feature adds the same amount to every pattern, so its starting weight survives
    // only as part of the bias.
    for (const auto& kv : z.constants) bias = o.start[kv.first] * kv.second + bias;
    a[0] = bias;
    return a;
}


}  // namespace

const char* model_error_text(ModelError e) {
    switch (e) {
        case ModelError::none: return "no error";
        case ModelError::data: return "X must be finite (no NaN or Inf) and, if sparse, well formed";
        case ModelError::targets: return "the targets must be 0 or 1";
        case ModelError::one_class: return "the targets hold one class only: a model needs both";
        case ModelError::tolerance: return "the tolerance must be a finite number > 0";
        case ModelError::scale_overflow:
            return "a feature cannot be standardized: its standard deviation overflows a double";
        case ModelError::no_memory: return "out of memory for the fit";
        case ModelError::not_finite:
            return "the fit's weights or statistics are not finite (NaN or Inf): no result";
        case ModelError::interrupted: return "the fit was interrupted";
    }
    // Reached only by a value outside the enumeration.
    return "error";
}

// Resets c first, so nothing of an earlier use remains. After an error c may be partly filled and
// must not be fitted.
ModelStatus make_fit_columns(const Features& x, bool standardize, FitColumns& c) {
    c = FitColumns{};
    if (x.M < 1 || x.F < 0) return {ModelError::data, -1};
    c.M = x.M;
    c.F = x.F;
    c.is_sparse = x.dense == nullptr;
    // Raw features may not bring centres of their own, because the columns built here read only
    // the stored values.
    if (c.is_sparse && (x.sparse.centre != nullptr || !sparse_columns_valid(x.sparse, x.M, x.F)))
        return {ModelError::data, -1};
    // standardize_features does not look at dense values when it leaves them as they are, so they
    // are checked here; otherwise the moments reveal a NaN or infinity.
    if (!standardize && !c.is_sparse) {
        const auto M = static_cast<std::size_t>(x.M);
        for (std::int32_t k = 0; k < x.F; ++k)
            if (!all_finite(x.dense + static_cast<std::size_t>(k) * M, M)) return {ModelError::data, k};
    }
    try {
        const ModelStatus status = standardize_features(x, standardize, c.z);
        if (status.error != ModelError::none) return status;
        c.P = static_cast<std::int32_t>(c.z.kept.size()) + 1;
        if (c.is_sparse)
            make_sparse_columns(x, c);
        else
            make_dense_columns(x, c);
    } catch (const std::bad_alloc&) {
        // Gives back the memory of the half-built columns before reporting the failure.
        c = FitColumns{};
        return {ModelError::no_memory, -1};
    }
    return {};
}

// Reads c without changing it and keeps the working state in locals, so concurrent fits can share
// the columns as long as each has its own out.
ModelStatus fit_columns(const FitColumns& c, const double* T, const ModelOptions& o, ModelFit& out) {
    const std::int32_t M = c.M, P = c.P;
    // Written as a negation so that a NaN, which fails every comparison, is refused too.
    if (!(o.tol > 0.0) || !std::isfinite(o.tol)) return {ModelError::tolerance, -1};
    bool ones = false, zeros = false;
    for (std::int32_t i = 0; i < M; ++i) {
        if (T[i] == 1.0)
            ones = true;
        else if (T[i] == 0.0)
            zeros = true;
        else
            return {ModelError::targets, i};
    }
    if (!(ones && zeros)) return {ModelError::one_class, -1};
    // The start is indexed by raw feature and covers those left out, hence F values and not P.
    if (o.start != nullptr &&
        (!all_finite(o.start, static_cast<std::size_t>(c.F)) || !std::isfinite(o.start_bias)))
        return {ModelError::data, -1};

    const double bytes = static_cast<double>(fit_storage_bytes(M, P, c.is_sparse));
    const double memory = physical_memory();
    // A memory size of zero or less means no comparison is made, and the allocation below decides.
    if (memory > 0.0 && bytes > memory) return {ModelError::no_memory, -1, bytes};
    try {
        // The record works inside this block, so the block is declared first and outlives it.
        std::vector<unsigned char> block(static_cast<std::size_t>(bytes));
        const FitStorage storage = fit_storage_in_block(block.data(), M, P, c.is_sparse);
        // The fit writes its weights straight into out.alpha, which therefore must not be resized
        // while s is in use.
        out.alpha.assign(static_cast<std::size_t>(P), 0.0);
        FitState s;
        init_on(s, c, o.tol, T, out.alpha.data(), storage);
        if (o.start != nullptr) start_from_weights(s, start_on_columns(c, o).data());
        s.should_stop = o.should_stop;
        s.should_stop_data = o.should_stop_data;
        s.max_threads = o.max_threads;
        s.max_passes = o.max_passes;
        if (o.settle)
            settle_fit(s);
        else
            run_fit(s);
        // On this return out.alpha holds the weights as the fit left them, and the other results
        // are not filled in.
        if (s.interrupted) return {ModelError::interrupted, -1};
        out.passes = s.passes;
        out.epochs = s.epoch - 1;
        // The end as the weights returned make it: the margins, N, E_w and
        // the conditions afresh, with nothing of the fit's running sums.
        out.violation = check_end(s, true);
        // Read only after check_end, so that what is reported agrees with the fresh check.
        out.converged = s.converged;
        out.stopped = s.stopped;
        if (!finite_end(s) || std::isnan(out.violation)) return {ModelError::not_finite, -1};
        out.lambda = s.lambda;
        out.Q = s.Q;
        out.E_D = s.E_D;
        out.E_w = s.E_w;
        out.N = s.N;
    } catch (const std::bad_alloc&) {
        return {ModelError::no_memory, -1, bytes};
    }

    // On the raw scale: w = a / scale, the centring folded into the bias,
    // summed in column order.
    const Standardization& z = c.z;
    out.weights.resize(z.kept.size());
    // Undoes the standardization: a fit weight of 6 with scale 2 and mean 4 gives a raw weight of
    // 3 and takes 12 off the bias.
    double shift = 0.0;
    for (std::size_t j = 0; j < z.kept.size(); ++j) {
        out.weights[j] = out.alpha[j + 1] / z.scale[j];
        shift += out.weights[j] * z.mean[j];
    }
    out.bias = out.alpha[0] - shift;
    // Finite fit weights can still overflow here: 1e10 divided by a scale of 1e-300 exceeds the
    // largest double.
    if (!all_finite(out.weights.data(), out.weights.size()) || !std::isfinite(out.bias))
        return {ModelError::not_finite, -1};
    return {};
}

// The columns are left with the caller, who needs columns.z.kept to tell which feature each weight
// belongs to and can fit further targets on them through fit_columns.
ModelStatus fit_model(const Features& x, const double* T, bool standardize,
                      const ModelOptions& options, FitColumns& columns, ModelFit& out) {
    const ModelStatus status = make_fit_columns(x, standardize, columns);
    if (status.error != ModelError::none) return status;
    return fit_columns(columns, T, options, out);
}

}  // namespace tarnfit
