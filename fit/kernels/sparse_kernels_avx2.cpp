// The sparse search step in AVX2: four stored values of a column at a time,
// their targets and margins gathered from their rows, the odds from the same
// table exp as every other form, the new margins, odds and factors written
// back row by row (the rows of a column are distinct), and the products
// added in the column's order.  No FMA: one rounding per multiply and add,
// as in the scalar loop.  Its vector helpers are those of
// vector_exp_avx2.h, which only the AVX2 files include.
#include "fit/kernels/sparse_kernels_avx2.h"

#include "fit/kernels/kernels_avx2.h"

#if defined(__AVX2__)

#include <immintrin.h>

#include "fit/kernels/vector_exp_avx2.h"

namespace tarnfit {
double odds_exp(double u);  // kernels.cpp
}

namespace tarnfit::sparse_avx2 {

namespace {

using avx2_forms::exp4;
using avx2_forms::factors1;
using avx2_forms::factors4;

// Four row indices, widened for the gathers.
inline __m256i rows4(const std::int64_t* r) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
}
inline __m256i rows4(const std::int32_t* r) {
    return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r)));
}

constexpr int kBlock = 16;  // values whose products are made, then added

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
            const __m256d u = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(xv, tv), dv),
                                            _mm256_i64gather_pd(neg_margin, iv, 8));
            const __m256d o = exp4(u);
            __m256d fg, fc;
            factors4(tv, o, fg, fc);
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
        for (int l = 0; l < len; ++l) {
            g = pg[l] + g;
            c = pc[l] + c;
        }
    }
    *grad = g;
    *curv = c;
}

}  // namespace

bool compiled() { return true; }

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
bool compiled() { return false; }
void update_margins_and_refresh(const double*, const std::int32_t*, std::int64_t, const double*,
                                double, double*, double*, double*, double*, double*, double*) {}
void update_margins_and_refresh(const double*, const std::int64_t*, std::int64_t, const double*,
                                double, double*, double*, double*, double*, double*, double*) {}
}  // namespace tarnfit::sparse_avx2

#endif
