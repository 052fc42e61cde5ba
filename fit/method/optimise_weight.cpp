#include "fit/method/optimise_weight.h"

#include <cfloat>
#include <cmath>

#include "fit/method/derivatives.h"

namespace tarnfit {

namespace {

constexpr int kMaxSearchSteps = 100;
// The most that one step of a search moves any margin towards an open end
// of its bracket: beyond the odds' range (e^709) a hundredfold.
constexpr double kMostMarginStep = 1024.0;

// Slope of the penalised objective at a point of a non-bias weight: the
// penalty's side is that of the point, and zero counts as the negative side.
double slope(const FitState& s, std::int32_t k, double at) {
    if (k == 0) return -s.grad[0];
    return (at > 0.0 ? s.lambda : -s.lambda) - s.grad[k];
}

// Once no non-bias weight is left, E_w is exactly 0 again: the rounding
// residue of its running sum would otherwise read as a tiny penalty total.
void settle_empty_penalty(FitState& s) {
    if (s.N == 0) s.E_w = 0.0;
}

void search_weight(FitState& s, std::int32_t k);

}  // namespace

void optimise_weight(FitState& s, std::int32_t k) {
    begin_weight_search(s, k);
    search_weight(s, k);
    end_weight_search(s);
}

namespace {

void search_weight(FitState& s, std::int32_t k) {
    double x = s.alpha[k];
    double lo = 0.0, hi = 0.0, e;

    if (k == 0) {
        lo = -DBL_MAX;
        hi = DBL_MAX;
        e = -s.grad[0];
    } else if (x == 0.0) {
        // A weight being brought in: which side of zero does the objective fall to?
        const double p = s.lambda - s.grad[k];
        const double q = -s.lambda - s.grad[k];
        if (p < 0.0) {
            lo = 0.0;
            hi = DBL_MAX;
            e = p;
        } else if (q > 0.0) {
            lo = -DBL_MAX;
            hi = 0.0;
            e = q;
        } else {
            set_active(s, k, false);
            return;
        }
    } else {
        const double h = slope(s, k, x);
        if (x > 0.0 && h < 0.0) {
            lo = x;
            hi = DBL_MAX;
            e = h;
        } else if (x < 0.0 && h > 0.0) {
            lo = -DBL_MAX;
            hi = x;
            e = h;
        } else if ((x > 0.0 ? h > 0.0 : h < 0.0) && trial_at_zero_is_undone(s, k, x)) {
            // The trial below would find the minimum between zero and x
            // and be undone: what it leaves, without it.
            const double m = std::fabs(x);
            s.N -= 1;
            s.E_w = s.E_w - m;
            settle_empty_penalty(s);
            lo = x > 0.0 ? 0.0 : x;
            hi = x > 0.0 ? x : 0.0;
            s.fresh_weight = k;
            s.N += 1;
            s.E_w = m + s.E_w;
            e = h;
        } else {
            // The slope points towards zero: try zero itself.
            const double g0 = s.grad[k], c0 = s.curv[k];
            try_weight_change_and_refresh(s, k, x);
            s.alpha[k] = 0.0;
            set_active(s, k, false);
            const double m = std::fabs(x);
            s.N -= 1;
            s.E_w = s.E_w - m;
            settle_empty_penalty(s);

            const double p = s.lambda - s.grad[k];
            const double q = -s.lambda - s.grad[k];
            if ((p > 0.0 && q < 0.0) || p == 0.0 || q == 0.0) {  // pruned
                keep_tried_change(s, k);
                return;
            }
            if (x > 0.0 && h > 0.0 && p > 0.0) {
                // The minimum lies on the negative side: search from zero.
                keep_tried_change(s, k);
                x = 0.0;
                lo = -DBL_MAX;
                hi = 0.0;
                e = q;
            } else if (x < 0.0 && h < 0.0 && q < 0.0) {
                keep_tried_change(s, k);
                x = 0.0;
                lo = 0.0;
                hi = DBL_MAX;
                e = p;
            } else {
                // The minimum lies between zero and x: undo the trial.
                if (x > 0.0 && h > 0.0 && p < 0.0) {
                    lo = 0.0;
                    hi = x;
                } else if (x < 0.0 && h < 0.0 && q > 0.0) {
                    lo = x;
                    hi = 0.0;
                }
                undo_tried_change(s, k);
                s.alpha[k] = x;
                set_active(s, k, true);
                // The values of the margins before the trial, which are
                // those of the margins again.
                s.grad[k] = g0;
                s.curv[k] = c0;
                s.fresh_weight = k;
                s.N += 1;
                s.E_w = m + s.E_w;
                e = h;
            }
        }
    }

    const double stop = 0.1 * s.TOL;
    for (int step = 0; step < kMaxSearchSteps; ++step) {
        if (stop > std::fabs(e)) break;
        double f = x - e / s.curv[k];
        if (e < 0.0 ? hi == DBL_MAX : lo == -DBL_MAX) {
            // Towards an open end no step moves a margin by more than
            // kMostMarginStep: where the curvature has all but vanished
            // (patterns far on one side) Newton's step, or the midpoint with
            // the end, would send the margins past what a double holds.
            const double most = column_largest(s, k);
            if (!(most > 0.0)) break;  // a column of zeros moves nothing
            const double reach = kMostMarginStep / most;
            if (!(std::fabs(f - x) <= reach) || f < lo || f > hi) f = e < 0.0 ? x + reach : x - reach;
        } else if (f < lo || f > hi) {
            f = (hi + lo) * 0.5;
        }
        apply_weight_change_and_refresh(s, k, x - f);
        e = slope(s, k, f);
        if (e > stop)
            hi = f;
        else if (e < -stop)
            lo = f;
        x = f;
    }

    if (k >= 1) {
        const double old = s.alpha[k];
        if (old == 0.0 && x != 0.0) s.N += 1;
        if (old != 0.0 && x == 0.0) s.N -= 1;
        s.E_w = (std::fabs(x) + s.E_w) - std::fabs(old);
        settle_empty_penalty(s);
    }
    s.alpha[k] = x;
    set_active(s, k, x != 0.0);
}

}  // namespace

}  // namespace tarnfit
