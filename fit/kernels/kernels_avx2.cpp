// The AVX2 forms of the kernels.  This file and sparse_kernels_avx2.cpp alone
// are built with -mavx2 -mfma; their functions run only after the CPU check
// in kernels.cpp.  Every lane does the multiplies and adds of the scalar
// forms, one rounding each, and so gives their bits; the one FMA (in the
// pipelined search step) fuses a product that is exact, which rounds as the
// separate operations do.  The vector exp and factors are in
// vector_exp_avx2.h, which only these two files include.
#include "fit/kernels/kernels_avx2.h"

#include <algorithm>
#include <vector>

#if defined(__AVX2__)

#include <immintrin.h>

#include "fit/kernels/vector_exp_avx2.h"

namespace tarnfit::avx2 {

namespace {

using avx2_forms::exp4;
using avx2_forms::factors1;
using avx2_forms::factors4;
using avx2_forms::table4;

// Sums of the products pg[0..n), pc[0..n) into g, c in index order.
inline void sum_in_order(const double* pg, const double* pc, int n, double& g, double& c) {
    for (int i = 0; i < n; ++i) {
        g = pg[i] + g;
        c = pc[i] + c;
    }
}

constexpr int kBlock = 16;  // rows whose products are made, then added (short: the adds overlap the next block's vector work)

}  // namespace

bool compiled() { return true; }

void derivative_factors(const double* t, const double* odds, std::int32_t M, double* factor_g,
                        double* factor_c) {
    std::int32_t i = 0;
    for (; i + 4 <= M; i += 4) {
        __m256d g, c;
        factors4(_mm256_loadu_pd(t + i), _mm256_loadu_pd(odds + i), g, c);
        _mm256_storeu_pd(factor_g + i, g);
        _mm256_storeu_pd(factor_c + i, c);
    }
    for (; i < M; ++i) factors1(t[i], odds[i], factor_g[i], factor_c[i]);
}

// The last one to four columns: refresh_columns' method on one vector.
// Without kCurv the sums of grad alone (curv is not written).
template <bool kCurv>
void refresh_four(const double* const* column, const std::int32_t* idx, int valid, std::int32_t M,
                         const double* factor_g, const double* factor_c, double* grad,
                         double* curv) {
    const double* x[4];
    for (int l = 0; l < 4; ++l) x[l] = column[idx[l < valid ? l : valid - 1]];
    __m256d g0 = _mm256_setzero_pd(), c0 = g0;
    std::int32_t i = 0;
    for (; i + 2 <= M; i += 2) {
        const __m256d a0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(x[0] + i)),
                                                _mm_loadu_pd(x[2] + i), 1);
        const __m256d b0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(x[1] + i)),
                                                _mm_loadu_pd(x[3] + i), 1);
        const __m256d r0 = _mm256_unpacklo_pd(a0, b0), r1 = _mm256_unpackhi_pd(a0, b0);
        const __m256d fg0 = _mm256_broadcast_sd(factor_g + i);
        const __m256d fc0 = _mm256_broadcast_sd(factor_c + i);
        const __m256d fg1 = _mm256_broadcast_sd(factor_g + i + 1);
        const __m256d fc1 = _mm256_broadcast_sd(factor_c + i + 1);
        g0 = _mm256_add_pd(_mm256_mul_pd(r0, fg0), g0);
        if (kCurv) c0 = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(r0, r0), fc0), c0);
        g0 = _mm256_add_pd(_mm256_mul_pd(r1, fg1), g0);
        if (kCurv) c0 = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(r1, r1), fc1), c0);
    }
    alignas(32) double g[4], c[4];
    _mm256_store_pd(g, g0);
    _mm256_store_pd(c, c0);
    for (; i < M; ++i)
        for (int l = 0; l < 4; ++l) {
            g[l] = x[l][i] * factor_g[i] + g[l];
            if (kCurv) c[l] = x[l][i] * x[l][i] * factor_c[i] + c[l];
        }
    for (int l = 0; l < valid; ++l) {
        grad[idx[l]] = g[l];
        if (kCurv) curv[idx[l]] = c[l];
    }
}

