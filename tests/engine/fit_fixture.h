// Small fits for the tests: data built by columns, storage filled with NaN so
// that a read before a write shows, and the progress text captured.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/csv_data.h"
#include "fit/method/fit_state.h"
#include "fit/method/run_fit.h"
#include "progress/progress.h"

namespace tarnfit::testing {

struct Data {
    std::int32_t M = 0, P = 0;
    std::vector<double> X;  // by columns
    std::vector<double> T;
};

// A bundled data set, examples/data/NAME.csv.gz, the bias column first.
inline Data bundled_set(const std::string& name) {
    CsvData c;
    std::string error;
    if (!read_csv_data(std::string(TARNFIT_DATA_DIR) + "/" + name + ".csv.gz", c, error))
        throw std::runtime_error(error);
    return Data{c.M, c.P, std::move(c.X), std::move(c.T)};
}

// Columns 1.. to mean 0 and sample standard deviation 1, each sum in index
// order; a constant column becomes zeros.
inline void standardize(Data& d) {
    for (std::int32_t k = 1; k < d.P; ++k) {
        double* x = d.X.data() + static_cast<std::size_t>(k) * d.M;
        double sum = 0.0;
        for (std::int32_t i = 0; i < d.M; ++i) sum += x[i];
        const double mean = sum / d.M;
        double ss = 0.0;
        for (std::int32_t i = 0; i < d.M; ++i) ss += (x[i] - mean) * (x[i] - mean);
        const double sd = std::sqrt(ss / (d.M - 1));
        for (std::int32_t i = 0; i < d.M; ++i) x[i] = sd > 0.0 ? (x[i] - mean) / sd : 0.0;
    }
}

// splitmix64's uniforms (Box-Muller normals) and the counts and normals made from them.
struct Rng {
    std::uint64_t state;
    double uniform() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return (static_cast<double>((z ^ (z >> 31)) >> 11) + 0.5) * 0x1p-53;
    }
    double normal() {
        const double a = uniform(), b = uniform();
        return std::sqrt(-2.0 * std::log(a)) * std::cos(6.283185307179586 * b);
    }
    int poisson(double mean) {
        int k = 0;
        for (double p = std::exp(-mean), u = uniform(), c = p; u > c; c += p) p *= mean / ++k;
        return k;
    }
};

// X from its columns, the bias column first.
inline Data make_data(const std::vector<std::vector<double>>& columns, std::vector<double> T) {
    Data d;
    d.M = static_cast<std::int32_t>(T.size());
    d.P = static_cast<std::int32_t>(columns.size());
    for (const auto& c : columns) d.X.insert(d.X.end(), c.begin(), c.end());
    d.T = std::move(T);
    return d;
}

// Mirrored patterns (x, T) and (-x, 1 - T): the bias stays at 0 and the fit
// is the fixed point of grad(w) = lambda = 1 / w along the one feature.
inline Data mirrored_fixture() {
    const double xs[] = {2, 1, 1, 0.5, 2, 1, 1, 0.5};
    const double ts[] = {1, 1, 0, 1, 1, 1, 0, 1};
    std::vector<double> ones, x, T;
    for (int mirror = 0; mirror < 2; ++mirror)
        for (int i = 0; i < 8; ++i) {
            ones.push_back(1);
            x.push_back(mirror ? -xs[i] : xs[i]);
            T.push_back(mirror ? 1 - ts[i] : ts[i]);
        }
    return make_data({ones, x}, T);
}

inline std::string& captured() {
    static std::string text;
    return text;
}
inline void capture(const char* text) { captured() += text; }

// A record set up for `d`, with its storage owned here.
struct Prepared {
    FitState s;
    std::vector<double> alpha;
    std::vector<double> block;

    Prepared(const Data& d, double TOL) : alpha(static_cast<std::size_t>(d.P), std::nan("")) {
        const std::size_t bytes = fit_storage_bytes(d.M, d.P);
        block.assign(bytes / sizeof(double) + 1, std::numeric_limits<double>::quiet_NaN());
        init_fit_state(s, d.X.data(), d.M, d.P, d.T.data(), TOL, alpha.data(),
                       fit_storage_in_block(block.data(), d.M, d.P));
    }
};

struct Outcome {
    std::vector<double> alpha;
    double lambda, Q, E_D, E_w;
    std::int32_t N, passes, epochs;
    bool converged;
    std::string progress;
};

inline Outcome fit(const Data& d, double TOL = 1e-6, const std::vector<double>* alpha0 = nullptr) {
    Prepared f(d, TOL);
    if (alpha0 != nullptr) start_from_weights(f.s, alpha0->data());
    captured().clear();
    set_progress_sink(capture);
    run_fit(f.s);
    set_progress_sink(nullptr);
    return {f.alpha, f.s.lambda, f.s.Q,      f.s.E_D,        f.s.E_w,    f.s.N,
            f.s.passes, f.s.epoch - 1, f.s.converged, captured()};
}

// The bytes print_progress gives for one message.
inline std::string line_bytes(const std::string& text) {
    return text + std::string(text.size(), '\b');
}

inline std::string epoch_line(int epoch, double Q, double E_w, double lambda, int N) {
    char buf[128];
    std::snprintf(buf, sizeof buf, kProgressFormat, epoch, Q, E_w, lambda, N);
    return line_bytes(std::string(buf).substr(0, kProgressWidth));
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace tarnfit::testing
