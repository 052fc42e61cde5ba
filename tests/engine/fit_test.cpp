// Whole fits: results, pass counts and the exact progress bytes.
#include <gtest/gtest.h>

#include <cmath>

#include "cli/csv_data.h"
#include "fit/method/derivatives.h"
#include "fit_fixture.h"

namespace tarnfit::testing {
namespace {

const std::string kClear = line_bytes(std::string(78, ' '));


TEST(RunFit, ReachesTheFixedPointSolvedByHand) {
    const Data d = mirrored_fixture();
    // grad(w) - 1/w by bisection, straight from the model.
    auto excess = [&](double w) {
        double g = 0;
        for (int i = 0; i < d.M; ++i) {
            const double t = 2 * d.T[i] - 1, x = d.X[d.M + i];
            g += t * x / (1 + std::exp(t * x * w));
        }
        return g - 1 / w;
    };
    double lo = 0.5, hi = 20;  // excess(0.5) > 0 > excess(20)
    for (int it = 0; it < 200; ++it) (excess((lo + hi) / 2) > 0 ? lo : hi) = (lo + hi) / 2;

    const Outcome r = fit(d, 1e-9);
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(r.alpha[0], 0.0, 1e-12);
    EXPECT_NEAR(r.alpha[1], lo, 1e-8);
    EXPECT_EQ(r.N, 1);
    EXPECT_NEAR(r.E_w, r.alpha[1], 1e-15);  // kept incrementally
    EXPECT_EQ(r.lambda, 1 / r.E_w);
    EXPECT_NEAR(r.Q, r.E_D + std::log(r.E_w), 1e-12);
    // Converged: the last line shows the final statistics.
    EXPECT_EQ(r.epochs, 2);
    const std::string tail = epoch_line(2, r.Q, r.E_w, r.lambda, 1) + kClear;
    EXPECT_EQ(r.progress.substr(r.progress.size() - tail.size()), tail);
}

TEST(RunFit, NothingQualifies) {
    // Balanced targets (grad[0] = 0) and a feature with sum t x = 0.
    const Data d = make_data({{1, 1, 1, 1}, {1, 1, 2, 2}}, {1, 0, 1, 0});
    const Outcome r = fit(d);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.passes, 1);
    EXPECT_EQ(r.epochs, 1);
    EXPECT_EQ(r.alpha, (std::vector<double>{0, 0}));
    const double Q = 4 * std::log(2.0);
    EXPECT_EQ(r.progress, epoch_line(0, Q, 0, 0, 0) + epoch_line(1, Q, 0, 0, 0) + kClear);
    EXPECT_EQ(r.progress.substr(0, 77),
              "epoch = 0   : Q = 2.772589   : E_w = 0.000000   : lambda = 0.000000 : N = 0  ");
}

TEST(RunFit, PrunedLastWeightDoesNotCycle) {
    // The feature comes in at lambda = 0, then lambda = 1/w prunes it.  Its
    // E_w must then read exactly 0, or lambda = N / E_w drops to 0, the
    // weight returns unpenalised at the next epoch and the fit cycles to the
    // pass limit.
    const Data d = make_data({{1, 1, 1, 1, 1, 1, 1, 1}, {1, -1, 1, -1, 1, -1, -1, 1}},
                             {1, 0, 1, 0, 1, 0, 1, 0});
    const Outcome r = fit(d);
    EXPECT_TRUE(r.converged);
    EXPECT_LT(r.passes, 20);
    EXPECT_EQ(r.alpha, (std::vector<double>{0, 0}));
    EXPECT_TRUE(same_bits(r.E_w, 0.0));
    EXPECT_EQ(r.N, 0);
    EXPECT_EQ(r.Q, r.E_D);
    EXPECT_GT(r.lambda, 0.0);  // the level the weight was last judged at stays
}

// Twelve patterns on which the fit cycles: each epoch brings feature 2 in at
// the level lambda (1 + N) / N, and the re-estimated lambda prunes it again.
Data cycling_fixture() {
    return make_data({std::vector<double>(12, 1.0),
                      {1.3, -0.8, -1, 0.1, 0, 0.5, 0.2, 0.2, 0.2, 0.1, 0.1, 1.1},
                      {1.4, -1.1, -1.4, 0.5, -0.1, 0.3, -0.1, 0.9, 1, -1.1, 0.7, -0.1}},
                     {1, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 1});
}

TEST(RunFit, PassLimitEndsTheFitWithStaleStatistics) {
    const Data d = cycling_fixture();
    const Outcome r = fit(d);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.passes, kMaxPasses);
    EXPECT_GT(r.epochs, 100);  // the limit counts epoch passes and solving passes alike
    // One line per epoch after the opening one, then the blanks; no closing
    // statistics: Q is the one of the last epoch line.
    std::string expected = epoch_line(0, d.M * std::log(2.0), 0, 0, 0);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = r.progress.find("epoch = ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(r.epochs) + 1);
    EXPECT_EQ(r.progress.substr(0, expected.size()), expected);
    EXPECT_EQ(r.progress.substr(r.progress.size() - kClear.size()), kClear);

    Prepared f(d, 1e-6);
    run_fit(f.s);
    const double reported = f.s.Q;
    update_statistics(f.s);
    EXPECT_NE(f.s.Q, reported);  // the weights moved after the last epoch
    const std::string last = r.progress.substr(r.progress.rfind("epoch = "));
    char q[32];
    std::snprintf(q, sizeof q, "Q = %-10.6f", reported);
    EXPECT_NE(last.find(q), std::string::npos) << last.substr(0, 80);
}

TEST(RunFit, EveryFitStartsAfresh) {
    // A fit's result depends on its arguments alone, not on what the same
    // record fitted before.
    const Data a = mirrored_fixture();
    const Data b = make_data({{1, 1, 1, 1, 1, 1}, {1, 2, 0.5, -1, -2, -0.5}, {3, -1, 0, 2, 1, 1}},
                             {1, 1, 0, 0, 1, 1});
    const Outcome alone = fit(b);
    Prepared f(a, 1e-6);
    run_fit(f.s);
    ASSERT_NE(f.s.lambda, 0.0);
    Prepared g(b, 1e-6);
    g.s = f.s;  // the same record, re-used
    std::vector<double> block(fit_storage_bytes(b.M, b.P) / sizeof(double) + 1);
    std::vector<double> alpha(3);
    init_fit_state(g.s, b.X.data(), b.M, b.P, b.T.data(), 1e-6, alpha.data(),
                   fit_storage_in_block(block.data(), b.M, b.P));
    run_fit(g.s);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(alpha[k], alone.alpha[k])) << k;
    EXPECT_TRUE(same_bits(g.s.lambda, alone.lambda));
}