// Eight columns at once, one per lane: lanes 0-3 in (g0, c0), 4-7 in (g1,
// c1).  Rows go in pairs: two 128-bit loads per column pair and an unpack
// give row i and row i+1 across four columns; the row's factors are
// broadcast.  Each lane adds its row terms in index order.
template <bool kCurv>
void refresh_columns_of(const double* const* column, const std::int32_t* idx, std::int32_t n,
                        std::int32_t M, const double* factor_g, const double* factor_c,
                        double* grad, double* curv) {
    for (std::int32_t j = 0; j < n; j += 8) {
        const int valid = n - j < 8 ? n - j : 8;
        if (valid <= 4) {
            refresh_four<kCurv>(column, idx + j, valid, M, factor_g, factor_c, grad, curv);
            break;
        }
        const double* x[8];
        for (int l = 0; l < 8; ++l) x[l] = column[idx[j + (l < valid ? l : valid - 1)]];
        __m256d g0 = _mm256_setzero_pd(), g1 = g0, c0 = g0, c1 = g0;
        std::int32_t i = 0;
        for (; i + 2 <= M; i += 2) {
            // a = (x0[i], x0[i+1], x2[i], x2[i+1]), b = (x1[i], x1[i+1], x3[i], x3[i+1])
            const __m256d a0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(x[0] + i)),
                                                    _mm_loadu_pd(x[2] + i), 1);
            const __m256d b0 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(x[1] + i)),
                                                    _mm_loadu_pd(x[3] + i), 1);
            const __m256d a1 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(x[4] + i)),
                                                    _mm_loadu_pd(x[6] + i), 1);
            const __m256d b1 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(x[5] + i)),
                                                    _mm_loadu_pd(x[7] + i), 1);
            const __m256d r0a = _mm256_unpacklo_pd(a0, b0), r1a = _mm256_unpackhi_pd(a0, b0);
            const __m256d r0b = _mm256_unpacklo_pd(a1, b1), r1b = _mm256_unpackhi_pd(a1, b1);
            const __m256d fg0 = _mm256_broadcast_sd(factor_g + i);
            const __m256d fc0 = _mm256_broadcast_sd(factor_c + i);
            const __m256d fg1 = _mm256_broadcast_sd(factor_g + i + 1);
            const __m256d fc1 = _mm256_broadcast_sd(factor_c + i + 1);
            g0 = _mm256_add_pd(_mm256_mul_pd(r0a, fg0), g0);
            g1 = _mm256_add_pd(_mm256_mul_pd(r0b, fg0), g1);
            if (kCurv) {
                c0 = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(r0a, r0a), fc0), c0);
                c1 = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(r0b, r0b), fc0), c1);
            }
            g0 = _mm256_add_pd(_mm256_mul_pd(r1a, fg1), g0);
            g1 = _mm256_add_pd(_mm256_mul_pd(r1b, fg1), g1);
            if (kCurv) {
                c0 = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(r1a, r1a), fc1), c0);
                c1 = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(r1b, r1b), fc1), c1);
            }
        }
        alignas(32) double g[8], c[8];
        _mm256_store_pd(g, g0);
        _mm256_store_pd(g + 4, g1);
        _mm256_store_pd(c, c0);
        _mm256_store_pd(c + 4, c1);
        for (; i < M; ++i)
            for (int l = 0; l < 8; ++l) {
                g[l] = x[l][i] * factor_g[i] + g[l];
                if (kCurv) c[l] = x[l][i] * x[l][i] * factor_c[i] + c[l];
            }
        for (int l = 0; l < valid; ++l) {
            grad[idx[j + l]] = g[l];
            if (kCurv) curv[idx[j + l]] = c[l];
        }
    }
}

void refresh_columns(const double* const* column, const std::int32_t* idx, std::int32_t n,
                     std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                     double* curv) {
    if (curv != nullptr)
        refresh_columns_of<true>(column, idx, n, M, factor_g, factor_c, grad, curv);
    else
        refresh_columns_of<false>(column, idx, n, M, factor_g, factor_c, grad, nullptr);
}

// The copy by rows: row i holds the G vectors of four columns' values, so a
// row costs G loads and no shuffles.  Group q's sums are the lanes of the
// named accumulators g[q], c[q], which stay in registers (G is a constant
// and the loop over q is unrolled); each lane adds its rows in index order.
template <int G>
void packed_sweep(const double* packed, const std::int32_t* idx, int n, std::int32_t M,
                  const double* factor_g, const double* factor_c, double* grad, double* curv) {
    __m256d g[G], c[G];
#pragma GCC unroll 8
    for (int q = 0; q < G; ++q) g[q] = c[q] = _mm256_setzero_pd();
    for (std::int32_t i = 0; i < M; ++i) {
        const double* row = packed + static_cast<std::size_t>(i) * (4 * G);
        const __m256d fg = _mm256_broadcast_sd(factor_g + i);
        const __m256d fc = _mm256_broadcast_sd(factor_c + i);
#pragma GCC unroll 8
        for (int q = 0; q < G; ++q) {
            const __m256d x = _mm256_loadu_pd(row + 4 * q);
            g[q] = _mm256_add_pd(_mm256_mul_pd(x, fg), g[q]);
            c[q] = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(x, x), fc), c[q]);
        }
    }
    alignas(32) double gs[4 * G], cs[4 * G];
#pragma GCC unroll 8
    for (int q = 0; q < G; ++q) {
        _mm256_store_pd(gs + 4 * q, g[q]);
        _mm256_store_pd(cs + 4 * q, c[q]);
    }
    for (int l = 0; l < n; ++l) {
        grad[idx[l]] = gs[l];
        curv[idx[l]] = cs[l];
    }
}

void refresh_packed(const double* packed, const std::int32_t* idx, std::int32_t n,
                    std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                    double* curv) {
    switch ((n + 3) / 4) {
        case 1: packed_sweep<1>(packed, idx, n, M, factor_g, factor_c, grad, curv); break;
        case 2: packed_sweep<2>(packed, idx, n, M, factor_g, factor_c, grad, curv); break;
        case 3: packed_sweep<3>(packed, idx, n, M, factor_g, factor_c, grad, curv); break;
        case 4: packed_sweep<4>(packed, idx, n, M, factor_g, factor_c, grad, curv); break;
        case 5: packed_sweep<5>(packed, idx, n, M, factor_g, factor_c, grad, curv); break;
        case 6: packed_sweep<6>(packed, idx, n, M, factor_g, factor_c, grad, curv); break;
        default: break;  // n = 0, or more than the copy holds
    }
}

// One column: the products are made four rows at a time, then added in
// index order; the two running sums are the loop's critical path.
void refresh_column(const double* x, const double* t, const double* odds, std::int32_t M,
                    double* grad, double* curv) {
    alignas(32) double pg[kBlock], pc[kBlock];
    double g = 0.0, c = 0.0;
    for (std::int32_t start = 0; start < M; start += kBlock) {
        const int len = M - start < kBlock ? M - start : kBlock;
        int i = 0;
        for (; i + 4 <= len; i += 4) {
            const __m256d xv = _mm256_loadu_pd(x + start + i);
            __m256d fg, fc;
            factors4(_mm256_loadu_pd(t + start + i), _mm256_loadu_pd(odds + start + i), fg, fc);
            _mm256_store_pd(pg + i, _mm256_mul_pd(xv, fg));
            _mm256_store_pd(pc + i, _mm256_mul_pd(_mm256_mul_pd(xv, xv), fc));
        }
        for (; i < len; ++i) {
            double fg, fc;
            const double xi = x[start + i];
            factors1(t[start + i], odds[start + i], fg, fc);
            pg[i] = xi * fg;
            pc[i] = xi * xi * fc;
        }
        sum_in_order(pg, pc, len, g, c);
    }
    *grad = g;
    *curv = c;
}

