// X as compressed sparse columns: the same bits as the dense fit of the same
// matrix, whatever is stored, the index width or the start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/csv_data.h"
#include "fit/method/derivatives.h"
#include "fit/kernels/kernels.h"
#include "fit/method/optimise_weight.h"
#include "fit/settle/settle.h"
#include "fit/kernels/sparse_kernels.h"
#include "fit/kernels/thread_pool.h"
#include "fit_fixture.h"
#include "sparse_fixture.h"

namespace tarnfit::testing {
namespace {

void expect_same_fit(const Outcome& dense, const Outcome& sparse, const std::string& what) {
    ASSERT_EQ(dense.alpha.size(), sparse.alpha.size()) << what;
    for (std::size_t k = 0; k < dense.alpha.size(); ++k)
        EXPECT_TRUE(same_bits(dense.alpha[k], sparse.alpha[k]))
            << what << ": weight " << k << " " << dense.alpha[k] << " vs " << sparse.alpha[k];
    EXPECT_TRUE(same_bits(dense.lambda, sparse.lambda)) << what;
    EXPECT_TRUE(same_bits(dense.Q, sparse.Q)) << what;
    EXPECT_TRUE(same_bits(dense.E_D, sparse.E_D)) << what;
    EXPECT_TRUE(same_bits(dense.E_w, sparse.E_w)) << what;
    EXPECT_EQ(dense.N, sparse.N) << what;
    EXPECT_EQ(dense.passes, sparse.passes) << what;
    EXPECT_EQ(dense.epochs, sparse.epochs) << what;
    EXPECT_EQ(dense.converged, sparse.converged) << what;
    EXPECT_EQ(dense.progress, sparse.progress) << what;
}

// The dense fit of d against its sparse fits at both index widths.
void expect_sparse_as_dense(const Data& d, const Csc& c, double TOL, const std::string& what,
                            const std::vector<double>* alpha0 = nullptr) {
    const Outcome dense = fit(d, TOL, alpha0);
    for (int bits : {32, 64})
        expect_same_fit(dense, fit_sparse(c, bits, d.T, TOL, alpha0),
                        what + " (" + std::to_string(bits) + "-bit indices)");
}

Data bundled(const char* name) {
    CsvData c;
    std::string error;
    EXPECT_TRUE(read_csv_data(std::string(TARNFIT_DATA_DIR) + "/" + name + ".csv.gz", c, error))
        << error;
    return Data{c.M, c.P, std::move(c.X), std::move(c.T)};
}

// Columns 1.. divided by their population standard deviation, not centred:
// the scaling that keeps zeros.
void scale_columns(Data& d) {
    for (std::int32_t k = 1; k < d.P; ++k) {
        double* x = d.X.data() + static_cast<std::size_t>(k) * d.M;
        double sum = 0.0, ss = 0.0;
        for (std::int32_t i = 0; i < d.M; ++i) sum += x[i];
        const double mean = sum / d.M;
        for (std::int32_t i = 0; i < d.M; ++i) ss += (x[i] - mean) * (x[i] - mean);
        const double sd = std::sqrt(ss / d.M);
        for (std::int32_t i = 0; i < d.M; ++i) x[i] = sd > 0.0 ? x[i] / sd : 0.0;
    }
}

// Raw spam; in sanitizer builds, which run many times slower, its first 600
// patterns.
Data spam_for_tests() {
    Data spam = bundled("spam");
#if defined(TARNFIT_SANITIZED)
    const std::int32_t M = 600;
    Data cut{M, spam.P, {}, {spam.T.begin(), spam.T.begin() + M}};
    for (std::int32_t k = 0; k < spam.P; ++k) {
        const auto from = spam.X.begin() + static_cast<std::ptrdiff_t>(k) * spam.M;
        cut.X.insert(cut.X.end(), from, from + M);
    }
    spam = cut;
#endif
    return spam;
}

// Small fixtures, each with a case where skipping a zero could differ from
// adding it.  Column 0 is the bias unless said otherwise.
struct Fixture {
    const char* what;
    Data d;
    std::set<std::pair<int, int>> stored_zeros;  // (row, column)
};

std::vector<Fixture> fixtures() {
    const std::vector<double> T = {1, 0, 1, 1, 0, 0, 1, 0};
    const std::vector<double> ones(8, 1.0);
    return {
        {"empty columns",
         make_data({ones, {0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 2, 0, 0, -1, 3, 0},
                    {0, 0, 0, 0, 0, 0, 0, 0}, {0.5, 0, 0, 1, 0, 0, 0, -2}},
                   T),
         {}},
        {"a column whose only non-zero is in the last row",
         make_data({ones, {0, 0, 0, 0, 0, 0, 0, 4}, {1, 0, 2, 0, 0, -1, 3, 0}}, T), {}},
        {"explicit stored zeros, both signs",
         make_data({ones, {0, -0.0, 2, 0, 0, -1, 0, 0}, {0, 0, 0, 1.5, 0, 0, 0, 0},
                    {1, 2, 0, 0, -0.0, 0, 1, 0}},
                   T),
         {{0, 1}, {1, 1}, {6, 1}, {0, 2}, {7, 2}, {4, 3}, {2, 3}}},
        {"rows that are all zero, and one without its bias",
         make_data({{1, 1, 0, 1, 1, 1, 1, 1}, {0, 0, 0, 2, 0, 0, 1, 0}, {1, 0, 0, 0, 0, -1, 0, 0},
                    {0, 0, 0, 3, 0, 0, 0, 0}},
                   T),
         {}},
        {"a bias column with a stored zero",
         make_data({ones, {1, 0, 2, 0, 0, 0, 3, 0}, {0, 0, 0, 1, -1, 0, 0, 0}}, T),
         {{3, 0}}},
        {"no stored values at all",
         make_data({{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}}, T), {}},
    };
}

TEST(SparseFit, SmallFixturesGiveTheDenseBits) {
    for (const Fixture& f : fixtures()) {
        const Csc c = to_csc(f.d, f.stored_zeros);
        for (double TOL : {1e-6, 1e-2}) expect_sparse_as_dense(f.d, c, TOL, f.what);
    }
}

// Raw spam (mostly zeros), spam scaled by its standard deviations without
// centring (the scaling that keeps zeros), and standardized leukaemia data
// with its small values cut to zero.
TEST(SparseFit, RealDataGivesTheDenseBits) {
    const Data spam = spam_for_tests();
    expect_sparse_as_dense(spam, to_csc(spam), 1e-6, "raw spam");

    Data scaled = spam;
    scale_columns(scaled);
    expect_sparse_as_dense(scaled, to_csc(scaled), 1e-6, "spam scaled, not centred");

#if !defined(TARNFIT_SANITIZED)
    Data leuk = bundled("all_bcrabl");
    std::size_t kept = 0;
    for (std::int32_t k = 1; k < leuk.P; ++k) {
        double* x = leuk.X.data() + static_cast<std::size_t>(k) * leuk.M;
        double sum = 0.0, ss = 0.0;
        for (std::int32_t i = 0; i < leuk.M; ++i) sum += x[i];
        const double mean = sum / leuk.M;
        for (std::int32_t i = 0; i < leuk.M; ++i) ss += (x[i] - mean) * (x[i] - mean);
        const double sd = std::sqrt(ss / leuk.M);
        for (std::int32_t i = 0; i < leuk.M; ++i) {
            const double z = sd > 0.0 ? (x[i] - mean) / sd : 0.0;
            x[i] = std::fabs(z) < 1.5 ? 0.0 : z;
            kept += x[i] != 0.0;
        }
    }
    ASSERT_LT(kept, static_cast<std::size_t>(leuk.M) * (leuk.P - 1) / 4);  // sparse indeed
    expect_sparse_as_dense(leuk, to_csc(leuk), 1e-6, "all_bcrabl made sparse");
#endif
}

// The sparse loops give the same bits in every form (the AVX2 step and the
// plain loops), against the dense fit in its fastest form; on columns of
// every length around the vector width and block size.
TEST(SparseFit, EveryKernelPathGivesTheDenseBits) {
    const std::int32_t M = 97;
    std::vector<std::vector<double>> columns(1, std::vector<double>(M, 1.0));
    for (std::int32_t len : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 50, 96}) {
        std::vector<double> x(M, 0.0);
        for (std::int32_t q = 0; q < len; ++q)
            x[(q * 37 + len) % M] = std::sin(q * 1.7 + len) * 1.3;
        columns.push_back(x);
    }
    // Targets from the columns, a few of them flipped: many weights come in.
    std::vector<double> T(M);
    for (std::int32_t i = 0; i < M; ++i) {
        double z = 0.0;
        for (std::size_t k = 1; k < columns.size(); ++k) z += (k % 2 ? 3.0 : -2.5) * columns[k][i];
        T[i] = (z > 0.0) != (i % 17 == 4) ? 1.0 : 0.0;
    }
    const Data d = make_data(columns, T);
    const Csc c = to_csc(d);
    const Outcome dense = fit(d, 1e-9);
    ASSERT_GE(dense.N, 5);
    for (KernelPath path : {KernelPath::best, KernelPath::portable, KernelPath::plain}) {
        set_kernel_path(path);
        for (int bits : {32, 64})
            expect_same_fit(dense, fit_sparse(c, bits, d.T, 1e-9),
                            "path " + std::to_string(static_cast<int>(path)) + ", " +
                                std::to_string(bits) + "-bit");
        set_kernel_path(KernelPath::best);
    }
}

// A warm start moves the margins column by column, sparse or dense alike;
// from the weights of a looser fit, and from arbitrary ones.
TEST(SparseFit, WarmStartsGiveTheDenseBits) {
    for (const Fixture& f : fixtures()) {
        const Csc c = to_csc(f.d, f.stored_zeros);
        const Outcome loose = fit(f.d, 1e-2);
        std::vector<double> arbitrary(static_cast<std::size_t>(f.d.P));
        for (std::int32_t k = 0; k < f.d.P; ++k) arbitrary[k] = (k % 2 ? -0.75 : 0.5) * (k + 1);
        expect_sparse_as_dense(f.d, c, 1e-6, std::string(f.what) + ", warm from a looser fit",
                               &loose.alpha);
        expect_sparse_as_dense(f.d, c, 1e-6, std::string(f.what) + ", warm from arbitrary weights",
                               &arbitrary);
    }
    const Data spam = spam_for_tests();
    const Outcome loose = fit(spam, 1e-1);
    expect_sparse_as_dense(spam, to_csc(spam), 1e-3, "raw spam, warm", &loose.alpha);
}

// Long columns run the bias's steps on threads, and an epoch's sweep over
// this many stored values is split over them by columns: the same bits at
// any count.
TEST(SparseFit, ThreadCountsGiveTheDenseBits) {
    const std::int32_t M = 16384, P = 60;
    Data d;
    d.M = M;
    d.P = P;
    d.X.assign(static_cast<std::size_t>(M) * P, 0.0);
    d.T.resize(M);
    std::uint64_t seed = 12345;
    auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) * 0x1.0p-53;
    };
    for (std::int32_t i = 0; i < M; ++i) {
        d.X[i] = 1.0;
        double z = 0.0;
        for (std::int32_t k = 1; k < P; ++k) {
            if (next() < 0.2) {
                const double v = next() * 4.0 - 2.0;
                d.X[static_cast<std::size_t>(k) * M + i] = v;
                z += (k <= 3 ? 1.5 : 0.0) * v;
            }
        }
        d.T[i] = next() < 1.0 / (1.0 + std::exp(-z)) ? 1.0 : 0.0;
    }
    const Csc c = to_csc(d);
    ASSERT_GT(c.values.size() - M, std::size_t{1} << 17);
