// Newton's steps of the settled driver: the dense system of the weights in
// play, X_A' C X_A, its Cholesky factor carried from step to step and epoch
// to epoch, and the steps on Q it gives.
#include "fit/settle/settle_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "fit/kernels/kernels.h"
#include "fit/kernels/sparse_kernels.h"
#include "fit/kernels/thread_pool.h"

namespace tarnfit::settling {

namespace {

// ---------------------------------------------------------------------------
// X itself is read here only (everything else goes through the engine's
// functions), so that another layout of X needs another form of this alone.

// Sums over the patterns in four partial sums, pattern i into sum i mod 4
// and the last M mod 4 patterns into sum 0, added as (s0 + s1) + (s2 + s3):
// the order of the dense kernels (weighted_gram_rows).  A sum over the
// stored rows of a sparse column adds its terms in that same order, and the
// rows it skips add only zeros there, so that sparse X gives the bits of
// dense X.
struct Partials {
    std::int32_t M4;  // M rounded down to a multiple of 4
    double p[4] = {0.0, 0.0, 0.0, 0.0};
    explicit Partials(std::int32_t M) : M4(M & ~3) {}
    void add(std::int64_t i, double v) {
        double& q = p[i < M4 ? (i & 3) : 0];
        q = v + q;
    }
    double total() const { return (p[0] + p[1]) + (p[2] + p[3]); }
};

// sum_i y_i x_i in that order.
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
// b <= a, each element as y_i = x_ai c_i, then the sum of y_i x_bi in the
// order of Partials (dense X: the kernel's tiles, with these very sums).
// Each element is made by one thread alone: the bits depend on neither the
// thread count nor the machine.  y is kGramRows * M scratch doubles for
// dense X; M, left all zero, for sparse X.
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
                double h;
                if (xb == nullptr) {
                    const auto cb = sparse::column(s.sparse.values, rows, starts, kb);
                    Partials p(M);
                    for (std::int64_t j = 0; j < cb.n; ++j) p.add(cb.r[j], y[cb.r[j]] * cb.x[j]);
                    h = p.total();
                } else if (xa == nullptr) {
                    Partials p(M);
                    for (std::int64_t j = 0; j < ca.n; ++j) p.add(ca.r[j], y[ca.r[j]] * xb[ca.r[j]]);
                    h = p.total();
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

// The system of centred columns (FitState::centre) from that of their stored
// values: with column a = x_a - m_a x_0 and idx[0] the bias (m = 0),
//     sum (x_a - m_a x_0) c (x_b - m_b x_0)
//         = H_ab - m_b H_a0 - m_a H_b0 + m_a m_b H_00,
// H the sums over the stored values.  `first` receives H_b0 for each b.
void centre_system(const FitState& s, const std::int32_t* idx, std::int32_t n, double* H,
                   std::vector<double>& first) {
    const auto nn = static_cast<std::size_t>(n);
    first.resize(nn);
    for (std::int32_t b = 0; b < n; ++b) first[b] = H[static_cast<std::size_t>(b) * nn];
    for (std::int32_t a = 1; a < n; ++a) {
        const double ma = s.centre[idx[a]];
        for (std::int32_t b = 0; b <= a; ++b) {
            const double mb = s.centre[idx[b]];
            double& h = H[static_cast<std::size_t>(a) * nn + b];
            h = ((h - mb * first[a]) - ma * first[b]) + ma * mb * first[0];
        }
    }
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

// A fresh factor of G for the weights in play at the present C: its
// products on the record's threads, then Cholesky's factor, with a ridge on
// the diagonal where G is singular to working precision.
bool build_factor(FitState& s, Work& w) {
    const std::int32_t n = static_cast<std::int32_t>(w.idx.size());
    const auto nn = static_cast<std::size_t>(n);
    derivative_factors(s.t, s.odds, s.M, s.factor_g, s.factor_c);
    w.f_c.assign(s.factor_c, s.factor_c + s.M);
    w.H.resize(nn * nn);
    weighted_gram(s, w.idx.data(), n, s.factor_c, w.H.data(), w.y);
    if (s.centre != nullptr) centre_system(s, w.idx.data(), n, w.H.data(), w.f_first);
    w.f_L = w.H;
    bool ok = cholesky(w.f_L.data(), n);
    double largest = 0.0;
    for (std::int32_t a = 0; a < n; ++a) largest = std::fmax(largest, w.H[static_cast<std::size_t>(a) * n + a]);
    double ridge = 0.0;
    for (int attempt = 0; !ok && attempt < 12; ++attempt) {
        ridge = ridge == 0.0 ? 1e-12 * (largest > 0.0 ? largest : 1.0) : ridge * 100.0;
        w.f_L = w.H;
        for (std::int32_t a = 0; a < n; ++a) w.f_L[static_cast<std::size_t>(a) * n + a] += ridge;
        ok = cholesky(w.f_L.data(), n);
    }
    w.f_idx = w.idx;
    w.f_stride = n;
    w.f_ridge = ridge;
    w.f_valid = ok;
    return ok;
}

// Adds weight k to the factor: the new row of G at the factor's own C (one
// row of products), then the factor's new row by forward substitution.
// False where G with it is singular to working precision.
bool extend_factor(FitState& s, Work& w, std::int32_t k) {
    const std::int32_t n = static_cast<std::int32_t>(w.f_idx.size());
    const auto n1 = static_cast<std::size_t>(n) + 1;
    w.f_idx.push_back(k);
    w.H.resize(n1 * n1);
    w.y.assign(static_cast<std::size_t>(s.is_sparse ? 1 : kGramRows) * s.M, 0.0);
    system_rows(s, w.f_idx.data(), n + 1, n, n + 1, w.f_c.data(), w.H.data(), w.y.data());
    double* h = w.H.data() + static_cast<std::size_t>(n) * n1;
    if (s.centre != nullptr) {
        // The new row of the centred system (centre_system), the factor's
        // first weight being the bias.
        const double h0 = h[0];
        w.f_first.push_back(h0);
        const double mn = s.centre[k];
        for (std::int32_t b = 0; b <= n; ++b) {
            const double mb = s.centre[w.f_idx[b]];
            h[b] = ((h[b] - mb * h0) - mn * w.f_first[b]) + mn * mb * w.f_first[0];
        }
    }
    if (w.f_stride < n + 1) {
        // Room for more rows: the factor laid out again at a wider stride.
        const std::int32_t wider = std::max(n + 1, 2 * w.f_stride);
        std::vector<double> L(static_cast<std::size_t>(wider) * wider, 0.0);
        for (std::int32_t r = 0; r < n; ++r)
            for (std::int32_t q = 0; q <= r; ++q)
                L[static_cast<std::size_t>(r) * wider + q] = w.f_L[static_cast<std::size_t>(r) * w.f_stride + q];
        w.f_L.swap(L);
        w.f_stride = wider;
    }
    const auto stride = static_cast<std::size_t>(w.f_stride);
    double* row = w.f_L.data() + static_cast<std::size_t>(n) * stride;
    double sum = 0.0;
    for (std::int32_t r = 0; r < n; ++r) {
        const double* Lr = w.f_L.data() + static_cast<std::size_t>(r) * stride;
        double v = h[r];
        for (std::int32_t q = 0; q < r; ++q) v -= Lr[q] * row[q];
        row[r] = v / Lr[r];
        sum = row[r] * row[r] + sum;
    }
    const double diag = h[n] + w.f_ridge;
    const double d = diag - sum;
    if (!(d > 1e-13 * std::fabs(diag)) || !(d > 0.0)) return false;
    row[n] = std::sqrt(d);
    return true;
}

// x = G^-1 b by the factor.
void factor_solve(const Work& w, const double* b, double* x) {
    const auto n = static_cast<std::int32_t>(w.f_idx.size());
    const auto stride = static_cast<std::size_t>(w.f_stride);
    const double* L = w.f_L.data();
    for (std::int32_t i = 0; i < n; ++i) {
        const double* ri = L + static_cast<std::size_t>(i) * stride;
        double v = b[i];
        for (std::int32_t k = 0; k < i; ++k) v -= ri[k] * x[k];
        x[i] = v / ri[i];
    }
    for (std::int32_t i = n - 1; i >= 0; --i) {
        double v = x[i];
        for (std::int32_t k = i + 1; k < n; ++k) v -= L[static_cast<std::size_t>(k) * stride + i] * x[k];
        x[i] = v / L[static_cast<std::size_t>(i) * stride + i];
    }
}

// Makes the factor serve the weights in play: the carried one, with a row
// for each weight that came in, unless `fresh` or a weight has left; else
// one made afresh.  False where no factor can be had.  `carried` says
// which.
bool ready_factor(FitState& s, Work& w, bool fresh, bool& carried) {
    const auto n = static_cast<std::int32_t>(w.idx.size());
    if (w.at.size() != static_cast<std::size_t>(s.P)) w.at.assign(static_cast<std::size_t>(s.P), -1);
    for (const std::int32_t k : w.at_set) w.at[k] = -1;
    for (std::int32_t a = 0; a < n; ++a) w.at[w.idx[a]] = a;
    w.at_set = w.idx;
    carried = w.f_valid && !fresh && static_cast<std::int32_t>(w.f_idx.size()) <= n;
    if (carried) {
        std::vector<char> in_factor(static_cast<std::size_t>(n), 0);
        for (const std::int32_t k : w.f_idx) {
            if (w.at[k] < 0) {
                carried = false;  // a weight has left play
                break;
            }
            in_factor[w.at[k]] = 1;
        }
        for (std::int32_t a = 0; carried && a < n; ++a)
            if (!in_factor[a] && !extend_factor(s, w, w.idx[a])) carried = false;
    }
    if (carried) return true;
    return build_factor(s, w);
}

// Newton's step d (in idx's order) on the model of Q on the present
// orthant, Hessian G - r s s' with r = N / E_w^2: by Sherman and Morrison
// from two solves with G's factor, where G - r s s' is positive definite;
// else the step of G alone (lambda held).
void factor_step(const FitState& s, Work& w) {
    const auto n = static_cast<std::int32_t>(w.idx.size());
    const auto nn = static_cast<std::size_t>(n);
    w.f_g.resize(nn);
    w.f_s.resize(nn);
    w.f_u.resize(nn);
    w.f_v.resize(nn);
    for (std::int32_t p = 0; p < n; ++p) {
        const std::int32_t a = w.at[w.f_idx[p]];
        w.f_g[p] = w.gQ[a];
        w.f_s[p] = w.sign[a];
    }
    factor_solve(w, w.f_g.data(), w.f_u.data());
    double scale = 0.0;
    if (s.N > 0) {
        const double r = s.N / (s.E_w * s.E_w);
        factor_solve(w, w.f_s.data(), w.f_v.data());
        double sv = 0.0, su = 0.0;
        for (std::int32_t p = 0; p < n; ++p) {
            sv = w.f_s[p] * w.f_v[p] + sv;
            su = w.f_s[p] * w.f_u[p] + su;
        }
        const double denom = 1.0 - r * sv;
        if (denom > 1e-12) scale = r * su / denom;
    }
    for (std::int32_t p = 0; p < n; ++p)
        w.d[w.at[w.f_idx[p]]] = -(scale != 0.0 ? w.f_u[p] + scale * w.f_v[p] : w.f_u[p]);
}

}  // namespace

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
    bool last_carried = false, last_full = false;
    double last_worst = HUGE_VAL;
    for (int step = 0; step < kMaxStepsPerSettle; ++step) {
        if (w.steps_left <= 0) return Settle::limit;
        if (asked_to_stop(s)) return Settle::interrupted;
        restate_penalty(s);
        const double worst = in_play_gradient(s, w);
        if (!(worst > aim)) return Settle::settled;
        if (worst < best) {
            best = worst;
            without_gain = 0;
        } else if (!reached_zero && ++without_gain >= kMaxStepsWithoutGain) {
            return Settle::stalled;
        }

        // The carried factor serves (a chord step, which costs one refresh
        // instead of the |A| x |A| products) unless the last step it gave
        // was shortened or cut the worst violation less than fourfold.
        const bool fresh = last_carried && !(last_full && worst <= 0.25 * last_worst);
        bool carried = false;
        if (!ready_factor(s, w, fresh, carried)) return Settle::stalled;
        const std::int32_t n = static_cast<std::int32_t>(w.idx.size());
        double slope = 0.0;
        // The step of the factor at hand, and its slope along Q.
        auto take_step = [&]() {
            factor_step(s, w);
            slope = 0.0;
            for (std::int32_t a = 0; a < n; ++a) slope = w.gQ[a] * w.d[a] + slope;
        };
        // The step again from a fresh factor; false where none can be had.
        auto take_fresh_step = [&]() {
            if (!build_factor(s, w)) return false;
            carried = false;
            take_step();
            return true;
        };
        take_step();
        if (!(slope < 0.0) && carried && !take_fresh_step()) return Settle::stalled;
        if (!(slope < 0.0)) return Settle::stalled;

        // The longest step that keeps every sign: the first weight to reach
        // zero.  Which weight that is decides the path, so it is judged on
        // the step of a fresh factor.
        double t_max = 1.0;
        std::int32_t hit = -1;
        for (int attempt = 0; attempt < 2; ++attempt) {
            t_max = 1.0;
            hit = -1;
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
            if (hit < 0 || !carried) break;
            if (!take_fresh_step() || !(slope < 0.0)) return Settle::stalled;
        }
        last_worst = worst;
        last_carried = carried;

        for (std::int32_t a = 0; a < n; ++a) w.base[a] = s.alpha[w.idx[a]];
        const double t = search_along(s, w, t_max, hit, slope);
        last_full = t == 1.0;
        if (t == 0.0) return Settle::stalled;
        count_step(s, w);
        reached_zero = leave_play_at_zero(s, w);
    }
    return Settle::stalled;
}

}  // namespace tarnfit::settling
