// tarnfit-bench --sparse: fits of X held as compressed sparse columns against
// the dense fits of the same matrix: time, memory and whether every bit agrees.
//
//   tarnfit-bench --sparse [--tol TOL] [--words N] [--reps R] [--no-dense]
//                 [--mtx MATRIX.mtx[.gz] LABELS.txt] [--synthetic M P DENSITY]
//
// Without --synthetic it fits a bag-of-words set: by default the bundled
// Debian package synopses (examples/data/debdesc_train.svm.gz and
// debdesc_test.svm.gz, all 64016 rows, the training part first), or with
// --mtx a MatrixMarket coordinate file and its 0/1 labels, one per line.  The
// N most frequent words (1500; ties by column order) and a bias column of
// ones in front, TOL 1e-3.  --synthetic M P DENSITY makes an M-by-P set from a fixed
// seed instead: a bias column, then about DENSITY M values per column, each
// standard normal, in rows drawn independently; targets from a logistic
// model on the first 50 features.  Each fit runs at one thread and at the
// default thread count, R times (3) with the variants interleaved; medians
// are shown.  Memory is the fit's own: X as handed to it (values, row
// indices, column starts; or M P doubles dense) plus its working storage,
// and the process's peak resident size after the sparse fits and at the end.
#include "bench/sparse_bench.h"

#include "bench/bench_data.h"

#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "cli/svmlight_data.h"
#include "fit/method/fit_state.h"
#include "fit/method/run_fit.h"
#include "fit/kernels/thread_pool.h"

namespace {

using namespace tarnfit;
using Clock = std::chrono::steady_clock;

struct Sparse {
    std::string name;
    std::int32_t M = 0, P = 0;
    std::vector<double> values;
    std::vector<std::int64_t> rows, starts;
    std::vector<double> T;
};


// Rows of each column by geometric gaps, so that the cost is the values'.
Sparse synthetic(std::int32_t M, std::int32_t P, double density) {
    Sparse d;
    char name[96];
    std::snprintf(name, sizeof name, "synth_%dx%d_%g%%", M, P, density * 100);
    d.name = name;
    d.M = M;
    d.P = P;
    tarnfit_bench_data::Rng rng{20261222};
    d.starts.push_back(0);
    for (std::int32_t i = 0; i < M; ++i) {
        d.values.push_back(1.0);
        d.rows.push_back(i);
    }
    d.starts.push_back(M);
    const double log_keep = std::log1p(-density);
    std::vector<double> z(static_cast<std::size_t>(M), 0.25);
    for (std::int32_t k = 1; k < P; ++k) {
        const double w = k <= 50 ? (k % 2 ? 1.0 : -1.0) : 0.0;
        double i = -1;
        for (;;) {
            i += std::floor(std::log(rng.uniform()) / log_keep) + 1;
            if (i >= M) break;
            const double v = rng.normal();
            d.values.push_back(v);
            d.rows.push_back(static_cast<std::int64_t>(i));
            z[static_cast<std::size_t>(i)] += w * v;
        }
        d.starts.push_back(static_cast<std::int64_t>(d.values.size()));
    }
    d.T.resize(M);
    for (std::int32_t i = 0; i < M; ++i) d.T[i] = rng.uniform() < 1.0 / (1.0 + std::exp(-z[i]));
    return d;
}

bool read_lines(const std::string& path, std::vector<std::string>& out) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char buf[4096];
    while (gzgets(f, buf, sizeof buf) != nullptr) out.emplace_back(buf);
    gzclose(f);
    return true;
}

using Columns = std::vector<std::vector<std::pair<std::int64_t, double>>>;

// The `words` columns of cols with the most values (in their column order),
// each sorted by row, after a bias column of ones.
void cut_columns(Columns& cols, std::int32_t M, std::int32_t words, Sparse& d) {
    const auto P = static_cast<std::int32_t>(cols.size());
    std::vector<std::int32_t> order(static_cast<std::size_t>(P));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int32_t a, std::int32_t b) { return cols[a].size() > cols[b].size(); });
    if (words < P) order.resize(static_cast<std::size_t>(words));
    std::sort(order.begin(), order.end());
    d.name = "debdesc_" + std::to_string(order.size()) + "_words";
    d.M = M;
    d.P = static_cast<std::int32_t>(order.size()) + 1;
    d.starts.push_back(0);
    for (std::int32_t i = 0; i < d.M; ++i) {
        d.values.push_back(1.0);
        d.rows.push_back(i);
    }
    d.starts.push_back(d.M);
    for (std::int32_t k : order) {
        auto& c = cols[static_cast<std::size_t>(k)];
        std::sort(c.begin(), c.end());
        for (const auto& [i, v] : c) {
            d.values.push_back(v);
            d.rows.push_back(i);
        }
        d.starts.push_back(static_cast<std::int64_t>(d.values.size()));
    }
}

