// The fit's inner loops.  Everything that walks the M patterns of a column
// sits here, so that the algorithm files read like the method and the loops
// can be made fast in one place.  Every kernel sums over the patterns in
// index order, so its results do not depend on how the columns are grouped.
#pragma once

#include <cmath>
#include <cstdint>

namespace tarnfit {

// Per-pattern factors of the derivatives: g = t o/(1+o) and c = o/(1+o)^2.
// An odds value that overflowed to +infinity takes the limits g = t, c = 0
// instead of the not-a-number that the formulas give there.
inline void pattern_factors(double t, double o, double& g, double& c) {
    if (o == HUGE_VAL) {
        g = t;
        c = 0.0;
    } else {
        const double d = 1.0 + o;
        g = t * o / d;
        c = o / (d * d);
    }
}

// factor_g[i], factor_c[i] for the M patterns.
void derivative_factors(const double* t, const double* odds, std::int32_t M, double* factor_g,
                        double* factor_c);

// grad[k] = sum_i X_ik g_i and curv[k] = sum_i X_ik^2 c_i for each k in
// idx[0..n), from factors made by derivative_factors.
void refresh_columns(const double* const* column, const std::int32_t* idx, std::int32_t n,
                     std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                     double* curv);

// The same sums for one column, with the factors made on the fly.
void refresh_column(const double* x, const double* t, const double* odds, std::int32_t M,
                    double* grad, double* curv);

// u_i += x_i t_i delta; o_i = exp(u_i).
void update_margins(const double* x, const double* t, double delta, std::int32_t M,
                    double* neg_margin, double* odds);

}  // namespace tarnfit
