#include "fit/settle.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "fit/derivatives.h"
#include "fit/kernels.h"
#include "fit/optimise_weight.h"
#include "fit/run_fit.h"
#include "fit/select_weight.h"
#include "fit/sparse_kernels.h"
#include "fit/thread_pool.h"
#include "progress/progress.h"

namespace tarnfit {

namespace {

// The second-order steps aim this far below TOL, so that the single-weight
// passes that check their result against TOL have nothing left to do.
constexpr double kAim = 0.01;
constexpr int kMaxStepsPerSettle = 200;
// Steps that give up once the worst violation has not fallen for this many
// of them (rounding has the last word, or TOL is out of reach), and the
// single-weight passes made before steps are tried again.
constexpr int kMaxStepsWithoutGain = 3;
constexpr int kPassesBetweenTries = 20;
// Sufficient decrease of Q along a step, and the most halvings of a step.
constexpr double kArmijo = 1e-4;
constexpr int kMaxHalvings = 50;

// ---------------------------------------------------------------------------
// X itself is read here only (everything else goes through the engine's
// functions), so that another layout of X needs another form of this alone.

// sum_i y_i x_i in four interleaved partial sums, added in a fixed order.
double dense_dot(const double* y, const double* x, std::int32_t M) {
    double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
    std::int32_t i = 0;
    for (; i + 4 <= M; i += 4) {
        p0 = y[i] * x[i] + p0;
        p1 = y[i + 1] * x[i + 1] + p1;
        p2 = y[i + 2] * x[i + 2] + p2;
        p3 = y[i + 3] * x[i + 3] + p3;
    }
    for (; i < M; ++i) p0 = y[i] * x[i] + p0;
    return (p0 + p1) + (p2 + p3);
}

// Rows a in [a0, a1) of H[a n + b] = sum_i X_{i,idx[a]} c_i X_{i,idx[b]},
// b <= a.  A sum over two dense columns runs over the patterns in four
// interleaved partial sums that are added in a fixed order (dense X: the
// kernel's tiles, with these very sums); one that meets a sparse column runs
// over that column's stored rows in order.  Each element is made by one
// thread alone: the bits depend on neither the thread count nor the machine.
// y is kGramRows * M scratch doubles for dense X; M, left all zero, for
// sparse X.
void system_rows(const FitState& s, const std::int32_t* idx, std::int32_t n, std::int32_t a0,
                 std::int32_t a1, const double* c, double* H, double* y) {
    const std::int32_t M = s.M;
    if (!s.is_sparse) {
        weighted_gram_rows(s.column, idx, n, a0, a1, M, c, H, y);
        return;
    }
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        for (std::int32_t a = a0; a < a1; ++a) {
            const std::int32_t ka = idx[a];
            const double* xa = s.column[ka];
            const auto ca = sparse::column(s.sparse.values, rows, starts, ka);
            // y = x_a c, zero outside the column's rows.
            if (xa != nullptr)
                for (std::int32_t i = 0; i < M; ++i) y[i] = xa[i] * c[i];
            else
                for (std::int64_t j = 0; j < ca.n; ++j) y[ca.r[j]] = ca.x[j] * c[ca.r[j]];
            for (std::int32_t b = 0; b <= a; ++b) {
                const std::int32_t kb = idx[b];
                const double* xb = s.column[kb];
                double h = 0.0;
                if (xb == nullptr) {
                    const auto cb = sparse::column(s.sparse.values, rows, starts, kb);
                    for (std::int64_t j = 0; j < cb.n; ++j) h = y[cb.r[j]] * cb.x[j] + h;
                } else if (xa == nullptr) {
                    for (std::int64_t j = 0; j < ca.n; ++j) h = y[ca.r[j]] * xb[ca.r[j]] + h;
                } else {
                    h = dense_dot(y, xb, M);
                }
                H[static_cast<std::size_t>(a) * n + b] = h;
            }
            if (xa != nullptr)
                for (std::int32_t i = 0; i < M; ++i) y[i] = 0.0;
            else
                for (std::int64_t j = 0; j < ca.n; ++j) y[ca.r[j]] = 0.0;
        }
    });
}

