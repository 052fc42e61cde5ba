// First and second derivative of E_D along each weight, from the current odds.
#pragma once

#include <cstdint>

#include "fit/fit_state.h"

namespace tarnfit {

// grad and curv for every weight whose flag equals `flag` (0 or 1); the
// others keep their stored values, however stale.  The weight of the last
// search step (FitState::fresh_weight) is left out: its values are current.
// The per-pattern factors are made only when they are not current.
void refresh_derivatives(FitState& s, std::int32_t flag);

// refresh_derivatives for grad alone: curv too where it comes with grad at
// no cost (dense columns), else it is left stale, to be made by
// refresh_curvature for the one weight that needs it.  Selection reads grad
// only.
void refresh_gradients(FitState& s, std::int32_t flag);

// After refresh_gradients, with no margin moved since: curv[k] as
// refresh_derivatives would have made it.
void refresh_curvature(FitState& s, std::int32_t k);

// grad[k] and curv[k] for the one weight k, whatever its flag.
void refresh_derivative(FitState& s, std::int32_t k);

// apply_weight_change(s, k, delta) then refresh_derivative(s, k), in one
// sweep over the patterns; the same results.
void apply_weight_change_and_refresh(FitState& s, std::int32_t k, double delta);

// apply_weight_change_and_refresh(s, k, delta) with the margins and odds
// from before it kept for an undo: for a dense column every pattern's, in
// saved_neg_margin and saved_odds (the two pairs of arrays trade places);
// for a sparse one those of its rows (sparse::save_rows).
void apply_weight_change_and_refresh_saving(FitState& s, std::int32_t k, double delta);

}  // namespace tarnfit
