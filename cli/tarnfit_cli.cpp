// tarnfit-cli: one sparse logistic-regression fit of a CSV or svmlight
// training set, printed as one JSON object.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/csv_data.h"
#include "cli/svmlight_data.h"
#include "fit/fit_state.h"
#include "fit/run_fit.h"
#include "progress/progress.h"

namespace {

const char* const kUsage =
    "usage: tarnfit-cli [--tol TOL] [--format csv|svmlight] [--progress] DATA\n"
    "  DATA      the training set, plain or gzip-compressed (.gz), of one of two formats:\n"
    "            CSV: a header row whose first column is 'target' (0/1, or a value in\n"
    "            [0, 1]), then one column per feature;\n"
    "            svmlight/libsvm: one 'label index:value ...' line per pattern, labels\n"
    "            0/1 or -1/+1, indices 1-based and ascending, '#' comments.\n"
    "            A bias column of ones is put in front of the features.\n"
    "  --format  how to read DATA; by default svmlight for names ending in .svm,\n"
    "            .svmlight or .libsvm (each optionally .gz), CSV for any other\n"
    "  --tol     tolerance of the fit, a number >= 0 (default 1e-6)\n"
    "  --progress  show the progress line on standard error\n"
    "Prints one JSON object with the weights (the bias first) and the fit's statistics.\n"
    "Exit status: 0 a fit printed (converged or not: see \"converged\"), 2 bad arguments or\n"
    "input, out of memory, a fit that came out not finite, or a failed write.\n";

void to_stderr(const char* text) { std::fputs(text, stderr); }

int fail(const std::string& message) {
    std::fprintf(stderr, "tarnfit-cli: %s\n", message.c_str());
    return 2;
}

// A double that reads back to the same value; JSON has no NaN or infinity.
void put_number(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    out += buf;
}

bool ends_with(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool svmlight_name(std::string name) {
    if (ends_with(name, ".gz")) name.resize(name.size() - 3);
    return ends_with(name, ".svm") || ends_with(name, ".svmlight") || ends_with(name, ".libsvm");
}

// The training set as the engine reads it: M-by-P by columns, the bias first.
struct Problem {
    std::int32_t M = 0, P = 0;
    std::vector<double> X, T;
};

// The engine fits dense columns only, so far: sparse input is copied into
// them here.  This is the one place to hand the sparse columns to the
// engine instead once it reads them.
Problem dense_problem_from_sparse(tarnfit::SparseData&& d) {
    Problem p;
    p.M = d.M;
    p.P = d.P;
    const auto m = static_cast<std::size_t>(d.M);
    p.X.assign(m * static_cast<std::size_t>(d.P), 0.0);
    for (std::size_t k = 0; k < static_cast<std::size_t>(d.P); ++k)
        for (std::int64_t e = d.starts[k]; e < d.starts[k + 1]; ++e)
            p.X[k * m + static_cast<std::size_t>(d.rows[static_cast<std::size_t>(e)])] =
                d.values[static_cast<std::size_t>(e)];
    p.T = std::move(d.T);
    return p;
}

// Every weight and statistic a finite number: anything else is no result.
bool finite_outcome(const tarnfit::FitState& s, const std::vector<double>& alpha) {
    for (double a : alpha)
        if (!std::isfinite(a)) return false;
    return std::isfinite(s.lambda) && std::isfinite(s.Q) && std::isfinite(s.E_D) &&
           std::isfinite(s.E_w);
}

int run(int argc, char** argv) {
    double tol = 1e-6;
    bool progress = false;
    const char* format = nullptr;
    const char* data = nullptr;
    for (int a = 1; a < argc; ++a) {
        const char* arg = argv[a];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout)
                       ? 0
                       : fail(std::string("cannot write to standard output: ") +
                              std::strerror(errno));
        } else if (std::strcmp(arg, "--progress") == 0) {
            progress = true;
        } else if (std::strcmp(arg, "--tol") == 0) {
            if (a + 1 >= argc) return fail("--tol needs a value");
            char* end = nullptr;
            tol = std::strtod(argv[++a], &end);
            if (end == argv[a] || *end != '\0' || !std::isfinite(tol) || tol < 0.0)
                return fail(std::string("--tol must be a number >= 0, not '") + argv[a] + "'");
        } else if (std::strcmp(arg, "--format") == 0) {
            if (a + 1 >= argc) return fail("--format needs a value: csv or svmlight");
            format = argv[++a];
            if (std::strcmp(format, "csv") != 0 && std::strcmp(format, "svmlight") != 0)
                return fail(std::string("--format must be csv or svmlight, not '") + format + "'");
        } else if (arg[0] == '-' && arg[1] != '\0') {
            std::fputs(kUsage, stderr);
            return fail(std::string("unknown option '") + arg + "'");
        } else if (data != nullptr) {
            std::fputs(kUsage, stderr);
            return fail("one DATA file only");
        } else {
            data = arg;
        }
    }
    if (data == nullptr) {
        std::fputs(kUsage, stderr);
        return fail("no DATA file given");
    }
    const bool svmlight =
        format != nullptr ? std::strcmp(format, "svmlight") == 0 : svmlight_name(data);

