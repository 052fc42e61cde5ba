// The vector forms of odds_exp and pattern_factors, for the files built with
// -mavx2 (kernels_avx2.cpp, sparse_kernels_avx2.cpp) and no other: each
// including file gets its own copies (internal linkage), so no AVX2 code
// can stand in for a caller's portable one.  The same multiplies and adds as
// the scalar forms in kernels.cpp, one rounding each: the same bits.
#pragma once

#if !defined(__AVX2__)
#error "vector_exp_avx2.h is for the files built with -mavx2 only"
#endif

#include <immintrin.h>

#include "fit/kernels/kernels_avx2.h"

namespace tarnfit::avx2_forms {
namespace {

// The table's (hi, lo) pairs for the indices j by four 128-bit loads and two
// unpacks (faster here than two gathers).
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

// odds_exp of four margins, step for step as the scalar form: its
// normal-range path when all four are in that range, else its other path for
// all four (which gives the same bits in the normal range).
inline __m256d exp4(__m256d u) {
    using namespace odds_exp_constants;
    const __m256d absu = _mm256_andnot_pd(_mm256_set1_pd(-0.0), u);
    const bool normal =
        _mm256_movemask_pd(_mm256_cmp_pd(absu, _mm256_set1_pd(kNormalRange), _CMP_LT_OQ)) == 0xF;
    __m256d x = u;
    if (!normal) {
        x = _mm256_max_pd(_mm256_set1_pd(kLo), u);  // NaN passes through
        x = _mm256_min_pd(_mm256_set1_pd(kHi), x);
    }
    const __m256d shift = _mm256_set1_pd(kShift);
    const __m256d v = _mm256_add_pd(_mm256_mul_pd(x, _mm256_set1_pd(kLog2eN)), shift);
    const __m256d k = _mm256_sub_pd(v, shift);
    const __m256d r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(k, _mm256_set1_pd(kLn2HiN))),
                                    _mm256_mul_pd(k, _mm256_set1_pd(kLn2LoN)));
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d b0 = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kA3), r), _mm256_set1_pd(kA2));
    const __m256d b1 = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kA5), r), _mm256_set1_pd(kA4));
    const __m256d q =
        _mm256_add_pd(_mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(b1, r2), b0), r2), r);
    const __m256i kb = _mm256_add_epi64(_mm256_castpd_si256(v),
                                        _mm256_set1_epi64x(static_cast<long long>(kBiasK)));
    const __m256i mb = _mm256_srli_epi64(kb, kTableBits);
    __m256d hi, lo;
    table4(_mm256_and_si256(kb, _mm256_set1_epi64x((1 << kTableBits) - 1)), hi, lo);
    if (normal) {
        const __m256d y = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(hi, q), lo), hi);
        return _mm256_castsi256_pd(
            _mm256_add_epi64(_mm256_castpd_si256(y), _mm256_slli_epi64(mb, 52)));
    }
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
    const __m256d at_inf = _mm256_cmp_pd(o, inf, _CMP_EQ_OQ);
    g = _mm256_blendv_pd(gf, t, at_inf);
    c = _mm256_blendv_pd(cf, _mm256_setzero_pd(), at_inf);
}

// The scalar pattern_factors, for the rows after the last full vector.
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

}  // namespace
}  // namespace tarnfit::avx2_forms
