#include "fit/kernels.h"

namespace tarnfit {

void derivative_factors(const double* t, const double* odds, std::int32_t M, double* factor_g,
                        double* factor_c) {
    for (std::int32_t i = 0; i < M; ++i) pattern_factors(t[i], odds[i], factor_g[i], factor_c[i]);
}

void refresh_columns(const double* const* column, const std::int32_t* idx, std::int32_t n,
                     std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                     double* curv) {
    for (std::int32_t j = 0; j < n; ++j) {
        const double* x = column[idx[j]];
        double g = 0.0, c = 0.0;
        for (std::int32_t i = 0; i < M; ++i) {
            g = x[i] * factor_g[i] + g;
            c = x[i] * x[i] * factor_c[i] + c;
        }
        grad[idx[j]] = g;
        curv[idx[j]] = c;
    }
}

void refresh_column(const double* x, const double* t, const double* odds, std::int32_t M,
                    double* grad, double* curv) {
    double g = 0.0, c = 0.0;
    for (std::int32_t i = 0; i < M; ++i) {
        double fg, fc;
        pattern_factors(t[i], odds[i], fg, fc);
        g = x[i] * fg + g;
        c = x[i] * x[i] * fc + c;
    }
    *grad = g;
    *curv = c;
}

void update_margins(const double* x, const double* t, double delta, std::int32_t M,
                    double* neg_margin, double* odds) {
    for (std::int32_t i = 0; i < M; ++i) {
        neg_margin[i] = x[i] * t[i] * delta + neg_margin[i];
        odds[i] = std::exp(neg_margin[i]);
    }
}

}  // namespace tarnfit
