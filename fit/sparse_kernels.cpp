#include "fit/sparse_kernels.h"

#include <algorithm>

#include "fit/kernels.h"
#include "fit/sparse_kernels_avx2.h"

namespace tarnfit::sparse {

template <class Index>
void update_margins(Column<Index> col, const double* t, double delta, double* neg_margin,
                    double* odds, double* factor_g, double* factor_c) {
    for (std::int64_t j = 0; j < col.n; ++j) {
        const auto i = static_cast<std::int64_t>(col.r[j]);
        const double u = col.x[j] * t[i] * delta + neg_margin[i];
        const double o = odds_exp(u);
        neg_margin[i] = u;
        odds[i] = o;
        pattern_factors(t[i], o, factor_g[i], factor_c[i]);
    }
}

template <class Index>
void update_margins_and_refresh(Column<Index> col, const double* t, double delta,
                                double* neg_margin, double* odds, double* factor_g,
                                double* factor_c, double* grad, double* curv) {
    // The AVX2 form where the dense kernels run theirs (have_avx2_kernels
    // also says that this file's AVX2 twin was built with AVX2).
    if (kernel_path() == KernelPath::best && have_avx2_kernels() && sparse_avx2::compiled()) {
        sparse_avx2::update_margins_and_refresh(col.x, col.r, col.n, t, delta, neg_margin, odds,
                                                factor_g, factor_c, grad, curv);
        return;
    }
    double g = 0.0, c = 0.0;
    for (std::int64_t j = 0; j < col.n; ++j) {
        const auto i = static_cast<std::int64_t>(col.r[j]);
        const double x = col.x[j];
        const double u = x * t[i] * delta + neg_margin[i];
        const double o = odds_exp(u);
        neg_margin[i] = u;
        odds[i] = o;
        double fg, fc;
        pattern_factors(t[i], o, fg, fc);
        factor_g[i] = fg;
        factor_c[i] = fc;
        g = x * fg + g;
        c = x * x * fc + c;
    }
    *grad = g;
    *curv = c;
}

namespace {

// The sums of the columns idx[0..n) (a short list reordered here, longest
// first) with four columns in flight at a time, each lane taking the next column as
// soon as its own ends: eight independent running sums hide the add
// latency that a single column's pair would wait on, while each sum still
// runs in its column's row order.  Ones: every stored value is 1, and the
// sums add the factors themselves.  Curv: false makes grad alone.
template <bool Ones, bool Curv, class Index>
void lane_sums(const double* values, const Index* rows, const Index* starts, std::int32_t* idx,
               std::int32_t n, const double* fg, const double* fc, double* grad, double* curv) {
    auto length = [&](std::int32_t k) {
        return static_cast<std::int64_t>(starts[k + 1]) - static_cast<std::int64_t>(starts[k]);
    };
    // Longest first, so that the last columns, which run alone, are short;
    // in a long list they are a small part anyway.
    if (n <= 256)
        std::sort(idx, idx + n, [&](std::int32_t a, std::int32_t b) {
            const std::int64_t la = length(a), lb = length(b);
            return la != lb ? la > lb : a < b;
        });
    struct Lane {
        std::int64_t at;  // the next stored value
        std::int64_t left;
        double g, c;
        std::int32_t k;
    };
    Lane lane[4];
    std::int32_t next = 0;
    // Gives lane l the next non-empty column; empty ones get their zeros.
    auto refill = [&](Lane& l) {
        while (next < n) {
            const std::int32_t k = idx[next++];
            const auto b = static_cast<std::int64_t>(starts[k]);
            if (length(k) == 0) {
                grad[k] = 0.0;
                if (Curv) curv[k] = 0.0;
                continue;
            }
            l = Lane{b, length(k), 0.0, 0.0, k};
            return true;
        }
        return false;
    };
    auto add = [&](Lane& l, std::int64_t q) {
        const auto i = static_cast<std::int64_t>(rows[l.at + q]);
        if (Ones) {
            l.g = fg[i] + l.g;
            if (Curv) l.c = fc[i] + l.c;
        } else {
            const double x = values[l.at + q];
            l.g = x * fg[i] + l.g;
            if (Curv) l.c = x * x * fc[i] + l.c;
        }
    };
    int live = 0;
    while (live < 4 && refill(lane[live])) ++live;
    while (live == 4) {
        std::int64_t m = lane[0].left;
        for (int l = 1; l < 4; ++l) m = std::min(m, lane[l].left);
        Lane a = lane[0], b = lane[1], c = lane[2], d = lane[3];
        for (std::int64_t q = 0; q < m; ++q) {
            add(a, q);
            add(b, q);
            add(c, q);
            add(d, q);
        }
        lane[0] = a, lane[1] = b, lane[2] = c, lane[3] = d;
        for (Lane& x : lane) {
            x.at += m;
            x.left -= m;
        }
        // Each ended column gives its lane to the next one, or the lane is
        // dropped (the last live lane moves into it and is looked at next).
        for (int l = 0; l < live;) {
            Lane& x = lane[l];
            if (x.left > 0) {
                ++l;
                continue;
            }
            grad[x.k] = x.g;
            if (Curv) curv[x.k] = x.c;
            if (refill(x)) {
                ++l;
                continue;
            }
            x = lane[live - 1];
            --live;
        }
    }
    // The last few columns one at a time (the shortest, as they were sorted).
    for (int l = 0; l < live; ++l) {
        Lane& x = lane[l];
        for (std::int64_t q = 0; q < x.left; ++q) add(x, q);
        grad[x.k] = x.g;
        if (Curv) curv[x.k] = x.c;
    }
}

}  // namespace

template <class Index>
void refresh_binary_columns(const Index* rows, const Index* starts, std::int32_t* idx,
                            std::int32_t n, const double* factor_g, const double* factor_c,
                            double* grad, double* curv) {
    if (curv != nullptr)
        lane_sums<true, true>(static_cast<const double*>(nullptr), rows, starts, idx, n, factor_g,
                              factor_c, grad, curv);
    else
        lane_sums<true, false>(static_cast<const double*>(nullptr), rows, starts, idx, n,
                               factor_g, factor_c, grad, curv);
}

template <class Index>
void refresh_columns(const double* values, const Index* rows, const Index* starts,
                     std::int32_t* idx, std::int32_t n, const double* factor_g,
                     const double* factor_c, double* grad, double* curv) {
    if (curv != nullptr)
        lane_sums<false, true>(values, rows, starts, idx, n, factor_g, factor_c, grad, curv);
    else
        lane_sums<false, false>(values, rows, starts, idx, n, factor_g, factor_c, grad, curv);
}

template <class Index>
double curvature(Column<Index> col, bool ones, const double* factor_c) {
    double c = 0.0;
    if (ones) {
        for (std::int64_t q = 0; q < col.n; ++q) c = factor_c[col.r[q]] + c;
    } else {
        for (std::int64_t q = 0; q < col.n; ++q) {
            const double x = col.x[q];
            c = x * x * factor_c[col.r[q]] + c;
        }
    }
    return c;
}

template <class Index>
void save_rows(Column<Index> col, const double* neg_margin, const double* odds, double* saved_u,
               double* saved_o) {
    for (std::int64_t j = 0; j < col.n; ++j) {
        const auto i = static_cast<std::int64_t>(col.r[j]);
        saved_u[j] = neg_margin[i];
        saved_o[j] = odds[i];
    }
}

template <class Index>
void restore_rows(Column<Index> col, const double* t, const double* saved_u,
                  const double* saved_o, double* neg_margin, double* odds, double* factor_g,
                  double* factor_c) {
    for (std::int64_t j = 0; j < col.n; ++j) {
        const auto i = static_cast<std::int64_t>(col.r[j]);
        neg_margin[i] = saved_u[j];
        odds[i] = saved_o[j];
        pattern_factors(t[i], saved_o[j], factor_g[i], factor_c[i]);
    }
}

#define TARNFIT_SPARSE_INSTANTIATE(Index)                                                        \
    template void update_margins<Index>(Column<Index>, const double*, double, double*, double*,  \
                                        double*, double*);                                       \
    template void update_margins_and_refresh<Index>(Column<Index>, const double*, double,        \
                                                    double*, double*, double*, double*, double*, \
                                                    double*);                                    \
    template void refresh_columns<Index>(const double*, const Index*, const Index*,              \
                                         std::int32_t*, std::int32_t, const double*,       \
                                         const double*, double*, double*);                       \
    template void refresh_binary_columns<Index>(const Index*, const Index*, std::int32_t*,       \
                                                std::int32_t, const double*, const double*,      \
                                                double*, double*);                               \
    template double curvature<Index>(Column<Index>, bool, const double*);                        \
    template void save_rows<Index>(Column<Index>, const double*, const double*, double*,         \
                                   double*);                                                     \
    template void restore_rows<Index>(Column<Index>, const double*, const double*,               \
                                      const double*, double*, double*, double*, double*);

TARNFIT_SPARSE_INSTANTIATE(std::int32_t)
TARNFIT_SPARSE_INSTANTIATE(std::int64_t)

#undef TARNFIT_SPARSE_INSTANTIATE

}  // namespace tarnfit::sparse
