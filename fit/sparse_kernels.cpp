#include "fit/sparse_kernels.h"

#include "fit/kernels.h"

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

template <class Index>
void refresh_columns(const double* values, const Index* rows, const Index* starts,
                     const std::int32_t* idx, std::int32_t n, const double* factor_g,
                     const double* factor_c, double* grad, double* curv) {
    for (std::int32_t j = 0; j < n; ++j) {
        const Column<Index> col = column(values, rows, starts, idx[j]);
        double g = 0.0, c = 0.0;
        for (std::int64_t q = 0; q < col.n; ++q) {
            const auto i = static_cast<std::int64_t>(col.r[q]);
            const double x = col.x[q];
            g = x * factor_g[i] + g;
            c = x * x * factor_c[i] + c;
        }
        grad[idx[j]] = g;
        curv[idx[j]] = c;
    }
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
                                         const std::int32_t*, std::int32_t, const double*,       \
                                         const double*, double*, double*);                       \
    template void save_rows<Index>(Column<Index>, const double*, const double*, double*,         \
                                   double*);                                                     \
    template void restore_rows<Index>(Column<Index>, const double*, const double*,               \
                                      const double*, double*, double*, double*, double*);

TARNFIT_SPARSE_INSTANTIATE(std::int32_t)
TARNFIT_SPARSE_INSTANTIATE(std::int64_t)

#undef TARNFIT_SPARSE_INSTANTIATE

}  // namespace tarnfit::sparse
