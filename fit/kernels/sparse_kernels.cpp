#include "fit/kernels/sparse_kernels.h"

#include <algorithm>
#include <type_traits>

#include "fit/kernels/kernels.h"
#include "fit/kernels/sparse_kernels_avx2.h"

namespace tarnfit::sparse {

template <class Index>
void update_margins(Column<Index> col, const double* t, double delta, double* neg_margin,
                    double* odds, double* factor_g, double* factor_c) {
    for (std::int64_t j = 0; j < col.n; ++j) {
        const auto i = static_cast<std::int64_t>(col.r[j]);
        const double u = col.x[j] * t[i] * delta + neg_margin[i];
        const double o = odds_exp(u);
        neg_margin[i] = u;
        odds[i] = o;
        pattern_factors(t[i], o, factor_g[i], factor_c[i]);
    }
}

template <class Index>
void update_margins_and_refresh(Column<Index> col, const double* t, double delta,
                                double* neg_margin, double* odds, double* factor_g,
                                double* factor_c, double* grad, double* curv) {
    // The AVX2 form where the dense kernels run theirs (have_avx2_kernels
    // also says that this file's AVX2 twin was built with AVX2).
    if (kernel_path() == KernelPath::best && have_avx2_kernels() && sparse_avx2::compiled()) {
        sparse_avx2::update_margins_and_refresh(col.x, col.r, col.n, t, delta, neg_margin, odds,
                                                factor_g, factor_c, grad, curv);
        return;
    }
    double g = 0.0, c = 0.0;
    for (std::int64_t j = 0; j < col.n; ++j) {
        const auto i = static_cast<std::int64_t>(col.r[j]);
        const double x = col.x[j];
        const double u = x * t[i] * delta + neg_margin[i];
        const double o = odds_exp(u);
        neg_margin[i] = u;
        odds[i] = o;
        double fg, fc;
        pattern_factors(t[i], o, fg, fc);
        factor_g[i] = fg;
        factor_c[i] = fc;
        g = x * fg + g;
        c = x * x * fc + c;
    }
    *grad = g;
    *curv = c;
}

namespace {

// The most rows of a dense column that lane_sums adds for every four rows of
// its four sparse lanes (eight each): where that is not enough for the
// dense column to end with the sparse ones, the dense chain is the slower
// part by far and sets the pace.
constexpr std::int64_t kMaxDenseRowsPerGroup = 32;

// With a dense column, lane_sums goes through the rows in blocks of this
// many, for lists of up to kMaxBlockedColumns columns (a cursor each) whose
// columns hold on average at least kMinBlockValues stored values in a
// block; other lists, and sparse columns alone (which gain nothing from
// blocks), in one block.  The dense column keeps to the block, so that the
// factors it reads are those that the lanes gather.  Measured on the Debian
// set (M 64016, the bias beside 28 words of about 3500 stored values): 71 us
// a refresh against 77 in one block; blocks of 4096 or 8192 rows, or of
// fewer values (a synthetic set of 40000 rows, the bias beside 61 columns of
// 400), cost more in finding each column's end of a block than they save.
constexpr std::int64_t kBlockRows = 16384;
constexpr std::int32_t kMaxBlockedColumns = 256;
constexpr std::int64_t kMinBlockValues = 256;

// The sums of the columns idx[0..n) of an M-row matrix (a short list
// reordered here, longest first) with four columns in flight at a time,
// each lane taking the next column as soon as its own ends: eight
// independent running sums hide the add latency that a single column's pair
// would wait on.  With a dense column the rows go in blocks (kBlockRows),
// each column's stored values of a block after those of the blocks before,
// so every sum still runs in its column's row order; between blocks it
// waits in grad and curv.
// Ones: every stored value is 1, and the sums add the factors themselves.
// Curv: false makes grad alone.
//
// Dense: column dense.k stores all M rows, each a 1; its grad and curv run
// in the same sweep.  They are two long chains of adds in row order, which
// alone would wait on each add, while the sparse lanes wait on their
// gathered factors: side by side each hides the other's wait.  The dense
// rows of a block go in groups, one after every four rows of the lanes,
// sized so that both end together (or the dense chain sets the pace); those
// left over go with the block's last lanes, or alone.
//
// Centred: curv holds, for each column k, sum x (x - 2 centre[k]) fc over
// its stored values (see refresh_columns).
template <bool Ones, bool Curv, bool Dense, bool Centred, class Index>
void lane_sums(const double* values, const Index* rows, const Index* starts, std::int32_t* idx,
               std::int32_t n, std::int64_t M, const double* fg, const double* fc, double* grad,
               double* curv, const DenseOnes& dense, const double* centre) {
    auto length = [&](std::int32_t k) {
        return static_cast<std::int64_t>(starts[k + 1]) - static_cast<std::int64_t>(starts[k]);
    };
    // Longest first, so that the last columns, which run alone, are short;
    // in a long list they are a small part anyway.
    if (n <= 256)
        std::sort(idx, idx + n, [&](std::int32_t a, std::int32_t b) {
            const std::int64_t la = length(a), lb = length(b);
            return la != lb ? la > lb : a < b;
        });
    std::int64_t stored = 0;
    if (Dense)
        for (std::int32_t j = 0; j < n; ++j) stored += length(idx[j]);
    const bool blocked = Dense && n > 0 && n <= kMaxBlockedColumns && M > kBlockRows &&
                         stored / n * kBlockRows >= kMinBlockValues * M;
    const std::int64_t block_rows = blocked ? kBlockRows : M;
    // Column idx[j]'s next stored value (blocked lists only).
    std::int64_t cursor[kMaxBlockedColumns];
    for (std::int32_t j = 0; j < n; ++j) {
        const std::int32_t k = idx[j];
        if (blocked) cursor[j] = static_cast<std::int64_t>(starts[k]);
        grad[k] = 0.0;
        if (Curv) curv[k] = 0.0;
    }
    struct Lane {
        std::int64_t at;  // the next stored value
        std::int64_t left;
        double g, c;
        std::int32_t j;
        double twice_centre;
    };
    Lane lane[4];
    auto add = [&](Lane& l, std::int64_t q) {
        const auto i = static_cast<std::int64_t>(rows[l.at + q]);
        if (Ones) {
            l.g = fg[i] + l.g;
            if (Curv) l.c = Centred ? (1.0 - l.twice_centre) * fc[i] + l.c : fc[i] + l.c;
        } else {
            const double x = values[l.at + q];
            l.g = x * fg[i] + l.g;
            if (Curv) l.c = Centred ? x * (x - l.twice_centre) * fc[i] + l.c : x * x * fc[i] + l.c;
        }
    };
    // The dense column's next row, its sums, and its rows per group: M rows
    // shared out over the lanes' groups of 16 stored values.
    std::int64_t d_at = 0, per_group = 0;
    double dg = 0.0, dc = 0.0;
    if (Dense) {
        per_group = stored > 0 ? (16 * M + stored / 2) / stored : kMaxDenseRowsPerGroup;
        per_group = std::min(std::max<std::int64_t>(per_group, 1), kMaxDenseRowsPerGroup);
    }
    for (std::int64_t r0 = 0; r0 < M; r0 += block_rows) {
        const std::int64_t r1 = std::min(M, r0 + block_rows);
        std::int32_t next = 0;
        // Gives lane l the next column with stored values in this block.
        auto refill = [&](Lane& l) {
            while (next < n) {
                const std::int32_t j = next++;
                const std::int32_t k = idx[j];
                std::int64_t b, e;
                if (blocked) {
                    b = cursor[j];
                    const auto end = static_cast<std::int64_t>(starts[k + 1]);
                    e = b;
                    if (b < end && static_cast<std::int64_t>(rows[b]) < r1) {
                        const auto r = static_cast<Index>(r1);
                        e = std::lower_bound(rows + b, rows + end, r) - rows;
                    }
                    cursor[j] = e;
                } else {
                    b = static_cast<std::int64_t>(starts[k]);
                    e = static_cast<std::int64_t>(starts[k + 1]);
                }
                if (e == b) continue;
                l = Lane{b, e - b, grad[k], Curv ? curv[k] : 0.0, j, Centred ? 2.0 * centre[k] : 0.0};
                return true;
            }
            return false;
        };
        auto done = [&](const Lane& l) {
            grad[idx[l.j]] = l.g;
            if (Curv) curv[idx[l.j]] = l.c;
        };
        int live = 0;
        while (live < 4 && refill(lane[live])) ++live;
        while (live == 4) {
            std::int64_t m = lane[0].left;
            for (int l = 1; l < 4; ++l) m = std::min(m, lane[l].left);
            Lane a = lane[0], b = lane[1], c = lane[2], d = lane[3];
            std::int64_t q = 0;
            if (Dense) {
                const std::int64_t groups = std::min(m / 4, (r1 - d_at) / per_group);
                const double* dfg = fg + d_at;
                const double* dfc = fc + d_at;
                double g = dg, cc = dc;
                for (std::int64_t e = 0; e < groups; ++e, q += 4) {
                    for (int r = 0; r < 4; ++r) {
                        add(a, q + r);
                        add(b, q + r);
                        add(c, q + r);
                        add(d, q + r);
                    }
                    for (std::int64_t r = 0; r < per_group; ++r) {
                        g = dfg[r] + g;
                        cc = dfc[r] + cc;
                    }
                    dfg += per_group;
                    dfc += per_group;
                }
                dg = g, dc = cc;
                d_at += groups * per_group;
            }
            for (; q < m; ++q) {
                add(a, q);
                add(b, q);
                add(c, q);
                add(d, q);
            }
            lane[0] = a, lane[1] = b, lane[2] = c, lane[3] = d;
            for (Lane& x : lane) {
                x.at += m;
                x.left -= m;
            }
            // Each ended column gives its lane to the next one, or the lane
            // is dropped (the last live lane moves into it and is looked at
            // next).
            for (int l = 0; l < live;) {
                Lane& x = lane[l];
                if (x.left > 0) {
                    ++l;
                    continue;
                }
                done(x);
                if (refill(x)) {
                    ++l;
                    continue;
                }
                x = lane[live - 1];
                --live;
            }
        }
        // The block's last few columns one at a time (the shortest, as they
        // were sorted), a dense row beside each stored value while the
        // block's dense rows last, then the dense rows left.
        double g = dg, cc = dc;
        std::int64_t i = d_at;
        for (int l = 0; l < live; ++l) {
            Lane& x = lane[l];
            std::int64_t q = 0;
            if (Dense) {
                const std::int64_t with_dense = std::min(x.left, r1 - i);
                for (; q < with_dense; ++q, ++i) {
                    add(x, q);
                    g = fg[i] + g;
                    cc = fc[i] + cc;
                }
            }
            for (; q < x.left; ++q) add(x, q);
            done(x);
        }
        if (Dense) {
            for (; i < r1; ++i) {
                g = fg[i] + g;
                cc = fc[i] + cc;
            }
            dg = g, dc = cc;
            d_at = r1;
        }
    }
    if (Dense) {
        grad[dense.k] = dg;
        *dense.curv = dc;
    }
}

// lane_sums with its flags from run-time values.
template <bool Ones, class Index>
void lane_sums_for(const double* values, const Index* rows, const Index* starts,
                   std::int32_t* idx, std::int32_t n, std::int64_t M, const double* fg,
                   const double* fc, double* grad, double* curv, const DenseOnes& dense,
                   const double* centre) {
    auto with_dense = [&](auto dense_flag) {
        constexpr bool D = decltype(dense_flag)::value;
        if (curv == nullptr)
            lane_sums<Ones, false, D, false>(values, rows, starts, idx, n, M, fg, fc, grad, curv,
                                             dense, centre);
        else if (centre == nullptr)
            lane_sums<Ones, true, D, false>(values, rows, starts, idx, n, M, fg, fc, grad, curv,
                                            dense, centre);
        else
            lane_sums<Ones, true, D, true>(values, rows, starts, idx, n, M, fg, fc, grad, curv,
                                           dense, centre);
    };
    if (dense.k < 0)
        with_dense(std::false_type{});
    else
        with_dense(std::true_type{});
}

}  // namespace

template <class Index>
void refresh_binary_columns(const Index* rows, const Index* starts, std::int32_t* idx,
                            std::int32_t n, std::int32_t M, const double* factor_g,
                            const double* factor_c, double* grad, double* curv,
                            const DenseOnes& dense, const double* centre) {
    lane_sums_for<true>(static_cast<const double*>(nullptr), rows, starts, idx, n, M, factor_g,
                        factor_c, grad, curv, dense, centre);
}

template <class Index>
void refresh_columns(const double* values, const Index* rows, const Index* starts,
                     std::int32_t* idx, std::int32_t n, std::int32_t M, const double* factor_g,
                     const double* factor_c, double* grad, double* curv, const DenseOnes& dense,
                     const double* centre) {
    lane_sums_for<false>(values, rows, starts, idx, n, M, factor_g, factor_c, grad, curv, dense,
                         centre);
}

template <class Index>
double curvature(Column<Index> col, bool ones, const double* factor_c, double centre) {
    double c = 0.0;
    const double twice = 2.0 * centre;
    if (ones) {
        if (centre != 0.0)
            for (std::int64_t q = 0; q < col.n; ++q) c = (1.0 - twice) * factor_c[col.r[q]] + c;
        else
            for (std::int64_t q = 0; q < col.n; ++q) c = factor_c[col.r[q]] + c;
    } else if (centre != 0.0) {
        for (std::int64_t q = 0; q < col.n; ++q) {
            const double x = col.x[q];
            c = x * (x - twice) * factor_c[col.r[q]] + c;
        }
    } else {
        for (std::int64_t q = 0; q < col.n; ++q) {
            const double x = col.x[q];
            c = x * x * factor_c[col.r[q]] + c;
        }
    }
    return c;
}

template <class Index>
void save_rows(Column<Index> col, const double* neg_margin, const double* odds, double* saved_u,
               double* saved_o) {
    for (std::int64_t j = 0; j < col.n; ++j) {
        const auto i = static_cast<std::int64_t>(col.r[j]);
        saved_u[j] = neg_margin[i];
        saved_o[j] = odds[i];
    }
}

template <class Index>
void restore_rows(Column<Index> col, const double* t, const double* saved_u,
                  const double* saved_o, double* neg_margin, double* odds, double* factor_g,
                  double* factor_c) {
    for (std::int64_t j = 0; j < col.n; ++j) {
        const auto i = static_cast<std::int64_t>(col.r[j]);
        neg_margin[i] = saved_u[j];
        odds[i] = saved_o[j];
        pattern_factors(t[i], saved_o[j], factor_g[i], factor_c[i]);
    }
}

#define TARNFIT_SPARSE_INSTANTIATE(Index)                                                        \
    template void update_margins<Index>(Column<Index>, const double*, double, double*, double*,  \
                                        double*, double*);                                       \
    template void update_margins_and_refresh<Index>(Column<Index>, const double*, double,        \
                                                    double*, double*, double*, double*, double*, \
                                                    double*);                                    \
    template void refresh_columns<Index>(const double*, const Index*, const Index*,              \
                                         std::int32_t*, std::int32_t, std::int32_t,              \
                                         const double*, const double*, double*, double*,         \
                                         const DenseOnes&, const double*);                       \
    template void refresh_binary_columns<Index>(const Index*, const Index*, std::int32_t*,       \
                                                std::int32_t, std::int32_t, const double*,       \
                                                const double*, double*, double*,                 \
                                                const DenseOnes&, const double*);                \
    template double curvature<Index>(Column<Index>, bool, const double*, double);                \
    template void save_rows<Index>(Column<Index>, const double*, const double*, double*,         \
                                   double*);                                                     \
    template void restore_rows<Index>(Column<Index>, const double*, const double*,               \
                                      const double*, double*, double*, double*, double*);

TARNFIT_SPARSE_INSTANTIATE(std::int32_t)
TARNFIT_SPARSE_INSTANTIATE(std::int64_t)

#undef TARNFIT_SPARSE_INSTANTIATE

}  // namespace tarnfit::sparse
