// The descent's sweeps (sweeps.h): the sums over the columns in play by
// lane, Anderson's mixing of the sweeps (mixing.h), and the sweeps
// themselves.
#include "fit/settle/sweeps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fit/kernels/sparse_kernels.h"

namespace tarnfit::settling {

namespace {

// The most sweeps of one descent step.
constexpr int kMaxSweeps = 500;

// Where pattern i lies in the sweeps' lane-major vectors (c, z and x_0 over
// the patterns): lane l's patterns l, l + 4, ... together from
// lanes.base[l], lane 0's followed by the last M mod 4 patterns.
std::int32_t lane_place(const LaneColumns& lanes, std::int32_t i) {
    if (i < lanes.whole) return lanes.base[i & 3] + (i >> 2);
    return lanes.base[0] + (lanes.whole >> 2) + (i - lanes.whole);
}

void set_lane_layout(LaneColumns& lanes, std::int32_t M) {
    if (lanes.M == M) return;
    lanes.M = M;
    lanes.whole = M & ~3;
    const std::int32_t q = lanes.whole >> 2;
    lanes.base[0] = 0;
    lanes.base[1] = q + (M - lanes.whole);
    lanes.base[2] = lanes.base[1] + q;
    lanes.base[3] = lanes.base[2] + q;
    lanes.base[4] = M;
}

// Column k of the sparse X in w.lanes, copied there on first use; returns
// the place of its lane ends.
std::size_t lane_column(const FitState& s, LaneColumns& lanes, std::int32_t k) {
    if (lanes.ends.empty()) lanes.ends.assign(5 * static_cast<std::size_t>(s.P), -1);
    const std::size_t e = 5 * static_cast<std::size_t>(k);
    if (lanes.ends[e] >= 0) return e;
    const std::int32_t M = s.M;
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        const auto col = sparse::column(s.sparse.values, rows, starts, k);
        const auto at = static_cast<std::int64_t>(lanes.at.size());
        lanes.ends[e] = at;
        // The rows ascend: those of the last M mod 4 patterns come last,
        // and go with lane 0.
        for (int l = 0; l < 4; ++l) {
            for (std::int64_t j = 0; j < col.n; ++j) {
                const auto i = static_cast<std::int32_t>(col.r[j]);
                const int lane = i < (M & ~3) ? (i & 3) : 0;
                if (lane != l) continue;
                lanes.at.push_back(lane_place(lanes, i));
                lanes.values.push_back(col.x[j]);
            }
            lanes.ends[e + l + 1] = static_cast<std::int64_t>(lanes.at.size());
        }
    });
    return e;
}

// Lane l of a dense column: its patterns' values x[l], x[l + 4], ... (and
// for lane 0 the last M mod 4), f(place, value) for each in order.
template <class F>
void for_dense_lane(const LaneColumns& lanes, const double* x, int l, F&& f) {
    const std::int32_t b = lanes.base[l];
    const std::int32_t q = lanes.whole >> 2;
    for (std::int32_t j = 0; j < q; ++j) f(b + j, x[4 * j + l]);
    if (l == 0)
        for (std::int32_t i = lanes.whole; i < lanes.M; ++i) f(b + q + (i - lanes.whole), x[i]);
}

