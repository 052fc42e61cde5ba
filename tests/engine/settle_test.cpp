// The settled driver against the pass loop: the same end where the loop
// converges, the loop's conditions met, cycles caught, the same bits at any
// thread count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "cli/csv_data.h"
#include "fit/method/conditions.h"
#include "fit/kernels/kernels.h"
#include "fit/settle/settle.h"
#include "fit_fixture.h"

namespace tarnfit::testing {
namespace {

struct Result {
    std::vector<double> alpha;
    double lambda, Q, E_w;
    std::int32_t N, passes, epochs;
    bool converged;
    FitStop stopped;
    std::string progress;
    double violation;  // largest_violation of the record at the end
};

enum class Driver { passes, settle };

// The settled driver's choice of steps: Newton's where they pay (the
// default), or descent's whenever a weight is in play.
const std::int32_t kNewton = FitState{}.settle_max_newton;
constexpr std::int32_t kDescent = 1;

Result run(const Data& d, Driver driver, double TOL, std::int32_t max_passes = kMaxPasses,
           const std::vector<double>* alpha0 = nullptr, std::int32_t newton = kNewton) {
    Prepared f(d, TOL);
    if (alpha0 != nullptr) start_from_weights(f.s, alpha0->data());
    f.s.max_passes = max_passes;
    f.s.settle_max_newton = newton;
    captured().clear();
    set_progress_sink(capture);
    if (driver == Driver::settle)
        settle_fit(f.s);
    else
        run_fit(f.s);
    set_progress_sink(nullptr);
    Result r{f.alpha,      f.s.lambda,    f.s.Q,       f.s.E_w,    f.s.N, f.s.passes,
             f.s.epoch - 1, f.s.converged, f.s.stopped, captured(), 0.0};
    r.violation = largest_violation(f.s);
    return r;
}

// Columns 1.. to mean 0 and sample standard deviation 1.
Data bundled(const char* name) {
    Data d = bundled_set(name);
    standardize(d);
    return d;
}

// The loop's stopping conditions straight from the model, with nothing of
// the engine: the largest violation among the weights in play (the bias's
// gradient, grad_k - lambda sign(alpha_k) with lambda = N / E_w) and among
// the zero weights (|grad_k| above lambda (1 + N) / N).
struct Violations {
    double in_play = 0.0, zero = 0.0;
    std::int32_t worst_zero = -1;
};

Violations violations(const Data& d, const std::vector<double>& alpha) {
    std::vector<double> g(static_cast<std::size_t>(d.P), 0.0);
    for (std::int32_t i = 0; i < d.M; ++i) {
        double m = 0.0;
        for (std::int32_t k = 0; k < d.P; ++k) m += d.X[static_cast<std::size_t>(k) * d.M + i] * alpha[k];
        const double t = 2.0 * d.T[i] - 1.0;
        const double r = 1.0 / (1.0 + std::exp(t * m));  // 1 - P(t | x)
        for (std::int32_t k = 0; k < d.P; ++k) g[k] += t * d.X[static_cast<std::size_t>(k) * d.M + i] * r;
    }
    std::int32_t N = 0;
    double E_w = 0.0;
    for (std::int32_t k = 1; k < d.P; ++k)
        if (alpha[k] != 0.0) {
            N += 1;
            E_w += std::fabs(alpha[k]);
        }
    const double lambda = N > 0 ? N / E_w : 0.0;
    const double level = N > 0 ? lambda * (1.0 + N) / N : lambda;
    Violations v;
    v.in_play = std::fabs(g[0]);
    for (std::int32_t k = 1; k < d.P; ++k) {
        if (alpha[k] != 0.0) {
            v.in_play = std::fmax(v.in_play, std::fabs(g[k] - (alpha[k] > 0 ? lambda : -lambda)));
        } else if (std::fabs(g[k]) - level > v.zero) {
            v.zero = std::fabs(g[k]) - level;
            v.worst_zero = k;
        }
    }
    return v;
}

double relative(double a, double b) { return std::fabs(a - b) / std::fmax(std::fabs(a), std::fabs(b)); }

// The same support and N, weights and lambda within `within` relative.
void expect_same_fit(const Result& want, const Result& got, double within, const std::string& what) {
    EXPECT_EQ(got.N, want.N) << what;
    ASSERT_EQ(got.alpha.size(), want.alpha.size()) << what;
    // The bias is not part of the support: a bias of 0 may come out as a
    // rounding residue of the joint steps.
    EXPECT_LE(std::fabs(got.alpha[0] - want.alpha[0]), within * std::fmax(1.0, std::fabs(want.alpha[0])))
        << what << " bias";
    for (std::size_t k = 1; k < want.alpha.size(); ++k) {
        if (want.alpha[k] == 0.0) {
            EXPECT_EQ(got.alpha[k], 0.0) << what << " weight " << k;
        } else {
            EXPECT_LE(relative(got.alpha[k], want.alpha[k]), within)
                << what << " weight " << k << ": " << got.alpha[k] << " vs " << want.alpha[k];
        }
    }
    EXPECT_LE(relative(got.lambda, want.lambda), within) << what;
}

// Small fits of one and four features that the loop settles quickly (the one
// feature: mirrored_fixture).

const Data kFour = make_data({std::vector<double>(10, 1.0),
                              {1.2, -0.4, 0.8, -1.5, 0.3, 2.0, -0.7, 0.1, -1.1, 0.6},
                              {0.5, -0.9, 1.2, -0.4, -0.3, 1.1, 0.2, 0.8, -0.7, 1.0},
                              {3.1, 2.9, 3.3, 2.7, 3.0, 3.4, 2.8, 3.2, 2.6, 3.5},
                              {1, 1, 0, 1, -1, 1, 0, 0, -1, 0}},
                             {1, 0, 1, 0, 0, 1, 0, 1, 0, 1});

// Twelve patterns and two features on which the loop goes round: each epoch
// brings feature 2 in at the level lambda (1 + N) / N, and the re-estimated
// lambda prunes it again.
Data cycling_fixture() {
    return make_data({std::vector<double>(12, 1.0),
                      {1.3, -0.8, -1, 0.1, 0, 0.5, 0.2, 0.2, 0.2, 0.1, 0.1, 1.1},
                      {1.4, -1.1, -1.4, 0.5, -0.1, 0.3, -0.1, 0.9, 1, -1.1, 0.7, -0.1}},
                     {1, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 1});
}

// The epochs' N values, one per progress line.
std::vector<int> epoch_counts(const std::string& progress) {
    std::vector<int> out;
    for (std::size_t at = 0; (at = progress.find("N = ", at)) != std::string::npos; ++at)
        out.push_back(std::atoi(progress.c_str() + at + 4));
    return out;
}

TEST(ApplyWeightChanges, SameBitsAsOneChangeAtATime) {
    const Data d = kFour;
    struct Case {
        std::vector<std::int32_t> k;
        std::vector<double> delta;
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4}, {0.3, -1.25, 0.7, 1e-3, -2.0}},
        {{4, 2, 0}, {0.5, 0.0, -0.75}},      // a zero change on the way
        {{1, 3}, {2.5, 0.0}},                // the last change is zero
        {{2, 2, 2}, {1.0, -0.5, 1e-12}},     // one weight moved three times
        {{3}, {0.0}},                        // nothing moves
        {{}, {}},
    };
    for (const Case& c : cases) {
        Prepared one(d, 1e-6), all(d, 1e-6);
        // Not the start's margins of 0: the changes land on earlier ones.
        for (Prepared* f : {&one, &all}) apply_weight_change(f->s, 1, 0.4);
        for (std::size_t j = 0; j < c.k.size(); ++j) apply_weight_change(one.s, c.k[j], c.delta[j]);
        apply_weight_changes(all.s, c.k.data(), c.delta.data(), static_cast<std::int32_t>(c.k.size()));
        for (std::int32_t i = 0; i < d.M; ++i) {
            EXPECT_TRUE(same_bits(all.s.neg_margin[i], one.s.neg_margin[i])) << c.k.size() << " " << i;
            EXPECT_TRUE(same_bits(all.s.odds[i], one.s.odds[i])) << c.k.size() << " " << i;
        }
    }
}

