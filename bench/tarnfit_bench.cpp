// tarnfit-bench: the fit's speed on the bundled datasets and on synthetic
// data, against the plain one-pattern-at-a-time loops, at one thread and at
// the default thread count; and each kernel's throughput next to this
// machine's measured read bandwidth.
//
//   tarnfit-bench [--quick] [--no-plain] [--no-pinned] [--fits-only | --kernels-only] [NAME...]
//
// NAME picks datasets by name (all_bcrabl, spam, sonar_std, synth_2000x20000,
// ...); NAME_std is NAME with its features standardized.
// Exits with status 1 if any fit's results differ between the plain path,
// the fast kernels (AVX2 and portable) and the thread counts.
// --quick skips the two large synthetic sets; --no-plain skips the slow
// plain runs (the plain column then repeats a fast one: for quick checks);
// --no-pinned skips the fits pinned to 1 and 2 CPUs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "bench/sparse_bench.h"
#include "bench/bench_data.h"
#include "bench/settle_bench.h"
#include "cli/csv_data.h"
#include "fit/method/derivatives.h"
#include "fit/method/fit_state.h"
#include "fit/kernels/kernels.h"
#include "fit/method/run_fit.h"
#include "fit/kernels/thread_pool.h"

namespace {

using namespace tarnfit;
using Clock = std::chrono::steady_clock;
using tarnfit_bench_data::Rng;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- data -------------------------------------------------------------------

struct Dataset {
    std::string name;
    std::int32_t M = 0, P = 0;
    std::vector<double> X, T;  // X by columns, the bias column first
};


// M patterns of P-1 iid standard normal features; the targets follow a
// logistic model with 5 true weights (+-1 on features 1..5) and bias 0.25.
Dataset synthetic(std::int32_t M, std::int32_t P, std::uint64_t seed) {
    Dataset d;
    d.name = "synth_" + std::to_string(M) + "x" + std::to_string(P);
    d.M = M;
    d.P = P;
    d.X.resize(static_cast<std::size_t>(M) * P);
    Rng rng{seed};
    std::fill(d.X.begin(), d.X.begin() + M, 1.0);
    for (std::size_t e = M; e < d.X.size(); ++e) d.X[e] = rng.normal();
    d.T.resize(M);
    for (std::int32_t i = 0; i < M; ++i) {
        double z = 0.25;
        for (int k = 1; k <= 5 && k < P; ++k)
            z += (k % 2 ? 1.0 : -1.0) * d.X[static_cast<std::size_t>(k) * M + i];
        d.T[i] = rng.uniform() < 1.0 / (1.0 + std::exp(-z)) ? 1.0 : 0.0;
    }
    return d;
}

bool load_bundled(const std::string& name, Dataset& d) {
    CsvData c;
    std::string error;
    if (!read_csv_data(std::string(TARNFIT_DATA_DIR) + "/" + name + ".csv.gz", c, error)) {
        std::fprintf(stderr, "tarnfit-bench: %s\n", error.c_str());
        return false;
    }
    d.name = name;
    d.M = c.M;
    d.P = c.P;
    d.X = std::move(c.X);
    d.T = std::move(c.T);
    return true;
}

// The same data with every feature column standardized (mean 0, population
// standard deviation 1; a constant column becomes zeros), named NAME_std.
Dataset standardized(const Dataset& raw) {
    Dataset d = raw;
    d.name = raw.name + "_std";
    tarnfit_bench_data::standardize_columns(d.M, d.P, d.X);
    return d;
}

// ---- whole fits -------------------------------------------------------------

struct FitResult {
    double seconds;
    std::vector<double> alpha;
    double lambda;
    std::int32_t passes, epochs;
};

FitResult timed_fit(const Dataset& d, KernelPath path, int threads) {
    std::vector<double> alpha(d.P);
    std::vector<unsigned char> block(fit_storage_bytes(d.M, d.P));
    FitState s;
    init_fit_state(s, d.X.data(), d.M, d.P, d.T.data(), 1e-6, alpha.data(),
                   fit_storage_in_block(block.data(), d.M, d.P));
    set_kernel_path(path);
    if (threads > 0)
        setenv("TARNFIT_NUM_THREADS", std::to_string(threads).c_str(), 1);
    else
        unsetenv("TARNFIT_NUM_THREADS");  // the default count
    const auto t0 = Clock::now();
    run_fit(s);
    const double secs = seconds_since(t0);
    set_kernel_path(KernelPath::best);
    return {secs, alpha, s.lambda, s.passes, s.epoch - 1};
}

bool same(const FitResult& a, const FitResult& b) {
    return a.passes == b.passes && a.epochs == b.epochs &&
           std::memcmp(&a.lambda, &b.lambda, sizeof a.lambda) == 0 &&
           std::memcmp(a.alpha.data(), b.alpha.data(), a.alpha.size() * sizeof(double)) == 0;
}

std::string fmt_time(double s) {
    char buf[32];
    if (s >= 1.0)
        std::snprintf(buf, sizeof buf, "%.2f s", s);
    else if (s >= 1e-3)
        std::snprintf(buf, sizeof buf, "%.1f ms", s * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.1f us", s * 1e6);
    return buf;
}

// The time of one epoch's sweep over the zero weights (refresh_derivatives(0)
// right after set-up: all weights but the bias), best of a few.
double epoch_sweep_seconds(const Dataset& d, KernelPath path, int threads) {
    std::vector<double> alpha(d.P);
    std::vector<unsigned char> block(fit_storage_bytes(d.M, d.P));
    FitState s;
    init_fit_state(s, d.X.data(), d.M, d.P, d.T.data(), 1e-6, alpha.data(),
                   fit_storage_in_block(block.data(), d.M, d.P));
    set_kernel_path(path);
    ScopedThreadPool pool(threads);
    s.pool = pool.pool;
    double best = 1e300;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = Clock::now();
        refresh_derivatives(s, 0);
        best = std::min(best, seconds_since(t0));
    }
    s.pool = nullptr;
    set_kernel_path(KernelPath::best);
    return best;
}

bool g_skip_plain = false;

// False once any fit differed from the plain path in a single bit.
bool g_all_identical = true;

void run_fits(const std::vector<Dataset>& sets, int default_threads) {
    std::printf("\nWhole fits (TOL 1e-6): plain = one pattern at a time; fast = the kernels\n");
    std::printf("%-18s %6s %6s %6s %4s | %9s %9s %9s | %8s %8s | %9s %9s | %7s %7s | %s\n",
                "dataset", "M", "P", "passes", "ep", "plain 1t", "fast 1t", "fast Nt", "us/pass",
                "us/pass", "sweep 1t", "sweep Nt", "x 1t", "x Nt", "bits");
    std::printf("%-18s %6s %6s %6s %4s | %9s %9s %9s | %8s %8s | %9s %9s | %7s %7s |\n", "", "",
                "", "", "", "", "", "", "plain", "fast 1t", "fast", "fast", "", "");
    double log1 = 0, logN = 0;
    int count = 0;
    for (const Dataset& d : sets) {
        FitResult p = timed_fit(d, g_skip_plain ? KernelPath::best : KernelPath::plain, 1);
        FitResult f1 = timed_fit(d, KernelPath::best, 1);
        FitResult fN = timed_fit(d, KernelPath::best, default_threads);
        // Short fits: best of three runs each.
        if (p.seconds < 1.0) {
            for (int rep = 0; rep < 2; ++rep) {
                const FitResult a = timed_fit(d, KernelPath::best, 1);
                const FitResult b = timed_fit(d, KernelPath::best, default_threads);
                f1.seconds = std::min(f1.seconds, a.seconds);
                fN.seconds = std::min(fN.seconds, b.seconds);
            }
        }
        const FitResult port = timed_fit(d, KernelPath::portable, 1);
        const bool ok = same(p, f1) && same(p, fN) && same(p, port);
        if (!ok) g_all_identical = false;
        const double s1 = epoch_sweep_seconds(d, KernelPath::best, 1);
        const double sN = epoch_sweep_seconds(d, KernelPath::best, default_threads);
        const double x1 = p.seconds / f1.seconds, xN = p.seconds / fN.seconds;
        log1 += std::log(x1);
        logN += std::log(xN);
        ++count;
        std::printf(
            "%-18s %6d %6d %6d %4d | %9s %9s %9s | %8.1f %8.1f | %9s %9s | %6.1fx %6.1fx | %s\n",
            d.name.c_str(), d.M, d.P, p.passes, p.epochs, fmt_time(p.seconds).c_str(),
            fmt_time(f1.seconds).c_str(), fmt_time(fN.seconds).c_str(), p.seconds / p.passes * 1e6,
            f1.seconds / f1.passes * 1e6, fmt_time(s1).c_str(), fmt_time(sN).c_str(), x1, xN,
            ok ? "identical" : "DIFFER");
        std::fflush(stdout);
    }
    if (count > 0)
        std::printf("geometric mean speedup over plain: %.2fx at 1 thread, %.2fx at %d threads\n",
                    std::exp(log1 / count), std::exp(logN / count), default_threads);
}

// ---- fits on fewer CPUs -----------------------------------------------------

#if defined(__linux__)
// Restricts the process to its first n allowed CPUs until destroyed.
struct PinnedCpus {
    cpu_set_t saved;
    bool ok = false;
    explicit PinnedCpus(int n) {
        if (sched_getaffinity(0, sizeof saved, &saved) != 0 || CPU_COUNT(&saved) < n) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c)
            if (CPU_ISSET(c, &saved)) {
                CPU_SET(c, &set);
                ++taken;
            }
        ok = sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~PinnedCpus() {
        if (ok) sched_setaffinity(0, sizeof saved, &saved);
    }
};
#endif

// Each fit pinned to 1 and to 2 CPUs: the default thread count (which must
// follow the mask) against 1 thread, and 4 threads forced on 1 CPU (a pool
// larger than its CPUs, whose threads must sleep rather than spin).  Ratios
// of median times of three interleaved runs; the goal is 1.1x or less.
void run_pinned(const std::vector<Dataset>& sets) {
#if defined(__linux__)
    std::printf("\nFits pinned to fewer CPUs (fast kernels; time over the time at 1 thread, "
                "median of 3)\n");
    std::printf("%-18s %6s %6s | %10s %10s | %10s %10s | %12s | %s\n", "dataset", "M", "P",
                "1 CPU 1t", "default", "2 CPUs 1t", "default", "4t on 1 CPU", "bits");
    auto median3 = [](double a, double b, double c) {
        return std::max(std::min(a, b), std::min(std::max(a, b), c));
    };
    for (const Dataset& d : sets) {
        double t1[2] = {0, 0}, tdef[2] = {0, 0}, over = 0;
        int threads_default[2] = {0, 0};
        bool ok = true;
        FitResult ref{};
        for (int pin = 0; pin < 2; ++pin) {
            PinnedCpus pinned(pin + 1);
            if (!pinned.ok) {
                t1[pin] = -1;
                continue;
            }
            unsetenv("TARNFIT_NUM_THREADS");
            threads_default[pin] = fit_thread_count();
            double a[3], b[3], c[3];
            for (int rep = 0; rep < 3; ++rep) {
                const FitResult one = timed_fit(d, KernelPath::best, 1);
                const FitResult def = timed_fit(d, KernelPath::best, 0);
                a[rep] = one.seconds;
                b[rep] = def.seconds;
                if (pin == 0 && rep == 0) ref = one;
                ok = ok && same(ref, one) && same(ref, def);
                if (pin == 0) {
                    const FitResult four = timed_fit(d, KernelPath::best, 4);
                    c[rep] = four.seconds;
                    ok = ok && same(ref, four);
                }
            }
            t1[pin] = median3(a[0], a[1], a[2]);
            tdef[pin] = median3(b[0], b[1], b[2]);
            if (pin == 0) over = median3(c[0], c[1], c[2]);
        }
        unsetenv("TARNFIT_NUM_THREADS");
        if (!ok) g_all_identical = false;
        char col[2][2][32];
        for (int pin = 0; pin < 2; ++pin) {
            if (t1[pin] < 0) {
                std::snprintf(col[pin][0], sizeof col[pin][0], "-");
                std::snprintf(col[pin][1], sizeof col[pin][1], "-");
                continue;
            }
            std::snprintf(col[pin][0], sizeof col[pin][0], "%s", fmt_time(t1[pin]).c_str());
            std::snprintf(col[pin][1], sizeof col[pin][1], "%.2fx (%dt)", tdef[pin] / t1[pin],
                          threads_default[pin]);
        }
        std::printf("%-18s %6d %6d | %10s %10s | %10s %10s | %11.2fx | %s\n", d.name.c_str(), d.M,
                    d.P, col[0][0], col[0][1], col[1][0], col[1][1], over / t1[0],
                    ok ? "identical" : "DIFFER");
        std::fflush(stdout);
    }
#else
    (void)sets;
#endif
}

// ---- the machine ---------------------------------------------------------------

// The CPU's model name, family and model from /proc/cpuinfo, its vector
// extensions, its L2 size, and the CPUs this process may use.
void print_machine() {
    std::string model = "unknown", family = "?", number = "?", flags;
#if defined(__linux__)
    if (std::FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[8192];
        while (std::fgets(line, sizeof line, f)) {
            std::string l = line;
            const std::size_t colon = l.find(':');
            if (colon == std::string::npos) continue;
            std::string key = l.substr(0, colon), value = l.substr(colon + 1);
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
                value.pop_back();
            if (key == "model name") model = value;
            if (key == "cpu family") family = value;
            if (key == "model") number = value;
            if (key == "flags") {
                flags = " " + value + " ";
                break;  // the first CPU's entry is enough
            }
        }
        std::fclose(f);
    }
#endif
    auto has = [&](const char* flag) {
        return flags.find(" " + std::string(flag) + " ") != std::string::npos;
    };
    std::string l2 = "?";
    if (std::FILE* f = std::fopen("/sys/devices/system/cpu/cpu0/cache/index2/size", "r")) {
        char buf[64] = {0};
        if (std::fgets(buf, sizeof buf, f)) {
            l2 = buf;
            while (!l2.empty() && (l2.back() == '\n' || l2.back() == ' ')) l2.pop_back();
        }
        std::fclose(f);
    }
    std::printf("CPU: %s (family %s, model %s); AVX2 %s, FMA %s, AVX-512 %s; L2 %s per core\n",
                model.c_str(), family.c_str(), number.c_str(), has("avx2") ? "yes" : "no",
                has("fma") ? "yes" : "no", has("avx512f") ? "yes" : "no", l2.c_str());
    std::printf("CPUs this process may use: %d (of %u on the machine)\n", allowed_cpu_count(),
                std::thread::hardware_concurrency());
}

// ---- kernels ----------------------------------------------------------------

// Read bandwidth of one core: a streaming sum over `bytes` of memory (eight
// sequential streams), best of a few runs.  Integer adds in independent
// lanes (AVX2 where the CPU has it) keep the adder off the critical path, so
// the loads set the pace.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) std::uint64_t sum_words_avx2(const std::uint64_t* p,
                                                              std::size_t n) {
    // Eight streams at once, as the 8-column refresh reads them.
    const std::size_t part = n / 8 / 4 * 4;
    __m256i a[8];
    for (auto& v : a) v = _mm256_setzero_si256();
    for (std::size_t i = 0; i < part; i += 4)
        for (int s = 0; s < 8; ++s)
            a[s] = _mm256_add_epi64(
                a[s], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + s * part + i)));
    alignas(32) std::uint64_t out[4];
    __m256i total = a[0];
    for (int s = 1; s < 8; ++s) total = _mm256_add_epi64(total, a[s]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), total);
    return out[0] ^ out[1] ^ out[2] ^ out[3];
}
#endif

