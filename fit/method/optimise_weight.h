// The one-weight solver.
#pragma once

#include <cstdint>

#include "fit/method/fit_state.h"

namespace tarnfit {

// Moves weight k to the minimum of E_D + lambda |alpha_k| along it (E_D alone
// for the bias), all other weights held, at the current lambda: it decides on
// which side of zero the minimum lies, or that it lies at zero, then runs a
// Newton search kept inside a bracket by bisection.  Keeps the margins, the
// flags, N and E_w in step with alpha on every path.
void optimise_weight(FitState& s, std::int32_t k);

}  // namespace tarnfit
