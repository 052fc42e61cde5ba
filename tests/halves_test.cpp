// The subsample draw of stability selection: disjoint halves of equal size
// class by class, one stream per (seed, pair), and the same halves on every
// host and build (pinned below).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "resample/halves.h"

namespace {

// Runs one draw and returns its marks. The buffer starts at 7, which is not one of the marks 0, 1
// and -1, so an entry the draw failed to write shows up in the callers' comparisons.
std::vector<std::int8_t> halves(const std::vector<std::int32_t>& classes, std::uint32_t seed,
                                std::uint32_t pair) {
    std::vector<std::int8_t> half(classes.size(), 7);
    EXPECT_TRUE(tarnfit::complementary_halves(classes.data(),
                                              static_cast<std::int32_t>(classes.size()), seed,
                                              pair, half.data()));
    return half;
}

struct Layout {
    const char* name;
    std::vector<std::int32_t> classes;
};

class HalvesLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(HalvesLayout, EachClassSplitsEvenlyAndOnlyItsOddPatternIsLeftOut) {
    const auto& classes = GetParam().classes;
    // Class codes index the counters directly, so they must stay below K. The extra slot gives the
    // empty layout one class of size 0, whose three counts must all be 0.
    const std::size_t K = classes.size() + 1;
    for (std::uint32_t pair = 0; pair < 20; ++pair) {
        const auto half = halves(classes, 12345, pair);
        std::vector<int> size(K, 0), in0(K, 0), in1(K, 0), out(K, 0);
        for (std::size_t i = 0; i < classes.size(); ++i) {
            const auto c = static_cast<std::size_t>(classes[i]);
            ++size[c];
            ASSERT_TRUE(half[i] == 0 || half[i] == 1 || half[i] == -1);
            (half[i] == 0 ? in0 : half[i] == 1 ? in1 : out)[c]++;
        }
        for (std::size_t c = 0; c < K; ++c) {
            // In "odd_classes" class 0 has 5 patterns, which gives 2 + 2 and one left out; class 1
            // has 4, which gives 2 + 2 and none.
            EXPECT_EQ(in0[c], size[c] / 2);
            EXPECT_EQ(in1[c], size[c] / 2);
            EXPECT_EQ(out[c], size[c] % 2);
        }
    }
}

// The last argument turns the layout's name into the test's suffix, so names must be unique and
// hold letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Classes, HalvesLayout,
    ::testing::Values(Layout{"empty", {}}, Layout{"one", {0}},
                      Layout{"balanced", {0, 1, 0, 1, 1, 0, 0, 1}},
                      Layout{"odd_classes", {1, 1, 1, 0, 0, 0, 0, 0, 1}},
                      Layout{"three_classes", {2, 0, 1, 2, 2, 0, 1, 1, 0, 2, 2}},
                      Layout{"one_class", std::vector<std::int32_t>(9, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Halves, SeedAndPairChooseTheDrawAndNothingElse) {
    std::vector<std::int32_t> classes(40);
    // Since 7 % 3 is 1, this marks the multiples of 3: 14 patterns in class 1 and 26 in class 0.
    for (std::size_t i = 0; i < classes.size(); ++i) classes[i] = (i * 7) % 3 == 0;
    const auto a = halves(classes, 1, 0);
    EXPECT_EQ(a, halves(classes, 1, 0));
    EXPECT_NE(a, halves(classes, 1, 1));
    EXPECT_NE(a, halves(classes, 2, 0));
    // Seed and pair are not interchangeable.
    EXPECT_NE(halves(classes, 1, 2), halves(classes, 2, 1));
}

TEST(Halves, TheDrawIsPinnedSoThatSavedSeedsKeepTheirSubsamples) {
    const std::vector<std::int32_t> classes{0, 1, 0, 1, 1, 0, 0, 1, 1, 1};
    EXPECT_EQ(halves(classes, 7, 3), (std::vector<std::int8_t>{0, 1, 0, 0, 1, 1, 1, 0, 0, 1}));
    tarnfit::HalvesRng rng(0, 0);
    // Pins the generator apart from the draw, which tells a changed stream from a changed use of
    // it.
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFULL);
}

TEST(Halves, RefusesClassCodesOutOfRange) {
    std::vector<std::int8_t> half(3, 7);
    for (const std::vector<std::int32_t>& bad : {std::vector<std::int32_t>{0, -1, 0},
                                                 std::vector<std::int32_t>{0, 3, 1}}) {
        // With 3 patterns, -1 lies below the range and 3 just above it. The sevens must survive,
        // so a refused call writes no marks, not even for the valid code in front.
        EXPECT_FALSE(tarnfit::complementary_halves(bad.data(), 3, 0, 0, half.data()));
        EXPECT_EQ(half, std::vector<std::int8_t>(3, 7));
    }
}

}  // namespace
