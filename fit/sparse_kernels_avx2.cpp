// The sparse search step in AVX2: four stored values of a column at a time,
// their targets and margins gathered from their rows, the odds from the same
// table exp as every other form, the new margins, odds and factors written
// back row by row (the rows of a column are distinct), and the products
// added in the column's order.  No FMA: one rounding per multiply and add,
// as in the scalar loop.  Its vector helpers are this file's own copies of
// those in kernels_avx2.cpp, kept apart as kernels_avx2.h says.
#include "fit/sparse_kernels_avx2.h"

#include "fit/kernels_avx2.h"

#if defined(__AVX2__)

#include <immintrin.h>

namespace tarnfit {
// The scalar form, declared here for the one to three values left over when a column's length is
// not a multiple of four.
double odds_exp(double u);  // kernels.cpp
}

namespace tarnfit::sparse_avx2 {

namespace {

// The table holds a (hi, lo) pair at 2 * j, and the aligned loads need each pair on a 16-byte
// boundary. Pairs 0 and 2 go into a, 1 and 3 into b, because the unpacks work within 128-bit
// halves: taking the low elements of a and b then gives hi in lane order 0, 1, 2, 3.
inline void table4(__m256i j, __m256d& hi, __m256d& lo) {
    using odds_exp_constants::table;
    alignas(32) long long jl[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(jl), j);
    const __m256d a = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(table + 2 * jl[0])),
                                           _mm_load_pd(table + 2 * jl[2]), 1);
    const __m256d b = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(table + 2 * jl[1])),
                                           _mm_load_pd(table + 2 * jl[3]), 1);
    hi = _mm256_unpacklo_pd(a, b);
    lo = _mm256_unpackhi_pd(a, b);
}

// odds_exp of four margins, step for step as the scalar form.
inline __m256d exp4(__m256d u) {
    using namespace odds_exp_constants;
    const __m256d absu = _mm256_andnot_pd(_mm256_set1_pd(-0.0), u);
    // All four lanes must be in range; a single large or NaN margin sends the whole group down the
    // clamped path, since a comparison with NaN is false.
    const bool normal =
        _mm256_movemask_pd(_mm256_cmp_pd(absu, _mm256_set1_pd(kNormalRange), _CMP_LT_OQ)) == 0xF;
    __m256d x = u;
    if (!normal) {
        // The operand order matters: max and min return their second operand when either is NaN,
        // so a NaN margin passes through the clamp instead of becoming a bound.
        x = _mm256_max_pd(_mm256_set1_pd(kLo), u);
        x = _mm256_min_pd(_mm256_set1_pd(kHi), x);
    }
    const __m256d shift = _mm256_set1_pd(kShift);
    // Adding the large shift rounds the product to a whole number, left in the low bits of v;
    // subtracting it again gives that number as the double k.
    const __m256d v = _mm256_add_pd(_mm256_mul_pd(x, _mm256_set1_pd(kLog2eN)), shift);
    const __m256d k = _mm256_sub_pd(v, shift);
    // The multiple of ln 2 is taken off in two parts, the high one first, so that the remainder r
    // keeps bits that a single rounded constant would lose.
    const __m256d r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(k, _mm256_set1_pd(kLn2HiN))),
                                    _mm256_mul_pd(k, _mm256_set1_pd(kLn2LoN)));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d b0 = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kA3), r), _mm256_set1_pd(kA2));
    const __m256d b1 = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kA5), r), _mm256_set1_pd(kA4));
    // q = r + A2 r^2 + A3 r^3 + A4 r^4 + A5 r^5, which stands for e^r - 1; the result is then hi +
    // (hi * q + lo), with the largest term added last.
    const __m256d q =
        _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(b1, r2), b0), r2), r);
    // The low kTableBits bits of kb pick the table entry and the bits above them, mb, carry the
    // power of two.
    const __m256i kb = _mm256_add_epi64(_mm256_castpd_si256(v),
                                        _mm256_set1_epi64x(static_cast<long long>(kBiasK)));
    const __m256i mb = _mm256_srli_epi64(kb, kTableBits);
    __m256d hi, lo;
    table4(_mm256_and_si256(kb, _mm256_set1_epi64x((1 << kTableBits) - 1)), hi, lo);
    if (normal) {
        // The shift by 52 keeps only the low 12 bits of mb, so mb = 4099 adds 3 to the exponent
        // field, a factor of 2^3.
        const __m256d y = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(hi, q), lo), hi);
        return _mm256_castsi256_pd(
            _mm256_add_epi64(_mm256_castpd_si256(y), _mm256_slli_epi64(mb, 52)));
    }
    // Near the ends of the range 2^k may itself not be a normal double, so it is applied as two
    // factors. With mb = 4099, half is 2049, s1 = 2^1 and s2 = 2^2, together the same 2^3.
    // Overflow or underflow is left to the last multiply.
    const __m256i half = _mm256_srli_epi64(mb, 1);
    const __m256d s1 = _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_sub_epi64(half, _mm256_set1_epi64x(1025)), 52));
    const __m256d s2 = _mm256_castsi256_pd(_mm256_slli_epi64(
        _mm256_sub_epi64(_mm256_sub_epi64(mb, half), _mm256_set1_epi64x(1025)), 52));
    hi = _mm256_mul_pd(hi, s1);
    lo = _mm256_mul_pd(lo, s1);
    return _mm256_mul_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(hi, q), lo), hi), s2);
}

