#include "resample/halves.h"

#include <cstddef>
#include <numeric>
#include <vector>

namespace tarnfit {

std::uint64_t mix64(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

HalvesRng::HalvesRng(std::uint32_t seed, std::uint32_t pair)
    : state(mix64(static_cast<std::uint64_t>(seed) << 32 | pair)) {}

std::uint64_t HalvesRng::next() {
    state += 0x9E3779B97F4A7C15ULL;
    return mix64(state);
}

std::uint64_t HalvesRng::below(std::uint64_t n) {
    // 2^64 mod n values at the bottom would make the low residues likelier.
    const std::uint64_t reject = (0 - n) % n;
    std::uint64_t r;
    do r = next();
    while (r < reject);
    return r % n;
}

bool complementary_halves(const std::int32_t* classes, std::int32_t M, std::uint32_t seed,
                          std::uint32_t pair, std::int8_t* half) {
    if (M < 0) return false;
    const auto m = static_cast<std::size_t>(M);
    std::vector<std::size_t> size(m, 0);  // patterns of each class
    for (std::size_t i = 0; i < m; ++i) {
        if (classes[i] < 0 || classes[i] >= M) return false;
        ++size[static_cast<std::size_t>(classes[i])];
    }
    // Fisher-Yates from the top: order[i] is drawn from the i+1 left.
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    HalvesRng rng(seed, pair);
    for (std::size_t i = m; i > 1; --i) {
        const auto j = static_cast<std::size_t>(rng.below(i));
        std::swap(order[i - 1], order[j]);
    }
    // In shuffled order, a class's first floor(n/2) patterns make half 0 and
    // its next floor(n/2) half 1.
    std::vector<std::size_t> taken(m, 0);
    for (std::size_t r = 0; r < m; ++r) {
        const std::size_t i = order[r];
        const auto c = static_cast<std::size_t>(classes[i]);
        const std::size_t k = taken[c]++, h = size[c] / 2;
        half[i] = k < h ? 0 : k < 2 * h ? 1 : -1;
    }
    return true;
}

}  // namespace tarnfit