// sum_i (c_i z_i) x_ik over the patterns, in the order of the dense sums
// (four partial sums, pattern i into sum i mod 4, the last M mod 4 into
// sum 0): the rate at which the model's gradient along weight k moves with
// the step z.  c and z lane-major.
double weighted_dot(const FitState& s, const Work& w, std::int32_t k, const double* c,
                    const double* z) {
    const LaneColumns& lanes = w.lanes;
    if (const double* x = s.column[k]) {
        const std::int32_t q = lanes.whole >> 2;
        const std::int32_t b0 = lanes.base[0], b1 = lanes.base[1], b2 = lanes.base[2], b3 = lanes.base[3];
        double p0 = 0.0, p1 = 0.0, p2 = 0.0, p3 = 0.0;
        for (std::int32_t j = 0; j < q; ++j) {
            p0 = (c[b0 + j] * z[b0 + j]) * x[4 * j] + p0;
            p1 = (c[b1 + j] * z[b1 + j]) * x[4 * j + 1] + p1;
            p2 = (c[b2 + j] * z[b2 + j]) * x[4 * j + 2] + p2;
            p3 = (c[b3 + j] * z[b3 + j]) * x[4 * j + 3] + p3;
        }
        for (std::int32_t i = lanes.whole; i < lanes.M; ++i) {
            const std::int32_t at = b0 + q + (i - lanes.whole);
            p0 = (c[at] * z[at]) * x[i] + p0;
        }
        return (p0 + p1) + (p2 + p3);
    }
    const std::int64_t* end = &lanes.ends[5 * static_cast<std::size_t>(k)];
    const std::int32_t* r = lanes.at.data();
    const double* x = lanes.values.data();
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
double weighted_dot_and_bias(const FitState& s, const Work& w, std::int32_t k, const double* c,
                             const double* z, const double* x0, double& h0) {
    const LaneColumns& lanes = w.lanes;
    double p[4], q[4];
    if (const double* x = s.column[k]) {
        for (int l = 0; l < 4; ++l) {
            double pl = 0.0, ql = 0.0;
            for_dense_lane(lanes, x, l, [&](std::int32_t at, double v) {
                pl = (c[at] * z[at]) * v + pl;
                ql = (c[at] * x0[at]) * v + ql;
            });
            p[l] = pl;
            q[l] = ql;
        }
    } else {
        const std::int64_t* end = &lanes.ends[5 * static_cast<std::size_t>(k)];
        const std::int32_t* r = lanes.at.data();
        const double* xs = lanes.values.data();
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

// z_i = delta x_ik + z_i for every pattern (z lane-major).  The rows a
// sparse column skips would add a zero to a z_i that is never -0, which
// leaves it as it is.
void add_column(const FitState& s, const Work& w, std::int32_t k, double delta, double* z) {
    const LaneColumns& lanes = w.lanes;
    if (const double* x = s.column[k]) {
        for (int l = 0; l < 4; ++l)
            for_dense_lane(lanes, x, l, [&](std::int32_t at, double v) { z[at] = delta * v + z[at]; });
        return;
    }
    const std::int64_t* end = &lanes.ends[5 * static_cast<std::size_t>(k)];
    const std::int32_t* r = lanes.at.data();
    const double* x = lanes.values.data();
    for (std::int64_t j = end[0], e = end[4]; j < e; ++j) z[r[j]] = delta * x[j] + z[r[j]];
}

SweepEnd sweep(FitState& s, Work& w, const SweepModel& md) {
    SweepCopy& me = w.sweeper;
    const std::int32_t M = s.M;
    const std::int32_t n = static_cast<std::int32_t>(w.idx.size());
    const double* c = w.lane_c.data();
    const double* x0 = w.lane_x0.data();
    double* z = w.lane_z.data();
    const double lambda = md.lambda, r = md.r;
    const bool centred = s.centre != nullptr;
    auto clear_z = [&] { std::fill(z, z + M, 0.0); };

    me.v.assign(w.base.begin(), w.base.end());
    me.h0.resize(static_cast<std::size_t>(n));
    double inner_aim = md.inner_aim;
    clear_z();
    // The bias's own coordinate: its model slope is cz0 + beta h00 -
    // grad_0, with the bias's part of the step kept apart from z (z + beta
    // x_0 is the step over the patterns) so that moving it costs nothing.
    const double h00 = s.curv[0];
    const double g0 = s.grad[0];
    double beta = 0.0, cz0 = 0.0, gamma = 0.0;
    bool coupled = r > 0.0 && !md.hold;
    double mu = lambda, sd = 0.0, least = HUGE_VAL;
    int rising = 0;
    // Full sweeps, each mixed with those before it; a sweep ends the
    // descent where its slopes are all within the aim.
    me.mixing.clear();
    for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
        me.before.assign(me.v.begin(), me.v.end());
        // The bias first: its slope moves only with its own coordinate,
        // since each other weight moves along a direction that keeps it.
        double slope0 = cz0 + beta * h00 - g0;
        double residual = std::fabs(slope0);
        if (h00 > 0.0) {
            const double delta = -slope0 / h00;
            beta += delta;
            me.v[0] += delta;
            slope0 = cz0 + beta * h00 - g0;
        }
        {
            for (std::int32_t a = 1; a < n; ++a) {
                const std::int32_t k = w.idx[a];
                const double h = s.curv[k];
                if (!(h > 0.0)) continue;
                const double sa = w.sign[a];
                // (X' C z)_a, and in the first sweep h0_a = (X' C x_0)_a with it.
                double dot = sweep == 0 ? weighted_dot_and_bias(s, w, k, c, z, x0, me.h0[a])
                                        : weighted_dot(s, w, k, c, z);
                const double mk = column_centre(s, k);
                if (sweep == 0 && mk != 0.0) me.h0[a] = me.h0[a] - mk * h00;
                const double h0 = me.h0[a];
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
                    me.v[a] += delta;
                    add_column(s, w, k, delta, z);
                    cz0 = delta * h0 + cz0;
                    gamma = delta * mk + gamma;
                    if (m != 0.0) {
                        beta -= m * delta;
                        me.v[0] -= m * delta;
                    }
                    slope0 = cz0 + beta * h00 - g0;
                    if (coupled) {
                        sd = sa * delta + sd;
                        mu = lambda - r * sd;
                    }
                }
            }
        }
        if (residual <= inner_aim) {
            // Which weight reaches zero first decides the path: where
            // the step would carry one across, the model is solved to
            // the end before the step is taken.
            bool crosses = false;
            for (std::int32_t a = 1; a < n && !crosses; ++a) crosses = me.v[a] * w.base[a] <= 0.0;
            if (!crosses || inner_aim <= md.tight_aim) break;
            inner_aim = md.tight_aim;
        }
        if (residual < least) {
            least = residual;
            rising = 0;
        } else if (++rising % 3 == 0) {
            // The mixing, which need not lower the slopes at every
            // sweep, starts afresh where they have not fallen for three.
            me.mixing.clear();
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
            me.v.assign(w.base.begin(), w.base.end());
            clear_z();
            me.mixing.clear();
            continue;
        }
        if (me.mixing.add(me.v, me.before, z, M, beta, cz0, sd, gamma)) {
            me.mixing.mix(me.v, z, M, beta, cz0, sd, gamma);
            if (coupled) mu = lambda - r * sd;
        }
    }
    return SweepEnd{gamma, coupled};
}

}  // namespace

