#include "fit/method/conditions.h"

#include <cmath>
#include <limits>

#include "fit/method/derivatives.h"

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

}  // namespace tarnfit