// ---------------------------------------------------------------------------

// Threads pay for the system from this many multiply-adds on.
constexpr double kMinThreadedGram = 1 << 18;

struct GramJob {
    const FitState* s;
    const std::int32_t* idx;
    std::int32_t n;
    const double* c;
    double* H;
    double* y;  // y_stride scratch doubles per part (system_rows)
    std::size_t y_stride;
};

// Part p of `parts` takes the rows whose share of the triangle's
// n (n + 1) / 2 elements falls in its p-th slice.
std::int32_t first_row(std::int32_t n, int part, int parts) {
    const double total = 0.5 * n * (n + 1.0), want = total * part / parts;
    std::int32_t a = 0;
    while (a < n && 0.5 * a * (a + 1.0) < want) ++a;
    return a;
}

void gram_part(void* data, int part, int parts) {
    const auto* j = static_cast<const GramJob*>(data);
    system_rows(*j->s, j->idx, j->n, first_row(j->n, part, parts),
                first_row(j->n, part + 1, parts), j->c, j->H,
                j->y + static_cast<std::size_t>(part) * j->y_stride);
}

// The lower triangle of X_A' C X_A for the weights idx[0..n), on the
// record's threads when it is large enough.
void weighted_gram(const FitState& s, const std::int32_t* idx, std::int32_t n, const double* c,
                   double* H, std::vector<double>& y) {
    int parts = 1;
    if (s.pool != nullptr && 0.5 * n * (n + 1.0) * s.M >= kMinThreadedGram)
        parts = pool_threads(s.pool);
    if (parts > n) parts = n;
    if (parts < 1) parts = 1;
    const std::size_t stride = static_cast<std::size_t>(s.is_sparse ? 1 : kGramRows) * s.M;
    y.assign(static_cast<std::size_t>(parts) * stride, 0.0);
    GramJob job{&s, idx, n, c, H, y.data(), stride};
    if (parts == 1)
        gram_part(&job, 0, 1);
    else
        pool_run(s.pool, parts, gram_part, &job);
}

// ---------------------------------------------------------------------------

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

// Cholesky factor, in place, of the lower triangle of the n x n matrix A
// (row-major).  False when a pivot is not clearly positive: A is not
// positive definite, to working precision.
bool cholesky(double* A, std::int32_t n) {
    for (std::int32_t j = 0; j < n; ++j) {
        double* rj = A + static_cast<std::size_t>(j) * n;
        const double diag = rj[j];
        double d = diag;
        for (std::int32_t k = 0; k < j; ++k) d -= rj[k] * rj[k];
        if (!(d > 1e-13 * std::fabs(diag)) || !(d > 0.0)) return false;
        rj[j] = std::sqrt(d);
        // Column j below the pivot: each element's sum runs over k in order,
        // eight rows side by side so that their chains of subtractions
        // overlap instead of each waiting on the last.
        std::int32_t i = j + 1;
        for (; i + 8 <= n; i += 8) {
            double* r[8];
            double v[8];
            for (int q = 0; q < 8; ++q) {
                r[q] = A + static_cast<std::size_t>(i + q) * n;
                v[q] = r[q][j];
            }
            for (std::int32_t k = 0; k < j; ++k) {
                const double l = rj[k];
                v[0] -= r[0][k] * l;
                v[1] -= r[1][k] * l;
                v[2] -= r[2][k] * l;
                v[3] -= r[3][k] * l;
                v[4] -= r[4][k] * l;
                v[5] -= r[5][k] * l;
                v[6] -= r[6][k] * l;
                v[7] -= r[7][k] * l;
            }
            for (int q = 0; q < 8; ++q) r[q][j] = v[q] / rj[j];
        }
        for (; i < n; ++i) {
            double* ri = A + static_cast<std::size_t>(i) * n;
            double v = ri[j];
            for (std::int32_t k = 0; k < j; ++k) v -= ri[k] * rj[k];
            ri[j] = v / rj[j];
        }
    }
    return true;
}