// Every pattern's odds from exp4: the last partial vector is padded, so no
// pattern ever takes another exp.
void update_margins(const double* x, const double* t, double delta, std::int32_t M,
                    double* neg_margin, double* odds) {
    const __m256d dv = _mm256_set1_pd(delta);
    std::int32_t i = 0;
    for (; i + 8 <= M; i += 8) {
        const __m256d u0 = _mm256_add_pd(
            _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(t + i)), dv),
            _mm256_loadu_pd(neg_margin + i));
        const __m256d u1 = _mm256_add_pd(
            _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(x + i + 4), _mm256_loadu_pd(t + i + 4)), dv),
            _mm256_loadu_pd(neg_margin + i + 4));
        _mm256_storeu_pd(neg_margin + i, u0);
        _mm256_storeu_pd(neg_margin + i + 4, u1);
        _mm256_storeu_pd(odds + i, exp4(u0));
        _mm256_storeu_pd(odds + i + 4, exp4(u1));
    }
    for (; i + 4 <= M; i += 4) {
        const __m256d u = _mm256_add_pd(
            _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(t + i)), dv),
            _mm256_loadu_pd(neg_margin + i));
        _mm256_storeu_pd(neg_margin + i, u);
        _mm256_storeu_pd(odds + i, exp4(u));
    }
    if (i < M) {
        alignas(32) double u[4] = {0, 0, 0, 0}, o[4];
        for (int l = 0; i + l < M; ++l) u[l] = x[i + l] * t[i + l] * delta + neg_margin[i + l];
        _mm256_store_pd(o, exp4(_mm256_load_pd(u)));
        for (int l = 0; i + l < M; ++l) {
            neg_margin[i + l] = u[l];
            odds[i + l] = o[l];
        }
    }
}

// odds_i = exp(u_i) for every pattern, as update_margins makes them.
void odds_of_margins(const double* neg_margin, std::int32_t M, double* odds) {
    std::int32_t i = 0;
    for (; i + 4 <= M; i += 4) _mm256_storeu_pd(odds + i, exp4(_mm256_loadu_pd(neg_margin + i)));
    if (i < M) {
        alignas(32) double u[4] = {0, 0, 0, 0}, o[4];
        for (int l = 0; i + l < M; ++l) u[l] = neg_margin[i + l];
        _mm256_store_pd(o, exp4(_mm256_load_pd(u)));
        for (int l = 0; i + l < M; ++l) odds[i + l] = o[l];
    }
}

// Eight patterns at a time in two vectors of partial sums.
double rise_bound(const double* x, const double* factor_c, std::int32_t M, double a) {
    const __m256d one = _mm256_set1_pd(1.0), av = _mm256_set1_pd(a);
    const __m256d sign = _mm256_set1_pd(-0.0);
    __m256d s0 = _mm256_setzero_pd(), s1 = s0;
    std::int32_t i = 0;
    for (; i + 8 <= M; i += 8) {
        const __m256d x0 = _mm256_loadu_pd(x + i), x1 = _mm256_loadu_pd(x + i + 4);
        const __m256d d0 = _mm256_add_pd(one, _mm256_mul_pd(_mm256_andnot_pd(sign, x0), av));
        const __m256d d1 = _mm256_add_pd(one, _mm256_mul_pd(_mm256_andnot_pd(sign, x1), av));
        const __m256d n0 = _mm256_mul_pd(_mm256_mul_pd(x0, x0), _mm256_loadu_pd(factor_c + i));
        const __m256d n1 =
            _mm256_mul_pd(_mm256_mul_pd(x1, x1), _mm256_loadu_pd(factor_c + i + 4));
        s0 = _mm256_add_pd(s0, _mm256_div_pd(n0, d0));
        s1 = _mm256_add_pd(s1, _mm256_div_pd(n1, d1));
    }
    alignas(32) double p[4];
    _mm256_store_pd(p, _mm256_add_pd(s0, s1));
    double sum = (p[0] + p[1]) + (p[2] + p[3]);
    for (; i < M; ++i) {
        const double ax = x[i] < 0.0 ? -x[i] : x[i];
        sum = sum + x[i] * x[i] * factor_c[i] / (1.0 + ax * a);
    }
    return sum;
}

// The search step: its pipelined form (below) with the multiplying targets.
void update_margins_and_refresh(const double* x, const double* t, double delta, std::int32_t M,
                                double* neg_margin, double* odds, double* grad, double* curv) {
    update_margins_and_refresh_pipelined(x, t, delta, M, neg_margin, neg_margin, odds, nullptr,
                                         nullptr, grad, curv, false);
}

