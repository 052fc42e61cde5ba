// The fit record: set-up, margins, statistics and derivatives.
#include <gtest/gtest.h>

#include <cmath>

#include "fit/method/derivatives.h"
#include "fit/method/fit_state.h"
#include "fit_fixture.h"

namespace tarnfit::testing {
namespace {

// Five patterns in four columns, the bias first, so column k starts at X[k * 5]. Column 2 is all
// zeros to pin the case where both derivatives must be exactly 0. A fit record points into X, so
// the data must outlive each record built on it.
const Data kSmall = make_data({{1, 1, 1, 1, 1}, {0.5, -1, 2, 0, 3}, {0, 0, 0, 0, 0}, {1, 2, -1, 4, 0.25}},
                              {1, 0, 1, 1, 0});

TEST(FitState, StartsFromZeroWeightsWithOnlyTheBiasInPlay) {
    Prepared f(kSmall, 1e-6);
    const FitState& s = f.s;
    EXPECT_EQ(s.M, 5);
    EXPECT_EQ(s.P, 4);
    for (int k = 0; k < s.P; ++k) {
        EXPECT_EQ(s.alpha[k], 0.0);
        EXPECT_EQ(s.active[k], k == 0 ? 1 : 0);
        // Pointer equality: columns are read in place, not copied.
        EXPECT_EQ(s.column[k], kSmall.X.data() + k * 5);
    }
    EXPECT_EQ(s.n_active_list, 0);
    for (int i = 0; i < s.M; ++i) {
        EXPECT_EQ(s.neg_margin[i], 0.0);
        EXPECT_EQ(s.odds[i], 1.0);
        EXPECT_EQ(s.t[i], kSmall.T[i] * 2 - 1);
    }
    EXPECT_EQ(s.lambda, 0.0);
    EXPECT_EQ(s.E_w, 0.0);
    EXPECT_EQ(s.N, 0);
}

TEST(FitState, StatisticsAtTheStartAreMTimesLn2) {
    Prepared f(kSmall, 1e-6);
    update_statistics(f.s);
    // With odds 1 each pattern adds ln(1 + 1), so five give about 3.4657.
    EXPECT_NEAR(f.s.E_D, 5 * std::log(2.0), 1e-14);
    EXPECT_EQ(f.s.Q, f.s.E_D);  // E_w = 0: no logarithm of zero

    // N and E_w are set by hand, without matching weights, because the statistics take them as
    // given: Q = E_D + N ln E_w = 3.4657 - 1.3863 = 2.0794.
    f.s.N = 2;
    f.s.E_w = 0.5;
    update_statistics(f.s);
    EXPECT_DOUBLE_EQ(f.s.Q, f.s.E_D + 2 * std::log(0.5));
}

TEST(FitState, NoPatternsGiveZeroStatistics) {
    const Data empty = make_data({{}, {}}, {});
    Prepared f(empty, 1e-6);
    update_statistics(f.s);
    EXPECT_EQ(f.s.E_D, 0.0);
    EXPECT_EQ(f.s.Q, 0.0);
    // The storage starts as NaN, so the zeros below show that the refresh writes its sums even
    // when there is nothing to add.
    refresh_derivatives(f.s, 0);
    EXPECT_EQ(f.s.grad[1], 0.0);
    EXPECT_EQ(f.s.curv[1], 0.0);
}

TEST(FitState, WeightChangeMovesMarginsAndUndoes) {
    Prepared f(kSmall, 1e-6);
    FitState& s = f.s;
    // The change is subtracted from the weight, hence the minus sign. Pattern 0 has t = 1 and x =
    // 0.5, so its negated margin becomes -0.375.
    apply_weight_change(s, 1, -0.75);  // weight 1 goes from 0 to 0.75
    for (int i = 0; i < s.M; ++i) {
        const double u = -s.t[i] * kSmall.X[5 + i] * 0.75;
        EXPECT_DOUBLE_EQ(s.neg_margin[i], u);
        EXPECT_DOUBLE_EQ(s.odds[i], std::exp(u));
    }
    // Margins are updated in place rather than rebuilt, so the way back may leave rounding; hence
    // the tolerance.
    apply_weight_change(s, 1, 0.75);
    for (int i = 0; i < s.M; ++i) {
        EXPECT_NEAR(s.neg_margin[i], 0.0, 1e-15);
        EXPECT_NEAR(s.odds[i], 1.0, 1e-15);
    }
}

TEST(FitState, WarmStartBuildsMarginsFlagsAndLambda) {
    const std::vector<double> zero(4, 0.0);
    Prepared cold(kSmall, 1e-6), warm(kSmall, 1e-6);
    start_from_weights(warm.s, zero.data());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(same_bits(warm.s.odds[i], cold.s.odds[i]));
    EXPECT_EQ(warm.s.lambda, 0.0);
    EXPECT_EQ(warm.s.E_w, 0.0);

    const std::vector<double> a = {0.3, -0.5, 0.0, 2.0};
    Prepared f(kSmall, 1e-6);
    start_from_weights(f.s, a.data());
    for (int i = 0; i < 5; ++i) {
        double xa = 0;
        for (int k = 0; k < 4; ++k) xa += kSmall.X[k * 5 + i] * a[k];
        EXPECT_NEAR(f.s.neg_margin[i], -f.s.t[i] * xa, 1e-14);
        EXPECT_DOUBLE_EQ(f.s.odds[i], std::exp(f.s.neg_margin[i]));
    }
    // The bias weight 0.3 is left out of both N and E_w: 0.5 + 2.0 = 2.5, which makes lambda 0.8.
    EXPECT_EQ(f.s.N, 2);
    EXPECT_EQ(f.s.E_w, 2.5);
    EXPECT_EQ(f.s.lambda, 2 / 2.5);
    EXPECT_EQ((std::vector<int>{f.s.active[0], f.s.active[1], f.s.active[2], f.s.active[3]}),
              (std::vector<int>{1, 1, 0, 1}));
    // The list holds features only, although the bias has its active flag set.
    EXPECT_EQ(f.s.n_active_list, 2);
    EXPECT_EQ(f.s.active_list[0], 1);
    EXPECT_EQ(f.s.active_list[1], 3);
}

// At odds o = 1 the gradient factor o / (1 + o) is 1/2 and the curvature factor o / (1 + o)^2 is
// 1/4. Column 1 gives 0.5 * 0.5 = 0.25 and 0.25 * 14.25 = 3.5625.
TEST(Derivatives, AtTheStartAreHalfAndQuarterSums) {
    Prepared f(kSmall, 1e-6);
    FitState& s = f.s;
    // The second argument selects the weights whose active flag equals it; at the start 0 means
    // every feature.
    refresh_derivatives(s, 0);
    EXPECT_TRUE(std::isnan(s.grad[0]));  // the bias's flag is 1: untouched
    for (int k = 1; k < 4; ++k) {
        double st = 0, sx2 = 0;
        for (int i = 0; i < 5; ++i) {
            st += s.t[i] * kSmall.X[k * 5 + i];
            sx2 += kSmall.X[k * 5 + i] * kSmall.X[k * 5 + i];
        }
        EXPECT_DOUBLE_EQ(s.grad[k], 0.5 * st);
        EXPECT_DOUBLE_EQ(s.curv[k], 0.25 * sx2);
    }
    EXPECT_EQ(s.grad[2], 0.0);  // a column of zeros
    EXPECT_EQ(s.curv[2], 0.0);

    // A marker value: it survives only if the pass over flag 1 skips this feature.
    s.grad[1] = 42.0;
    refresh_derivatives(s, 1);  // the bias alone
    EXPECT_DOUBLE_EQ(s.grad[0], 0.5 * (1 - 1 + 1 + 1 - 1));
    EXPECT_DOUBLE_EQ(s.curv[0], 0.25 * 5);
    EXPECT_EQ(s.grad[1], 42.0);

    refresh_derivative(s, 1);  // whatever its flag
    EXPECT_DOUBLE_EQ(s.grad[1], 0.5 * (0.5 + 1 + 2 + 0 - 3));
}

// A target of 0.5 gives t = 0, which removes the pattern from the gradient but not from the
// curvature, where x squared still counts, nor from E_D, where it adds ln 2.
TEST(Derivatives, ATargetOfOneHalfAddsNoGradient) {
    const Data d = make_data({{1, 1}, {2, 3}}, {0.5, 1});
    Prepared f(d, 1e-6);
    EXPECT_EQ(f.s.t[0], 0.0);
    refresh_derivative(f.s, 1);
    EXPECT_DOUBLE_EQ(f.s.grad[1], 0.5 * 3);
    EXPECT_DOUBLE_EQ(f.s.curv[1], 0.25 * (4 + 9));
    update_statistics(f.s);
    EXPECT_NEAR(f.s.E_D, 2 * std::log(2.0), 1e-15);
}

TEST(Derivatives, OverflowedOddsStayFinite) {
    // A margin past ln(DBL_MAX) gives odds = +infinity: the pattern then
    // counts with its limits, gradient factor t and curvature 0.
    const Data d = make_data({{1, 1}, {1000, 1}}, {0, 1});
    Prepared f(d, 1e-6);
    // The weight goes to 1, so pattern 0 (t = -1, x = 1000) gets a negated margin of 1000 and
    // pattern 1 gets -1.
    apply_weight_change(f.s, 1, -1.0);
    ASSERT_EQ(f.s.odds[0], HUGE_VAL);
    refresh_derivative(f.s, 1);
    refresh_derivatives(f.s, 1);
    const double o1 = std::exp(-1.0);
    // Computed directly, o / (1 + o) would be infinity over infinity, a NaN that spoils the whole
    // sum; the limit 1 leaves t * x = -1000.
    EXPECT_DOUBLE_EQ(f.s.grad[1], -1000.0 + o1 / (1 + o1));
    EXPECT_DOUBLE_EQ(f.s.curv[1], o1 / ((1 + o1) * (1 + o1)));
    EXPECT_DOUBLE_EQ(f.s.grad[0], -1.0 + o1 / (1 + o1));
    update_statistics(f.s);
    // For a large negated margin u, ln(1 + exp(u)) tends to u, so the overflowed pattern adds 1000
    // instead of infinity.
    EXPECT_DOUBLE_EQ(f.s.E_D, 1000.0 + std::log(1 + o1));
}

}  // namespace
}  // namespace tarnfit::testing