bool Mixing::add(const std::vector<double>& v, const std::vector<double>& before, const double* z,
                 std::int32_t M, double beta, double cz0, double sd, double gamma) {
    Sweep next;
    if (kept.size() == static_cast<std::size_t>(kMixDepth) + 1) {
        next = std::move(kept.front());
        kept.erase(kept.begin());
    }
    next.v.assign(v.begin(), v.end());
    next.f.resize(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) next.f[i] = v[i] - before[i];
    next.z.assign(z, z + M);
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

void Mixing::mix(std::vector<double>& v, double* z, std::int32_t M, double& beta, double& cz0,
                 double& sd, double& gamma) const {
    // Sweep by sweep (each sum from 0, in the kept order), so that the loops
    // stream.
    const std::size_t n = v.size();
    for (std::size_t j = 0; j < kept.size(); ++j) {
        const double* const x = kept[j].v.data();
        const double* const y = kept[j].z.data();
        const double aj = a[j];
        if (j == 0) {
            for (std::size_t e = 0; e < n; ++e) v[e] = aj * x[e] + 0.0;
            for (std::int32_t i = 0; i < M; ++i) z[i] = aj * y[i] + 0.0;
        } else {
            for (std::size_t e = 0; e < n; ++e) v[e] = aj * x[e] + v[e];
            for (std::int32_t i = 0; i < M; ++i) z[i] = aj * y[i] + z[i];
        }
    }
    auto scalar = [&](double Sweep::*field) {
        double sum = 0.0;
        for (std::size_t j = 0; j < kept.size(); ++j) sum = a[j] * (kept[j].*field) + sum;
        return sum;
    };
    beta = scalar(&Sweep::beta);
    cz0 = scalar(&Sweep::cz0);
    sd = scalar(&Sweep::sd);
    gamma = scalar(&Sweep::gamma);
}

SweepEnd run_sweeps(FitState& s, Work& w, const SweepModel& model) {
    const std::int32_t n = static_cast<std::int32_t>(w.idx.size());
    const std::int32_t M = s.M;
    LaneColumns& lanes = w.lanes;
    set_lane_layout(lanes, M);
    w.z.resize(static_cast<std::size_t>(M));
    w.lane_z.resize(static_cast<std::size_t>(M));
    w.lane_c.resize(static_cast<std::size_t>(M));
    if (w.lane_x0.size() != static_cast<std::size_t>(M)) {
        w.x0.assign(static_cast<std::size_t>(M), 0.0);
        if (const double* x = s.column[0]) {
            std::copy(x, x + M, w.x0.begin());
        } else {
            sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
                const auto col = sparse::column(s.sparse.values, rows, starts, 0);
                for (std::int64_t j = 0; j < col.n; ++j) w.x0[col.r[j]] = col.x[j];
            });
        }
        w.lane_x0.resize(static_cast<std::size_t>(M));
        for (std::int32_t i = 0; i < M; ++i) w.lane_x0[lane_place(lanes, i)] = w.x0[i];
    }
    for (std::int32_t i = 0; i < M; ++i) w.lane_c[lane_place(lanes, i)] = s.factor_c[i];
    for (std::int32_t a = 1; a < n; ++a)
        if (s.column[w.idx[a]] == nullptr) lane_column(s, lanes, w.idx[a]);
    const SweepEnd end = sweep(s, w, model);
    w.v.assign(w.sweeper.v.begin(), w.sweeper.v.end());
    for (std::int32_t i = 0; i < M; ++i) w.z[i] = w.lane_z[lane_place(lanes, i)];
    return end;
}

}  // namespace tarnfit::settling