namespace {

// The search step as a software pipeline over groups of four patterns.  Each
// round works on three groups at once: the factors and the two in-order
// sums of group n (the loop's critical path: one add latency per pattern
// and sum), the polynomial and the table of group n + kLag, and the margins
// and the argument reduction of group n + 2 kLag.  The three are
// independent, so the vector work of the later groups fills the gaps in the
// sums' chain, round by round.  Every value is the one exp4 and factors4
// give (the same operations in the same order), with two exceptions that
// change no bit:
//  - with kSigns (every t is +1 or -1) x t delta is made as x delta with the
//    sign of t, and t p as p with the sign of t: x t is exact, and rounding
//    is symmetric, so (x t) delta = sign(t) (x delta) bit for bit;
//  - x - k ln2_hi is one FMA: k ln2_hi is exact (ln2_hi has 32 significant
//    bits and |k| < 2^18 over the clamped range), and a fused multiply-add
//    of an exact product rounds once, as the subtraction does.
// The rounds take exp4's normal-range path for every group and make no
// test of the odds for infinity (odds of margins in the normal range are
// finite).  If some margin fell outside that range, the odds, factors and sums of every group are made again from
// the stored margins by exp4 and factors4 themselves (rare: margins beyond
// +-704).
constexpr int kLag = 4;  // groups between the stages; a power of two

// The stages and the round that calls them must be inlined into the step's
// loops, where the round's flags are constants, whatever the optimisation
// level: at -O2 (make_tarnfit's builds) GCC would call the round instead.
#if defined(__GNUC__)
#define TARNFIT_STAGE inline __attribute__((always_inline))
#define TARNFIT_ROUND __attribute__((always_inline))
#else
#define TARNFIT_STAGE inline
#define TARNFIT_ROUND
#endif

// What the reduction of a group hands to its exp.  The exp reads kb lane by
// lane from memory as well, for the table's addresses, which leaves the
// vector units the extracts.
struct Reduced {
    __m256d r;
    alignas(32) long long kb[4];  // the bits of v plus kBiasK: j in the low bits, m + 4096 above
};

// Stage 1: the margins of one group (stored), then r and the table bits.
template <bool kSigns>
TARNFIT_STAGE void stage_reduce(const double* x, const double* t, __m256d dv, const double* u_in,
                         double* u_out, Reduced& out) {
    using namespace odds_exp_constants;
    const __m256d xv = _mm256_loadu_pd(x);
    const __m256d tv = _mm256_loadu_pd(t);
    const __m256d step = kSigns ? _mm256_xor_pd(_mm256_mul_pd(xv, dv),
                                                _mm256_and_pd(tv, _mm256_set1_pd(-0.0)))
                                : _mm256_mul_pd(_mm256_mul_pd(xv, tv), dv);
    const __m256d u = _mm256_add_pd(step, _mm256_loadu_pd(u_in));
    _mm256_storeu_pd(u_out, u);
    const __m256d shift = _mm256_set1_pd(kShift);
    const __m256d v = _mm256_add_pd(_mm256_mul_pd(u, _mm256_set1_pd(kLog2eN)), shift);
    const __m256d k = _mm256_sub_pd(v, shift);
    out.r = _mm256_sub_pd(_mm256_fnmadd_pd(k, _mm256_set1_pd(kLn2HiN), u),
                          _mm256_mul_pd(k, _mm256_set1_pd(kLn2LoN)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(out.kb),
                       _mm256_add_epi64(_mm256_castpd_si256(v),
                                        _mm256_set1_epi64x(static_cast<long long>(kBiasK))));
}

// Stage 2: exp(r) - 1 by the polynomial, the table, 2^m by the exponent
// add of the normal range: the odds (stored).
TARNFIT_STAGE void stage_exp(const Reduced& in, double* odds_out) {
    using namespace odds_exp_constants;
    const __m256d r = in.r;
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d b0 = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kA3), r), _mm256_set1_pd(kA2));
    const __m256d b1 = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kA5), r), _mm256_set1_pd(kA4));
    const __m256d q =
        _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(b1, r2), b0), r2), r);
    const __m256i mb =
        _mm256_srli_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(in.kb)), kTableBits);
    using odds_exp_constants::table;
    constexpr long long kMask = (1 << kTableBits) - 1;
    const __m256d a = _mm256_insertf128_pd(
        _mm256_castpd128_pd256(_mm_load_pd(table + 2 * (in.kb[0] & kMask))),
        _mm_load_pd(table + 2 * (in.kb[2] & kMask)), 1);
    const __m256d b = _mm256_insertf128_pd(
        _mm256_castpd128_pd256(_mm_load_pd(table + 2 * (in.kb[1] & kMask))),
        _mm_load_pd(table + 2 * (in.kb[3] & kMask)), 1);
    const __m256d hi = _mm256_unpacklo_pd(a, b), lo = _mm256_unpackhi_pd(a, b);
    const __m256d y = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(hi, q), lo), hi);
    _mm256_storeu_pd(odds_out, _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(y),
                                                                    _mm256_slli_epi64(mb, 52))));
}

// The products of four patterns added to the sums, pattern after pattern:
// the lanes of gc are (g, c), so that one add serves both sums.
TARNFIT_STAGE void add_in_order(__m256d pg, __m256d pc, __m128d& gc) {
    const __m256d even = _mm256_unpacklo_pd(pg, pc);  // (pg0, pc0, pg2, pc2)
    const __m256d odd = _mm256_unpackhi_pd(pg, pc);   // (pg1, pc1, pg3, pc3)
    gc = _mm_add_pd(_mm256_castpd256_pd128(even), gc);
    gc = _mm_add_pd(_mm256_castpd256_pd128(odd), gc);
    gc = _mm_add_pd(_mm256_extractf128_pd(even, 1), gc);
    gc = _mm_add_pd(_mm256_extractf128_pd(odd, 1), gc);
}

