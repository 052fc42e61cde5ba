// The AVX2 form of the sparse search step (sparse_kernels_avx2.cpp, built
// with -mavx2 -mfma like kernels_avx2.cpp).  Called only after the CPU
// check; the same contract and the same bits as
// sparse::update_margins_and_refresh.  Declarations only, for the reason
// kernels_avx2.h gives: nothing inline may be shared with the AVX2 file.
#pragma once

#include <cstdint>

namespace tarnfit::sparse_avx2 {

// True when the file was built with AVX2 enabled; otherwise the functions
// below are empty and must not be called.
bool compiled();

// The column's n stored values x in rows r (32- or 64-bit indices).
void update_margins_and_refresh(const double* x, const std::int32_t* r, std::int64_t n,
                                const double* t, double delta, double* neg_margin, double* odds,
                                double* factor_g, double* factor_c, double* grad, double* curv);
void update_margins_and_refresh(const double* x, const std::int64_t* r, std::int64_t n,
                                const double* t, double delta, double* neg_margin, double* odds,
                                double* factor_g, double* factor_c, double* grad, double* curv);

}  // namespace tarnfit::sparse_avx2
