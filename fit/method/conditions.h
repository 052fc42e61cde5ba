// How far a record's weights are from settled.
#pragma once

#include <cstdint>

#include "fit/method/fit_state.h"

namespace tarnfit {

// The largest violation of the optimality conditions at the record's current
// weights and lambda, with g_k = grad[k] refreshed first for every weight:
//   the bias:              |g_0|
//   a non-zero weight k:   |g_k - lambda sign(alpha_k)|
//   a zero weight k >= 1:  max(|g_k| - lambda (1 + N) / N, 0)  (lambda alone when N = 0)
// 0 means settled exactly; a fit that converged has every term at most TOL.
// NaN when any term is NaN.  If `weight` is not null it receives the index of
// the weight with the largest term (the lowest index among equals; -1 for NaN).
//
// Costs one refresh of every weight's derivatives (grad and curv of all P
// weights and the per-pattern factors are overwritten); the weights, margins,
// odds, flags and statistics are left as they are.
double largest_violation(FitState& s, std::int32_t* weight = nullptr);

// A converged fit's conditions, made afresh from its weights, may exceed TOL
// by the rounding that the fit's running margins gathered: by this share of
// TOL at most.
inline constexpr double kEndSlack = 1e-3;

// The end of a fit judged from its weights alone, after settle_fit or
// run_fit: the margins and odds made afresh from alpha, N and E_w counted
// from it, lambda = N / E_w (the fit's own where no weight is left), and
// largest_violation at them.  A fit that says it converged, but whose
// conditions so made are not met within TOL (and kEndSlack), ends as
// stopped at its limit instead.  With restate the record's N, E_w, lambda,
// E_D and Q become those of the weights; without, they stay as the fit
// left them (what the method's own call reports).  Returns the violation:
// NaN where a term is not finite.
double check_end(FitState& s, bool restate);

// Whether the weights and the statistics of the record are finite, and E_w
// is not negative: what a host may return as a result.
bool finite_end(const FitState& s);

}  // namespace tarnfit
