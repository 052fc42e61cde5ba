#include "fit/kernels/kernels.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cstring>
#include <thread>

// Every result is meant to be the same on every build, which needs double
// arithmetic rounded to double at each step.  x87 code (32-bit x86 without
// -msse2 -mfpmath=sse) keeps wider intermediates: the fit's bits would differ
// from other builds and odds_exp's rounding step would not round at all.
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
#error "tarnfit needs double evaluation in double precision (on 32-bit x86: -msse2 -mfpmath=sse)"
#endif

#include "fit/kernels/kernels_avx2.h"
#include "fit/kernels/thread_pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TARNFIT_KERNEL_PAUSE() _mm_pause()
#else
#define TARNFIT_KERNEL_PAUSE() std::this_thread::yield()
#endif

namespace tarnfit {

// ---- exp ------------------------------------------------------------------
//
// Our own exp rather than the C library's: glibc's scalar exp, its vector
// libmvec forms and SLEEF each give their own last bits, mingw-w64's runtime
// has none of the vector ones, and a pattern's odds must be the same in the
// scalar tail of a loop, in a SIMD lane, on Linux and on Windows.  This one
// is plain IEEE multiplies and adds (no FMA, -ffp-contract=off), so its AVX2
// form in kernels_avx2.cpp gives the very same bits.

namespace odds_exp_constants {
alignas(16) const double table[2 << kTableBits] = {
    0x1.0000000000000p+0, 0x0.0p+0,
    0x1.0163da9fb3335p+0, 0x1.b61299ab8cdb7p-54,
    0x1.02c9a3e778061p+0, -0x1.19083535b085dp-56,
    0x1.04315e86e7f85p+0, -0x1.0a31c1977c96ep-54,
    0x1.059b0d3158574p+0, 0x1.d73e2a475b465p-55,
    0x1.0706b29ddf6dep+0, -0x1.c91dfe2b13c27p-55,
    0x1.0874518759bc8p+0, 0x1.186be4bb284ffp-57,
    0x1.09e3ecac6f383p+0, 0x1.1487818316136p-54,
    0x1.0b5586cf9890fp+0, 0x1.8a62e4adc610bp-54,
    0x1.0cc922b7247f7p+0, 0x1.01edc16e24f71p-54,
    0x1.0e3ec32d3d1a2p+0, 0x1.03a1727c57b53p-59,
    0x1.0fb66affed31bp+0, -0x1.b9bedc44ebd7bp-57,
    0x1.11301d0125b51p+0, -0x1.6c51039449b3ap-54,
    0x1.12abdc06c31ccp+0, -0x1.1b514b36ca5c7p-58,
    0x1.1429aaea92de0p+0, -0x1.32fbf9af1369ep-54,
    0x1.15a98c8a58e51p+0, 0x1.2406ab9eeab0ap-55,
    0x1.172b83c7d517bp+0, -0x1.19041b9d78a76p-55,
    0x1.18af9388c8deap+0, -0x1.11023d1970f6cp-54,
    0x1.1a35beb6fcb75p+0, 0x1.e5b4c7b4968e4p-55,
    0x1.1bbe084045cd4p+0, -0x1.95386352ef607p-54,
    0x1.1d4873168b9aap+0, 0x1.e016e00a2643cp-54,
    0x1.1ed5022fcd91dp+0, -0x1.1df98027bb78cp-54,
    0x1.2063b88628cd6p+0, 0x1.dc775814a8495p-55,
    0x1.21f49917ddc96p+0, 0x1.2a97e9494a5eep-55,
    0x1.2387a6e756238p+0, 0x1.9b07eb6c70573p-54,
    0x1.251ce4fb2a63fp+0, 0x1.ac155bef4f4a4p-55,
    0x1.26b4565e27cddp+0, 0x1.2bd339940e9d9p-55,
    0x1.284dfe1f56381p+0, -0x1.a4c3a8c3f0d7ep-54,
    0x1.29e9df51fdee1p+0, 0x1.612e8afad1255p-55,
    0x1.2b87fd0dad990p+0, -0x1.10adcd6381aa4p-59,
    0x1.2d285a6e4030bp+0, 0x1.0024754db41d5p-54,
    0x1.2ecafa93e2f56p+0, 0x1.1ca0f45d52383p-56,
    0x1.306fe0a31b715p+0, 0x1.6f46ad23182e4p-55,
    0x1.32170fc4cd831p+0, 0x1.a9ce78e18047cp-55,
    0x1.33c08b26416ffp+0, 0x1.32721843659a6p-54,
    0x1.356c55f929ff1p+0, -0x1.b5cee5c4e4628p-55,
    0x1.371a7373aa9cbp+0, -0x1.63aeabf42eae2p-54,
    0x1.38cae6d05d866p+0, -0x1.e958d3c9904bdp-54,
    0x1.3a7db34e59ff7p+0, -0x1.5e436d661f5e3p-56,
    0x1.3c32dc313a8e5p+0, -0x1.efff8375d29c3p-54,
    0x1.3dea64c123422p+0, 0x1.ada0911f09ebcp-55,
    0x1.3fa4504ac801cp+0, -0x1.7d023f956f9f3p-54,
    0x1.4160a21f72e2ap+0, -0x1.ef3691c309278p-58,
    0x1.431f5d950a897p+0, -0x1.1c7dde35f7999p-55,
    0x1.44e086061892dp+0, 0x1.89b7a04ef80d0p-59,
    0x1.46a41ed1d0057p+0, 0x1.c944bd1648a76p-54,
    0x1.486a2b5c13cd0p+0, 0x1.3c1a3b69062f0p-56,
    0x1.4a32af0d7d3dep+0, 0x1.9cb62f3d1be56p-54,
    0x1.4bfdad5362a27p+0, 0x1.d4397afec42e2p-56,
    0x1.4dcb299fddd0dp+0, 0x1.8ecdbbc6a7833p-54,
    0x1.4f9b2769d2ca7p+0, -0x1.4b309d25957e3p-54,
    0x1.516daa2cf6642p+0, -0x1.f768569bd93efp-55,
    0x1.5342b569d4f82p+0, -0x1.07abe1db13cadp-55,
    0x1.551a4ca5d920fp+0, -0x1.d689cefede59bp-55,
    0x1.56f4736b527dap+0, 0x1.9bb2c011d93adp-54,
    0x1.58d12d497c7fdp+0, 0x1.295e15b9a1de8p-55,
    0x1.5ab07dd485429p+0, 0x1.6324c054647adp-54,
    0x1.5c9268a5946b7p+0, 0x1.c4b1b816986a2p-60,
    0x1.5e76f15ad2148p+0, 0x1.ba6f93080e65ep-54,
    0x1.605e1b976dc09p+0, -0x1.3e2429b56de47p-54,
    0x1.6247eb03a5585p+0, -0x1.383c17e40b497p-54,
    0x1.6434634ccc320p+0, -0x1.c483c759d8933p-55,
    0x1.6623882552225p+0, -0x1.bb60987591c34p-54,
    0x1.68155d44ca973p+0, 0x1.038ae44f73e65p-57,
    0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54,
    0x1.6c012750bdabfp+0, -0x1.2895667ff0b0dp-56,
    0x1.6dfb23c651a2fp+0, -0x1.bbe3a683c88abp-57,
    0x1.6ff7df9519484p+0, -0x1.83c0f25860ef6p-55,
    0x1.71f75e8ec5f74p+0, -0x1.16e4786887a99p-55,
    0x1.73f9a48a58174p+0, -0x1.0a8d96c65d53cp-54,
    0x1.75feb564267c9p+0, -0x1.0245957316dd3p-54,
    0x1.780694fde5d3fp+0, 0x1.866b80a02162dp-54,
    0x1.7a11473eb0187p+0, -0x1.41577ee04992fp-55,
    0x1.7c1ed0130c132p+0, 0x1.f124cd1164dd6p-54,
    0x1.7e2f336cf4e62p+0, 0x1.05d02ba15797ep-56,
    0x1.80427543e1a12p+0, -0x1.27c86626d972bp-54,
    0x1.82589994cce13p+0, -0x1.d4c1dd41532d8p-54,
    0x1.8471a4623c7adp+0, -0x1.8d684a341cdfbp-55,
    0x1.868d99b4492edp+0, -0x1.fc6f89bd4f6bap-54,
    0x1.88ac7d98a6699p+0, 0x1.994c2f37cb53ap-54,
    0x1.8ace5422aa0dbp+0, 0x1.6e9f156864b27p-54,
    0x1.8cf3216b5448cp+0, -0x1.0d55e32e9e3aap-56,
    0x1.8f1ae99157736p+0, 0x1.5cc13a2e3976cp-55,
    0x1.9145b0b91ffc6p+0, -0x1.dd6792e582524p-54,
    0x1.93737b0cdc5e5p+0, -0x1.75fc781b57ebcp-57,
    0x1.95a44cbc8520fp+0, -0x1.64b7c96a5f039p-56,
    0x1.97d829fde4e50p+0, -0x1.d185b7c1b85d1p-54,
    0x1.9a0f170ca07bap+0, -0x1.173bd91cee632p-54,
    0x1.9c49182a3f090p+0, 0x1.c7c46b071f2bep-56,
    0x1.9e86319e32323p+0, 0x1.824ca78e64c6ep-56,
    0x1.a0c667b5de565p+0, -0x1.359495d1cd533p-54,
    0x1.a309bec4a2d33p+0, 0x1.6305c7ddc36abp-54,
    0x1.a5503b23e255dp+0, -0x1.d2f6edb8d41e1p-54,
    0x1.a799e1330b358p+0, 0x1.bcb7ecac563c7p-54,
    0x1.a9e6b5579fdbfp+0, 0x1.0fac90ef7fd31p-54,
    0x1.ac36bbfd3f37ap+0, -0x1.f9234cae76cd0p-55,
    0x1.ae89f995ad3adp+0, 0x1.7a1cd345dcc81p-54,
    0x1.b0e07298db666p+0, -0x1.bdef54c80e425p-54,
    0x1.b33a2b84f15fbp+0, -0x1.2805e3084d708p-57,
    0x1.b59728de5593ap+0, -0x1.c71dfbbba6de3p-54,
    0x1.b7f76f2fb5e47p+0, -0x1.5584f7e54ac3bp-56,
    0x1.ba5b030a1064ap+0, -0x1.efcd30e54292ep-54,
    0x1.bcc1e904bc1d2p+0, 0x1.23dd07a2d9e84p-55,
    0x1.bf2c25bd71e09p+0, -0x1.efdca3f6b9c73p-54,
    0x1.c199bdd85529cp+0, 0x1.11065895048ddp-55,
    0x1.c40ab5fffd07ap+0, 0x1.b4537e083c60ap-54,
    0x1.c67f12e57d14bp+0, 0x1.2884dff483cadp-54,
    0x1.c8f6d9406e7b5p+0, 0x1.1acbc48805c44p-56,
    0x1.cb720dcef9069p+0, 0x1.503cbd1e949dbp-56,
    0x1.cdf0b555dc3fap+0, -0x1.dd83b53829d72p-55,
    0x1.d072d4a07897cp+0, -0x1.cbc3743797a9cp-54,
    0x1.d2f87080d89f2p+0, -0x1.d487b719d8578p-54,
    0x1.d5818dcfba487p+0, 0x1.2ed02d75b3707p-55,
    0x1.d80e316c98398p+0, -0x1.11ec18beddfe8p-54,
    0x1.da9e603db3285p+0, 0x1.c2300696db532p-54,
    0x1.dd321f301b460p+0, 0x1.2da5778f018c3p-54,
    0x1.dfc97337b9b5fp+0, -0x1.1a5cd4f184b5cp-54,
    0x1.e264614f5a129p+0, -0x1.7b627817a1496p-54,
    0x1.e502ee78b3ff6p+0, 0x1.39e8980a9cc8fp-55,
    0x1.e7a51fbc74c83p+0, 0x1.2d522ca0c8de2p-54,
    0x1.ea4afa2a490dap+0, -0x1.e9c23179c2893p-54,
    0x1.ecf482d8e67f1p+0, -0x1.c93f3b411ad8cp-54,
    0x1.efa1bee615a27p+0, 0x1.dc7f486a4b6b0p-54,
    0x1.f252b376bba97p+0, 0x1.3a1a5bf0d8e43p-54,
    0x1.f50765b6e4540p+0, 0x1.9d3e12dd8a18bp-54,
    0x1.f7bfdad9cbe14p+0, -0x1.dbb12d006350ap-54,
    0x1.fa7c1819e90d8p+0, 0x1.74853f3a5931ep-55,
    0x1.fd3c22b8f71f1p+0, 0x1.2eb74966579e7p-57,
};
}  // namespace odds_exp_constants

double odds_exp(double u) {
    using namespace odds_exp_constants;
    const bool normal = (u < 0 ? -u : u) < kNormalRange;  // false for NaN
    double x = u;
    if (!normal) {
        // The clamps in the order of maxpd/minpd, so that NaN passes through.
        x = kLo > u ? kLo : u;
        x = kHi < x ? kHi : x;
    }
    const double v = x * kLog2eN + kShift;
    const double k = v - kShift;
    const double r = (x - k * kLn2HiN) - k * kLn2LoN;
    const double r2 = r * r;
    const double b0 = kA3 * r + kA2, b1 = kA5 * r + kA4;
    const double q = (b1 * r2 + b0) * r2 + r;  // exp(r) - 1
    std::uint64_t vb;
    std::memcpy(&vb, &v, sizeof vb);
    const std::uint64_t kb = vb + kBiasK;  // k + 4096 * 128 > 0
    const double* hl = table + 2 * (kb & ((1u << kTableBits) - 1));
    const std::uint64_t mb = kb >> kTableBits;  // m + 4096
    if (normal) {
        const double y = (hl[0] * q + hl[1]) + hl[0];  // 2^(j/128) exp(r), in [0.99, 2.01)
        std::uint64_t yb;
        std::memcpy(&yb, &y, sizeof yb);
        yb += mb << 52;  // times 2^m
        std::memcpy(&x, &yb, sizeof x);
        return x;
    }
    // 2^m as 2^m1 2^m2, m1 = floor(m/2), each an exact power of two; the
    // table's pair scaled by 2^m1 (exactly: they stay normal or 0).
    const std::uint64_t half = mb >> 1;                 // m1 + 2048
    const std::uint64_t s1b = (half - 1025) << 52;      // m1 + 1023
    const std::uint64_t s2b = (mb - half - 1025) << 52;  // m2 + 1023 = m - m1 + 1023
    double s1, s2;
    std::memcpy(&s1, &s1b, sizeof s1);
    std::memcpy(&s2, &s2b, sizeof s2);
    const double hi = hl[0] * s1, lo = hl[1] * s1;
    return ((hi * q + lo) + hi) * s2;
}

// ---- the reference loops ---------------------------------------------------

namespace plain {

void derivative_factors(const double* t, const double* odds, std::int32_t M, double* factor_g,
                        double* factor_c) {
    for (std::int32_t i = 0; i < M; ++i) pattern_factors(t[i], odds[i], factor_g[i], factor_c[i]);
}

void refresh_columns(const double* const* column, const std::int32_t* idx, std::int32_t n,
                     std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                     double* curv) {
    for (std::int32_t j = 0; j < n; ++j) {
        const double* x = column[idx[j]];
        double g = 0.0, c = 0.0;
        for (std::int32_t i = 0; i < M; ++i) {
            g = x[i] * factor_g[i] + g;
            c = x[i] * x[i] * factor_c[i] + c;
        }
        grad[idx[j]] = g;
        if (curv != nullptr) curv[idx[j]] = c;
    }
}

void refresh_column(const double* x, const double* t, const double* odds, std::int32_t M,
                    double* grad, double* curv) {
    double g = 0.0, c = 0.0;
    for (std::int32_t i = 0; i < M; ++i) {
        double fg, fc;
        pattern_factors(t[i], odds[i], fg, fc);
        g = x[i] * fg + g;
        c = x[i] * x[i] * fc + c;
    }
    *grad = g;
    *curv = c;
}

void update_margins(const double* x, const double* t, double delta, std::int32_t M,
                    double* neg_margin, double* odds) {
    for (std::int32_t i = 0; i < M; ++i) {
        neg_margin[i] = x[i] * t[i] * delta + neg_margin[i];
        odds[i] = odds_exp(neg_margin[i]);
    }
}

void refresh_packed(const double* packed, const std::int32_t* idx, std::int32_t n,
                    std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                    double* curv) {
    const std::int32_t stride = packed_stride(n);
    for (std::int32_t l = 0; l < n; ++l) {
        double g = 0.0, c = 0.0;
        for (std::int32_t i = 0; i < M; ++i) {
            const double x = packed[static_cast<std::size_t>(i) * stride + l];
            g = x * factor_g[i] + g;
            c = x * x * factor_c[i] + c;
        }
        grad[idx[l]] = g;
        curv[idx[l]] = c;
    }
}

// One element at a time, y made once per row; also the portable form (tiles
// of scalar sums measured slower than this, whose four partial sums the
// compiler may keep in one vector).
void weighted_gram_rows(const double* const* column, const std::int32_t* idx, std::int32_t n,
                        std::int32_t a0, std::int32_t a1, std::int32_t M, const double* c,
                        double* H, double* scratch) {
    double* y = scratch;
    for (std::int32_t a = a0; a < a1; ++a) {
        const double* xa = column[idx[a]];
        for (std::int32_t i = 0; i < M; ++i) y[i] = xa[i] * c[i];
        for (std::int32_t b = 0; b <= a; ++b) {
            const double* xb = column[idx[b]];
            double p[4] = {0.0, 0.0, 0.0, 0.0};
            std::int32_t i = 0;
            for (; i + 4 <= M; i += 4)
                for (int l = 0; l < 4; ++l) p[l] = y[i + l] * xb[i + l] + p[l];
            for (; i < M; ++i) p[0] = y[i] * xb[i] + p[0];
            H[static_cast<std::size_t>(a) * n + b] = (p[0] + p[1]) + (p[2] + p[3]);
        }
    }
}

}  // namespace plain

void pack_rows(const double* const* column, const std::int32_t* idx, std::int32_t n,
               std::int32_t M, double* packed) {
    const std::int32_t stride = packed_stride(n);
    for (std::int32_t i = 0; i < M; ++i) {
        double* row = packed + static_cast<std::size_t>(i) * stride;
        for (std::int32_t l = 0; l < n; ++l) row[l] = column[idx[l]][i];
        for (std::int32_t l = n; l < stride; ++l) row[l] = 0.0;
    }
}

// ---- portable fast forms ---------------------------------------------------

namespace portable {

// Four columns side by side: four independent running sums keep the FPU
// busy while each stays in index order.
void refresh_columns(const double* const* column, const std::int32_t* idx, std::int32_t n,
                     std::int32_t M, const double* fg, const double* fc, double* grad,
                     double* curv) {
    std::int32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const double *x0 = column[idx[j]], *x1 = column[idx[j + 1]], *x2 = column[idx[j + 2]],
                     *x3 = column[idx[j + 3]];
        double g0 = 0, g1 = 0, g2 = 0, g3 = 0, c0 = 0, c1 = 0, c2 = 0, c3 = 0;
        for (std::int32_t i = 0; i < M; ++i) {
            g0 = x0[i] * fg[i] + g0;
            g1 = x1[i] * fg[i] + g1;
            g2 = x2[i] * fg[i] + g2;
            g3 = x3[i] * fg[i] + g3;
            c0 = x0[i] * x0[i] * fc[i] + c0;
            c1 = x1[i] * x1[i] * fc[i] + c1;
            c2 = x2[i] * x2[i] * fc[i] + c2;
            c3 = x3[i] * x3[i] * fc[i] + c3;
        }
        grad[idx[j]] = g0, grad[idx[j + 1]] = g1, grad[idx[j + 2]] = g2, grad[idx[j + 3]] = g3;
        if (curv != nullptr)
            curv[idx[j]] = c0, curv[idx[j + 1]] = c1, curv[idx[j + 2]] = c2, curv[idx[j + 3]] = c3;
    }
    plain::refresh_columns(column, idx + j, n - j, M, fg, fc, grad, curv);
}

// The margins are read from u_in (neg_margin itself for a step in place);
// the factors are stored unless factor_g is null.
void update_margins_and_refresh(const double* x, const double* t, double delta, std::int32_t M,
                                const double* u_in, double* neg_margin, double* odds,
                                double* factor_g, double* factor_c, double* grad, double* curv) {
    double g = 0.0, c = 0.0;
    for (std::int32_t i = 0; i < M; ++i) {
        const double u = x[i] * t[i] * delta + u_in[i];
        const double o = odds_exp(u);
        neg_margin[i] = u;
        odds[i] = o;
        double fg, fc;
        pattern_factors(t[i], o, fg, fc);
        if (factor_g != nullptr) {
            factor_g[i] = fg;
            factor_c[i] = fc;
        }
        g = x[i] * fg + g;
        c = x[i] * x[i] * fc + c;
    }
    *grad = g;
    *curv = c;
}

}  // namespace portable