    Problem d;
    std::string error;
    if (svmlight) {
        tarnfit::SparseData sparse;
        if (!tarnfit::read_svmlight_data(data, sparse, error)) return fail(error);
        d = dense_problem_from_sparse(std::move(sparse));
    } else {
        tarnfit::CsvData csv;
        if (!tarnfit::read_csv_data(data, csv, error)) return fail(error);
        d.M = csv.M;
        d.P = csv.P;
        d.X = std::move(csv.X);
        d.T = std::move(csv.T);
    }

    std::vector<double> alpha(static_cast<std::size_t>(d.P));
    std::vector<double> block(tarnfit::fit_storage_bytes(d.M, d.P) / sizeof(double) + 1);
    tarnfit::set_progress_sink(progress ? to_stderr : nullptr);

    const auto start = std::chrono::steady_clock::now();
    tarnfit::FitState s;
    tarnfit::init_fit_state(s, d.X.data(), d.M, d.P, d.T.data(), tol, alpha.data(),
                            tarnfit::fit_storage_in_block(block.data(), d.M, d.P));
    tarnfit::run_fit(s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!finite_outcome(s, alpha))
        return fail(std::string(data) +
                    ": the fit's weights or statistics are not finite (NaN or Inf): no result");

    std::string out = "{\"M\": " + std::to_string(s.M) + ", \"P\": " + std::to_string(s.P) +
                      ", \"alpha\": [";
    for (std::int32_t k = 0; k < s.P; ++k) {
        if (k > 0) out += ", ";
        put_number(out, alpha[static_cast<std::size_t>(k)]);
    }
    out += "], \"lambda\": ";
    put_number(out, s.lambda);
    out += ", \"Q\": ";
    put_number(out, s.Q);
    out += ", \"E_D\": ";
    put_number(out, s.E_D);
    out += ", \"E_w\": ";
    put_number(out, s.E_w);
    out += ", \"N\": " + std::to_string(s.N);
    out += ", \"passes\": " + std::to_string(s.passes);
    out += ", \"epochs\": " + std::to_string(s.epoch - 1);
    out += std::string(", \"converged\": ") + (s.converged ? "true" : "false");
    out += ", \"seconds\": ";
    put_number(out, seconds);
    out += "}\n";
    // A full disk or a closed pipe must not pass for a printed result.
    errno = 0;
    const bool written = std::fputs(out.c_str(), stdout) >= 0;
    if (!written || std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail(std::string("cannot write the result to standard output: ") +
                    (errno != 0 ? std::strerror(errno) : "write error"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // One line and status 2 for storage that cannot be had, never an abort.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::length_error&) {
        return fail("out of memory: the data are too large to hold");
    }
}