std::uint64_t sum_words(const std::uint64_t* p, std::size_t n) {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) return sum_words_avx2(p, n);
#endif
    const std::size_t part = n / 8;
    std::uint64_t a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < part; ++i)
        for (int s = 0; s < 8; ++s) a[s] += p[s * part + i];
    return a[0] ^ a[1] ^ a[2] ^ a[3] ^ a[4] ^ a[5] ^ a[6] ^ a[7];
}

double read_bandwidth(std::size_t bytes, int reps) {
    std::vector<std::uint64_t> buf(bytes / 8);
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = i * 2654435761u;
    double best = 0;
    volatile std::uint64_t sink = 0;
    for (int rep = 0; rep < reps; ++rep) {
        const auto t0 = Clock::now();
        const std::uint64_t v = sum_words(buf.data(), buf.size());
        const double s = seconds_since(t0);
        sink = sink + v;
        best = std::max(best, static_cast<double>(bytes) / s);
    }
    return best / 1e9;
}

template <class F>
double best_seconds(int reps, F&& f) {
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, seconds_since(t0));
    }
    return best;
}

void run_kernels(int default_threads) {
    const double bw_dram = read_bandwidth(std::size_t{512} << 20, 4);
    const double bw_l2 = read_bandwidth(std::size_t{256} << 10, 2000);
    std::printf("\nRead bandwidth of one core (streaming sum): %.1f GB/s from memory (512 MiB), "
                "%.1f GB/s from cache (256 KiB)\n",
                bw_dram, bw_l2);
    std::printf("AVX2 kernels: %s\n", have_avx2_kernels() ? "yes" : "no (portable forms)");

    // A column block large enough to stream from memory.
    const std::int32_t M = 20000, P = 4000;  // 640 MB of X
    const Dataset d = synthetic(M, P, 7);
    std::vector<const double*> column(P);
    std::vector<std::int32_t> idx(P);
    for (std::int32_t k = 0; k < P; ++k) {
        column[k] = d.X.data() + static_cast<std::size_t>(k) * M;
        idx[k] = k;
    }
    Rng rng{11};
    std::vector<double> t(M), odds(M), u(M), fg(M), fc(M), grad(P), curv(P);
    for (std::int32_t i = 0; i < M; ++i) {
        t[i] = d.T[i] * 2 - 1;
        u[i] = rng.normal();
        odds[i] = std::exp(u[i]);
    }
    ScopedThreadPool pool(default_threads);

    std::printf("\n%-44s %12s %12s %12s %10s\n", "kernel (M = 20000)", "plain", "fast 1t",
                "fast Nt", "% of mem");
    auto row = [&](const char* name, double bytes, double tp, double t1, double tN, double ref) {
        std::printf("%-44s %7.2f GB/s %7.2f GB/s %7.2f GB/s %9.0f%%\n", name, bytes / tp / 1e9,
                    bytes / t1 / 1e9, bytes / tN / 1e9, 100 * bytes / t1 / 1e9 / ref);
    };
    // Best time of `reps` runs of f with the given kernels.
    auto single = [&](KernelPath path, int reps, auto&& f) {
        set_kernel_path(path);
        const double s = best_seconds(reps, f);
        set_kernel_path(KernelPath::best);
        return s;
    };
    {
        auto refresh = [&](std::int32_t n, ThreadPool* p) {
            return [&, n, p] {
                refresh_columns(column.data(), idx.data(), n, M, fg.data(), fc.data(),
                                grad.data(), curv.data(), p);
            };
        };
        // Refresh of all P columns from memory: bytes of X read.
        plain::derivative_factors(t.data(), odds.data(), M, fg.data(), fc.data());
        const double tp = single(KernelPath::plain, 2, refresh(P, nullptr));
        const double t1 = single(KernelPath::best, 3, refresh(P, nullptr));
        const double tN = single(KernelPath::best, 3, refresh(P, pool.pool));
        row("refresh_columns, 4000 columns (from memory)", 8.0 * M * P, tp, t1, tN, bw_dram);
        // A few columns, as in a pass over a small active set (from cache).
        const std::int32_t n = 8;
        const double tp8 = single(KernelPath::plain, 200, refresh(n, nullptr));
        const double t18 = single(KernelPath::best, 200, refresh(n, nullptr));
        row("refresh_columns, 8 columns (from cache)", 8.0 * M * n, tp8, t18, t18, bw_l2);
    }
    {
        const double bytes = 8.0 * M;  // the column; t, odds and margins come on top
        const double* x = column[3];
        auto factors = [&] { derivative_factors(t.data(), odds.data(), M, fg.data(), fc.data()); };
        const double fp = single(KernelPath::plain, 300, factors);
        const double f1 = single(KernelPath::best, 300, factors);
        row("derivative_factors (t, odds read)", 16.0 * M, fp, f1, f1, bw_l2);
        auto one = [&] { refresh_column(x, t.data(), odds.data(), M, &grad[0], &curv[0]); };
        const double op = single(KernelPath::plain, 300, one);
        const double o1 = single(KernelPath::best, 300, one);
        row("refresh_column (one column, in-order sum)", bytes, op, o1, o1, bw_l2);
        auto margins = [&](ThreadPool* p) {
            return [&, p] {
                update_margins(x, t.data(), 1e-9, M, u.data(), odds.data(), p);
            };
        };
        const double mp = single(KernelPath::plain, 300, margins(nullptr));
        const double m1 = single(KernelPath::best, 300, margins(nullptr));
        const double mN = single(KernelPath::best, 300, margins(pool.pool));
        row("update_margins (exp of every pattern)", bytes, mp, m1, mN, bw_l2);
        auto step = [&] {
            update_margins_and_refresh(x, t.data(), 1e-9, M, u.data(), odds.data(), &grad[0],
                                       &curv[0]);
        };
        const double sp = single(KernelPath::plain, 300, step);
        const double s1 = single(KernelPath::best, 300, step);
        std::vector<double> scratch_g(M), scratch_c(M);
        const double sN = single(KernelPath::best, 300, [&] {
            update_margins_and_refresh(x, t.data(), 1e-9, M, u.data(), odds.data(), &grad[0],
                                       &curv[0], pool.pool, scratch_g.data(), scratch_c.data());
        });
        row("update_margins_and_refresh (a search step)", bytes, sp, s1, sN, bw_l2);
        // The fit's form of the step: the factors of the new odds stored for
        // the next refresh, which then need not make them.
        const bool signs = all_signs(t.data(), M);
        auto kept = [&](ThreadPool* p) {
            return [&, p] {
                search_step(x, t.data(), signs, 1e-9, M, u.data(), u.data(), odds.data(),
                            fg.data(), fc.data(), &grad[0], &curv[0], p);
            };
        };
        const double kp = single(KernelPath::plain, 300, kept(nullptr));
        const double k1 = single(KernelPath::best, 300, kept(nullptr));
        const double kN = single(KernelPath::best, 300, kept(pool.pool));
        row("search_step (the factors kept)", bytes, kp, k1, kN, bw_l2);
        std::printf("  per pattern: exp %.2f ns (glibc scalar exp %.2f ns); search step "
                    "%.2f ns plain, %.2f ns fast, %.2f ns keeping the factors\n",
                    m1 / M * 1e9, [&] {
                        volatile double sink = 0;
                        const double s = best_seconds(300, [&] {
                            double a = 0;
                            for (std::int32_t i = 0; i < M; ++i) a += std::exp(u[i]);
                            sink = sink + a;
                        });
                        return s / M * 1e9;
                    }(),
                    sp / M * 1e9, s1 / M * 1e9, k1 / M * 1e9);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--sparse") == 0) return sparse_bench_main(argc - 1, argv + 1);
    if (argc > 1 && std::strcmp(argv[1], "--settle") == 0)
        return tarnfit_bench::settle_bench_main(argc - 1, argv + 1);
    bool quick = false, fits = true, kernels = true, no_pinned = false;
    std::vector<std::string> names;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--quick")
            quick = true;
        else if (arg == "--no-plain")
            g_skip_plain = true;  // the plain column then shows a fast run
        else if (arg == "--fits-only")
            kernels = false;
        else if (arg == "--kernels-only")
            fits = false;
        else if (arg == "--no-pinned")
            no_pinned = true;
        else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "usage: tarnfit-bench [--quick] [--no-plain] [--no-pinned] "
                                 "[--fits-only | --kernels-only] [NAME...]\n");
            return 2;
        } else
            names.push_back(arg);
    }
    const char* env = std::getenv("TARNFIT_NUM_THREADS");
    const std::string saved_env = env ? env : "";
    if (env) unsetenv("TARNFIT_NUM_THREADS");
    const int default_threads = fit_thread_count();
    if (env) setenv("TARNFIT_NUM_THREADS", saved_env.c_str(), 1);
    std::printf("tarnfit-bench: default thread count %d (TARNFIT_NUM_THREADS unset: the CPUs "
                "this process may use, at most 8)\n",
                default_threads);
    print_machine();

    auto wanted = [&](const std::string& name) {
        return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
    };
    if (fits) {
        std::vector<Dataset> sets;
        for (const char* name : {"all_bcrabl", "breast_cancer", "ionosphere", "sonar", "spam"}) {
            const std::string std_name = std::string(name) + "_std";
            if (!wanted(name) && !wanted(std_name)) continue;
            Dataset d;
            if (!load_bundled(name, d)) return 1;
            if (wanted(std_name)) sets.push_back(standardized(d));
            if (wanted(name)) sets.push_back(std::move(d));
        }
        if (!quick) {
            for (auto [M, P] : {std::pair{2000, 20000}, std::pair{20000, 2000}}) {
                const std::string name = "synth_" + std::to_string(M) + "x" + std::to_string(P);
                if (wanted(name)) sets.push_back(synthetic(M, P, 2024));
            }
        }
        run_fits(sets, default_threads);
        // Fits whose threads start (wide data for the epoch's sweep, long
        // columns for the search steps), on fewer CPUs.
        std::vector<Dataset> pinned;
        for (const Dataset& d : sets)
            if (d.name == "all_bcrabl" || d.name == "all_bcrabl_std") pinned.push_back(d);
        if (!quick && wanted("synth_16384x301")) pinned.push_back(synthetic(16384, 301, 2025));
        if (!pinned.empty() && !no_pinned) run_pinned(pinned);
    }
    if (kernels) run_kernels(default_threads);
    return g_all_identical ? 0 : 1;
}