// The bundled Debian set: both svmlight parts, one after the other.
bool read_debdesc(std::int32_t words, Sparse& d) {
    Columns cols;
    std::int32_t M = 0;
    for (const char* part : {"debdesc_train", "debdesc_test"}) {
        SparseData s;
        std::string error;
        if (!read_svmlight_data(std::string(TARNFIT_DATA_DIR) + "/" + part + ".svm.gz", s, error)) {
            std::fprintf(stderr, "tarnfit-bench: %s\n", error.c_str());
            return false;
        }
        if (cols.size() < static_cast<std::size_t>(s.width - 1))
            cols.resize(static_cast<std::size_t>(s.width - 1));
        for (std::int32_t k = 1; k < s.P; ++k)
            for (std::int64_t j = s.starts[k]; j < s.starts[k + 1]; ++j)
                cols[static_cast<std::size_t>(s.index[k] - 1)].push_back({M + s.rows[j], s.values[j]});
        d.T.insert(d.T.end(), s.T.begin(), s.T.end());
        M += s.M;
    }
    cut_columns(cols, M, words, d);
    return true;
}

// A MatrixMarket coordinate matrix and its labels, cut as cut_columns does.
bool read_mtx(const std::string& mtx, const std::string& labels, std::int32_t words, Sparse& d) {
    std::vector<std::string> lines, lab;
    if (!read_lines(mtx, lines) || !read_lines(labels, lab)) return false;
    std::size_t at = 0;
    while (at < lines.size() && lines[at][0] == '%') ++at;
    long M = 0, P = 0, nnz = 0;
    if (at == lines.size() || std::sscanf(lines[at].c_str(), "%ld %ld %ld", &M, &P, &nnz) != 3)
        return false;
    if (static_cast<long>(lab.size()) != M) return false;
    Columns cols(static_cast<std::size_t>(P));
    for (std::size_t l = at + 1; l < lines.size(); ++l) {
        long i, k;
        double v;
        if (std::sscanf(lines[l].c_str(), "%ld %ld %lf", &i, &k, &v) != 3) return false;
        if (i < 1 || i > M || k < 1 || k > P) return false;
        cols[static_cast<std::size_t>(k - 1)].push_back({i - 1, v});
    }
    cut_columns(cols, static_cast<std::int32_t>(M), words, d);
    for (const auto& s : lab) d.T.push_back(std::atof(s.c_str()));
    return true;
}

struct Result {
    double seconds = 0;
    std::vector<double> alpha;
    double lambda = 0;
    std::int32_t passes = 0, epochs = 0, N = 0;
};

Result fit_once(const Sparse& d, const std::vector<double>* dense, double tol, int threads) {
    Result r;
    r.alpha.assign(static_cast<std::size_t>(d.P), 0.0);
    const bool sparse_x = dense == nullptr;
    std::vector<unsigned char> block(fit_storage_bytes(d.M, d.P, sparse_x));
    const FitStorage st = fit_storage_in_block(block.data(), d.M, d.P, sparse_x);
    FitState s;
    if (dense != nullptr) {
        init_fit_state(s, dense->data(), d.M, d.P, d.T.data(), tol, r.alpha.data(), st);
    } else {
        SparseColumns x;
        x.values = d.values.data();
        x.rows = d.rows.data();
        x.starts = d.starts.data();
        x.index_bits = 64;
        init_fit_state(s, x, d.M, d.P, d.T.data(), tol, r.alpha.data(), st);
    }
    setenv("TARNFIT_NUM_THREADS", std::to_string(threads).c_str(), 1);
    const auto t0 = Clock::now();
    run_fit(s);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.lambda = s.lambda;
    r.passes = s.passes;
    r.epochs = s.epoch - 1;
    r.N = s.N;
    return r;
}

bool same(const Result& a, const Result& b) {
    return a.passes == b.passes && a.epochs == b.epochs && a.N == b.N &&
           std::memcmp(&a.lambda, &b.lambda, sizeof a.lambda) == 0 &&
           std::memcmp(a.alpha.data(), b.alpha.data(), a.alpha.size() * sizeof(double)) == 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;  // kB on Linux
}

double mb(double bytes) { return bytes / (1024.0 * 1024.0); }

