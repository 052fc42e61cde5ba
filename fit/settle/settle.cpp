#include "fit/settle/settle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "fit/method/derivatives.h"
#include "fit/kernels/kernels.h"
#include "fit/method/optimise_weight.h"
#include "fit/method/run_fit.h"
#include "fit/method/select_weight.h"
#include "fit/kernels/sparse_kernels.h"
#include "fit/kernels/thread_pool.h"
#include "progress/progress.h"

namespace tarnfit {

namespace {

// Newton's steps aim this far below TOL; the method's own check against
// TOL follows them.  Measured on a dense synthetic set (10000 x 1000, 670
// weights at the end): a fifth fewer steps than at 0.01, on the same path.
constexpr double kAim = 0.5;
// Two states with no weight in play are the same where their lambda agree
// within this share of TOL (or to about 12 digits).
constexpr double kSameLambda = 0.01;
constexpr int kMaxStepsPerSettle = 200;
// Steps that give up once the worst violation has not fallen for this many
// of them (rounding has the last word, or TOL is out of reach), and the
// single-weight passes made before steps are tried again.
constexpr int kMaxStepsWithoutGain = 3;
constexpr int kPassesBetweenTries = 20;
// One weight beside the bias: the method's own passes, until this many of
// them have not settled it and its last kAwayPasses passes have each moved
// it further from zero; then settle_away.
constexpr int kPassesBeforeAway = 100;
constexpr int kAwayPasses = 3;
// Sufficient decrease of Q along a step, and the most halvings of a step.
constexpr double kArmijo = 1e-4;
constexpr int kMaxHalvings = 50;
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
// The descent mixes each sweep's result with those of this many sweeps
// before (Anderson's mixing).  Measured on the Debian set: a quarter fewer
// column values read than sweeps over the weights whose slope is far off
// between full sweeps, and any depth from 1 to 5 reads about as many.
constexpr int kMixDepth = 2;
// Between epochs the weights in play are first settled to within this share
// of lambda (where the columns in play hold at least 1 / kLoosePays of X's
// values), and the choice of the next weight is trusted when it leads by
// kSureMargin times that (see sure_choice); a choice in doubt settles them
// kTighten as far again, down to TOL.
constexpr double kLooseShare = 1e-3;
constexpr double kLoosePays = 8.0;
constexpr double kSureMargin = 2.0;
constexpr double kTighten = 0.1;
// Newton's steps make their factor afresh about once in this many (measured
// on dense synthetic sets of some hundreds of weights in play).
constexpr double kStepsPerFactor = 20.0;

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

// sum_i (c_i z_i) x_ik over the patterns, in the order of Partials: the
// rate at which the model's gradient along weight k moves with the step z =
// X d (descent below).
double weighted_dot(const FitState& s, std::int32_t k, const double* c, const double* z) {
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
    double h = 0.0;
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        const auto col = sparse::column(s.sparse.values, rows, starts, k);
        // The rows ascend: those of the last M mod 4 patterns come last.
        std::int64_t end = col.n;
        while (end > 0 && col.r[end - 1] >= (M & ~3)) --end;
        double p[4] = {0.0, 0.0, 0.0, 0.0};
        for (std::int64_t j = 0; j < end; ++j) {
            const auto i = col.r[j];
            p[i & 3] = (c[i] * z[i]) * col.x[j] + p[i & 3];
        }
        for (std::int64_t j = end; j < col.n; ++j) {
            const auto i = col.r[j];
            p[0] = (c[i] * z[i]) * col.x[j] + p[0];
        }
        h = (p[0] + p[1]) + (p[2] + p[3]);
    });
    return h;
}

// weighted_dot, and h0 = sum_i (c_i x0_i) x_ik, the same sum with the bias's
// column for z, in one sweep over the column: the bits of two weighted_dot.
double weighted_dot_and_bias(const FitState& s, std::int32_t k, const double* c, const double* z,
                             const double* x0, double& h0) {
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
        sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
            const auto col = sparse::column(s.sparse.values, rows, starts, k);
            // The rows ascend: those of the last M mod 4 patterns come last.
            for (std::int64_t j = 0; j < col.n; ++j) {
                const auto i = col.r[j];
                const int l = i < (M & ~3) ? static_cast<int>(i & 3) : 0;
                p[l] = (c[i] * z[i]) * col.x[j] + p[l];
                q[l] = (c[i] * x0[i]) * col.x[j] + q[l];
            }
        });
    }
    h0 = (q[0] + q[1]) + (q[2] + q[3]);
    return (p[0] + p[1]) + (p[2] + p[3]);
}

