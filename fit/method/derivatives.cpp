#include "fit/method/derivatives.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "fit/kernels/kernels.h"
#include "fit/kernels/sparse_kernels.h"
#include "fit/kernels/thread_pool.h"

namespace tarnfit {

namespace {

// Sparse sums over at least this many stored values are split over the
// threads, by columns (each column's sums stay whole, on one thread).
constexpr std::int64_t kMinThreadedSparse = 1 << 17;
constexpr int kMaxParts = 64;

// The sparse columns idx[0..n), all of ones or all not: grad (and curv when
// curv is not null) on this thread, with the dense column of ones `dense`
// (if any) in the same sweep.
void sparse_sums(const FitState& s, std::int32_t* idx, std::int32_t n, bool ones, double* curv,
                 const sparse::DenseOnes& dense = sparse::DenseOnes{}) {
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        if (ones)
            sparse::refresh_binary_columns(rows, starts, idx, n, s.M, s.factor_g, s.factor_c,
                                           s.grad, curv, dense, s.centre);
        else
            sparse::refresh_columns(s.sparse.values, rows, starts, idx, n, s.M, s.factor_g,
                                    s.factor_c, s.grad, curv, dense, s.centre);
    });
}

struct SparseJob {
    const FitState* s;
    std::int32_t* idx;
    bool ones;
    double* curv;
    std::int32_t bounds[kMaxParts + 1];  // part p takes idx[bounds[p] .. bounds[p+1])
};

void sparse_part(void* data, int part, int) {
    auto& j = *static_cast<SparseJob*>(data);
    const std::int32_t b = j.bounds[part], e = j.bounds[part + 1];
    if (e > b) sparse_sums(*j.s, j.idx + b, e - b, j.ones, j.curv);
}

// The stored values of the columns idx[0..n).
std::int64_t stored_values(const FitState& s, const std::int32_t* idx, std::int32_t n) {
    std::int64_t total = 0;
    sparse::with_indices(s.sparse, [&](auto, auto starts) {
        for (std::int32_t j = 0; j < n; ++j)
            total += static_cast<std::int64_t>(starts[idx[j] + 1]) -
                     static_cast<std::int64_t>(starts[idx[j]]);
    });
    return total;
}

// Into how many parts sparse_sums_threaded splits the columns idx[0..n): 1
// where there are too few stored values for the pool's threads.
int sparse_parts(const FitState& s, const std::int32_t* idx, std::int32_t n) {
    int parts = pool_threads(s.pool);
    if (parts > kMaxParts) parts = kMaxParts;
    if (parts <= 1 || n < parts || stored_values(s, idx, n) < kMinThreadedSparse) return 1;
    return parts;
}

// sparse_sums, with the columns split over the pool's threads into runs of
// about equal numbers of stored values when there are enough of them
// (sparse_parts); a dense column is summed only where they are not split.
void sparse_sums_threaded(const FitState& s, std::int32_t* idx, std::int32_t n, bool ones,
                          double* curv, const sparse::DenseOnes& dense = sparse::DenseOnes{}) {
    const int parts = sparse_parts(s, idx, n);
    if (parts <= 1) {
        sparse_sums(s, idx, n, ones, curv, dense);
        return;
    }
    const std::int64_t total = stored_values(s, idx, n);
    SparseJob job{&s, idx, ones, curv, {}};
    sparse::with_indices(s.sparse, [&](auto, auto starts) {
        std::int64_t sum = 0;
        int p = 1;
        job.bounds[0] = 0;
        for (std::int32_t j = 0; j < n && p < parts; ++j) {
            sum += static_cast<std::int64_t>(starts[idx[j] + 1]) -
                   static_cast<std::int64_t>(starts[idx[j]]);
            while (p < parts && sum * parts >= total * p) job.bounds[p++] = j + 1;
        }
        while (p <= parts) job.bounds[p++] = n;
    });
    pool_run(s.pool, parts, sparse_part, &job);
}