bool run(const Sparse& d, double tol, int reps, bool with_dense, int default_threads) {
    const double nnz = static_cast<double>(d.values.size());
    const double work_mb = mb(static_cast<double>(fit_storage_bytes(d.M, d.P, true)));
    const double dense_work_mb = mb(static_cast<double>(fit_storage_bytes(d.M, d.P)));
    std::printf("\n%s: M %d, P %d (bias included), %.0f stored values (%.3f%%), TOL %g, %d reps\n",
                d.name.c_str(), d.M, d.P, nnz, 100.0 * nnz / (double(d.M) * d.P), tol, reps);
    const int threads[2] = {1, default_threads};
    std::vector<double> sec[2][2];  // [dense?][threads index]
    Result first[2][2];
    bool ok = true;
    for (int r = 0; r < reps; ++r)
        for (int t = 0; t < 2; ++t) {
            Result res = fit_once(d, nullptr, tol, threads[t]);
            sec[0][t].push_back(res.seconds);
            if (r == 0) first[0][t] = std::move(res);
        }
    const double rss_sparse = peak_rss_mb();
    std::vector<double> X;
    if (with_dense) {
        X.assign(static_cast<std::size_t>(d.M) * d.P, 0.0);
        for (std::int32_t k = 0; k < d.P; ++k)
            for (std::int64_t j = d.starts[k]; j < d.starts[k + 1]; ++j)
                X[static_cast<std::size_t>(k) * d.M + d.rows[j]] = d.values[j];
        for (int r = 0; r < reps; ++r)
            for (int t = 0; t < 2; ++t) {
                // Interleaved with sparse runs, so that both see the same machine.
                Result res = fit_once(d, &X, tol, threads[t]);
                sec[1][t].push_back(res.seconds);
                if (r == 0) first[1][t] = std::move(res);
                sec[0][t].push_back(fit_once(d, nullptr, tol, threads[t]).seconds);
            }
    }
    for (int t = 0; t < 2; ++t) {
        ok = ok && same(first[0][0], first[0][t]);
        if (with_dense) ok = ok && same(first[0][0], first[1][t]);
    }
    const Result& f = first[0][0];
    std::printf("  passes %d, epochs %d, N %d, lambda %.6g\n", f.passes, f.epochs, f.N, f.lambda);
    std::printf("  %-8s %12s %12s %14s %12s\n", "", "1 thread", "threads", "X (MB)", "work (MB)");
    const double sparse_x = mb(nnz * (8 + 8) + 8.0 * (d.P + 1));
    std::printf("  %-8s %12.3f %12.3f %14.1f %12.1f   (threads = %d)\n", "sparse",
                median(sec[0][0]), median(sec[0][1]), sparse_x, work_mb, default_threads);
    if (with_dense) {
        std::printf("  %-8s %12.3f %12.3f %14.1f %12.1f\n", "dense", median(sec[1][0]),
                    median(sec[1][1]), mb(8.0 * d.M * d.P), dense_work_mb);
        std::printf("  %-8s %11.1fx %11.1fx\n", "speedup", median(sec[1][0]) / median(sec[0][0]),
                    median(sec[1][1]) / median(sec[0][1]));
    }
    std::printf("  peak resident size of the process: %.0f MB after the sparse fits", rss_sparse);
    if (with_dense) std::printf(", %.0f MB with the dense copy", peak_rss_mb());
    std::printf("\n  bits: %s\n", ok ? (with_dense ? "sparse = dense at every thread count"
                                                 : "identical at every thread count")
                                      : "DIFFERENT");
    return ok;
}

}  // namespace

int sparse_bench_main(int argc, char** argv) {
    double tol = 1e-3;
    std::int32_t words = 1500;
    int reps = 3;
    bool with_dense = true;
    std::string mtx, labels;
    long sM = 0, sP = 0;
    double density = 0;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        auto more = [&](int n) { return a + n < argc; };
        if (arg == "--tol" && more(1))
            tol = std::atof(argv[++a]);
        else if (arg == "--words" && more(1))
            words = std::atoi(argv[++a]);
        else if (arg == "--reps" && more(1))
            reps = std::max(1, std::atoi(argv[++a]));
        else if (arg == "--no-dense")
            with_dense = false;
        else if (arg == "--mtx" && more(2)) {
            mtx = argv[++a];
            labels = argv[++a];
        } else if (arg == "--synthetic" && more(3)) {
            sM = std::atol(argv[++a]);
            sP = std::atol(argv[++a]);
            density = std::atof(argv[++a]);
        } else {
            std::fprintf(stderr,
                         "usage: tarnfit-bench --sparse [--tol TOL] [--words N] [--reps R] "
                         "[--no-dense] [--mtx MATRIX LABELS] [--synthetic M P DENSITY]\n");
            return 2;
        }
    }
    const int default_threads = fit_thread_count();
    Sparse d;
    if (sM > 0) {
        if (sM >= (1L << 31) || sP < 1 || sP >= (1L << 31) || !(density > 0 && density <= 1)) {
            std::fprintf(stderr, "tarnfit-bench: --synthetic needs M, P below 2^31 and a density in (0, 1]\n");
            return 2;
        }
        d = synthetic(static_cast<std::int32_t>(sM), static_cast<std::int32_t>(sP), density);
        // A dense copy of the large sets would not fit in memory.
        if (double(sM) * sP * 8 > 4e9) with_dense = false;
    } else if (!mtx.empty()) {
        if (!read_mtx(mtx, labels, words, d)) {
            std::fprintf(stderr, "tarnfit-bench: cannot read %s with %s\n", mtx.c_str(),
                         labels.c_str());
            return 1;
        }
    } else if (!read_debdesc(words, d)) {
        return 1;
    }
    return run(d, tol, reps, with_dense, default_threads) ? 0 : 1;
}
