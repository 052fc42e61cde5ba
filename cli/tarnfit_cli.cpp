// tarnfit-cli: one sparse logistic-regression fit of a CSV or svmlight
// training set, printed as one JSON object.
#include <algorithm>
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
#include "cli/fit_outcome.h"
#include "cli/svmlight_data.h"
#include "fit/conditions.h"
#include "fit/fit_state.h"
#include "fit/run_fit.h"
#include "fit/settle.h"
#include "progress/progress.h"

namespace {

const char* const kUsage =
    "usage: tarnfit-cli [--tol TOL] [--format csv|svmlight] [--standardize] [--solver passes|settle]\n"
    "                   [--progress] DATA\n"
    "  DATA      the training set, plain or gzip-compressed (.gz), of one of two formats:\n"
    "            CSV: a header row whose first column is 'target' (0/1, or a value in\n"
    "            [0, 1]), then one column per feature;\n"
    "            svmlight/libsvm: one 'label index:value ...' line per pattern, labels\n"
    "            0/1 or -1/+1, indices 1-based and ascending, '#' comments.\n"
    "            A bias column of ones is put in front of the features.\n"
    "  --format  how to read DATA; by default svmlight for names ending in .svm,\n"
    "            .svmlight or .libsvm (each optionally .gz), CSV for any other\n"
    "  --tol     tolerance of the fit, a number >= 0 (default 1e-6)\n"
    "  --standardize  fit on standardized features: each column less its mean\n"
    "            and divided by its standard deviation (population, about the mean);\n"
    "            constant columns (or columns whose deviation underflows to 0) are left\n"
    "            out (weight 0); svmlight columns are divided only, not centred, so that\n"
    "            they stay sparse (their \"mean\" is 0).  \"alpha\" then holds the\n"
    "            weights on the raw scale, the bias first, \"alpha_standardized\" those of\n"
    "            the fit itself, \"mean\" and \"scale\" what was used for each feature;\n"
    "            lambda, Q, E_D, E_w and N are the standardized fit's\n"
    "  --solver  passes (the default): the fit as the method runs it, stopped after\n"
    "            10000 passes whether or not it has converged; settle: the same fit\n"
    "            run to where the method itself ends (second-order steps over the\n"
    "            weights in play between epochs), or stopped where its epochs go round a\n"
    "            cycle or at its limits (1000 steps in an epoch, 10000 + 2P epochs).\n"
    "            With --solver the JSON also holds \"stopped\": converged, cycle or limit\n"
    "  --progress  show the progress line on standard error\n"
    "Prints one JSON object with the weights (the bias first) and the fit's statistics.\n"
    "Exit status: 0 a fit printed (converged or not: see \"converged\"; a fit that did not\n"
    "converge also prints one warning line on standard error), 2 bad arguments or\n"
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

// The training set as the engine reads it: M-by-P by columns, the bias
// first (X stays empty for svmlight input, whose sparse columns are fitted).
struct Problem {
    std::int32_t M = 0, P = 0;
    std::vector<double> X, T;
};

// The one line for working storage that cannot be had, with what it was for.
std::string storage_need(double bytes, const std::string& what) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3g GB", bytes / 1e9);
    return "out of memory: needs " + std::string(buf) + " for " + what;
}

// How --standardize changed each feature column k = 1..P-1: (x - mean) /
// scale, or left out of the fit where the column is constant (scale 0).
struct Scaling {
    std::vector<double> mean, scale;
    std::vector<std::int32_t> kept;  // the columns fitted, ascending
};

// A column's mean and population standard deviation, its sums in row order;
// a column whose values are all equal has scale 0 whatever the rounding of
// its mean.
void column_moments(const double* x, std::size_t m, double& mean, double& scale) {
    double sum = 0.0, lo = x[0], hi = x[0];
    for (std::size_t i = 0; i < m; ++i) {
        sum += x[i];
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
    }
    mean = sum / static_cast<double>(m);
    double ss = 0.0;
    for (std::size_t i = 0; i < m; ++i) ss += (x[i] - mean) * (x[i] - mean);
    scale = lo == hi ? 0.0 : std::sqrt(ss / static_cast<double>(m));
}

// A column whose squared deviations overflow cannot be standardized.
std::string scale_overflow(const std::string& path, const std::string& column) {
    return path + ": " + column +
           " cannot be standardized: its standard deviation overflows a double";
}