TEST(SettleFit, EndsWhereTheConvergingLoopEnds) {
    struct Case {
        std::string name;
        Data d;
    };
    std::vector<Case> cases = {{"mirrored", mirrored_fixture()}, {"four", kFour}};
    cases.push_back({"ionosphere", bundled("ionosphere")});
#if !defined(TARNFIT_SANITIZED)
    cases.push_back({"all_bcrabl", bundled("all_bcrabl")});
#endif
    // At TOL 1e-6 the loop stops anywhere within TOL of the fixed point
    // (1e-5 relative on small weights); a tight TOL pins both to it.
    const double TOL = 1e-9;
    for (const Case& c : cases) {
        const Result loop = run(c.d, Driver::passes, TOL, 1000000);
        ASSERT_TRUE(loop.converged) << c.name;
        for (const std::int32_t newton : {kNewton, kDescent}) {
            const std::string what = c.name + (newton == kDescent ? ", descent" : "");
            const Result settled = run(c.d, Driver::settle, TOL, kMaxPasses, nullptr, newton);
            EXPECT_TRUE(settled.converged) << what;
            EXPECT_EQ(settled.stopped, FitStop::converged) << what;
            expect_same_fit(loop, settled, 1e-6, what);
            // The same epochs: one line each, with the same N.
            EXPECT_EQ(settled.epochs, loop.epochs) << what;
            const std::vector<int> counts = epoch_counts(loop.progress);
            EXPECT_EQ(epoch_counts(settled.progress), counts) << what;
            if (*std::max_element(counts.begin(), counts.end()) <= 1) {
                // With one weight in play at most, the settled fit is the
                // method's own passes.
                EXPECT_EQ(settled.passes, loop.passes) << what;
                for (std::size_t k = 0; k < loop.alpha.size(); ++k)
                    EXPECT_TRUE(same_bits(settled.alpha[k], loop.alpha[k])) << what << " weight " << k;
            } else {
                EXPECT_LT(settled.passes, loop.passes) << what;
            }
        }
    }
}

