// Reading training sets, and tarnfit-cli from the outside.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "cli/csv_data.h"
#include "cli/predict.h"
#include "engine/fit_fixture.h"

namespace tarnfit::testing {
namespace {

std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "tarnfit_" + std::to_string(getpid()) + "_" + name;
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

// A gzip file of pieces of text, each written `times` times in turn.
using Pieces = std::pair<std::string, int>;
std::string write_gzip_pieces(const std::string& name, const std::vector<Pieces>& pieces) {
    const std::string path = temp_path(name);
    gzFile f = gzopen(path.c_str(), "wb");
    for (const auto& [text, times] : pieces)
        for (int i = 0; i < times; ++i) gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    gzclose(f);
    return path;
}

// The bytes of `text` compressed as one gzip member.
std::string write_gzip_bytes(const std::string& text) {
    const std::string path = write_gzip("member.gz", text);
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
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

// Line ends of every kind, quoted header names, signs, and values that round
// to zero: each text below holds the same two patterns.
TEST(ReadCsvData, ReadsEveryFormOfTheSameData) {
    const std::vector<double> X{1, 1, 0.5, 3, -2, 0};
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"lf.csv", "target,a,b\n1,0.5,-2\n0,3,0\n", {"a", "b"}},
        {"crlf.csv", "target,a,b\r\n1,0.5,-2\r\n0,3,0\r\n", {"a", "b"}},
        {"cr_only.csv", "target,a,b\r1,0.5,-2\r0,3,0\r", {"a", "b"}},
        {"no_last_end.csv", "target,a,b\n1,0.5,-2\n0,3,0", {"a", "b"}},
        {"quoted.csv", "\"target\",\"a\",\"b\"\n1,0.5,-2\n0,3,0\n", {"a", "b"}},
        {"quoted_inside.csv", "\"target\", \"say \"\"hi\"\"\" ,\"x,y\"\n1,0.5,-2\n0,3,0\n",
         {"say \"hi\"", "x,y"}},
        {"quoted_empty.csv", "target,\"\",b\n1,0.5,-2\n0,3,0\n", {"", "b"}},
        {"bom.csv", "\xEF\xBB\xBFtarget,a,b\n1,0.5,-2\n0,3,0\n", {"a", "b"}},
        {"signs.csv", "target,a,b\n+1,+.5,-2\n+0,+3,0\n", {"a", "b"}},
        {"underflow.csv", "target,a,b\n1,0.5,-2\n0,3,1e-400\n", {"a", "b"}},
        {"neg_underflow.csv", "target,a,b\n1,0.5,-2\n1e-400,3,-1e-400\n", {"a", "b"}},
    };
    for (const auto& c : cases) {
        CsvData d;
        std::string error;
        ASSERT_TRUE(read_csv_data(write_file(c.name, c.text), d, error)) << c.name << ": " << error;
        EXPECT_EQ(d.M, 2) << c.name;
        EXPECT_EQ(d.X, X) << c.name;
        EXPECT_EQ(d.T, (std::vector<double>{1, 0})) << c.name;
        EXPECT_EQ(d.names, c.names) << c.name;
    }
    // A value below the smallest double rounds to zero of its sign.
    CsvData d;
    std::string error;
    ASSERT_TRUE(read_csv_data(write_file("neg_zero.csv", "target,a\n1,-1e-400\n"), d, error));
    EXPECT_TRUE(std::signbit(d.X[1]));
}

// A gzip file that is cut, damaged or followed by other bytes is refused
// whole, never read as far as it goes.
TEST(ReadCsvData, RefusesACutOrCorruptGzipStream) {
    std::string text = "target,a,b\n";
    for (int i = 0; i < 400; ++i)
        text += std::to_string(i % 2) + "," + std::to_string(i * 0.37) + "," + std::to_string(i) + "\n";
    const std::string whole = write_gzip("whole.csv.gz", text);
    std::string gz;
    {
        std::ifstream f(whole, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        gz = ss.str();
    }
    ASSERT_GT(gz.size(), 100u);
    auto flipped = [&](std::size_t at) {
        std::string g = gz;
        g[at] = static_cast<char>(g[at] ^ 0x10);
        return g;
    };
    const std::size_t n = gz.size();
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"cut_1", gz.substr(0, 1)},
        {"cut_header", gz.substr(0, 10)},
        {"cut_early", gz.substr(0, 20)},
        {"cut_middle", gz.substr(0, n / 2)},
        {"cut_before_trailer", gz.substr(0, n - 8)},
        {"cut_in_length", gz.substr(0, n - 2)},
        {"cut_last_byte", gz.substr(0, n - 1)},
        {"bad_crc", flipped(n - 6)},
        {"bad_length", flipped(n - 3)},
        {"bad_data", flipped(n / 2)},
        {"trailing_text", gz + "x"},
        {"trailing_zeros", gz + std::string(4, '\0')},
        {"trailing_part_member", gz + gz.substr(0, 12)},
        {"not_gzip", "target,a\n1,2\n"},  // the name says .gz
    };
    for (const auto& c : cases) {
        const std::string path = write_file(std::string(c.name) + ".csv.gz", c.bytes);
        CsvData d;
        std::string error;
        EXPECT_FALSE(read_csv_data(path, d, error)) << c.name;
        EXPECT_EQ(error.rfind(path + ": truncated or corrupt gzip stream", 0), 0u)
            << c.name << ": " << error;
    }
    // Members one after the other are one file, as gzip reads them; here a
    // first member that inflates to 2000 times its size, a second tiny one.
    std::string many = "target,a,b\n";
    for (int i = 0; i < 200000; ++i) many += "1,0.5,2\n";
    const struct {
        const char* name;
        std::string first;
        std::int32_t M;
    } joined[] = {{"two.csv.gz", gz, 401}, {"two_repetitive.csv.gz", write_gzip_bytes(many), 200001}};
    for (const auto& c : joined) {
        const std::string path = write_file(c.name, c.first + write_gzip_bytes("1,5,6\n"));
        CsvData d;
        std::string error;
        ASSERT_TRUE(read_csv_data(path, d, error)) << c.name << ": " << error;
        EXPECT_EQ(d.M, c.M) << c.name;
        EXPECT_EQ(d.X.back(), 6.0) << c.name;
        EXPECT_EQ(d.X[static_cast<std::size_t>(c.M)], 0.0 + (c.M == 401 ? 0.0 : 0.5)) << c.name;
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
        {"no_feature.csv", "target\n1\n", ":1: no feature column beside the target 'target'"},
        {"header.csv", "y,a\n1,2\n",
         ":1: no column is named 'target' (--target NAME names the target column; the first "
         "column is 'y')"},
        {"empty.csv", "", ": empty file"},
        {"header_only.csv", "target,a,b\n", ": no data rows after the header"},
        {"header_only_cr.csv", "target,a\r\r\n", ": no data rows after the header"},
        {"plus_minus.csv", "target,a\n1,+-0.5\n", ":2: column 'a' is not a finite number: '+-0.5'"},
        {"plus_plus.csv", "target,a\n1,++1\n", ":2: column 'a' is not a finite number: '++1'"},
        {"plus_alone.csv", "target,a\n1,+\n", ":2: column 'a' is not a finite number: '+'"},
        {"huge.csv", "target,a\n1,1e400\n",
         ":2: column 'a' is not a finite number: '1e400' (beyond the range of a double)"},
        {"long_cell.csv", "target,a\n1," + std::string(2000000, '7') + "x\n",
         ":2: column 'a' is not a finite number: '" + std::string(40, '7') +
             "... (2000001 characters)'"},
        {"control_bytes.csv", std::string("target,a\n1,\x1b[2J\x07\n"),
         ":2: column 'a' is not a finite number: '?[2J?'"},
        {"target_two.csv", "target,a\n0,1\n2,1\n",
         ":3: the target must be in [0, 1] (0/1 labels), found '2'"},
        {"target_minus.csv", "target,a\n-1,1\n",
         ":2: the target must be in [0, 1] (0/1 labels), found '-1'"},
        {"target_255.csv", "target,a\n255,1\n",
         ":2: the target must be in [0, 1] (0/1 labels), found '255'"},
        {"target_above.csv", "target,a\n1.0000000000000002,1\n",
         ":2: the target must be in [0, 1] (0/1 labels), found '1.0000000000000002'"},
        {"quote_open.csv", "\"target\",\"a\n1,2\n",
         ":1: a quoted name is not closed on the header line (quoted line breaks are not read)"},
        {"quote_tail.csv", "\"target\"x,a\n1,2\n",
         ":1: text after the closing quote of the name \"target\""},
        {"long_header.csv", std::string(100, 'y') + ",a\n1,2\n",
         ":1: no column is named 'target' (--target NAME names the target column; the first "
         "column is '" + std::string(40, 'y') + "... (100 characters)')"},
        {"blank_header.csv", "\ntarget,a\n1,2\n", ":1: the header line is blank"},
        {"blank_row.csv", "target,a\n1,2\n\n0,1\n", ":3: the target is not a finite number: ''"},
        {"blanks_row.csv", "target,a\n1,2\n \t\n\n0,1\n",
         ":3: the target is not a finite number: ''"},
    };
    for (const Case& c : cases) {
        const std::string path = write_file(c.name, c.text);
        CsvData d;
        std::string error;
        EXPECT_FALSE(read_csv_data(path, d, error)) << c.name;
        EXPECT_EQ(error.rfind(path, 0), 0u) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_LT(error.size(), path.size() + 200) << c.name;  // one short line
    }
    CsvData d;
    std::string error;
    EXPECT_FALSE(read_csv_data(temp_path("missing.csv"), d, error));
    EXPECT_NE(error.find("missing.csv: cannot open"), std::string::npos) << error;
}

