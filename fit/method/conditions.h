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

}  // namespace tarnfit
