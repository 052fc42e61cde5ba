// The settled driver: the same fit as run_fit, run until the method itself
// would stop, with no pass limit cutting it short.
#pragma once

#include <cstdint>

#include "fit/method/fit_state.h"

namespace tarnfit {

// The steps (second-order steps and single-weight passes) that settle_fit
// makes at most in one epoch to settle the weights in play, and the epochs
// (weights brought in) it makes at most: kSettleBaseEpochs plus two per
// weight.
inline constexpr std::int32_t kSettleStepsPerEpoch = 1000;
inline constexpr std::int32_t kSettleBaseEpochs = 10000;
inline std::int64_t settle_max_epochs(std::int32_t P) {
    return kSettleBaseEpochs + 2 * static_cast<std::int64_t>(P);
}

// Runs a fit on a record set up by init_fit_state (and start_from_weights).
// Between epochs the weights in play (the bias and the non-zero weights) are
// settled together: second-order steps on Q = E_D + N ln E_w over all of
// them, with lambda = N / E_w re-estimated after every step, that keep every
// sign, and the single-weight solver's own rule for a weight that reaches
// zero (pruned, or searched from zero on the side the objective falls to).
// Newton's steps on their dense system serve where they cost less (the
// columns in play full, up to FitState::settle_max_newton of them); else
// steps by coordinate descent on a model of Q, whose cost follows the
// values of the columns in play.  The bias with one weight or none is
// settled by the method's own passes.  Single-weight passes finish
// what the steps leave above TOL.  Once settled, an epoch brings in one
// zero weight exactly as run_fit does (select_weight(s, 0),
// optimise_weight) and prints its progress line.  Where many weights are in
// play, an epoch settles them first to within a share of lambda only, and
// on to TOL where the choice of the next weight is in doubt there (it
// leads the next zero weight, or the level it must pass, by little), where
// no weight qualifies, or where the support has come before.
//
// Ends when every condition of run_fit holds within TOL at a settled state
// (converged: no zero weight qualifies), whatever came before; when a zero
// weight still qualifies but the settled weights of an epoch repeat the support
// and signs of an earlier epoch (and, with no weight in play, its lambda)
// without Q having fallen (cycle: the weights of the lowest Q among the
// repeating epochs are returned); at the limits above (limit: an epoch
// that cannot settle within TOL in its steps, or too many epochs); or when
// should_stop, asked once per step, says so (interrupted).  s.stopped says
// which; s.converged is true for the first only.  s.passes counts the
// steps and epochs.  Sparse X gives the bits of dense X, and the result
// has the same bits at any thread count.
void settle_fit(FitState& s);

}  // namespace tarnfit
