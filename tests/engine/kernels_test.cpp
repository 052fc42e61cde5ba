// The fast kernels against the plain loops, bit for bit; odds_exp against the
// C library's exp; whole fits identical whichever kernels and however many
// threads run them.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cli/csv_data.h"
#include "fit/kernels/kernels.h"
#include "fit/kernels/thread_pool.h"
#include "fit_fixture.h"

namespace tarnfit::testing {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::int64_t ulps_apart(double a, double b) {
    std::int64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x > y ? x - y : y - x;
}

// Deterministic values in (-1, 1) without the C library.
struct Lcg {
    std::uint64_t s;
    double next() {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(s >> 11) * 0x1p-52 - 1.0;
    }
};

// Sets the kernel path and thread count for one scope.
struct Setting {
    Setting(KernelPath path, int threads) {
        set_kernel_path(path);
        setenv("TARNFIT_NUM_THREADS", std::to_string(threads).c_str(), 1);
    }
    ~Setting() {
        set_kernel_path(KernelPath::best);
        unsetenv("TARNFIT_NUM_THREADS");
    }
};

const KernelPath kFastPaths[] = {KernelPath::best, KernelPath::portable};

TEST(OddsExp, WithinOneUlpOfTheLibraryAndExactAtTheEnds) {
    Lcg rng{1};
    std::int64_t worst = 0;
    for (int i = 0; i < 200000; ++i) {
        // Half over the whole finite range, half near 0 where most margins are.
        const double u = i % 2 ? rng.next() * 727.5 - 17.7 : rng.next() * 20.0;
        worst = std::max(worst, ulps_apart(odds_exp(u), std::exp(u)));
    }
    EXPECT_LE(worst, 1);
    struct Case {
        double u, want;
    } cases[] = {{0.0, 1.0},
                 {-0.0, 1.0},
                 {709.78, std::exp(709.78)},
                 {709.79, kInf},
                 {1e300, kInf},
                 {kInf, kInf},
                 {-kInf, 0.0},
                 {-745.13, std::exp(-745.13)},  // the smallest subnormal
                 {-745.14, 0.0},
                 {-720.0, std::exp(-720.0)},  // subnormal
                 {-708.39, std::exp(-708.39)},  // near the smallest normal
                 {-704.0, std::exp(-704.0)},
                 {704.0, std::exp(704.0)}};
    for (const Case& c : cases) EXPECT_LE(ulps_apart(odds_exp(c.u), c.want), 1) << c.u;
    EXPECT_TRUE(std::isnan(odds_exp(std::nan(""))));
}

// Margins that reach overflow (odds +inf) and underflow, among ordinary ones.
std::vector<double> margins(int M, std::uint64_t seed) {
    Lcg rng{seed};
    std::vector<double> u(M);
    for (int i = 0; i < M; ++i) {
        u[i] = rng.next() * 4.0;
        if (i % 7 == 3) u[i] = 709.5 + rng.next();  // odds +inf after some updates
        if (i % 11 == 5) u[i] = -745.0 + rng.next();
        if (i % 13 == 6) u[i] = (i % 2 ? 704.0 : -704.0) + rng.next();  // where odds_exp changes path
    }
    return u;
}

// Every length up to three of the search step's pipeline blocks (each tail
// length after 0, 1, 2 and 3 whole blocks), and some longer ones.
std::vector<int> step_lengths() {
    std::vector<int> out;
    for (int M = 0; M <= 100; ++M) out.push_back(M);
    for (int M : {127, 128, 129, 255, 256, 257, 1001}) out.push_back(M);
    return out;
}

TEST(Kernels, MarginUpdatesMatchThePlainLoopAtEverySizeAndPosition) {
    // Targets: all +-1 (the sign-flip forms apply), and with 0 (T = 0.5) and
    // other values of [-1, 1] among them (the multiplying forms).
    struct Targets {
        const char* what;
        double (*t)(int i);
    } const targets[] = {
        {"+-1", [](int i) { return i % 3 ? 1.0 : -1.0; }},
        {"with 0 and +-0.5",
         [](int i) { return i % 5 == 1 ? 0.0 : i % 7 == 2 ? -0.5 : i % 2 ? 1.0 : -1.0; }},
    };
    for (const Targets& tc : targets) {
        for (KernelPath path : kFastPaths)
            for (int M : step_lengths()) {
                const std::vector<double> u0 = margins(M, M), x = margins(M, 99);
                std::vector<double> t(M);
                for (int i = 0; i < M; ++i) t[i] = tc.t(i);
                const bool signs = all_signs(t.data(), M);
                ASSERT_EQ(signs, tc.t == targets[0].t || M < 2) << tc.what << " " << M;
                for (double delta : {0.75, -1e-3}) {
                    std::vector<double> up = u0, op(M), uf = u0, of(M), us = u0, os(M);
                    std::vector<double> uz = u0, oz(M);
                    set_kernel_path(KernelPath::plain);
                    plain::update_margins(x.data(), t.data(), delta, M, up.data(), op.data());
                    double gp = 0, cp = 0, gf = 0, cf = 0, gz = 0, cz = 0;
                    plain::refresh_column(x.data(), t.data(), op.data(), M, &gp, &cp);
                    set_kernel_path(path);
                    update_margins(x.data(), t.data(), delta, M, uf.data(), of.data());
                    update_margins_and_refresh(x.data(), t.data(), delta, M, us.data(),
                                               os.data(), &gf, &cf);
                    if (signs)
                        update_margins_and_refresh_signs(x.data(), t.data(), delta, M, uz.data(),
                                                         oz.data(), &gz, &cz);
                    set_kernel_path(KernelPath::best);
                    const std::string where = std::string(tc.what) + " M " + std::to_string(M) +
                                              " delta " + std::to_string(delta);
                    for (int i = 0; i < M; ++i) {
                        ASSERT_TRUE(same_bits(uf[i], up[i]) && same_bits(of[i], op[i]))
                            << where << " " << i;
                        ASSERT_TRUE(same_bits(us[i], up[i]) && same_bits(os[i], op[i]))
                            << where << " " << i;
                        if (signs) {
                            ASSERT_TRUE(same_bits(uz[i], up[i]) && same_bits(oz[i], op[i]))
                                << where << " " << i;
                        }
                        // The pattern's position in a vector does not matter.
                        ASSERT_TRUE(same_bits(of[i], odds_exp(up[i]))) << where << " " << i;
                    }
                    EXPECT_TRUE(same_bits(gf, gp) && same_bits(cf, cp)) << where;
                    if (signs) {
                        EXPECT_TRUE(same_bits(gz, gp) && same_bits(cz, cp)) << where;
                    }
                    // Six columns at once (one of them unchanged), over the
                    // patterns in two parts: the margins of the single
                    // updates in turn.
                    const std::vector<double> x2 = margins(M, 7), x3 = margins(M, 13);
                    const double* cols[6] = {x.data(), x2.data(), x3.data(),
                                             x2.data(), x.data(), x3.data()};
                    const double steps[6] = {delta, -0.25, 0.0, 2.0 * delta, 1e-7, -3.5};
                    std::vector<double> useq = u0, oseq(M), umany = u0;
                    for (int j = 0; j < 6; ++j)
                        if (steps[j] != 0.0)
                            plain::update_margins(cols[j], t.data(), steps[j], M, useq.data(),
                                                  oseq.data());
                    set_kernel_path(path);
                    add_to_margins(cols, steps, 6, t.data(), 0, M / 3, umany.data());
                    add_to_margins(cols, steps, 6, t.data(), M / 3, M, umany.data());
                    set_kernel_path(KernelPath::best);
                    for (int i = 0; i < M; ++i)
                        ASSERT_TRUE(same_bits(umany[i], useq[i])) << where << " " << i;
                }
            }
    }
}

// The step that keeps its factors, in place and from a second array of
// margins: the same margins, odds, grad and curv as the plain loops, the
// factors of the new odds (none written without arrays for them), and the
// margins it read left as they were.
TEST(Kernels, SearchStepLeavesTheFactorsOfItsOdds) {
    const KernelPath paths[] = {KernelPath::best, KernelPath::portable, KernelPath::plain};
    for (KernelPath path : paths)
        for (int M : step_lengths())
            for (bool signs : {true, false})
                for (int form = 0; form < 3; ++form) {
                    const bool in_place = form != 1, keep = form != 2;
                    const std::vector<double> u0 = margins(M, M + 3), x = margins(M, 7);
                    std::vector<double> t(M);
                    for (int i = 0; i < M; ++i) t[i] = i % 3 ? 1.0 : signs ? -1.0 : 0.0;
                    const double delta = -0.375;
                    std::vector<double> up = u0, op(M), fgp(M), fcp(M);
                    double gp = 0, cp = 0;
                    plain::update_margins(x.data(), t.data(), delta, M, up.data(), op.data());
                    plain::refresh_column(x.data(), t.data(), op.data(), M, &gp, &cp);
                    plain::derivative_factors(t.data(), op.data(), M, fgp.data(), fcp.data());

                    std::vector<double> u_in = u0, u = in_place ? u0 : std::vector<double>(M, kInf);
                    std::vector<double> o(M, kInf), fg(M, kInf), fc(M, kInf);
                    double g = 0, c = 0;
                    set_kernel_path(path);
                    search_step(x.data(), t.data(), signs && M >= 2, delta, M,
                                in_place ? u.data() : u_in.data(), u.data(), o.data(),
                                keep ? fg.data() : nullptr, keep ? fc.data() : nullptr, &g, &c);
                    set_kernel_path(KernelPath::best);
                    const std::string where = "path " + std::to_string(static_cast<int>(path)) +
                                              " M " + std::to_string(M) + " signs " +
                                              std::to_string(signs) + " form " +
                                              std::to_string(form);
                    for (int i = 0; i < M; ++i) {
                        ASSERT_TRUE(same_bits(u[i], up[i]) && same_bits(o[i], op[i]))
                            << where << " " << i;
                        ASSERT_TRUE(keep ? same_bits(fg[i], fgp[i]) && same_bits(fc[i], fcp[i])
                                         : fg[i] == kInf && fc[i] == kInf)
                            << where << " " << i;
                        ASSERT_TRUE(in_place || same_bits(u_in[i], u0[i])) << where << " " << i;
                    }
                    EXPECT_TRUE(same_bits(g, gp) && same_bits(c, cp)) << where;
                }
}

// Ordinary margins throughout, or with one margin past the range where the
// odds take the exponent add (at the first pattern, in the middle, in the
// last whole group of four, in the tail) or one that overflows the odds: the
// step's bits in every case, since the fast form notices such a margin only
// at its end and then makes the odds and sums again.
TEST(Kernels, SearchStepMatchesThePlainLoopWithOrWithoutAnExtremeMargin) {
    for (int M : {9, 37, 64, 131, 1003})
        for (int at : {-1, 0, M / 2, M / 4 * 4 - 1, M - 1})
            for (double extreme : {704.25, -704.25, 709.9, -745.1, 800.0})
                for (bool keep : {true, false}) {
                    Lcg rng{static_cast<std::uint64_t>(M * 7 + at + 11)};
                    std::vector<double> u0(M), x(M), t(M);
                    for (int i = 0; i < M; ++i) {
                        u0[i] = rng.next() * 30.0;
                        x[i] = rng.next() * 2.0;
                        t[i] = i % 3 ? 1.0 : -1.0;
                    }
                    if (at >= 0) {
                        u0[at] = extreme;
                        x[at] = 0.0;  // the extreme margin stays as it is
                    }
                    const double delta = 0.625;
                    std::vector<double> up = u0, op(M), fgp(M), fcp(M);
                    double gp = 0, cp = 0;
                    plain::update_margins(x.data(), t.data(), delta, M, up.data(), op.data());
                    plain::refresh_column(x.data(), t.data(), op.data(), M, &gp, &cp);
                    plain::derivative_factors(t.data(), op.data(), M, fgp.data(), fcp.data());
                    for (bool signs : {true, false}) {
                        std::vector<double> u = u0, o(M, kInf), fg(M, kInf), fc(M, kInf);
                        double g = 0, c = 0;
                        search_step(x.data(), t.data(), signs, delta, M, u.data(), u.data(),
                                    o.data(), keep ? fg.data() : nullptr,
                                    keep ? fc.data() : nullptr, &g, &c);
                        const std::string where = "M " + std::to_string(M) + " at " +
                                                  std::to_string(at) + " u " +
                                                  std::to_string(extreme) + " signs " +
                                                  std::to_string(signs);
                        for (int i = 0; i < M; ++i) {
                            ASSERT_TRUE(same_bits(u[i], up[i]) && same_bits(o[i], op[i]))
                                << where << " " << i;
                            ASSERT_TRUE(!keep ||
                                        (same_bits(fg[i], fgp[i]) && same_bits(fc[i], fcp[i])))
                                << where << " " << i;
                        }
                        EXPECT_TRUE(same_bits(g, gp) && same_bits(c, cp)) << where;
                    }
                }
}

TEST(Kernels, RefreshesMatchThePlainSumsForAnyColumnCount) {
    for (KernelPath path : kFastPaths)
        for (int M : {0, 1, 2, 3, 5, 8, 17, 300}) {
            const int P = 26;  // blocks of 8 and a partial one; more than a copy by rows holds
            std::vector<double> X(static_cast<std::size_t>(M) * P), t(M), odds(M);
            Lcg rng{static_cast<std::uint64_t>(M) + 5};
            for (double& v : X) v = rng.next() * 3.0;
            for (int i = 0; i < M; ++i) {
                t[i] = i % 2 ? 1.0 : -1.0;
                odds[i] = i % 5 == 2 ? kInf : std::exp(rng.next() * 30.0);
            }
            std::vector<const double*> column(P);
            for (int k = 0; k < P; ++k) column[k] = X.data() + static_cast<std::size_t>(k) * M;
            std::vector<double> fgp(M), fcp(M), fgf(M), fcf(M);
            plain::derivative_factors(t.data(), odds.data(), M, fgp.data(), fcp.data());
            set_kernel_path(path);
            derivative_factors(t.data(), odds.data(), M, fgf.data(), fcf.data());
            set_kernel_path(KernelPath::best);
            for (int i = 0; i < M; ++i)
                ASSERT_TRUE(same_bits(fgf[i], fgp[i]) && same_bits(fcf[i], fcp[i])) << M << " " << i;

            // Every count of columns 1..P, the columns in a scattered order.
            for (int n = 1; n <= P; ++n) {
                std::vector<std::int32_t> idx(n);
                for (int j = 0; j < n; ++j) idx[j] = (j * 5 + n) % P;
                std::vector<double> gp(P, -1), cp(P, -1), gf(P, -1), cf(P, -1);
                plain::refresh_columns(column.data(), idx.data(), n, M, fgp.data(), fcp.data(),
                                       gp.data(), cp.data());
                set_kernel_path(path);
                refresh_columns(column.data(), idx.data(), n, M, fgp.data(), fcp.data(), gf.data(),
                                cf.data());
                set_kernel_path(KernelPath::best);
                for (int k = 0; k < P; ++k)
                    ASSERT_TRUE(same_bits(gf[k], gp[k]) && same_bits(cf[k], cp[k]))
                        << M << " " << n << " " << k;
                // grad alone: the same bits, and no curv written; the curv of
                // any one of them by column_curvature.
                std::vector<double> ga(P, -1);
                set_kernel_path(path);
                refresh_columns(column.data(), idx.data(), n, M, fgp.data(), fcp.data(), ga.data(),
                                nullptr);
                const double c_one = column_curvature(column[idx[n - 1]], M, fcp.data());
                set_kernel_path(KernelPath::best);
                for (int k = 0; k < P; ++k)
                    ASSERT_TRUE(same_bits(ga[k], gp[k])) << "grad alone " << M << " " << n << " " << k;
                ASSERT_TRUE(same_bits(c_one, cp[idx[n - 1]])) << "column_curvature " << M << " " << n;
                // The same columns from their copy by rows.
                if (n > kPackedColumns) continue;
                std::vector<double> packed(static_cast<std::size_t>(M) * packed_stride(n) + 1,
                                           kInf);
                pack_rows(column.data(), idx.data(), n, M, packed.data());
                std::vector<double> gk(P, -1), ck(P, -1);
                set_kernel_path(path);
                refresh_packed(packed.data(), idx.data(), n, M, fgp.data(), fcp.data(), gk.data(),
                               ck.data());
                set_kernel_path(KernelPath::best);
                for (int k = 0; k < P; ++k)
                    ASSERT_TRUE(same_bits(gk[k], gp[k]) && same_bits(ck[k], cp[k]))
                        << "packed " << M << " " << n << " " << k;
                EXPECT_EQ(packed.back(), kInf);  // nothing written past the copy
            }
            for (int k = 0; k < P; ++k) {
                double gp, cp, gf, cf;
                plain::refresh_column(column[k], t.data(), odds.data(), M, &gp, &cp);
                set_kernel_path(path);
                refresh_column(column[k], t.data(), odds.data(), M, &gf, &cf);
                set_kernel_path(KernelPath::best);
                ASSERT_TRUE(same_bits(gf, gp) && same_bits(cf, cp)) << M << " " << k;
            }
        }
}

namespace {

constexpr double kUnset = -12345.0;

// The columns of a Gram test: values of widely spread magnitudes, so that a
// sum added in another order shows.
struct GramData {
    int M, P;
    std::vector<double> X, c;
    std::vector<const double*> column;
    GramData(int M_, int P_) : M(M_), P(P_), X(static_cast<std::size_t>(M_) * P_), c(M_), column(P_) {
        Lcg rng{static_cast<std::uint64_t>(M) + 11};
        for (double& v : X) v = rng.next() * std::exp(rng.next() * 20.0);
        for (double& v : c) v = 0.25 * std::exp(rng.next() * 10.0);
        for (int k = 0; k < P; ++k) column[k] = X.data() + static_cast<std::size_t>(k) * M;
    }
};

// weighted_gram_rows on `path` for n columns, its rows split at each of
// `splits` between two calls, against the plain sums: the same bits for
// every element, and nothing written above the diagonal or outside the rows
// asked for.
void expect_gram_of_plain(KernelPath path, const GramData& d, int n, const std::vector<int>& splits) {
    const int M = d.M;
    std::vector<std::int32_t> idx(n);
    for (int j = 0; j < n; ++j) idx[j] = (j * 7 + n) % d.P;
    const auto size = static_cast<std::size_t>(n) * n;
    std::vector<double> ref(size, kUnset), scratch(kGramRows * M);
    plain::weighted_gram_rows(d.column.data(), idx.data(), n, 0, n, M, d.c.data(), ref.data(),
                              scratch.data());
    for (int split : splits) {
        std::vector<double> H(size, kUnset);
        set_kernel_path(path);
        weighted_gram_rows(d.column.data(), idx.data(), n, 0, split, M, d.c.data(), H.data(),
                           scratch.data());
        const std::vector<double> first = H;
        weighted_gram_rows(d.column.data(), idx.data(), n, split, n, M, d.c.data(), H.data(),
                           scratch.data());
        set_kernel_path(KernelPath::best);
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) {
                const std::size_t e = static_cast<std::size_t>(a) * n + b;
                if (b > a) {
                    ASSERT_EQ(H[e], kUnset) << M << " " << n << " " << a << " " << b;
                    continue;
                }
                ASSERT_TRUE(same_bits(H[e], ref[e]))
                    << M << " n " << n << " split " << split << " (" << a << ", " << b << ") "
                    << H[e] << " " << ref[e];
                if (a >= split) {
                    ASSERT_EQ(first[e], kUnset) << M << " " << n;
                }
            }
    }
}

}  // namespace

