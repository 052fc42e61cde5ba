// The fit driver.
#pragma once

#include "fit/method/fit_state.h"

namespace tarnfit {

// The progress message of an epoch: epoch, Q, E_w, lambda, N.
inline constexpr const char* kProgressFormat =
    "epoch = %-3d : Q = %-10.6f : E_w = %-10.6f : lambda = %f : N = %d  ";
// Blanks that wipe the progress line when the fit ends.
inline constexpr const char* kClearLine =
    "                                                                              ";
inline constexpr int kMaxPasses = 10000;

// Runs a fit on a record set up by init_fit_state (and start_from_weights):
// each pass solves for the weight in play that violates its condition most;
// when none does by more than TOL, one zero weight is brought in, which ends
// an epoch and prints a progress line.  lambda = N / E_w after every pass.
// Stops when nothing qualifies either way (converged) or after s.max_passes
// passes (kMaxPasses unless raised); the weights are left in alpha.
void run_fit(FitState& s);

// Threads for a fit of this record's size: 1 for small data (waking workers
// would cost more than they save), else fit_thread_count(), at most
// s.max_threads where that is set.
int fit_threads_for(const FitState& s);

// What every driver does first: the outcome reset, the statistics of the
// starting weights and the opening progress line (epoch 0), then epoch 1.
void open_fit(FitState& s);
// And last: the pool let go and the progress line blanked.
void close_fit(FitState& s);

// The pass that ends an epoch, once the weights in play are settled: the
// zero weight that violates its condition most is brought in (if any), then
// the statistics and the epoch's progress line.  Returns that weight, or -1.
std::int32_t end_epoch(FitState& s);
// The same pass for the weight k that select_weight(s, 0) chose (-1 for none).
void finish_epoch(FitState& s, std::int32_t k);

}  // namespace tarnfit