TEST(SettleFit, DefaultToleranceAgreesWithinTheLoopsOwnSlack) {
    // At TOL 1e-6 the converged loop itself is off its fixed point by about
    // TOL over the curvature; the settled fit is within that of it.
    const Data d = bundled("ionosphere");
    const Result loop = run(d, Driver::passes, 1e-6);
    ASSERT_TRUE(loop.converged);
    const Result settled = run(d, Driver::settle, 1e-6);
    EXPECT_TRUE(settled.converged);
    expect_same_fit(loop, settled, 1e-4, "ionosphere");
}

TEST(SettleFit, EndsWhereTheLoopEndsPastItsPassLimit) {
    // breast_cancer, standardized: the loop needs some 12800 passes.
    const Data d = bundled("breast_cancer");
    const Result cut = run(d, Driver::passes, 1e-6);
    EXPECT_FALSE(cut.converged);
    EXPECT_EQ(cut.stopped, FitStop::limit);
    EXPECT_EQ(cut.passes, kMaxPasses);
    const double TOL = 1e-9;
    const Result loop = run(d, Driver::passes, TOL, 1000000);
    ASSERT_TRUE(loop.converged);
    EXPECT_GT(loop.passes, kMaxPasses);
    EXPECT_EQ(loop.N, 15);
    for (const std::int32_t newton : {kNewton, kDescent}) {
        const Result settled = run(d, Driver::settle, TOL, kMaxPasses, nullptr, newton);
        EXPECT_TRUE(settled.converged) << newton;
        expect_same_fit(loop, settled, 1e-6, "breast_cancer " + std::to_string(newton));
        EXPECT_EQ(epoch_counts(settled.progress), epoch_counts(loop.progress)) << newton;
    }
}

TEST(SettleFit, ResultMeetsTheLoopsStoppingConditions) {
    struct Case {
        std::string name;
        Data d;
        double TOL;
    };
    std::vector<Case> cases = {{"mirrored", mirrored_fixture(), 1e-6},
                               {"four", kFour, 1e-6},
                               {"four, loose", kFour, 1e-2},
                               {"breast_cancer", bundled("breast_cancer"), 1e-6},
                               // Columns of very different scales: an ill-conditioned system.
                               {"breast_cancer raw", bundled_set("breast_cancer"), 1e-6},
                               {"ionosphere raw", bundled_set("ionosphere"), 1e-6}};
#if !defined(TARNFIT_SANITIZED)
    cases.push_back({"spam", bundled("spam"), 1e-6});
    cases.push_back({"spam raw", bundled_set("spam"), 1e-6});
#endif
    for (const Case& base : cases) for (const std::int32_t newton : {kNewton, kDescent}) {
        Case c = base;
        if (newton == kDescent) c.name += ", descent";
        const Result r = run(c.d, Driver::settle, c.TOL, kMaxPasses, nullptr, newton);
        EXPECT_TRUE(r.converged) << c.name;
        const Violations v = violations(c.d, r.alpha);
        EXPECT_LE(v.in_play, c.TOL) << c.name;
        EXPECT_LE(v.zero, c.TOL) << c.name << ": weight " << v.worst_zero;
        EXPECT_LE(r.violation, c.TOL) << c.name;
        std::int32_t N = 0;
        double E_w = 0.0;
        for (std::size_t k = 1; k < r.alpha.size(); ++k) {
            N += r.alpha[k] != 0.0;
            E_w += std::fabs(r.alpha[k]);
        }
        EXPECT_EQ(r.N, N) << c.name;
        EXPECT_LE(relative(r.E_w, E_w), 1e-14) << c.name;
        EXPECT_LE(relative(r.lambda, N / E_w), 1e-14) << c.name;
    }
}