// The lower triangle of X' C X: every fast path gives the plain sums' bits
// for every element, whatever the tile remainders (rows, columns, M mod 4)
// and wherever the rows are split between callers.
TEST(Kernels, WeightedGramMatchesThePlainSumsForAnySplitOfTheRows) {
    for (KernelPath path : kFastPaths)
        for (int M : {0, 1, 2, 3, 4, 5, 7, 8, 17, 131, 301}) {
            const GramData d(M, 71);
            // Every remainder of tiles up to n = 13, and two larger systems.
            for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 33, 70}) {
                std::vector<int> splits(n + 1);
                for (int split = 0; split <= n; ++split) splits[split] = split;
                expect_gram_of_plain(path, d, n, splits);
            }
            // The plain sums are the documented order: four partial sums by
            // pattern index mod 4, the last M mod 4 patterns in the first.
            if (M == 0) continue;
            std::vector<double> H(4, kUnset), scratch(kGramRows * M);
            const std::int32_t two[2] = {3, 9};
            plain::weighted_gram_rows(d.column.data(), two, 2, 0, 2, M, d.c.data(), H.data(),
                                      scratch.data());
            double p[4] = {0, 0, 0, 0};
            for (int i = 0; i < M; ++i) {
                const double y = d.column[9][i] * d.c[i];
                const int lane = i < M - M % 4 ? i % 4 : 0;
                p[lane] = y * d.column[3][i] + p[lane];
            }
            EXPECT_TRUE(same_bits(H[2], (p[0] + p[1]) + (p[2] + p[3]))) << M;
        }
}