#if defined(TARNFIT_SANITIZED)
    const double TOL = 2.0;  // far fewer passes in the slow builds
#else
    const double TOL = 1e-3;
#endif
    Prepared pd(d, TOL);
    const Outcome dense = run(pd.s, pd.alpha, nullptr);
    for (const char* threads : {"1", "3", "4"}) {
        setenv("TARNFIT_NUM_THREADS", threads, 1);
        SparsePrepared ps(c, 64, d.T, TOL);
        const std::string what = std::string("synthetic, threads ") + threads;
        expect_same_fit(dense, run(ps.s, ps.alpha, nullptr), what);
        // Every gradient as the last refreshes left it, the last sweep's too.
        for (std::int32_t k = 0; k < P; ++k)
            EXPECT_TRUE(same_bits(pd.s.grad[k], ps.s.grad[k])) << what << ": grad " << k;
        unsetenv("TARNFIT_NUM_THREADS");
    }
}

// After a fit the cached per-pattern factors, where marked current, are the
// factors of the odds, and the weight left out of refreshes holds the values
// that a refresh would give it.
TEST(SparseFit, CachedFactorsAndFreshWeightHoldTheirValues) {
    for (const Fixture& f : fixtures()) {
        const Csc c = to_csc(f.d, f.stored_zeros);
        for (int sparse = 0; sparse < 2; ++sparse) {
            const std::string what = std::string(f.what) + (sparse ? ", sparse" : ", dense");
            Prepared pd(f.d, 1e-6);
            SparsePrepared ps(c, 64, f.d.T, 1e-6);
            FitState& s = sparse ? ps.s : pd.s;
            const Outcome r = run(s, sparse ? ps.alpha : pd.alpha, nullptr);
            if (s.factors_current) {
                for (std::int32_t i = 0; i < s.M; ++i) {
                    double g, cc;
                    pattern_factors(s.t[i], s.odds[i], g, cc);
                    EXPECT_TRUE(same_bits(g, s.factor_g[i])) << what << " row " << i;
                    EXPECT_TRUE(same_bits(cc, s.factor_c[i])) << what << " row " << i;
                }
            }
            for (std::int32_t i = 0; i < s.M; ++i)
                EXPECT_TRUE(same_bits(s.odds[i], odds_exp(s.neg_margin[i]))) << what << " row " << i;
            const std::int32_t k = s.fresh_weight;
            if (k >= 0) {
                const double g = s.grad[k], cc = s.curv[k];
                refresh_derivative(s, k);
                EXPECT_TRUE(same_bits(g, s.grad[k])) << what;
                EXPECT_TRUE(same_bits(cc, s.curv[k])) << what;
            }
            EXPECT_GT(r.passes, 0) << what;
        }
    }
}

