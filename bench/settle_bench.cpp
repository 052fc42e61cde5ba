// tarnfit-bench --settle [--unlimited] [--runs R] [NAME...]
//
// Every bundled set (and two synthetic ones), standardized on the whole set
// (each feature minus its mean over its population standard deviation),
// fitted at TOL 1e-6 by the pass-limited loop (run_fit) and by the settled
// driver (settle_fit): the median time of R interleaved runs of each (5 by
// default), the outcome of each, and where both converge how far apart
// their weights and lambda are.  --unlimited also runs the loop with its
// pass limit raised to 10^6 wherever the default stops at 10000 passes, and
// compares the settled fit with that.  Exits with status 1 if the settled
// fit's bits differ between one thread and the default count.
#include "bench/settle_bench.h"

#include "bench/bench_data.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/csv_data.h"
#include "fit/method/fit_state.h"
#include "fit/method/run_fit.h"
#include "fit/settle/settle.h"

namespace tarnfit_bench {

namespace {

using namespace tarnfit;
using Clock = std::chrono::steady_clock;

// One dataset and its name. X holds M times P values with column k starting at k * M, so pattern i
// of feature k is X[k * M + i]. The fits read X and T through raw pointers, so a Set has to stay
// alive and unresized while one runs.
struct Set {
    std::string name;
    std::int32_t M = 0, P = 0;
    std::vector<double> X, T;  // by columns, the bias column first
    std::int32_t loop_N = -1;  // N where the loop without a pass limit converges, if known
};

// Works in place and skips column 0, so the bias stays at ones.
void standardize(Set& d) { tarnfit_bench_data::standardize_columns(d.M, d.P, d.X); }


// iid normal features; a logistic model with 10 true weights of +-1.
Set synthetic(std::int32_t M, std::int32_t P) {
    Set d;
    d.name = "synth_" + std::to_string(M) + "x" + std::to_string(P);
    d.M = M;
    d.P = P;
    d.X.resize(static_cast<std::size_t>(M) * P);
    // One generator supplies the features first and the targets after them, so adding, removing or
    // reordering a draw changes every number that follows it.
    tarnfit_bench_data::Rng rng{20261222};
    std::fill(d.X.begin(), d.X.begin() + M, 1.0);
    for (std::size_t e = M; e < d.X.size(); ++e) d.X[e] = rng.normal();
    d.T.resize(M);
    for (std::int32_t i = 0; i < M; ++i) {
        // The intercept is 0.25; odd features add their value and even ones subtract it. With P
        // below 11 there are fewer than 10 true weights.
        double z = 0.25;
        for (std::int32_t k = 1; k <= 10 && k < P; ++k)
            z += (k % 2 ? 1.0 : -1.0) * d.X[static_cast<std::size_t>(k) * M + i];
        // The target is 1 with probability 1 / (1 + exp(-z)): z = 0.25 gives about 0.56.
        d.T[i] = rng.uniform() < 1.0 / (1.0 + std::exp(-z)) ? 1.0 : 0.0;
    }
    return d;
}

// What is kept of one fit once its state and working storage are gone.
struct Run {
    double seconds = 0.0;
    std::vector<double> alpha;
    double lambda = 0.0, Q = 0.0;
    std::int32_t N = 0, passes = 0, epochs = 0;
    FitStop stopped = FitStop::limit;
};

// Runs one fit from zero weights in storage of its own, so no run starts from another's result.
// Both drivers get the same set-up, and settle picks between them.
Run fit(const Set& d, bool settle, std::int32_t max_passes = kMaxPasses) {
    Run r;
    // The fit works on this vector through the pointer given to init_fit_state, so it is sized
    // first and not resized afterwards.
    r.alpha.assign(static_cast<std::size_t>(d.P), 0.0);
    // The state points into this block, which therefore has to outlive the run.
    std::vector<unsigned char> block(fit_storage_bytes(d.M, d.P));
    FitState s;
    init_fit_state(s, d.X.data(), d.M, d.P, d.T.data(), 1e-6, r.alpha.data(),
                   fit_storage_in_block(block.data(), d.M, d.P));
    // Set after init_fit_state, so that this limit is the one in force when the driver starts.
    s.max_passes = max_passes;
    // The clock starts here to leave allocation and set-up out of the time.
    const auto t0 = Clock::now();
    if (settle)
        settle_fit(s);
    else
        run_fit(s);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.lambda = s.lambda;
    r.Q = s.Q;
    r.N = s.N;
    r.passes = s.passes;
    r.epochs = s.epoch - 1;
    r.stopped = s.stopped;
    return r;
}

std::string format_time(double s) {
    char buf[32];
    if (s >= 1.0)
        std::snprintf(buf, sizeof buf, "%7.2f s ", s);
    else if (s >= 1e-3)
        std::snprintf(buf, sizeof buf, "%7.1f ms", s * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%7.1f us", s * 1e6);
    return buf;
}

// Sorts its own copy, leaving the caller's times in run order. v must not be empty; an even count
// gives the upper middle value, so four times give the third smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The largest relative difference of the weights (both zero counts as 0;
// one zero as 1) and whether the supports are the same.
double weight_gap(const Run& a, const Run& b, bool& same_support) {
    double worst = 0.0;
    same_support = true;
    for (std::size_t k = 0; k < a.alpha.size(); ++k) {
        const double x = a.alpha[k], y = b.alpha[k];
        // The bias is left out of the support comparison, though its difference still counts
        // towards the worst one.
        if (k > 0 && (x == 0.0) != (y == 0.0)) same_support = false;
        // Dividing by the larger magnitude makes the measure symmetric: 0.5 against 0.4 gives 0.2,
        // and opposite signs can reach 2. The test on m keeps two zeros from dividing 0 by 0.
        const double m = std::fmax(std::fabs(x), std::fabs(y));
        if (m > 0.0) worst = std::fmax(worst, std::fabs(x - y) / m);
    }
    return worst;
}

// Compares bytes rather than values, so 0.0 and -0.0 count as different. The sizes are compared
// first, which keeps memcmp inside both vectors.
bool same_bits(const Run& a, const Run& b) {
    return a.alpha.size() == b.alpha.size() &&
           std::memcmp(a.alpha.data(), b.alpha.data(), a.alpha.size() * sizeof(double)) == 0 &&
           std::memcmp(&a.lambda, &b.lambda, sizeof a.lambda) == 0 && a.passes == b.passes;
}

}  // namespace

// Returns 2 for a bad option, 1 for a set that cannot be read or for differing bits, and 0
// otherwise.
int settle_bench_main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a row as soon as it is measured
    bool unlimited = false;
    int runs = 5;
    std::vector<std::string> names;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--unlimited") {
            unlimited = true;
        } else if (arg == "--runs" && a + 1 < argc) {
            // At least one run, since the medians and the comparisons below need a result; text
            // that is not a number also ends up as 1. A final --runs without a value falls through
            // to the usage message.
            runs = std::max(1, std::atoi(argv[++a]));
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "usage: tarnfit-bench --settle [--unlimited] [--runs R] [NAME...]\n");
            return 2;
        } else {
            names.push_back(arg);
        }
    }
    auto wanted = [&](const std::string& name) {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    };

    std::vector<Set> sets;
    const std::pair<const char*, std::int32_t> bundled[] = {
        {"all_bcrabl", -1}, {"breast_cancer", 15}, {"ionosphere", -1}, {"sonar", -1}, {"spam", 54}};
    for (const auto& [name, loop_N] : bundled) {
        if (!wanted(name)) continue;
        CsvData c;
        std::string error;
        if (!read_csv_data(std::string(TARNFIT_DATA_DIR) + "/" + name + ".csv.gz", c, error)) {
            std::fprintf(stderr, "tarnfit-bench: %s\n", error.c_str());
            return 1;
        }
        Set d;
        d.name = name;
        d.M = c.M;
        d.P = c.P;
        d.X = std::move(c.X);
        d.T = std::move(c.T);
        d.loop_N = loop_N;
        sets.push_back(std::move(d));
    }
    for (auto [M, P] : {std::pair{1000, 100}, std::pair{2000, 2000}}) {
        // The set is made before its name is tested because synthetic builds the name.
        Set d = synthetic(M, P);
        if (wanted(d.name)) sets.push_back(std::move(d));
    }
    // Done once per set, before any fit: from here on the sets are only read.
    for (Set& d : sets) standardize(d);

    std::printf("Settled driver against the pass-limited loop: standardized data, TOL 1e-6, "
                "median of %d interleaved runs\n",
                runs);
    std::printf("%-16s %6s %6s | %-10s %6s %4s %4s %-9s | %-10s %6s %4s %4s %-9s | %8s | %9s %9s %7s | %s\n",
                "dataset", "M", "P", "passes", "passes", "ep", "N", "stopped", "settle", "steps",
                "ep", "N", "stopped", "settle/", "weights", "lambda", "support", "bits");
    std::printf("%-16s %6s %6s | %-10s %6s %4s %4s %-9s | %-10s %6s %4s %4s %-9s | %8s | %9s %9s %7s | %s\n",
                "", "", "", "time", "", "", "", "", "time", "", "", "", "", "passes", "rel diff",
                "rel diff", "", "1t = Nt");
    bool all_identical = true;
    for (const Set& d : sets) {
        std::vector<double> t_loop, t_settle;
        Run loop, settled;
        for (int r = 0; r < runs; ++r) {
            // Alternating the two drivers spreads any drift in the machine's speed over both. Only
            // the times are collected; the outcomes shown are those of the last run.
            loop = fit(d, false);
            settled = fit(d, true);
            t_loop.push_back(loop.seconds);
            t_settle.push_back(settled.seconds);
        }
        const char* env = std::getenv("TARNFIT_NUM_THREADS");
        // Copied because setenv may invalidate the pointer from getenv; env itself is only tested
        // for null afterwards.
        const std::string saved = env != nullptr ? env : "";
        setenv("TARNFIT_NUM_THREADS", "1", 1);
        const Run one = fit(d, true);
        // Puts the caller's setting back before the next set is timed, telling an unset variable
        // from an empty one.
        if (env != nullptr)
            setenv("TARNFIT_NUM_THREADS", saved.c_str(), 1);
        else
            unsetenv("TARNFIT_NUM_THREADS");
        const bool identical = same_bits(one, settled);
        // A mismatch does not end the table; it is remembered for the exit status.
        all_identical = all_identical && identical;

        const double a = median(t_loop), b = median(t_settle);
        // The dashes have the widths of the values they stand in for, 9, 9 and 7 characters, so
        // the columns stay aligned.
        std::string gap = "        -", lgap = "        -", support = "      -";
        if (loop.stopped == FitStop::converged && settled.stopped == FitStop::converged) {
            bool same = false;
            char buf[32];
            // weight_gap also sets same, which the support column reads below.
            std::snprintf(buf, sizeof buf, "%9.2g", weight_gap(loop, settled, same));
            gap = buf;
            std::snprintf(buf, sizeof buf, "%9.2g",
                          std::fabs(loop.lambda - settled.lambda) / loop.lambda);
            lgap = buf;
            support = same ? "   same" : "differs";
        }
        // The ratio is settled time over loop time, so below 1 the settled driver is faster: 20 ms
        // against 80 ms prints 0.25x.
        std::printf("%-16s %6d %6d | %s %6d %4d %4d %-9s | %s %6d %4d %4d %-9s | %7.2fx | %s %s %s | %s\n",
                    d.name.c_str(), d.M, d.P, format_time(a).c_str(), loop.passes, loop.epochs,
                    loop.N, fit_stop_name(loop.stopped), format_time(b).c_str(), settled.passes,
                    settled.epochs, settled.N, fit_stop_name(settled.stopped), b / a, gap.c_str(),
                    lgap.c_str(), support.c_str(), identical ? "identical" : "DIFFER");
        if (d.loop_N >= 0)
            std::printf("%-16s the loop without a pass limit: N = %d; settled: N = %d\n", "",
                        d.loop_N, settled.N);
    }

    if (unlimited) {
        std::printf("\nThe loop with its limit raised to 10^6 passes, where 10000 cut it off\n");
        std::printf("%-16s | %10s %8s %5s %4s %-9s | %9s %9s %7s\n", "dataset", "time", "passes",
                    "ep", "N", "stopped", "weights", "lambda", "support");
        for (const Set& d : sets) {
            // Fitted again because the first table keeps no results; this run only tells whether
            // the default limit was reached.
            const Run loop = fit(d, false);
            if (loop.stopped != FitStop::limit) continue;
            // A single run, so its time is not a median.
            const Run raised = fit(d, false, 1000000);
            const Run settled = fit(d, true);
            bool same = false;
            // Computed whether or not the raised run converged, so the gaps are to be read
            // together with its stopped column.
            const double gap = weight_gap(raised, settled, same);
            std::printf("%-16s | %s %8d %5d %4d %-9s | %9.2g %9.2g %7s\n", d.name.c_str(),
                        format_time(raised.seconds).c_str(), raised.passes, raised.epochs,
                        raised.N, fit_stop_name(raised.stopped), gap,
                        std::fabs(raised.lambda - settled.lambda) / raised.lambda,
                        same ? "same" : "differs");
        }
    }
    // Only the thread comparison decides the status; the gaps between the two drivers are just
    // reported.
    return all_identical ? 0 : 1;
}

}  // namespace tarnfit_bench
