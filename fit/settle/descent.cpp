// Descent's steps of the settled driver, for weights in play too many for
// Newton's dense system: coordinate descent on a second-order model of Q,
// its sweeps mixed (mixing.h), at a cost that follows the stored values of
// the columns in play.
#include "fit/settle/settle_steps.h"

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
// fraction of the present violation, below kCrossingForcing of it where
// the step carries a weight across zero, and after kMaxSweeps sweeps.
constexpr double kForcing = 0.1;
constexpr double kCrossingForcing = 1e-4;
constexpr int kMaxSweeps = 500;
// The most a descent step taken whole may move a margin: the model's
// logistic curvatures hold over a few units of margin, not over tens.
constexpr double kTrustedMarginMove = 32.0;

// Column k of the sparse X in w.lanes, copied there on first use; returns
// the place of its lane ends.
std::size_t lane_column(const FitState& s, LaneColumns& lanes, std::int32_t k) {
    if (lanes.ends.empty()) lanes.ends.assign(5 * static_cast<std::size_t>(s.P), -1);
    const std::size_t e = 5 * static_cast<std::size_t>(k);
    if (lanes.ends[e] >= 0) return e;
    const std::int32_t M = s.M;
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        const auto col = sparse::column(s.sparse.values, rows, starts, k);
        const auto at = static_cast<std::int64_t>(lanes.rows.size());
        lanes.ends[e] = at;
        // The rows ascend: those of the last M mod 4 patterns come last,
        // and go with lane 0.
        for (int l = 0; l < 4; ++l) {
            for (std::int64_t j = 0; j < col.n; ++j) {
                const auto i = static_cast<std::int32_t>(col.r[j]);
                const int lane = i < (M & ~3) ? (i & 3) : 0;
                if (lane != l) continue;
                lanes.rows.push_back(i);
                lanes.values.push_back(col.x[j]);
            }
            lanes.ends[e + l + 1] = static_cast<std::int64_t>(lanes.rows.size());
        }
    });
    return e;
}

// sum_i (c_i z_i) x_ik over the patterns, in the order of the dense sums
// (four partial sums, pattern i into sum i mod 4, the last M mod 4 into
// sum 0): the rate at which the model's gradient along weight k moves with
// the step z = X d (descent below).
double weighted_dot(const FitState& s, Work& w, std::int32_t k, const double* c, const double* z) {
    const std::int32_t M = s.M;
    if (const double* x = s.column[k]) {
        double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
        std::int32_t i = 0;
        for (; i + 4 <= M; i += 4) {
            p0 = (c[i] * z[i]) * x[i] + p0;
            p1 = (c[i + 1] * z[i + 1]) * x[i + 1] + p1;
            p2 = (c[i + 2] * z[i + 2]) * x[i + 2] + p2;
            p3 = (c[i + 3] * z[i + 3]) * x[i + 3] + p3;
        }
        for (; i < M; ++i) p0 = (c[i] * z[i]) * x[i] + p0;
        return (p0 + p1) + (p2 + p3);
    }
    const std::size_t e = lane_column(s, w.lanes, k);
    const std::int64_t* end = &w.lanes.ends[e];
    const std::int32_t* r = w.lanes.rows.data();
    const double* x = w.lanes.values.data();
    const std::int64_t b0 = end[0], b1 = end[1], b2 = end[2], b3 = end[3];
    const std::int64_t n = std::min(std::min(b1 - b0, b2 - b1), std::min(b3 - b2, end[4] - b3));
    double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
    for (std::int64_t q = 0; q < n; ++q) {
        const std::int32_t i0 = r[b0 + q], i1 = r[b1 + q], i2 = r[b2 + q], i3 = r[b3 + q];
        p0 = (c[i0] * z[i0]) * x[b0 + q] + p0;
        p1 = (c[i1] * z[i1]) * x[b1 + q] + p1;
        p2 = (c[i2] * z[i2]) * x[b2 + q] + p2;
        p3 = (c[i3] * z[i3]) * x[b3 + q] + p3;
    }
    auto rest = [&](std::int64_t from, std::int64_t to, double p) {
        for (std::int64_t j = from; j < to; ++j) p = (c[r[j]] * z[r[j]]) * x[j] + p;
        return p;
    };
    p0 = rest(b0 + n, b1, p0);
    p1 = rest(b1 + n, b2, p1);
    p2 = rest(b2 + n, b3, p2);
    p3 = rest(b3 + n, end[4], p3);
    return (p0 + p1) + (p2 + p3);
}