// Stage 3: the factors and products of one group, then its in-order sums;
// with kFactors the factors are stored too, for the next refresh.  The odds
// are finite (the normal range).
template <bool kSigns, bool kFactors>
TARNFIT_STAGE void stage_sum(const double* x, const double* t, const double* odds, double* fg_out,
                      double* fc_out, __m128d& gc) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d xv = _mm256_loadu_pd(x);
    const __m256d tv = _mm256_loadu_pd(t);
    const __m256d o = _mm256_loadu_pd(odds);
    const __m256d r = _mm256_div_pd(one, _mm256_add_pd(one, o));
    const __m256d p = _mm256_mul_pd(o, r);
    const __m256d fg = kSigns ? _mm256_xor_pd(p, _mm256_and_pd(tv, _mm256_set1_pd(-0.0)))
                              : _mm256_mul_pd(tv, p);
    const __m256d fc = _mm256_mul_pd(p, r);
    if (kFactors) {
        _mm256_storeu_pd(fg_out, fg);
        _mm256_storeu_pd(fc_out, fc);
    }
    add_in_order(_mm256_mul_pd(xv, fg), _mm256_mul_pd(_mm256_mul_pd(xv, xv), fc), gc);
}

// Whether some of the n margins u (a multiple of four) is outside the
// normal range of exp4, or NaN.
inline bool any_outside(const double* u, std::int32_t n) {
    using odds_exp_constants::kNormalRange;
    const __m256d sign = _mm256_set1_pd(-0.0), range = _mm256_set1_pd(kNormalRange);
    __m256d outside = _mm256_setzero_pd();
    for (std::int32_t i = 0; i < n; i += 4)
        outside = _mm256_or_pd(
            _mm256_cmp_pd(_mm256_andnot_pd(sign, _mm256_loadu_pd(u + i)), range, _CMP_NLT_UQ),
            outside);
    return _mm256_movemask_pd(outside) != 0;
}

// The odds, factors and sums of the first `groups` groups again from the
// margins stored in u, by exp4 and factors4: where some margin was outside
// the normal range.
template <bool kFactors>
void redo_groups(const double* x, const double* t, std::int32_t groups, const double* u,
                 double* odds, double* factor_g, double* factor_c, __m128d& gc) {
    for (std::int32_t n = 0; n < groups; ++n) {
        const std::int32_t at = 4 * n;
        const __m256d xv = _mm256_loadu_pd(x + at);
        const __m256d o = exp4(_mm256_loadu_pd(u + at));
        _mm256_storeu_pd(odds + at, o);
        __m256d fg, fc;
        factors4(_mm256_loadu_pd(t + at), o, fg, fc);
        if (kFactors) {
            _mm256_storeu_pd(factor_g + at, fg);
            _mm256_storeu_pd(factor_c + at, fc);
        }
        add_in_order(_mm256_mul_pd(xv, fg), _mm256_mul_pd(_mm256_mul_pd(xv, xv), fc), gc);
    }
}

// The search step of the last len < 4 patterns as one group of four, by
// exp4 and factors4, with masked loads and stores.  The lanes past len are
// read as x = 0, u = 0 and add products of +-0 to the sums, which leaves
// them as they were: a sum that starts at +0 is never -0, and s + 0 = s for
// every other s.
inline void step_tail(const double* x, const double* t, double delta, int len,
                      const double* u_in, double* u_out, double* odds, double* factor_g,
                      double* factor_c, __m128d& gc) {
    const __m256i lanes = _mm256_cmpgt_epi64(_mm256_set1_epi64x(len), _mm256_setr_epi64x(0, 1, 2, 3));
    const __m256d xv = _mm256_maskload_pd(x, lanes);
    const __m256d tv = _mm256_maskload_pd(t, lanes);
    const __m256d u = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(xv, tv), _mm256_set1_pd(delta)),
                                    _mm256_maskload_pd(u_in, lanes));
    const __m256d o = exp4(u);
    _mm256_maskstore_pd(u_out, lanes, u);
    _mm256_maskstore_pd(odds, lanes, o);
    __m256d fg, fc;
    factors4(tv, o, fg, fc);
    if (factor_g != nullptr) {
        _mm256_maskstore_pd(factor_g, lanes, fg);
        _mm256_maskstore_pd(factor_c, lanes, fc);
    }
    add_in_order(_mm256_mul_pd(xv, fg), _mm256_mul_pd(_mm256_mul_pd(xv, xv), fc), gc);
}

template <bool kSigns, bool kFactors>
void step_pipelined(const double* x, const double* t, double delta, std::int32_t M,
                    const double* u_in, double* neg_margin, double* odds, double* factor_g,
                    double* factor_c, double* grad, double* curv) {
    const __m256d dv = _mm256_set1_pd(delta);
    const std::int32_t groups = M / 4;
    Reduced ring[kLag];  // group n's reduction waits in ring[n % kLag]
    __m128d gc = _mm_setzero_pd();
    // Round n: sums of group n - 2 kLag, exp of group n - kLag, reduction
    // of group n (in that order, so that the ring slot is read before it is
    // written again).
    auto round = [&](std::int32_t n, bool sum, bool exp, bool reduce) TARNFIT_ROUND {
        if (sum) {
            const std::int32_t at = 4 * (n - 2 * kLag);
            stage_sum<kSigns, kFactors>(x + at, t + at, odds + at,
                                        kFactors ? factor_g + at : nullptr,
                                        kFactors ? factor_c + at : nullptr, gc);
        }
        if (exp) stage_exp(ring[(n - kLag) & (kLag - 1)], odds + 4 * (n - kLag));
        if (reduce) {
            const std::int32_t at = 4 * n;
            stage_reduce<kSigns>(x + at, t + at, dv, u_in + at, neg_margin + at,
                                 ring[n & (kLag - 1)]);
        }
    };
    const std::int32_t rounds = groups + 2 * kLag;
    std::int32_t n = 0;
    if (groups >= 2 * kLag) {
        for (; n < 2 * kLag; ++n) round(n, false, n >= kLag, true);
        for (; n < groups; ++n) round(n, true, true, true);  // the steady state
    }
    for (; n < rounds; ++n)
        round(n, n >= 2 * kLag, n >= kLag && n - kLag < groups, n < groups);
    // The margins are checked after the rounds, in a sweep of their own:
    // the rounds have no register to spare.
    if (any_outside(neg_margin, 4 * groups)) {
        gc = _mm_setzero_pd();
        redo_groups<kFactors>(x, t, groups, neg_margin, odds, factor_g, factor_c, gc);
    }
    // The last M % 4 patterns as one more group, the sums carried on.
    const std::int32_t done = 4 * groups;
    if (M > done)
        step_tail(x + done, t + done, delta, M - done, u_in + done, neg_margin + done,
                  odds + done, kFactors ? factor_g + done : nullptr,
                  kFactors ? factor_c + done : nullptr, gc);
    const double g = _mm_cvtsd_f64(gc), c = _mm_cvtsd_f64(_mm_unpackhi_pd(gc, gc));
    *grad = g;
    *curv = c;
}