// Columns too long for the cache go through the patterns in chunks, groups
// of row blocks at a time: 140 columns of 14303 patterns take two groups and
// more than a hundred chunks, the last with M mod 4 patterns left over.
TEST(Kernels, WeightedGramOfLongColumnsMatchesThePlainSums) {
    const GramData d(14303, 150);
    for (KernelPath path : kFastPaths) expect_gram_of_plain(path, d, 140, {0, 5, 70, 137, 140});
}

TEST(Kernels, ThreadedKernelsMatchOneThread) {
    // Large enough that both kernels split their work over the pool.
    const int M = 40001, P = 37;
    std::vector<double> X(static_cast<std::size_t>(M) * P), t(M);
    Lcg rng{3};
    for (double& v : X) v = rng.next();
    for (int i = 0; i < M; ++i) t[i] = i % 2 ? 1.0 : -1.0;
    std::vector<const double*> column(P);
    std::vector<std::int32_t> idx(P);
    for (int k = 0; k < P; ++k) {
        column[k] = X.data() + static_cast<std::size_t>(k) * M;
        idx[k] = k;
    }
    const std::vector<double> u0 = margins(M, 8);
    // 5 threads, more than the CPUs that the tests may be given (the pool
    // then sleeps while it waits), and 3, which on three CPUs or more runs
    // the search step as a pipeline: workers make blocks, the caller sums.
    for (int threads : {5, 3}) {
        SCOPED_TRACE(threads);
        ScopedThreadPool pool(threads);
        ASSERT_NE(pool.pool, nullptr);
        if (threads <= allowed_cpu_count()) {
            EXPECT_TRUE(pool_has_own_cpus(pool.pool));
        }
        std::vector<double> u1 = u0, o1(M), uN = u0, oN(M);
        update_margins(column[1], t.data(), -0.5, M, u1.data(), o1.data());
        update_margins(column[1], t.data(), -0.5, M, uN.data(), oN.data(), pool.pool);
        for (int i = 0; i < M; ++i)
            ASSERT_TRUE(same_bits(uN[i], u1[i]) && same_bits(oN[i], o1[i])) << i;

        // A search step, both forms: margins and products made on the
        // workers, the sums on the caller.
        for (bool signs : {false, true}) {
            std::vector<double> us1 = u0, os1(M), usN = u0, osN(M), scratch_g(M), scratch_c(M);
            double g1s, c1s, gNs, cNs;
            auto step = signs ? update_margins_and_refresh_signs : update_margins_and_refresh;
            step(column[2], t.data(), 0.25, M, us1.data(), os1.data(), &g1s, &c1s, nullptr,
                 nullptr, nullptr);
            step(column[2], t.data(), 0.25, M, usN.data(), osN.data(), &gNs, &cNs, pool.pool,
                 scratch_g.data(), scratch_c.data());
            for (int i = 0; i < M; ++i)
                ASSERT_TRUE(same_bits(usN[i], us1[i]) && same_bits(osN[i], os1[i])) << i;
            EXPECT_TRUE(same_bits(gNs, g1s) && same_bits(cNs, c1s)) << signs;

            // The step that keeps its factors, from a second array of margins.
            std::vector<double> uk(M), ok(M), fgk(M), fck(M), fg1(M), fc1(M);
            double gk, ck;
            search_step(column[2], t.data(), signs, 0.25, M, u0.data(), uk.data(), ok.data(),
                        fgk.data(), fck.data(), &gk, &ck, pool.pool);
            derivative_factors(t.data(), os1.data(), M, fg1.data(), fc1.data());
            for (int i = 0; i < M; ++i) {
                ASSERT_TRUE(same_bits(uk[i], us1[i]) && same_bits(ok[i], os1[i])) << i;
                ASSERT_TRUE(same_bits(fgk[i], fg1[i]) && same_bits(fck[i], fc1[i])) << i;
            }
            EXPECT_TRUE(same_bits(gk, g1s) && same_bits(ck, c1s)) << signs;
        }

        std::vector<double> fg(M), fc(M), g1(P), c1(P), gN(P), cN(P);
        derivative_factors(t.data(), o1.data(), M, fg.data(), fc.data());
        refresh_columns(column.data(), idx.data(), P, M, fg.data(), fc.data(), g1.data(),
                        c1.data());
        refresh_columns(column.data(), idx.data(), P, M, fg.data(), fc.data(), gN.data(),
                        cN.data(), pool.pool);
        for (int k = 0; k < P; ++k)
            ASSERT_TRUE(same_bits(gN[k], g1[k]) && same_bits(cN[k], c1[k])) << k;
    }
}