// Dense columns, in place: each kept column centred and scaled, moved down
// over the columns left out.  Returns false with `error` set for a column
// that cannot be standardized.
bool standardize_dense(Problem& d, const std::vector<std::string>& names, const std::string& path,
                       Scaling& z, std::string& error) {
    const auto m = static_cast<std::size_t>(d.M);
    z.mean.assign(static_cast<std::size_t>(d.P) - 1, 0.0);
    z.scale.assign(static_cast<std::size_t>(d.P) - 1, 0.0);
    std::size_t to = 1;
    for (std::int32_t k = 1; k < d.P; ++k) {
        double* x = d.X.data() + static_cast<std::size_t>(k) * m;
        double& mean = z.mean[static_cast<std::size_t>(k) - 1];
        double& scale = z.scale[static_cast<std::size_t>(k) - 1];
        column_moments(x, m, mean, scale);
        if (!std::isfinite(scale)) {
            error = scale_overflow(path, "column '" + names[static_cast<std::size_t>(k) - 1] + "'");
            return false;
        }
        if (scale == 0.0) continue;
        double* y = d.X.data() + to * m;
        for (std::size_t i = 0; i < m; ++i) y[i] = (x[i] - mean) / scale;
        z.kept.push_back(k);
        ++to;
    }
    d.P = static_cast<std::int32_t>(to);
    d.X.resize(to * m);
    return true;
}