#undef TARNFIT_STAGE
#undef TARNFIT_ROUND

}  // namespace

void update_margins_and_refresh_pipelined(const double* x, const double* t, double delta,
                                          std::int32_t M, const double* u_in,
                                          double* neg_margin, double* odds, double* factor_g,
                                          double* factor_c, double* grad, double* curv,
                                          bool t_signs) {
    const bool factors = factor_g != nullptr;
    if (t_signs && factors)
        step_pipelined<true, true>(x, t, delta, M, u_in, neg_margin, odds, factor_g, factor_c,
                                   grad, curv);
    else if (t_signs)
        step_pipelined<true, false>(x, t, delta, M, u_in, neg_margin, odds, nullptr, nullptr,
                                    grad, curv);
    else if (factors)
        step_pipelined<false, true>(x, t, delta, M, u_in, neg_margin, odds, factor_g, factor_c,
                                    grad, curv);
    else
        step_pipelined<false, false>(x, t, delta, M, u_in, neg_margin, odds, nullptr, nullptr,
                                     grad, curv);
}

void update_margins_and_factors(const double* x, const double* t, double delta, std::int32_t M,
                                const double* u_in, double* neg_margin, double* odds,
                                double* factor_g, double* factor_c) {
    const __m256d dv = _mm256_set1_pd(delta);
    std::int32_t i = 0;
    for (; i + 4 <= M; i += 4) {
        const __m256d xv = _mm256_loadu_pd(x + i);
        const __m256d tv = _mm256_loadu_pd(t + i);
        const __m256d u =
            _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(xv, tv), dv), _mm256_loadu_pd(u_in + i));
        const __m256d o = exp4(u);
        _mm256_storeu_pd(neg_margin + i, u);
        _mm256_storeu_pd(odds + i, o);
        __m256d fg, fc;
        factors4(tv, o, fg, fc);
        _mm256_storeu_pd(factor_g + i, fg);
        _mm256_storeu_pd(factor_c + i, fc);
    }
    if (i < M) {
        alignas(32) double u[4] = {0, 0, 0, 0}, o[4];
        const int rest = M - i;
        for (int l = 0; l < rest; ++l) u[l] = x[i + l] * t[i + l] * delta + u_in[i + l];
        _mm256_store_pd(o, exp4(_mm256_load_pd(u)));
        for (int l = 0; l < rest; ++l) {
            neg_margin[i + l] = u[l];
            odds[i + l] = o[l];
            factors1(t[i + l], o[l], factor_g[i + l], factor_c[i + l]);
        }
    }
}

