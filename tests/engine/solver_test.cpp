// Choosing the next weight and solving for one weight.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "fit/method/derivatives.h"
#include "fit/method/optimise_weight.h"
#include "fit/method/select_weight.h"
#include "fit_fixture.h"

namespace tarnfit::testing {
namespace {

// Columns 1 and 2 are equal, so their gradients tie; column 3 is weaker.
const Data kTies = make_data({{1, 1, 1, 1}, {1, -1, 1, -1}, {1, -1, 1, -1}, {0.5, 0, 0, 0}},
                             {1, 0, 1, 0});

TEST(SelectWeight, ZeroWeightsByExcessOverTheLevel) {
    struct Case {
        double lambda;
        std::int32_t N;
        double TOL;
        std::int32_t expected;
    };
    // At the start grad = (0, 2, 2, 0.25): |grad| - lambda (1 + N)/N must beat TOL.
    const Case cases[] = {
        {0.0, 0, 1e-6, 1},    // the largest |grad|; the tie goes to the lower index
        {1.5, 0, 0.5, -1},    // 2 - 1.5 = 0.5 is not above TOL
        {1.5, 0, 0.49, 1},
        {1.0, 1, 0.0, -1},    // level 1 * 2/1 = 2: nothing above it
        {1.0, 2, 0.49, 1},    // level 1.5: 0.5 > 0.49
        {3.0, 0, 1e-6, -1},
    };
    for (const Case& c : cases) {
        Prepared f(kTies, c.TOL);
        f.s.lambda = c.lambda;
        f.s.N = c.N;
        EXPECT_EQ(select_weight(f.s, 0), c.expected)
            << "lambda " << c.lambda << " N " << c.N << " TOL " << c.TOL;
    }
}

TEST(SelectWeight, InPlayTheBiasFirstThenTheWorstViolation) {
    const Data d = make_data({{1, 1, 1, 1}, {1, -1, 1, -1}, {2, 0, 1, 0}}, {1, 1, 1, 0});
    Prepared f(d, 1e-6);
    EXPECT_EQ(select_weight(f.s, 1), 0);  // grad[0] = 1 > TOL

    Prepared g(d, 1.0);
    EXPECT_EQ(select_weight(g.s, 1), -1);  // |grad[0]| = 1 is not above TOL = 1

    // Weights 1 and 2 in play at zero margins: grad = (1, 1, 1.5).
    Prepared h(d, 1e-6);
    h.s.alpha[1] = 0.0 + 1e-300;
    h.s.alpha[2] = -1e-300;
    set_active(h.s, 1, true);
    set_active(h.s, 2, true);
    h.s.lambda = 0.25;
    // |0.25 - 1| = 0.75 and |0.25 + 1.5| = 1.75 against the bias's 1.
    EXPECT_EQ(select_weight(h.s, 1), 2);
    h.s.alpha[2] = 1e-300;
    h.s.lambda = 2.0;  // |2 - 1| = 1 ties the bias, which wins; |2 - 1.5| is less
    EXPECT_EQ(select_weight(h.s, 1), 0);
}

TEST(SelectWeight, BiasAloneHasNoZeroCandidate) {
    const Data d = make_data({{1, 1, 1}}, {1, 0, 0});
    Prepared f(d, 1e-6);
    EXPECT_EQ(select_weight(f.s, 0), -1);
    EXPECT_EQ(select_weight(f.s, 1), 0);
}

// The penalised slope of weight k at its current value, from fresh derivatives.
double slope_now(FitState& s, std::int32_t k) {
    refresh_derivative(s, k);
    if (k == 0) return -s.grad[0];
    return (s.alpha[k] > 0 ? s.lambda : -s.lambda) - s.grad[k];
}

const Data kOne = make_data({{1, 1, 1, 1, 1, 1}, {1, 2, 0.5, -1, -2, -0.5}}, {1, 1, 0, 0, 0, 1});

TEST(OptimiseWeight, BiasGoesToItsLogOdds) {
    const Data d = make_data({{1, 1, 1, 1}}, {1, 1, 1, 0});
    Prepared f(d, 1e-9);
    refresh_derivatives(f.s, 1);
    optimise_weight(f.s, 0);
    EXPECT_NEAR(f.s.alpha[0], std::log(3.0), 1e-9);
    EXPECT_EQ(f.s.active[0], 1);
    EXPECT_EQ(f.s.N, 0);
    EXPECT_EQ(f.s.E_w, 0.0);
}

TEST(OptimiseWeight, ZeroWeightBelowTheLevelStaysOut) {
    Prepared f(kOne, 1e-9);
    refresh_derivatives(f.s, 0);  // grad[1] = 0.5 (2 + 1 - 0.5 + ...)
    f.s.lambda = std::fabs(f.s.grad[1]);
    optimise_weight(f.s, 1);
    EXPECT_EQ(f.s.alpha[1], 0.0);
    EXPECT_EQ(f.s.active[1], 0);
    EXPECT_EQ(f.s.N, 0);
    EXPECT_EQ(f.s.E_w, 0.0);
    EXPECT_EQ(f.s.odds[0], 1.0);
}

TEST(OptimiseWeight, BroughtInWeightSolvesItsCondition) {
    Prepared f(kOne, 1e-10);
    refresh_derivatives(f.s, 0);
    f.s.lambda = 0.5;
    optimise_weight(f.s, 1);
    const double w = f.s.alpha[1];
    EXPECT_GT(w, 0.0);
    EXPECT_EQ(f.s.active[1], 1);
    EXPECT_EQ(f.s.N, 1);
    EXPECT_EQ(f.s.E_w, w);
    EXPECT_NEAR(slope_now(f.s, 1), 0.0, 1e-10);
    ASSERT_EQ(f.s.n_active_list, 1);
    EXPECT_EQ(f.s.active_list[0], 1);
}

// Puts weight 1 of kOne at `w` as the solver would leave it.
void place(Prepared& f, double w) {
    apply_weight_change(f.s, 1, -w);
    f.s.alpha[1] = w;
    set_active(f.s, 1, true);
    f.s.N = 1;
    f.s.E_w = std::fabs(w);
    refresh_derivative(f.s, 1);
}

TEST(OptimiseWeight, PositiveWeightWithSlopeDownKeepsItsSign) {
    Prepared f(kOne, 1e-10);
    f.s.lambda = 0.1;
    place(f, 0.05);
    optimise_weight(f.s, 1);
    EXPECT_GT(f.s.alpha[1], 0.05);
    EXPECT_NEAR(slope_now(f.s, 1), 0.0, 1e-10);
    EXPECT_EQ(f.s.E_w, f.s.alpha[1]);
}

TEST(OptimiseWeight, PrunedToExactlyZero) {
    Prepared f(kOne, 1e-10);
    f.s.lambda = 10.0;  // far above |grad| at zero
    place(f, 0.7);
    optimise_weight(f.s, 1);
    EXPECT_EQ(f.s.alpha[1], 0.0);
    EXPECT_EQ(f.s.active[1], 0);
    EXPECT_EQ(f.s.n_active_list, 0);
    EXPECT_EQ(f.s.N, 0);
    EXPECT_EQ(f.s.E_w, 0.0);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(f.s.neg_margin[i], 0.0, 1e-15);
}

TEST(OptimiseWeight, PruningLeavesNoPenaltyResidue) {
    // 0.1 + 0.2 - 0.2 - 0.1 is not 0 in doubles; once the last weight goes,
    // E_w must read exactly 0 so that lambda stops being re-estimated.
    const Data d = make_data({{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}}, {1, 0, 1, 0});
    Prepared f(d, 1e-10);
    f.s.lambda = 100.0;
    apply_weight_change(f.s, 1, -0.1);
    apply_weight_change(f.s, 2, -0.2);
    f.s.alpha[1] = 0.1;
    f.s.alpha[2] = 0.2;
    set_active(f.s, 1, true);
    set_active(f.s, 2, true);
    f.s.N = 2;
    f.s.E_w = 0.1 + 0.2;
    refresh_derivatives(f.s, 1);
    optimise_weight(f.s, 2);
    EXPECT_EQ(f.s.N, 1);
    refresh_derivatives(f.s, 1);
    optimise_weight(f.s, 1);
    EXPECT_EQ(f.s.N, 0);
    EXPECT_TRUE(same_bits(f.s.E_w, 0.0));
}

TEST(OptimiseWeight, CrossesToTheNegativeSide) {
    // The mirrored feature favours a negative weight: from +0.7 both slopes
    // at zero point down the negative side.
    const Data mirrored = make_data({{1, 1, 1, 1, 1, 1}, {-1, -2, -0.5, 1, 2, 0.5}},
                                    {1, 1, 0, 0, 0, 1});
    Prepared f(mirrored, 1e-10);
    f.s.lambda = 0.1;
    place(f, 0.7);
    optimise_weight(f.s, 1);
    EXPECT_LT(f.s.alpha[1], 0.0);
    EXPECT_EQ(f.s.active[1], 1);
    EXPECT_EQ(f.s.N, 1);
    EXPECT_DOUBLE_EQ(f.s.E_w, -f.s.alpha[1]);
    EXPECT_NEAR(slope_now(f.s, 1), 0.0, 1e-10);
}

TEST(OptimiseWeight, ShrinksTowardsZeroWithoutCrossing) {
    Prepared f(kOne, 1e-10);
    f.s.lambda = 0.5;
    place(f, 3.0);  // beyond the minimum: the slope points to zero
    optimise_weight(f.s, 1);
    const double w = f.s.alpha[1];
    EXPECT_GT(w, 0.0);
    EXPECT_LT(w, 3.0);
    EXPECT_EQ(f.s.N, 1);
    EXPECT_DOUBLE_EQ(f.s.E_w, w);
    EXPECT_NEAR(slope_now(f.s, 1), 0.0, 1e-10);
    // The trial at zero was undone by exchanging arrays: the current margins
    // are those of w, whichever storage holds them.
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(f.s.neg_margin[i], -f.s.t[i] * kOne.X[6 + i] * w, 1e-12);
}

TEST(OptimiseWeight, ZeroSlopeAtTheStartLeavesTheWeight) {
    Prepared f(kOne, 1e-10);
    place(f, 0.4);
    f.s.lambda = f.s.grad[1];  // h = lambda - grad = 0 exactly
    const double before = f.s.alpha[1];
    optimise_weight(f.s, 1);
    EXPECT_EQ(f.s.alpha[1], before);
    EXPECT_EQ(f.s.N, 1);
    EXPECT_DOUBLE_EQ(f.s.E_w, before);
}

TEST(OptimiseWeight, ZeroToleranceRunsTheWholeSearch) {
    // With TOL = 0 the search never meets its stopping test and takes its
    // 100 steps; the result is still the minimum to rounding.
    const Data d = make_data({{1, 1, 1, 1}}, {1, 1, 1, 0});
    Prepared f(d, 0.0);
    refresh_derivatives(f.s, 1);
    optimise_weight(f.s, 0);
    EXPECT_NEAR(f.s.alpha[0], std::log(3.0), 1e-14);
}

}  // namespace
}  // namespace tarnfit::testing