TEST(ThreadPool, CountFromTheEnvironment) {
    setenv("TARNFIT_NUM_THREADS", "3", 1);
    EXPECT_EQ(fit_thread_count(), 3);
    setenv("TARNFIT_NUM_THREADS", "1", 1);
    EXPECT_EQ(fit_thread_count(), 1);
    EXPECT_EQ(start_thread_pool(1), nullptr);  // 1: no threads at all
    for (const char* bad : {"0", "-2", "many", ""}) {
        setenv("TARNFIT_NUM_THREADS", bad, 1);
        const int n = fit_thread_count();
        EXPECT_GE(n, 1) << bad;
        EXPECT_LE(n, 8) << bad;
    }
    unsetenv("TARNFIT_NUM_THREADS");
}

TEST(ThreadPool, CpuQuotaFromCgroupText) {
    struct Case {
        const char* text;
        int cpus;
    } cases[] = {{"max 100000\n", 0},      {"max 100000", 0},      {"200000 100000\n", 2},
                 {"150000 100000\n", 2},   {"50000 100000\n", 1}, {"1000 100000", 1},
                 {"400000 100000", 4},     {"", 0},                {"100000", 0},
                 {"-5 100000", 0},         {"100000 0", 0},        {"abc 100000", 0},
                 {"100000 100000 x", 0}};
    for (const Case& c : cases) EXPECT_EQ(cpu_quota_cpus(c.text), c.cpus) << '"' << c.text << '"';
    EXPECT_EQ(cpu_quota_cpus(nullptr), 0);
}

