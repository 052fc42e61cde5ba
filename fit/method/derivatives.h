// First and second derivative of E_D along each weight, from the current odds.
#pragma once

#include <cstdint>

#include "fit/method/fit_state.h"

namespace tarnfit {

// grad and curv for every weight whose flag equals `flag` (0 or 1); the
// others keep their stored values, however stale.  The weight of the last
// search step (FitState::fresh_weight) is left out: its values are current.
// The per-pattern factors are made only when they are not current.
void refresh_derivatives(FitState& s, std::int32_t flag);

// refresh_derivatives for grad alone: curv too where it comes with grad at
// little cost (dense columns of the weights in play), else it is left stale
// (sparse columns, and dense ones of zero weights), to be made by
// refresh_curvature for the one weight that needs it.  Selection reads grad
// only.
void refresh_gradients(FitState& s, std::int32_t flag);

// After refresh_gradients, with no margin moved since: curv[k] as
// refresh_derivatives would have made it.
void refresh_curvature(FitState& s, std::int32_t k);

// grad[k] and curv[k] for the one weight k, whatever its flag.
void refresh_derivative(FitState& s, std::int32_t k);

// sum_i x_ik x_i0 c_i at the current odds: how the slope along weight k
// moves with the bias's weight (column 0 storing every row).
double curvature_with_first(FitState& s, std::int32_t k);

// apply_weight_change(s, k, delta) then refresh_derivative(s, k), in one
// sweep over the patterns; the same results.
void apply_weight_change_and_refresh(FitState& s, std::int32_t k, double delta);

// The largest |X_ik| of column k (for a sparse column, a bound of it), made
// on first use and kept.
double column_largest(FitState& s, std::int32_t k);

// True when the trial of zero for weight k, now at x != 0 with the slope of
// the objective pointing towards zero, is certain to be undone: when the
// gradient at zero, as try_weight_change_and_refresh would make it, is
// surely above lambda (x > 0) or below -lambda (x < 0), which a bound from
// the current grad[k] and curv[k] proves.  False where the bound does not
// decide, and for sparse X and targets other than 0 and 1.
bool trial_at_zero_is_undone(FitState& s, std::int32_t k, double x);

// A change of weight k that may be taken back: grad[k] and curv[k] of the
// changed margins, as apply_weight_change_and_refresh(s, k, delta) makes
// them, then either keep_tried_change, after which the state is that of
// apply_weight_change_and_refresh, or undo_tried_change, after which every
// margin, odds and factor is as before the trial (grad[k] and curv[k] are
// the caller's to put back).  Nothing else may move the margins between.
// A dense column's trial writes to saved_neg_margin and saved_odds, which
// trade places with the current pair when it is kept; a sparse one's keeps
// the old values of its rows there.
void try_weight_change_and_refresh(FitState& s, std::int32_t k, double delta);
void keep_tried_change(FitState& s, std::int32_t k);
void undo_tried_change(FitState& s, std::int32_t k);

// The changes of one weight's search, between these two.  For a sparse
// column (with the storage of a sparse fit) the margins, odds and factors of
// its rows are gathered into contiguous copies once, every step and trial
// works on those with the dense loops, and end_weight_search writes what was
// kept back to the rows: the same bits as steps on the rows themselves,
// without a gather and scatter per step.  Until then the margins, odds and
// factors of the column's rows are those from before the search; only
// grad[k] and curv[k] are current.  Nothing else may read or move the
// margins between the two.
void begin_weight_search(FitState& s, std::int32_t k);
void end_weight_search(FitState& s);

}  // namespace tarnfit