// The factors of the current odds, made only when they are not at hand.
void make_factors(FitState& s) {
    if (s.factors_current) return;
    derivative_factors(s.t, s.odds, s.M, s.factor_g, s.factor_c);
    s.factors_current = true;
}

// Centred columns (FitState::centre): column k is x_k - m_k, x_0 = 1 the
// column of the bias.  Its sums come from those of its stored values and of
// every pattern's factors:
//     grad_k = sum x_k fg - m_k sum fg,
//     curv_k = sum x_k (x_k - 2 m_k) fc + m_k^2 sum fc,
// the first sums over the stored values, which the sparse kernels make.

// sum fg and sum fc over every pattern (those of the bias's column of ones),
// from the factors.
struct FirstSums {
    double g = 0.0, c = 0.0;
};

FirstSums first_sums(const FitState& s) {
    FirstSums f;
    const std::int32_t zero = 0;
    double g[1], c[1];
    refresh_columns(s.column, &zero, 1, s.M, s.factor_g, s.factor_c, g, c);
    f.g = g[0];
    f.c = c[0];
    return f;
}

// grad (and curv, where with_curv) of the centred columns among idx[0..n)
// from the sums over their stored values in grad and curv; the bias's own,
// where idx holds it, are those of every pattern.
void centre_sums(FitState& s, const std::int32_t* idx, std::int32_t n, bool with_curv) {
    if (s.centre == nullptr) return;
    // The bias's own sums are at hand where the list holds it (a dense
    // column gets both) or its last search step made them.
    bool any = false, first = s.fresh_weight == 0;
    for (std::int32_t j = 0; j < n; ++j) {
        any = any || s.centre[idx[j]] != 0.0;
        first = first || idx[j] == 0;
    }
    if (!any) return;
    FirstSums f;
    if (first) {
        f.g = s.grad[0];
        f.c = s.curv[0];
    } else {
        f = first_sums(s);
    }
    for (std::int32_t j = 0; j < n; ++j) {
        const std::int32_t k = idx[j];
        const double m = s.centre[k];
        if (m == 0.0) continue;
        s.grad[k] = s.grad[k] - m * f.g;
        if (with_curv) {
            const double c = m * m * f.c + s.curv[k];
            s.curv[k] = c > 0.0 ? c : 0.0;
        }
    }
}

// grad and curv of the columns idx[0..n) from the factors; idx may be
// reordered.  Columns that hold all M rows run the dense loops.  Without
// with_curv the sparse columns get their grad alone.
void refresh_list(FitState& s, std::int32_t* idx, std::int32_t n, bool with_curv) {
    if (!s.is_sparse) {
        refresh_columns(s.column, idx, n, s.M, s.factor_g, s.factor_c, s.grad, s.curv, s.pool);
        return;
    }
    // The dense columns to the front, the sparse columns of ones next, the
    // other sparse ones last; each column's sums are its own, so the order
    // does not matter.
    auto to_front = [&](std::int32_t from, auto&& pick) {
        std::int32_t end = from;
        for (std::int32_t j = from; j < n; ++j) {
            if (!pick(idx[j])) continue;
            const std::int32_t k = idx[j];
            idx[j] = idx[end];
            idx[end++] = k;
        }
        return end;
    };
    const std::int32_t n_dense = to_front(0, [&](std::int32_t k) { return s.column[k] != nullptr; });
    const std::int32_t n_ones = to_front(n_dense, [&](std::int32_t k) { return s.binary[k] == 1; });
    // A dense column of ones (the bias) joins the sweep of the sparse columns
    // of ones, or of the others where there are none of ones, when that
    // sweep runs on this thread: its sums are one long chain of adds, which
    // runs alongside the sparse lanes' loads.  It is moved to the end of the
    // dense columns, and the others run the dense loops.
    sparse::DenseOnes dense;
    std::int32_t n_loops = n_dense;
    const bool with_ones = n_ones > n_dense || n_ones == n;
    if (n_dense > 0 && (with_ones ? sparse_parts(s, idx + n_dense, n_ones - n_dense)
                                  : sparse_parts(s, idx + n_ones, n - n_ones)) == 1) {
        for (std::int32_t j = 0; j < n_dense; ++j) {
            if (s.binary[idx[j]] != 1) continue;
            std::swap(idx[j], idx[n_dense - 1]);
            dense.k = idx[n_dense - 1];
            dense.curv = &s.curv[dense.k];
            --n_loops;
            break;
        }
    }
    if (n_loops > 0)
        refresh_columns(s.column, idx, n_loops, s.M, s.factor_g, s.factor_c, s.grad, s.curv,
                        s.pool);
    double* curv = with_curv ? s.curv : nullptr;
    sparse_sums_threaded(s, idx + n_dense, n_ones - n_dense, true, curv,
                         with_ones ? dense : sparse::DenseOnes{});
    sparse_sums_threaded(s, idx + n_ones, n - n_ones, false, curv,
                         with_ones ? sparse::DenseOnes{} : dense);
    centre_sums(s, idx, n, with_curv);
}