TEST(RunFit, WarmStarts) {
    const Data d = mirrored_fixture();
    const Outcome cold = fit(d, 1e-9);
    const std::vector<double> zero(2, 0.0);
    const Outcome from_zero = fit(d, 1e-9, &zero);
    EXPECT_EQ(from_zero.progress, cold.progress);
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(same_bits(from_zero.alpha[k], cold.alpha[k]));

    // From its own answer a fit ends at once.
    const Outcome again = fit(d, 1e-9, &cold.alpha);
    EXPECT_TRUE(again.converged);
    EXPECT_EQ(again.passes, 1);
    EXPECT_EQ(again.epochs, 1);
    EXPECT_NEAR(again.alpha[1], cold.alpha[1], 1e-9);
}

TEST(RunFit, SonarIsReproducible) {
    CsvData d;
    std::string error;
    ASSERT_TRUE(read_csv_data(TARNFIT_DATA_DIR "/sonar.csv.gz", d, error)) << error;
    const Data data{d.M, d.P, d.X, d.T};
    const Outcome a = fit(data), b = fit(data);
    EXPECT_EQ(a.passes, kMaxPasses);  // sonar's fit reaches the pass limit
    EXPECT_FALSE(a.converged);
    EXPECT_EQ(a.progress, b.progress);
    for (int k = 0; k < d.P; ++k) ASSERT_TRUE(same_bits(a.alpha[k], b.alpha[k])) << k;
    EXPECT_GT(a.N, 0);
    int nonzero = 0;
    for (int k = 1; k < d.P; ++k) nonzero += a.alpha[k] != 0;
    EXPECT_EQ(nonzero, a.N);
}