namespace {

// The products of a tile of NA rows (y[r] = x_a c) by NB columns x[q] of
// the weighted Gram matrix over patterns [0, len) (len a multiple of 4),
// added to the lanes of lanes[4 (r NB + q)] where they were left: element
// (r, q) has four partial sums, pattern i in lane i mod 4, so that over
// consecutive ranges of patterns each lane adds in pattern order.  The
// NA x NB accumulators stay in registers, and each x[q] vector loaded serves
// NA elements.
template <int NA, int NB>
inline void gram_lanes(const double* const* y, const double* const* x, std::int32_t len,
                       double* lanes) {
    __m256d acc[NA][NB];
#pragma GCC unroll 4
    for (int r = 0; r < NA; ++r)
#pragma GCC unroll 4
        for (int q = 0; q < NB; ++q) acc[r][q] = _mm256_loadu_pd(lanes + 4 * (r * NB + q));
    for (std::int32_t i = 0; i < len; i += 4) {
        __m256d yv[NA];
#pragma GCC unroll 4
        for (int r = 0; r < NA; ++r) yv[r] = _mm256_loadu_pd(y[r] + i);
#pragma GCC unroll 4
        for (int q = 0; q < NB; ++q) {
            const __m256d xv = _mm256_loadu_pd(x[q] + i);
#pragma GCC unroll 4
            for (int r = 0; r < NA; ++r)
                acc[r][q] = _mm256_add_pd(_mm256_mul_pd(yv[r], xv), acc[r][q]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < NA; ++r)
#pragma GCC unroll 4
        for (int q = 0; q < NB; ++q) _mm256_storeu_pd(lanes + 4 * (r * NB + q), acc[r][q]);
}

// The tile's elements over all M patterns: gram_lanes, the last M mod 4
// patterns into lane 0, added as (p0 + p1) + (p2 + p3).
template <int NA, int NB>
inline void gram_tile(const double* const* y, const double* const* x, std::int32_t M,
                      double (&out)[NA][NB]) {
    double lanes[NA * NB * 4] = {};
    const std::int32_t body = M & ~3;
    gram_lanes<NA, NB>(y, x, body, lanes);
    for (int r = 0; r < NA; ++r)
        for (int q = 0; q < NB; ++q) {
            double* p = lanes + 4 * (r * NB + q);
            for (std::int32_t j = body; j < M; ++j) p[0] = y[r][j] * x[q][j] + p[0];
            out[r][q] = (p[0] + p[1]) + (p[2] + p[3]);
        }
}

// Row a's elements b in [b0, a] one tile of four columns at a time.
void gram_row(const double* ya, const double* const* column, const std::int32_t* idx,
              std::int32_t a, std::int32_t b0, std::int32_t M, double* Ha) {
    const double* const y[1] = {ya};
    std::int32_t b = b0;
    for (; b + 4 <= a + 1; b += 4) {
        const double* const x[4] = {column[idx[b]], column[idx[b + 1]], column[idx[b + 2]],
                                    column[idx[b + 3]]};
        double out[1][4];
        gram_tile<1, 4>(y, x, M, out);
        for (int q = 0; q < 4; ++q) Ha[b + q] = out[0][q];
    }
    for (; b <= a; ++b) {
        const double* const x[1] = {column[idx[b]]};
        double out[1][1];
        gram_tile<1, 1>(y, x, M, out);
        Ha[b] = out[0][0];
    }
}


// y = x c over patterns [i0, i1).
inline void weigh(const double* x, const double* c, std::int32_t i0, std::int32_t i1, double* y) {
    std::int32_t i = i0;
    for (; i + 4 <= i1; i += 4)
        _mm256_storeu_pd(y + (i - i0), _mm256_mul_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(c + i)));
    for (; i < i1; ++i) y[i - i0] = x[i] * c[i];
}

// The patterns of a chunk, and the blocks of NA rows that go through a chunk
// together: each column's chunk is read from memory once for all the group's
// blocks, and then from cache (1 KB a column, 670 KB for 670 columns).
// Measured on 10000 patterns and 670 columns: a whole triangle in 0.17 s,
// against 0.33-0.41 s with each tile over all the patterns at once, which
// reads every column from memory once for each block of rows; chunks of 64
// to 256 patterns and groups of 16 or 32 blocks all came within 0.17-0.20 s.
// Columns that hold fewer than kMinChunkedValues values in all stay in the
// last-level cache, and there the chunks' bookkeeping costs more than it
// saves (4000 x 200: 9.1 ms against 7.3; 5000 x 400: 38 ms against 62).
constexpr std::int32_t kGramChunk = 128;
constexpr int kGramGroup = 32;
constexpr double kMinChunkedValues = 2e6;

// Each tile over all the patterns at once.
void gram_rows_whole(const double* const* column, const std::int32_t* idx, std::int32_t n,
                     std::int32_t a0, std::int32_t a1, std::int32_t M, const double* c, double* H,
                     double* scratch) {
    constexpr int NA = 4, NB = 3;
    for (std::int32_t a = a0; a < a1; a += NA) {
        const int rows = a1 - a < NA ? a1 - a : NA;
        const double* y[NA];
        for (int r = 0; r < rows; ++r) {
            double* yr = scratch + static_cast<std::size_t>(r) * M;
            weigh(column[idx[a + r]], c, 0, M, yr);
            y[r] = yr;
        }
        if (rows < NA) {
            for (int r = 0; r < rows; ++r)
                gram_row(y[r], column, idx, a + r, 0, M, H + static_cast<std::size_t>(a + r) * n);
            continue;
        }
        // Columns b < a + NA, NB at a time; a tile that reaches past the
        // diagonal stores only its elements b <= a + r.
        std::int32_t b = 0;
        for (; b + NB <= a + NA; b += NB) {
            const double* const x[NB] = {column[idx[b]], column[idx[b + 1]], column[idx[b + 2]]};
            double out[NA][NB];
            gram_tile<NA, NB>(y, x, M, out);
            for (int r = 0; r < NA; ++r)
                for (int q = 0; q < NB && b + q <= a + r; ++q)
                    H[static_cast<std::size_t>(a + r) * n + b + q] = out[r][q];
        }
        for (int r = 0; r < NA; ++r)
            if (b <= a + r)
                gram_row(y[r], column, idx, a + r, b, M, H + static_cast<std::size_t>(a + r) * n);
    }
}

// Groups of row blocks through chunks of the patterns.
void gram_rows_in_chunks(const double* const* column, const std::int32_t* idx, std::int32_t n,
                         std::int32_t a0, std::int32_t a1, std::int32_t M, const double* c,
                         double* H, double* scratch) {
    constexpr int NA = 4, NB = 3;
    const std::int32_t body = M & ~3;  // the patterns of the lanes
    std::vector<double> acc;  // the lanes of each tile's elements
    std::vector<double> ychunk;
    if (a1 - a0 >= NA)
        ychunk.resize(static_cast<std::size_t>(std::min<std::int32_t>(kGramGroup, (a1 - a0) / NA)) *
                      NA * kGramChunk);
    std::int32_t a = a0;
    // Groups of whole blocks: block g's rows a + NA g + r, r < NA, each with
    // its tiles of NB columns b < a + NA g + NA, then the row's last
    // elements by gram_row.
    while (a + NA <= a1) {
        const int blocks = std::min<std::int32_t>(kGramGroup, (a1 - a) / NA);
        std::int32_t tiles[kGramGroup], first[kGramGroup + 1];
        first[0] = 0;
        for (int g = 0; g < blocks; ++g) {
            tiles[g] = (a + NA * g + NA) / NB;
            first[g + 1] = first[g] + tiles[g] * NA * NB * 4;
        }
        acc.assign(static_cast<std::size_t>(first[blocks]), 0.0);
        for (std::int32_t i0 = 0; i0 < body; i0 += kGramChunk) {
            const std::int32_t i1 = std::min(i0 + kGramChunk, body);
            for (int g = 0; g < blocks; ++g)
                for (int r = 0; r < NA; ++r)
                    weigh(column[idx[a + NA * g + r]], c, i0, i1,
                          ychunk.data() + static_cast<std::size_t>(g * NA + r) * kGramChunk);
            for (int g = 0; g < blocks; ++g) {
                const double* y[NA];
                for (int r = 0; r < NA; ++r)
                    y[r] = ychunk.data() + static_cast<std::size_t>(g * NA + r) * kGramChunk;
                for (std::int32_t t = 0; t < tiles[g]; ++t) {
                    const std::int32_t b = t * NB;
                    const double* const x[NB] = {column[idx[b]] + i0, column[idx[b + 1]] + i0,
                                                 column[idx[b + 2]] + i0};
                    gram_lanes<NA, NB>(y, x, i1 - i0, acc.data() + first[g] + t * NA * NB * 4);
                }
            }
        }
        for (int g = 0; g < blocks; ++g) {
            const std::int32_t ag = a + NA * g;
            for (std::int32_t t = 0; t < tiles[g]; ++t) {
                const std::int32_t b = t * NB;
                for (int r = 0; r < NA; ++r) {
                    const double* xa = column[idx[ag + r]];
                    for (int q = 0; q < NB && b + q <= ag + r; ++q) {
                        const double* xb = column[idx[b + q]];
                        double p[4];
                        std::copy_n(acc.data() + first[g] + 4 * (t * NA * NB + r * NB + q), 4, p);
                        for (std::int32_t j = body; j < M; ++j) p[0] = (xa[j] * c[j]) * xb[j] + p[0];
                        H[static_cast<std::size_t>(ag + r) * n + b + q] = (p[0] + p[1]) + (p[2] + p[3]);
                    }
                }
            }
            const std::int32_t b = tiles[g] * NB;
            for (int r = 0; r < NA; ++r)
                if (b <= ag + r) {
                    weigh(column[idx[ag + r]], c, 0, M, scratch);
                    gram_row(scratch, column, idx, ag + r, b, M, H + static_cast<std::size_t>(ag + r) * n);
                }
        }
        a += NA * blocks;
    }
    // The last rows, fewer than a block.
    for (; a < a1; ++a) {
        weigh(column[idx[a]], c, 0, M, scratch);
        gram_row(scratch, column, idx, a, 0, M, H + static_cast<std::size_t>(a) * n);
    }
}

}  // namespace

void weighted_gram_rows(const double* const* column, const std::int32_t* idx, std::int32_t n,
                        std::int32_t a0, std::int32_t a1, std::int32_t M, const double* c,
                        double* H, double* scratch) {
    if (static_cast<double>(n) * M >= kMinChunkedValues)
        gram_rows_in_chunks(column, idx, n, a0, a1, M, c, H, scratch);
    else
        gram_rows_whole(column, idx, n, a0, a1, M, c, H, scratch);
}

// Four columns at a time, each pattern's margin kept in a register across
// them: the additions of the columns in turn, one rounding each.
void add_to_margins(const double* const* x, const double* delta, std::int32_t n, const double* t,
                    std::int32_t i0, std::int32_t i1, double* neg_margin) {
    const double* xs[4];
    double ds[4];
    std::int32_t j = 0;
    while (j < n) {
        int m = 0;
        for (; j < n && m < 4; ++j)
            if (delta[j] != 0.0) {
                xs[m] = x[j];
                ds[m] = delta[j];
                ++m;
            }
        std::int32_t i = i0;
        for (; i + 4 <= i1; i += 4) {
            const __m256d tv = _mm256_loadu_pd(t + i);
            __m256d u = _mm256_loadu_pd(neg_margin + i);
            for (int q = 0; q < m; ++q)
                u = _mm256_add_pd(
                    _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(xs[q] + i), tv), _mm256_set1_pd(ds[q])),
                    u);
            _mm256_storeu_pd(neg_margin + i, u);
        }
        for (; i < i1; ++i) {
            double u = neg_margin[i];
            for (int q = 0; q < m; ++q) u = xs[q][i] * t[i] * ds[q] + u;
            neg_margin[i] = u;
        }
    }
}

}  // namespace tarnfit::avx2