// The weights whose flag equals `flag`, but for the fresh one, into
// work_list; returns their number.
std::int32_t refresh_set(FitState& s, std::int32_t flag) {
    std::int32_t* idx = s.work_list;
    std::int32_t n = 0;
    // The weight whose values the last search step made is left out: they
    // are already those of the current margins.
    const std::int32_t skip = s.fresh_weight;
    if (flag == 1) {
        // The active set is kept as a list; the bias is listed on its own.
        if (s.active[0] == 1 && skip != 0) idx[n++] = 0;
        for (std::int32_t j = 0; j < s.n_active_list; ++j)
            if (s.active_list[j] != skip) idx[n++] = s.active_list[j];
    } else {
        for (std::int32_t k = 0; k < s.P; ++k)
            if (s.active[k] == flag && k != skip) idx[n++] = k;
    }
    return n;
}

// Dense X, the weights in play: from the copy of their columns by rows where
// that pays, made anew only when the set has changed since the last refresh
// (X itself never changes).  The weight of the last step is refreshed with
// the others, the same bits as the step's, so that the copy stays valid from
// pass to pass.  The set is listed again only after a flag has changed
// since the copy was last checked against it.  Returns false where the copy
// does not pay.
bool refresh_packed_in_play(FitState& s) {
    if (s.is_sparse || s.packed == nullptr) return false;
    const std::int32_t n = (s.active[0] == 1 ? 1 : 0) + s.n_active_list;
    if (!packed_refresh_pays(n, s.M, s.pool)) return false;
    make_factors(s);
    if (s.n_packed < 0 || s.packed_changes != s.active_changes) {
        std::int32_t* idx = s.work_list;
        std::int32_t m = 0;
        if (s.active[0] == 1) idx[m++] = 0;
        for (std::int32_t j = 0; j < s.n_active_list; ++j) idx[m++] = s.active_list[j];
        if (n != s.n_packed || !std::equal(idx, idx + n, s.packed_list)) {
            pack_rows(s.column, idx, n, s.M, s.packed);
            std::copy(idx, idx + n, s.packed_list);
            s.n_packed = n;
        }
        s.packed_changes = s.active_changes;
    }
    refresh_packed(s.packed, s.packed_list, n, s.M, s.factor_g, s.factor_c, s.grad, s.curv);
    return true;
}

