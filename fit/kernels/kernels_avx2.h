// The AVX2 forms of the kernels (kernels_avx2.cpp, built with -mavx2 -mfma).
// Called only after the CPU check; same contracts and same bits as the
// portable forms in kernels.cpp.  Declarations and constants only: nothing
// inline may be shared between an AVX2 file and the others, or the linker
// could hand its AVX2 copy to callers on a CPU without AVX2 (the AVX2 files'
// own helpers are in vector_exp_avx2.h, with internal linkage).
#pragma once

#include <cstdint>

namespace tarnfit {

// Constants of odds_exp, shared by its scalar and AVX2 forms.  exp(u) =
// 2^m 2^(j/128) exp(r): k = 128 m + j = round(u 128/ln 2), r = u - k ln2/128
// with ln 2 split in two (k ln2_hi/128 is exact for |k| < 2^20), so |r| <=
// ln(2)/256 (plus a hair from the rounding of u 128/ln 2).  2^(j/128) comes
// from a table as a double plus its tail (hi + lo to about 107 bits), and
// exp(r) - 1 = r + r^2 (1/2 + r/6 + r^2/24 + r^3/120), the Taylor series to
// r^5 (the first term left out is below 2^-60 there).  The result is put
// together as hi + (hi q + lo), one final rounding on a value whose error is
// far below half an ulp; then 2^m, by an exponent add where the result is
// normal and otherwise as two exact powers of two, so that subnormal results
// round once more only.  Measured against glibc's exp on 10^7 random points
// of [-745.2, 709.8] and as many of [-20, 20]: at most 1 ulp apart, 99.9%
// equal (99.1% in the subnormal range below -708).
namespace odds_exp_constants {
constexpr double kLo = -746.0;  // below: exp rounds to 0
constexpr double kHi = 710.0;   // above: exp overflows to +inf
constexpr int kTableBits = 7;   // 2^7 = 128 table entries
constexpr double kLog2eN = 0x1.71547652b82fep0 * 128.0;
constexpr double kShift = 0x1.8p52;  // v + kShift rounds v to an integer, held in the low bits
constexpr double kLn2HiN = 0x1.62e42fee00000p-1 / 128.0;
constexpr double kLn2LoN = 0x1.a39ef35793c76p-33 / 128.0;
// 1/j!, j = 2..5, the coefficients of exp(r) - 1 - r over r^2.
constexpr double kA2 = 1.0 / 2.0, kA3 = 1.0 / 6.0, kA4 = 1.0 / 24.0, kA5 = 1.0 / 120.0;
constexpr std::uint64_t kShiftBits = 0x4338000000000000ULL;  // the bits of kShift
// Added to the bits of v: k + 4096 * 128, positive over the clamped range,
// so that its low bits are j and the rest m + 4096 (and (m + 4096) << 52 is
// m << 52 modulo 2^64).
constexpr std::uint64_t kBiasK = (4096ULL << kTableBits) - kShiftBits;
// Below this |u| the result is a normal number and 2^m is applied by adding
// m to the exponent of 2^(j/128) exp(r): the same bits as the two powers of
// two, which only round when the result is subnormal.  The clamps are not
// needed there either.
constexpr double kNormalRange = 704.0;
// table[2 j] = 2^(j/128) rounded to a double, table[2 j + 1] = the rest,
// rounded (from a 200-bit computation); in kernels.cpp.
extern const double table[2 << kTableBits];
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
// From the copy by rows (pack_rows): columns in lanes, G vectors of them.
void refresh_packed(const double* packed, const std::int32_t* idx, std::int32_t n,
                    std::int32_t M, const double* factor_g, const double* factor_c, double* grad,
                    double* curv);
void refresh_column(const double* x, const double* t, const double* odds, std::int32_t M,
                    double* grad, double* curv);
double rise_bound(const double* x, const double* factor_c, std::int32_t M, double a);
void odds_of_margins(const double* neg_margin, std::int32_t M, double* odds);
void add_to_margins(const double* const* x, const double* delta, std::int32_t n, const double* t,
                    std::int32_t i0, std::int32_t i1, double* neg_margin);
void update_margins(const double* x, const double* t, double delta, std::int32_t M,
                    double* neg_margin, double* odds);
void update_margins_and_refresh(const double* x, const double* t, double delta, std::int32_t M,
                                double* neg_margin, double* odds, double* grad, double* curv);
// The same search step as a pipeline over blocks of patterns (faster; the
// same bits).  t_signs: every t is +1 or -1, which lets sign flips stand in
// for two multiplications.  The margins are read from u_in, which may be
// neg_margin itself; unless factor_g is null, the factors of the new odds
// (pattern_factors) are left in factor_g and factor_c.
void update_margins_and_refresh_pipelined(const double* x, const double* t, double delta,
                                          std::int32_t M, const double* u_in,
                                          double* neg_margin, double* odds, double* factor_g,
                                          double* factor_c, double* grad, double* curv,
                                          bool t_signs);
// The margin update from u_in with each pattern's factors of the new odds,
// left for the caller to sum.
void update_margins_and_factors(const double* x, const double* t, double delta, std::int32_t M,
                                const double* u_in, double* neg_margin, double* odds,
                                double* factor_g, double* factor_c);

// Tiles of four rows by three columns of the triangle (weighted_gram_rows
// in kernels.h); scratch holds kGramRows * M doubles.
void weighted_gram_rows(const double* const* column, const std::int32_t* idx, std::int32_t n,
                        std::int32_t a0, std::int32_t a1, std::int32_t M, const double* c,
                        double* H, double* scratch);

}  // namespace tarnfit::avx2
