// The steps that Newton's and descent's settling share: the gradient of Q
// over the weights in play, a step searched along on Q, and the method's
// own rule for a weight that a step brings to zero.
#include "fit/settle/settle_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fit/method/derivatives.h"
#include "fit/method/optimise_weight.h"

namespace tarnfit::settling {

namespace {

// Sufficient decrease of Q along a step, and the most halvings of a step.
constexpr double kArmijo = 1e-4;
constexpr int kMaxHalvings = 50;

}  // namespace

// Moves weight k to `value`, the margins and odds with it (through the
// engine).  Flags, N and E_w are the caller's.
void move_weight(FitState& s, std::int32_t k, double value) {
    const double delta = s.alpha[k] - value;
    if (delta != 0.0) apply_weight_change(s, k, delta);
    s.alpha[k] = value;
}

// E_w from the weights themselves, in index order: exactly 0 with no
// non-bias weight, and no drift from running sums.
double penalty_total(const FitState& s) {
    double e = 0.0;
    for (std::int32_t j = 0; j < s.n_active_list; ++j) e = std::fabs(s.alpha[s.active_list[j]]) + e;
    return e;
}

// E_w afresh and lambda = N / E_w, as the method re-estimates it.
void restate_penalty(FitState& s) {
    s.E_w = penalty_total(s);
    if (s.E_w != 0.0) s.lambda = s.N / s.E_w;
}

// The weights in play into w.idx (the bias, then the active list) with
// their signs (0 for the bias, and for a listed weight that is at zero) and
// the gradient of Q along each, sign lambda - grad (-grad for the bias; 0
// for a weight at zero), from derivatives refreshed at the present weights.
// Returns the worst violation among them.
double in_play_gradient(FitState& s, Work& w) {
    const std::int32_t n = 1 + s.n_active_list;
    const auto nn = static_cast<std::size_t>(n);
    w.idx.resize(nn);
    w.sign.resize(nn);
    w.gQ.resize(nn);
    w.d.resize(nn);
    w.base.resize(nn);
    w.delta.resize(nn);
    w.idx[0] = 0;
    for (std::int32_t j = 0; j < s.n_active_list; ++j) w.idx[j + 1] = s.active_list[j];
    refresh_derivatives(s, 1);
    if (s.active[0] == 0) refresh_derivative(s, 0);
    const double lambda = s.lambda;
    double worst = std::fabs(s.grad[0]);
    w.gQ[0] = -s.grad[0];
    w.sign[0] = 0.0;
    for (std::int32_t a = 1; a < n; ++a) {
        const std::int32_t k = w.idx[a];
        const double x = s.alpha[k];
        w.sign[a] = x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
        w.gQ[a] = x != 0.0 ? w.sign[a] * lambda - s.grad[k] : 0.0;
        const double v = std::fabs(w.gQ[a]);
        if (v > worst || std::isnan(v)) worst = v;
    }
    return worst;
}

// A step of the weights in play taken: the bias's flag follows its value,
// and the step is counted.
void count_step(FitState& s, Work& w) {
    set_active(s, 0, s.alpha[0] != 0.0);
    s.passes += 1;
    w.steps_left -= 1;
}

// Every weight in play that is at zero leaves play, and the single-weight
// solver decides from there: pruned when zero meets its condition at the
// present lambda, else searched on the side the objective falls to.
// Returns whether there was any.
bool leave_play_at_zero(FitState& s, Work& w) {
    bool any = false;
    const std::int32_t n = static_cast<std::int32_t>(w.idx.size());
    for (std::int32_t a = 1; a < n; ++a) {
        const std::int32_t k = w.idx[a];
        if (s.alpha[k] != 0.0 || s.active[k] == 0) continue;
        any = true;
        set_active(s, k, false);
        s.N -= 1;
        s.E_w = penalty_total(s);
        refresh_derivative(s, k);
        optimise_weight(s, k);
        s.passes += 1;
        w.steps_left -= 1;
    }
    return any;
}

// The weights in play moved from w.base along w.d by the longest t <= t_max
// (halved until Q = E_D + N ln E_w falls by the Armijo fraction of
// t * slope, or by no more than rounding where the step's gain is below
// what the sums of E_D can show).  With hit >= 0 and t = t_max, weight
// w.idx[hit] lands on zero exactly.  No weight crosses zero.  Returns the t
// taken, or 0 with the weights of w.base back when no t does.
double search_along(FitState& s, Work& w, double t_max, std::int32_t hit, double slope) {
    const std::int32_t n = static_cast<std::int32_t>(w.idx.size());
    update_statistics(s);
    const double Q0 = s.Q;
    const double noise = 1e-13 * (std::fabs(Q0) + 1.0);
    double t = t_max;
    for (int halving = 0; halving < kMaxHalvings; ++halving) {
        for (std::int32_t a = 0; a < n; ++a) {
            double value = w.base[a] + t * w.d[a];
            if (a == hit && t == t_max) value = 0.0;
            if (a > 0) value = w.sign[a] > 0.0 ? std::fmax(value, 0.0) : std::fmin(value, 0.0);
            w.delta[a] = s.alpha[w.idx[a]] - value;
            s.alpha[w.idx[a]] = value;
        }
        apply_weight_changes(s, w.idx.data(), w.delta.data(), n);
        s.E_w = penalty_total(s);  // N still counts a weight that reached zero
        update_statistics(s);
        if (s.Q <= Q0 + kArmijo * t * slope || (-slope * t <= noise && s.Q <= Q0 + noise))
            return t;
        t *= 0.5;
    }
    for (std::int32_t a = 0; a < n; ++a) {
        w.delta[a] = s.alpha[w.idx[a]] - w.base[a];
        s.alpha[w.idx[a]] = w.base[a];
    }
    apply_weight_changes(s, w.idx.data(), w.delta.data(), n);
    restate_penalty(s);
    return 0.0;
}

bool asked_to_stop(const FitState& s) {
    return s.should_stop != nullptr && s.should_stop(s.should_stop_data);
}

}  // namespace tarnfit::settling