// A trial at zero that is kept (the weight pruned) leaves the state that the
// change made as a plain step would; one that is undone leaves the state of
// before.  Dense and sparse, on one thread and with a pool (whose dense
// trial writes the factor arrays).  Factors marked current must be those of
// the odds.
TEST(SparseFit, TrialAtZeroKeptOrUndoneLeavesTheStateOfAStepOrOfBefore) {
    const Data d = make_data({{1, 1, 1, 1, 1, 1}, {2, 0, 1, 0, 0, 3}, {0, 1, 0, 0, 2, 0}},
                             {1, 0, 1, 0, 0, 1});
    const Csc c = to_csc(d);
    const std::vector<double> alpha0 = {0.0, 0.5, 0.0};
    for (bool kept : {true, false})
        for (int threads : {1, 3})
            for (int sparse = 0; sparse < 2; ++sparse) {
                const std::string what = std::string(kept ? "kept" : "undone") + ", threads " +
                                         std::to_string(threads) + (sparse ? ", sparse" : ", dense");
                ScopedThreadPool pool(threads);
                Prepared pd(d, 1e6), rd(d, 1e6);
                SparsePrepared ps(c, 32, d.T, 1e6), rs(c, 32, d.T, 1e6);
                FitState& s = sparse ? ps.s : pd.s;
                FitState& r = sparse ? rs.s : rd.s;  // the change made as a plain step
                for (FitState* f : {&s, &r}) {
                    start_from_weights(*f, alpha0.data());
                    refresh_derivatives(*f, 1);
                }
                const std::vector<double> u(s.neg_margin, s.neg_margin + s.M),
                    o(s.odds, s.odds + s.M);
                const double g_at_x = s.grad[1], c_at_x = s.curv[1];
                apply_weight_change_and_refresh(r, 1, 0.5);
                ASSERT_GT(r.grad[1], g_at_x);
                // Above |grad| at zero: pruned; between the two: undone.
                s.lambda = kept ? 2.0 * std::fabs(r.grad[1]) + 1.0 : 0.5 * (r.grad[1] + g_at_x);
                s.pool = pool.pool;
                optimise_weight(s, 1);
                s.pool = nullptr;
                EXPECT_EQ(s.alpha[1], kept ? 0.0 : 0.5) << what;
                EXPECT_EQ(s.active[1], kept ? 0 : 1) << what;
                EXPECT_EQ(s.fresh_weight, 1) << what;
                for (std::int32_t i = 0; i < s.M; ++i) {
                    const double uw = kept ? r.neg_margin[i] : u[i], ow = kept ? r.odds[i] : o[i];
                    EXPECT_TRUE(same_bits(s.neg_margin[i], uw)) << what << " row " << i;
                    EXPECT_TRUE(same_bits(s.odds[i], ow)) << what << " row " << i;
                }
                EXPECT_TRUE(same_bits(s.grad[1], kept ? r.grad[1] : g_at_x)) << what;
                EXPECT_TRUE(same_bits(s.curv[1], kept ? r.curv[1] : c_at_x)) << what;
                if (s.factors_current) {
                    for (std::int32_t i = 0; i < s.M; ++i) {
                        double g, cc;
                        pattern_factors(s.t[i], s.odds[i], g, cc);
                        EXPECT_TRUE(same_bits(g, s.factor_g[i])) << what << " row " << i;
                        EXPECT_TRUE(same_bits(cc, s.factor_c[i])) << what << " row " << i;
                    }
                }
            }
}

