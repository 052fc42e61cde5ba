#include "fit/method/conditions.h"

#include <cmath>
#include <limits>

#include "fit/method/derivatives.h"
#include "fit/method/fit_state.h"

namespace tarnfit {

double largest_violation(FitState& s, std::int32_t* weight) {
    // The two refreshes together cover every weight once: the weights in play
    // (the bias when its flag is set, and the listed ones), then all others.
    refresh_derivatives(s, 1);
    refresh_derivatives(s, 0);

    const double c = s.N > 0 ? (1.0 + s.N) / static_cast<double>(s.N) : 1.0;
    const double level = s.lambda * c;
    double best = 0.0;
    std::int32_t choice = 0;
    for (std::int32_t k = 0; k < s.P; ++k) {
        const double g = s.grad[k];
        double v;
        if (k == 0) {
            v = std::fabs(g);
        } else if (s.alpha[k] > 0.0) {
            v = std::fabs(g - s.lambda);
        } else if (s.alpha[k] < 0.0) {
            v = std::fabs(g + s.lambda);
        } else {
            v = std::fabs(g) - level;
            if (v < 0.0) v = 0.0;
        }
        if (std::isnan(v) || std::isnan(s.alpha[k])) {
            if (weight != nullptr) *weight = -1;
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (v > best) {
            best = v;
            choice = k;
        }
    }
    if (weight != nullptr) *weight = choice;
    return best;
}

double check_end(FitState& s, bool restate) {
    const double E_D = s.E_D, E_w = s.E_w, lambda = s.lambda, Q = s.Q;
    const std::int32_t N = s.N;
    remake_margins(s);
    s.N = 0;
    s.E_w = 0.0;
    for (std::int32_t k = 1; k < s.P; ++k) {
        const double a = s.alpha[k];
        if (a == 0.0) continue;
        s.N += 1;
        s.E_w = std::fabs(a) + s.E_w;
    }
    if (s.N > 0) s.lambda = s.N / s.E_w;
    update_statistics(s);
    // The margins made afresh are the bits of the driver's own fresh ones
    // (the same weights, the same sums): its finding holds where lambda is
    // the one it held.
    const double violation = s.end_violation >= 0.0 && s.lambda == s.end_lambda
                                 ? s.end_violation
                                 : largest_violation(s);
    if (s.converged && !(violation <= s.TOL * (1.0 + kEndSlack))) {
        s.converged = false;
        s.stopped = FitStop::limit;
    }
    if (!restate) {
        s.E_D = E_D;
        s.E_w = E_w;
        s.lambda = lambda;
        s.Q = Q;
        s.N = N;
    }
    return violation;
}

bool finite_end(const FitState& s) {
    for (std::int32_t k = 0; k < s.P; ++k)
        if (!std::isfinite(s.alpha[k])) return false;
    return std::isfinite(s.lambda) && std::isfinite(s.Q) && std::isfinite(s.E_D) &&
           std::isfinite(s.E_w) && s.E_w >= 0.0;
}

}  // namespace tarnfit
