// The sweeps of the settled driver's descent (descent.cpp): cyclic
// coordinate descent on the step's second-order model of Q, each sweep
// mixed with those before it (mixing.h).  Internal to the settled driver.
#pragma once

#include <cstdint>

#include "fit/method/fit_state.h"
#include "fit/settle/settle_steps.h"

namespace tarnfit::settling {

// One descent step's model: the weights in play w.idx (the bias first) at
// w.base with signs w.sign, lambda and its response r = N / E_w^2 (held
// where `hold`), and the aims of the sweeps.
struct SweepModel {
    double lambda = 0.0, r = 0.0;
    double inner_aim = 0.0;  // the slopes the sweeps bring every weight within
    double tight_aim = 0.0;  // the same where the step carries a weight across zero
    bool hold = false;
};

// What the sweeps leave: the model's weights in w.v, the step of the
// columns' stored values over the patterns in w.z, gamma (centred columns:
// the multiple of x_0 that the step of the whole columns lies below z), and
// whether lambda's response was still in the model at the end.
struct SweepEnd {
    double gamma = 0.0;
    bool coupled = false;
};

// Sweeps to the model's stationary point, within the aims, on the caller's
// thread: each coordinate's sum waits on the move of the one before wherever
// their columns share a pattern, which on text is nearly everywhere.  Each
// sum of a column runs in the order of the dense sums (four lanes, row
// mod 4), so that sparse X gives the bits of dense X.
SweepEnd run_sweeps(FitState& s, Work& w, const SweepModel& model);

}  // namespace tarnfit::settling