// x = -(L L')^-1 g.
void cholesky_solve_negated(const double* L, std::int32_t n, const double* g, double* x) {
    for (std::int32_t i = 0; i < n; ++i) {
        const double* ri = L + static_cast<std::size_t>(i) * n;
        double v = -g[i];
        for (std::int32_t k = 0; k < i; ++k) v -= ri[k] * x[k];
        x[i] = v / ri[i];
    }
    for (std::int32_t i = n - 1; i >= 0; --i) {
        double v = x[i];
        for (std::int32_t k = i + 1; k < n; ++k) v -= L[static_cast<std::size_t>(k) * n + i] * x[k];
        x[i] = v / L[static_cast<std::size_t>(i) * n + i];
    }
}

enum class Settle { settled, stalled, interrupted, limit };

struct Work {
    std::vector<std::int32_t> idx;  // the weights in play: the bias, then the active list
    std::vector<double> sign, gQ, H, A, d, base, delta, y;
    std::vector<std::int32_t> factored_idx;  // the weights and signs A was made for
    std::vector<double> factored_sign;
    std::int32_t steps_left = kSettleMaxSteps;
};

// The factor of the system of a step at the present weights: X_A' C X_A -
// (N / E_w^2) s s', the Hessian of Q on the orthant, where it is positive
// definite; else X_A' C X_A alone, with a ridge that grows until it factors
// where columns in play are (nearly) dependent.  False when nothing does.
bool factor_system(FitState& s, Work& w, std::int32_t n) {
    derivative_factors(s.t, s.odds, s.M, s.factor_g, s.factor_c);
    weighted_gram(s, w.idx.data(), n, s.factor_c, w.H.data(), w.y);
    w.A = w.H;
    if (s.N > 0) {
        const double r = s.N / (s.E_w * s.E_w);
        for (std::int32_t a = 1; a < n; ++a)
            for (std::int32_t b = 1; b <= a; ++b)
                w.A[static_cast<std::size_t>(a) * n + b] -= r * w.sign[a] * w.sign[b];
    }
    bool ok = cholesky(w.A.data(), n);
    double largest = 0.0;
    for (std::int32_t a = 0; a < n; ++a)
        largest = std::fmax(largest, w.H[static_cast<std::size_t>(a) * n + a]);
    double ridge = 0.0;
    for (int attempt = 0; !ok && attempt < 12; ++attempt) {
        w.A = w.H;
        for (std::int32_t a = 0; a < n; ++a) w.A[static_cast<std::size_t>(a) * n + a] += ridge;
        ok = cholesky(w.A.data(), n);
        ridge = ridge == 0.0 ? 1e-12 * (largest > 0.0 ? largest : 1.0) : ridge * 100.0;
    }
    w.factored_idx = w.idx;
    w.factored_sign = w.sign;
    return ok;
}

bool asked_to_stop(const FitState& s) {
    return s.should_stop != nullptr && s.should_stop(s.should_stop_data);
}