// max_i |x_i| and sum_i |x_i| of column k, made on first use: those of a
// dense column, or bounds of them for a sparse one (its centre's share
// counted in every row).
void column_bound(FitState& s, std::int32_t k, double& most, double& l1) {
    double* b = s.column_bounds + 2 * static_cast<std::size_t>(k);
    if (b[0] < 0.0) {
        double m = 0.0, sum = 0.0;
        if (const double* x = s.column[k]) {
            for (std::int32_t i = 0; i < s.M; ++i) {
                const double a = std::fabs(x[i]);
                if (a > m) m = a;
                sum = sum + a;
            }
        } else {
            sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
                const auto col = sparse::column(s.sparse.values, rows, starts, k);
                for (std::int64_t j = 0; j < col.n; ++j) {
                    const double a = std::fabs(col.x[j]);
                    if (a > m) m = a;
                    sum = sum + a;
                }
            });
            if (const double c = std::fabs(column_centre(s, k)); c != 0.0) {
                double first = 0.0, first_sum = 0.0;
                column_bound(s, 0, first, first_sum);
                m = m + c * first;
                sum = sum + c * first_sum;
            }
        }
        b[0] = m;
        b[1] = sum;
    }
    most = b[0];
    l1 = b[1];
}

}  // namespace

double column_largest(FitState& s, std::int32_t k) {
    double most, l1;
    column_bound(s, k, most, l1);
    return most;
}

bool trial_at_zero_is_undone(FitState& s, std::int32_t k, double x) {
    if (s.is_sparse || s.column[k] == nullptr || !s.t_signs || x == 0.0) return false;
    double most, l1;
    column_bound(s, k, most, l1);
    const double ax = std::fabs(x);
    const double z = most * ax;  // the most any margin moves
    // The gradient's side of the trial: for x < 0 the mirror image.
    const double g = x > 0.0 ? s.grad[k] : -s.grad[k];
    const double c = s.curv[k];
    const double lambda = s.lambda;
    if (!std::isfinite(g) || !std::isfinite(c) || !std::isfinite(lambda) || !std::isfinite(l1) ||
        !(z <= 1e6) || !(c > 0.0))
        return false;
    // With t = +-1 the gradient falls along the weight at the rate curv =
    // sum_i x_i^2 s'(u_i), s the logistic function.  Pattern i's factor
    // s'(u_i) = o/(1+o)^2 changes by at most a factor e^|d| when its margin
    // moves by d (|s''/s'| <= 1), and its margin moves by |x_i x|, so its
    // share of the rise from x to zero is at least x_i^2 s'(u_i) |x|
    // phi(|x_i x|), phi(z) = (1 - e^-z)/z, which falls with z and is at least
    // 1/(1 + z).  Hence the gradient at zero is at least
    //     grad + |x| phi(z) curv,                    z = |x| max_i |x_i|,
    // or, where that does not decide, grad + |x| sum_i x_i^2 c_i / (1 + |x_i x|).
    // What the computed values may be off by, generously: the in-order sums
    // of M terms and the factors of each (a few roundings each), the
    // rounded margins of the trial (a pattern's share moves by at most
    // (1.6 z + 1) roundings of |x_i|), odds that are subnormal or infinite,
    // and the arithmetic here.
    const double M = s.M;
    const double unit = 0x1p-52;
    const double shrink = 1.0 - (M + 64.0) * 8.0 * unit;
    const double slack = (M + 64.0) * 16.0 * unit * l1 * (3.0 + 2.0 * z) +
                         1e-280 * (M + 1.0) * (most + 1.0) + (std::fabs(g) + std::fabs(lambda)) * 16.0 * unit;
    // 1/(1 + z) first, which often decides, then phi(z) itself.
    if (g + ax * c * shrink / (1.0 + z) * (1.0 - 64.0 * unit) - slack > lambda) return true;
    const double phi = z > 1e-3 ? -std::expm1(-z) / z : 1.0 - 0.5 * z;
    const double rise = ax * phi * c * shrink;
    if (g + rise * (1.0 - 64.0 * unit) - slack > lambda) return true;
    // The bound pattern by pattern, from the factors of the current odds.
    if (!s.factors_current || !(g + ax * c - slack > lambda)) return false;
    const double rise_each = ax * rise_bound(s.column[k], s.factor_c, s.M, ax) * shrink;
    return g + rise_each * (1.0 - 64.0 * unit) - slack > lambda;
}

