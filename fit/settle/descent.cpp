// Descent's steps of the settled driver, for weights in play too many for
// Newton's dense system: coordinate descent on a second-order model of Q,
// its sweeps mixed (mixing.h), at a cost that follows the stored values of
// the columns in play.
#include "fit/settle/settle_steps.h"
#include "fit/settle/sweeps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fit/kernels/sparse_kernels.h"

namespace tarnfit::settling {

namespace {

// The descent's steps aim this far below TOL: each tenth costs some four
// sweeps over the columns in play, and the method's own check against TOL
// follows them (measured on the Debian set: 0.5 reads a tenth fewer column
// values than 0.2, and 0.8 a further twentieth).
constexpr double kDescentAim = 0.5;
// The descent's sweeps stop once the model's slopes are below this
// fraction of the present violation, and below kCrossingForcing of it where
// the step carries a weight across zero.
constexpr double kForcing = 0.1;
constexpr double kCrossingForcing = 1e-4;
// The most a descent step taken whole may move a margin: the model's
// logistic curvatures hold over a few units of margin, not over tens.
constexpr double kTrustedMarginMove = 32.0;

}  // namespace

// The weights in play settled by descent on a model of Q, for sets too
// large for the dense system of settle_by_steps.  Each step models Q on the
// orthant of the present signs by its second-order expansion,
//     Q + gQ' d + d' X' C X d / 2 - (N / E_w^2) (s' d)^2 / 2,
// and goes towards the model's stationary point, found by cyclic
// coordinate descent, each sweep mixed with the two before it (Mixing): a
// coordinate's slope is gQ_a + (X' C z)_a -
// (N / E_w^2) (s' d) s_a with z = X d kept over the patterns, so that a
// coordinate costs two sweeps over its column's stored values and the
// model's sweeps need no exponentials.  The last term is lambda's own
// response to the step (lambda = N / E_w), kept up to date coordinate by
// coordinate; where it makes the sweeps diverge (the Hessian of Q is not
// positive definite there) the model holds lambda instead, the convex
// problem of the method's single-weight passes.  The sweeps stop once the
// model's slopes are below a tenth of the present violation (closer steps
// would cost sweeps that the next step's expansion makes moot), and at the
// aim itself near the end.  The bias is moved apart: every other weight
// moves along a direction that leaves the bias's slope as it is.  A step
// that would carry weights across zero ends where the first reaches it, as
// Newton's does, and that weight then gets the single-weight solver's rule
// from zero.  Any other step is taken whole when it lowers the worst
// violation; otherwise it is taken back and shortened until Q falls.  The
// margins of a step taken whole move by z itself.  The cost of a step is a
// few sweeps over the columns in play and two over the patterns; nothing of
// |A| x |A|.
Settle settle_by_descent(FitState& s, Work& w) {
    const double aim = kDescentAim * s.TOL;
    const std::int32_t M = s.M;
    double best = HUGE_VAL;
    int without_gain = 0;
    double judged = HUGE_VAL;  // the violation before the last step, if that is to be judged
    double last_slope = 0.0;
    // The step shortened to t <= t_max until Q falls (search_along), and
    // counted; false where no t does.
    auto shortened = [&](double t_max, std::int32_t hit, double slope) {
        if (search_along(s, w, t_max, hit, slope) == 0.0) return false;
        count_step(s, w);
        leave_play_at_zero(s, w);
        return true;
    };
    for (int step = 0; step < kMaxStepsPerSettle; ++step) {
        if (w.steps_left <= 0) return Settle::limit;
        if (asked_to_stop(s)) return Settle::interrupted;
        restate_penalty(s);
        double worst = in_play_gradient(s, w);
        if (judged != HUGE_VAL && !(worst < judged)) {
            // The whole step did not lower the worst violation: back to its
            // start, then the step shortened until Q falls.
            const std::int32_t n = static_cast<std::int32_t>(w.idx.size());
            for (std::int32_t a = 0; a < n; ++a) {
                w.delta[a] = s.alpha[w.idx[a]] - w.base[a];
                s.alpha[w.idx[a]] = w.base[a];
                if (a > 0) set_active(s, w.idx[a], w.base[a] != 0.0);
            }
            apply_weight_changes(s, w.idx.data(), w.delta.data(), n);
            restate_penalty(s);
            for (std::int32_t a = 1; a < n; ++a)
                w.sign[a] = w.base[a] > 0.0 ? 1.0 : (w.base[a] < 0.0 ? -1.0 : 0.0);
            judged = HUGE_VAL;
            if (!shortened(0.5, -1, last_slope)) return Settle::stalled;
            continue;
        }
        judged = HUGE_VAL;
        if (leave_play_at_zero(s, w)) continue;
        if (!(worst > aim)) return Settle::settled;
        if (worst < best) {
            best = worst;
            without_gain = 0;
        } else if (++without_gain >= kMaxStepsWithoutGain) {
            return Settle::stalled;
        }

        const std::int32_t n = static_cast<std::int32_t>(w.idx.size());
        const auto nn = static_cast<std::size_t>(n);
        w.v.resize(nn);
        for (std::int32_t a = 0; a < n; ++a) w.v[a] = w.base[a] = s.alpha[w.idx[a]];
        const double lambda = s.lambda;
        const double r = s.N > 0 ? s.N / (s.E_w * s.E_w) : 0.0;
        // The model's step, with lambda's response to it; where that model
        // gives no descent (its Hessian is not positive definite there, and
        // its sweeps end at a saddle), the model at lambda held, which is
        // convex and always does.
        double slope = 0.0;
        // Centred columns (sparse X): z holds the step of their stored
        // values alone, and gamma the multiple of x_0 that the step of the
        // whole columns lies below it; cz0 is that of the whole columns.
        const bool centred = s.centre != nullptr;
        double gamma = 0.0;
        for (bool hold = false;; hold = true) {
            SweepModel model;
            model.lambda = lambda;
            model.r = r;
            model.hold = hold;
            model.inner_aim = std::fmax(0.5 * aim, kForcing * worst);
            model.tight_aim = std::fmax(0.5 * aim, kCrossingForcing * worst);
            const SweepEnd end = run_sweeps(s, w, model);
            gamma = end.gamma;
            const bool responded = end.coupled;
            slope = 0.0;
            for (std::int32_t a = 0; a < n; ++a) {
                w.d[a] = w.v[a] - w.base[a];
                slope = w.gQ[a] * w.d[a] + slope;
            }
            if (slope < 0.0 || hold || !responded) break;
        }
        if (!(slope < 0.0)) return Settle::stalled;
        last_slope = slope;

        // A step that would carry weights across zero ends where the first
        // of them reaches it, as Newton's does.
        double t_max = 1.0;
        std::int32_t hit = -1;
        for (std::int32_t a = 1; a < n; ++a) {
            const double x = w.base[a];
            if (x * w.d[a] < 0.0 && w.v[a] * x <= 0.0) {
                const double t = -x / w.d[a];
                if (t < t_max || hit < 0) {
                    t_max = std::fmin(t, 1.0);
                    hit = a;
                }
            }
        }
        // The margins move by the step over the patterns that the sweeps
        // have made, z + (the bias's step, less gamma) x_0, with no pass
        // over the columns.  A step that moves some margin further than the
        // model can be trusted (a direction of little curvature, such as two
        // columns that differ on a pattern or two) is not taken whole on the
        // strength of the slopes alone: it is shortened until Q falls, as a
        // step that reaches zero is.
        double* z = w.z.data();
        bool far = false;
        if (hit < 0) {
            const double bias_step = centred ? (w.v[0] - w.base[0]) - gamma : w.v[0] - w.base[0];
            for (std::int32_t i = 0; i < M; ++i) {
                z[i] = bias_step * w.x0[i] + z[i];
                far |= !(std::fabs(z[i]) <= kTrustedMarginMove);
            }
        }
        if (hit >= 0 || far) {
            if (!shortened(t_max, hit, slope)) return Settle::stalled;
            continue;
        }
        for (std::int32_t a = 0; a < n; ++a) s.alpha[w.idx[a]] = w.v[a];
        move_margins(s, z);
        s.E_w = penalty_total(s);  // N still counts a weight that reached zero
        count_step(s, w);
        judged = worst;
    }
    return Settle::stalled;
}

}  // namespace tarnfit::settling
