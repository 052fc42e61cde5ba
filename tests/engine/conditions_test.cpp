// The largest violation of the optimality conditions, against the terms
// computed straight from the model, and what a fit's outcome says about it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "fit/method/conditions.h"
#include "fit_fixture.h"

namespace tarnfit::testing {
namespace {

// Six patterns, the bias and three features.
Data small_data() {
    return make_data({std::vector<double>(6, 1.0),
                      {0.5, -1, 2, 0.25, -0.5, 1.5},
                      {1, 0, -2, 1, 0.5, -1},
                      {-1, 2, 0.5, -0.5, 1, 0}},
                     {1, 0, 1, 1, 0, 0});
}

// Every weight's term of the conditions at weights a, lambda = N / E_w as a
// warm start sets it, with the gradients from the model in plain loops.
std::vector<double> reference_terms(const Data& d, const std::vector<double>& a) {
    std::vector<double> g(static_cast<std::size_t>(d.P), 0.0);
    for (std::int32_t i = 0; i < d.M; ++i) {
        double m = 0;
        for (std::int32_t k = 0; k < d.P; ++k) m += d.X[static_cast<std::size_t>(k * d.M + i)] * a[k];
        const double t = 2 * d.T[i] - 1, o = std::exp(-t * m);
        for (std::int32_t k = 0; k < d.P; ++k)
            g[k] += t * d.X[static_cast<std::size_t>(k * d.M + i)] * o / (1 + o);
    }
    int N = 0;
    double E_w = 0;
    for (std::int32_t k = 1; k < d.P; ++k)
        if (a[k] != 0) ++N, E_w += std::fabs(a[k]);
    const double lambda = E_w > 0 ? N / E_w : 0, c = N > 0 ? (1.0 + N) / N : 1.0;
    std::vector<double> v{std::fabs(g[0])};
    for (std::int32_t k = 1; k < d.P; ++k)
        v.push_back(a[k] > 0   ? std::fabs(g[k] - lambda)
                    : a[k] < 0 ? std::fabs(g[k] + lambda)
                               : std::fmax(std::fabs(g[k]) - lambda * c, 0.0));
    return v;
}

TEST(LargestViolation, EachKindOfWeightAgainstTheModel) {
    struct Case {
        const char* name;
        std::vector<double> alpha;
        std::int32_t largest;  // the weight whose term is largest
    };
    const Case cases[] = {
        {"the bias (zero weights below their level count 0)", {1.8, 0, 0, -0.9}, 0},
        {"a positive weight", {-1.4, 0, 0.7, 1.1}, 3},
        {"a negative weight", {0, 0, -1.4, 0}, 2},
        {"a zero weight with none in play: the level is lambda = 0", {-1.1, 0, 0, 0}, 1},
        {"a zero weight beside two in play: the level is 1.5 lambda", {1.3, -1.8, -1.6, 0}, 3},
    };
    const Data d = small_data();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> v = reference_terms(d, c.alpha);
        ASSERT_EQ(std::max_element(v.begin(), v.end()) - v.begin(), c.largest);

        Prepared f(d, 1e-6);
        start_from_weights(f.s, c.alpha.data());
        const std::vector<double> margins(f.s.neg_margin, f.s.neg_margin + d.M);
        const double lambda = f.s.lambda, E_w = f.s.E_w;
        std::int32_t weight = -2;
        const double got = largest_violation(f.s, &weight);
        EXPECT_NEAR(got, v[static_cast<std::size_t>(c.largest)], 1e-12 * v[static_cast<std::size_t>(c.largest)]);
        EXPECT_EQ(weight, c.largest);
        EXPECT_EQ(largest_violation(f.s), got);  // the same without the index

        // Only derivatives are refreshed: the weights and the fit's state stay.
        for (std::int32_t k = 0; k < d.P; ++k) EXPECT_TRUE(same_bits(f.alpha[k], c.alpha[k]));
        for (std::int32_t i = 0; i < d.M; ++i) EXPECT_TRUE(same_bits(f.s.neg_margin[i], margins[i]));
        EXPECT_TRUE(same_bits(f.s.lambda, lambda));
        EXPECT_TRUE(same_bits(f.s.E_w, E_w));
    }
}

TEST(LargestViolation, AfterAFit) {
    // Converged: every condition holds to within TOL, after the fit's last
    // stored derivatives are replaced by fresh ones.
    {
        const Data d = small_data();
        Prepared f(d, 1e-6);
        run_fit(f.s);
        ASSERT_TRUE(f.s.converged);
        const double v = largest_violation(f.s);
        EXPECT_LE(v, 1e-6);
        EXPECT_GE(v, 0.0);
    }
    // Stopped by the pass limit while cycling: some condition is off by more.
    {
        const Data d = make_data({std::vector<double>(12, 1.0),
                                  {1.3, -0.8, -1, 0.1, 0, 0.5, 0.2, 0.2, 0.2, 0.1, 0.1, 1.1},
                                  {1.4, -1.1, -1.4, 0.5, -0.1, 0.3, -0.1, 0.9, 1, -1.1, 0.7, -0.1}},
                                 {1, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 1});
        Prepared f(d, 1e-6);
        run_fit(f.s);
        ASSERT_FALSE(f.s.converged);
        EXPECT_GT(largest_violation(f.s), 1e-6);
    }
    // Features so large that the fit's arithmetic overflows: NaN, not a
    // small number that would pass for settled.
    {
        const Data d = make_data({{1, 1, 1, 1}, {1e308, -1e308, 1e308, -1e308}}, {1, 0, 1, 0});
        Prepared f(d, 1e-6);
        run_fit(f.s);
        std::int32_t weight = 0;
        EXPECT_TRUE(std::isnan(largest_violation(f.s, &weight)));
        EXPECT_EQ(weight, -1);
    }
}

}  // namespace
// Weights or statistics that are not finite, or a negative E_w, are no
// result, whichever one it is; a finished fit of finite numbers is.
TEST(FiniteEnd, AnyWeightOrStatisticNotFiniteIsNoResult) {
    FitState s;
    std::vector<double> alpha{0.25, 0.0, -1.0};
    s.alpha = alpha.data();
    s.P = 3;
    s.lambda = 2.0;
    s.Q = 3.0;
    s.E_D = 1.0;
    s.E_w = 0.5;
    ASSERT_TRUE(finite_end(s));
    const double nan = std::nan(""), inf = HUGE_VAL;
    double* const slots[] = {&alpha[0], &alpha[1], &alpha[2], &s.lambda, &s.Q, &s.E_D, &s.E_w};
    for (double* slot : slots)
        for (double bad : {nan, inf, -inf}) {
            const double keep = *slot;
            *slot = bad;
            EXPECT_FALSE(finite_end(s)) << "slot " << (slot - slots[0]) << " = " << bad;
            *slot = keep;
        }
    s.E_w = -1e-300;
    EXPECT_FALSE(finite_end(s));
}

}  // namespace tarnfit::testing