void refresh_derivatives(FitState& s, std::int32_t flag) {
    if (flag == 1 && refresh_packed_in_play(s)) return;
    const std::int32_t n = refresh_set(s, flag);
    if (n == 0) return;
    make_factors(s);
    refresh_list(s, s.work_list, n, true);
}

void refresh_gradients(FitState& s, std::int32_t flag) {
    s.curv_stale = false;
    if (flag == 1 && refresh_packed_in_play(s)) return;
    const std::int32_t n = refresh_set(s, flag);
    if (n == 0) return;
    make_factors(s);
    if (!s.is_sparse && flag == 0) {
        // Dense X, the zero weights (an epoch's sweep over X): grad alone,
        // a third of the multiplications; the one curv needed is made by
        // refresh_curvature.
        refresh_columns(s.column, s.work_list, n, s.M, s.factor_g, s.factor_c, s.grad, nullptr,
                        s.pool);
        s.curv_stale = true;
        return;
    }
    refresh_list(s, s.work_list, n, !s.is_sparse);
}

void refresh_curvature(FitState& s, std::int32_t k) {
    if (s.curv_stale && k != s.fresh_weight) {
        s.curv[k] = column_curvature(s.column[k], s.M, s.factor_c);
        return;
    }
    if (s.column[k] != nullptr || k == s.fresh_weight) return;
    make_factors(s);
    const double m = column_centre(s, k);
    double c = 0.0;
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        c = sparse::curvature(sparse::column(s.sparse.values, rows, starts, k), s.binary[k] == 1,
                              s.factor_c, m);
    });
    if (m != 0.0) {
        c = m * m * first_sums(s).c + c;
        if (!(c > 0.0)) c = 0.0;
    }
    s.curv[k] = c;
}

void refresh_derivative(FitState& s, std::int32_t k) {
    if (s.column[k] != nullptr) {
        refresh_column(s.column[k], s.t, s.odds, s.M, &s.grad[k], &s.curv[k]);
        return;
    }
    make_factors(s);
    std::int32_t one = k;
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        sparse::refresh_columns(s.sparse.values, rows, starts, &one, 1, s.M, s.factor_g,
                                s.factor_c, s.grad, s.curv, sparse::DenseOnes{}, s.centre);
    });
    centre_sums(s, &one, 1, true);
}

double curvature_with_first(FitState& s, std::int32_t k) {
    make_factors(s);
    const double* x0 = s.column[0];
    if (const double* x = s.column[k]) {
        double h = 0.0;
        for (std::int32_t i = 0; i < s.M; ++i) h = x[i] * x0[i] * s.factor_c[i] + h;
        return h;
    }
    double stored = 0.0;
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        const auto col = sparse::column(s.sparse.values, rows, starts, k);
        for (std::int64_t j = 0; j < col.n; ++j) {
            const auto i = col.r[j];
            stored = col.x[j] * x0[i] * s.factor_c[i] + stored;
        }
    });
    const double m = column_centre(s, k);
    return m != 0.0 ? stored - m * first_sums(s).c : stored;
}

namespace {

// The held column's x values, stored rows and their number.
struct HeldColumn {
    const double* x;
    std::int64_t n;
};

HeldColumn held_column(const FitState& s) {
    HeldColumn c{nullptr, 0};
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        const auto col = sparse::column(s.sparse.values, rows, starts, s.held);
        c = {col.x, col.n};
    });
    return c;
}