// The weights in play settled by second-order steps on Q = E_D + N ln E_w
// over all of them, each sign held.  On the orthant of the present signs the
// gradient of Q is sign_k lambda - grad_k with lambda = N / E_w (-grad_0 for
// the bias), zero exactly where the method's conditions hold, and its Hessian
// is X' C X - (N / E_w^2) s s'.  Where that is not positive definite the step
// is the one of X' C X alone: Newton's step at lambda held, the majorising
// convex problem whose tangent N ln E_w has the same gradient.  A step ends
// at the first weight it would carry across zero; that weight then gets the
// single-weight solver's rule from zero, at the lambda of the step.
Settle settle_by_steps(FitState& s, Work& w) {
    const double aim = kAim * s.TOL;
    double best = HUGE_VAL;
    int without_gain = 0;
    bool reached_zero = false;  // the last step ended where a weight reached zero
    bool factored = false, last_full = false;
    double last_worst = HUGE_VAL;
    for (int step = 0; step < kMaxStepsPerSettle; ++step) {
        if (w.steps_left <= 0) return Settle::limit;
        if (asked_to_stop(s)) return Settle::interrupted;
        restate_penalty(s);
        const std::int32_t n = 1 + s.n_active_list;
        const auto nn = static_cast<std::size_t>(n);
        w.idx.resize(nn);
        w.sign.resize(nn);
        w.gQ.resize(nn);
        w.d.resize(nn);
        w.base.resize(nn);
        w.delta.resize(nn);
        w.H.resize(nn * nn);
        w.A.resize(nn * nn);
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
            w.sign[a] = s.alpha[k] > 0.0 ? 1.0 : -1.0;
            w.gQ[a] = w.sign[a] * lambda - s.grad[k];
            const double v = std::fabs(w.gQ[a]);
            if (v > worst) worst = v;
        }
        if (!(worst > aim)) return Settle::settled;
        if (worst < best) {
            best = worst;
            without_gain = 0;
        } else if (!reached_zero && ++without_gain >= kMaxStepsWithoutGain) {
            return Settle::stalled;
        }

        // The factor of the last system serves again (a chord step, which
        // costs one refresh instead of the |A| x |A| products) while the
        // weights in play and their signs stay, the last step went all the
        // way, and it cut the worst violation at least fourfold.
        const bool reuse = factored && last_full && worst <= 0.25 * last_worst &&
                           w.factored_idx == w.idx && w.factored_sign == w.sign;
        if (!reuse) {
            if (!factor_system(s, w, n)) return Settle::stalled;
            factored = true;
        }
        cholesky_solve_negated(w.A.data(), n, w.gQ.data(), w.d.data());
        double slope = 0.0;
        for (std::int32_t a = 0; a < n; ++a) slope = w.gQ[a] * w.d[a] + slope;
        if (!(slope < 0.0) && reuse) {
            if (!factor_system(s, w, n)) return Settle::stalled;
            cholesky_solve_negated(w.A.data(), n, w.gQ.data(), w.d.data());
            slope = 0.0;
            for (std::int32_t a = 0; a < n; ++a) slope = w.gQ[a] * w.d[a] + slope;
        }
        if (!(slope < 0.0)) return Settle::stalled;
        last_worst = worst;

        // The longest step that keeps every sign: the first weight to reach zero.
        double t_max = 1.0;
        std::int32_t hit = -1;
        for (std::int32_t a = 1; a < n; ++a) {
            const double x = s.alpha[w.idx[a]];
            if (x * w.d[a] < 0.0) {
                const double t = -x / w.d[a];
                if (t < t_max) {
                    t_max = t;
                    hit = a;
                }
            }
        }

        update_statistics(s);
        const double Q0 = s.Q;
        // Differences of Q below this are rounding: near the end Newton's
        // full step gains less than the sums of E_D can show.
        const double noise = 1e-13 * (std::fabs(Q0) + 1.0);
        for (std::int32_t a = 0; a < n; ++a) w.base[a] = s.alpha[w.idx[a]];
        double t = t_max;
        bool accepted = false;
        for (int halving = 0; halving < kMaxHalvings && !accepted; ++halving) {
            for (std::int32_t a = 0; a < n; ++a) {
                double value = w.base[a] + t * w.d[a];
                if (a == hit && t == t_max) value = 0.0;
                // Rounding never carries a weight across zero.
                if (a > 0) value = w.sign[a] > 0.0 ? std::fmax(value, 0.0) : std::fmin(value, 0.0);
                w.delta[a] = s.alpha[w.idx[a]] - value;
                s.alpha[w.idx[a]] = value;
            }
            apply_weight_changes(s, w.idx.data(), w.delta.data(), n);
            s.E_w = penalty_total(s);  // N still counts a weight that reached zero
            update_statistics(s);
            accepted = s.Q <= Q0 + kArmijo * t * slope ||
                       (-slope * t <= noise && s.Q <= Q0 + noise);
            if (!accepted) t *= 0.5;
        }
        last_full = accepted && t == 1.0;
        if (!accepted) {
            for (std::int32_t a = 0; a < n; ++a) {
                w.delta[a] = s.alpha[w.idx[a]] - w.base[a];
                s.alpha[w.idx[a]] = w.base[a];
            }
            apply_weight_changes(s, w.idx.data(), w.delta.data(), n);
            restate_penalty(s);
            return Settle::stalled;
        }
        set_active(s, 0, s.alpha[0] != 0.0);
        s.passes += 1;
        w.steps_left -= 1;

        // A weight at zero leaves play, and the single-weight solver decides
        // from there: pruned when zero meets its condition at this lambda,
        // else searched on the side the objective falls to.
        reached_zero = false;
        for (std::int32_t a = 1; a < n; ++a) {
            const std::int32_t k = w.idx[a];
            if (s.alpha[k] != 0.0) continue;
            reached_zero = true;
            set_active(s, k, false);
            s.N -= 1;
            s.E_w = penalty_total(s);
            refresh_derivative(s, k);
            optimise_weight(s, k);
            s.passes += 1;
            w.steps_left -= 1;
        }
    }
    return Settle::stalled;
}

