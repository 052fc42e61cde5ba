// The model layer: sparse columns centred implicitly against the dense
// centred columns (sums, margins, searches and whole fits), the features'
// standardization, what it refuses, warm starts on the raw scale, and the
// end checked from the returned weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fit/method/conditions.h"
#include "fit/method/derivatives.h"
#include "fit/method/optimise_weight.h"
#include "fit/model/model.h"
#include "sparse_fixture.h"

namespace tarnfit::testing {
namespace {

// Raw features (no bias column), M by F by columns, and 0/1 targets.
struct Features_ {
    // Targets T stay empty until a builder below pushes one value per pattern; X is sized M * F at
    // construction.
    std::int32_t M = 0, F = 0;
    std::vector<double> X, T;
    // Column k is contiguous from k * M. The cast comes before the product so that it is formed in
    // std::size_t, not in 32 bits.
    double& at(std::int32_t i, std::int32_t k) { return X[static_cast<std::size_t>(k) * M + i]; }
};

// Counts, mostly zeros (means 0.1 to 0.6) and some mostly not (2 to 6), a
// few of them with a true weight; column 5 constant.
Features_ counts(std::uint64_t seed, std::int32_t M = 300, std::int32_t F = 16) {
    // The draws come in a fixed order: means, then cells column by column, then one noise value
    // per pattern. Moving or adding a draw changes the data of each seed from that point on.
    Rng r{seed};
    Features_ d{M, F, std::vector<double>(static_cast<std::size_t>(M) * F), {}};
    std::vector<double> mean(F);
    // Features 0, 3, 6 and so on get the large means. A Poisson count of mean 2 is zero about 14%
    // of the time, one of mean 0.1 about 90%, so one data set holds both nearly full and nearly
    // empty columns.
    for (std::int32_t k = 0; k < F; ++k) mean[k] = k % 3 == 0 ? 2.0 + 4.0 * r.uniform() : 0.1 + 0.5 * r.uniform();
    // The constant column takes no draw, and it exists only when F is at least 6; callers with F
    // of 4 get no constant.
    for (std::int32_t k = 0; k < F; ++k)
        for (std::int32_t i = 0; i < M; ++i) d.at(i, k) = k == 5 ? 7.0 : r.poisson(mean[k]);
    // Targets above the median of the log-odds: both classes, however few
    // the patterns.
    const std::int32_t third = F > 6 ? 6 : F - 1;
    // With F of 16 the third weighted feature is 6. With F of 6 it is the constant 5, whose term
    // shifts every z alike and so leaves the targets as they were. With F of 4 it is feature 3
    // again, whose net weight is then -0.7 + 0.8 = 0.1.
    std::vector<double> z(M);
    for (std::int32_t i = 0; i < M; ++i)
        z[i] = 1.5 * (d.at(i, 1) - mean[1]) - 0.7 * (d.at(i, 3) - mean[3]) +
               0.8 * (d.at(i, third) - mean[third]) + r.normal();
    // nth_element reorders what it works on, so it gets a copy; z must stay in pattern order to
    // line up with the rows of X.
    std::vector<double> sorted = z;
    std::nth_element(sorted.begin(), sorted.begin() + M / 2, sorted.end());
    // The comparison is strict, so the median pattern itself is class 0. With M of 300 the cut is
    // sorted[150], and at most 149 patterns get target 1.
    for (std::int32_t i = 0; i < M; ++i) d.T.push_back(z[i] > sorted[M / 2] ? 1.0 : 0.0);
    return d;
}

// Columns at 0 on every pattern of class 0 and counts on class 1 (a pixel,
// a rare word), beside noise: each column's weight alone would run away.
Features_ one_sided(std::uint64_t seed, std::int32_t M = 240, std::int32_t F = 10) {
    Rng r{seed};
    Features_ d{M, F, std::vector<double>(static_cast<std::size_t>(M) * F), {}};
    // Targets are drawn before the cells because the columns below are built from them.
    for (std::int32_t i = 0; i < M; ++i) d.T.push_back(r.uniform() < 0.4 ? 1.0 : 0.0);
    // Columns 0 to 2 are nonzero only in class 1, and even there a cell is zero with probability
    // 0.4 before the count is drawn. Column 4 is noise shifted by 0.3 in class 1; the rest is
    // plain noise.
    for (std::int32_t k = 0; k < F; ++k)
        for (std::int32_t i = 0; i < M; ++i)
            d.at(i, k) = k < 3 ? (d.T[i] == 1.0 && r.uniform() < 0.6 ? r.poisson(2.0) : 0.0)
                               : r.normal() + 0.3 * d.T[i] * (k == 4);
    return d;
}

Features view_of(const Features_& d) {
    Features x;
    x.M = d.M;
    x.F = d.F;
    // The view borrows d.X, so d must outlive it and X must not be resized meanwhile.
    x.dense = d.X.data();
    return x;
}

// The same features as compressed sparse columns (kept by the caller).
Features view_of(const Features_& d, Csc& c) {
    Data as_data{d.M, d.F, d.X, d.T};
    c = to_csc(as_data);
    Features x;
    x.M = d.M;
    x.F = d.F;
    // The view refers to the arrays of c, so c must outlive it. A later change to c shows through
    // the view, which RefusesWhatItCannotFit relies on.
    x.sparse = c.view(64);
    return x;
}

double relative(double a, double b) {
    // The floor of 1e-300 makes two zeros compare as 0 instead of 0/0. Otherwise the gap is
    // measured against the larger magnitude: 2.0 against 1.5 gives 0.25, and opposite signs give
    // more than 1.
    return std::fabs(a - b) / std::fmax(1e-300, std::fmax(std::fabs(a), std::fabs(b)));
}

// A record on the fit's columns (dense, or sparse and centred), its storage
// kept here.
struct OnColumns {
    // The state works through pointers into alpha, block, the fit's columns and T. Keep those
    // alive as long as the record, and don't copy a record: the copy's state would still point at
    // the first one's storage.
    FitState s;
    std::vector<double> alpha, block;
    OnColumns(const FitColumns& c, const std::vector<double>& T, double TOL)
        : alpha(static_cast<std::size_t>(c.P), 0.0) {
        // The division rounds down and the + 1 makes up for it: 20 bytes become 3 doubles. Filling
        // with NaN makes a read of storage that was never set spoil the results and fail the
        // comparisons.
        block.assign(fit_storage_bytes(c.M, c.P, c.is_sparse) / sizeof(double) + 1, std::nan(""));
        const FitStorage st = fit_storage_in_block(block.data(), c.M, c.P, c.is_sparse);
        if (!c.is_sparse) {
            init_fit_state(s, c.dense.data(), c.M, c.P, T.data(), TOL, alpha.data(), st);
            return;
        }
        SparseColumns X;
        X.values = c.values.data();
        X.rows = c.rows.data();
        X.starts = c.starts.data();
        X.centre = c.centre.data();
        init_fit_state(s, X, c.M, c.P, T.data(), TOL, alpha.data(), st);
    }
};

TEST(CentredColumns, SumsMarginsAndSearchesAreThoseOfTheDenseCentredColumns) {
    const Features_ d = counts(3);
    Csc csc;
    FitColumns dense, sparse;
    ASSERT_EQ(make_fit_columns(view_of(d), true, dense).error, ModelError::none);
    ASSERT_EQ(make_fit_columns(view_of(d, csc), true, sparse).error, ModelError::none);
    ASSERT_TRUE(sparse.is_sparse);
    ASSERT_EQ(sparse.P, dense.P);
    // Some columns are centred implicitly, the fuller ones outright.
    std::int32_t centred = 0;
    for (const double m : sparse.centre) centred += m != 0.0;
    // P counts the bias, so these bounds ask for at least four implicitly centred columns and at
    // least three with a centre of 0, the bias and two features. Without both kinds the test would
    // cover only one path.
    ASSERT_GT(centred, 3);
    ASSERT_LT(centred, sparse.P - 2);

    OnColumns a(dense, d.T, 1e-9), b(sparse, d.T, 1e-9);
    auto expect_same = [&](const std::string& after) {
        // An ASSERT inside this lambda leaves the lambda only; the test goes on to its next step.
        for (std::int32_t i = 0; i < d.M; ++i)
            ASSERT_NEAR(b.s.neg_margin[i], a.s.neg_margin[i], 1e-12) << after << " margin " << i;
        for (const std::int32_t flag : {0, 1}) {
            refresh_derivatives(a.s, flag);
            refresh_derivatives(b.s, flag);
        }
        for (std::int32_t k = 0; k < dense.P; ++k) {
            // The tolerance is absolute near zero and relative for large values: a gradient of 99
            // may differ by 1e-8.
            EXPECT_NEAR(b.s.grad[k], a.s.grad[k], 1e-10 * (1.0 + std::fabs(a.s.grad[k])))
                << after << " grad " << k;
            EXPECT_NEAR(b.s.curv[k], a.s.curv[k], 1e-10 * (1.0 + a.s.curv[k])) << after << " curv " << k;
        }
    };
    expect_same("start");
    // One weight at a time, then several at once, the bias among them.
    const std::int32_t ks[] = {2, 0, 4, 7};
    const double deltas[] = {-0.4, 0.3, 0.25, -0.1};
    for (int j = 0; j < 4; ++j) {
        for (OnColumns* r : {&a, &b}) {
            // A delta is subtracted: -0.4 takes column 2 from 0 to 0.4. The call updates the
            // record's margins and the test moves alpha itself; the two must stay in step, or
            // later steps start from weights that don't match the margins.
            apply_weight_change(r->s, ks[j], deltas[j]);
            r->alpha[ks[j]] -= deltas[j];
        }
        expect_same("change " + std::to_string(j));
    }
    for (OnColumns* r : {&a, &b}) {
        // The same four changes again in one call, so column 2 ends at 0.8 and the batch path is
        // held to the same dense result.
        apply_weight_changes(r->s, ks, deltas, 4);
        for (int j = 0; j < 4; ++j) r->alpha[ks[j]] -= deltas[j];
    }
    expect_same("changes at once");
    // The method's search along one centred column, from zero and back.
    for (const std::int32_t k : {3, 9}) {
        for (OnColumns* r : {&a, &b}) {
            if (r->alpha[k] != 0.0) continue;
            // Both records get the same lambda by hand, since the two searches can only be
            // compared under the same penalty.
            r->s.lambda = 0.5;
            // The search starts from column k's derivatives, so they are brought up to date with
            // the current margins first.
            refresh_derivative(r->s, k);
            optimise_weight(r->s, k);
        }
        // Unlike after apply_weight_change, the test subtracts nothing here: the weights compared
        // are the ones the search left in alpha.
        EXPECT_NEAR(b.alpha[k], a.alpha[k], 1e-9) << "search of " << k;
        expect_same("search of " + std::to_string(k));
    }
}

struct FitCase {
    std::string name;
    Features_ d;
};

std::vector<FitCase> fit_cases() {
    std::vector<FitCase> cases;
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        cases.push_back({"counts " + std::to_string(seed), counts(seed)});
        cases.push_back({"one-sided " + std::to_string(seed), one_sided(seed)});
    }
    return cases;
}

TEST(ModelFit, SparseAndDenseFeaturesGiveOneModel) {
    // At a tight TOL both forms settle at one fixed point of the method.
    for (const FitCase& c : fit_cases())
        for (const bool settle : {true, false}) {
            const std::string what = c.name + (settle ? " settle" : " passes");
            ModelOptions o;
            // Set well below the 1e-7 allowed in the comparisons, so that what is left of each
            // form's own stopping error doesn't decide the result.
            o.tol = 1e-10;
            o.settle = settle;
            Csc csc;
            FitColumns dc, sc;
            ModelFit dm, sm;
            ASSERT_EQ(fit_model(view_of(c.d), c.d.T.data(), true, o, dc, dm).error, ModelError::none);
            ASSERT_EQ(fit_model(view_of(c.d, csc), c.d.T.data(), true, o, sc, sm).error,
                      ModelError::none);
            // Convergence is demanded only with settle on; without it, the two forms need only
            // stop for the same reason.
            if (settle) {
                EXPECT_EQ(dm.stopped, FitStop::converged) << what;
            }
            EXPECT_EQ(sm.stopped, dm.stopped) << what;
            EXPECT_EQ(sm.N, dm.N) << what;
            // weights[j] belongs to raw feature kept[j], so the lists must agree before weights
            // are compared by position.
            ASSERT_EQ(sc.z.kept, dc.z.kept) << what;
            for (std::size_t j = 0; j < dm.weights.size(); ++j) {
                // The two sign checks together also make zeros match exactly: a weight that is 0
                // in one form and tiny in the other fails one of them. That is why the relative
                // check can skip zeros.
                EXPECT_EQ(sm.weights[j] > 0, dm.weights[j] > 0) << what << " " << j;
                EXPECT_EQ(sm.weights[j] < 0, dm.weights[j] < 0) << what << " " << j;
                if (dm.weights[j] != 0.0) {
                    EXPECT_LE(relative(sm.weights[j], dm.weights[j]), 1e-7) << what;
                }
            }
            EXPECT_LE(relative(sm.lambda, dm.lambda), 1e-7) << what;
            // The bias may lie near 0, where a purely relative bound would be too strict, hence
            // the 1 added.
            EXPECT_NEAR(sm.bias, dm.bias, 1e-7 * (1.0 + std::fabs(dm.bias))) << what;
        }
}

TEST(ModelFit, EachFormGivesItsBitsAtAnyThreadCount) {
    // Enough patterns for the fit's threads.
    const Features_ d = counts(9, 20000, 6);
    Csc csc;
    for (const bool sparse : {false, true}) {
        std::vector<ModelFit> runs;
        for (const char* threads : {"1", "3"}) {
            // Set before the fit is called, so that each run sees its own count; columns and model
            // are fresh per run, so nothing carries over from the first.
            setenv("TARNFIT_NUM_THREADS", threads, 1);
            FitColumns c;
            ModelFit m;
            const Features x = sparse ? view_of(d, csc) : view_of(d);
            ASSERT_EQ(fit_model(x, d.T.data(), true, ModelOptions{}, c, m).error, ModelError::none);
            runs.push_back(m);
        }
        // The environment belongs to the whole process, so the variable is removed before other
        // tests run.
        unsetenv("TARNFIT_NUM_THREADS");
        ASSERT_EQ(runs[0].alpha.size(), runs[1].alpha.size());
        for (std::size_t k = 0; k < runs[0].alpha.size(); ++k)
            EXPECT_TRUE(same_bits(runs[0].alpha[k], runs[1].alpha[k])) << sparse << " " << k;
        EXPECT_TRUE(same_bits(runs[0].lambda, runs[1].lambda)) << sparse;
        EXPECT_EQ(runs[0].passes, runs[1].passes) << sparse;
    }
}

TEST(ModelFit, StandardizationIsEachFeaturesMomentsTheConstantsLeftOut) {
    Features_ d = counts(4, 50, 6);
    // Feature 2 has no part in the targets, so clearing it after they were drawn leaves them
    // consistent with the data.
    for (std::int32_t i = 0; i < d.M; ++i) d.at(i, 2) = 0.0;  // stores nothing
    Csc csc;
    for (const bool sparse : {false, true}) {
        Standardization z;
        const Features x = sparse ? view_of(d, csc) : view_of(d);
        ASSERT_EQ(standardize_features(x, true, z).error, ModelError::none);
        // Raw feature numbers: the all-zero feature 2 and the constant 5 are gone, so position 2
        // in mean and scale stands for feature 3.
        EXPECT_EQ(z.kept, (std::vector<std::int32_t>{0, 1, 3, 4})) << sparse;
        // The constant 7 moves a warm start's bias; the zeros do not.
        ASSERT_EQ(z.constants.size(), 1u);
        EXPECT_EQ(z.constants[0].first, 5);
        EXPECT_NEAR(z.constants[0].second, 7.0, 1e-14);
        for (std::size_t j = 0; j < z.kept.size(); ++j) {
            double sum = 0.0, ss = 0.0;
            for (std::int32_t i = 0; i < d.M; ++i) sum += d.at(i, z.kept[j]);
            const double mean = sum / d.M;
            // The squares are divided by M, not M - 1: values 0 and 2 have mean 1 and scale 1.
            for (std::int32_t i = 0; i < d.M; ++i) ss += (d.at(i, z.kept[j]) - mean) * (d.at(i, z.kept[j]) - mean);
            EXPECT_NEAR(z.mean[j], mean, 1e-14 * (1.0 + mean)) << sparse;
            EXPECT_NEAR(z.scale[j], std::sqrt(ss / d.M), 1e-13) << sparse;
        }
    }
    // A stored zero is a zero not stored: the same bits.
    Data as_data{d.M, d.F, d.X, d.T};
    Csc with_zero = to_csc(as_data, {{0, 2}, {3, 1}});
    // x0 is filled by hand because view_of would build its own columns without the stored zeros.
    // It also asks for view(32) where view_of asks for view(64), so the equal bits below hold
    // across both.
    Features x0, x1 = view_of(d, csc);
    x0.M = d.M;
    x0.F = d.F;
    x0.sparse = with_zero.view(32);
    FitColumns c0, c1;
    ModelFit m0, m1;
    ASSERT_EQ(fit_model(x0, d.T.data(), true, ModelOptions{}, c0, m0).error, ModelError::none);
    ASSERT_EQ(fit_model(x1, d.T.data(), true, ModelOptions{}, c1, m1).error, ModelError::none);
    for (std::size_t k = 0; k < m0.alpha.size(); ++k) EXPECT_TRUE(same_bits(m0.alpha[k], m1.alpha[k]));
}

TEST(ModelFit, RefusesWhatItCannotFit) {
    const Features_ good = counts(5, 40, 4);
    struct Case {
        std::string name;
        Features_ d;
        double tol;
        ModelError error;
        // The place of the fault: a pattern for a bad target, a feature for bad data or an
        // overflowing scale, and -1 where the fault has no single place.
        std::int64_t at;
    };
    std::vector<Case> cases;
    cases.push_back({"tol 0", good, 0.0, ModelError::tolerance, -1});
    cases.push_back({"tol NaN", good, std::nan(""), ModelError::tolerance, -1});
    Features_ one = good;
    std::fill(one.T.begin(), one.T.end(), 1.0);
    cases.push_back({"one class", one, 1e-6, ModelError::one_class, -1});
    Features_ half = good;
    half.T[7] = 0.5;
    cases.push_back({"a target of 0.5", half, 1e-6, ModelError::targets, 7});
    Features_ nan = good;
    // Pattern 3 of feature 2; the status is expected to name the feature.
    nan.at(3, 2) = std::nan("");
    cases.push_back({"NaN in X", nan, 1e-6, ModelError::data, 2});
    Features_ wide = good;
    // The value is finite and so is the column's mean, 1e200 / 40 = 2.5e198, but its squared
    // deviation is near 1e400, beyond the largest double of about 1.8e308.
    wide.at(0, 1) = 1e200;
    cases.push_back({"a deviation that overflows", wide, 1e-6, ModelError::scale_overflow, 1});
    for (const Case& c : cases) {
        FitColumns columns;
        ModelFit m;
        ModelOptions o;
        o.tol = c.tol;
        const ModelStatus st = fit_model(view_of(c.d), c.d.T.data(), true, o, columns, m);
        EXPECT_EQ(st.error, c.error) << c.name;
        EXPECT_EQ(st.at, c.at) << c.name;
    }
    // Sparse X must be well formed.
    Csc csc;
    Features x = view_of(good, csc);
    // Swapping two entries puts the row numbers out of order. x was taken before the swap and
    // still sees it, because it refers to csc's arrays.
    std::swap(csc.rows64[1], csc.rows64[2]);
    FitColumns columns;
    ModelFit m;
    EXPECT_EQ(fit_model(x, good.T.data(), true, ModelOptions{}, columns, m).error, ModelError::data);
}

TEST(ModelFit, WarmStartsOnTheRawScale) {
    for (const FitCase& c : fit_cases()) {
        FitColumns columns;
        ModelFit cold;
        ASSERT_EQ(fit_model(view_of(c.d), c.d.T.data(), true, ModelOptions{}, columns, cold).error,
                  ModelError::none);
        // From its own raw-scale model the fit ends at its first epoch.
        std::vector<double> w(static_cast<std::size_t>(c.d.F), 0.0);
        // A start is indexed by raw feature, while weights are indexed by kept position. With kept
        // {0, 1, 3, 4}, weights[2] goes to w[3] and w[2] stays 0.
        for (std::size_t j = 0; j < columns.z.kept.size(); ++j) w[columns.z.kept[j]] = cold.weights[j];
        ModelOptions o;
        // Only the pointer is stored, so w must live until the last fit that uses these options,
        // the one on scaled data included.
        o.start = w.data();
        o.start_bias = cold.bias;
        ModelFit again;
        // Fits the columns already made by fit_model above, so the standardization behind the
        // start is the very one it is applied to.
        ASSERT_EQ(fit_columns(columns, c.d.T.data(), o, again).error, ModelError::none) << c.name;
        EXPECT_EQ(again.epochs, 1) << c.name;
        EXPECT_EQ(again.N, cold.N) << c.name;
        // The same model on data in other units: margins ten times as
        // large, which the fit comes down from to an honest end.
        Features_ scaled = c.d;
        // Standardizing cancels the factor, (10x - 10m) / (10s) = (x - m) / s, so the problem is
        // the same up to rounding and only the start is far off. The features' part of its margins
        // grows tenfold; the bias does not.
        for (double& v : scaled.X) v *= 10.0;
        FitColumns other;
        ModelFit warm;
        ASSERT_EQ(fit_model(view_of(scaled), scaled.T.data(), true, o, other, warm).error,
                  ModelError::none)
            << c.name;
        EXPECT_TRUE(warm.stopped == FitStop::converged || warm.stopped == FitStop::cycle) << c.name;
        // A NaN fails this too, as it compares false with everything.
        EXPECT_GE(warm.E_w, 0.0);
        // The counts are compared only when both fits converged; a fit that stopped in a cycle
        // need not hold the same set of weights.
        if (cold.stopped == FitStop::converged && warm.stopped == FitStop::converged) {
            EXPECT_EQ(warm.N, cold.N) << c.name;
        }
    }
}

TEST(CheckEnd, ConvergedOnlyWhereTheReturnedWeightsMeetEveryCondition) {
    const Features_ d = counts(6);
    FitColumns columns;
    ASSERT_EQ(make_fit_columns(view_of(d), true, columns).error, ModelError::none);
    OnColumns r(columns, d.T, 1e-6);
    run_fit(r.s);
    ASSERT_TRUE(r.s.converged);
    // Copied before the check, to show that with false it leaves the record's statistics untouched
    // to the last bit.
    const double lambda = r.s.lambda, E_w = r.s.E_w;
    const double violation = check_end(r.s, false);
    EXPECT_LE(violation, 1e-6);
    EXPECT_TRUE(r.s.converged);
    EXPECT_TRUE(same_bits(r.s.lambda, lambda) && same_bits(r.s.E_w, E_w));
    // Weights moved off the fit's end: no longer converged, and restated
    // statistics are those of the weights.
    r.alpha[1] += 0.1;
    // Only alpha was moved, not the record's margins, so the check has to judge from the weights
    // themselves. Passing true asks it to restate N, E_w and lambda from them.
    check_end(r.s, true);
    EXPECT_FALSE(r.s.converged);
    EXPECT_EQ(r.s.stopped, FitStop::limit);
    double sum = 0.0;
    std::int32_t N = 0;
    // Starts at 1 because the bias counts neither in N nor in the sum of magnitudes. Four nonzero
    // weights with magnitudes summing to 2 would give lambda 4 / 2 = 2.
    for (std::int32_t k = 1; k < columns.P; ++k) {
        sum += std::fabs(r.alpha[k]);
        N += r.alpha[k] != 0.0;
    }
    EXPECT_EQ(r.s.N, N);
    EXPECT_DOUBLE_EQ(r.s.E_w, sum);
    EXPECT_DOUBLE_EQ(r.s.lambda, N / sum);
}

TEST(FirstUncentredColumn, FindsAColumnWhoseMeanIsFarFromZero) {
    Features_ d = counts(7, 60, 4);
    // Standardized columns after the bias's, then one of them shifted.
    std::vector<std::vector<double>> columns(5, std::vector<double>(60, 1.0));
    for (std::int32_t k = 0; k < 4; ++k) {
        double sum = 0.0, ss = 0.0;
        for (std::int32_t i = 0; i < 60; ++i) sum += d.at(i, k);
        for (std::int32_t i = 0; i < 60; ++i) ss += (d.at(i, k) - sum / 60) * (d.at(i, k) - sum / 60);
        for (std::int32_t i = 0; i < 60; ++i) columns[k + 1][i] = (d.at(i, k) - sum / 60) / std::sqrt(ss / 60);
    }
    Data centred = make_data(columns, d.T);
    EXPECT_EQ(first_uncentred_column(centred.X.data(), 60, 5), -1);
    // The column has unit deviation, so its mean now lies ten deviations from zero.
    for (double& v : columns[3]) v += 10.0;
    Data shifted = make_data(columns, d.T);
    // The result is a column number with the bias at 0, so 3 means feature 2.
    EXPECT_EQ(first_uncentred_column(shifted.X.data(), 60, 5), 3);
    const Csc c = to_csc(shifted);
    EXPECT_EQ(first_uncentred_column(c.view(32), 60, 5), 3);
    // A constant column is the bias's twin, never a trap.
    for (double& v : columns[3]) v = 4.0;
    Data constant = make_data(columns, d.T);
    // The mean is 4 but the spread is 0, so a mean far from zero is not enough by itself to be
    // reported.
    EXPECT_EQ(first_uncentred_column(constant.X.data(), 60, 5), -1);
}

TEST(SparseColumnsValid, CentresOnlyWhereAColumnIsCentredImplicitly) {
    const Features_ d = counts(8, 30, 4);
    Csc csc;
    FitColumns c;
    ASSERT_EQ(make_fit_columns(view_of(d, csc), true, c).error, ModelError::none);
    // Both vectors are taken by value, so each call checks its own copies; X points into them and
    // is used only before the lambda returns.
    auto valid = [&](std::vector<double> centre, std::vector<double> values) {
        SparseColumns X;
        X.values = values.data();
        X.rows = c.rows.data();
        X.starts = c.starts.data();
        X.centre = centre.data();
        return sparse_columns_valid(X, c.M, c.P);
    };
    EXPECT_TRUE(valid(c.centre, c.values));
    std::int32_t full = -1, centred = -1;
    // Column 0 is skipped: the bias is also stored whole and would otherwise pass for a full
    // feature column.
    for (std::int32_t k = 1; k < c.P; ++k) {
        if (c.starts[k + 1] - c.starts[k] == c.M) full = k;
        if (c.centre[k] != 0.0) centred = k;
    }
    // Both kinds must have been found, since these numbers index the vectors below and -1 would be
    // out of range.
    ASSERT_GE(full, 1);
    ASSERT_GE(centred, 1);
    std::vector<double> bad = c.centre;
    bad[0] = 0.5;  // the bias's column
    EXPECT_FALSE(valid(bad, c.values));
    bad = c.centre;
    // Such a column must carry a centre of 0; a nonzero one is refused even though it is finite.
    bad[full] = 0.5;  // a column stored whole
    EXPECT_FALSE(valid(bad, c.values));
    bad = c.centre;
    // Here the column may have a centre, but an infinite one is refused.
    bad[centred] = HUGE_VAL;
    EXPECT_FALSE(valid(bad, c.values));
    std::vector<double> values = c.values;
    // The first stored value belongs to the bias's column, so one changed entry is enough to break
    // its rule.
    values[0] = 2.0;  // column 0 not all ones
    EXPECT_FALSE(valid(c.centre, values));
}

}  // namespace
}  // namespace tarnfit::testing
