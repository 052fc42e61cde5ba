#include "fit/method/select_weight.h"

#include <cmath>

#include "fit/method/derivatives.h"

namespace tarnfit {

namespace {

std::int32_t select_in_play(FitState& s) {
    // Selection reads grad alone; the chosen weight's curv is made below.
    refresh_gradients(s, 1);
    // The bias's condition is grad = 0, judged by its stored gradient even
    // when its flag is 0.
    double best = std::fabs(s.grad[0]);
    std::int32_t choice = 0;
    if (!(best > s.TOL)) {
        choice = -1;
        best = s.TOL;
    }
    // A non-zero weight's condition is grad = lambda sign(alpha).
    for (std::int32_t j = 0; j < s.n_active_list; ++j) {
        const std::int32_t k = s.active_list[j];
        const double v = s.alpha[k] > 0.0 ? std::fabs(s.lambda - s.grad[k])
                                          : std::fabs(s.lambda + s.grad[k]);
        if (v > best) {
            best = v;
            choice = k;
        }
    }
    if (choice >= 0) refresh_curvature(s, choice);
    return choice;
}

std::int32_t select_zero(FitState& s) {
    const double c = s.N > 0 ? (1.0 + s.N) / static_cast<double>(s.N) : 1.0;
    refresh_gradients(s, 0);
    double best = s.TOL;
    std::int32_t choice = -1;
    for (std::int32_t k = 1; k < s.P; ++k) {
        if (s.active[k] != 0) continue;
        const double L = s.lambda * c;
        const double a = s.grad[k] - L;
        const double b = -s.grad[k] - L;
        double h = a > b ? a : b;
        if (!(h > 0.0)) h = 0.0;
        if (h > best) {
            best = h;
            choice = k;
        }
    }
    if (choice >= 0) refresh_curvature(s, choice);
    return choice;
}

}  // namespace

std::int32_t select_weight(FitState& s, std::int32_t flag) {
    return flag == 1 ? select_in_play(s) : select_zero(s);
}

}  // namespace tarnfit