// pattern_factors of four patterns.
inline void factors4(__m256d t, __m256d o, __m256d& g, __m256d& c) {
    const __m256d inf = _mm256_set1_pd(__builtin_huge_val());
    const __m256d r = _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_add_pd(_mm256_set1_pd(1.0), o));
    const __m256d p = _mm256_mul_pd(o, r);
    const __m256d gf = _mm256_mul_pd(t, p);
    const __m256d cf = _mm256_mul_pd(p, r);
    // At infinite odds r is 0 and p is inf * 0 = NaN, so those lanes take the limits instead: g =
    // t and c = 0.
    const __m256d at_inf = _mm256_cmp_pd(o, inf, _CMP_EQ_OQ);
    g = _mm256_blendv_pd(gf, t, at_inf);
    c = _mm256_blendv_pd(cf, _mm256_setzero_pd(), at_inf);
}

// The same operations as factors4, one pattern at a time. Odds of 3 give r = 0.25 and p = 0.75,
// hence g = 0.75 t and c = 0.1875.
inline void factors1(double t, double o, double& g, double& c) {
    if (o == __builtin_huge_val()) {
        g = t;
        c = 0.0;
    } else {
        const double r = 1.0 / (1.0 + o);
        const double p = o * r;
        g = t * p;
        c = p * r;
    }
}

// Four row indices, widened for the gathers.
inline __m256i rows4(const std::int64_t* r) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
}
// Sign-extends exactly four 32-bit indices, so one 64-bit gather serves both index widths.
inline __m256i rows4(const std::int32_t* r) {
    return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r)));
}

// Must stay a multiple of 4: the aligned stores into pg and pc rely on it.
constexpr int kBlock = 16;  // values whose products are made, then added