// weighted_dot, and h0 = sum_i (c_i x0_i) x_ik, the same sum with the bias's
// column for z, in one sweep over the column: the bits of two weighted_dot.
double weighted_dot_and_bias(const FitState& s, Work& w, std::int32_t k, const double* c,
                             const double* z, const double* x0, double& h0) {
    const std::int32_t M = s.M;
    double p[4] = {0.0, 0.0, 0.0, 0.0}, q[4] = {0.0, 0.0, 0.0, 0.0};
    if (const double* x = s.column[k]) {
        std::int32_t i = 0;
        for (; i + 4 <= M; i += 4)
            for (int l = 0; l < 4; ++l) {
                p[l] = (c[i + l] * z[i + l]) * x[i + l] + p[l];
                q[l] = (c[i + l] * x0[i + l]) * x[i + l] + q[l];
            }
        for (; i < M; ++i) {
            p[0] = (c[i] * z[i]) * x[i] + p[0];
            q[0] = (c[i] * x0[i]) * x[i] + q[0];
        }
    } else {
        const std::size_t e = lane_column(s, w.lanes, k);
        const std::int64_t* end = &w.lanes.ends[e];
        const std::int32_t* r = w.lanes.rows.data();
        const double* xs = w.lanes.values.data();
        for (int l = 0; l < 4; ++l) {
            double pl = 0.0, ql = 0.0;
            for (std::int64_t j = end[l]; j < end[l + 1]; ++j) {
                const std::int32_t i = r[j];
                pl = (c[i] * z[i]) * xs[j] + pl;
                ql = (c[i] * x0[i]) * xs[j] + ql;
            }
            p[l] = pl;
            q[l] = ql;
        }
    }
    h0 = (q[0] + q[1]) + (q[2] + q[3]);
    return (p[0] + p[1]) + (p[2] + p[3]);
}

// z_i = delta x_ik + z_i for every pattern.  The rows a sparse column skips
// would add a zero to a z_i that is never -0, which leaves it as it is.
void add_column(const FitState& s, Work& w, std::int32_t k, double delta, double* z) {
    if (const double* x = s.column[k]) {
        for (std::int32_t i = 0; i < s.M; ++i) z[i] = delta * x[i] + z[i];
        return;
    }
    const std::size_t e = lane_column(s, w.lanes, k);
    const std::int32_t* r = w.lanes.rows.data();
    const double* x = w.lanes.values.data();
    for (std::int64_t j = w.lanes.ends[e], end = w.lanes.ends[e + 4]; j < end; ++j)
        z[r[j]] = delta * x[j] + z[r[j]];
}

}  // namespace

bool Mixing::add(const std::vector<double>& v, const std::vector<double>& before,
         const std::vector<double>& z, double beta, double cz0, double sd, double gamma) {
    Sweep next;
    if (kept.size() == static_cast<std::size_t>(kMixDepth) + 1) {
        next = std::move(kept.front());
        kept.erase(kept.begin());
    }
    next.v.assign(v.begin(), v.end());
    next.f.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) next.f[i] = v[i] - before[i];
    next.z.assign(z.begin(), z.end());
    next.beta = beta;
    next.cz0 = cz0;
    next.gamma = gamma;
    next.sd = sd;
    kept.push_back(std::move(next));
    const int q = static_cast<int>(kept.size());
    if (q < 2) return false;
    // min |F a| subject to sum a = 1: a = G^-1 1 / (1' G^-1 1), G = F' F
    // (with a small ridge), by elimination on the q x q system.
    gram.assign(static_cast<std::size_t>(q) * q, 0.0);
    a.assign(static_cast<std::size_t>(q), 1.0);
    double trace = 0.0;
    for (int i = 0; i < q; ++i)
        for (int j = 0; j <= i; ++j) {
            double d = 0.0;
            const std::vector<double>& fi = kept[i].f;
            const std::vector<double>& fj = kept[j].f;
            for (std::size_t e = 0; e < fi.size(); ++e) d = fi[e] * fj[e] + d;
            gram[i * q + j] = gram[j * q + i] = d;
            if (i == j) trace += d;
        }
    if (!(trace > 0.0) || !std::isfinite(trace)) {
        clear();
        return false;
    }
    for (int i = 0; i < q; ++i) gram[i * q + i] += 1e-10 * trace;
    for (int c = 0; c < q; ++c)
        for (int r = c + 1; r < q; ++r) {
            const double m = gram[r * q + c] / gram[c * q + c];
            for (int e = c; e < q; ++e) gram[r * q + e] -= m * gram[c * q + e];
            a[r] -= m * a[c];
        }
    for (int r = q - 1; r >= 0; --r) {
        double v_r = a[r];
        for (int e = r + 1; e < q; ++e) v_r -= gram[r * q + e] * a[e];
        a[r] = v_r / gram[r * q + r];
    }
    double sum = 0.0;
    for (int i = 0; i < q; ++i) sum += a[i];
    if (!std::isfinite(sum) || sum == 0.0) {
        clear();
        return false;
    }
    for (int i = 0; i < q; ++i) a[i] /= sum;
    return true;
}