// Within a search, a sparse column's steps and trials work on copies of its
// rows: in whatever order they come, the rows' margins, odds and factors
// after the search, and grad and curv after each change, are those of the
// same changes made on the rows directly.
TEST(SparseFit, SearchOnHeldRowsGivesTheChangesOnTheRows) {
    const Data d = make_data({{1, 1, 1, 1, 1, 1}, {2, 0, 1, 0, 0, 3}, {0, 1, 0, 0, 2, 0}},
                             {1, 0, 1, 0, 0, 1});
    const Csc c = to_csc(d);
    const std::vector<double> alpha0 = {0.1, 0.5, -0.25};
    for (int bits : {32, 64}) {
        SparsePrepared held(c, bits, d.T, 1e-6), direct(c, bits, d.T, 1e-6);
        for (FitState* f : {&held.s, &direct.s}) {
            start_from_weights(*f, alpha0.data());
            refresh_derivatives(*f, 1);
        }
        begin_weight_search(held.s, 1);
        ASSERT_EQ(held.s.held, 1);
        const std::string what = "bits " + std::to_string(bits);
        int change = 0;
        auto both = [&](auto&& op) {
            op(held.s);
            op(direct.s);
            ++change;
            EXPECT_TRUE(same_bits(held.s.grad[1], direct.s.grad[1])) << what << ", change " << change;
            EXPECT_TRUE(same_bits(held.s.curv[1], direct.s.curv[1])) << what << ", change " << change;
        };
        both([](FitState& f) { apply_weight_change_and_refresh(f, 1, 0.3); });
        both([](FitState& f) {
            try_weight_change_and_refresh(f, 1, -0.2);
            undo_tried_change(f, 1);
        });
        both([](FitState& f) { apply_weight_change_and_refresh(f, 1, -0.05); });
        both([](FitState& f) {
            try_weight_change_and_refresh(f, 1, 0.1);
            keep_tried_change(f, 1);
        });
        both([](FitState& f) {
            try_weight_change_and_refresh(f, 1, 0.7);
            undo_tried_change(f, 1);
        });
        end_weight_search(held.s);
        EXPECT_EQ(held.s.held, -1);
        for (std::int32_t i = 0; i < d.M; ++i) {
            EXPECT_TRUE(same_bits(held.s.neg_margin[i], direct.s.neg_margin[i])) << what << " row " << i;
            EXPECT_TRUE(same_bits(held.s.odds[i], direct.s.odds[i])) << what << " row " << i;
            EXPECT_TRUE(same_bits(held.s.factor_g[i], direct.s.factor_g[i])) << what << " row " << i;
            EXPECT_TRUE(same_bits(held.s.factor_c[i], direct.s.factor_c[i])) << what << " row " << i;
        }
    }
}