// Three features, one of which comes in and goes out again each epoch.
Data cycling_three() {
    return make_data({std::vector<double>(10, 1.0),
                      {1.2, -0.4, 0.8, -1.5, 0.3, 2.0, -0.7, 0.1, -1.1, 0.6},
                      {0.5, 0.9, -1.2, 0.4, -0.3, 1.1, 0.2, -0.8, 0.7, -1.0},
                      {3.1, 2.9, 3.3, 2.7, 3.0, 3.4, 2.8, 3.2, 2.6, 3.5}},
                     {1, 0, 1, 0, 0, 1, 0, 1, 0, 1});
}

TEST(SettleFit, StopsOnACycleWithTheLowestQ) {
    struct Case {
        std::string name;
        Data d;
    };
    const Case cases[] = {{"two features", cycling_fixture()}, {"three features", cycling_three()}};
    for (const Case& c : cases) {
        const Data& d = c.d;
        const Result loop = run(d, Driver::passes, 1e-6);
        ASSERT_FALSE(loop.converged) << c.name;  // the loop goes round to its pass limit

        const Result r = run(d, Driver::settle, 1e-6);
        EXPECT_FALSE(r.converged) << c.name;
        EXPECT_EQ(r.stopped, FitStop::cycle) << c.name;
        EXPECT_LT(r.epochs, 10) << c.name;
        // A settled state: the weights in play meet their conditions, and the
        // weight that keeps coming in and going out is the one left out.
        const Violations v = violations(d, r.alpha);
        EXPECT_LE(v.in_play, 1e-6) << c.name;
        EXPECT_GT(v.zero, 1e-6) << c.name;
        ASSERT_NE(v.worst_zero, -1) << c.name;
        EXPECT_EQ(r.alpha[v.worst_zero], 0.0) << c.name;
        EXPECT_EQ(r.progress.substr(r.progress.size() - 156), line_bytes(std::string(78, ' ')))
            << c.name;

        // Q is that of the weights returned, and no epoch of the loop's
        // cycle ends below it.
        Prepared f(d, 1e-6);
        settle_fit(f.s);
        const double Q = f.s.Q;
        update_statistics(f.s);
        EXPECT_EQ(f.s.Q, Q) << c.name;
        for (std::size_t at = loop.progress.find("epoch = 1 "); at != std::string::npos;
             at = loop.progress.find("epoch = ", at + 1)) {
            const double q = std::atof(loop.progress.c_str() + loop.progress.find("Q = ", at) + 4);
            EXPECT_GE(q, Q - 1e-6) << c.name << ": " << loop.progress.substr(at, 78);
        }
    }
}

#if !defined(TARNFIT_SANITIZED)
// 2000 patterns of 600 features, each a fixed function of its indices, and
// targets from 12 of them: large enough for threads in the epoch's sweep
// and, with its dozens of weights in play, in the Newton system.
Data wide_fixture() {
    const std::int32_t M = 2000, P = 601;
    std::vector<std::vector<double>> columns(P, std::vector<double>(M, 1.0));
    for (std::int32_t k = 1; k < P; ++k)
        for (std::int32_t i = 0; i < M; ++i)
            columns[k][i] = std::sin(0.7 * (i + 1) * k + k) + 0.3 * std::cos(1.3 * (i + 1) + k);
    std::vector<double> T(M);
    for (std::int32_t i = 0; i < M; ++i) {
        double z = 0.0;
        for (std::int32_t k = 1; k <= 12; ++k) z += (k % 2 ? 1.5 : -1.5) * columns[k][i];
        T[i] = z + std::sin(2.1 * i) > 0.0 ? 1.0 : 0.0;
    }
    return make_data(columns, T);
}
#endif