#if defined(__linux__)
// Restricts the process to its first `n` allowed CPUs for one scope.
struct AffinityMask {
    cpu_set_t saved;
    bool ok = false;
    explicit AffinityMask(int n) {
        if (sched_getaffinity(0, sizeof saved, &saved) != 0) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c)
            if (CPU_ISSET(c, &saved)) {
                CPU_SET(c, &set);
                ++taken;
            }
        ok = sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~AffinityMask() {
        if (ok) sched_setaffinity(0, sizeof saved, &saved);
    }
};

int allowed_now() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

TEST(ThreadPool, CountFollowsTheAffinityMask) {
    unsetenv("TARNFIT_NUM_THREADS");
    const int all = allowed_now();
    ASSERT_GE(all, 1);
    EXPECT_LE(allowed_cpu_count(), all);
    EXPECT_LE(fit_thread_count(), 8);
    for (int n : {1, 2, 3}) {
        if (n > all) break;
        AffinityMask mask(n);
        ASSERT_TRUE(mask.ok);
        // A CPU quota can only lower the count.
        EXPECT_GE(allowed_cpu_count(), 1) << n;
        EXPECT_LE(allowed_cpu_count(), n) << n;
        EXPECT_EQ(fit_thread_count(), allowed_cpu_count()) << n;
        setenv("TARNFIT_NUM_THREADS", "4", 1);  // still overrides
        EXPECT_EQ(fit_thread_count(), 4) << n;
        unsetenv("TARNFIT_NUM_THREADS");
    }
    EXPECT_EQ(allowed_now(), all);  // the mask is back
}