// A trial at zero that is undone, with no search step after it (a TOL too
// large for any): the margins, odds and factors are those from before the
// trial, bit for bit, sparse and dense.
TEST(SparseFit, UndoneTrialAtZeroPutsBackRowsAndFactors) {
    const Data d = make_data({{1, 1, 1, 1, 1, 1}, {2, 0, 1, 0, 0, 3}, {0, 1, 0, 0, 2, 0}},
                             {1, 0, 1, 0, 0, 1});
    const Csc c = to_csc(d);
    const std::vector<double> alpha0 = {0.0, 0.5, 0.0};
    for (int sparse = 0; sparse < 2; ++sparse) {
        Prepared pd(d, 1e6);
        SparsePrepared ps(c, 32, d.T, 1e6);
        FitState& s = sparse ? ps.s : pd.s;
        start_from_weights(s, alpha0.data());
        refresh_derivatives(s, 1);
        const double g_at_x = s.grad[1];
        const std::vector<double> u(s.neg_margin, s.neg_margin + s.M), o(s.odds, s.odds + s.M);
        // grad falls as the weight grows: at zero it is above its value at x.
        Prepared p0(d, 1e6);
        refresh_derivatives(p0.s, 0);
        ASSERT_GT(p0.s.grad[1], g_at_x);
        s.lambda = 0.5 * (p0.s.grad[1] + g_at_x);  // between the two: undo
        optimise_weight(s, 1);
        EXPECT_EQ(s.alpha[1], 0.5);
        EXPECT_EQ(s.active[1], 1);
        EXPECT_EQ(s.N, 1);
        for (std::int32_t i = 0; i < s.M; ++i) {
            EXPECT_TRUE(same_bits(s.neg_margin[i], u[i])) << sparse << " row " << i;
            EXPECT_TRUE(same_bits(s.odds[i], o[i])) << sparse << " row " << i;
        }
        if (s.factors_current) {
            for (std::int32_t i = 0; i < s.M; ++i) {
                double g, cc;
                pattern_factors(s.t[i], s.odds[i], g, cc);
                EXPECT_TRUE(same_bits(g, s.factor_g[i])) << sparse << " row " << i;
                EXPECT_TRUE(same_bits(cc, s.factor_c[i])) << sparse << " row " << i;
            }
        }
        EXPECT_TRUE(s.factors_current) << sparse;
    }
}

// Several weight changes at once (the settled driver's steps) move the
// margins and odds as on the dense matrix, whatever mix of dense and sparse
// columns they touch.
TEST(SparseSettle, SeveralChangesOnEveryFixtureMoveMarginsAsDense) {
    for (const Fixture& f : fixtures()) {
        const Csc c = to_csc(f.d, f.stored_zeros);
        std::vector<std::int32_t> k;
        std::vector<double> delta;
        for (std::int32_t j = 0; j < f.d.P; ++j) {
            k.push_back(j);
            delta.push_back(j % 3 == 1 ? 0.0 : 0.375 * (j + 1) * (j % 2 ? -1 : 1));
        }
        Prepared pd(f.d, 1e-6);
        SparsePrepared ps(c, 32, f.d.T, 1e-6);
        apply_weight_changes(pd.s, k.data(), delta.data(), f.d.P);
        apply_weight_changes(ps.s, k.data(), delta.data(), f.d.P);
        for (std::int32_t i = 0; i < f.d.M; ++i) {
            EXPECT_TRUE(same_bits(pd.s.neg_margin[i], ps.s.neg_margin[i])) << f.what << " row " << i;
            EXPECT_TRUE(same_bits(pd.s.odds[i], ps.s.odds[i])) << f.what << " row " << i;
        }
        if (ps.s.factors_current) {
            for (std::int32_t i = 0; i < f.d.M; ++i) {
                double g, cc;
                pattern_factors(ps.s.t[i], ps.s.odds[i], g, cc);
                EXPECT_TRUE(same_bits(g, ps.s.factor_g[i])) << f.what << " row " << i;
            }
        }
    }
}