TEST(SettleFit, SameBitsEveryRunAtAnyThreadCountAndOnEitherKernelPath) {
    struct Case {
        std::string name;
        Data d;
    };
    std::vector<Case> cases = {{"ionosphere", bundled("ionosphere")}};
#if !defined(TARNFIT_SANITIZED)
    cases.push_back({"all_bcrabl", bundled("all_bcrabl")});
    cases.push_back({"wide", wide_fixture()});
#endif
    for (const Case& c : cases) {
        const Data& d = c.d;
        // The Newton system and the steps have an AVX2 and a portable form.
        const struct {
            const char* threads;
            KernelPath path;
        } settings[] = {{"1", KernelPath::best},
                        {"4", KernelPath::best},
                        {"3", KernelPath::best},
                        {"1", KernelPath::portable},
                        {"3", KernelPath::portable}};
        for (const std::int32_t newton : {kNewton, kDescent}) {
        std::vector<Result> runs;
        for (const auto& setting : settings) {
            setenv("TARNFIT_NUM_THREADS", setting.threads, 1);
            set_kernel_path(setting.path);
            runs.push_back(run(d, Driver::settle, 1e-6, kMaxPasses, nullptr, newton));
        }
        set_kernel_path(KernelPath::best);
        unsetenv("TARNFIT_NUM_THREADS");
        EXPECT_GE(runs[0].N, c.name == "wide" ? 20 : 10) << c.name;
        for (std::size_t j = 1; j < runs.size(); ++j) {
            for (std::size_t k = 0; k < runs[0].alpha.size(); ++k)
                ASSERT_TRUE(same_bits(runs[j].alpha[k], runs[0].alpha[k]))
                    << c.name << " run " << j << " weight " << k;
            EXPECT_TRUE(same_bits(runs[j].lambda, runs[0].lambda));
            EXPECT_TRUE(same_bits(runs[j].Q, runs[0].Q));
            EXPECT_EQ(runs[j].passes, runs[0].passes);
            EXPECT_EQ(runs[j].progress, runs[0].progress);
        }
        }
    }
}

TEST(SettleFit, ProgressLinesAsTheLoopPrintsThem) {
    const Data d = mirrored_fixture();
    const Result r = run(d, Driver::settle, 1e-9);
    const Result loop = run(d, Driver::passes, 1e-9);
    // The opening line is the loop's to the byte, the last epoch line shows
    // the final statistics, and the blanks end the text.
    const std::string opening = epoch_line(0, d.M * std::log(2.0), 0, 0, 0);
    EXPECT_EQ(r.progress.substr(0, opening.size()), opening);
    const std::string tail =
        epoch_line(r.epochs, r.Q, r.E_w, r.lambda, r.N) + line_bytes(std::string(78, ' '));
    ASSERT_GE(r.progress.size(), tail.size());
    EXPECT_EQ(r.progress.substr(r.progress.size() - tail.size()), tail);
    EXPECT_EQ(epoch_counts(r.progress), epoch_counts(loop.progress));
}

TEST(SettleFit, WarmStarts) {
    const Data d = kFour;
    const Result cold = run(d, Driver::settle, 1e-9);
    const std::vector<double> zero(d.P, 0.0);
    const Result from_zero = run(d, Driver::settle, 1e-9, kMaxPasses, &zero);
    EXPECT_EQ(from_zero.progress, cold.progress);
    for (std::size_t k = 0; k < cold.alpha.size(); ++k)
        EXPECT_TRUE(same_bits(from_zero.alpha[k], cold.alpha[k])) << k;
    // From its own answer it ends at the first epoch.
    const Result again = run(d, Driver::settle, 1e-9, kMaxPasses, &cold.alpha);
    EXPECT_TRUE(again.converged);
    EXPECT_EQ(again.epochs, 1);
    expect_same_fit(cold, again, 1e-9, "warm");
}

// 100 patterns of 5 iid normal features (splitmix64 and Box-Muller) and
// targets from signal x_1 plus standard normal noise: data whose end is
// the bias alone or close to it.
Data low_signal(std::uint64_t seed, double signal) {
    Rng r{seed * 0x9e3779b97f4a7c15ULL};
    const std::int32_t M = 100, F = 5;
    std::vector<std::vector<double>> columns(F + 1, std::vector<double>(M, 1.0));
    for (std::int32_t k = 1; k <= F; ++k)
        for (std::int32_t i = 0; i < M; ++i) columns[k][i] = r.normal();
    std::vector<double> T(M);
    for (std::int32_t i = 0; i < M; ++i) T[i] = signal * columns[1][i] + r.normal() > 0.0 ? 1.0 : 0.0;
    return make_data(columns, T);
}

