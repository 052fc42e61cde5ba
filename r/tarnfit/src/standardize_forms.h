// The bodies of standardize.h's functions, compiled into the namespace
// TARNFIT_R_FORM by standardize.cpp and standardize_avx2.cpp.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "standardize.h"

namespace tarnfit_r {
namespace TARNFIT_R_FORM {
namespace {

// G columns side by side, so that their chains of adds overlap; each column
// keeps its own sums in row order.  An infinite value makes lo or hi
// infinite, a NaN makes the sum NaN.
template <int G>
void moments_of(const double* const* x, std::size_t m, double* mean, double* scale,
                bool* finite) {
    double sum[G], lo[G], hi[G], ss[G];
    for (int g = 0; g < G; ++g) {
        sum[g] = 0.0;
        ss[g] = 0.0;
        lo[g] = hi[g] = x[g][0];
    }
    for (std::size_t i = 0; i < m; ++i)
        for (int g = 0; g < G; ++g) {
            const double v = x[g][i];
            sum[g] += v;
            lo[g] = std::min(lo[g], v);
            hi[g] = std::max(hi[g], v);
        }
    for (int g = 0; g < G; ++g) mean[g] = sum[g] / static_cast<double>(m);
    for (std::size_t i = 0; i < m; ++i)
        for (int g = 0; g < G; ++g) ss[g] += (x[g][i] - mean[g]) * (x[g][i] - mean[g]);
    for (int g = 0; g < G; ++g) {
        scale[g] = lo[g] == hi[g] ? 0.0 : std::sqrt(ss[g] / static_cast<double>(m));
        finite[g] = std::isfinite(lo[g]) && std::isfinite(hi[g]) && !std::isnan(sum[g]);
    }
}

}  // namespace

void column_moments(const double* x, std::size_t M, std::size_t F, double* mean, double* scale,
                    bool* finite) {
    constexpr std::size_t kGroup = 4;
    std::size_t k = 0;
    for (; k + kGroup <= F; k += kGroup) {
        const double* cols[kGroup];
        for (std::size_t j = 0; j < kGroup; ++j) cols[j] = x + (k + j) * M;
        moments_of<kGroup>(cols, M, mean + k, scale + k, finite + k);
    }
    for (; k < F; ++k) {
        const double* col = x + k * M;
        moments_of<1>(&col, M, mean + k, scale + k, finite + k);
    }
}

void centre_and_scale(const double* from, std::size_t M, double mean, double scale, double* to) {
    for (std::size_t i = 0; i < M; ++i) to[i] = (from[i] - mean) / scale;
}

}  // namespace TARNFIT_R_FORM
}  // namespace tarnfit_r
