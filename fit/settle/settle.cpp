// The settled driver: the epochs of the method, each settling the weights
// in play (Newton's steps or descent's, and the method's own passes) before
// one zero weight comes in, the settling loose first where that pays, and
// the cycle rule.
#include "fit/settle/settle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "fit/method/conditions.h"
#include "fit/method/derivatives.h"
#include "fit/method/optimise_weight.h"
#include "fit/method/run_fit.h"
#include "fit/method/select_weight.h"
#include "fit/kernels/sparse_kernels.h"
#include "fit/kernels/thread_pool.h"
#include "fit/settle/settle_steps.h"

namespace tarnfit {

namespace {

using namespace settling;

// Two states with no weight in play are the same where their lambda agree
// within this share of TOL (or to about 12 digits).
constexpr double kSameLambda = 0.01;
// The single-weight passes made before steps are tried again, where they
// have stalled.
constexpr int kPassesBetweenTries = 20;
// One weight beside the bias: the method's own passes, until this many of
// them have not settled it and its last kAwayPasses passes have each moved
// it further from zero; then settle_away.
constexpr int kPassesBeforeAway = 100;
constexpr int kAwayPasses = 3;
// Between epochs the weights in play are first settled to within this share
// of lambda (where the columns in play hold at least 1 / kLoosePays of X's
// values), and the choice of the next weight is trusted when it leads by
// kSureMargin times that (see sure_choice); a choice in doubt settles them
// kTighten as far again, down to TOL.
constexpr double kLooseShare = 1e-3;
constexpr double kLoosePays = 8.0;
constexpr double kSureMargin = 2.0;
constexpr double kTighten = 0.1;
// The most times a fit's end is checked at margins made afresh from its
// weights, and settled on from there where they find it short.
constexpr int kMostRemakes = 3;
// Newton's steps make their factor afresh about once in this many (measured
// on dense synthetic sets of some hundreds of weights in play).
constexpr double kStepsPerFactor = 20.0;

// The non-zero values of column k (stored zeros not counted), made on first
// use: what the choice below reads of X, the same for dense and sparse X.
std::int64_t nonzeros(const FitState& s, Work& w, std::int32_t k) {
    if (w.nonzeros.empty()) w.nonzeros.assign(static_cast<std::size_t>(s.P), -1);
    std::int64_t& count = w.nonzeros[static_cast<std::size_t>(k)];
    if (count >= 0) return count;
    count = 0;
    if (const double* x = s.column[k]) {
        for (std::int32_t i = 0; i < s.M; ++i) count += x[i] != 0.0;
        return count;
    }
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        const auto col = sparse::column(s.sparse.values, rows, starts, k);
        for (std::int64_t j = 0; j < col.n; ++j) count += col.x[j] != 0.0;
    });
    return count;
}

// Whether Newton's steps on the dense system cost less than descent's for
// the weights in play, by a model of each step from the non-zeros of their
// columns.  Newton's: two solves with the carried factor, and a share of
// what making it afresh costs (its products and Cholesky's n^3 / 3), since
// it is made afresh about once in kStepsPerFactor steps; a row of products
// for the epoch's new weight; two sweeps of E_D's logarithms over the
// patterns.  Descent's: some ten sweeps over the columns but the bias's,
// which descent moves apart, and one over the patterns.  A product of the
// system costs a small share of a sweep's value where the columns are full
// (register tiles over whole columns) and more the sparser they are (one
// stored row at a time); descent's sweeps converge slowly where lambda's
// response to a step is strong, which Newton's system takes whole.  Never
// past s.settle_max_newton weights.  The choice reads the values of X
// alone, so that sparse X takes the steps of dense X.
bool newton_pays(const FitState& s, Work& w) {
    const std::int32_t n = 1 + s.n_active_list;
    if (n > s.settle_max_newton) return false;
    double values = 0.0;
    for (std::int32_t a = 1; a < n; ++a)
        values += static_cast<double>(nonzeros(s, w, s.active_list[a - 1]));
    const double bias = static_cast<double>(nonzeros(s, w, 0));
    const double all = values + bias;
    const double empty = 1.0 - all / (static_cast<double>(n) * s.M);
    const double product = 0.02 + 0.5 * empty * empty;
    const double fresh = product * n * all + n * (n * (n / 3.0));
    const double newton = 4.0 * n * n + fresh / kStepsPerFactor + product * all + 30.0 * s.M;
    const double descent = 20.0 * values + 3.0 * s.M;
    return newton < descent;
}