#else  // built without AVX2 (another target or compiler): never called

namespace tarnfit::avx2 {
bool compiled() { return false; }
void weighted_gram_rows(const double* const*, const std::int32_t*, std::int32_t, std::int32_t,
                        std::int32_t, std::int32_t, const double*, double*, double*) {}
void derivative_factors(const double*, const double*, std::int32_t, double*, double*) {}
void refresh_columns(const double* const*, const std::int32_t*, std::int32_t, std::int32_t,
                     const double*, const double*, double*, double*) {}
void refresh_column(const double*, const double*, const double*, std::int32_t, double*,
                    double*) {}
double rise_bound(const double*, const double*, std::int32_t, double) { return 0.0; }
void refresh_packed(const double*, const std::int32_t*, std::int32_t, std::int32_t,
                    const double*, const double*, double*, double*) {}
void update_margins(const double*, const double*, double, std::int32_t, double*, double*) {}
void odds_of_margins(const double*, std::int32_t, double*) {}
void add_to_margins(const double* const*, const double*, std::int32_t, const double*, std::int32_t,
                    std::int32_t, double*) {}
void update_margins_and_refresh(const double*, const double*, double, std::int32_t, double*,
                                double*, double*, double*) {}
void update_margins_and_factors(const double*, const double*, double, std::int32_t,
                                const double*, double*, double*, double*, double*) {}
void update_margins_and_refresh_pipelined(const double*, const double*, double, std::int32_t,
                                          const double*, double*, double*, double*, double*,
                                          double*, double*, bool) {}
}  // namespace tarnfit::avx2

#endif