// A step of the held column from held_neg_margin into u_out and odds_out,
// the factors into the held ones: the dense step over the gathered rows.
void step_held(FitState& s, std::int32_t k, double delta, double* u_out, double* odds_out) {
    const HeldColumn c = held_column(s);
    search_step(c.x, s.held_t, s.t_signs, delta, static_cast<std::int32_t>(c.n),
                s.held_neg_margin, u_out, odds_out, s.held_factor_g, s.held_factor_c,
                &s.grad[k], &s.curv[k]);
}

// The pool for a dense column's search step.  In a sparse fit (where that
// column is the bias, as a rule) the step runs on the calling thread: on
// the pool its factors would be made in the workers' caches, and the
// refresh of the sparse columns that follows gathers them from there, which
// costs more than the threads save (a slower fit at 3 threads than at 1).
ThreadPool* step_pool(const FitState& s) { return s.is_sparse ? nullptr : s.pool; }

// What the search has kept, into the rows.
void write_back_held(FitState& s) {
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        const auto col = sparse::column(s.sparse.values, rows, starts, s.held);
        for (std::int64_t j = 0; j < col.n; ++j) {
            const auto i = static_cast<std::int64_t>(col.r[j]);
            s.neg_margin[i] = s.held_neg_margin[j];
            s.odds[i] = s.held_odds[j];
            s.factor_g[i] = s.held_factor_g[j];
            s.factor_c[i] = s.held_factor_c[j];
        }
    });
    s.held_changed = false;
}

}  // namespace

void begin_weight_search(FitState& s, std::int32_t k) {
    s.held = -1;
    s.held_changed = false;
    // A centred column's changes move every row: its search runs on them.
    if (!s.is_sparse || s.column[k] != nullptr || s.held_t == nullptr ||
        column_centre(s, k) != 0.0)
        return;
    s.held = k;
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        const auto col = sparse::column(s.sparse.values, rows, starts, k);
        for (std::int64_t j = 0; j < col.n; ++j) {
            const auto i = static_cast<std::int64_t>(col.r[j]);
            s.held_t[j] = s.t[i];
            s.held_neg_margin[j] = s.neg_margin[i];
        }
    });
}

void end_weight_search(FitState& s) {
    if (s.held >= 0 && s.held_changed) write_back_held(s);
    s.held = -1;
    s.held_changed = false;
}

namespace {

// A step of the centred column k by delta, from the margins in u (moved in
// place) with the odds into `odds`: the stored rows first, then every row
// by the centre in one sweep that also makes the factors and the bias's
// sums, then the column's sums over its stored values.
void centred_step(FitState& s, std::int32_t k, double delta, double* u, double* odds) {
    const double m = s.centre[k];
    std::int32_t one = k;
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        const auto col = sparse::column(s.sparse.values, rows, starts, k);
        for (std::int64_t j = 0; j < col.n; ++j) {
            const auto i = col.r[j];
            u[i] = col.x[j] * s.t[i] * delta + u[i];
        }
    });
    double g0 = 0.0, c0 = 0.0;
    search_step(s.column[0], s.t, s.t_signs, -m * delta, s.M, u, u, odds, s.factor_g, s.factor_c,
                &g0, &c0);
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        sparse::refresh_columns(s.sparse.values, rows, starts, &one, 1, s.M, s.factor_g,
                                s.factor_c, s.grad, s.curv, sparse::DenseOnes{}, s.centre);
    });
    s.grad[k] = s.grad[k] - m * g0;
    const double c = m * m * c0 + s.curv[k];
    s.curv[k] = c > 0.0 ? c : 0.0;
}

}  // namespace