void Mixing::mix(std::vector<double>& v, std::vector<double>& z, double& beta, double& cz0,
         double& sd, double& gamma) const {
    // Sweep by sweep over the whole vector (each sum from 0, in the kept
    // order), so that the loops stream and vectorize.
    auto vector = [&](std::vector<double>& out, std::vector<double> Sweep::*field) {
        double* const o = out.data();
        const std::size_t n = out.size();
        for (std::size_t j = 0; j < kept.size(); ++j) {
            const double* const x = (kept[j].*field).data();
            const double aj = a[j];
            if (j == 0) {
                for (std::size_t e = 0; e < n; ++e) o[e] = aj * x[e] + 0.0;
            } else {
                for (std::size_t e = 0; e < n; ++e) o[e] = aj * x[e] + o[e];
            }
        }
    };
    auto scalar = [&](double Sweep::*field) {
        double sum = 0.0;
        for (std::size_t j = 0; j < kept.size(); ++j) sum = a[j] * (kept[j].*field) + sum;
        return sum;
    };
    vector(v, &Sweep::v);
    vector(z, &Sweep::z);
    beta = scalar(&Sweep::beta);
    cz0 = scalar(&Sweep::cz0);
    sd = scalar(&Sweep::sd);
    gamma = scalar(&Sweep::gamma);
}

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
    w.z.resize(static_cast<std::size_t>(M));
    if (w.x0.size() != static_cast<std::size_t>(M)) {
        w.x0.assign(static_cast<std::size_t>(M), 0.0);
        add_column(s, w, 0, 1.0, w.x0.data());
    }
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
            const double t = search_along(s, w, 0.5, -1, last_slope);
            if (t == 0.0) return Settle::stalled;
            count_step(s, w);
            leave_play_at_zero(s, w);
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
        const double* c = s.factor_c;
        // The model's step, with lambda's response to it; where that model
        // gives no descent (its Hessian is not positive definite there, and
        // its sweeps end at a saddle), the model at lambda held, which is
        // convex and always does.
        double slope = 0.0;
        double* z = w.z.data();
        // Centred columns (sparse X): z holds the step of their stored
        // values alone, and gamma the multiple of x_0 that the step of the
        // whole columns lies below it; cz0 is that of the whole columns.
        const bool centred = s.centre != nullptr;
        double gamma = 0.0;
        for (bool hold = false;; hold = true) {
            for (std::int32_t a = 0; a < n; ++a) w.v[a] = w.base[a];
            double inner_aim = std::fmax(0.5 * aim, kForcing * worst);
            std::fill(w.z.begin(), w.z.end(), 0.0);
            w.h0.resize(nn);
            // The bias's own coordinate: its model slope is cz0 + beta h00 -
            // grad_0, with the bias's part of the step kept apart from z (z + beta
            // x_0 is the step over the patterns) so that moving it costs nothing.
            const double h00 = s.curv[0];
            const double g0 = s.grad[0];
            double beta = 0.0, cz0 = 0.0;
            gamma = 0.0;
            bool coupled = r > 0.0 && !hold;
            double mu = lambda, sd = 0.0, least = HUGE_VAL;
            int rising = 0;
            // Full sweeps, each mixed with those before it; a sweep ends the
            // descent where its slopes are all within the aim.
            w.mixing.clear();
            for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
                w.before.assign(w.v.begin(), w.v.end());
                // The bias first: its slope moves only with its own coordinate,
                // since each other weight moves along a direction that keeps it.
                double slope0 = cz0 + beta * h00 - g0;
                double residual = std::fabs(slope0);
                if (h00 > 0.0) {
                    const double delta = -slope0 / h00;
                    beta += delta;
                    w.v[0] += delta;
                    slope0 = cz0 + beta * h00 - g0;
                }
                for (std::int32_t a = 1; a < n; ++a) {
                    const std::int32_t k = w.idx[a];
                    const double h = s.curv[k];
                    if (!(h > 0.0)) continue;
                    const double sa = w.sign[a];
                    // (X' C z)_a, and in the first sweep h0_a = (X' C x_0)_a with it.
                    double dot = sweep == 0 ? weighted_dot_and_bias(s, w, k, c, z, w.x0.data(), w.h0[a])
                                            : weighted_dot(s, w, k, c, z);
                    const double mk = column_centre(s, k);
                    if (sweep == 0 && mk != 0.0) w.h0[a] = w.h0[a] - mk * h00;
                    const double h0 = w.h0[a];
                    if (centred) dot = dot - mk * (cz0 + gamma * h00) - gamma * h0;
                    const double g = dot + beta * h0 - s.grad[k] + mu * sa;
                    residual = std::fmax(residual, std::fabs(g));
                    // Along e_a - m e_0, m = h0 / h00, which leaves the bias's
                    // slope as it is: the bias and a column that is not centred
                    // would otherwise zig-zag.
                    double m = h00 > 0.0 ? h0 / h00 : 0.0;
                    double q = h - m * h0;
                    if (!(q > 1e-6 * h)) {
                        m = 0.0;
                        q = h;
                    }
                    const double delta = -(g - m * slope0) / q;
                    if (delta != 0.0) {
                        w.v[a] += delta;
                        add_column(s, w, k, delta, z);
                        cz0 = delta * h0 + cz0;
                        gamma = delta * mk + gamma;
                        if (m != 0.0) {
                            beta -= m * delta;
                            w.v[0] -= m * delta;
                        }
                        slope0 = cz0 + beta * h00 - g0;
                        if (coupled) {
                            sd = sa * delta + sd;
                            mu = lambda - r * sd;
                        }
                    }
                }
                if (residual <= inner_aim) {
                    // Which weight reaches zero first decides the path: where
                    // the step would carry one across, the model is solved to
                    // the end before the step is taken.
                    bool crosses = false;
                    for (std::int32_t a = 1; a < n && !crosses; ++a) crosses = w.v[a] * w.base[a] <= 0.0;
                    const double tight = std::fmax(0.5 * aim, kCrossingForcing * worst);
                    if (!crosses || inner_aim <= tight) break;
                    inner_aim = tight;
                }
                if (residual < least) {
                    least = residual;
                    rising = 0;
                } else if (++rising % 3 == 0) {
                    // The mixing, which need not lower the slopes at every
                    // sweep, starts afresh where they have not fallen for three.
                    w.mixing.clear();
                }
                if (coupled && (!(mu > 0.0) || rising >= 3 || !std::isfinite(residual))) {
                    // lambda's response makes the sweeps diverge: hold it.
                    coupled = false;
                    mu = lambda;
                    sd = 0.0;
                    least = HUGE_VAL;
                    rising = 0;
                    beta = 0.0;
                    cz0 = 0.0;
                    gamma = 0.0;
                    for (std::int32_t a = 0; a < n; ++a) w.v[a] = w.base[a];
                    std::fill(w.z.begin(), w.z.end(), 0.0);
                    w.mixing.clear();
                    continue;
                }
                if (w.mixing.add(w.v, w.before, w.z, beta, cz0, sd, gamma)) {
                    w.mixing.mix(w.v, w.z, beta, cz0, sd, gamma);
                    if (coupled) mu = lambda - r * sd;
                }
            }
            const bool responded = coupled;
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
        if (hit >= 0) {
            const double t = search_along(s, w, t_max, hit, slope);
            if (t == 0.0) return Settle::stalled;
            count_step(s, w);
            leave_play_at_zero(s, w);
            continue;
        }
        // The margins move by the step over the patterns that the sweeps
        // have made, z + (the bias's step, less gamma) x_0, with no pass
        // over the columns.  A step that moves some margin further than the
        // model can be trusted (a direction of little curvature, such as two
        // columns that differ on a pattern or two) is not taken whole on the
        // strength of the slopes alone: it is shortened until Q falls.
        const double bias_step = centred ? (w.v[0] - w.base[0]) - gamma : w.v[0] - w.base[0];
        bool far = false;
        for (std::int32_t i = 0; i < M; ++i) {
            z[i] = bias_step * w.x0[i] + z[i];
            far |= !(std::fabs(z[i]) <= kTrustedMarginMove);
        }
        if (far) {
            const double t = search_along(s, w, 1.0, -1, slope);
            if (t == 0.0) return Settle::stalled;
            count_step(s, w);
            leave_play_at_zero(s, w);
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
