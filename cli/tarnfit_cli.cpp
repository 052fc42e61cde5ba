// tarnfit-cli: one sparse logistic-regression fit of a CSV training set,
// printed as one JSON object.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/csv_data.h"
#include "fit/fit_state.h"
#include "fit/run_fit.h"
#include "progress/progress.h"

namespace {

const char* const kUsage =
    "usage: tarnfit-cli [--tol TOL] [--progress] DATA\n"
    "  DATA      CSV file (or .csv.gz): a header row whose first column is 'target' (0/1),\n"
    "            then one column per feature; a bias column of ones is put in front\n"
    "  --tol     tolerance of the fit, a number >= 0 (default 1e-6)\n"
    "  --progress  show the progress line on standard error\n"
    "Prints one JSON object with the weights (the bias first) and the fit's statistics.\n";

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

}  // namespace

int main(int argc, char** argv) {
    double tol = 1e-6;
    bool progress = false;
    const char* data = nullptr;
    for (int a = 1; a < argc; ++a) {
        const char* arg = argv[a];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (std::strcmp(arg, "--progress") == 0) {
            progress = true;
        } else if (std::strcmp(arg, "--tol") == 0) {
            if (a + 1 >= argc) return fail("--tol needs a value");
            char* end = nullptr;
            tol = std::strtod(argv[++a], &end);
            if (end == argv[a] || *end != '\0' || !std::isfinite(tol) || tol < 0.0)
                return fail(std::string("--tol must be a number >= 0, not '") + argv[a] + "'");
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

    tarnfit::CsvData d;
    std::string error;
    if (!tarnfit::read_csv_data(data, d, error)) return fail(error);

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
    std::fputs(out.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
