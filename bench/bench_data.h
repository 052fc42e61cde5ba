// What the benchmark's parts share: a fixed-seed generator, so that the
// synthetic sets are the same numbers on every machine, and the
// standardization of the dense sets.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnfit_bench_data {

// splitmix64, with Box-Muller normals.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1p-53; }  // (0, 1)
    double normal() {
        const double a = uniform(), b = uniform();
        return std::sqrt(-2.0 * std::log(a)) * std::cos(6.283185307179586 * b);
    }
};

// Feature columns 1.. of the M-by-P X (by columns) to mean 0 and population
// standard deviation 1; a constant column becomes zeros.
inline void standardize_columns(std::int32_t M, std::int32_t P, std::vector<double>& X) {
    for (std::int32_t k = 1; k < P; ++k) {
        double* x = X.data() + static_cast<std::size_t>(k) * M;
        double sum = 0.0;
        for (std::int32_t i = 0; i < M; ++i) sum += x[i];
        const double mean = sum / M;
        double ss = 0.0;
        for (std::int32_t i = 0; i < M; ++i) ss += (x[i] - mean) * (x[i] - mean);
        const double sd = std::sqrt(ss / M);
        for (std::int32_t i = 0; i < M; ++i) x[i] = sd > 0.0 ? (x[i] - mean) / sd : 0.0;
    }
}

}  // namespace tarnfit_bench_data