// One weight k beside the bias, which the method's passes move away from
// zero pass after pass, the bias and k pulling against each other so that
// each pass moves little (a column at its least on every pattern of one
// class, whose weight the data alone would send to infinity).  With N = 1,
// Q = E_D + ln |alpha_k|; the passes descend the profile
//     q(u) = min_b Q(b, sign u),   u = |alpha_k|,
// and end at its first stationary point beyond the present u.  That point
// is found here by Newton's steps on q, the bias settled by its own search
// at each u, inside a bracket: lo, below which q still fell, and hi, above
// which it rose (at most doubling u while there is none), so that the
// stationary point found is the first one beyond the start.  q' is the
// weight's violation, sign(alpha_k) lambda - grad_k along u, and
//     q'' = curv_k - h_k0^2 / curv_0 - 1 / u^2.
// Returns settled once q' is within the aim (the method's passes then
// finish), or stalled where the passes were moving it towards zero after all.
Settle settle_away(FitState& s, Work& w) {
    const std::int32_t k = s.active_list[0];
    const double sigma = s.alpha[k] > 0.0 ? 1.0 : -1.0;
    const double aim = kAim * s.TOL;
    double lo = std::fabs(s.alpha[k]), hi = HUGE_VAL;
    for (int step = 0; step < kMaxStepsPerSettle; ++step) {
        if (w.steps_left <= 0) return Settle::limit;
        if (asked_to_stop(s)) return Settle::interrupted;
        // The bias settled at this u.
        refresh_derivative(s, 0);
        optimise_weight(s, 0);
        refresh_derivative(s, k);
        const double u = std::fabs(s.alpha[k]);
        const double slope = 1.0 / u - sigma * s.grad[k];
        if (!std::isfinite(slope)) return Settle::stalled;
        if (std::fabs(slope) <= aim) return Settle::settled;
        if (step == 0 && slope > 0.0) return Settle::stalled;
        if (slope < 0.0)
            lo = std::fmax(lo, u);
        else
            hi = std::fmin(hi, u);
        refresh_derivative(s, 0);
        const double h0 = curvature_with_first(s, k);
        const double c0 = s.curv[0];
        const double second = s.curv[k] - (c0 > 0.0 ? h0 * (h0 / c0) : 0.0) - 1.0 / (u * u);
        double next = second > 0.0 ? u - slope / second : HUGE_VAL;
        const double top = hi < HUGE_VAL ? hi : 2.0 * u;
        if (!(next > lo && next < top)) next = hi < HUGE_VAL ? 0.5 * (lo + hi) : top;
        if (!(next > 0.0) || next == u) return Settle::stalled;
        move_weight(s, k, sigma * next);
        restate_penalty(s);
        s.passes += 1;
        w.steps_left -= 1;
    }
    return Settle::stalled;
}

// The weights in play settled as the method requires: second-order steps,
// then the method's own passes (the weight in play that violates its
// condition most, solved alone) while any condition is off by more than
// TOL, trying the steps again after each such pass.
Settle settle_in_play(FitState& s, Work& w) {
    for (;;) {
        // The bias with one weight or none is settled by the method's own
        // passes, so that a fit whose last weight leaves keeps the lambda
        // that the passes would leave it (no weight in play: the last
        // N / E_w before E_w became 0).
        // Once those passes are slow to settle a weight they move away from
        // zero, settle_away takes it to where they would end.
        Settle r = Settle::stalled;
        if (s.n_active_list > 1)
            r = newton_pays(s, w) ? settle_by_steps(s, w) : settle_by_descent(s, w);
        else if (s.n_active_list == 1 && w.single == s.active_list[0] &&
                 w.single_passes >= kPassesBeforeAway && w.away_passes >= kAwayPasses &&
                 s.column[0] != nullptr) {
            r = settle_away(s, w);
            w.single_passes = 0;
        }
        if (r == Settle::interrupted || r == Settle::limit) return r;
        if (s.E_w != 0.0) s.lambda = s.N / s.E_w;
        const int passes = r == Settle::stalled ? kPassesBetweenTries : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const std::int32_t k = select_weight(s, 1);
            if (k == -1) return Settle::settled;
            if (w.steps_left <= 0) return Settle::limit;
            if (asked_to_stop(s)) return Settle::interrupted;
            const double before = std::fabs(s.alpha[k]);
            optimise_weight(s, k);
            if (s.E_w != 0.0) s.lambda = s.N / s.E_w;
            s.passes += 1;
            w.steps_left -= 1;
            if (s.n_active_list != 1) {
                w.single = -1;
            } else if (k != 0) {
                if (w.single != s.active_list[0]) {
                    w.single = s.active_list[0];
                    w.single_passes = 0;
                    w.away_passes = 0;
                }
                w.single_passes += 1;
                w.away_passes = std::fabs(s.alpha[k]) > before ? w.away_passes + 1 : 0;
            }
        }
    }
}

