// The fit's inner loops.  Everything that walks the M patterns of a column
// sits here, so that the algorithm files read like the method and the loops
// can be made fast in one place.
//
// Every kernel gives the same bits whichever form runs:
//  - sums over patterns always run in index order, one running sum per
//    weight (g = x*fg + g, a multiply then an add, never fused), so grouping
//    columns into SIMD lanes or threads changes no result;
//  - the odds come from odds_exp() below for every pattern, in the scalar and
//    in the SIMD form alike (the same IEEE multiplies and adds; one FMA only
//    where its product is exact, which rounds as the subtraction does), so a
//    pattern's odds never depends on its position, the vector width or the
//    thread split, nor on the C library's exp (the Windows build matches the
//    Linux one).
// The fast forms are chosen at run time: AVX2 where the CPU has it
// (kernels_avx2.cpp, the only file built with -mavx2 -mfma), otherwise
// portable C++.  plain:: holds the straightforward loops that the tests and
// the benchmark compare against.
#pragma once

#include <cmath>
#include <cstdint>

namespace tarnfit {

struct ThreadPool;

// exp(u) for the odds: within 1 ulp of the correctly rounded value over the
// whole range (measured: at most 1 ulp from glibc's exp, and equal to it at
// 99.9% of 10^7 points of [-745, 710]); +inf above 709.78, 0 below -745.13
// (subnormals between, monotone), NaN for NaN.  A table of 2^(j/128) and a
// polynomial of degree 5 (kernels_avx2.h).
double odds_exp(double u);

// Per-pattern factors of the derivatives: g = t o/(1+o) and c = o/(1+o)^2,
// made as p = o r, g = t p, c = p r from one division r = 1/(1+o).
// An odds value that overflowed to +infinity takes the limits g = t, c = 0
// instead of the not-a-number that the formulas give there.
inline void pattern_factors(double t, double o, double& g, double& c) {
    if (o == HUGE_VAL) {
        g = t;
        c = 0.0;
    } else {
        const double r = 1.0 / (1.0 + o);
        const double p = o * r;
        g = t * p;
        c = p * r;
    }
}

// factor_g[i], factor_c[i] for the M patterns.
void derivative_factors(const double* t, const double* odds, std::int32_t M, double* factor_g,
                        double* factor_c);

// grad[k] = sum_i X_ik g_i and curv[k] = sum_i X_ik^2 c_i for each k in
// idx[0..n), from factors made by derivative_factors.  With a pool, large
// groups are split by columns over its threads.  With curv null, grad alone
// (the fast forms then leave out the curvature's products).
void refresh_columns(const double* const* column, const std::int32_t* idx, std::int32_t n,
                     std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                     double* curv, ThreadPool* pool = nullptr);

// The active set's columns copied by rows, for refresh_packed: row i of the
// n columns idx[0..n) at packed + i * packed_stride(n), lanes past n zero.
// Only for n <= kPackedColumns, and the copy only for M <= kPackedMaxRows
// (fit_storage_bytes sets storage aside for it there).
constexpr std::int32_t kPackedColumns = 24;
constexpr std::int32_t kPackedMaxRows = 1 << 16;
inline std::int32_t packed_stride(std::int32_t n) { return (n + 3) / 4 * 4; }
void pack_rows(const double* const* column, const std::int32_t* idx, std::int32_t n,
               std::int32_t M, double* packed);

// True where refresh_packed beats refresh_columns for n columns of M rows
// (5 to kPackedColumns columns, not split over the pool's threads).
bool packed_refresh_pays(std::int32_t n, std::int32_t M, const ThreadPool* pool);

// refresh_columns from the copy by rows: the same sums, each in index order,
// the same bits, for every column of the copy in one sweep over its rows.
void refresh_packed(const double* packed, const std::int32_t* idx, std::int32_t n,
                    std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                    double* curv);

// sum_i x_i^2 c_i / (1 + |x_i| a), summed in any order: a bound for the
// rise of the gradient along a weight (trial_at_zero_is_undone), not one of
// the fit's sums; its last bits may differ from path to path.
double rise_bound(const double* x, const double* factor_c, std::int32_t M, double a);

// curv of one column as refresh_columns makes it: sum_i x_i^2 c_i in index
// order, from factors made by derivative_factors.
double column_curvature(const double* x, std::int32_t M, const double* factor_c);

// The same sums for one column, with the factors made on the fly.
void refresh_column(const double* x, const double* t, const double* odds, std::int32_t M,
                    double* grad, double* curv);

// u_i = x_i t_i delta + u_i; o_i = odds_exp(u_i).  With a pool, long columns
// are split by rows over its threads.
void update_margins(const double* x, const double* t, double delta, std::int32_t M,
                    double* neg_margin, double* odds, ThreadPool* pool = nullptr);

// u_i = x_ji t_i delta_j + u_i for the columns j = 0..n-1 in turn (those of
// delta_j = 0 skipped), for the patterns i in [i0, i1): the margins of
// update_margins, column after column, without the odds.
void add_to_margins(const double* const* x, const double* delta, std::int32_t n, const double* t,
                    std::int32_t i0, std::int32_t i1, double* neg_margin);

// o_i = odds_exp(u_i) for the M patterns, as update_margins makes them.
void odds_of_margins(const double* neg_margin, std::int32_t M, double* odds);

// update_margins followed by refresh_column of the same column, in one sweep.
// With a pool and M scratch doubles in each of scratch_g, scratch_c, long
// columns have their margins and factors made by rows over the threads;
// the products are then added up in index order on the calling thread.
void update_margins_and_refresh(const double* x, const double* t, double delta, std::int32_t M,
                                double* neg_margin, double* odds, double* grad, double* curv,
                                ThreadPool* pool = nullptr, double* scratch_g = nullptr,
                                double* scratch_c = nullptr);

// update_margins_and_refresh for targets that are all +1 or -1
// (all_signs(t, M)): the same results, a little faster, since x t delta and
// t p are then sign flips.
void update_margins_and_refresh_signs(const double* x, const double* t, double delta,
                                      std::int32_t M, double* neg_margin, double* odds,
                                      double* grad, double* curv, ThreadPool* pool = nullptr,
                                      double* scratch_g = nullptr, double* scratch_c = nullptr);

// The search step that also leaves what the next refresh needs: the
// margins u_i = x_i t_i delta + u_in_i are read from neg_margin_in and
// written to neg_margin (the same array for a step in place, else arrays
// that do not overlap), the odds to odds, pattern_factors of the new odds to
// factor_g and factor_c (M doubles each; both null for none, and then the
// step runs on the calling thread alone), grad and curv as
// update_margins_and_refresh makes them.  t_signs: all_signs(t, M).  The
// same bits on every path and thread count.
void search_step(const double* x, const double* t, bool t_signs, double delta, std::int32_t M,
                 const double* neg_margin_in, double* neg_margin, double* odds, double* factor_g,
                 double* factor_c, double* grad, double* curv, ThreadPool* pool = nullptr);

// Rows a in [a0, a1) of the lower triangle of the weighted Gram matrix of
// the columns idx[0..n): H[a n + b] = sum_i x_ai c_i x_bi for b <= a (other
// elements of H untouched).  Each element is made as y_i = x_ai c_i, then
// y_i x_bi summed in four partial sums, pattern i into sum i mod 4 (the last
// M mod 4 patterns into sum 0), added as (s0 + s1) + (s2 + s3): the same bits
// on every path, and for any split of the rows between callers.  scratch
// holds kGramRows * M doubles.
constexpr std::int32_t kGramRows = 4;
void weighted_gram_rows(const double* const* column, const std::int32_t* idx, std::int32_t n,
                        std::int32_t a0, std::int32_t a1, std::int32_t M, const double* c,
                        double* H, double* scratch);

// True when every t[i] is +1 or -1.
bool all_signs(const double* t, std::int32_t M);

// Which forms run.  Set before a fit (tests and the benchmark do); not to be
// changed while one runs.
enum class KernelPath {
    best,      // AVX2 when the CPU has it, else portable
    portable,  // the portable fast forms, even on an AVX2 machine
    plain,     // plain:: loops, one pattern at a time
};
void set_kernel_path(KernelPath path);
KernelPath kernel_path();
// True when the CPU (and OS) support the AVX2 forms.
bool have_avx2_kernels();

// The reference loops: one pattern at a time, exactly the method's sums.
namespace plain {
void derivative_factors(const double* t, const double* odds, std::int32_t M, double* factor_g,
                        double* factor_c);
void refresh_columns(const double* const* column, const std::int32_t* idx, std::int32_t n,
                     std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                     double* curv);
void refresh_column(const double* x, const double* t, const double* odds, std::int32_t M,
                    double* grad, double* curv);
void update_margins(const double* x, const double* t, double delta, std::int32_t M,
                    double* neg_margin, double* odds);
void refresh_packed(const double* packed, const std::int32_t* idx, std::int32_t n,
                    std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                    double* curv);
void weighted_gram_rows(const double* const* column, const std::int32_t* idx, std::int32_t n,
                        std::int32_t a0, std::int32_t a1, std::int32_t M, const double* c,
                        double* H, double* scratch);
}  // namespace plain

}  // namespace tarnfit