TEST(SettleFit, LowSignalEndsWhereTheUnlimitedLoopConverges) {
    // Where every condition holds the fit has converged, whatever came
    // before: the epochs may well have passed through the same support
    // (none at all, with another lambda) on the way.
    std::vector<std::pair<std::string, Data>> cases;
    for (std::uint64_t seed = 1; seed <= 25; ++seed)
        for (const double signal : {0.0, 0.3})
            cases.emplace_back("seed " + std::to_string(seed) + " signal " + std::to_string(signal),
                               low_signal(seed, signal));
    // Alternating labels on a smooth feature.
    std::vector<double> x(20), T(20);
    for (std::int32_t i = 0; i < 20; ++i) {
        x[i] = std::sin(0.3 * i);
        T[i] = i % 2;
    }
    cases.emplace_back("alternating", make_data({std::vector<double>(20, 1.0), x}, T));
    int converged = 0, empty = 0;
    for (const auto& [name, d] : cases) {
        const Result loop = run(d, Driver::passes, 1e-6, 1000000);
        if (!loop.converged) continue;
        ++converged;
        empty += loop.N == 0;
        for (const std::int32_t newton : {kNewton, kDescent}) {
            const std::string what = name + (newton == kDescent ? ", descent" : "");
            const Result r = run(d, Driver::settle, 1e-6, kMaxPasses, nullptr, newton);
            EXPECT_EQ(r.stopped, FitStop::converged) << what;
            EXPECT_TRUE(r.converged) << what;
            EXPECT_EQ(r.N, loop.N) << what;
            for (std::int32_t k = 1; k < d.P; ++k)
                EXPECT_EQ((r.alpha[k] > 0) - (r.alpha[k] < 0), (loop.alpha[k] > 0) - (loop.alpha[k] < 0))
                    << what << " weight " << k;
            EXPECT_NEAR(r.alpha[0], loop.alpha[0], 1e-4) << what;
            EXPECT_LE(r.violation, 1e-6) << what;
            // With no weight in play lambda is the one kept from before.
            if (loop.N == 0) {
                EXPECT_NEAR(r.lambda, loop.lambda, 1e-3 * loop.lambda) << what;
            }
        }
    }
    // Enough of both kinds of end to mean something.
    EXPECT_GE(converged, 40);
    EXPECT_GE(empty, 10);
}

// A column at its least (0) on every pattern of class 0 and counts on most
// of class 1, as a pixel or a rare word can be, beside a noise column and a
// weak one: the data alone would send its weight to infinity, and while it
// is the only weight in play the bias and it pull against each other, so
// that the method's passes creep thousands of times towards their end.
Data one_sided_fixture(std::uint64_t seed) {
    Rng r{seed * 0x9e3779b97f4a7c15ULL};
    const std::int32_t M = 200;
    std::vector<std::vector<double>> columns(4, std::vector<double>(M, 1.0));
    std::vector<double> T(M);
    for (std::int32_t i = 0; i < M; ++i) T[i] = r.uniform() < 0.4 ? 1.0 : 0.0;
    for (std::int32_t i = 0; i < M; ++i) {
        columns[1][i] = T[i] == 1.0 && r.uniform() < 0.7 ? r.poisson(3.0) : 0.0;
        columns[2][i] = r.normal();
        columns[3][i] = r.normal() + 0.5 * T[i];
    }
    Data d = make_data(columns, T);
    standardize(d);
    return d;
}

TEST(SettleFit, OneSidedColumnEndsWhereTheUnlimitedLoopEnds) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        const std::string what = "seed " + std::to_string(seed);
        const Data d = one_sided_fixture(seed);
        const Result loop = run(d, Driver::passes, 1e-9, 2000000);
        ASSERT_TRUE(loop.converged) << what;
        ASSERT_GT(loop.passes, kSettleStepsPerEpoch) << what;  // the passes creep
        for (const std::int32_t newton : {kNewton, kDescent}) {
            const Result r = run(d, Driver::settle, 1e-9, kMaxPasses, nullptr, newton);
            EXPECT_EQ(r.stopped, FitStop::converged) << what << " " << newton;
            expect_same_fit(loop, r, 1e-6, what);
            EXPECT_EQ(epoch_counts(r.progress), epoch_counts(loop.progress)) << what;
            EXPECT_LT(r.passes, loop.passes / 10) << what;
        }
    }
}