// Sparse columns, in place: each kept column divided by its standard
// deviation (about the mean, the zeros that are not stored included) and
// not centred, so that zeros stay zeros; the means are reported as 0.
bool standardize_sparse(tarnfit::SparseData& d, const std::string& path, Scaling& z,
                        std::string& error) {
    const auto m = static_cast<double>(d.M);
    z.mean.assign(static_cast<std::size_t>(d.P) - 1, 0.0);
    z.scale.assign(static_cast<std::size_t>(d.P) - 1, 0.0);
    std::int64_t to = d.starts[1];
    std::size_t out_column = 1;
    for (std::size_t k = 1; k < static_cast<std::size_t>(d.P); ++k) {
        const std::int64_t begin = d.starts[k], end = d.starts[k + 1];
        const std::int64_t unstored = d.M - (end - begin);
        double sum = 0.0, lo = unstored > 0 ? 0.0 : d.values[static_cast<std::size_t>(begin)];
        double hi = lo;
        for (std::int64_t e = begin; e < end; ++e) {
            const double v = d.values[static_cast<std::size_t>(e)];
            sum += v;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        const double mean = sum / m;
        double ss = static_cast<double>(unstored) * (mean * mean);
        for (std::int64_t e = begin; e < end; ++e) {
            const double v = d.values[static_cast<std::size_t>(e)];
            ss += (v - mean) * (v - mean);
        }
        const double scale = lo == hi ? 0.0 : std::sqrt(ss / m);
        if (!std::isfinite(scale)) {
            error = scale_overflow(path, "index " + std::to_string(d.index[k]));
            return false;
        }
        z.scale[k - 1] = scale;
        if (scale == 0.0) continue;
        for (std::int64_t e = begin; e < end; ++e, ++to) {
            d.values[static_cast<std::size_t>(to)] = d.values[static_cast<std::size_t>(e)] / scale;
            d.rows[static_cast<std::size_t>(to)] = d.rows[static_cast<std::size_t>(e)];
        }
        d.starts[++out_column] = to;
        z.kept.push_back(static_cast<std::int32_t>(k));
    }
    d.P = static_cast<std::int32_t>(out_column);
    d.starts.resize(out_column + 1);
    d.values.resize(static_cast<std::size_t>(to));
    d.rows.resize(static_cast<std::size_t>(to));
    return true;
}

// The weights of the fit on the standardized columns, `a` (bias first, the
// kept columns after), as weights on the raw columns: w_k = a_k / scale_k,
// bias = a_0 - sum_k w_k mean_k, summed in column order; 0 where left out.
void raw_weights(const Scaling& z, const std::vector<double>& a, std::vector<double>& raw,
                 std::vector<double>& standardized) {
    const std::size_t P = z.scale.size() + 1;
    raw.assign(P, 0.0);
    standardized.assign(P, 0.0);
    standardized[0] = a[0];
    double shift = 0.0;
    for (std::size_t j = 0; j < z.kept.size(); ++j) {
        const auto k = static_cast<std::size_t>(z.kept[j]);
        standardized[k] = a[j + 1];
        raw[k] = a[j + 1] / z.scale[k - 1];
        shift += raw[k] * z.mean[k - 1];
    }
    raw[0] = a[0] - shift;
}

// Standard output in pieces of about a megabyte, so that a result of many
// columns is never held as one string.  Any failed write is kept for the end.
struct Output {
    std::string text;
    bool failed = false;
    void flush() {
        if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
            failed = true;
        text.clear();
    }
    void piece() {
        if (text.size() >= (1u << 20)) flush();
    }
};

// Where the matrix's columns are stored: `index` holds the column of each
// stored one, ascending (empty: every column is stored, in order), and the
// matrix has `width` columns.  A column that is not stored holds no value.
struct Columns {
    const std::vector<std::int32_t>* index = nullptr;
    std::size_t width = 0;
};

// v, one value per stored column from stored column `first` on, as the list
// of the matrix's columns from `first` on: 0 for each column not stored.
void put_spread(Output& out, const std::vector<double>& v, std::size_t first, const Columns& c) {
    out.text += "[";
    std::size_t j = first;
    for (std::size_t k = first; k < c.width; ++k) {
        if (k > first) out.text += ", ";
        const bool stored = c.index == nullptr || c.index->empty() ||
                            (j < c.index->size() && static_cast<std::size_t>((*c.index)[j]) == k);
        if (stored)
            put_number(out.text, v[j++ - first]);
        else
            out.text += "0";
        out.piece();
    }
    out.text += "]";
}

// One line on standard error for a fit that did not converge; the result is
// printed all the same and the exit status stays 0.
void warn_not_converged(tarnfit::FitState& s, bool settle) {
    // Refreshes every gradient; the weights and statistics stay as they are.
    const double violation = tarnfit::largest_violation(s);
    char text[400];
    if (s.stopped == tarnfit::FitStop::cycle)
        std::snprintf(text, sizeof text,
                      "warning: the fit's epochs went round a cycle without converging; the "
                      "result is the lowest-Q state of the cycle (N = %d, largest violation of "
                      "the conditions %.3g against TOL = %g)",
                      s.N, violation, s.TOL);
    else if (s.epoch == 1 && s.N == 0)
        // No epoch ended: the bias alone was solved for, pass after pass.
        std::snprintf(text, sizeof text,
                      "warning: the fit stopped at its limit of %d %s with the bias alone: its "
                      "gradient (%.3g) never came within TOL = %g, so no feature was brought in; "
                      "give a larger TOL",
                      s.passes, settle ? "steps" : "passes", std::fabs(s.grad[0]), s.TOL);
    else
        std::snprintf(text, sizeof text,
                      "warning: the fit stopped at its limit after %d %s without converging "
                      "(N = %d, largest violation of the conditions %.3g against TOL = %g)",
                      s.passes, settle ? "steps" : "passes", s.N, violation, s.TOL);
    std::fprintf(stderr, "tarnfit-cli: %s\n", text);
}

bool all_finite(const std::vector<double>& v) {
    for (double a : v)
        if (!std::isfinite(a)) return false;
    return true;
}

int run(int argc, char** argv) {
    double tol = 1e-6;
    bool progress = false;
    bool standardize = false;
    const char* format = nullptr;
    const char* solver = nullptr;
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
        } else if (std::strcmp(arg, "--standardize") == 0) {
            standardize = true;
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
        } else if (std::strcmp(arg, "--solver") == 0) {
            if (a + 1 >= argc) return fail("--solver needs a value: passes or settle");
            solver = argv[++a];
            if (std::strcmp(solver, "passes") != 0 && std::strcmp(solver, "settle") != 0)
                return fail(std::string("--solver must be passes or settle, not '") + solver + "'");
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

    // svmlight input stays in its compressed sparse columns, which the engine
    // reads in place: the same fit as of the dense matrix, at the cost of its
    // non-zeros.  Only the indices that appear are columns of the fit: one
    // that never does is a column of zeros, which no epoch brings in, and
    // gets its zero weight in the result.
    Problem d;
    std::int32_t width = 0;  // the matrix's columns, the bias first
    tarnfit::SparseData sparse;
    Scaling scaling;
    std::string error;
    if (svmlight) {
        if (!tarnfit::read_svmlight_data(data, sparse, error)) return fail(error);
        width = sparse.width;
        if (standardize && !standardize_sparse(sparse, data, scaling, error)) return fail(error);
        d.M = sparse.M;
        d.P = sparse.P;
        d.T = std::move(sparse.T);
    } else {
        tarnfit::CsvData csv;
        if (!tarnfit::read_csv_data(data, csv, error)) return fail(error);
        width = csv.P;
        d.M = csv.M;
        d.P = csv.P;
        d.X = std::move(csv.X);
        d.T = std::move(csv.T);
        if (standardize && !standardize_dense(d, csv.names, data, scaling, error))
            return fail(error);
    }

    // The working storage follows what the file holds (svmlight: the columns
    // stored); a size that cannot be had is said as such before any of it.
    const double need = static_cast<double>(tarnfit::fit_storage_bytes(d.M, d.P, svmlight)) +
                        8.0 * static_cast<double>(d.P);
    const std::string need_what = "the fit's working storage (" + std::to_string(d.M) +
                                  " patterns, " + std::to_string(d.P) + " weights)";
    const double memory = tarnfit::physical_memory();
    if (memory > 0.0 && need > memory) return fail(storage_need(need, need_what));
    std::vector<double> alpha, block;
    try {
        alpha.resize(static_cast<std::size_t>(d.P));
        block.resize(tarnfit::fit_storage_bytes(d.M, d.P, svmlight) / sizeof(double) + 1);
    } catch (const std::bad_alloc&) {
        return fail(storage_need(need, need_what));
    }
    tarnfit::set_progress_sink(progress ? to_stderr : nullptr);

    const auto start = std::chrono::steady_clock::now();
    tarnfit::FitState s;
    const tarnfit::FitStorage storage =
        tarnfit::fit_storage_in_block(block.data(), d.M, d.P, svmlight);
    if (svmlight) {
        tarnfit::SparseColumns x;
        x.values = sparse.values.data();
        x.rows = sparse.rows.data();
        x.starts = sparse.starts.data();
        x.index_bits = 64;
        tarnfit::init_fit_state(s, x, d.M, d.P, d.T.data(), tol, alpha.data(), storage);
    } else {
        tarnfit::init_fit_state(s, d.X.data(), d.M, d.P, d.T.data(), tol, alpha.data(), storage);
    }
    const bool settle = solver != nullptr && std::strcmp(solver, "settle") == 0;
    if (settle)
        tarnfit::settle_fit(s);
    else
        tarnfit::run_fit(s);
    // E_D and Q of the weights printed: a fit stopped at its limit last made
    // them at the end of its last epoch.  The progress line keeps those.
    tarnfit::update_statistics(s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> raw, fitted;
    if (standardize) raw_weights(scaling, alpha, raw, fitted);
    if (!tarnfit::finite_outcome(s, alpha.data(), alpha.size()) || !all_finite(raw))
        return fail(std::string(data) +
                    ": the fit's weights or statistics are not finite (NaN or Inf): no result");
    if (!s.converged) warn_not_converged(s, settle);

    // svmlight: the columns that were not stored come back as zero weights.
    Columns columns;
    columns.width = static_cast<std::size_t>(width);
    if (svmlight) columns.index = &sparse.index;
    Output out;
    out.text = "{\"M\": " + std::to_string(s.M) + ", \"P\": " + std::to_string(columns.width) +
               ", \"alpha\": ";
    put_spread(out, standardize ? raw : alpha, 0, columns);
    if (standardize) {
        out.text += ", \"alpha_standardized\": ";
        put_spread(out, fitted, 0, columns);
        out.text += ", \"mean\": ";
        put_spread(out, scaling.mean, 1, columns);
        out.text += ", \"scale\": ";
        put_spread(out, scaling.scale, 1, columns);
    }
    out.text += ", \"lambda\": ";
    put_number(out.text, s.lambda);
    out.text += ", \"Q\": ";
    put_number(out.text, s.Q);
    out.text += ", \"E_D\": ";
    put_number(out.text, s.E_D);
    out.text += ", \"E_w\": ";
    put_number(out.text, s.E_w);
    out.text += ", \"N\": " + std::to_string(s.N);
    out.text += ", \"passes\": " + std::to_string(s.passes);
    out.text += ", \"epochs\": " + std::to_string(s.epoch - 1);
    out.text += std::string(", \"converged\": ") + (s.converged ? "true" : "false");
    // Only when asked for a solver: the default output keeps its keys.
    if (solver != nullptr)
        out.text += std::string(", \"stopped\": \"") + tarnfit::fit_stop_name(s.stopped) + "\"";
    out.text += ", \"seconds\": ";
    put_number(out.text, seconds);
    out.text += "}\n";
    // A full disk or a closed pipe must not pass for a printed result.
    errno = 0;
    out.flush();
    if (out.failed || std::fflush(stdout) != 0 || std::ferror(stdout))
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