// A pool with more threads than CPUs (its threads sleep rather than spin)
// still runs every part of every run, and the results are those of one
// thread.
TEST(ThreadPool, MoreThreadsThanCpusRunEveryPart) {
    AffinityMask mask(1);
    ASSERT_TRUE(mask.ok);
    ScopedThreadPool pool(4);
    ASSERT_NE(pool.pool, nullptr);
    struct Runs {
        std::atomic<int> calls{0};
        int seen[4] = {0, 0, 0, 0};
    } runs;
    for (int r = 0; r < 2000; ++r)
        pool_run(pool.pool, 4, [](void* data, int part, int parts) {
            auto& d = *static_cast<Runs*>(data);
            d.seen[part] += parts == 4 ? 1 : 100000;
            d.calls.fetch_add(1);
        }, &runs);
    EXPECT_EQ(runs.calls.load(), 8000);
    for (int part = 0; part < 4; ++part) EXPECT_EQ(runs.seen[part], 2000) << part;

    const int M = 40001;
    std::vector<double> x(M), t(M), scratch_g(M), scratch_c(M);
    Lcg rng{17};
    for (int i = 0; i < M; ++i) {
        x[i] = rng.next();
        t[i] = i % 3 ? 1.0 : -1.0;
    }
    const std::vector<double> u0 = margins(M, 4);
    std::vector<double> u1 = u0, o1(M), uN = u0, oN(M);
    double g1, c1, gN, cN;
    update_margins_and_refresh(x.data(), t.data(), 0.5, M, u1.data(), o1.data(), &g1, &c1);
    update_margins_and_refresh(x.data(), t.data(), 0.5, M, uN.data(), oN.data(), &gN, &cN,
                               pool.pool, scratch_g.data(), scratch_c.data());
    for (int i = 0; i < M; ++i)
        ASSERT_TRUE(same_bits(uN[i], u1[i]) && same_bits(oN[i], o1[i])) << i;
    EXPECT_TRUE(same_bits(gN, g1) && same_bits(cN, c1));
}
#endif