// z_i = delta x_ik + z_i for every pattern.  The rows a sparse column skips
// would add a zero to a z_i that is never -0, which leaves it as it is.
void add_column(const FitState& s, std::int32_t k, double delta, double* z) {
    if (const double* x = s.column[k]) {
        for (std::int32_t i = 0; i < s.M; ++i) z[i] = delta * x[i] + z[i];
        return;
    }
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        const auto col = sparse::column(s.sparse.values, rows, starts, k);
        for (std::int64_t j = 0; j < col.n; ++j) {
            const auto i = col.r[j];
            z[i] = delta * col.x[j] + z[i];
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

enum class Settle { settled, stalled, interrupted, limit };

// Anderson's mixing of the descent's sweeps.  A sweep is a map from the
// model's weights to new ones, linear where the model is quadratic; its
// slow modes (weights that pull against each other, the bias, lambda's
// response) make the plain sweeps converge slowly.  After each sweep the
// point taken is the combination sum_j a_j g_j (sum_j a_j = 1) of the last
// sweeps' results g_j whose changes f_j (result less start) combine to the
// least sum of squares: on a linear map the steps of GMRES.  Each result is
// kept with everything the descent carries that is linear in the weights
// (the step over the patterns z, the bias's step, x_0' C z, and s' d), so
// that the combination is consistent in all of them.
struct Mixing {
    struct Sweep {
        std::vector<double> v, f, z;
        double beta = 0.0, cz0 = 0.0, sd = 0.0, gamma = 0.0;
    };
    std::vector<Sweep> kept;  // oldest first, at most kMixDepth + 1
    std::vector<double> gram, a;

    void clear() { kept.clear(); }

    // Keeps the result of the sweep that started at `before`, then returns
    // the combination's coefficients in `a`: false while there is one
    // result only, and where the least squares are out of reach (which
    // starts the mixing afresh).
    bool add(const std::vector<double>& v, const std::vector<double>& before,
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

    // The combination sum_j a_j x_j of every kept quantity, into the
    // descent's own.
    void mix(std::vector<double>& v, std::vector<double>& z, double& beta, double& cz0,
             double& sd, double& gamma) const {
        auto vector = [&](std::vector<double>& out, std::vector<double> Sweep::*field) {
            for (std::size_t e = 0; e < out.size(); ++e) {
                double sum = 0.0;
                for (std::size_t j = 0; j < kept.size(); ++j) sum = a[j] * (kept[j].*field)[e] + sum;
                out[e] = sum;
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
    std::vector<double> h0;    // descent: (X' C x_0)_a for the weights in play
    std::vector<double> x0;    // the bias's column, every pattern
    std::vector<double> before;       // descent: the model's weights before a sweep
    Mixing mixing;                    // descent: the sweeps to mix
    std::vector<std::int64_t> nonzeros;  // each column's non-zero values, -1 until counted
    std::int64_t all_nonzeros = -1;      // X's, -1 until counted
    std::int32_t steps_left = kSettleStepsPerEpoch;
    // One weight beside the bias: the passes made on it since it came into
    // play alone, and how many of the last in a row moved it away from zero.
    std::int32_t single = -1;
    std::int32_t single_passes = 0, away_passes = 0;
};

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
        add_column(s, 0, 1.0, w.x0.data());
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
        double inner_aim = std::fmax(0.5 * aim, kForcing * worst);
        double* z = w.z.data();
        std::fill(w.z.begin(), w.z.end(), 0.0);
        w.h0.resize(nn);
        // The bias's own coordinate: its model slope is cz0 + beta h00 -
        // grad_0, with the bias's part of the step kept apart from z (z + beta
        // x_0 is the step over the patterns) so that moving it costs nothing.
        const double h00 = s.curv[0];
        const double g0 = s.grad[0];
        double beta = 0.0, cz0 = 0.0;
        // Centred columns (sparse X): z holds the step of their stored
        // values alone, and gamma the multiple of x_0 that the step of the
        // whole columns lies below it; cz0 is that of the whole columns.
        const bool centred = s.centre != nullptr;
        double gamma = 0.0;
        bool coupled = r > 0.0;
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
                double dot = sweep == 0 ? weighted_dot_and_bias(s, k, c, z, w.x0.data(), w.h0[a])
                                        : weighted_dot(s, k, c, z);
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
                    add_column(s, k, delta, z);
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
        double slope = 0.0;
        for (std::int32_t a = 0; a < n; ++a) {
            w.d[a] = w.v[a] - w.base[a];
            slope = w.gQ[a] * w.d[a] + slope;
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
        // over the columns.
        for (std::int32_t a = 0; a < n; ++a) s.alpha[w.idx[a]] = w.v[a];
        const double bias_step = centred ? (w.v[0] - w.base[0]) - gamma : w.v[0] - w.base[0];
        for (std::int32_t i = 0; i < M; ++i) z[i] = bias_step * w.x0[i] + z[i];
        move_margins(s, z);
        s.E_w = penalty_total(s);  // N still counts a weight that reached zero
        count_step(s, w);
        judged = worst;
    }
    return Settle::stalled;
}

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

    Work w;
    std::vector<Visit> seen;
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

        // Settled: the method's end where no zero weight qualifies.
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
