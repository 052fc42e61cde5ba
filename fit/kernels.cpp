#include "fit/kernels.h"

#include <cfloat>
#include <cstring>

// Every result is meant to be the same on every build, which needs double
// arithmetic rounded to double at each step.  x87 code (32-bit x86 without
// -msse2 -mfpmath=sse) keeps wider intermediates: the fit's bits would differ
// from other builds and odds_exp's rounding step would not round at all.
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD != 0
#error "tarnfit needs double evaluation in double precision (on 32-bit x86: -msse2 -mfpmath=sse)"
#endif

#include "fit/kernels_avx2.h"
#include "fit/thread_pool.h"

namespace tarnfit {

// ---- exp ------------------------------------------------------------------
//
// Our own exp rather than the C library's: glibc's scalar exp, its vector
// libmvec forms and SLEEF each give their own last bits, mingw-w64's runtime
// has none of the vector ones, and a pattern's odds must be the same in the
// scalar tail of a loop, in a SIMD lane, on Linux and on Windows.  This one
// is plain IEEE multiplies and adds (no FMA, -ffp-contract=off), so its AVX2
// form in kernels_avx2.cpp gives the very same bits.

double odds_exp(double u) {
    using namespace odds_exp_constants;
    // The clamps in the order of maxpd/minpd, so that NaN passes through.
    double x = kLo > u ? kLo : u;
    x = kHi < x ? kHi : x;
    const double v = x * kLog2e + kShift;
    const double n = v - kShift;
    const double r = (x - n * kLn2Hi) - n * kLn2Lo;
    const double r2 = r * r, r4 = r2 * r2;
    const double b0 = kA[1] * r + kA[0], b1 = kA[3] * r + kA[2], b2 = kA[5] * r + kA[4];
    const double b3 = kA[7] * r + kA[6], b4 = kA[9] * r + kA[8], b5 = kA[11] * r + kA[10];
    const double c0 = b1 * r2 + b0, c1 = b3 * r2 + b2, c2 = b5 * r2 + b4;
    const double q = (c2 * r4 + c1) * r4 + c0;
    const double p = r2 * q + r + 1.0;
    // 2^n as 2^n1 2^n2, n1 = floor(n/2), each an exact power of two.
    std::uint64_t vb;
    std::memcpy(&vb, &v, sizeof vb);
    const std::uint64_t biased = vb - kShiftBits + 2048;  // n + 2048 > 0
    const std::uint64_t half = biased >> 1;                // n1 + 1024
    const std::uint64_t s1b = (half - 1) << 52;            // n1 + 1023
    const std::uint64_t s2b = (biased - half - 1) << 52;  // n2 + 1023 = n - n1 + 1023
    double s1, s2;
    std::memcpy(&s1, &s1b, sizeof s1);
    std::memcpy(&s2, &s2b, sizeof s2);
    return (p * s1) * s2;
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
        curv[idx[j]] = c;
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

}  // namespace plain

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
        curv[idx[j]] = c0, curv[idx[j + 1]] = c1, curv[idx[j + 2]] = c2, curv[idx[j + 3]] = c3;
    }
    plain::refresh_columns(column, idx + j, n - j, M, fg, fc, grad, curv);
}

void update_margins_and_refresh(const double* x, const double* t, double delta, std::int32_t M,
                                double* neg_margin, double* odds, double* grad, double* curv) {
    double g = 0.0, c = 0.0;
    for (std::int32_t i = 0; i < M; ++i) {
        const double u = x[i] * t[i] * delta + neg_margin[i];
        const double o = odds_exp(u);
        neg_margin[i] = u;
        odds[i] = o;
        double fg, fc;
        pattern_factors(t[i], o, fg, fc);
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

struct StepJob {
    const double *x, *t;
    double delta;
    std::int32_t M;
    double *neg_margin, *odds, *prod_g, *prod_c;
};

void step_part(void* data, int part, int parts) {
    const auto& j = *static_cast<const StepJob*>(data);
    const std::int64_t blocks = (j.M + 7) / 8;
    const auto first = static_cast<std::int32_t>(blocks * part / parts * 8);
    auto last = static_cast<std::int32_t>(blocks * (part + 1) / parts * 8);
    if (last > j.M) last = j.M;
    if (last <= first) return;
    if (use_avx2()) {
        avx2::update_margins_and_products(j.x + first, j.t + first, j.delta, last - first,
                                          j.neg_margin + first, j.odds + first, j.prod_g + first,
                                          j.prod_c + first);
        return;
    }
    for (std::int32_t i = first; i < last; ++i) {
        const double x = j.x[i];
        const double u = x * j.t[i] * j.delta + j.neg_margin[i];
        const double o = odds_exp(u);
        j.neg_margin[i] = u;
        j.odds[i] = o;
        double fg, fc;
        pattern_factors(j.t[i], o, fg, fc);
        j.prod_g[i] = x * fg;
        j.prod_c[i] = x * x * fc;
    }
}

}  // namespace

void update_margins_and_refresh(const double* x, const double* t, double delta, std::int32_t M,
                                double* neg_margin, double* odds, double* grad, double* curv,
                                ThreadPool* pool, double* scratch_g, double* scratch_c) {
    if (use_plain()) {
        plain::update_margins(x, t, delta, M, neg_margin, odds);
        plain::refresh_column(x, t, odds, M, grad, curv);
    } else if (threaded_margins(pool, M) && scratch_g != nullptr && scratch_c != nullptr) {
        // Margins, odds and products by rows over the threads; the two sums,
        // being in index order, on this thread.
        StepJob job{x, t, delta, M, neg_margin, odds, scratch_g, scratch_c};
        pool_run(pool, margin_parts(pool, M), step_part, &job);
        double g = 0.0, c = 0.0;
        for (std::int32_t i = 0; i < M; ++i) {
            g = scratch_g[i] + g;
            c = scratch_c[i] + c;
        }
        *grad = g;
        *curv = c;
    } else if (use_avx2()) {
        avx2::update_margins_and_refresh(x, t, delta, M, neg_margin, odds, grad, curv);
    } else {
        portable::update_margins_and_refresh(x, t, delta, M, neg_margin, odds, grad, curv);
    }
}

}  // namespace tarnfit
