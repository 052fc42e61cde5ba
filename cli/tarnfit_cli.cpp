// tarnfit-cli: one sparse logistic-regression fit of a CSV or svmlight
// training set, printed as one JSON object, and a fit's JSON applied to data.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cli/csv_data.h"
#include "cli/model_json.h"
#include "cli/predict.h"
#include "cli/svmlight_data.h"
#include "cli/text_input.h"
#include "fit/method/conditions.h"
#include "fit/method/fit_state.h"
#include "fit/method/run_fit.h"
#include "fit/model/model.h"
#include "fit/settle/settle.h"
#include "progress/progress.h"

namespace {

#ifndef TARNFIT_VERSION
#error "TARNFIT_VERSION must be defined (the build takes it from the file VERSION)"
#endif

// What --version prints, in the GNU form.
const char* const kVersion =
    "tarnfit-cli (tarnfit) " TARNFIT_VERSION "\n"
    "Copyright (C) 2027 tarnfit developers\n"
    "License MIT: <https://opensource.org/licenses/MIT>.\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

const char* const kUsage =
    "usage: tarnfit-cli [fit] [--tol TOL] [--standardize] [--solver passes|settle] [--progress]\n"
    "                   [READING OPTIONS] [--] DATA\n"
    "       tarnfit-cli predict [READING OPTIONS] [--] MODEL DATA\n"
    "       tarnfit-cli --help | --version\n"
    "fit (the word may be left out) fits DATA and prints one JSON object: the weights\n"
    "(the bias first) and the fit's statistics; with --standardize it is a model that\n"
    "predict applies.  svmlight data that hold fewer than half of their features list\n"
    "the weights by index: \"index\" holds the columns (0, the bias, first) whose\n"
    "weights \"alpha\" and the other lists hold, every other weight being 0.  predict\n"
    "prints, for each pattern of DATA, the model's probability of target 1, one a line.\n"
    "  DATA      the data, plain or gzip-compressed; '-' is standard input.  Two formats:\n"
    "            CSV: a header row, then one row per pattern; the column 'target',\n"
    "            wherever it is (0/1, or a value in [0, 1]), the others the features, no\n"
    "            two of one name; a first header cell that is empty (pandas' index) marks\n"
    "            a column left unread;\n"
    "            svmlight/libsvm: one 'label index:value ...' line per pattern, labels\n"
    "            0/1 or -1/+1, indices 1-based and ascending, '#' comments.\n"
    "            A bias column of ones is put in front of the features.\n"
    "  MODEL     a fit's JSON (plain, gzip or '-').  CSV columns are matched to its\n"
    "            \"features\" by name (a feature missing, or a column that is no feature,\n"
    "            is an error; the target column may be there or not); without names,\n"
    "            by position.  svmlight features are matched by index: one beyond the\n"
    "            model's weighs 0 (a warning says how many patterns hold one)\n"
    "reading options:\n"
    "  --format csv|svmlight  how to read DATA; by default svmlight for names ending in\n"
    "            .svm, .svmlight or .libsvm (each optionally .gz), CSV for any other\n"
    "  --target NAME  CSV: the target is the column NAME, wherever it is (predict: the\n"
    "            column to leave unread; by default the model's \"target\")\n"
    "  --zero-based  svmlight: indices start at 0 (as scikit-learn's dump_svmlight_file\n"
    "            writes them): index i is feature i + 1 (predict: also the default for a\n"
    "            model fitted so)\n"
    "  --n-features F  svmlight: DATA has F features (indices up to F, or F - 1 from 0),\n"
    "            so that P = F + 1 whatever the largest index; one beyond is an error\n"
    "fit options:\n"
    "  --tol TOL  tolerance of the fit, a number >= 0 (default 1e-6; > 0 with\n"
    "            --standardize)\n"
    "  --standardize  fit a model on standardized features: each column less its\n"
    "            mean and divided by its standard deviation (population, about the\n"
    "            mean); constant columns (or columns whose deviation underflows to 0)\n"
    "            are left out (weight 0); svmlight columns stay sparse, centred\n"
    "            implicitly, and give the model of the same data as CSV.  The targets\n"
    "            must hold both 0 and 1.  \"alpha\" then holds the weights on the raw\n"
    "            scale, the bias first, \"alpha_standardized\" those of the fit itself,\n"
    "            \"mean\" and \"scale\" what was used for each feature, \"features\" the\n"
    "            CSV header's names or the svmlight indices, \"target\" the CSV target\n"
    "            column's name; lambda, Q, E_D, E_w and N are the standardized fit's,\n"
    "            made afresh from its weights.  The solver is then settle unless\n"
    "            --solver says otherwise\n"
    "  --solver  passes (the default without --standardize): the fit as the method runs\n"
    "            it, stopped after 10000 passes whether or not it has converged; settle\n"
    "            (the default with --standardize): the same fit run to where the method\n"
    "            itself ends (second-order steps over the weights in play between\n"
    "            epochs), or stopped where its epochs go round a cycle or at its limits\n"
    "            (1000 steps in an epoch, 10000 + 2P epochs).  With --solver or\n"
    "            --standardize the JSON also holds \"solver\" and \"stopped\": converged,\n"
    "            cycle or limit\n"
    "  --progress  show the progress line on standard error\n"
    "  --        ends the options: what follows is DATA (or MODEL DATA), even if it\n"
    "            starts with '-'.  Each option may be given once\n"
    "  -h, --help  print this help and exit\n"
    "  --version  print the version and exit\n"
    "Exit status: 0 a fit or the probabilities printed (a fit converged or not: see\n"
    "\"converged\"; a fit that did not converge also prints one warning line on standard\n"
    "error), 2 bad arguments or input, out of memory, a fit that came out not finite,\n"
    "or a failed write.\n";

void to_stderr(const char* text) { std::fputs(text, stderr); }

// The progress on standard error, or none: the line redrawn in place on a
// terminal, plain lines (at most one a second) into a log or a pipe.
void set_progress_to_stderr(bool progress) {
    tarnfit::set_progress_sink(progress ? to_stderr : nullptr, tarnfit::ProgressLength::whole);
#if defined(_WIN32)
    const bool terminal = _isatty(_fileno(stderr)) != 0;
#else
    const bool terminal = isatty(fileno(stderr)) != 0;
#endif
    tarnfit::set_progress_style(terminal ? tarnfit::ProgressStyle::redraw
                                         : tarnfit::ProgressStyle::lines,
                                tarnfit::progress_line_interval());
}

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

// A feature that cannot be standardized: its deviation overflows a double.
std::string scale_overflow(const std::string& path, const std::string& column) {
    return path + ": " + column +
           " cannot be standardized: its standard deviation overflows a double";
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
// `by_index`: the lists hold the stored columns alone (the form by index).
struct Columns {
    const std::vector<std::int32_t>* index = nullptr;
    std::size_t width = 0;
    bool by_index = false;
};

// Whether the JSON of a matrix of `width` columns of which `stored` are
// stored (the bias included in both) lists its weights by index: where its
// features are more than twice those that the data holds, so that the JSON
// follows what the data holds and a list of all weights costs at most
// about twice that.
bool lists_by_index(std::size_t width, std::size_t stored) {
    return width - 1 > 2 * (stored - 1);
}

// v, one value per stored column from stored column `first` on, as the list
// of the matrix's columns from `first` on: 0 for each column not stored.  In
// the form by index, the stored columns' values alone.
void put_spread(Output& out, const std::vector<double>& v, std::size_t first, const Columns& c) {
    out.text += "[";
    if (c.by_index) {
        for (std::size_t j = 0; j + first < c.index->size(); ++j) {
            if (j > 0) out.text += ", ";
            put_number(out.text, v[j]);
            out.piece();
        }
        out.text += "]";
        return;
    }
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

// The stored columns' numbers, less `shift` from stored column `first` on:
// the "index" of the form by index (from 0, the bias), or the svmlight
// indices of its "features".
void put_stored(Output& out, const Columns& c, std::size_t first, std::int32_t shift) {
    out.text += "[";
    for (std::size_t j = first; j < c.index->size(); ++j) {
        if (j > first) out.text += ", ";
        out.text += std::to_string((*c.index)[j] - shift);
        out.piece();
    }
    out.text += "]";
}

// The columns a fit's JSON lists its weights over (`width`, the bias
// first; svmlight data: those stored, by index where they are few), and
// the JSON's opening, "M", "P" and, by index, "index".
Columns open_result(Output& out, std::int32_t M, std::int32_t width, bool svmlight,
                    const tarnfit::SparseData& sparse) {
    Columns c;
    c.width = static_cast<std::size_t>(width);
    if (svmlight) c.index = &sparse.index;
    c.by_index = svmlight && lists_by_index(c.width, sparse.index.size());
    out.text = "{\"M\": " + std::to_string(M) + ", \"P\": " + std::to_string(c.width);
    if (c.by_index) {
        out.text += ", \"index\": ";
        put_stored(out, c, 0, 0);
    }
    return c;
}

// What a fit's JSON ends with: its statistics, how it ended ("stopped" and
// "solver" where `solver_keys`) and its time.
struct FitEnd {
    double lambda, Q, E_D, E_w;
    std::int32_t N, passes, epochs;
    bool converged;
    tarnfit::FitStop stopped;
    bool settle;
};

void close_result(Output& out, const FitEnd& e, bool solver_keys, double seconds) {
    out.text += ", \"lambda\": ";
    put_number(out.text, e.lambda);
    out.text += ", \"Q\": ";
    put_number(out.text, e.Q);
    out.text += ", \"E_D\": ";
    put_number(out.text, e.E_D);
    out.text += ", \"E_w\": ";
    put_number(out.text, e.E_w);
    out.text += ", \"N\": " + std::to_string(e.N);
    out.text += ", \"passes\": " + std::to_string(e.passes);
    out.text += ", \"epochs\": " + std::to_string(e.epochs);
    out.text += std::string(", \"converged\": ") + (e.converged ? "true" : "false");
    if (solver_keys) {
        out.text += std::string(", \"stopped\": \"") + tarnfit::fit_stop_name(e.stopped) + "\"";
        out.text += std::string(", \"solver\": \"") + (e.settle ? "settle" : "passes") + "\"";
    }
    out.text += ", \"seconds\": ";
    put_number(out.text, seconds);
    out.text += "}\n";
}

// The warning of a fit that ended on a cycle or at its limit, without the
// program's name.
std::string not_converged_text(tarnfit::FitStop stopped, std::int32_t N, std::int32_t passes,
                               double violation, double tol, bool settle) {
    char text[400];
    if (stopped == tarnfit::FitStop::cycle)
        std::snprintf(text, sizeof text,
                      "warning: the fit's epochs went round a cycle without converging; the "
                      "result is the lowest-Q state of the cycle (N = %d, largest violation of "
                      "the conditions %.3g against TOL = %g)",
                      N, violation, tol);
    else
        std::snprintf(text, sizeof text,
                      "warning: the fit stopped at its limit after %d %s without converging "
                      "(N = %d, largest violation of the conditions %.3g against TOL = %g)",
                      passes, settle ? "steps" : "passes", N, violation, tol);
    return text;
}

// One line on standard error for a fit that did not converge; the result is
// printed all the same and the exit status stays 0.
void warn_not_converged(const tarnfit::FitState& s, double violation, bool settle,
                        bool standardized) {
    std::string text;
    if (s.stopped != tarnfit::FitStop::cycle && s.epoch == 1 && s.N == 0) {
        // No epoch ended: the bias alone was solved for, pass after pass.
        char alone[400];
        std::snprintf(alone, sizeof alone,
                      "warning: the fit stopped at its limit of %d %s with the bias alone: its "
                      "gradient (%.3g) never came within TOL = %g, so no feature was brought in; "
                      "give a larger TOL",
                      s.passes, settle ? "steps" : "passes", std::fabs(s.grad[0]), s.TOL);
        text = alone;
    } else {
        text = not_converged_text(s.stopped, s.N, s.passes, violation, s.TOL, settle);
    }
    // Raw columns weigh the penalty by their scales: standardized ones are
    // the model's path, and converge more often.
    std::fprintf(stderr, "tarnfit-cli: %s%s\n", text.c_str(),
                 standardized ? ""
                              : "; the columns were not standardized (--standardize fits "
                                "standardized columns, which converge more often)");
}

// What the command line asks for.
struct Args {
    bool predict = false;
    double tol = 1e-6;
    bool progress = false, standardize = false, zero_based = false;
    const char* format = nullptr;
    const char* solver = nullptr;
    const char* target = nullptr;
    std::int64_t n_features = -1;
    std::vector<const char*> files;  // DATA, or MODEL DATA
};

// The options that take a value, and those that do not, with the command
// (fit or predict) each belongs to.
struct Option {
    const char* name;
    const char* value;  // what its value is, or nullptr for an option without one
    bool fit, predict;
};
const Option kOptions[] = {
    {"--tol", "a number >= 0", true, false},
    {"--format", "csv or svmlight", true, true},
    {"--solver", "passes or settle", true, false},
    {"--target", "a column name", true, true},
    {"--n-features", "a count", true, true},
    {"--standardize", nullptr, true, false},
    {"--progress", nullptr, true, false},
    {"--zero-based", nullptr, true, true},
};

// Reads argv into `args`; returns -1 to go on, or the exit status (after
// printing the usage or the one line of what is wrong).
int parse_args(int argc, char** argv, Args& args) {
    int a = 1;
    if (a < argc && std::strcmp(argv[a], "predict") == 0) {
        args.predict = true;
        ++a;
    } else if (a < argc && std::strcmp(argv[a], "fit") == 0) {
        ++a;
    }
    const char* const command = args.predict ? "predict" : "fit";
    bool seen[sizeof kOptions / sizeof kOptions[0]] = {};
    bool options_end = false;
    for (; a < argc; ++a) {
        const char* arg = argv[a];
        if (options_end || arg[0] != '-' || arg[1] == '\0') {
            args.files.push_back(arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            options_end = true;
            continue;
        }
        const bool help = std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
        if (help || std::strcmp(arg, "--version") == 0) {
            std::fputs(help ? kUsage : kVersion, stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout)
                       ? 0
                       : fail(std::string("cannot write to standard output: ") +
                              std::strerror(errno));
        }
        std::size_t o = 0;
        while (o < sizeof kOptions / sizeof kOptions[0] && std::strcmp(arg, kOptions[o].name) != 0)
            ++o;
        if (o == sizeof kOptions / sizeof kOptions[0]) {
            std::fputs(kUsage, stderr);
            return fail(std::string("unknown option '") + arg + "'");
        }
        const Option& option = kOptions[o];
        if (!(args.predict ? option.predict : option.fit))
            return fail(std::string(option.name) + " is no option of " + command);
        if (seen[o]) return fail(std::string(option.name) + " given twice");
        seen[o] = true;
        const char* value = nullptr;
        if (option.value != nullptr) {
            if (a + 1 >= argc)
                return fail(std::string(option.name) + " needs a value: " + option.value);
            value = argv[++a];
        }
        const std::string name = option.name;
        if (name == "--progress") {
            args.progress = true;
        } else if (name == "--standardize") {
            args.standardize = true;
        } else if (name == "--zero-based") {
            args.zero_based = true;
        } else if (name == "--tol") {
            char* end = nullptr;
            args.tol = std::strtod(value, &end);
            if (end == value || *end != '\0' || !std::isfinite(args.tol) || args.tol < 0.0)
                return fail(std::string("--tol must be a number >= 0, not '") + value + "'");
        } else if (name == "--format") {
            args.format = value;
            if (std::strcmp(value, "csv") != 0 && std::strcmp(value, "svmlight") != 0)
                return fail(std::string("--format must be csv or svmlight, not '") + value + "'");
        } else if (name == "--solver") {
            args.solver = value;
            if (std::strcmp(value, "passes") != 0 && std::strcmp(value, "settle") != 0)
                return fail(std::string("--solver must be passes or settle, not '") + value + "'");
        } else if (name == "--target") {
            args.target = value;
        } else if (name == "--n-features") {
            // Column n_features + 1 must stay a 32-bit count.
            constexpr std::uint64_t most = std::numeric_limits<std::int32_t>::max() - 1;
            std::uint64_t n = 0;
            const char* const end = value + std::strlen(value);
            const auto [stop, ec] = std::from_chars(value, end, n);
            if (*value == '\0' || stop != end || ec != std::errc() || n > most)
                return fail(std::string("--n-features must be a count from 0 to ") +
                            std::to_string(most) + ", not '" + value + "'");
            args.n_features = static_cast<std::int64_t>(n);
        }
    }
    const std::size_t want = args.predict ? 2 : 1;
    if (args.files.size() != want) {
        std::fputs(kUsage, stderr);
        if (args.predict)
            return fail(args.files.size() < 2 ? "predict needs MODEL and DATA"
                                              : "predict takes one MODEL and one DATA only");
        return fail(args.files.empty() ? "no DATA file given" : "one DATA file only");
    }
    if (args.predict && std::strcmp(args.files[0], "-") == 0 && std::strcmp(args.files[1], "-") == 0)
        return fail("MODEL and DATA cannot both be standard input");
    return -1;
}

// Whether DATA is read as svmlight, and the reading options that belong to
// the other format refused.
bool data_is_svmlight(const Args& args, std::string& error) {
    const char* data = args.files.back();
    const bool svmlight = args.format != nullptr ? std::strcmp(args.format, "svmlight") == 0
                                                 : std::strcmp(data, "-") != 0 && svmlight_name(data);
    if (svmlight && args.target != nullptr)
        error = "--target is for CSV data; " + tarnfit::input_name(data) + " is read as svmlight";
    else if (!svmlight && args.zero_based)
        error = "--zero-based is for svmlight data; " + tarnfit::input_name(data) +
                " is read as CSV (--format svmlight)";
    else if (!svmlight && args.n_features >= 0)
        error = "--n-features is for svmlight data; " + tarnfit::input_name(data) +
                " is read as CSV (--format svmlight)";
    return svmlight;
}

// The result on standard output; a full disk or a closed pipe must not pass
// for a printed result.
int finish(Output& out, const char* what) {
    errno = 0;
    out.flush();
    if (out.failed || std::fflush(stdout) != 0 || std::ferror(stdout))
        return fail(std::string("cannot write ") + what + " to standard output: " +
                    (errno != 0 ? std::strerror(errno) : "write error"));
    return 0;
}

// A model-level fit that did not converge: one line on standard error.
void warn_model_not_converged(const tarnfit::ModelFit& m, double tol, bool settle) {
    std::fprintf(stderr, "tarnfit-cli: %s\n",
                 not_converged_text(m.stopped, m.N, m.passes, m.violation, tol, settle).c_str());
}

// The one line of a model-level fit's error; `feature` names feature k.
template <class Name>
std::string model_failure(const tarnfit::ModelStatus& st, const std::string& data, Name feature) {
    using tarnfit::ModelError;
    switch (st.error) {
        case ModelError::scale_overflow:
            return scale_overflow(data, feature(static_cast<std::int32_t>(st.at)));
        case ModelError::one_class:
            return data + ": every target is the same: a model needs patterns of both classes "
                          "(targets 0 and 1)";
        case ModelError::targets:
            return data + ": a model needs targets 0 and 1; line " +
                   std::to_string(st.at + 2) + " holds another";
        case ModelError::tolerance:
            return "--tol must be a number > 0 with --standardize";
        case ModelError::no_memory:
            return storage_need(st.bytes, "the fit's working storage");
        default:
            return data + ": " + tarnfit::model_error_text(st.error);
    }
}

// --standardize: the engine's model-level fit of DATA's features (the bias
// column of the reading left aside), printed as a model that predict
// applies: "alpha" on the raw features, "alpha_standardized" the fit's own,
// "mean" and "scale" of each feature (a feature left out, constant, has
// scale 0 and its value as mean).
int run_model_fit(const Args& args, const std::string& data, bool svmlight, const Problem& d,
                  const tarnfit::SparseData& sparse, std::int32_t width,
                  const std::vector<std::string>& names, const std::string& target) {
    tarnfit::Features x;
    x.M = d.M;
    x.F = d.P - 1;
    std::vector<std::int64_t> starts;
    if (svmlight) {
        // The feature columns, after the bias's.
        const std::int64_t first = sparse.starts[1];
        starts.reserve(static_cast<std::size_t>(d.P));
        for (std::int32_t k = 1; k <= d.P; ++k) starts.push_back(sparse.starts[static_cast<std::size_t>(k)] - first);
        x.sparse.values = sparse.values.data() + first;
        x.sparse.rows = sparse.rows.data() + first;
        x.sparse.starts = starts.data();
        x.sparse.index_bits = 64;
    } else {
        x.dense = d.X.data() + d.M;
    }
    tarnfit::ModelOptions o;
    o.tol = args.tol;
    o.settle = args.solver == nullptr || std::strcmp(args.solver, "settle") == 0;
    set_progress_to_stderr(args.progress);
    // "seconds" is the fit alone, the standardization made before it.
    tarnfit::FitColumns columns;
    tarnfit::ModelFit m;
    tarnfit::ModelStatus st = tarnfit::make_fit_columns(x, true, columns);
    const auto start = std::chrono::steady_clock::now();
    if (st.error == tarnfit::ModelError::none) st = tarnfit::fit_columns(columns, d.T.data(), o, m);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (st.error != tarnfit::ModelError::none)
        return fail(model_failure(st, data, [&](std::int32_t k) {
            return svmlight ? "index " + std::to_string(sparse.index[static_cast<std::size_t>(k) + 1] -
                                                        (args.zero_based ? 1 : 0))
                            : "column '" + names[static_cast<std::size_t>(k)] + "'";
        }));
    if (!m.converged) warn_model_not_converged(m, args.tol, o.settle);

    // One value per stored column (the bias first), or per feature.
    const auto P = static_cast<std::size_t>(d.P);
    std::vector<double> raw(P, 0.0), fitted(P, 0.0), mean(P - 1, 0.0), scale(P - 1, 0.0);
    raw[0] = m.bias;
    fitted[0] = m.alpha[0];
    const tarnfit::Standardization& z = columns.z;
    for (std::size_t j = 0; j < z.kept.size(); ++j) {
        const auto k = static_cast<std::size_t>(z.kept[j]);
        raw[k + 1] = m.weights[j];
        fitted[k + 1] = m.alpha[j + 1];
        mean[k] = z.mean[j];
        scale[k] = z.scale[j];
    }
    for (const auto& kv : columns.z.constants) mean[static_cast<std::size_t>(kv.first)] = kv.second;

    Output out;
    const Columns spread = open_result(out, d.M, width, svmlight, sparse);
    out.text += ", \"alpha\": ";
    put_spread(out, raw, 0, spread);
    out.text += ", \"alpha_standardized\": ";
    put_spread(out, fitted, 0, spread);
    out.text += ", \"mean\": ";
    put_spread(out, mean, 1, spread);
    out.text += ", \"scale\": ";
    put_spread(out, scale, 1, spread);
    // What predict matches DATA's columns by.
    out.text += ", \"features\": ";
    if (spread.by_index) {
        put_stored(out, spread, 1, args.zero_based ? 1 : 0);
    } else {
        out.text += "[";
        for (std::size_t k = 1; k < spread.width; ++k) {
            if (k > 1) out.text += ", ";
            if (svmlight)
                out.text += std::to_string(k - (args.zero_based ? 1 : 0));
            else
                tarnfit::put_json_string(out.text, names[k - 1]);
            out.piece();
        }
        out.text += "]";
    }
    if (!svmlight) {
        out.text += ", \"target\": ";
        tarnfit::put_json_string(out.text, target);
    }
    if (args.zero_based) out.text += ", \"zero_based\": true";
    close_result(out,
                 {m.lambda, m.Q, m.E_D, m.E_w, m.N, m.passes, m.epochs, m.converged, m.stopped, o.settle},
                 true, seconds);
    return finish(out, "the result");
}

// The method's own call does not centre the columns; one that lies far from
// centred can trap its first steps (a first weight too small, lambda too
// large, every weight pruned): one line says so.
void warn_uncentred(const Args& args, bool svmlight, const Problem& d,
                    const tarnfit::SparseData& sparse, const std::vector<std::string>& names) {
    std::int32_t k = -1;
    if (svmlight) {
        tarnfit::SparseColumns x;
        x.values = sparse.values.data();
        x.rows = sparse.rows.data();
        x.starts = sparse.starts.data();
        x.index_bits = 64;
        k = tarnfit::first_uncentred_column(x, d.M, d.P);
    } else {
        k = tarnfit::first_uncentred_column(d.X.data(), d.M, d.P);
    }
    if (k < 0) return;
    const std::string which =
        svmlight ? "index " + std::to_string(sparse.index[static_cast<std::size_t>(k)] -
                                             (args.zero_based ? 1 : 0))
                 : "column '" + tarnfit::shown(names[static_cast<std::size_t>(k) - 1]) + "'";
    std::fprintf(stderr,
                 "tarnfit-cli: warning: %s is far from centred (its mean lies more than %g "
                 "standard deviations from 0), which can trap the fit in few weights or none; "
                 "--standardize centres and scales the features\n",
                 which.c_str(), tarnfit::kFarFromCentred);
}

int run_fit(const Args& args) {
    const std::string path = args.files[0];
    const std::string data = tarnfit::input_name(path);
    std::string error;
    const bool svmlight = data_is_svmlight(args, error);
    if (!error.empty()) return fail(error);

    // svmlight input stays in its compressed sparse columns, which the engine
    // reads in place: the same fit as of the dense matrix, at the cost of its
    // non-zeros.  Only the indices that appear are columns of the fit: one
    // that never does is a column of zeros, which no epoch brings in, and
    // gets its zero weight in the result.
    Problem d;
    std::int32_t width = 0;  // the matrix's columns, the bias first
    tarnfit::SparseData sparse;
    std::vector<std::string> names;
    std::string target = "target";
    if (svmlight) {
        tarnfit::SvmlightIndices indices;
        indices.zero_based = args.zero_based;
        indices.n_features = args.n_features;
        if (!tarnfit::read_svmlight_data(path, indices, sparse, error)) return fail(error);
        width = sparse.width;
        d.M = sparse.M;
        d.P = sparse.P;
        d.T = std::move(sparse.T);
    } else {
        tarnfit::CsvColumns columns;
        if (args.target != nullptr) {
            columns.target = target = args.target;
            columns.target_named = true;
        }
        tarnfit::CsvData csv;
        if (!tarnfit::read_csv_data(path, columns, csv, error)) return fail(error);
        width = csv.P;
        d.M = csv.M;
        d.P = csv.P;
        d.X = std::move(csv.X);
        d.T = std::move(csv.T);
        names = std::move(csv.names);
    }
    if (args.standardize)
        return run_model_fit(args, data, svmlight, d, sparse, width, names, target);
    warn_uncentred(args, svmlight, d, sparse, names);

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
    set_progress_to_stderr(args.progress);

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
        tarnfit::init_fit_state(s, x, d.M, d.P, d.T.data(), args.tol, alpha.data(), storage);
    } else {
        tarnfit::init_fit_state(s, d.X.data(), d.M, d.P, d.T.data(), args.tol, alpha.data(),
                                storage);
    }
    const bool settle = args.solver != nullptr && std::strcmp(args.solver, "settle") == 0;
    if (settle)
        tarnfit::settle_fit(s);
    else
        tarnfit::run_fit(s);
    // E_D and Q of the weights printed: a fit stopped at its limit last made
    // them at the end of its last epoch.  The progress line keeps those.
    tarnfit::update_statistics(s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The end as the weights printed make it: "converged" only where every
    // condition holds at them; the statistics printed are the fit's own.
    const double violation = tarnfit::check_end(s, false);
    if (!tarnfit::finite_end(s) || std::isnan(violation))
        return fail(data + ": the fit's weights or statistics are not finite (NaN or Inf): no result");
    if (!s.converged) warn_not_converged(s, violation, settle, args.standardize);

    // svmlight: the columns that were not stored come back as zero weights.
    Output out;
    const Columns columns = open_result(out, s.M, width, svmlight, sparse);
    out.text += ", \"alpha\": ";
    put_spread(out, alpha, 0, columns);
    if (args.zero_based) out.text += ", \"zero_based\": true";
    // "stopped" and "solver" only with a solver asked for: the plain call
    // keeps its keys.
    close_result(out,
                 {s.lambda, s.Q, s.E_D, s.E_w, s.N, s.passes, s.epoch - 1, s.converged, s.stopped, settle},
                 args.solver != nullptr, seconds);
    return finish(out, "the result");
}

int run_predict(const Args& args) {
    const std::string model_path = args.files[0], path = args.files[1];
    const std::string model_name = tarnfit::input_name(model_path), data = tarnfit::input_name(path);
    std::string error;
    const bool svmlight = data_is_svmlight(args, error);
    if (!error.empty()) return fail(error);

    // The model's weights that are not 0, read as a stream: its storage
    // follows those, not P.
    tarnfit::SavedModel model;
    {
        tarnfit::TextStream in;
        if (!in.open(model_path, error)) return fail(error);
        if (!tarnfit::read_model(in, model, error))
            return fail(in.drain() ? model_name + ": " + error : in.error());
    }

    // The probability of each pattern, from its log-odds: its features times
    // their weights, summed in the order of the model's features, then the
    // bias.
    std::vector<double> p;
    std::size_t beyond = 0;  // svmlight patterns with a feature the model has not
    if (svmlight) {
        tarnfit::SvmlightIndices indices;
        indices.zero_based = args.zero_based || model.zero_based;
        indices.n_features = args.n_features;
        indices.labels_optional = true;
        if (!tarnfit::predict_svmlight(path, indices, model, p, beyond, error)) return fail(error);
    } else {
        tarnfit::CsvColumns columns;
        columns.target = args.target != nullptr ? args.target
                         : model.has_target     ? model.target
                                                : "target";
        columns.target_named = true;
        columns.target_optional = true;
        if (!tarnfit::predict_csv(path, columns, model, p, error)) return fail(error);
    }
    // Never a "null" printed as a probability.
    for (std::size_t i = 0; i < p.size(); ++i)
        if (!(p[i] >= 0.0 && p[i] <= 1.0))
            return fail(data + ": pattern " + std::to_string(i + 1) +
                        ": its log-odds are not a number: no probability");
    if (beyond > 0)
        std::fprintf(stderr,
                     "tarnfit-cli: warning: %s: %zu pattern%s hold%s indices beyond the model's "
                     "%d features; those weigh 0\n",
                     data.c_str(), beyond, beyond == 1 ? "" : "s", beyond == 1 ? "s" : "",
                     model.P - 1);
    Output out;
    for (double v : p) {
        put_number(out.text, v);
        out.text += "\n";
        out.piece();
    }
    return finish(out, "the probabilities");
}

int run(int argc, char** argv) {
    Args args;
    const int status = parse_args(argc, argv, args);
    if (status >= 0) return status;
    return args.predict ? run_predict(args) : run_fit(args);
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