// ---- choice of form --------------------------------------------------------

namespace {

bool cpu_has_avx2() {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    return avx2::compiled() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// Asked on first use, not when the module loads: loading runs none of our code.
bool avx2_available() {
    static const bool available = cpu_has_avx2();
    return available;
}

KernelPath g_path = KernelPath::best;

bool use_avx2() { return g_path == KernelPath::best && avx2_available(); }
bool use_plain() { return g_path == KernelPath::plain; }

// Work below these sizes runs on the calling thread: waking the workers
// costs more than it saves.
constexpr double kMinThreadedRefresh = 1 << 17;  // elements of X
constexpr std::int32_t kMinThreadedMargins = 1 << 14;  // patterns
constexpr std::int32_t kRowsPerThread = 1024;       // at least, in a margin update

}  // namespace

void set_kernel_path(KernelPath path) { g_path = path; }
KernelPath kernel_path() { return g_path; }
bool have_avx2_kernels() { return avx2_available(); }

void derivative_factors(const double* t, const double* odds, std::int32_t M, double* factor_g,
                        double* factor_c) {
    if (use_avx2())
        avx2::derivative_factors(t, odds, M, factor_g, factor_c);
    else
        plain::derivative_factors(t, odds, M, factor_g, factor_c);
}

namespace {

void refresh_columns_one_thread(const double* const* column, const std::int32_t* idx,
                                std::int32_t n, std::int32_t M, const double* fg,
                                const double* fc, double* grad, double* curv) {
    if (use_plain())
        plain::refresh_columns(column, idx, n, M, fg, fc, grad, curv);
    else if (use_avx2())
        avx2::refresh_columns(column, idx, n, M, fg, fc, grad, curv);
    else
        portable::refresh_columns(column, idx, n, M, fg, fc, grad, curv);
}

struct RefreshJob {
    const double* const* column;
    const std::int32_t* idx;
    std::int32_t n, M;
    const double *fg, *fc;
    double *grad, *curv;
};

// Part p of `parts` takes a run of whole blocks of 8 columns.
void refresh_part(void* data, int part, int parts) {
    const auto& j = *static_cast<const RefreshJob*>(data);
    const std::int64_t blocks = (j.n + 7) / 8;
    const auto first = static_cast<std::int32_t>(blocks * part / parts * 8);
    auto last = static_cast<std::int32_t>(blocks * (part + 1) / parts * 8);
    if (last > j.n) last = j.n;
    if (last > first)
        refresh_columns_one_thread(j.column, j.idx + first, last - first, j.M, j.fg, j.fc, j.grad,
                                   j.curv);
}

struct MarginJob {
    const double *x, *t;
    double delta;
    std::int32_t M;
    double *neg_margin, *odds;
};

void update_margins_one_thread(const double* x, const double* t, double delta, std::int32_t M,
                               double* neg_margin, double* odds) {
    if (use_avx2())
        avx2::update_margins(x, t, delta, M, neg_margin, odds);
    else
        plain::update_margins(x, t, delta, M, neg_margin, odds);
}

}  // namespace

void add_to_margins(const double* const* x, const double* delta, std::int32_t n, const double* t,
                    std::int32_t i0, std::int32_t i1, double* neg_margin) {
    if (use_avx2()) {
        avx2::add_to_margins(x, delta, n, t, i0, i1, neg_margin);
        return;
    }
    for (std::int32_t j = 0; j < n; ++j) {
        if (delta[j] == 0.0) continue;
        const double* xj = x[j];
        const double d = delta[j];
        for (std::int32_t i = i0; i < i1; ++i) neg_margin[i] = xj[i] * t[i] * d + neg_margin[i];
    }
}

void odds_of_margins(const double* neg_margin, std::int32_t M, double* odds) {
    if (use_avx2()) {
        avx2::odds_of_margins(neg_margin, M, odds);
        return;
    }
    for (std::int32_t i = 0; i < M; ++i) odds[i] = odds_exp(neg_margin[i]);
}

namespace {

// Part p of `parts` takes a run of rows starting on a multiple of 8.
void margin_part(void* data, int part, int parts) {
    const auto& j = *static_cast<const MarginJob*>(data);
    const std::int64_t blocks = (j.M + 7) / 8;
    const auto first = static_cast<std::int32_t>(blocks * part / parts * 8);
    auto last = static_cast<std::int32_t>(blocks * (part + 1) / parts * 8);
    if (last > j.M) last = j.M;
    if (last > first)
        update_margins_one_thread(j.x + first, j.t + first, j.delta, last - first,
                                  j.neg_margin + first, j.odds + first);
}

// Threads for a margin update over M patterns.
int margin_parts(const ThreadPool* pool, std::int32_t M) {
    const int most = M / kRowsPerThread;
    return pool_threads(pool) < most ? pool_threads(pool) : most;
}

bool threaded_margins(const ThreadPool* pool, std::int32_t M) {
    return pool != nullptr && !use_plain() && M >= kMinThreadedMargins;
}

}  // namespace

void refresh_columns(const double* const* column, const std::int32_t* idx, std::int32_t n,
                     std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                     double* curv, ThreadPool* pool) {
    int parts = pool_threads(pool);
    if (use_plain() || static_cast<double>(n) * M < kMinThreadedRefresh) parts = 1;
    if (parts > (n + 7) / 8) parts = (n + 7) / 8;
    if (parts <= 1) {
        refresh_columns_one_thread(column, idx, n, M, factor_g, factor_c, grad, curv);
        return;
    }
    RefreshJob job{column, idx, n, M, factor_g, factor_c, grad, curv};
    pool_run(pool, parts, refresh_part, &job);
}

bool packed_refresh_pays(std::int32_t n, std::int32_t M, const ThreadPool* pool) {
    // Four columns or fewer fill one vector either way; a large refresh
    // goes to the pool by columns.
    if (use_plain() || n < 5 || n > kPackedColumns || M > kPackedMaxRows) return false;
    return pool_threads(pool) == 1 || static_cast<double>(n) * M < kMinThreadedRefresh;
}

void refresh_packed(const double* packed, const std::int32_t* idx, std::int32_t n,
                    std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                    double* curv) {
    if (use_avx2())
        avx2::refresh_packed(packed, idx, n, M, factor_g, factor_c, grad, curv);
    else
        plain::refresh_packed(packed, idx, n, M, factor_g, factor_c, grad, curv);
}

double column_curvature(const double* x, std::int32_t M, const double* factor_c) {
    // One chain of adds on every path: the products are off its critical path.
    double c = 0.0;
    for (std::int32_t i = 0; i < M; ++i) c = x[i] * x[i] * factor_c[i] + c;
    return c;
}

double rise_bound(const double* x, const double* factor_c, std::int32_t M, double a) {
    if (use_avx2()) return avx2::rise_bound(x, factor_c, M, a);
    double sum = 0.0;
    for (std::int32_t i = 0; i < M; ++i)
        sum = sum + x[i] * x[i] * factor_c[i] / (1.0 + std::fabs(x[i]) * a);
    return sum;
}

void refresh_column(const double* x, const double* t, const double* odds, std::int32_t M,
                    double* grad, double* curv) {
    if (use_avx2())
        avx2::refresh_column(x, t, odds, M, grad, curv);
    else
        plain::refresh_column(x, t, odds, M, grad, curv);
}

void update_margins(const double* x, const double* t, double delta, std::int32_t M,
                    double* neg_margin, double* odds, ThreadPool* pool) {
    if (!threaded_margins(pool, M)) {
        update_margins_one_thread(x, t, delta, M, neg_margin, odds);
        return;
    }
    MarginJob job{x, t, delta, M, neg_margin, odds};
    pool_run(pool, margin_parts(pool, M), margin_part, &job);
}

namespace {

// The search step on a pool, for long columns: the workers make the margins,
// odds and factors of blocks of patterns (block b by worker b mod W, each
// worker its blocks in order) while the caller adds up the products of the
// blocks in index order as each is published.  The caller's two chains of adds (one add
// latency a pattern) bound it; 1.2-1.5x over one thread at M = 20000.
constexpr std::int32_t kStepBlock = 1024;
constexpr int kMaxWorkers = 64;

struct PipelinedStepJob {
    const double *x, *t;
    double delta;
    std::int32_t M;
    const double* u_in;
    double *neg_margin, *odds, *factor_g, *factor_c;
    int workers;
    std::int32_t blocks;
    double g, c;
    // Blocks that worker w has finished; its products are visible once read.
    struct alignas(64) Progress {
        std::atomic<std::int32_t> done{0};
    } progress[kMaxWorkers];
};

void make_factors(const PipelinedStepJob& j, std::int32_t first, std::int32_t last) {
    if (use_avx2()) {
        avx2::update_margins_and_factors(j.x + first, j.t + first, j.delta, last - first,
                                         j.u_in + first, j.neg_margin + first, j.odds + first,
                                         j.factor_g + first, j.factor_c + first);
        return;
    }
    for (std::int32_t i = first; i < last; ++i) {
        const double u = j.x[i] * j.t[i] * j.delta + j.u_in[i];
        const double o = odds_exp(u);
        j.neg_margin[i] = u;
        j.odds[i] = o;
        pattern_factors(j.t[i], o, j.factor_g[i], j.factor_c[i]);
    }
}

void pipelined_step_part(void* data, int part, int /*parts*/) {
    auto& j = *static_cast<PipelinedStepJob*>(data);
    if (part > 0) {
        const int w = part - 1;
        std::int32_t n = 0;
        for (std::int32_t b = w; b < j.blocks; b += j.workers) {
            const std::int32_t first = b * kStepBlock;
            const std::int32_t last = first + kStepBlock < j.M ? first + kStepBlock : j.M;
            make_factors(j, first, last);
            j.progress[w].done.store(++n, std::memory_order_release);
        }
        return;
    }
    // The caller: the sums, block after block, each once its worker is done.
    double g = 0.0, c = 0.0;
    for (std::int32_t b = 0; b < j.blocks; ++b) {
        const auto& progress = j.progress[b % j.workers].done;
        const std::int32_t needed = b / j.workers + 1;
        while (progress.load(std::memory_order_acquire) < needed) TARNFIT_KERNEL_PAUSE();
        const std::int32_t first = b * kStepBlock;
        const std::int32_t last = first + kStepBlock < j.M ? first + kStepBlock : j.M;
        for (std::int32_t i = first; i < last; ++i) {
            const double x = j.x[i];
            g = x * j.factor_g[i] + g;
            c = x * x * j.factor_c[i] + c;
        }
    }
    j.g = g;
    j.c = c;
}

// The pipelined step pays with two workers or more beside the caller, and
// only where every thread has a CPU of its own (the caller waits by
// spinning).
bool pipelined_step(const ThreadPool* pool, std::int32_t M) {
    return pool != nullptr && !use_plain() && M >= kMinThreadedMargins &&
           pool_threads(pool) >= 3 && pool_has_own_cpus(pool);
}

}  // namespace

namespace {

// The search step by the form the kernel path and the pool call for.  The
// factors are stored where factor_g is not null; keep_factors says whether
// the caller wants them (else the threaded form uses them as scratch, and
// the others leave them alone).
void search_step_on(const double* x, const double* t, bool t_signs, double delta, std::int32_t M,
                    const double* u_in, double* neg_margin, double* odds, double* factor_g,
                    double* factor_c, bool keep_factors, double* grad, double* curv,
                    ThreadPool* pool) {
    if (use_plain()) {
        if (u_in != neg_margin) std::copy(u_in, u_in + M, neg_margin);
        plain::update_margins(x, t, delta, M, neg_margin, odds);
        plain::refresh_column(x, t, odds, M, grad, curv);
        if (keep_factors) plain::derivative_factors(t, odds, M, factor_g, factor_c);
    } else if (pipelined_step(pool, M) && factor_g != nullptr && factor_c != nullptr) {
        int parts = pool_threads(pool);
        if (parts > kMaxWorkers + 1) parts = kMaxWorkers + 1;
        PipelinedStepJob job;
        job.x = x;
        job.t = t;
        job.delta = delta;
        job.M = M;
        job.u_in = u_in;
        job.neg_margin = neg_margin;
        job.odds = odds;
        job.factor_g = factor_g;
        job.factor_c = factor_c;
        job.workers = parts - 1;
        job.blocks = (M + kStepBlock - 1) / kStepBlock;
        pool_run(pool, parts, pipelined_step_part, &job);
        *grad = job.g;
        *curv = job.c;
    } else {
        double* fg = keep_factors ? factor_g : nullptr;
        double* fc = keep_factors ? factor_c : nullptr;
        if (use_avx2())
            avx2::update_margins_and_refresh_pipelined(x, t, delta, M, u_in, neg_margin, odds, fg,
                                                       fc, grad, curv, t_signs);
        else
            portable::update_margins_and_refresh(x, t, delta, M, u_in, neg_margin, odds, fg, fc,
                                                 grad, curv);
    }
}

}  // namespace

void update_margins_and_refresh(const double* x, const double* t, double delta, std::int32_t M,
                                double* neg_margin, double* odds, double* grad, double* curv,
                                ThreadPool* pool, double* scratch_g, double* scratch_c) {
    search_step_on(x, t, false, delta, M, neg_margin, neg_margin, odds, scratch_g, scratch_c,
                   false, grad, curv, pool);
}

void update_margins_and_refresh_signs(const double* x, const double* t, double delta,
                                      std::int32_t M, double* neg_margin, double* odds,
                                      double* grad, double* curv, ThreadPool* pool,
                                      double* scratch_g, double* scratch_c) {
    search_step_on(x, t, true, delta, M, neg_margin, neg_margin, odds, scratch_g, scratch_c,
                   false, grad, curv, pool);
}

void search_step(const double* x, const double* t, bool t_signs, double delta, std::int32_t M,
                 const double* neg_margin_in, double* neg_margin, double* odds, double* factor_g,
                 double* factor_c, double* grad, double* curv, ThreadPool* pool) {
    search_step_on(x, t, t_signs, delta, M, neg_margin_in, neg_margin, odds, factor_g, factor_c,
                   factor_g != nullptr, grad, curv, pool);
}

void weighted_gram_rows(const double* const* column, const std::int32_t* idx, std::int32_t n,
                        std::int32_t a0, std::int32_t a1, std::int32_t M, const double* c,
                        double* H, double* scratch) {
    if (use_avx2())
        avx2::weighted_gram_rows(column, idx, n, a0, a1, M, c, H, scratch);
    else
        plain::weighted_gram_rows(column, idx, n, a0, a1, M, c, H, scratch);
}

bool all_signs(const double* t, std::int32_t M) {
    for (std::int32_t i = 0; i < M; ++i)
        if (t[i] != 1.0 && t[i] != -1.0) return false;
    return true;
}

}  // namespace tarnfit