// The weights in play settled as the method requires: second-order steps,
// then the method's own passes (the weight in play that violates its
// condition most, solved alone) while any condition is off by more than
// TOL, trying the steps again after each such pass.
Settle settle_in_play(FitState& s, Work& w) {
    for (;;) {
        const Settle r = settle_by_steps(s, w);
        if (r == Settle::interrupted || r == Settle::limit) return r;
        if (s.E_w != 0.0) s.lambda = s.N / s.E_w;
        const int passes = r == Settle::stalled ? kPassesBetweenTries : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const std::int32_t k = select_weight(s, 1);
            if (k == -1) return Settle::settled;
            if (w.steps_left <= 0) return Settle::limit;
            if (asked_to_stop(s)) return Settle::interrupted;
            optimise_weight(s, k);
            if (s.E_w != 0.0) s.lambda = s.N / s.E_w;
            s.passes += 1;
            w.steps_left -= 1;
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

Visit visit_of(const FitState& s) {
    Visit v;
    v.Q = s.Q;
    v.lambda = s.lambda;
    if (s.alpha[0] != 0.0) v.weights.emplace_back(0, s.alpha[0]);
    for (std::int32_t j = 0; j < s.n_active_list; ++j) {
        const std::int32_t k = s.active_list[j];
        v.signed_support.push_back(s.alpha[k] > 0.0 ? k : -k);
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

// True when the settled state repeats the support and signs of the latest
// epoch that had them, and Q has not fallen since (by more than rounding):
// the epochs would go round for ever.  The record is then put back to the
// lowest Q from that epoch on.
bool ends_a_cycle(FitState& s, std::vector<Visit>& seen) {
    Visit now = visit_of(s);
    for (std::size_t j = seen.size(); j-- > 0;) {
        if (seen[j].signed_support != now.signed_support) continue;
        const double noise = 1e-10 * (std::fabs(seen[j].Q) + 1.0);
        if (now.Q < seen[j].Q - noise) break;  // Q fell: a new state, not a repeat
        std::size_t best = j;
        for (std::size_t i = j + 1; i < seen.size(); ++i)
            if (seen[i].Q < seen[best].Q) best = i;
        if (seen[best].Q < now.Q) restore(s, seen[best]);
        return true;
    }
    seen.push_back(std::move(now));
    return false;
}

}  // namespace

void settle_fit(FitState& s) {
    ScopedThreadPool threads(fit_threads_for(s));
    s.pool = threads.pool;
    open_fit(s);

    Work w;
    std::vector<Visit> seen;
    for (;;) {
        const Settle r = settle_in_play(s, w);
        if (r == Settle::interrupted) {
            s.interrupted = true;
            s.stopped = FitStop::interrupted;
            break;
        }
        if (r == Settle::limit) break;
        update_statistics(s);
        if (ends_a_cycle(s, seen)) {
            s.stopped = FitStop::cycle;
            break;
        }
        if (s.epoch > kSettleMaxEpochs || w.steps_left <= 0) break;

        // The epoch, as run_fit ends one.
        const std::int32_t k = end_epoch(s);
        if (s.E_w != 0.0) s.lambda = s.N / s.E_w;
        s.passes += 1;
        w.steps_left -= 1;
        if (k == -1) {
            s.converged = true;
            s.stopped = FitStop::converged;
            break;
        }
    }
    close_fit(s);
}

}  // namespace tarnfit
