// What the settled driver's parts share (settle.cpp, steps.cpp,
// newton.cpp, descent.cpp): the record of one settle_fit call's work, how a
// settling of the weights in play ends, and the steps common to Newton's and
// descent's.  Internal to the settled driver.
#pragma once

#include <cstdint>
#include <vector>

#include "fit/method/fit_state.h"
#include "fit/settle/mixing.h"
#include "fit/settle/settle.h"

namespace tarnfit::settling {

// Newton's steps aim this far below TOL; the method's own check against
// TOL follows them.  Measured on a dense synthetic set (10000 x 1000, 670
// weights at the end): a fifth fewer steps than at 0.01, on the same path.
inline constexpr double kAim = 0.5;
// The most steps of one settling of the weights in play.
inline constexpr int kMaxStepsPerSettle = 200;
// Steps that give up once the worst violation has not fallen for this many
// of them (rounding has the last word, or TOL is out of reach).
inline constexpr int kMaxStepsWithoutGain = 3;

enum class Settle { settled, stalled, interrupted, limit };

// What the descent's sweeps keep: the model's weights, those before the
// sweep, (X' C x_0)_a for the weights in play, and the sweeps to mix.
struct SweepCopy {
    std::vector<double> v, before, h0;
    Mixing mixing;
};

// Descent's copy of the sparse columns it sweeps, each column's stored
// values regrouped by the lane (row mod 4) that the dense sums add them to:
// the rows of lane 0 (with the last M mod 4 rows after them), then those of
// lanes 1, 2 and 3, each in ascending order.  The four lanes' sums then run
// side by side in registers, each in the order of the dense sums.  A column
// is copied the first time a sweep reads it.  The descent's vectors over the
// patterns (c, z, x_0) are kept lane-major too: lane l's patterns together
// from base[l] (lane_place in sweeps.cpp); `at` holds each stored value's
// place there.
struct LaneColumns {
    std::vector<std::int64_t> ends;  // 5 per column: lane l at [ends[5k + l], ends[5k + l + 1])
    std::vector<std::int32_t> at;
    std::vector<double> values;
    std::int32_t M = -1, whole = 0;  // M, and the patterns below the last M mod 4
    std::int32_t base[5] = {0, 0, 0, 0, 0};
};

struct Work {
    std::vector<std::int32_t> idx;  // the weights in play: the bias, then the active list
    std::vector<double> sign, gQ, H, d, base, delta, y;
    // Newton's steps: the Cholesky factor L of G = X_F' C X_F (plus `ridge`
    // on its diagonal) for the weights F in `f_idx`, the bias first, row r
    // of L at L[r * f_stride]; f_c the C it was made with.  It is carried
    // from step to step and epoch to epoch, a row added for each weight that
    // comes into play, and made afresh where a weight leaves or the steps it
    // gives stop converging fast.
    std::vector<std::int32_t> f_idx;
    std::vector<double> f_L, f_c;
    // Centred columns: sum x_0 c x_b over the stored rows of each weight b
    // of the factor, at f_c (the bias's own: over every row).
    std::vector<double> f_first;
    std::int32_t f_stride = 0;
    double f_ridge = 0.0;
    bool f_valid = false;
    std::vector<std::int32_t> at;      // each weight's place in idx, -1 if not in play
    std::vector<std::int32_t> at_set;  // the weights whose place `at` holds
    std::vector<double> f_g, f_s, f_u, f_v;  // the solve in the factor's order
    std::vector<double> z, v;  // descent: X d over the patterns, and the model's weights
    std::vector<double> x0;    // the bias's column, every pattern
    std::vector<double> lane_c, lane_z, lane_x0;  // descent: c, z and x_0 lane-major
    LaneColumns lanes;         // descent: the sparse columns by lane
    SweepCopy sweeper;         // descent: the sweeps' own state
    std::vector<std::int64_t> nonzeros;  // each column's non-zero values, -1 until counted
    std::int64_t all_nonzeros = -1;      // X's, -1 until counted
    std::int32_t steps_left = kSettleStepsPerEpoch;
    // One weight beside the bias: the passes made on it since it came into
    // play alone, and how many of the last in a row moved it away from zero.
    std::int32_t single = -1;
    std::int32_t single_passes = 0, away_passes = 0;
};

// The weights in play moved by steps (steps.cpp).

// Moves weight k to `value`, the margins and odds with it (through the
// engine).  Flags, N and E_w are the caller's.
void move_weight(FitState& s, std::int32_t k, double value);

// E_w from the weights themselves, in index order: exactly 0 with no
// non-bias weight, and no drift from running sums.
double penalty_total(const FitState& s);

// E_w afresh and lambda = N / E_w, as the method re-estimates it.
void restate_penalty(FitState& s);

// The weights in play into w.idx (the bias, then the active list) with
// their signs (0 for the bias, and for a listed weight that is at zero) and
// the gradient of Q along each, sign lambda - grad (-grad for the bias; 0
// for a weight at zero), from derivatives refreshed at the present weights.
// Returns the worst violation among them.
double in_play_gradient(FitState& s, Work& w);

// A step of the weights in play taken: the bias's flag follows its value,
// and the step is counted.
void count_step(FitState& s, Work& w);

// Every weight in play that is at zero leaves play, and the single-weight
// solver decides from there: pruned when zero meets its condition at the
// present lambda, else searched on the side the objective falls to.
// Returns whether there was any.
bool leave_play_at_zero(FitState& s, Work& w);

// The weights in play moved from w.base along w.d by the longest t <= t_max
// (halved until Q = E_D + N ln E_w falls by the Armijo fraction of
// t * slope, or by no more than rounding where the step's gain is below
// what the sums of E_D can show).  With hit >= 0 and t = t_max, weight
// w.idx[hit] lands on zero exactly.  No weight crosses zero.  Returns the t
// taken, or 0 with the weights of w.base back when no t does.
double search_along(FitState& s, Work& w, double t_max, std::int32_t hit, double slope);


bool asked_to_stop(const FitState& s);

// Settling by Newton's steps on the dense system of the weights in play
// (newton.cpp), and by descent on a model of Q (descent.cpp).
Settle settle_by_steps(FitState& s, Work& w);
Settle settle_by_descent(FitState& s, Work& w);

}  // namespace tarnfit::settling