// Starts far from any end, with margins in the thousands: every fit ends with
// finite weights and statistics, E_w at least 0, and says it converged only
// where the conditions hold at the weights it returns.
TEST(Fits, LargeStartsEndFiniteAndHonest) {
    Data d = bundled_set("breast_cancer");
    d.M = 52;
    d.P = 5;
    Data small = make_data({}, {});
    std::vector<std::vector<double>> columns(5);
    for (std::int32_t k = 0; k < 5; ++k)
        columns[k].assign(d.X.begin() + static_cast<std::ptrdiff_t>(k) * 569,
                          d.X.begin() + static_cast<std::ptrdiff_t>(k) * 569 + 52);
    small = make_data(columns, std::vector<double>(d.T.begin(), d.T.begin() + 52));
    standardize(small);
    Rng r{12345};
    int runs = 0;
    for (int trial = 0; trial < 60; ++trial) {
        const double magnitude = std::pow(10.0, 1.0 + 3.0 * r.uniform());
        std::vector<double> start(5);
        for (double& a : start) a = (2.0 * r.uniform() - 1.0) * magnitude;
        for (const Driver driver : {Driver::passes, Driver::settle}) {
            Prepared f(small, 1e-6);
            start_from_weights(f.s, start.data());
            if (driver == Driver::settle)
                settle_fit(f.s);
            else
                run_fit(f.s);
            const bool said = f.s.converged;
            const double violation = check_end(f.s, true);
            const std::string what = "trial " + std::to_string(trial) +
                                     (driver == Driver::settle ? " settle" : " passes");
            EXPECT_TRUE(finite_end(f.s)) << what;
            EXPECT_FALSE(std::isnan(violation)) << what;
            if (said) {
                EXPECT_TRUE(f.s.converged) << what;
                EXPECT_LE(violation, 1e-6 * (1.0 + kEndSlack)) << what;
            }
            ++runs;
        }
    }
    EXPECT_EQ(runs, 120);
}

struct StopAfter {
    int calls = 0, limit = 0;
    static bool ask(void* data) {
        auto* self = static_cast<StopAfter*>(data);
        return ++self->calls > self->limit;
    }
};

TEST(SettleFit, AskedToStopOncePerStep) {
    const Data d = bundled("sonar");
    for (int limit : {0, 1, 5}) {
        Prepared f(d, 1e-6);
        StopAfter stop{0, limit};
        f.s.should_stop = StopAfter::ask;
        f.s.should_stop_data = &stop;
        settle_fit(f.s);
        EXPECT_TRUE(f.s.interrupted) << limit;
        EXPECT_FALSE(f.s.converged) << limit;
        EXPECT_EQ(f.s.stopped, FitStop::interrupted) << limit;
        EXPECT_EQ(stop.calls, limit + 1) << limit;
        EXPECT_LE(f.s.passes, limit + 2) << limit;
    }
}

TEST(SettleFit, ZeroToleranceEndsAtItsLimit) {
    // No condition is ever met exactly: the steps stall at rounding level
    // and the single-weight passes run into an epoch's step limit.
    const Result r = run(kFour, Driver::settle, 0.0);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.stopped, FitStop::limit);
    EXPECT_LE(r.passes, (kSettleStepsPerEpoch + 1) * (r.epochs + 1));
    EXPECT_GE(r.passes, kSettleStepsPerEpoch);
    EXPECT_LE(violations(kFour, r.alpha).in_play, 1e-9);
}

TEST(RunFit, RaisedPassLimitAndHowItEnded) {
    struct Case {
        std::string name;
        Data d;
        std::int32_t max_passes;
        FitStop stopped;
    };
    const Case cases[] = {
        {"cycling, default limit", cycling_fixture(), kMaxPasses, FitStop::limit},
        {"cycling, 50 passes", cycling_fixture(), 50, FitStop::limit},
        {"mirrored", mirrored_fixture(), kMaxPasses, FitStop::converged},
    };
    for (const Case& c : cases) {
        const Result r = run(c.d, Driver::passes, 1e-6, c.max_passes);
        EXPECT_EQ(r.stopped, c.stopped) << c.name;
        EXPECT_EQ(r.converged, c.stopped == FitStop::converged) << c.name;
        if (c.stopped == FitStop::limit) {
            EXPECT_EQ(r.passes, c.max_passes) << c.name;
        }
    }
    // A raised limit changes nothing for a fit that ends before the default one.
    const Data d = bundled("ionosphere");
    const Result a = run(d, Driver::passes, 1e-6), b = run(d, Driver::passes, 1e-6, 1 << 30);
    EXPECT_EQ(a.progress, b.progress);
    for (std::size_t k = 0; k < a.alpha.size(); ++k) EXPECT_TRUE(same_bits(a.alpha[k], b.alpha[k]));
}

