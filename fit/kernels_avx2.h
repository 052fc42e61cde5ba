// The AVX2 forms of the kernels (kernels_avx2.cpp, the one file built with
// -mavx2 -mfma).  Called only after the CPU check; same contracts and same
// bits as the portable forms in kernels.cpp.  Declarations only: nothing
// inline may be shared with the AVX2 file, or the linker could hand its AVX2
// copy to callers on a CPU without AVX2.
#pragma once

#include <cstdint>

namespace tarnfit {

// Constants of odds_exp, shared by its scalar and AVX2 forms.  exp(u) =
// 2^n exp(r): n = round(u log2 e), r = u - n ln 2 with ln 2 split in two
// (n ln2_hi is exact for |n| < 2^21), exp(r) = 1 + r + r^2 q(r) for
// |r| <= ln(2)/2 with q the Taylor series to r^13 (the first term left out
// is below 4e-18) evaluated by Estrin's scheme (a short dependency chain),
// and 2^n applied as two exact powers of two so that subnormal results round
// once.
namespace odds_exp_constants {
constexpr double kLo = -746.0;  // below: exp rounds to 0
constexpr double kHi = 710.0;   // above: exp overflows to +inf
constexpr double kLog2e = 0x1.71547652b82fep0;
constexpr double kShift = 0x1.8p52;  // v + kShift rounds v to an integer, held in the low bits
constexpr double kLn2Hi = 0x1.62e42fee00000p-1;
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
// a[j] = 1/(j+2)!, the coefficients of q.
constexpr double kA[12] = {1.0 / 2.0,         1.0 / 6.0,        1.0 / 24.0,
                           1.0 / 120.0,       1.0 / 720.0,      1.0 / 5040.0,
                           1.0 / 40320.0,     1.0 / 362880.0,   1.0 / 3628800.0,
                           1.0 / 39916800.0,  1.0 / 479001600.0, 1.0 / 6227020800.0};
constexpr std::uint64_t kShiftBits = 0x4338000000000000ULL;  // the bits of kShift
}  // namespace odds_exp_constants

}  // namespace tarnfit

namespace tarnfit::avx2 {

// True when kernels_avx2.cpp was built with AVX2 enabled; without it the
// functions below are empty and must not be called.
bool compiled();

void derivative_factors(const double* t, const double* odds, std::int32_t M, double* factor_g,
                        double* factor_c);
// Columns idx[0..n) by blocks of 8, one column per lane.
void refresh_columns(const double* const* column, const std::int32_t* idx, std::int32_t n,
                     std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                     double* curv);
void refresh_column(const double* x, const double* t, const double* odds, std::int32_t M,
                    double* grad, double* curv);
void update_margins(const double* x, const double* t, double delta, std::int32_t M,
                    double* neg_margin, double* odds);
void update_margins_and_refresh(const double* x, const double* t, double delta, std::int32_t M,
                                double* neg_margin, double* odds, double* grad, double* curv);
// The margin update with each pattern's two products of the refresh,
// prod_g[i] = x_i g_i and prod_c[i] = x_i^2 c_i, left for the caller to sum.
void update_margins_and_products(const double* x, const double* t, double delta, std::int32_t M,
                                 double* neg_margin, double* odds, double* prod_g, double* prod_c);

}  // namespace tarnfit::avx2