// The settled driver on sparse X runs its steps through the same record
// operations, and its own sums (the Newton system, the descent's) in the
// dense order: it gives the dense settled fit's bits, on Newton's steps and
// on descent's (settle_max_newton 1: descent whenever a weight is in play).
TEST(SparseSettle, EveryFixtureGivesTheDenseSettledBits) {
    for (const Fixture& fixture : fixtures()) {
        for (const std::int32_t newton : {FitState{}.settle_max_newton, 1}) {
            const std::string what = std::string(fixture.what) + " newton " + std::to_string(newton);
            const Data& d = fixture.d;
            const Csc c = to_csc(d, fixture.stored_zeros);
            Prepared sd(d, 1e-6);
            SparsePrepared ss(c, 64, d.T, 1e-6);
            sd.s.settle_max_newton = ss.s.settle_max_newton = newton;
            settle_fit(sd.s);
            settle_fit(ss.s);
            EXPECT_EQ(sd.s.stopped, ss.s.stopped) << what;
            EXPECT_EQ(sd.s.passes, ss.s.passes) << what;
            EXPECT_TRUE(same_bits(sd.s.lambda, ss.s.lambda)) << what;
            for (std::int32_t j = 0; j < d.P; ++j)
                EXPECT_TRUE(same_bits(sd.alpha[j], ss.alpha[j])) << what << " weight " << j;
        }
    }
}

TEST(SparseColumnsValid, RefusesEveryMalformedDescription) {
    // A 3-by-2 matrix: column 0 rows 0 and 2, column 1 row 1.
    struct Case {
        const char* what;
        std::vector<std::int64_t> rows, starts;
        std::vector<double> values;
        int bits;
        bool valid;
    };
    const double inf = HUGE_VAL, nan = std::nan("");
    const Case cases[] = {
        {"valid", {0, 2, 1}, {0, 2, 3}, {1, 2, 3}, 64, true},
        {"valid, 32-bit", {0, 2, 1}, {0, 2, 3}, {1, 2, 3}, 32, true},
        {"valid, empty columns", {}, {0, 0, 0}, {}, 64, true},
        {"stored zero", {0, 2, 1}, {0, 2, 3}, {1, 0, 3}, 64, true},
        {"first start not 0", {0, 2, 1}, {1, 2, 3}, {1, 2, 3}, 64, false},
        {"starts falling", {0, 2, 1}, {0, 3, 2}, {1, 2, 3}, 64, false},
        {"rows descending", {2, 0, 1}, {0, 2, 3}, {1, 2, 3}, 64, false},
        {"row twice", {1, 1, 1}, {0, 2, 3}, {1, 2, 3}, 64, false},
        {"row past M", {0, 3, 1}, {0, 2, 3}, {1, 2, 3}, 64, false},
        {"negative row", {-1, 2, 1}, {0, 2, 3}, {1, 2, 3}, 64, false},
        {"negative row, 32-bit", {-1, 2, 1}, {0, 2, 3}, {1, 2, 3}, 32, false},
        {"NaN value", {0, 2, 1}, {0, 2, 3}, {1, nan, 3}, 64, false},
        {"infinite value", {0, 2, 1}, {0, 2, 3}, {1, 2, -inf}, 64, false},
        {"index width 16", {0, 2, 1}, {0, 2, 3}, {1, 2, 3}, 16, false},
    };
    for (const Case& c : cases) {
        std::vector<std::int32_t> r32(c.rows.begin(), c.rows.end()),
            s32(c.starts.begin(), c.starts.end());
        SparseColumns x;
        x.values = c.values.data();
        x.index_bits = c.bits;
        x.rows = c.bits == 32 ? static_cast<const void*>(r32.data()) : c.rows.data();
        x.starts = c.bits == 32 ? static_cast<const void*>(s32.data()) : c.starts.data();
        EXPECT_EQ(sparse_columns_valid(x, 3, 2), c.valid) << c.what;
    }
}

// A column's rows from a pattern: every `step`-th row from `first`, below
// `end`.
std::vector<double> spaced_column(std::int32_t M, std::int32_t first, std::int32_t step,
                                  std::int32_t end, double value, double spread) {
    std::vector<double> x(static_cast<std::size_t>(M), 0.0);
    for (std::int32_t i = first, q = 0; i < end && i < M; i += step, ++q)
        x[static_cast<std::size_t>(i)] = value + spread * std::sin(1.3 * q + first);
    return x;
}