// ---- whole fits -------------------------------------------------------------

Data bundled(const char* name) {
    CsvData c;
    std::string error;
    EXPECT_TRUE(read_csv_data(std::string(TARNFIT_DATA_DIR) + "/" + name, c, error)) << error;
    Data d;
    d.M = c.M;
    d.P = c.P;
    d.X = std::move(c.X);
    d.T = std::move(c.T);
    return d;
}

// Wide enough (M P > 2^20) that run_fit starts its threads; a strong signal
// on two of the features, and at TOL 1e-3 the fit converges.
Data wide_fixture() {
    const int M = 150, P = 7200;
    Data d;
    d.M = M;
    d.P = P;
    d.X.resize(static_cast<std::size_t>(M) * P);
    Lcg rng{42};
    for (int i = 0; i < M; ++i) d.X[i] = 1.0;
    for (std::size_t e = M; e < d.X.size(); ++e) d.X[e] = rng.next();
    d.T.resize(M);
    for (int i = 0; i < M; ++i) {
        const double z = 3.0 * d.X[M + i] - 2.0 * d.X[2 * M + i] + 0.8 * rng.next();
        d.T[i] = z > 0 ? 1.0 : 0.0;
    }
    return d;
}

void expect_same_fit(const Outcome& a, const Outcome& b, const std::string& what) {
    EXPECT_EQ(a.passes, b.passes) << what;
    EXPECT_EQ(a.epochs, b.epochs) << what;
    EXPECT_EQ(a.N, b.N) << what;
    EXPECT_EQ(a.converged, b.converged) << what;
    EXPECT_TRUE(same_bits(a.lambda, b.lambda)) << what;
    EXPECT_TRUE(same_bits(a.Q, b.Q)) << what;
    EXPECT_TRUE(same_bits(a.E_w, b.E_w)) << what;
    EXPECT_EQ(a.progress, b.progress) << what;
    ASSERT_EQ(a.alpha.size(), b.alpha.size());
    for (std::size_t k = 0; k < a.alpha.size(); ++k)
        ASSERT_TRUE(same_bits(a.alpha[k], b.alpha[k])) << what << " weight " << k;
}

