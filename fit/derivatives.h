// First and second derivative of E_D along each weight, from the current odds.
#pragma once

#include <cstdint>

#include "fit/fit_state.h"

namespace tarnfit {

// grad and curv for every weight whose flag equals `flag` (0 or 1), in index
// order; the others keep their stored values, however stale.
void refresh_derivatives(FitState& s, std::int32_t flag);

// grad[k] and curv[k] for the one weight k, whatever its flag.
void refresh_derivative(FitState& s, std::int32_t k);

// apply_weight_change(s, k, delta) then refresh_derivative(s, k), in one
// sweep over the patterns; the same results.
void apply_weight_change_and_refresh(FitState& s, std::int32_t k, double delta);

}  // namespace tarnfit
