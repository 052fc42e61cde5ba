// Reading training sets, and tarnfit-cli from the outside.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cli/csv_data.h"
#include "fit_fixture.h"

namespace tarnfit::testing {
namespace {

std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "tarnfit_" + name;
}

std::string write_file(const std::string& name, const std::string& text) {
    const std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string write_gzip(const std::string& name, const std::string& text) {
    const std::string path = temp_path(name);
    gzFile f = gzopen(path.c_str(), "wb");
    gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    gzclose(f);
    return path;
}

TEST(ReadCsvData, ReadsByColumnsWithTheBiasFirst) {
    const std::string text = "target,a,b\r\n1,0.5,-2\r\n0, 3 ,1e-3\r\n\r\n";
    for (const std::string& path : {write_file("ok.csv", text), write_gzip("ok.csv.gz", text)}) {
        CsvData d;
        std::string error;
        ASSERT_TRUE(read_csv_data(path, d, error)) << error;
        EXPECT_EQ(d.M, 2);
        EXPECT_EQ(d.P, 3);
        EXPECT_EQ(d.X, (std::vector<double>{1, 1, 0.5, 3, -2, 1e-3}));
        EXPECT_EQ(d.T, (std::vector<double>{1, 0}));
        EXPECT_EQ(d.names, (std::vector<std::string>{"a", "b"}));
    }
}

TEST(ReadCsvData, RefusesBadInputNamingFileAndLine) {
    struct Case {
        const char* name;
        std::string text, message;
    };
    const Case cases[] = {
        {"ragged.csv", "target,a,b\n1,2,3\n0,1\n", ":3: 2 cells, the header has 3"},
        {"long.csv", "target,a\n1,2,3\n", ":2: more than the header's 2 cells"},
        {"word.csv", "target,a\n1,2\n0,abc\n", ":3: column 'a' is not a finite number: 'abc'"},
        {"empty_cell.csv", "target,a\n1,\n", ":2: column 'a' is not a finite number: ''"},
        {"nan_target.csv", "target,a\nnan,2\n", ":2: the target is not a finite number: 'nan'"},
        {"inf_value.csv", "target,a\n1,inf\n", ":2: column 'a' is not a finite number: 'inf'"},
        {"no_feature.csv", "target\n1\n", ":1: no feature column after 'target'"},
        {"header.csv", "y,a\n1,2\n", ":1: the first column must be 'target', found 'y'"},
        {"empty.csv", "", ": empty file"},
    };
    for (const Case& c : cases) {
        const std::string path = write_file(c.name, c.text);
        CsvData d;
        std::string error;
        EXPECT_FALSE(read_csv_data(path, d, error)) << c.name;
        EXPECT_EQ(error.rfind(path, 0), 0u) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    CsvData d;
    std::string error;
    EXPECT_FALSE(read_csv_data(temp_path("missing.csv"), d, error));
    EXPECT_NE(error.find("missing.csv: cannot open"), std::string::npos) << error;
}

struct CliRun {
    int status;
    std::string out, err;
};

CliRun run_cli(const std::string& args) {
    // Tests may run side by side: each writes files of its own.
    const std::string stem = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string out = temp_path(stem + ".out"), err = temp_path(stem + ".err");
    const std::string cmd = std::string(TARNFIT_CLI) + " " + args + " >" + out + " 2>" + err;
    const int raw = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

// The value of "key": ... in the one-line JSON the program prints.
std::string field(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return "<missing " + key + ">";
    const std::size_t start = at + key.size() + 4;
    const std::size_t end = json[start] == '[' ? json.find(']', start) + 1
                                                 : json.find_first_of(",}", start);
    return json.substr(start, end - start);
}

TEST(TarnfitCli, PrintsTheFitAsJson) {
    const std::string path = write_file(
        "fit.csv", "target,x,z\n1,2,0\n1,1,1\n0,1,0\n1,0.5,2\n0,-2,1\n0,-1,0\n1,-1,0\n0,-0.5,1\n");
    const CliRun r = run_cli("--progress " + path);
    ASSERT_EQ(r.status, 0) << r.err;

    CsvData d;
    std::string error;
    ASSERT_TRUE(read_csv_data(path, d, error));
    const Outcome expected = fit(Data{d.M, d.P, d.X, d.T});
    std::string alpha = "[";
    for (std::size_t k = 0; k < expected.alpha.size(); ++k) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", expected.alpha[k]);
        alpha += (k ? ", " : "") + std::string(buf);
    }
    alpha += "]";
    EXPECT_EQ(field(r.out, "alpha"), alpha);
    EXPECT_EQ(field(r.out, "M"), "8");
    EXPECT_EQ(field(r.out, "P"), "3");
    EXPECT_EQ(field(r.out, "N"), std::to_string(expected.N));
    EXPECT_EQ(field(r.out, "passes"), std::to_string(expected.passes));
    EXPECT_EQ(field(r.out, "epochs"), std::to_string(expected.epochs));
    EXPECT_EQ(field(r.out, "converged"), expected.converged ? "true" : "false");
    EXPECT_EQ(std::stod(field(r.out, "lambda")), expected.lambda);
    EXPECT_EQ(std::stod(field(r.out, "Q")), expected.Q);
    EXPECT_GE(std::stod(field(r.out, "seconds")), 0.0);
    EXPECT_EQ(r.err, expected.progress);  // the progress line's exact bytes

    const CliRun quiet = run_cli("--tol 1e-6 " + path);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(field(quiet.out, "alpha"), alpha);
}

TEST(TarnfitCli, BadInputFailsWithStatus2AndNoOutput) {
    const std::string ragged = write_file("cli_ragged.csv", "target,a\n1,2\n0\n");
    const std::string good = write_file("cli_good.csv", "target,a\n1,2\n0,1\n");
    const struct {
        std::string args, message;
    } cases[] = {
        {ragged, ragged + ":3: 1 cells, the header has 2"},
        {temp_path("nowhere.csv"), "nowhere.csv: cannot open"},
        {"--tol -1 " + good, "--tol must be a number >= 0"},
        {"--tol nan " + good, "--tol must be a number >= 0"},
        {"--bogus " + good, "unknown option '--bogus'"},
        {"", "no DATA file given"},
    };
    for (const auto& c : cases) {
        const CliRun r = run_cli(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_NE(r.err.find("tarnfit-cli: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace tarnfit::testing