// A settled state of an epoch: its support and signs, Q, and its weights.
struct Visit {
    std::vector<std::int32_t> signed_support;  // k or -k for each non-zero weight k >= 1
    double Q = 0.0;
    double lambda = 0.0;
    std::vector<std::pair<std::int32_t, double>> weights;  // the non-zero ones, the bias first
};

// k or -k for each non-zero weight k >= 1, by its sign.
std::vector<std::int32_t> signed_support(const FitState& s) {
    std::vector<std::int32_t> support;
    support.reserve(static_cast<std::size_t>(s.n_active_list));
    for (std::int32_t j = 0; j < s.n_active_list; ++j) {
        const std::int32_t k = s.active_list[j];
        support.push_back(s.alpha[k] > 0.0 ? k : -k);
    }
    return support;
}

Visit visit_of(const FitState& s) {
    Visit v;
    v.Q = std::numeric_limits<double>::quiet_NaN();
    v.lambda = s.lambda;
    v.signed_support = signed_support(s);
    if (s.alpha[0] != 0.0) v.weights.emplace_back(0, s.alpha[0]);
    for (std::int32_t j = 0; j < s.n_active_list; ++j) {
        const std::int32_t k = s.active_list[j];
        v.weights.emplace_back(k, s.alpha[k]);
    }
    return v;
}

// Puts the record back to the weights of a visit.
void restore(FitState& s, const Visit& v) {
    std::vector<double> target(static_cast<std::size_t>(s.P), 0.0);
    for (const auto& kw : v.weights) target[static_cast<std::size_t>(kw.first)] = kw.second;
    move_weight(s, 0, target[0]);
    set_active(s, 0, target[0] != 0.0);
    // The weights now in play, then those of the visit.
    std::vector<std::int32_t> now(s.active_list, s.active_list + s.n_active_list);
    for (const std::int32_t k : now) {
        move_weight(s, k, target[static_cast<std::size_t>(k)]);
        if (s.alpha[k] == 0.0) set_active(s, k, false);
    }
    for (const auto& kw : v.weights) {
        if (kw.first == 0) continue;
        move_weight(s, kw.first, kw.second);
        set_active(s, kw.first, true);
    }
    s.N = s.n_active_list;
    s.E_w = penalty_total(s);
    s.lambda = v.lambda;
    update_statistics(s);
}

// True when the settled state, at which a zero weight qualifies, repeats an
// earlier epoch's: the same support and signs, with no weight in play the
// same lambda too (which the state then keeps from before), and Q not
// fallen since (by more than rounding).  The epochs would go round for
// ever.  The record is then put back to the lowest Q from that epoch on.
// Q is made only for a state whose support has come before (a sweep of
// logarithms over the patterns that most epochs need not pay), so that a
// cycle is caught at its second repeat.
bool ends_a_cycle(FitState& s, std::vector<Visit>& seen) {
    Visit now = visit_of(s);
    auto same_state = [&](const Visit& v) {
        if (v.signed_support != now.signed_support) return false;
        return !now.signed_support.empty() ||
               std::fabs(v.lambda - now.lambda) <= std::fmax(kSameLambda * s.TOL, 1e-12 * std::fabs(now.lambda));
    };
    std::size_t j = seen.size();
    while (j-- > 0 && !same_state(seen[j])) {
    }
    if (j == static_cast<std::size_t>(-1)) {
        seen.push_back(std::move(now));
        return false;
    }
    update_statistics(s);
    now.Q = s.Q;
    const double noise = 1e-10 * (std::fabs(seen[j].Q) + 1.0);
    if (!(now.Q >= seen[j].Q - noise)) {
        // Q fell, or that state's Q is not known: a new state, not a repeat.
        seen.push_back(std::move(now));
        return false;
    }
    std::size_t best = j;
    for (std::size_t i = j + 1; i < seen.size(); ++i)
        if (seen[i].Q < seen[best].Q) best = i;
    if (seen[best].Q < now.Q) restore(s, seen[best]);
    return true;
}

// Whether settling an epoch's weights loosely first pays: a doubt about the
// choice costs another sweep over every zero weight, which the sweeps saved
// over the columns in play must outweigh.  Judged from the columns'
// non-zero values, so that sparse and dense X choose alike.
bool loose_pays(const FitState& s, Work& w) {
    if (w.all_nonzeros < 0) {
        w.all_nonzeros = 0;
        for (std::int32_t k = 0; k < s.P; ++k) w.all_nonzeros += nonzeros(s, w, k);
    }
    double in_play = 0.0;
    for (std::int32_t j = 0; j < s.n_active_list; ++j)
        in_play += static_cast<double>(nonzeros(s, w, s.active_list[j]));
    return kLoosePays * in_play >= static_cast<double>(w.all_nonzeros);
}