// The sparse refresh sums each listed column, and the dense column of ones
// beside them, in row order whatever the list: against plain in-order loops,
// on lists of every length around the four lanes, columns that are empty,
// hold only the last row, sit in one block of rows or span them all, with
// values of one or others, grad alone or with curv, for matrices of fewer
// rows than a block and of several blocks.
TEST(SparseRefresh, EveryListGivesTheInOrderSums) {
    std::uint64_t seed = 99;
    auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) * 0x1.0p-53;
    };
    for (std::int32_t M : {7, 97, 40000}) {
        std::vector<double> fg(static_cast<std::size_t>(M)), fc(fg.size());
        for (std::size_t i = 0; i < fg.size(); ++i) {
            fg[i] = (next() - 0.5) * std::exp(8.0 * next() - 4.0);
            fc[i] = next() * 0.25;
        }
        for (const bool ones : {true, false}) {
            const double spread = ones ? 0.0 : 0.75;
            const double v = ones ? 1.0 : -1.25;
            // Column 0 is a dense column of ones, the others sparse.
            std::vector<std::vector<double>> cols{std::vector<double>(M, 1.0)};
            cols.push_back(std::vector<double>(M, 0.0));                   // empty
            cols.push_back(spaced_column(M, M - 1, 1, M, v, spread));      // the last row only
            cols.push_back(spaced_column(M, 0, 1, M / 2 + 1, v, spread));  // the first half
            cols.push_back(spaced_column(M, M / 3, 2, M, v, spread));
            cols.push_back(spaced_column(M, 1, 3, M, v, spread));
            cols.push_back(spaced_column(M, 2, 7, M - 2, v, spread));
            cols.push_back(spaced_column(M, 5, 11, M, v, spread));
            cols.push_back(spaced_column(M, 3, 29, M, v, spread));
            cols.push_back(spaced_column(M, M / 2, 5, M / 2 + 40, v, spread));  // one block
            cols.push_back(spaced_column(M, 4, 97, M, v, spread));
            cols.push_back(spaced_column(M, 0, 1, M, v, spread));  // every row but stored sparse
            for (std::int32_t k = 0; k < 12; ++k)
                cols.push_back(spaced_column(M, k, 13 + 2 * k, M, v, spread));
            const auto P = static_cast<std::int32_t>(cols.size());
            // Every row stored is dense to the fit; here the last column is
            // handed over as a sparse one all the same.
            const Csc c = to_csc(make_data(cols, std::vector<double>(M, 1.0)));

            // The sums of the columns `listed` marks, the dense one with them
            // or not, curv with grad or not, against the plain loops; the
            // columns not listed, and curv where not asked for, untouched.
            auto check = [&](std::vector<std::int32_t> idx, bool with_dense, bool with_curv,
                             const std::string& what) {
                std::vector<bool> listed(static_cast<std::size_t>(P), false);
                for (std::int32_t k : idx) listed[static_cast<std::size_t>(k)] = true;
                listed[0] = with_dense;
                std::vector<double> grad(P, std::nan("")), curv(P, std::nan(""));
                const double unset = curv[0];
                sparse::DenseOnes dense;
                if (with_dense) {
                    dense.k = 0;
                    dense.curv = &curv[0];
                }
                double* cv = with_curv ? curv.data() : nullptr;
                const auto n = static_cast<std::int32_t>(idx.size());
                if (ones)
                    sparse::refresh_binary_columns(c.rows64.data(), c.starts64.data(), idx.data(),
                                                   n, M, fg.data(), fc.data(), grad.data(), cv,
                                                   dense);
                else
                    sparse::refresh_columns(c.values.data(), c.rows64.data(), c.starts64.data(),
                                            idx.data(), n, M, fg.data(), fc.data(), grad.data(),
                                            cv, dense);
                for (std::int32_t k = 0; k < P; ++k) {
                    double g = 0.0, cc = 0.0;
                    for (std::int64_t j = c.starts64[k]; j < c.starts64[k + 1]; ++j) {
                        const double x = c.values[j];
                        const auto i = static_cast<std::size_t>(c.rows64[j]);
                        g = x * fg[i] + g;
                        cc = x * x * fc[i] + cc;
                    }
                    if (!listed[static_cast<std::size_t>(k)]) {
                        EXPECT_TRUE(same_bits(grad[k], unset)) << what << ": column " << k;
                        EXPECT_TRUE(same_bits(curv[k], unset)) << what << ": column " << k;
                        continue;
                    }
                    EXPECT_TRUE(same_bits(grad[k], g)) << what << ": grad " << k;
                    EXPECT_TRUE(same_bits(curv[k], k == 0 || with_curv ? cc : unset))
                        << what << ": curv " << k;
                }
            };
            // The list: the last n columns (long ones, some of few rows), or
            // columns 1..n (the special ones first).
            for (const bool from_end : {true, false})
                for (std::int32_t n : {0, 1, 3, 4, 5, 8, 9, P - 1}) {
                    std::vector<std::int32_t> idx;
                    for (std::int32_t k = 1; k <= n; ++k) idx.push_back(from_end ? P - k : k);
                    for (const bool with_dense : {false, true})
                        for (const bool with_curv : {false, true})
                            check(idx, with_dense, with_curv,
                                  "M " + std::to_string(M) + (ones ? ", ones" : "") + ", n " +
                                      std::to_string(n) + (from_end ? " from the end" : "") +
                                      (with_dense ? ", dense" : "") + (with_curv ? ", curv" : ""));
                }
        }
    }
}