// ---- tarnfit-cli --solver --------------------------------------------------

struct CliRun {
    int status;
    std::string out, err;
};

std::string temp_file(const std::string& name) {
    return ::testing::TempDir() + "settle_" + std::to_string(getpid()) + "_" + name;
}

// The data of `d` as a CSV file of the CLI (the bias column left out).
std::string write_csv(const Data& d, const std::string& name) {
    const std::string path = temp_file(name);
    std::ofstream f(path);
    f << "target";
    for (std::int32_t k = 1; k < d.P; ++k) f << ",x" << k;
    f << "\n";
    f.precision(17);
    for (std::int32_t i = 0; i < d.M; ++i) {
        f << d.T[i];
        for (std::int32_t k = 1; k < d.P; ++k) f << "," << d.X[static_cast<std::size_t>(k) * d.M + i];
        f << "\n";
    }
    return path;
}

CliRun run_cli(const std::string& args, const std::string& stem) {
    const std::string out = temp_file(stem + ".out"), err = temp_file(stem + ".err");
    const std::string cmd = std::string(TARNFIT_CLI) + " " + args + " >" + out + " 2>" + err;
    const int raw = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

// The JSON without its "seconds" (the one field that differs between runs).
std::string without_seconds(const std::string& json) {
    const std::size_t at = json.find(", \"seconds\": ");
    return at == std::string::npos ? json : json.substr(0, at);
}

TEST(TarnfitCliSolver, ChoosesTheDriverAndSaysHowItStopped) {
    struct Case {
        std::string name;
        Data d;
        std::string args, stopped, converged;
    };
    const Case cases[] = {
        {"converging", mirrored_fixture(), "--solver settle", "converged", "true"},
        {"cut_off", bundled("breast_cancer"), "--solver settle", "converged", "true"},
        {"cut_off_passes", bundled("breast_cancer"), "--solver passes", "limit", "false"},
        {"cycling", cycling_fixture(), "--solver settle", "cycle", "false"},
        {"cycling_passes", cycling_fixture(), "--solver passes", "limit", "false"},
    };
    for (const Case& c : cases) {
        const std::string path = write_csv(c.d, c.name + ".csv");
        const CliRun r = run_cli(c.args + " " + path, c.name);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_NE(r.out.find("\"stopped\": \"" + c.stopped + "\""), std::string::npos)
            << c.name << ": " << r.out;
        EXPECT_NE(r.out.find("\"converged\": " + c.converged), std::string::npos) << c.name;
        // The default's output has no "stopped", and --solver passes is the
        // default fit to the bit.
        const CliRun plain = run_cli(path, c.name + "_default");
        ASSERT_EQ(plain.status, 0) << c.name;
        EXPECT_EQ(plain.out.find("stopped"), std::string::npos) << c.name;
        if (c.args == "--solver passes") {
            const std::string with = without_seconds(r.out);
            EXPECT_EQ(with.substr(0, with.find(", \"stopped\"")), without_seconds(plain.out)) << c.name;
        }
    }
}

#if !defined(TARNFIT_SANITIZED)
// Two rare words of a bag of words that differ on one well-fitted document
// (tests/data/README.md): the descent's model of the step after epoch 1027
// reaches margins in the thousands along their difference, where the worst
// violation happens to be lower and Q is not; taken whole, it left the epoch
// a thousand steps of walking back and the fit at its step limit.
TEST(TarnfitCliSolver, SettlesABagOfWordsWithTwoRareWordsThatDifferOnOneDocument) {
    const CliRun r = run_cli("--standardize --solver settle " TARNFIT_TEST_DATA_DIR "/debdesc_long_1029.svm.gz",
                             "rare_words");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"stopped\": \"converged\""), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"N\": 1028,"), std::string::npos);
}
#endif

TEST(TarnfitCliSolver, RefusesAnUnknownSolver) {
    const std::string path = write_csv(mirrored_fixture(), "refuse.csv");
    const struct {
        std::string args, message;
    } cases[] = {
        {"--solver settled " + path, "--solver must be passes or settle, not 'settled'"},
        {"--solver '' " + path, "--solver must be passes or settle, not ''"},
        {path + " --solver", "--solver needs a value: passes or settle"},
    };
    for (const auto& c : cases) {
        const CliRun r = run_cli(c.args, "refuse");
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
}

}  // namespace
}  // namespace tarnfit::testing