// Whether an earlier epoch settled at the present support and signs.
bool support_seen(const FitState& s, const std::vector<Visit>& seen) {
    const std::vector<std::int32_t> now = signed_support(s);
    for (const Visit& v : seen)
        if (v.signed_support == now) return true;
    return false;
}

// Whether the zero weight k that select_weight(s, 0) chose at weights
// settled only to within `loose` (> TOL) is the one it would choose at the
// weights settled to within TOL.  Settling the rest of the way moves the
// gradients of the zero weights by about a tenth of `loose` and rarely by
// more than it (measured on the Debian set: 99% of epochs below 0.2 loose),
// and lambda by about as much; the choice stands when k leads the next zero
// weight, and the level it must pass, by kSureMargin times that.
bool sure_choice(const FitState& s, std::int32_t k, double loose) {
    if (k < 0) return false;
    const double c = s.N > 0 ? (1.0 + s.N) / static_cast<double>(s.N) : 1.0;
    const double lead = std::fabs(s.grad[k]);
    double next = 0.0;
    for (std::int32_t j = 1; j < s.P; ++j)
        if (j != k && s.active[j] == 0) next = std::fmax(next, std::fabs(s.grad[j]));
    const double margin = kSureMargin * loose;
    return lead - next > 2.0 * margin && lead - s.lambda * c - s.TOL > margin * (1.0 + c);
}

// The weights in play settled to within `tol` (the fit's TOL held aside
// meanwhile), with a fresh budget of steps.
Settle settle_to(FitState& s, Work& w, double tol) {
    const double fit_tol = s.TOL;
    s.TOL = tol;
    w.steps_left = kSettleStepsPerEpoch;
    const Settle r = settle_in_play(s, w);
    s.TOL = fit_tol;
    return r;
}

}  // namespace


void settle_fit(FitState& s) {
    ScopedThreadPool threads(fit_threads_for(s));
    s.pool = threads.pool;
    open_fit(s);
    s.end_violation = -1.0;

    Work w;
    std::vector<Visit> seen;
    int remakes = 0;
    const std::int64_t max_epochs = settle_max_epochs(s.P);
    for (;;) {
        // An epoch needs its weights settled only as far as it takes to
        // know which zero weight comes in next: first to within a share of
        // lambda, then, where that leaves the choice in doubt (or no weight
        // to choose, or a cycle to judge), to within TOL.
        // With one weight beside the bias or none the method's own passes
        // settle it, to TOL, as the pass loop does.
        double loose =
            s.n_active_list > 1 && loose_pays(s, w) ? std::fmax(s.TOL, kLooseShare * s.lambda) : s.TOL;
        Settle r = settle_to(s, w, loose);
        std::int32_t k = -1;
        for (;;) {
            if (r == Settle::interrupted || r == Settle::limit) break;
            k = select_weight(s, 0);
            if (!(loose > s.TOL) || (sure_choice(s, k, loose) && !support_seen(s, seen))) break;
            loose = k < 0 ? s.TOL : std::fmax(s.TOL, loose * kTighten);
            r = settle_to(s, w, loose);
        }
        if (r == Settle::interrupted) {
            s.interrupted = true;
            s.stopped = FitStop::interrupted;
            break;
        }
        if (r == Settle::limit) break;

        // Settled: the method's end where no zero weight qualifies, which
        // the margins made afresh from the weights must confirm (running
        // updates gather rounding, much of it where the weights have made
        // large excursions); else the settling goes on from them.
        if (k == -1 && remakes < kMostRemakes) {
            ++remakes;
            remake_margins(s);
            const double v = largest_violation(s);
            if (v > s.TOL) continue;
            s.end_violation = v;
            s.end_lambda = s.lambda;
        }
        if (k != -1) {
            if (ends_a_cycle(s, seen)) {
                s.stopped = FitStop::cycle;
                break;
            }
            if (s.epoch > max_epochs) break;
        }
        // The epoch, as run_fit ends one.
        finish_epoch(s, k);
        if (s.E_w != 0.0) s.lambda = s.N / s.E_w;
        s.passes += 1;
        if (k == -1) {
            s.converged = true;
            s.stopped = FitStop::converged;
            break;
        }
    }
    close_fit(s);
}

}  // namespace tarnfit