// A fit of more rows than a block of the sparse refresh: the bias (dense,
// of ones) beside words of ones, beside columns of other values, beside a
// second dense column of ones and a dense column of other values; and
// columns whose rows all lie in one block.
TEST(SparseFit, BiasBesideSparseColumnsOfManyRowsGivesTheDenseBits) {
#if defined(TARNFIT_SANITIZED)
    const std::int32_t M = 2000;
#else
    const std::int32_t M = 20000;
#endif
    std::uint64_t seed = 4321;
    auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) * 0x1.0p-53;
    };
    std::vector<std::vector<double>> words;
    for (int k = 0; k < 14; ++k) {
        std::vector<double> x(static_cast<std::size_t>(M), 0.0);
        const double density = 0.4 / (k + 1);
        const std::int32_t from = k == 3 ? M / 2 : 0, to = k == 3 ? M / 2 + M / 10 : M;
        for (std::int32_t i = from; i < to; ++i)
            if (next() < density) x[static_cast<std::size_t>(i)] = 1.0;
        words.push_back(x);
    }
    std::vector<double> T(static_cast<std::size_t>(M));
    for (std::int32_t i = 0; i < M; ++i) {
        double z = -0.5;
        for (int k = 0; k < 6; ++k) z += (k % 2 ? 1.5 : -1.0) * words[k][i];
        T[i] = next() < 1.0 / (1.0 + std::exp(-z)) ? 1.0 : 0.0;
    }
    const std::vector<double> ones(static_cast<std::size_t>(M), 1.0);
    std::vector<double> ramp(static_cast<std::size_t>(M));
    for (std::int32_t i = 0; i < M; ++i) ramp[i] = 1.0 + std::sin(0.01 * i);
    auto scaled = [&](std::vector<double> x, double by) {
        for (double& e : x) e *= by;
        return x;
    };
    struct Case {
        const char* what;
        std::vector<std::vector<double>> cols;
    };
    std::vector<Case> cases;
    cases.push_back({"words of ones", {ones}});
    cases.push_back({"words of other values", {ones}});
    cases.push_back({"words of both kinds", {ones}});
    cases.push_back({"a second dense column of ones", {ones, ones}});
    cases.push_back({"a dense column of other values", {ones, ramp}});
    for (std::size_t c = 0; c < cases.size(); ++c)
        for (std::size_t k = 0; k < words.size(); ++k)
            cases[c].cols.push_back(c == 1 || (c == 2 && k % 2) ? scaled(words[k], 0.5 + 0.1 * k)
                                                                : words[k]);
    for (const Case& c : cases) {
        const Data d = make_data(c.cols, T);
        expect_sparse_as_dense(d, to_csc(d), 1e-3, c.what);
    }
}

// The settled driver on sparse X: several weight changes at once move the
// odds of every row they touch as on dense X, and the fit has the dense
// fit's bits, on either index width and either kind of step.
TEST(SparseSettle, GivesTheDenseSettledBitsOnRealData) {
    Data spam = spam_for_tests();
    scale_columns(spam);
    const Csc c = to_csc(spam);
    {
        Prepared dense(spam, 1e-6);
        SparsePrepared sparse(c, 32, spam.T, 1e-6);
        const std::int32_t k[] = {0, 3, 7, 3};
        const double delta[] = {0.25, -0.5, 1.5, 0.125};
        apply_weight_changes(dense.s, k, delta, 4);
        apply_weight_changes(sparse.s, k, delta, 4);
        for (std::int32_t i = 0; i < spam.M; ++i) {
            ASSERT_TRUE(same_bits(dense.s.neg_margin[i], sparse.s.neg_margin[i])) << i;
            ASSERT_TRUE(same_bits(dense.s.odds[i], sparse.s.odds[i])) << i;
        }
    }
    for (const std::int32_t newton : {FitState{}.settle_max_newton, 1}) {
        Prepared dense(spam, 1e-6);
        dense.s.settle_max_newton = newton;
        settle_fit(dense.s);
        EXPECT_EQ(dense.s.stopped, FitStop::converged) << newton;
        for (int bits : {32, 64}) {
            SparsePrepared sparse(c, bits, spam.T, 1e-6);
            sparse.s.settle_max_newton = newton;
            settle_fit(sparse.s);
            EXPECT_EQ(sparse.s.stopped, dense.s.stopped) << bits << " " << newton;
            EXPECT_EQ(sparse.s.passes, dense.s.passes) << bits << " " << newton;
            EXPECT_TRUE(same_bits(sparse.s.lambda, dense.s.lambda)) << bits << " " << newton;
            for (std::int32_t j = 0; j < spam.P; ++j)
                ASSERT_TRUE(same_bits(sparse.alpha[j], dense.alpha[j]))
                    << bits << " " << newton << " weight " << j;
        }
    }
}

}  // namespace
}  // namespace tarnfit::testing
