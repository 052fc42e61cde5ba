// The C++ interface: the model of dense features and of the same features
// sparse (either index width), the method's own call against its drivers'
// bits, and what either call refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fit/api/tarnfit.h"
#include "fit/settle/settle.h"
#include "fit_fixture.h"

namespace tarnfit::testing {
namespace {

// The columns of d (the bias's dropped) as compressed sparse columns, the
// zeros left out.
template <typename Index>
struct Csc {
    std::vector<Index> starts{0}, rows;
    std::vector<double> values;
    // Columns before first are skipped: 1 drops the bias, 0 keeps it. The row loop ascends, so
    // each column's rows come out sorted. starts gains one entry per column even if nothing was
    // stored, so an all-zero column shows as two equal starts. A column 0.5, -1, 2, 0 gives rows
    // 0, 1, 2 and starts 0, 3.
    Csc(const Data& d, std::int32_t first) {
        for (std::int32_t k = first; k < d.P; ++k) {
            for (std::int32_t i = 0; i < d.M; ++i) {
                const double x = d.X[static_cast<std::size_t>(k) * d.M + i];
                if (x == 0.0) continue;
                rows.push_back(static_cast<Index>(i));
                values.push_back(x);
            }
            starts.push_back(static_cast<Index>(rows.size()));
        }
    }
    // Pass the same first as to the constructor, or the column count no longer fits starts. The
    // call is given pointers into this object's vectors, so the tests keep each Csc in a named
    // variable while its matrix is in use.
    Matrix matrix(const Data& d, std::int32_t first) const {
        return sparse_matrix(d.M, d.P - first, starts.data(), rows.data(), values.data());
    }
};

TEST(CppInterface, DenseAndSparseFeaturesGiveOneModel) {
    // Ionosphere, with its second feature made constant (left out) and
    // columns mostly not zero.
    Data d = bundled_set("ionosphere");
    // Column 0 of X is the bias, so column 2 is feature index 1 in the model. The value 7 is not
    // zero, so the sparse forms store this column in full.
    for (std::int32_t i = 0; i < d.M; ++i) d.X[static_cast<std::size_t>(2) * d.M + i] = 7.0;
    // fit_model takes features without a bias column, so the pointer starts one column in and the
    // count is P - 1.
    const Matrix dense = dense_matrix(d.X.data() + d.M, d.M, d.P - 1);
    const Model m = fit_model(dense, d.T.data());
    ASSERT_TRUE(m.fit.converged);
    EXPECT_EQ(m.fit.end, End::converged);
    EXPECT_EQ(m.weights.size(), static_cast<std::size_t>(d.P - 1));
    // Just one feature is left out, and kept lists the others by their original index: 0, 2, 3 and
    // so on. The weights still have a slot for the one left out, holding zero, while alpha has
    // only the bias and the kept features.
    EXPECT_EQ(m.kept.size() + 1, m.weights.size());
    EXPECT_EQ(m.kept[1], 2);
    EXPECT_EQ(m.weights[1], 0.0);
    EXPECT_EQ(m.fit.alpha.size(), m.kept.size() + 1);
    EXPECT_GT(m.fit.N, 0);

    const Csc<std::int64_t> wide(d, 1);
    const Csc<std::int32_t> narrow(d, 1);
    const std::vector<double> u = m.log_odds(dense);
    for (const Matrix& sparse : {wide.matrix(d, 1), narrow.matrix(d, 1)}) {
        const Model s = fit_model(sparse, d.T.data());
        EXPECT_EQ(s.kept, m.kept);
        EXPECT_EQ(s.fit.N, m.fit.N);
        EXPECT_EQ(s.fit.end, m.fit.end);
        // The margin is relative for large values and absolute near zero: a bias of 3 may differ
        // by 4e-8, one near 0 by about 1e-8. Which features are kept, N and the end must match
        // exactly.
        EXPECT_NEAR(s.bias, m.bias, 1e-8 * (1.0 + std::fabs(m.bias)));
        for (std::size_t k = 0; k < m.weights.size(); ++k)
            EXPECT_NEAR(s.weights[k], m.weights[k], 1e-8 * (1.0 + std::fabs(m.weights[k]))) << k;
        const std::vector<double> v = m.log_odds(sparse);
        for (std::size_t i = 0; i < u.size(); ++i) EXPECT_NEAR(v[i], u[i], 1e-9 * (1.0 + std::fabs(u[i])));
    }
    // The model separates what it was fitted to, on the probability scale.
    const std::vector<double> p = m.probability(dense);
    int right = 0;
    for (std::int32_t i = 0; i < d.M; ++i) {
        EXPECT_TRUE(p[i] > 0.0 && p[i] < 1.0);
        // A pattern counts as right when its side of 0.5 agrees with its target.
        right += (p[i] > 0.5) == (d.T[i] == 1.0);
    }
    EXPECT_GT(right, 0.85 * d.M);

    // One thread or every one: the same bits.
    Options one;
    one.threads = 1;
    EXPECT_EQ(fit_model(dense, d.T.data(), one).weights, m.weights);
}

TEST(CppInterface, MethodCallKeepsItsDriversBits) {
    const Data d = bundled_set("sonar");
    const Matrix X = dense_matrix(d.X.data(), d.M, d.P);
    Options passes;
    passes.solver = Solver::passes;
    // This call takes the bias as a column of X, unlike fit_model. The qualification is needed
    // because the fixture's own fit, called unqualified below, hides this name inside the testing
    // namespace.
    const Fit f = tarnfit::fit(X, d.T.data(), passes);
    const Outcome own = fit(d);
    EXPECT_EQ(f.alpha, own.alpha);
    EXPECT_EQ(f.N, own.N);
    EXPECT_EQ(f.passes, own.passes);
    EXPECT_EQ(f.converged, own.converged);
    // Compared as bytes, so even 0.0 and -0.0 would differ.
    EXPECT_TRUE(same_bits(f.lambda, own.lambda));

    // Settle, dense and sparse, against settle_fit itself.
    Prepared p(d, 1e-6);
    // The weights land in p.alpha, whose storage the record was given. It was filled with NaN
    // beforehand, and NaN equals nothing, so a weight never written would fail the comparison
    // below.
    settle_fit(p.s);
    const Csc<std::int64_t> csc(d, 0);
    for (const Matrix& x : {X, csc.matrix(d, 0)}) {
        // With no options given, the default solver has to reproduce settle_fit, from sparse
        // columns as well as dense.
        const Fit s = tarnfit::fit(x, d.T.data());
        EXPECT_EQ(s.alpha, p.alpha);
        EXPECT_EQ(s.end == End::converged, p.s.stopped == FitStop::converged);
        // The flag above only tells converged from the rest; the names also tell the other ends
        // apart.
        EXPECT_STREQ(end_name(s.end), fit_stop_name(p.s.stopped));
    }

    // A pass limit that cuts the fit short is a result, said so.
    passes.max_passes = 3;
    const Fit cut = tarnfit::fit(X, d.T.data(), passes);
    EXPECT_EQ(cut.end, End::limit);
    EXPECT_FALSE(cut.converged);
    EXPECT_GT(cut.violation, 1e-6);
}

TEST(CppInterface, RefusesWhatItCannotFit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Four patterns: a bias column and one feature.
    std::vector<double> X = {1, 1, 1, 1, 0.5, -1, 2, 0};
    std::vector<double> T = {1, 0, 1, 0};
    // Both helpers read X when called, not when defined, so a case can spoil an entry first and
    // then build its matrix. features skips the four bias entries; columns includes them.
    const auto features = [&] { return dense_matrix(X.data() + 4, 4, 1); };
    const auto columns = [&] { return dense_matrix(X.data(), 4, 2); };
    // Three entries in one column, all within the four rows; only their order is wrong, as 2 comes
    // before 1.
    const std::vector<std::int64_t> bad_starts = {0, 3}, bad_rows = {2, 1, 3};
    const std::vector<double> values = {1, 2, 3};
    struct Case {
        const char* name;
        ErrorCode code;
        std::function<void()> call;
    };
    // X[5] is the feature's value in the second pattern, so a NaN there reaches both helpers. In
    // the last case the model is fitted to one feature and then given two columns.
    const Case cases[] = {
        {"tol 0", ErrorCode::tolerance,
         [&] { Options o; o.tol = 0; fit_model(features(), T.data(), o); }},
        {"tol NaN", ErrorCode::tolerance,
         [&] { Options o; o.tol = nan; tarnfit::fit(columns(), T.data(), o); }},
        {"max_passes 0", ErrorCode::options,
         [&] { Options o; o.max_passes = 0; tarnfit::fit(columns(), T.data(), o); }},
        {"no rows", ErrorCode::data, [&] { fit_model(dense_matrix(X.data(), 0, 1), T.data()); }},
        {"NaN in X", ErrorCode::data,
         [&] { X[5] = nan; tarnfit::fit(columns(), T.data()); }},
        {"NaN in features", ErrorCode::data, [&] { X[5] = nan; fit_model(features(), T.data()); }},
        {"rows unsorted", ErrorCode::data,
         [&] { fit_model(sparse_matrix(4, 1, bad_starts.data(), bad_rows.data(), values.data()), T.data()); }},
        {"target 2", ErrorCode::targets, [&] { T[2] = 2; fit_model(features(), T.data()); }},
        {"target -1", ErrorCode::targets, [&] { T[2] = -1; tarnfit::fit(columns(), T.data()); }},
        {"one class", ErrorCode::targets,
         [&] { T = {1, 1, 1, 1}; fit_model(features(), T.data()); }},
        {"start NaN", ErrorCode::data,
         [&] { const double w = nan; fit_model(features(), T.data(), {}, &w); }},
        {"stopped", ErrorCode::interrupted,
         [&] { Options o; o.should_stop = [] { return true; }; fit_model(features(), T.data(), o); }},
        {"predict of other columns", ErrorCode::data,
         [&] { fit_model(features(), T.data()).log_odds(columns()); }},
    };
    for (const Case& c : cases) {
        // Cases write into X and T, so both are restored first; otherwise a NaN from one case
        // would still be there for the next.
        X = {1, 1, 1, 1, 0.5, -1, 2, 0};
        T = {1, 0, 1, 0};
        try {
            c.call();
            // A failure here does not end the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the prefix.
            EXPECT_EQ(std::string(e.what()).rfind("tarnfit: ", 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace tarnfit::testing
