// The moments of the features: each column's mean and population standard
// deviation, its sums in row order, so that every host's standardization is
// this one and gives the same bits.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "fit/kernels/sparse_kernels.h"
#include "fit/model/model.h"

namespace tarnfit {

namespace {

struct Moments {
    double mean = 0.0, scale = 0.0;
    bool finite = true;
};

// G dense columns side by side, so that their chains of adds overlap; each
// keeps its own sums in row order.  A column whose values are all equal has
// scale 0 whatever the rounding of its mean.
template <int G>
void dense_moments(const double* const* x, std::int32_t M, Moments* out) {
    double sum[G], lo[G], hi[G], ss[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = 0.0;
        ss[g] = 0.0;
        lo[g] = hi[g] = x[g][0];
    }
    for (std::int32_t i = 0; i < M; ++i)
        for (int g = 0; g < G; ++g) {
            const double v = x[g][i];
            sum[g] += v;
            lo[g] = std::min(lo[g], v);
            hi[g] = std::max(hi[g], v);
        }
    double mean[G];
    for (int g = 0; g < G; ++g) mean[g] = sum[g] / static_cast<double>(M);
    for (std::int32_t i = 0; i < M; ++i)
        for (int g = 0; g < G; ++g) ss[g] += (x[g][i] - mean[g]) * (x[g][i] - mean[g]);
    for (int g = 0; g < G; ++g) {
        out[g].mean = mean[g];
        out[g].scale = lo[g] == hi[g] ? 0.0 : std::sqrt(ss[g] / static_cast<double>(M));
        out[g].finite = std::isfinite(lo[g]) && std::isfinite(hi[g]) && !std::isnan(sum[g]);
    }
}

// A sparse column's: the implicit zeros counted (their share of the squares
// first), stored zeros as if they were not stored, constant where every
// value equals the implicit zero or, with none, each other.
Moments sparse_moments(const double* v, std::int64_t n, std::int32_t M) {
    Moments r;
    std::int64_t nonzero = 0;
    for (std::int64_t e = 0; e < n; ++e) nonzero += v[e] != 0.0;
    const std::int64_t unstored = M - nonzero;
    double sum = 0.0, lo = 0.0, hi = 0.0;
    bool first = unstored == 0;
    for (std::int64_t e = 0; e < n; ++e) {
        if (v[e] == 0.0) continue;
        if (first) {
            lo = hi = v[e];
            first = false;
        }
        sum += v[e];
        lo = std::min(lo, v[e]);
        hi = std::max(hi, v[e]);
    }
    const double m = static_cast<double>(M);
    r.mean = sum / m;
    double ss = static_cast<double>(unstored) * (r.mean * r.mean);
    for (std::int64_t e = 0; e < n; ++e)
        if (v[e] != 0.0) ss += (v[e] - r.mean) * (v[e] - r.mean);
    r.scale = lo == hi ? 0.0 : std::sqrt(ss / m);
    r.finite = std::isfinite(lo) && std::isfinite(hi) && !std::isnan(sum);
    return r;
}

// Calls f(k, moments) for the features in order: every dense column, and
// every sparse column that stores something (one that stores nothing is
// constant, and its moments need no state of their own).
template <class F>
void for_each_moments(const Features& x, F&& f) {
    if (x.dense != nullptr) {
        constexpr std::int32_t kGroup = 4;
        const auto M = static_cast<std::size_t>(x.M);
        std::int32_t k = 0;
        Moments m[kGroup];
        for (; k + kGroup <= x.F; k += kGroup) {
            const double* cols[kGroup];
            for (std::int32_t j = 0; j < kGroup; ++j) cols[j] = x.dense + (k + j) * M;
            dense_moments<kGroup>(cols, x.M, m);
            for (std::int32_t j = 0; j < kGroup; ++j) f(k + j, m[j]);
        }
        for (; k < x.F; ++k) {
            const double* col = x.dense + k * M;
            dense_moments<1>(&col, x.M, m);
            f(k, m[0]);
        }
        return;
    }
    sparse::with_indices(x.sparse, [&](auto rows, auto starts) {
        for (std::int32_t k = 0; k < x.F; ++k) {
            const auto col = sparse::column(x.sparse.values, rows, starts, k);
            if (col.n > 0) f(k, sparse_moments(col.x, col.n, x.M));
        }
    });
}

}  // namespace

ModelStatus standardize_features(const Features& x, bool standardize, Standardization& z) {
    z.standardized = standardize;
    z.kept.clear();
    z.mean.clear();
    z.scale.clear();
    z.constants.clear();
    ModelStatus status;
    if (!standardize) {
        // Every feature as it is; a sparse column that stores no non-zero
        // value is a column of zeros, which no epoch brings in.
        for (std::int32_t k = 0; k < x.F; ++k) {
            bool stores = true;
            if (x.dense == nullptr)
                sparse::with_indices(x.sparse, [&](auto rows, auto starts) {
                    const auto col = sparse::column(x.sparse.values, rows, starts, k);
                    stores = std::any_of(col.x, col.x + col.n, [](double v) { return v != 0.0; });
                });
            if (!stores) continue;
            z.kept.push_back(k);
            z.mean.push_back(0.0);
            z.scale.push_back(1.0);
        }
        return status;
    }
    for_each_moments(x, [&](std::int32_t k, const Moments& m) {
        if (status.error != ModelError::none) return;
        if (!m.finite) {
            status = {ModelError::data, k};
        } else if (!std::isfinite(m.scale) || !std::isfinite(m.mean)) {
            status = {ModelError::scale_overflow, k};
        } else if (m.scale != 0.0) {
            z.kept.push_back(k);
            z.mean.push_back(m.mean);
            z.scale.push_back(m.scale);
        } else if (m.mean != 0.0) {
            z.constants.emplace_back(k, m.mean);
        }
    });
    return status;
}

namespace {

bool far_from_centred(const Moments& m) {
    return m.scale > 0.0 && std::fabs(m.mean) > kFarFromCentred * m.scale;
}

}  // namespace

std::int32_t first_uncentred_column(const double* X, std::int32_t M, std::int32_t P) {
    if (M <= 0 || P <= 1) return -1;
    Features x;
    x.M = M;
    x.F = P - 1;
    x.dense = X + M;
    std::int32_t first = -1;
    for_each_moments(x, [&](std::int32_t k, const Moments& m) {
        if (first < 0 && far_from_centred(m)) first = k + 1;
    });
    return first;
}

std::int32_t first_uncentred_column(const SparseColumns& X, std::int32_t M, std::int32_t P) {
    if (M <= 0 || P <= 1) return -1;
    std::int32_t first = -1;
    sparse::with_indices(X, [&](auto rows, auto starts) {
        for (std::int32_t k = 1; k < P && first < 0; ++k) {
            const auto col = sparse::column(X.values, rows, starts, k);
            if (col.n > 0 && far_from_centred(sparse_moments(col.x, col.n, M))) first = k;
        }
    });
    return first;
}

}  // namespace tarnfit