TEST(WholeFit, IdenticalWithEveryKernelPathAndThreadCount) {
    struct Case {
        const char* name;
        Data data;
        double TOL;
        bool converges;
    };
    const Case cases[] = {
        {"sonar", bundled("sonar.csv.gz"), 1e-6, false},            // reaches the pass limit
        {"all_bcrabl", bundled("all_bcrabl.csv.gz"), 1e-6, false},  // wide: threads start
        {"wide", wide_fixture(), 1e-3, true},
    };
    for (const Case& c : cases) {
        Outcome reference;
        {
            Setting plain(KernelPath::plain, 1);
            reference = fit(c.data, c.TOL);
        }
        EXPECT_EQ(reference.converged, c.converges) << c.name;
        struct Run {
            KernelPath path;
            int threads;
            const char* what;
        } runs[] = {{KernelPath::best, 1, "best, 1 thread"},
                    {KernelPath::portable, 1, "portable, 1 thread"},
                    {KernelPath::best, 4, "best, 4 threads"},
                    {KernelPath::portable, 3, "portable, 3 threads"}};
        for (const Run& r : runs) {
            Setting setting(r.path, r.threads);
            expect_same_fit(fit(c.data, c.TOL), reference, std::string(c.name) + ", " + r.what);
        }
    }
}

}  // namespace
}  // namespace tarnfit::testing
