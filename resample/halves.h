// The subsample draw of stability selection, shared by every host so that
// the same seed gives the same subsamples in Python, MATLAB and Octave.
//
// A draw splits the patterns into two disjoint halves of equal size, class
// by class: each class of n patterns gives floor(n / 2) to each half, and
// its odd pattern, if any, to neither.  Pattern order does not matter: the
// split depends on the patterns' classes, the seed and the pair index only
// through one shuffle of 0 .. M-1.
#pragma once

#include <cstdint>

namespace tarnfit {

// SplitMix64's output function: a bijective mix of the 64 bits.
std::uint64_t mix64(std::uint64_t x);

// The generator of the draws: SplitMix64 started at mix64(seed << 32 | pair),
// so that every (seed, pair) below 2^32 each has its own stream.
struct HalvesRng {
    std::uint64_t state;
    HalvesRng(std::uint32_t seed, std::uint32_t pair);
    std::uint64_t next();
    // Uniform on 0 .. n-1 (n >= 1), by rejection: no modulo bias.
    std::uint64_t below(std::uint64_t n);
};

// Writes half[i] = 0 or 1 for the two halves, -1 for a pattern in neither.
// classes[i] is pattern i's class code, 0 <= code < M.  Returns false (and
// writes nothing) when a code is out of range or M < 0.
bool complementary_halves(const std::int32_t* classes, std::int32_t M, std::uint32_t seed,
                          std::uint32_t pair, std::int8_t* half);

}  // namespace tarnfit