// The target found by name wherever it is, a pandas index column left
// unread, and (applying a model) a target that may be absent: each text
// below holds the features a = (0.5, 3), b = (-2, 0).
TEST(ReadCsvData, FindsTheTargetByNameAndLeavesAnIndexColumnUnread) {
    CsvColumns named, optional;
    named.target = "y";
    named.target_named = true;
    optional.target = "y";
    optional.target_named = true;
    optional.target_optional = true;
    const struct {
        const char* name;
        CsvColumns columns;
        std::string text;
        std::vector<double> T;
    } cases[] = {
        {"last.csv", named, "a,b,y\n0.5,-2,1\n3,0,0\n", {1, 0}},
        {"middle.csv", named, "a,y,b\n0.5,1,-2\n3,0,0\n", {1, 0}},
        {"pandas.csv", named, ",a,b,y\n0,0.5,-2,1\n1,3,0,0\n", {1, 0}},
        {"pandas_labels.csv", named, "\"\",a,y,b\nrow one,0.5,1,-2\nx,3,0,0\n", {1, 0}},
        {"pandas_default.csv", CsvColumns{}, ",target,a,b\n7,1,0.5,-2\n8,0,3,0\n", {1, 0}},
        // scikit-learn's as_frame puts the target last.
        {"last_default.csv", CsvColumns{}, "a,b,target\n0.5,-2,1\n3,0,0\n", {1, 0}},
        {"middle_default.csv", CsvColumns{}, "a,target,b\n0.5,1,-2\n3,0,0\n", {1, 0}},
        {"pandas_last.csv", CsvColumns{}, ",a,b,target\n0,0.5,-2,1\n1,3,0,0\n", {1, 0}},
        {"no_target.csv", optional, "a,b\n0.5,-2\n3,0\n", {}},
        {"unread_target.csv", optional, "y,a,b\nyes,0.5,-2\nno,3,0\n", {}},
    };
    for (const auto& c : cases) {
        CsvData d;
        std::string error;
        ASSERT_TRUE(read_csv_data(write_file(c.name, c.text), c.columns, d, error))
            << c.name << ": " << error;
        EXPECT_EQ(d.X, (std::vector<double>{1, 1, 0.5, 3, -2, 0})) << c.name;
        EXPECT_EQ(d.T, c.T) << c.name;
        EXPECT_EQ(d.names, (std::vector<std::string>{"a", "b"})) << c.name;
    }
    const struct {
        const char* name;
        CsvColumns columns;
        std::string text, message;
    } bad[] = {
        {"no_y.csv", named, "a,b\n1,2\n", ":1: no column is named 'y' (--target)"},
        {"two_y.csv", optional, "y,a,y\n1,2,3\n", ":1: two columns are named 'y'"},
        {"only_y.csv", named, ",y\n0,1\n", ":1: no feature column beside the target 'y'"},
        {"two_target.csv", CsvColumns{}, "target,target,b\n1,0,2\n",
         ":1: two columns are named 'target': which is the target?"},
        {"two_a.csv", CsvColumns{}, "a,target,b,a\n1,0,2,3\n", ":1: two columns are named 'a'"},
        {"two_a_named.csv", named, ",a,y,a\n0,1,0,2\n", ":1: two columns are named 'a'"},
        {"two_empty.csv", CsvColumns{}, "target,,\n1,0,2\n", ":1: two columns are named ''"},
        // Names that differ only in bytes that are not UTF-8 are one name in
        // the JSON.
        {"two_written.csv", CsvColumns{}, "target,caf\xe9,caf\xe8\n1,0,2\n",
         ":1: two columns are named 'caf\xef\xbf\xbd'"},
        {"no_target_default.csv", CsvColumns{}, "a,b\n1,0\n",
         ":1: no column is named 'target' (--target NAME names the target column; the first "
         "column is 'a')"},
        {"y_range.csv", named, "a,y\n1,2\n", ":2: the target must be in [0, 1]"},
    };
    for (const auto& c : bad) {
        CsvData d;
        std::string error;
        EXPECT_FALSE(read_csv_data(write_file(c.name, c.text), c.columns, d, error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
}

struct CliRun {
    int status;
    std::string out, err;
};

// Runs the shell command `cmd`, which writes the files `out` and `err`:
// its exit status and what the two files hold.
CliRun run_shell(const std::string& cmd, const std::string& out, const std::string& err) {
    std::remove(out.c_str());
    const int raw = std::system(cmd.c_str());
    auto slurp = [](const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

// Runs the program on `args` through the shell, after the shell command
// `before` (such as a ulimit), its standard output into `to` when given.
CliRun run_cli(const std::string& args, const std::string& to = "",
               const std::string& before = "") {
    // Tests may run side by side: each writes files of its own.
    const std::string stem = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string out = temp_path(stem + ".out"), err = temp_path(stem + ".err");
    const std::string cmd = before + (before.empty() ? "" : "; ") + std::string(TARNFIT_CLI) + " " +
                            args + " >" + (to.empty() ? out : to) + " 2>" + err;
    return run_shell(cmd, out, err);
}

// Runs the program on `args` with its standard error on a terminal: the
// pseudo-terminal of script(1), which passes the progress bytes through as
// they are (it would turn a newline into CR LF).
CliRun run_cli_on_terminal(const std::string& args) {
    const std::string stem = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::string out = temp_path(stem + ".tty_out"), err = temp_path(stem + ".tty_err");
    return run_shell("script -qefc '" + std::string(TARNFIT_CLI) + " " + args + " >" + out +
                         "' /dev/null </dev/null >" + err,
                     out, err);
}

// The plain lines of the messages that a redrawn progress text holds: each
// message less its trailing blanks, the wipe left out.
std::string as_lines(const std::string& redrawn) {
    std::string lines, message;
    for (std::size_t at = 0; at <= redrawn.size(); ++at) {
        if (at < redrawn.size() && redrawn[at] != '\b') {
            message += redrawn[at];
            continue;
        }
        message.erase(message.find_last_not_of(' ') + 1);
        if (!message.empty()) lines += message + "\n";
        message.clear();
    }
    return lines;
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
    const CliRun r = run_cli_on_terminal("--progress " + path);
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
    EXPECT_EQ(r.err, expected.progress);  // the progress line's exact bytes, on a terminal

    // Into a file: plain lines, here every epoch's (an interval of 0).  With
    // the default interval some may be skipped, never the opening line or the
    // last state.
    const std::string lines = as_lines(expected.progress);
    const CliRun log = run_cli("--progress " + path, "", "export TARNFIT_PROGRESS_INTERVAL=0");
    EXPECT_EQ(log.err, lines);
    EXPECT_EQ(field(log.out, "alpha"), alpha);
    const CliRun throttled = run_cli("--progress " + path);
    const std::string first = lines.substr(0, lines.find('\n') + 1);
    const std::string last = lines.substr(lines.rfind('\n', lines.size() - 2) + 1);
    ASSERT_NE(first, last);
    EXPECT_EQ(throttled.err.substr(0, first.size()), first);
    ASSERT_GE(throttled.err.size(), first.size() + last.size());
    EXPECT_EQ(throttled.err.substr(throttled.err.size() - last.size()), last);
    std::istringstream shown(throttled.err);
    for (std::string line; std::getline(shown, line);)
        EXPECT_NE(lines.find(line + "\n"), std::string::npos) << line;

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
        {write_file("cli_header.csv", "target,a\n"), "cli_header.csv: no data rows"},
        {write_file("cli_labels.csv", "target,a\n1,2\n0,1\n2,1\n"),
         "cli_labels.csv:4: the target must be in [0, 1] (0/1 labels), found '2'"},
        {write_file("cli_cut.csv.gz", write_gzip_bytes("target,a\n1,2\n0,1\n").substr(0, 25)),
         "cli_cut.csv.gz: truncated or corrupt gzip stream"},
        {"--format csv " + write_file("cli_svm.svm", "1 1:2\n"),
         "cli_svm.svm:1: no column is named 'target' (--target NAME names the target column; the "
         "first column is '1 1:2')"},
        {write_file("cli_twice.csv", "target,target,b\n1,0,2\n0,1,1\n"),
         "cli_twice.csv:1: two columns are named 'target': which is the target?"},
        {"--format json " + good, "--format must be csv or svmlight, not 'json'"},
        {"--format", "--format needs a value"},
        {::testing::TempDir(), "cannot read: Is a directory"},
    };
    for (const auto& c : cases) {
        const CliRun r = run_cli(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_NE(r.err.find("tarnfit-cli: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The JSON without its "seconds", which differ from run to run.
std::string without_seconds(const std::string& json) {
    return json.substr(0, json.find(", \"seconds\": "));
}

// An svmlight file, chosen by its name or by --format, fits exactly as the
// CSV file of the same patterns.
TEST(TarnfitCli, ReadsSvmlightAsTheSameDataInCsv) {
    const std::string csv = write_file(
        "same.csv", "target,x,z,w\n1,2,0,0\n1,1,1,0\n0,1,0,0\n1,0.5,2,0\n0,-2,1,0\n0,-1,0,0\n"
                    "1,-1,0,0\n0,-0.5,1,0\n");
    const std::string svm =
        "# the same patterns\n1 1:2\n+1 1:1 2:1\n-1 1:1\n1 1:0.5 2:2\n0 1:-2 2:1\n-1 1:-1\n"
        "1 1:-1 3:0\n0 1:-0.5 2:1\n";
    const CliRun want = run_cli(csv);
    ASSERT_EQ(want.status, 0) << want.err;
    for (const std::string& args :
         {write_file("same.svm", svm), write_file("same.libsvm", svm),
          write_file("same.svmlight.gz", write_gzip_bytes(svm)),
          "--format svmlight " + write_file("same.txt", svm),
          write_file("same.svm.gz", write_gzip_bytes(svm))}) {
        const CliRun r = run_cli(args);
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
        EXPECT_EQ(without_seconds(r.out), without_seconds(want.out)) << args;
    }
    const std::string bad = write_file("bad_label.svm", "1 1:2\n\n# note\n3 1:1\n");
    const CliRun r = run_cli(bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarnfit-cli: " + bad + ":4: the label must be 0/1 or -1/+1, found '3'\n");
}

// An index that never appears is a column of zeros: the svmlight file gives
// the fit, bit for bit, of the CSV that writes that column out, whatever the
// solver or the scaling, with the column's zero weight (and zero mean and
// scale) in its place.
TEST(TarnfitCli, AnIndexThatNeverAppearsIsAZeroColumn) {
    const std::string csv = write_file(
        "gap.csv", "target,x,gap,z,gap2,w\n1,2,0,0,0,1\n1,1,0,1,0,0\n0,1,0,0,0,0\n1,0.5,0,2,0,1\n"
                   "0,-2,0,1,0,0\n0,-1,0,0,0,1\n1,-1,0,0,0,0\n0,-0.5,0,1,0,1\n");
    const std::string rows = "1 1:-1\n0 1:-0.5 3:1 5:1\n";
    const std::string svm = write_file(
        "gap.svm", "1 1:2 5:1\n1 1:1 3:1\n0 1:1\n1 1:0.5 3:2 5:1\n0 1:-2 3:1\n0 1:-1 5:1\n" + rows);
    // The same matrix with the two zero columns stored as explicit zeros.
    const std::string stored = write_file(
        "gap_stored.svm",
        "1 1:2 2:0 4:0 5:1\n1 1:1 3:1\n0 1:1\n1 1:0.5 3:2 5:1\n0 1:-2 3:1\n0 1:-1 5:1\n" + rows);
    for (const std::string options : {"", "--solver settle "}) {
        const CliRun want = run_cli(options + csv);
        ASSERT_EQ(want.status, 0) << options << want.err;
        const CliRun r = run_cli(options + svm);
        ASSERT_EQ(r.status, 0) << options << r.err;
        EXPECT_EQ(without_seconds(r.out), without_seconds(want.out)) << options;
    }
    for (const std::string options : {"", "--standardize ", "--solver settle ",
                                      "--standardize --solver settle "}) {
        const CliRun want = run_cli(options + stored);
        ASSERT_EQ(want.status, 0) << options << want.err;
        const CliRun r = run_cli(options + svm);
        ASSERT_EQ(r.status, 0) << options << r.err;
        EXPECT_EQ(without_seconds(r.out), without_seconds(want.out)) << options;
        EXPECT_EQ(field(r.out, "P"), "6") << options;
    }
}

// E_D and Q of the weights `alpha` printed for the CSV data `d`, summed in
// long double.
void statistics_of(const CsvData& d, const std::vector<double>& alpha, double& E_D, double& Q) {
    long double sum = 0;
    for (std::int32_t i = 0; i < d.M; ++i) {
        long double z = 0;
        for (std::int32_t k = 0; k < d.P; ++k)
            z += static_cast<long double>(d.X[static_cast<std::size_t>(k) * d.M + i]) * alpha[k];
        const long double u = -(2 * d.T[i] - 1) * z;
        sum += u > 0 ? u + std::log1p(std::exp(-u)) : std::log1p(std::exp(u));
    }
    long double E_w = 0;
    int N = 0;
    for (std::size_t k = 1; k < alpha.size(); ++k) {
        E_w += std::fabs(alpha[k]);
        N += alpha[k] != 0;
    }
    E_D = static_cast<double>(sum);
    Q = static_cast<double>(E_w == 0 ? sum : sum + N * std::log(E_w));
}

std::vector<double> numbers(const std::string& list) {
    std::vector<double> v;
    std::stringstream ss(list.substr(1, list.size() - 2));
    std::string item;
    while (std::getline(ss, item, ',')) v.push_back(std::stod(item));
    return v;
}

// A fit that stops short prints its result all the same (status 0) with one
// warning line on standard error; its statistics are those of the weights it
// prints, not of its last epoch's end.  A converged fit warns of nothing.
TEST(TarnfitCli, AFitThatStopsShortWarnsAndDescribesItsWeights) {
    const std::string bias_only =
        write_file("bias_only.csv", "target,x\n1,-2\n0,0\n0,2\n1,-1\n0,1\n0,-2\n1,0\n0,2\n");
    const std::string converging = write_file(
        "converging.csv", "target,x,z\n1,2,0\n1,1,1\n0,1,0\n1,0.5,2\n0,-2,1\n0,-1,0\n1,-1,0\n0,-0.5,1\n");
    const std::string sonar = std::string(TARNFIT_DATA_DIR) + "/sonar.csv.gz";
    const struct {
        std::string name, args, path, warning;
    } cases[] = {
        {"pass limit", "", sonar,
         "tarnfit-cli: warning: the fit stopped at its limit after 10000 passes without "
         "converging (N = 10, largest violation of the conditions "},
        {"pass limit, standardized", "--standardize --solver passes", sonar,
         "tarnfit-cli: warning: the fit stopped at its limit after 10000 passes without "
         "converging (N = 22, "},
        {"bias alone", "--tol 0", bias_only,
         "tarnfit-cli: warning: the fit stopped at its limit of 10000 passes with the bias alone: "
         "its gradient ("},
        {"converged", "", converging, ""},
        {"converged, standardized", "--standardize", std::string(TARNFIT_DATA_DIR) + "/ionosphere.csv.gz", ""},
    };
    for (const auto& c : cases) {
        const CliRun r = run_cli(c.args + " " + c.path);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        if (c.warning.empty()) {
            EXPECT_EQ(r.err, "") << c.name;
            EXPECT_EQ(field(r.out, "converged"), "true") << c.name;
        } else {
            EXPECT_EQ(r.err.rfind(c.warning, 0), 0u) << c.name << ": " << r.err;
            // A raw fit's line points to the model's path; a standardized
            // one's does not.
            const std::string hint =
                "; the columns were not standardized (--standardize fits standardized columns, "
                "which converge more often)\n";
            const bool raw = c.args.find("--standardize") == std::string::npos;
            EXPECT_EQ(r.err.size() > hint.size() &&
                          r.err.compare(r.err.size() - hint.size(), hint.size(), hint) == 0,
                      raw)
                << c.name << ": " << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
            EXPECT_EQ(r.err.back(), '\n') << c.name;
            EXPECT_EQ(field(r.out, "converged"), "false") << c.name;
        }
        // The statistics are the standardized fit's.
        if (c.args.rfind("--standardize", 0) == 0) continue;
        CsvData d;
        std::string error;
        ASSERT_TRUE(read_csv_data(c.path, d, error)) << error;
        double E_D = 0, Q = 0;
        statistics_of(d, numbers(field(r.out, "alpha")), E_D, Q);
        EXPECT_NEAR(std::stod(field(r.out, "E_D")), E_D, 1e-12 * E_D) << c.name;
        EXPECT_NEAR(std::stod(field(r.out, "Q")), Q, 1e-12 * std::fabs(Q)) << c.name;
    }
}

// The peak resident memory of one run of the program on `args`, its
// standard output thrown away; `status` receives its exit status.
long peak_kilobytes(const std::vector<std::string>& args, int& status, std::string& err) {
    const std::string err_path = temp_path("peak.err");
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen(err_path.c_str(), "w", stderr);
        std::vector<char*> argv{const_cast<char*>(TARNFIT_CLI)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(TARNFIT_CLI, argv.data());
        _exit(127);
    }
    int raw = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &raw, 0, &usage) != pid) return -1;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::ifstream f(err_path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    err = ss.str();
    return usage.ru_maxrss;
}

// Tiny files that once made the program commit gigabytes: an svmlight index
// of 10^8 (7.5 GB for per-column state of columns that hold nothing), a CSV
// of a wide header over short lines (1.6 GB of values before its second
// line was found bad), gzip files of 50 million blank lines (the inflated
// text and a place for each line), and a model of 2 * 10^7 weights nearly
// all 0 (its text and all its weights).  Their storage must follow what
// they hold: the values read, the weights that are not 0.
TEST(TarnfitCli, StorageFollowsWhatTheFileHolds) {
    std::string wide = "target";
    for (int k = 0; k < 14000; ++k) wide += ",c" + std::to_string(k);
    wide += "\n";
    for (int i = 0; i < 14000; ++i) wide += "0\n";
    const std::string wide_csv = write_file("wide_bad.csv", wide);
    // Written a piece at a time, so that this process stays small (a child's
    // peak counts the pages it shares with it).
    const std::string newlines(1000000, '\n');
    const Pieces blanks{newlines, 50};
    const std::string blank_csv =
        write_gzip_pieces("blanks_bad.csv.gz", {{"target,a\n1,2\n", 1}, blanks, {"0,1\n", 1}});
    std::string zeros;
    for (int k = 0; k < 1000000; ++k) zeros += ", 0";
    const std::string model = write_gzip_pieces(
        "p_far.json.gz",
        {{"{\"P\": 20000000, \"alpha\": [0.5", 1}, {zeros, 19}, {zeros.substr(3), 1}, {"]}", 1}});
    const std::string svm = write_file("p_far.svm", "1 1:1\n0 19999999:2\n");
    const struct {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {"index 10^8", {write_file("far.svm", "1 100000000:1\n0 1:1\n1 1:1 2:3\n")}, 0, ""},
        {"bad second line", {wide_csv}, 2,
         "tarnfit-cli: " + wide_csv + ":2: 1 cells, the header has 14001\n"},
        {"blank lines",
         {write_gzip_pieces("blanks.svm.gz", {{"1 1:1 2:3\n", 1}, blanks, {"0 1:2\n", 1}})}, 0, ""},
        {"blank lines at the end",
         {write_gzip_pieces("blanks.csv.gz", {{"target,a\n1,2\n0,1\n", 1}, blanks})}, 0, ""},
        {"blank lines among rows", {blank_csv}, 2,
         "tarnfit-cli: " + blank_csv + ":3: the target is not a finite number: ''\n"},
        {"predict, 2 * 10^7 weights", {"predict", model, svm}, 0, ""},
    };
    for (const auto& c : cases) {
        int status = -1;
        std::string err;
        const long kb = peak_kilobytes(c.args, status, err);
        EXPECT_EQ(status, c.status) << c.name << ": " << err;
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_GT(kb, 0) << c.name;
        EXPECT_LT(kb, 200 * 1024) << c.name;
    }
    const CliRun p = run_cli("predict " + model + " " + svm);
    EXPECT_EQ(p.out, "0.62245933120185459\n0.62245933120185459\n");
}

// The items of a printed JSON list, as printed.
std::vector<std::string> items(const std::string& list) {
    std::vector<std::string> v;
    std::size_t at = 1;
    while (at + 1 < list.size()) {
        const std::size_t end = std::min(list.find(", ", at), list.size() - 1);
        v.push_back(list.substr(at, end - at));
        at = end + 2;
    }
    return v;
}

std::string joined(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t k = 0; k < v.size(); ++k) out += (k ? ", " : "") + v[k];
    return out + "]";
}

// svmlight data whose features are more than twice those it holds lists
// its weights by index: the JSON of the same matrix with every column
// stored (as explicit zeros), its lists cut to the columns the data holds
// and their "index" in front of "alpha", to the bit, whatever the options;
// predict gives the same probabilities from both.  The files that printed
// gigabytes of JSON print a few hundred bytes.
TEST(TarnfitCli, WideSvmlightDataListsItsWeightsByIndex) {
    // Indices 1, 3 and 50 (from 1) hold values; every other of 1 to 50 is
    // an explicit zero of the first row in the stored file.
    const std::vector<int> held{1, 3, 50};
    auto file = [&](int from, bool stored) {
        std::string zeros;
        for (int k = 2; k < 50; ++k)
            if (k != 3) zeros += " " + std::to_string(k - 1 + from) + ":0";
        auto at = [&](int k) { return " " + std::to_string(k - 1 + from) + ":"; };
        return "1" + at(1) + "2" + (stored ? zeros : "") + at(50) + "1\n1" + at(1) + "1" + at(3) +
               "1\n0" + at(1) + "1\n1" + at(1) + "0.5" + at(3) + "2" + at(50) + "1\n0" + at(1) +
               "-2" + at(3) + "1\n0" + at(1) + "-1" + at(50) + "1\n1" + at(1) + "-1\n0" + at(1) +
               "-0.5" + at(3) + "1" + at(50) + "1\n";
    };
    for (const int from : {1, 0}) {
        const std::string tag = from == 1 ? "" : "_zero";
        const std::string gaps = write_file("by_index" + tag + ".svm", file(from, false));
        const std::string stored = write_file("by_index_stored" + tag + ".svm", file(from, true));
        const std::string zero = from == 0 ? "--zero-based " : "";
        for (const std::string options : {"", "--standardize ", "--solver settle ",
                                          "--standardize --solver passes "}) {
            const std::string name = zero + options;
            const CliRun dense = run_cli(zero + options + stored);
            ASSERT_EQ(dense.status, 0) << name << dense.err;
            const CliRun listed = run_cli(zero + options + gaps);
            ASSERT_EQ(listed.status, 0) << name << listed.err;
            std::string want = dense.out;
            for (const char* key : {"alpha", "alpha_standardized", "mean", "scale", "features"}) {
                const std::string list = field(dense.out, key);
                if (list[0] != '[') continue;  // not printed with these options
                const std::vector<std::string> all = items(list);
                const bool by_feature = std::string(key) != "alpha" &&
                                        std::string(key) != "alpha_standardized";
                std::vector<std::string> cut;
                if (!by_feature) cut.push_back(all[0]);
                for (int k : held) cut.push_back(all[static_cast<std::size_t>(k - 1 + !by_feature)]);
                const std::size_t at = want.find("\"" + std::string(key) + "\": [");
                want.replace(at + std::strlen(key) + 4, list.size(), joined(cut));
            }
            want.insert(want.find("\"alpha\": "), "\"index\": [0, 1, 3, 50], ");
            EXPECT_EQ(without_seconds(listed.out), without_seconds(want)) << name;
            EXPECT_EQ(field(listed.out, "P"), "51") << name;

            // predict reads both forms.
            const std::string dense_model = temp_path("by_index_dense.json");
            const std::string listed_model = temp_path("by_index_listed.json");
            ASSERT_EQ(run_cli(zero + options + stored, dense_model).status, 0);
            ASSERT_EQ(run_cli(zero + options + gaps, listed_model).status, 0);
            const CliRun a = run_cli("predict " + zero + dense_model + " " + gaps);
            const CliRun b = run_cli("predict " + zero + listed_model + " " + stored);
            ASSERT_EQ(a.status, 0) << name << a.err;
            EXPECT_EQ(b.out, a.out) << name << b.err;
            EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '\n'), 8) << name;
        }
    }
    // Data whose features mostly appear keep the list of all weights.
    const CliRun half = run_cli(write_file("by_index_half.svm", "1 1:1 4:1\n0 2:1\n1 1:2\n0 2:2 4:1\n"));
    ASSERT_EQ(half.status, 0) << half.err;
    EXPECT_EQ(field(half.out, "index"), "<missing index>");
    EXPECT_EQ(items(field(half.out, "alpha")).size(), 5u);

    const std::string far = write_file("by_index_far.svm", "1 2147483646:1\n0 1:1\n");
    const std::string far8 = write_file("by_index_far8.svm", "1 100000000:1\n0 1:1\n");
    for (const std::string& args : {far, "--standardize " + far, "--standardize " + far8}) {
        const CliRun r = run_cli(args);
        ASSERT_EQ(r.status, 0) << args << r.err;
        EXPECT_LT(r.out.size(), 1000u) << args;
        EXPECT_EQ(field(r.out, "index").substr(0, 7), "[0, 1, ") << args;
        EXPECT_EQ(items(field(r.out, "alpha")).size(), 3u) << args;
    }
}

// The log-odds of finite data overflow a double: the probability is the
// sum's where its true value is finite, and its sign's where it is not.
TEST(Probability, ScalesASumThatOverflows) {
    const double big = 1.5e308;
    const struct {
        const char* name;
        std::vector<double> x, w;
        double bias, p;
    } cases[] = {
        {"finite", {2, -1}, {0.25, 0.5}, 0.5, 1 / (1 + std::exp(-0.5))},
        {"sum beyond +max", {big, big}, {1, 1}, 0, 1},
        {"sum beyond -max", {big, big}, {-1, -1}, 3, 0},
        {"inf - inf, true sum 0.5", {big, big, big}, {1, 1, -2}, 0.5, 1 / (1 + std::exp(-0.5))},
        {"products overflow and cancel", {big, big, 1}, {10, -10, -2}, 0, 1 / (1 + std::exp(2.0))},
        {"partial sums overflow, true sum 1.5e308", {big, big, big}, {1, 1, -1}, 0, 1},
        {"true sum -1.5e308", {big, 0, big}, {1, 3, -2}, 0, 0},
        {"overflow to +inf then a finite term", {big, big, -1}, {1, 1, 1}, -4, 1},
    };
    for (const auto& c : cases) {
        const double p = probability(c.x.data(), c.w.data(), c.x.size(), c.bias);
        EXPECT_EQ(p, c.p) << c.name;
    }
}

// predict on data whose log-odds overflow: a probability for every row,
// never a "null".
TEST(TarnfitCli, PredictGivesAProbabilityWhereTheLogOddsOverflow) {
    const std::string model = write_file(
        "overflow_model.json",
        "{\"P\": 4, \"alpha\": [0.5, 1, 1, -2], \"features\": [\"a\", \"b\", \"c\"]}");
    const std::string data = write_file(
        "overflow.csv", "a,b,c\n1.5e308,1.5e308,0\n1.5e308,1.5e308,1.5e308\n-1.5e308,-1.5e308,0\n"
                        "1,2,0.25\n");
    const CliRun r = run_cli("predict " + model + " " + data);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    char mid[32], last[32];
    std::snprintf(mid, sizeof mid, "%.17g", 1 / (1 + std::exp(-0.5)));
    std::snprintf(last, sizeof last, "%.17g", 1 / (1 + std::exp(-3.0)));
    EXPECT_EQ(r.out, "1\n" + std::string(mid) + "\n0\n" + last + "\n");
}

std::string json_numbers(const std::vector<double>& v) {
    std::string out = "[";
    for (std::size_t k = 0; k < v.size(); ++k) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", v[k]);
        out += (k ? ", " : "") + std::string(buf);
    }
    return out + "]";
}

// --standardize fits the standardized columns and prints the weights mapped
// back to the raw ones.  The columns below standardize exactly (mean 2 and
// scale 2, mean 4 and scale 1; svmlight's x3 - 3 mean 1 and scale 1), so the
// fit must be the one of the exact standardized matrix, bit for bit, svmlight's
// columns centred implicitly as CSV's outright; the constant column is left
// out, even though its mean is not exact in floating point.
TEST(TarnfitCli, StandardizeFitsTheStandardizedColumns) {
    // Each pair of standardized values (+-1, +-1) eight times, with targets
    // that both columns predict.
    std::vector<double> T, x1, x3;
    const struct {
        int z1, z3, T[4];
    } groups[] = {{1, 1, {1, 1, 1, 1}}, {1, -1, {1, 1, 0, 0}}, {-1, 1, {1, 1, 0, 0}},
                  {-1, -1, {0, 0, 0, 0}}};
    for (int repeat = 0; repeat < 2; ++repeat)
        for (const auto& g : groups)
            for (int t : g.T) {
                T.push_back(t);
                x1.push_back(2 + 2 * g.z1);
                x3.push_back(4 + g.z3);
            }
    std::string csv = "target,x1,x2,x3\n", svm;
    for (std::size_t i = 0; i < T.size(); ++i) {
        csv += std::to_string(int(T[i])) + "," + std::to_string(int(x1[i])) + ",0.1," +
               std::to_string(int(x3[i])) + "\n";
        // For svmlight, x3 - 3, so that it has zeros too (mean 1, scale 1).
        svm += std::to_string(int(T[i])) + (x1[i] != 0 ? " 1:" + std::to_string(int(x1[i])) : "") +
               " 2:0.1" + (x3[i] != 3 ? " 3:" + std::to_string(int(x3[i] - 3)) : "") + "\n";
    }
    std::vector<double> z1, z3;
    for (std::size_t i = 0; i < T.size(); ++i) {
        z1.push_back((x1[i] - 2) / 2);
        z3.push_back(x3[i] - 4);
    }
    const std::vector<double> ones(T.size(), 1.0);
    const struct {
        std::string file;
        std::vector<double> z1, z3, mean;  // the fitted columns, the means used
    } cases[] = {
        {write_file("std.csv", csv), z1, z3, {2, 0.1, 4}},
        {write_file("std.svm", svm), z1, z3, {2, 0.1, 1}},
    };
    for (const auto& c : cases) {
        const CliRun r = run_cli("--standardize --solver passes " + c.file);
        ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
        const Outcome f = fit(make_data({ones, c.z1, c.z3}, T));
        ASSERT_NE(f.alpha[1], 0.0);
        ASSERT_NE(f.alpha[2], 0.0);
        const std::vector<double> fitted{f.alpha[0], f.alpha[1], 0.0, f.alpha[2]};
        const double w1 = f.alpha[1] / 2, w3 = f.alpha[2] / 1;
        const std::vector<double> raw{f.alpha[0] - (w1 * c.mean[0] + w3 * c.mean[2]), w1, 0.0, w3};
        EXPECT_EQ(field(r.out, "P"), "4") << c.file;
        // lambda is N / E_w of the weights printed.
        const double lambda = 2.0 / (std::fabs(f.alpha[1]) + std::fabs(f.alpha[2]));
        if (c.file.back() == 'v') {
            EXPECT_EQ(field(r.out, "alpha"), json_numbers(raw)) << c.file;
            EXPECT_EQ(field(r.out, "alpha_standardized"), json_numbers(fitted)) << c.file;
            EXPECT_EQ(field(r.out, "passes"), std::to_string(f.passes)) << c.file;
            EXPECT_EQ(std::stod(field(r.out, "lambda")), lambda) << c.file;
        } else {
            // Sums of the stored values and the means: the same fit to rounding.
            const auto near = [&](const std::vector<double>& got, const std::vector<double>& want) {
                ASSERT_EQ(got.size(), want.size()) << c.file;
                for (std::size_t k = 0; k < want.size(); ++k)
                    EXPECT_NEAR(got[k], want[k], 1e-12 * (1.0 + std::fabs(want[k]))) << c.file << " " << k;
            };
            near(numbers(field(r.out, "alpha")), raw);
            near(numbers(field(r.out, "alpha_standardized")), fitted);
            EXPECT_NEAR(std::stod(field(r.out, "lambda")), lambda, 1e-12 * lambda) << c.file;
        }
        EXPECT_EQ(field(r.out, "scale"), "[2, 0, 1]") << c.file;
        const std::string mean = field(r.out, "mean");
        EXPECT_EQ(mean.rfind("[2, 0.1", 0), 0u) << mean;
        EXPECT_EQ(mean.substr(mean.size() - 4), c.file.back() == 'v' ? ", 4]" : ", 1]") << mean;
    }
    // Without the flag the JSON is the plain fit's, with no other keys.
    const CliRun plain = run_cli(cases[0].file);
    EXPECT_EQ(plain.out.find("alpha_standardized"), std::string::npos);
}

// Standard input, "--", the optional "fit", and options given once each:
// every form of the same call prints the same fit; each misuse is one line
// and status 2.
TEST(TarnfitCli, ReadsWhatUsersPassAndRefusesMisuse) {
    const std::string text = "target,x,z\n1,2,0\n1,1,1\n0,1,0\n1,0.5,2\n0,-2,1\n0,-1,0\n1,-1,0\n0,-0.5,1\n";
    const std::string csv = write_file("forms.csv", text);
    const std::string gz = write_gzip("forms.csv.gz", text);
    const std::string svm = write_file("forms.svm", "1 1:2\n1 1:1 2:1\n0 1:1\n1 1:0.5 2:2\n0 1:-2 2:1\n"
                                                    "0 1:-1\n1 1:-1\n0 1:-0.5 2:1\n");
    const std::string dir = ::testing::TempDir();
    write_file("-forms.csv", text);
    const std::string dashed = "tarnfit_" + std::to_string(getpid()) + "_-forms.csv";
    const CliRun want = run_cli(csv);
    ASSERT_EQ(want.status, 0) << want.err;
    const struct {
        std::string args, before;
    } same[] = {
        {"- < " + csv, ""},
        {"- < " + gz, ""},
        {"--format svmlight - < " + svm, ""},
        // The target last, as scikit-learn's as_frame puts it.
        {write_file("forms_last.csv", "x,z,target\n2,0,1\n1,1,1\n1,0,0\n0.5,2,1\n-2,1,0\n-1,0,0\n"
                                      "-1,0,1\n-0.5,1,0\n"),
         ""},
        {"fit --tol 1e-6 " + csv, ""},
        {"-- " + dashed, "cd " + dir},
        {"--tol 1e-6 -- " + dashed, "cd " + dir},
    };
    for (const auto& c : same) {
        const CliRun r = run_cli(c.args, "", c.before);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(without_seconds(r.out), without_seconds(want.out)) << c.args;
    }
    const CliRun bad_stdin = run_cli("- < " + write_file("forms_bad.csv", "target,x\n1,2\n0\n"));
    EXPECT_EQ(bad_stdin.err, "tarnfit-cli: (standard input):3: 1 cells, the header has 2\n");

    const struct {
        std::string args, message;
    } misuse[] = {
        {"--tol 1e-6 --tol 1e-3 " + csv, "--tol given twice"},
        {"--standardize --progress --standardize " + csv, "--standardize given twice"},
        {"--tol " + csv + " --tol 1", "--tol must be a number >= 0, not '" + csv + "'"},
        {"predict --tol 1 " + csv + " " + csv, "--tol is no option of predict"},
        {"predict --standardize " + csv + " " + csv, "--standardize is no option of predict"},
        {"predict " + csv, "predict needs MODEL and DATA"},
        {"predict " + csv + " " + csv + " " + csv, "predict takes one MODEL and one DATA only"},
        {"predict - - < " + csv, "MODEL and DATA cannot both be standard input"},
        {csv + " " + csv, "one DATA file only"},
        {"-- ", "no DATA file given"},
        {"--target y " + svm, "--target is for CSV data; " + svm + " is read as svmlight"},
        {"--zero-based " + csv, "--zero-based is for svmlight data"},
        {"--n-features 3 " + csv, "--n-features is for svmlight data"},
        {"--n-features -1 " + svm, "--n-features must be a count from 0 to 2147483646, not '-1'"},
        {"--n-features 2147483647 " + svm, "--n-features must be a count"},
        {"--n-features 1 " + svm, svm + ":2: index 2 is beyond --n-features 1 (indices 1 to 1)"},
        {"--n-features", "--n-features needs a value: a count"},
        {"--target q " + csv, csv + ":1: no column is named 'q'"},
    };
    for (const auto& c : misuse) {
        const CliRun r = run_cli(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_NE(r.err.find("tarnfit-cli: " + c.message), std::string::npos)
            << c.args << ": " << r.err;
    }
    // A fixed feature count gives the columns of the file that has them all.
    const CliRun wide = run_cli("--n-features 4 " + svm);
    ASSERT_EQ(wide.status, 0) << wide.err;
    EXPECT_EQ(field(wide.out, "P"), "5");
    const std::string alpha = field(want.out, "alpha");
    EXPECT_EQ(field(wide.out, "alpha"), alpha.substr(0, alpha.size() - 1) + ", 0, 0]");
}

// `text`, a CSV file, with a column `name` of 9s after its last.
std::string with_column(const std::string& text, const std::string& name) {
    std::string out;
    std::stringstream ss(text);
    std::string line;
    for (bool header = true; std::getline(ss, line); header = false)
        out += line + "," + (header ? name : "9") + "\n";
    return out;
}

// The lines a predict run printed, as numbers.
std::vector<double> lines_of(const std::string& text) {
    std::vector<double> v;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) v.push_back(std::stod(line));
    return v;
}

// predict applies the fit's JSON: the probability of each pattern from the
// raw weights, whatever the form of the data (columns by name in any order,
// with or without the target, pandas' index, svmlight, standard input), to
// the bit; DATA that does not fit the model is refused.  Feature names of
// every kind of byte survive the JSON.
TEST(TarnfitCli, PredictAppliesTheModelToDataOfAnyForm) {
    // Three features, their names holding a quote, a backslash and a byte
    // that is not UTF-8.
    const double rows[][4] = {{1, 2, 0, 1},    {1, 1, 1, 0},   {0, 1, 0, 0.5}, {1, 0.5, 2, 0},
                              {0, -2, 1, 1},   {0, -1, 0, 2},  {1, -1, 0, 0},  {0, -0.5, 1, 3},
                              {1, 3, 0.25, 0}, {0, 0, 1.5, 1}, {1, 1.5, 0, 0}, {0, -3, 2, 0}};
    const std::string names[] = {"\"say \"\"x\"\"\"", "back\\slash", "caf\xe9"};
    // The columns `order` (0: the target, named or not), after an index
    // column as pandas writes one when `lead` is ",".
    auto csv_of = [&](const std::vector<int>& order, bool target, const std::string& lead) {
        std::string text;
        for (std::size_t j = 0; j < order.size(); ++j)
            text += (j || !lead.empty() ? "," : "") +
                    (order[j] == 0 ? std::string(target ? "target" : "") : names[order[j] - 1]);
        text += "\n";
        int i = 0;
        for (const auto& r : rows) {
            if (!lead.empty()) text += "row" + std::to_string(i++);
            for (std::size_t j = 0; j < order.size(); ++j) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%g", r[order[j]]);
                text += (j || !lead.empty() ? "," : "") + std::string(buf);
            }
            text += "\n";
        }
        return text;
    };
    std::string svm_text;
    for (const auto& r : rows) {
        svm_text += r[0] ? "1" : "0";
        for (int k = 1; k <= 3; ++k)
            if (r[k] != 0) svm_text += " " + std::to_string(k) + ":" + std::to_string(r[k]);
        svm_text += "\n";
    }
    const std::string train = write_file("p_train.csv", csv_of({0, 1, 2, 3}, true, ""));
    const std::string model = temp_path("p_model.json");
    ASSERT_EQ(run_cli("--standardize " + train, model).status, 0);
    const CliRun base = run_cli("predict " + model + " " + train);
    ASSERT_EQ(base.status, 0) << base.err;
    EXPECT_EQ(base.err, "");

    // The probabilities from the printed weights, in long double.
    CsvData d;
    std::string error;
    ASSERT_TRUE(read_csv_data(train, d, error)) << error;
    std::ifstream f(model);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::vector<double> w = numbers(field(ss.str(), "alpha"));
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(field(ss.str(), "features"), "[\"say \\\"x\\\"\", \"back\\\\slash\", \"caf\xef\xbf\xbd\"]");
    const std::vector<double> p = lines_of(base.out);
    ASSERT_EQ(p.size(), 12u);
    for (std::int32_t i = 0; i < d.M; ++i) {
        long double z = 0;
        for (std::int32_t k = 0; k < d.P; ++k)
            z += static_cast<long double>(d.X[static_cast<std::size_t>(k) * d.M + i]) * w[k];
        EXPECT_NEAR(p[i], 1 / (1 + std::exp(-static_cast<double>(z))), 1e-15) << i;
    }
    const std::string svm = write_file("p_data.svm", svm_text);
    const struct {
        std::string name, args;
    } same[] = {
        {"reordered", model + " " + write_file("p_order.csv", csv_of({3, 1, 0, 2}, true, ""))},
        {"no target", model + " " + write_file("p_none.csv", csv_of({2, 3, 1}, false, ""))},
        {"pandas index", model + " " + write_file("p_pandas.csv", csv_of({0, 1, 2, 3}, true, ","))},
        {"standard input", model + " - < " + write_gzip("p_gz.csv.gz", csv_of({2, 0, 1, 3}, true, ""))},
        {"model from standard input", "- " + train + " < " + model},
        {"svmlight", model + " " + svm},
        {"svmlight from 0", "--zero-based " + model + " " + write_file("p_zero.svm", [&] {
             std::string t;
             for (const auto& r : rows) {
                 t += r[0] ? "1" : "0";
                 for (int k = 1; k <= 3; ++k)
                     if (r[k] != 0) t += " " + std::to_string(k - 1) + ":" + std::to_string(r[k]);
                 t += "\n";
             }
             return t;
         }())},
    };
    for (const auto& c : same) {
        const CliRun r = run_cli("predict " + c.args);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, base.out) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }

    // svmlight models: by index; a zero-based model reads its data so; an
    // index beyond the model's features weighs 0, with one warning line.
    const std::string svm_model = temp_path("p_svm_model.json");
    ASSERT_EQ(run_cli("--standardize " + svm, svm_model).status, 0);
    const CliRun by_index = run_cli("predict " + svm_model + " " + svm);
    ASSERT_EQ(by_index.status, 0) << by_index.err;
    const std::string zero_model = temp_path("p_zero_model.json");
    const std::string zero_svm = temp_path("p_zero.svm");
    ASSERT_EQ(run_cli("--standardize --zero-based " + zero_svm, zero_model).status, 0);
    const CliRun zero = run_cli("predict " + zero_model + " " + zero_svm);
    EXPECT_EQ(zero.out, by_index.out);
    std::string past_text = svm_text;
    past_text.insert(past_text.find('\n'), " 9:5");
    const CliRun past = run_cli("predict " + svm_model + " " + write_file("p_past.svm", past_text));
    ASSERT_EQ(past.status, 0) << past.err;
    EXPECT_EQ(past.out, by_index.out);
    EXPECT_EQ(past.err, "tarnfit-cli: warning: " + temp_path("p_past.svm") +
                            ": 1 pattern holds indices beyond the model's 3 features; those "
                            "weigh 0\n");

    const std::string pass = temp_path("p_model_passes.json");
    ASSERT_EQ(run_cli(train, pass).status, 0);  // a plain fit's JSON: no names
    const struct {
        std::string args, message;
    } refused[] = {
        {model + " " + write_file("p_missing.csv", csv_of({0, 1, 3}, true, "")),
         "p_missing.csv: no column for the model's feature 'back\\slash'"},
        {model + " " + write_file("p_twice.csv", with_column(csv_of({0, 1, 2, 3}, true, ""), "back\\slash")),
         "p_twice.csv: two columns are named 'back\\slash'"},
        {model + " " + write_file("p_unknown.csv", with_column(csv_of({0, 1, 2, 3}, true, ""), "v")),
         "p_unknown.csv: the column 'v' is no feature of the model (the model's target is "
         "'target')"},
        {pass + " " + write_file("p_count.csv", csv_of({0, 1, 2}, true, "")),
         "p_count.csv: 2 feature columns, the model has 3 (and no names to match them by)"},
        {"--n-features 2 " + svm_model + " " + svm, "p_data.svm:1: index 3 is beyond --n-features 2"},
        {write_file("p_bad1.json", "{\"P\": 2, \"alpha\": [1]}") + " " + svm,
         "p_bad1.json: \"alpha\" holds 1 weights, \"P\" is 2"},
        {write_file("p_bad2.json", "{\"P\": 2, \"alpha\": [1, null]}") + " " + svm,
         "p_bad2.json: weight 1 of \"alpha\" is not a finite number at byte 27"},
        {write_file("p_bad3.json", "{\"P\": 1, \"P\": 1, \"alpha\": [1]}") + " " + svm,
         "p_bad3.json: the key \"P\" given twice"},
        {write_file("p_bad4.json", "{\"alpha\": [1]}") + " " + svm,
         "p_bad4.json: not a fit's JSON: no \"P\""},
        {write_file("p_bad5.json", "{\"P\": 1, \"alpha\": [1e999]}") + " " + svm,
         "p_bad5.json: a number beyond the range of a double at byte 20"},
        {write_file("p_bad6.json", "{\"P\": 1, \"alpha\": [1]} x") + " " + svm,
         "p_bad6.json: text after the JSON object at byte 24"},
        {write_file("p_bad7.json", std::string(100000, '[')) + " " + svm,
         "p_bad7.json: expected a JSON object at byte 1"},
        {write_file("p_bad8.json", "{\"x\": " + std::string(100000, '[')) + " " + svm,
         "p_bad8.json: nested too deeply"},
        // The form by index.
        {write_file("p_idx1.json", "{\"P\": 3, \"index\": [0, 2], \"alpha\": [1]}") + " " + svm,
         "p_idx1.json: \"alpha\" holds 1 weights, \"index\" 2 columns"},
        {write_file("p_idx2.json", "{\"P\": 3, \"index\": [1, 2], \"alpha\": [1, 1]}") + " " + svm,
         "p_idx2.json: \"index\" must start at 0 (the bias) and ascend at byte 20"},
        {write_file("p_idx3.json", "{\"P\": 3, \"index\": [0, 2, 2], \"alpha\": [1, 1, 1]}") + " " +
             svm,
         "p_idx3.json: \"index\" must start at 0 (the bias) and ascend at byte 26"},
        {write_file("p_idx4.json", "{\"P\": 3, \"index\": [0, 3], \"alpha\": [1, 1]}") + " " + svm,
         "p_idx4.json: \"index\" holds column 3, \"P\" is 3"},
        {write_file("p_idx5.json", "{\"P\": 3, \"index\": [], \"alpha\": []}") + " " + svm,
         "p_idx5.json: \"index\" lists no column: it starts at 0, the bias"},
        {write_file("p_idx6.json",
                    "{\"P\": 3, \"index\": [0, 2], \"alpha\": [1, 1], \"features\": [\"b\"]}") +
             " " + svm,
         "p_idx6.json: \"features\" names features in a model by \"index\""},
        {write_file("p_idx7.json",
                    "{\"P\": 3, \"index\": [0, 2], \"alpha\": [1, 1], \"features\": [1, 2]}") +
             " " + svm,
         "p_idx7.json: \"features\" lists 2 features, \"index\" 1"},
        // A label that is there is checked: a CSV file read as svmlight is
        // refused, not given the bias's probability for every row.
        {"--format svmlight " + svm_model + " " + train,
         "p_train.csv:1: the label must be 0/1 or -1/+1, found 'target,\"say'"},
        {svm_model + " " + write_file("p_csv.svm", "a,b,c\n1.5,2,0\n"),
         "p_csv.svm:1: the label must be 0/1 or -1/+1, found 'a,b,c'"},
    };
    for (const auto& c : refused) {
        const CliRun r = run_cli("predict " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A column too wide to standardize is named, not fitted as zeros.
TEST(TarnfitCli, StandardizeRefusesAColumnWhoseScaleOverflows) {
    const std::string csv = write_file("wide_range.csv", "target,a,b\n1,1,0\n0,2,1e200\n1,1,0\n");
    const std::string svm = write_file("wide_range.svm", "1 1:1\n0 1:2 2:1e200\n1 1:1\n");
    const struct {
        std::string path, message;
    } cases[] = {
        {csv, csv + ": column 'b' cannot be standardized: its standard deviation overflows"},
        {svm, svm + ": index 2 cannot be standardized: its standard deviation overflows"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run_cli(c.path).status, 0);
        const CliRun r = run_cli("--standardize " + c.path);
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_EQ(r.err.rfind("tarnfit-cli: " + c.message, 0), 0u) << r.err;
    }
}

// --version prints the GNU form, "program (package) version" first, on
// standard output with status 0, for either command, as --help does: the
// arguments after it are not read.  --help lists it.
TEST(TarnfitCli, VersionInTheGnuForm) {
    for (const std::string args : {"--version", "predict --version", "--version --tol -1 x y"}) {
        const CliRun r = run_cli(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.err, "") << args;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
                  std::string("tarnfit-cli (tarnfit) ") + TARNFIT_VERSION)
            << args;
        EXPECT_NE(r.out.find("\nCopyright (C) 2027 tarnfit developers\nLicense MIT"),
                  std::string::npos)
            << r.out;
    }
    const CliRun help = run_cli("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("\n  --version  print the version and exit\n"), std::string::npos);
}

// Storage that cannot be had, and output that cannot be written, end with
// one line and status 2, never with an abort or a silent status.
TEST(TarnfitCli, ResourceFailuresAreNamedWithStatus2) {
    const std::string good = write_file("cli_small.csv", "target,a\n1,2\n0,1\n1,1\n");
    for (const std::string& args : {good, std::string("--help"), std::string("--version")}) {
        const CliRun r = run_cli(args, "/dev/full");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.err.rfind("tarnfit-cli: cannot write ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("standard output: No space left on device"), std::string::npos)
            << r.err;
    }
#if defined(TARNFIT_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit below";
#else
    // Under a 512 MB address-space limit: a header of 20000 columns over
    // lines of one cell is reported at its second line before any storage
    // for 20000 x 20001 values is made, and 8 million valid patterns, whose
    // fit needs more than the limit, fail with the one line of what it needs.
    // (The fit of 8 million patterns needs 56 bytes each, beside the data.)
    std::string text = "target";
    for (int k = 0; k < 20000; ++k) text += ",x" + std::to_string(k);
    text += "\n";
    for (int i = 0; i < 20000; ++i) text += "0\n";
    const std::string wide = write_gzip("cli_wide.csv.gz", text);
    const CliRun r = run_cli(wide, "", "ulimit -v 524288");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarnfit-cli: " + wide + ":2: 1 cells, the header has 20001\n");
    std::string tall = "target,x\n";
    for (int i = 0; i < 8000000; ++i) tall += i % 2 ? "0,1\n" : "1,0\n";
    const std::string many = write_gzip("cli_tall.csv.gz", tall);
    const CliRun big = run_cli(many, "", "ulimit -v 524288");
    EXPECT_EQ(big.status, 2);
    EXPECT_EQ(big.out, "");
    EXPECT_EQ(big.err.rfind("tarnfit-cli: out of memory: needs ", 0), 0u) << big.err;
    EXPECT_NE(big.err.find(" GB for the fit's working storage (8000000 patterns, 2 weights)\n"),
              std::string::npos)
        << big.err;
#endif
}

}  // namespace
}  // namespace tarnfit::testing
