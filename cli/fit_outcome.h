// Whether a finished fit is a result at all.
#pragma once

#include <cmath>
#include <cstddef>

#include "fit/method/fit_state.h"

namespace tarnfit {

// True when all `n` weights of `alpha` and every statistic of `s` (lambda,
// Q, E_D, E_w) are finite numbers; a fit that is not must never be printed
// as a result.
inline bool finite_outcome(const FitState& s, const double* alpha, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (!std::isfinite(alpha[k])) return false;
    return std::isfinite(s.lambda) && std::isfinite(s.Q) && std::isfinite(s.E_D) &&
           std::isfinite(s.E_w);
}

}  // namespace tarnfit
