// The settled driver: the same fit as run_fit, run until the method itself
// would stop, with no pass limit cutting it short.
#pragma once

#include <cstdint>

#include "fit/fit_state.h"

namespace tarnfit {

// Epochs (weights brought in) and steps (second-order steps, single-weight
// passes and epochs together) that settle_fit makes at most.
inline constexpr std::int32_t kSettleMaxEpochs = 10000;
inline constexpr std::int32_t kSettleMaxSteps = 20000;

// Runs a fit on a record set up by init_fit_state (and start_from_weights).
// Between epochs the weights in play (the bias and the non-zero weights) are
// settled together: second-order steps on Q = E_D + N ln E_w over all of
// them, with lambda = N / E_w re-estimated after every step, a line search
// that keeps every sign, and the single-weight solver's own rule for a weight
// that reaches zero (pruned, or searched from zero on the side the objective
// falls to).  Single-weight passes finish what the steps leave above TOL.
// Once settled, an epoch brings in one zero weight exactly as run_fit does
// (select_weight(s, 0), optimise_weight) and prints its progress line.
//
// Ends when no zero weight qualifies (converged: every condition of run_fit
// holds within TOL), when the settled weights of an epoch repeat the support
// and signs of an earlier epoch without Q having fallen (cycle: the weights
// of the lowest Q among the repeating epochs are returned), at the limits
// above (limit) or when should_stop, asked once per step, says so
// (interrupted).  s.stopped says which; s.converged is true for the first
// only.  s.passes counts the steps.  The result has the same bits at any
// thread count.
void settle_fit(FitState& s);

}  // namespace tarnfit