// trial_at_zero_is_undone may say yes only where the trial of zero would be
// undone: where the trial's gradient at zero lies beyond lambda on the far
// side (above it for x > 0, below -lambda for x < 0).  Every non-zero weight
// of a few states, with lambda set around the trial's own gradient (just
// below, at and just above it, where the bound must say no) and well away
// from it; targets of 0.5 among the 0s and 1s, where it always says no.
TEST(TrialAtZero, CertainOnlyWhereTheTrialIsUndone) {
    struct Case {
        const char* name;
        Data d;
        std::vector<double> alpha;
    };
    Data sonar = bundled_set("sonar");
    standardize(sonar);
    std::vector<double> sonar_alpha(static_cast<std::size_t>(sonar.P), 0.0);
    for (std::int32_t k = 0; k < sonar.P; k += 3) sonar_alpha[k] = 0.37 * ((k % 7) - 3);
    Data iono = bundled_set("ionosphere");
    std::vector<double> iono_alpha(static_cast<std::size_t>(iono.P), 0.0);
    for (std::int32_t k = 1; k < iono.P; k += 2) iono_alpha[k] = k % 4 == 1 ? 2.5 : -0.02 * k;
    Data half = iono;
    for (std::int32_t i = 0; i < half.M; i += 9) half.T[i] = 0.5;
    // Raw features of very different scales, where the bound from the
    // largest |x_i| alone seldom decides and the one pattern by pattern does.
    Data breast = bundled_set("breast_cancer");
    std::vector<double> breast_alpha(static_cast<std::size_t>(breast.P), 0.0);
    for (std::int32_t k = 1; k < breast.P; k += 2) breast_alpha[k] = (k % 3 - 1) * 0.3 / k;
    const Case cases[] = {{"sonar standardized", sonar, sonar_alpha},
                          {"ionosphere", iono, iono_alpha},
                          {"ionosphere with targets of 0.5", half, iono_alpha},
                          {"breast_cancer", breast, breast_alpha}};
    int certain = 0;
    for (const Case& c : cases) {
        Prepared f(c.d, 1e-6);
        start_from_weights(f.s, c.alpha.data());
        refresh_derivatives(f.s, 1);
        const bool signs = f.s.t_signs;
        for (std::int32_t k = 1; k < c.d.P; ++k) {
            const double x = f.alpha[k];
            if (x == 0.0) continue;
            const double g0 = f.s.grad[k], c0 = f.s.curv[k];
            try_weight_change_and_refresh(f.s, k, x);
            const double G = f.s.grad[k];
            undo_tried_change(f.s, k);
            f.s.grad[k] = g0;
            f.s.curv[k] = c0;
            // The far side as a lower bound: undone iff side * G > lambda.
            const double side = x > 0.0 ? 1.0 : -1.0;
            const double sg = side * G, s0 = side * g0;
            const double lambdas[] = {s0 - 1.0, s0, 0.5 * (s0 + sg), std::nextafter(sg, -HUGE_VAL),
                                      sg, std::nextafter(sg, HUGE_VAL), sg + 1.0};
            for (double lambda : lambdas) {
                f.s.lambda = lambda;
                const bool said = trial_at_zero_is_undone(f.s, k, x);
                EXPECT_TRUE(!said || sg > lambda) << c.name << " k " << k << " lambda " << lambda;
                EXPECT_TRUE(!said || signs) << c.name << " k " << k;
                certain += said ? 1 : 0;
            }
        }
    }
    EXPECT_GT(certain, 10);  // the bound decides where lambda is well below the trial's
}

}  // namespace
}  // namespace tarnfit::testing
