// The standardization of dense columns: tarnfit-cli's arithmetic, every sum
// in the same order, so that the weights have its bits.  Built twice from
// standardize_forms.h: portable (standardize.cpp), and with AVX2 where the
// compiler can (standardize_avx2.cpp).  IEEE sums, products, quotients and
// roots give the same bits in either form, which only does more columns or
// rows per instruction.
#pragma once

#include <cstddef>

namespace tarnfit_r {

namespace portable {
// The mean and population standard deviation of each of F columns of M
// values (column k at x + k M, M >= 1), each column's sums in row order; a
// column whose values are all equal has scale 0 whatever the rounding of its
// mean.  finite[k]: column k holds no NaN or Inf.
void column_moments(const double* x, std::size_t M, std::size_t F, double* mean, double* scale,
                    bool* finite);
// to[i] = (from[i] - mean) / scale for i < M.
void centre_and_scale(const double* from, std::size_t M, double mean, double scale, double* to);
}  // namespace portable

namespace avx2 {
// The same, built for AVX2.
void column_moments(const double* x, std::size_t M, std::size_t F, double* mean, double* scale,
                    bool* finite);
void centre_and_scale(const double* from, std::size_t M, double mean, double scale, double* to);
}  // namespace avx2

}  // namespace tarnfit_r
