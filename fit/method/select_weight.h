// Which weight to solve for next.
#pragma once

#include <cstdint>

#include "fit/method/fit_state.h"

namespace tarnfit {

// flag 1: the weight in play (the bias and the non-zero weights) whose
// optimality condition is violated most, by more than TOL.  flag 0: the zero
// weight whose |grad| most exceeds the level lambda (1 + N) / N that lambda
// would have with one weight more, by more than TOL.  -1 when there is none.
// Ties go to the lower index; the bias wins a tie in play.
std::int32_t select_weight(FitState& s, std::int32_t flag);

}  // namespace tarnfit