// Moves the margins by delta along one column and recomputes what depends on them, for the stored
// rows only. A column of 22 values runs as a block of 16, then one of 6: one vector group and two
// scalar values. With n = 0 both sums come out as 0.
template <class Index>
void step(const double* x, const Index* r, std::int64_t n, const double* t, double delta,
          double* neg_margin, double* odds, double* factor_g, double* factor_c, double* grad,
          double* curv) {
    alignas(32) double pg[kBlock], pc[kBlock];
    alignas(32) double us[4], os[4], gs[4], cs[4];
    alignas(32) long long is[4];
    const __m256d dv = _mm256_set1_pd(delta);
    double g = 0.0, c = 0.0;
    for (std::int64_t start = 0; start < n; start += kBlock) {
        const int len = n - start < kBlock ? static_cast<int>(n - start) : kBlock;
        int q = 0;
        for (; q + 4 <= len; q += 4) {
            const std::int64_t j = start + q;
            const __m256i iv = rows4(r + j);
            const __m256d xv = _mm256_loadu_pd(x + j);
            const __m256d tv = _mm256_i64gather_pd(t, iv, 8);
            // All four margins are read before one is written, so a row repeated within a group
            // would lose an update. The products are formed in the tail loop's order, to round
            // alike.
            const __m256d u = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(xv, tv), dv),
                                            _mm256_i64gather_pd(neg_margin, iv, 8));
            const __m256d o = exp4(u);
            __m256d fg, fc;
            factors4(tv, o, fg, fc);
            // AVX2 can gather but has no scatter, so the lanes go through small arrays and are
            // stored one by one.
            _mm256_store_si256(reinterpret_cast<__m256i*>(is), iv);
            _mm256_store_pd(us, u);
            _mm256_store_pd(os, o);
            _mm256_store_pd(gs, fg);
            _mm256_store_pd(cs, fc);
            for (int l = 0; l < 4; ++l) {
                neg_margin[is[l]] = us[l];
                odds[is[l]] = os[l];
                factor_g[is[l]] = gs[l];
                factor_c[is[l]] = cs[l];
            }
            _mm256_store_pd(pg + q, _mm256_mul_pd(xv, fg));
            _mm256_store_pd(pc + q, _mm256_mul_pd(_mm256_mul_pd(xv, xv), fc));
        }
        for (; q < len; ++q) {
            const std::int64_t j = start + q;
            const auto i = static_cast<std::int64_t>(r[j]);
            const double u = x[j] * t[i] * delta + neg_margin[i];
            const double o = odds_exp(u);
            neg_margin[i] = u;
            odds[i] = o;
            double fg, fc;
            factors1(t[i], o, fg, fc);
            factor_g[i] = fg;
            factor_c[i] = fc;
            pg[q] = x[j] * fg;
            pc[q] = x[j] * x[j] * fc;
        }
        // Added one at a time rather than in vector lanes, because floating-point sums depend on
        // their order.
        for (int l = 0; l < len; ++l) {
            g = pg[l] + g;
            c = pc[l] + c;
        }
    }
    *grad = g;
    *curv = c;
}

}  // namespace

// Callers can ask this before choosing the kernels below.
bool compiled() { return true; }

// grad and curv are overwritten, not added to; the margins are updated in place.
void update_margins_and_refresh(const double* x, const std::int32_t* r, std::int64_t n,
                                const double* t, double delta, double* neg_margin, double* odds,
                                double* factor_g, double* factor_c, double* grad, double* curv) {
    step(x, r, n, t, delta, neg_margin, odds, factor_g, factor_c, grad, curv);
}

void update_margins_and_refresh(const double* x, const std::int64_t* r, std::int64_t n,
                                const double* t, double delta, double* neg_margin, double* odds,
                                double* factor_g, double* factor_c, double* grad, double* curv) {
    step(x, r, n, t, delta, neg_margin, odds, factor_g, factor_c, grad, curv);
}

}  // namespace tarnfit::sparse_avx2

#else  // built without AVX2: never called (compiled() is false)

namespace tarnfit::sparse_avx2 {
// Both builds define the same functions, so callers link either way. These stubs leave every
// output unwritten, grad and curv included.
bool compiled() { return false; }
void update_margins_and_refresh(const double*, const std::int32_t*, std::int64_t, const double*,
                                double, double*, double*, double*, double*, double*, double*) {}
void update_margins_and_refresh(const double*, const std::int64_t*, std::int64_t, const double*,
                                double, double*, double*, double*, double*, double*, double*) {}
}  // namespace tarnfit::sparse_avx2

#endif