void apply_weight_change_and_refresh(FitState& s, std::int32_t k, double delta) {
    if (column_centre(s, k) != 0.0) {
        centred_step(s, k, delta, s.neg_margin, s.odds);
        s.factors_current = true;
        s.fresh_weight = k;
        return;
    }
    s.fresh_weight = k;
    if (k == s.held) {
        step_held(s, k, delta, s.held_neg_margin, s.held_odds);
        s.held_changed = true;
        return;
    }
    if (s.column[k] != nullptr) {
        // The step leaves the factors of its odds, for the next refresh.
        search_step(s.column[k], s.t, s.t_signs, delta, s.M, s.neg_margin, s.neg_margin, s.odds,
                    s.factor_g, s.factor_c, &s.grad[k], &s.curv[k], step_pool(s));
        s.factors_current = true;
        return;
    }
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        sparse::update_margins_and_refresh(sparse::column(s.sparse.values, rows, starts, k), s.t,
                                           delta, s.neg_margin, s.odds, s.factor_g, s.factor_c,
                                           &s.grad[k], &s.curv[k]);
    });
}

void try_weight_change_and_refresh(FitState& s, std::int32_t k, double delta) {
    if (column_centre(s, k) != 0.0) {
        // The trial on a copy of the margins, which then waits in the
        // saved pair; the factors are the trial's.
        std::copy(s.neg_margin, s.neg_margin + s.M, s.saved_neg_margin);
        centred_step(s, k, delta, s.saved_neg_margin, s.saved_odds);
        s.factors_current = false;
        s.fresh_weight = k;
        return;
    }
    s.fresh_weight = k;
    if (k == s.held) {
        // The trial's margins and odds wait in the saved pair, its factors
        // in the held ones; the held margins stay those before it, and so
        // do the rows, to which earlier steps of the search are written
        // back first.
        if (s.held_changed) write_back_held(s);
        step_held(s, k, delta, s.saved_neg_margin, s.saved_odds);
        return;
    }
    if (s.column[k] == nullptr) {
        sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
            sparse::save_rows(sparse::column(s.sparse.values, rows, starts, k), s.neg_margin,
                              s.odds, s.saved_neg_margin, s.saved_odds);
        });
        apply_weight_change_and_refresh(s, k, delta);
        return;
    }
    // The trial's margins and odds go to the saved pair; the current ones,
    // and their factors, stay as they were until the trial is kept.  On
    // threads the step needs the factor arrays, and leaves the trial's
    // factors there.
    const bool threads = step_pool(s) != nullptr;
    search_step(s.column[k], s.t, s.t_signs, delta, s.M, s.neg_margin, s.saved_neg_margin,
                s.saved_odds, threads ? s.factor_g : nullptr, threads ? s.factor_c : nullptr,
                &s.grad[k], &s.curv[k], step_pool(s));
    if (threads) s.factors_current = false;
}

void keep_tried_change(FitState& s, std::int32_t k) {
    if (k == s.held) {
        std::swap(s.held_neg_margin, s.saved_neg_margin);
        std::swap(s.held_odds, s.saved_odds);
        s.held_changed = true;
        return;
    }
    if (column_centre(s, k) != 0.0) {
        std::swap(s.neg_margin, s.saved_neg_margin);
        std::swap(s.odds, s.saved_odds);
        s.factors_current = true;
        return;
    }
    if (s.column[k] == nullptr) return;
    std::swap(s.neg_margin, s.saved_neg_margin);
    std::swap(s.odds, s.saved_odds);
    s.factors_current = step_pool(s) != nullptr;
}

void undo_tried_change(FitState& s, std::int32_t k) {
    // The rows themselves were never written (a trial finds nothing to
    // write back): the held margins are still those from before it.
    if (k == s.held) return;
    if (column_centre(s, k) != 0.0) {
        s.factors_current = false;  // they are the trial's
        return;
    }
    if (s.column[k] != nullptr) return;
    // A sparse column's rows are put back, with their factors, so that the
    // factors stay as current as they were.
    sparse::with_indices(s.sparse, [&](auto rows, auto starts) {
        sparse::restore_rows(sparse::column(s.sparse.values, rows, starts, k), s.t,
                             s.saved_neg_margin, s.saved_odds, s.neg_margin, s.odds, s.factor_g,
                             s.factor_c);
    });
}

}  // namespace tarnfit
