// Reading svmlight (libsvm) training sets into sparse columns.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include "cli/svmlight_data.h"

namespace tarnfit::testing {
namespace {

// Writes small training sets to temporary files, reads them back with read_svmlight_data and
// compares the sparse columns or the error text. The accepted forms are held against one shared
// set of expected arrays, so different spellings of the same patterns must give identical storage.
// In that storage column 0 is the bias, with a 1 for each row, and the entries of column k lie
// from starts[k] up to starts[k + 1]. Refused input must return false with a message that begins
// with the file's path. Later tests cover very large indices, the bundled data and the
// SvmlightIndices settings.
std::string write_file(const std::string& name, const std::string& text) {
    // The process id keeps test processes that run at the same time from writing over each other's
    // files.
    const std::string path = ::testing::TempDir() + "tarnfit_svm_" + std::to_string(getpid()) + "_" + name;
    // Binary mode keeps the \r and \n bytes as given, which the line-ending cases rely on. The
    // stream is a temporary, so the file is flushed and closed before the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Three patterns over indices 1..4: index 2 never appears (the matrix has
// its column, the storage none), index 4 only in the last row, an explicit
// zero stays stored, and the middle row is empty.
const std::vector<double> kValues{1, 1, 1, 0.5, 7, 0, -3, 2.5};
// Row numbers count from 0 and ascend within a column: 0, 1, 2 for the bias, 0, 2 for index 1, 0,
// 2 for index 3 and 2 for index 4.
const std::vector<std::int64_t> kRows{0, 1, 2, 0, 2, 0, 2, 2};
// One entry more than there are columns. Index 3 is column 2, so its entries are 5 and 6: the
// stored zero of row 0 and the -3 of row 2.
const std::vector<std::int64_t> kStarts{0, 3, 5, 7, 8};
// The feature index of each stored column, with 0 for the bias. Index 2 is absent, so column 2
// stands for index 3.
const std::vector<std::int32_t> kIndex{0, 1, 3, 4};
const std::vector<double> kT{1, 0, 1};

// Labels of -1 become 0, and 1e-400, too small for a double, is stored as an explicit zero. In the
// byte order mark case the literal is split in two because a hex escape would otherwise take the
// digit 1 after it as its own.
TEST(ReadSvmlightData, ReadsEveryFormOfTheSamePatterns) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"plain.svm", "1 1:0.5 3:0\n0\n1 1:7 3:-3 4:2.5\n"},
        {"signs.svm", "+1 1:+0.5 3:0\n-1\n+1 1:7 3:-3 4:2.5\n"},
        {"float_labels.svm", "1.0 1:0.5 3:0\n-1.0\n1 1:7 3:-3 4:2.5\n"},
        {"comments.svm",
         "# made by hand\n\n1 1:0.5 3:0 # first\n   \n0 #\n\t1\t1:7  3:-3 4:2.5\t\n# end"},
        {"crlf.svm", "1 1:0.5 3:0\r\n0\r\n1 1:7 3:-3 4:2.5\r\n"},
        {"cr_only.svm", "1 1:0.5 3:0\r0\r1 1:7 3:-3 4:2.5"},
        {"qid.svm", "1 qid:3 1:0.5 3:0\n0 qid:3\n1 qid:4 1:7 3:-3 4:2.5\n"},
        {"underflow.svm", "1 1:0.5 3:1e-400\n0\n1 1:7 3:-3 4:2.5\n"},
        {"bom.svm", "\xEF\xBB\xBF" "1 1:0.5 3:0\n0\n1 1:7 3:-3 4:2.5\n"},
    };
    for (const auto& c : cases) {
        SparseData d;
        std::string error;
        // ASSERT leaves the test at once, so the arrays are not compared after a failed read.
        ASSERT_TRUE(read_svmlight_data(write_file(c.name, c.text), d, error))
            << c.name << ": " << error;
        EXPECT_EQ(d.M, 3) << c.name;
        // The largest index plus one for the bias, 4 + 1, while P counts just the four columns
        // stored.
        EXPECT_EQ(d.width, 5) << c.name;
        EXPECT_EQ(d.P, 4) << c.name;
        EXPECT_EQ(d.index, kIndex) << c.name;
        EXPECT_EQ(d.values, kValues) << c.name;
        EXPECT_EQ(d.rows, kRows) << c.name;
        EXPECT_EQ(d.starts, kStarts) << c.name;
        EXPECT_EQ(d.T, kT) << c.name;
        EXPECT_TRUE(d.names.empty()) << c.name;
    }

    // Compressed, whatever the name.
    const std::string path =
        ::testing::TempDir() + "tarnfit_svm_" + std::to_string(getpid()) + "_data.svm.gz";
    gzFile f = gzopen(path.c_str(), "wb");
    const std::string text = cases[0].text;
    gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    // Closing writes out what zlib still holds, so it has to come before the read.
    gzclose(f);
    SparseData d;
    std::string error;
    ASSERT_TRUE(read_svmlight_data(path, d, error)) << error;
    EXPECT_EQ(d.values, kValues);
    EXPECT_EQ(d.starts, kStarts);
}

// The indices around 2^64 guard against wrapping: in 64 bits 2^64 + 1 would turn into 1 and pass
// as a good index. The message has to quote the digits as written. A long token is shortened to
// its first 40 characters with its full length added, so one bad line cannot flood the error.
TEST(ReadSvmlightData, RefusesBadLinesNamingFileAndLine) {
    const struct {
        const char* name;
        std::string text, message;
    } cases[] = {
        {"empty.svm", "", ": no data rows"},
        {"comments_only.svm", "# nothing\n\n", ": no data rows"},
        {"label_two.svm", "1 1:1\n2 1:1\n", ":2: the label must be 0/1 or -1/+1, found '2'"},
        {"label_half.svm", "0.5 1:1\n", ":1: the label must be 0/1 or -1/+1, found '0.5'"},
        {"label_word.svm", "yes 1:1\n", ":1: the label must be 0/1 or -1/+1, found 'yes'"},
        {"label_nan.svm", "nan 1:1\n", ":1: the label must be 0/1 or -1/+1, found 'nan'"},
        {"label_plus_minus.svm", "+-1 1:1\n", ":1: the label must be 0/1 or -1/+1, found '+-1'"},
        {"no_colon.svm", "1 3\n", ":1: expected index:value, found '3'"},
        {"signed_index.svm", "1 -3:1\n", ":1: expected index:value, found '-3:1'"},
        {"zero_index.svm", "1 0:1 2:1\n", ":1: index 0 is out of range: indices start at 1"},
        {"zero_index_hint.svm", "1 0:1\n", "(give --zero-based for indices from 0"},
        {"huge_index.svm", "1 2147483647:1\n", ":1: index 2147483647 is out of range"},
        {"index_2_64.svm", "1 1:1\n0 18446744073709551616:1\n",
         ":2: index 18446744073709551616 is out of range"},
        {"index_2_64_plus_1.svm", "1 18446744073709551617:1\n",
         ":1: index 18446744073709551617 is out of range"},
        {"index_2_65.svm", "1 36893488147419103232:1\n", ":1: index 36893488147419103232 is out of range"},
        {"descending.svm", "1 1:1\n0 3:1 2:1\n",
         ":2: index 2 after index 3: indices must be strictly ascending"},
        {"repeated.svm", "1 2:1 2:1\n", ":1: index 2 after index 2"},
        {"empty_value.svm", "1 2:\n", ":1: the value of index 2 is not a finite number: ''"},
        {"blank_value.svm", "1 2: 5\n", ":1: the value of index 2 is not a finite number: ''"},
        {"inf_value.svm", "1 2:inf\n", ":1: the value of index 2 is not a finite number: 'inf'"},
        {"huge_value.svm", "1 2:1e999\n",
         ":1: the value of index 2 is not a finite number: '1e999' (beyond the range of a double)"},
        {"qid_late.svm", "1 1:1 qid:2\n", ":1: expected index:value, found 'qid:2'"},
        {"long_token.svm", "1 " + std::string(5000, 'z') + "\n",
         ":1: expected index:value, found '" + std::string(40, 'z') + "... (5000 characters)'"},
        {"csv.svm", "target,a\n1,2\n", ":1: the label must be 0/1 or -1/+1, found 'target,a'"},
    };
    for (const auto& c : cases) {
        const std::string path = write_file(c.name, c.text);
        SparseData d;
        std::string error;
        EXPECT_FALSE(read_svmlight_data(path, d, error)) << c.name;
        // rfind from position 0 can match only at the start, so this asks that the message begins
        // with the path.
        EXPECT_EQ(error.rfind(path, 0), 0u) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
    SparseData d;
    std::string error;
    EXPECT_FALSE(read_svmlight_data(::testing::TempDir() + "tarnfit_svm_missing.svm", d, error));
    EXPECT_NE(error.find("missing.svm: cannot open"), std::string::npos) << error;
    // The length is given because the text ends in a zero byte, where a plain C string would stop
    // after three bytes.
    const std::string cut = write_file("cut.svm.gz", std::string("\x1f\x8b\x08\x00", 4));
    EXPECT_FALSE(read_svmlight_data(cut, d, error));
    // The variable still holds the message of the missing file, so equality also shows that a new
    // error replaces the old one.
    EXPECT_EQ(error, cut + ": truncated or corrupt gzip stream (cut short)");
}

// The storage follows the indices that appear, not the largest one: the
// largest index accepted costs three columns here, as index 1 would.
TEST(ReadSvmlightData, StoresOnlyTheIndicesThatAppear) {
    const struct {
        const char* name;
        std::string text;
        std::int32_t width;
        std::vector<std::int32_t> index;
    } cases[] = {
        {"largest.svm", "1 2147483646:1\n0 1:1\n", 2147483647, {0, 1, 2147483646}},
        {"far.svm", "1 100000000:1\n0 7:2 100000000:0\n", 100000001, {0, 7, 100000000}},
        {"none.svm", "1\n0\n", 1, {0}},
    };
    for (const auto& c : cases) {
        SparseData d;
        std::string error;
        ASSERT_TRUE(read_svmlight_data(write_file(c.name, c.text), d, error)) << c.name << error;
        EXPECT_EQ(d.width, c.width) << c.name;
        EXPECT_EQ(d.index, c.index) << c.name;
        EXPECT_EQ(d.P, static_cast<std::int32_t>(c.index.size())) << c.name;
        EXPECT_EQ(d.starts.size(), c.index.size() + 1) << c.name;
        // The last start closes the last column, so it equals the number of values stored.
        EXPECT_EQ(d.starts.back(), static_cast<std::int64_t>(d.values.size())) << c.name;
    }
}

// The bundled Debian set: both parts whole, with the split and the word
// count of the source.
TEST(ReadSvmlightData, ReadsTheBundledDebianSet) {
    const struct {
        const char* file;
        std::int32_t M;
        double positives;
    } parts[] = {{"debdesc_train.svm.gz", 42677, 8154}, {"debdesc_test.svm.gz", 21339, 4178}};
    // Summed over both parts, in 64 bits like the starts it is taken from.
    std::int64_t stored = 0;
    for (const auto& part : parts) {
        SparseData d;
        std::string error;
        ASSERT_TRUE(read_svmlight_data(std::string(TARNFIT_DATA_DIR) + "/" + part.file, d, error))
            << error;
        EXPECT_EQ(d.M, part.M) << part.file;
        EXPECT_EQ(d.width, 6259) << part.file;  // the bias and 6258 words
        EXPECT_EQ(d.P, static_cast<std::int32_t>(d.index.size())) << part.file;
        double positives = 0.0;
        // Targets are 0 or 1, so their sum is the number of positive rows, and it is exact in a
        // double.
        for (double t : d.T) positives += t;
        EXPECT_EQ(positives, part.positives) << part.file;
        // Each row has one bias entry, so taking off M leaves the entries that the file itself
        // spelled out.
        stored += d.starts.back() - d.M;
    }
    EXPECT_EQ(stored, 404229);
}

// Indices from 0 (scikit-learn's default) are feature i + 1; a fixed feature
// count sets the width whatever the largest index, and an index beyond it is
// an error naming its line; applying a model, a line's label may be absent.
TEST(ReadSvmlightData, ReadsIndicesFromZeroAndAFixedFeatureCount) {
    // One setting for each way of reading; whatever is not assigned below keeps its default.
    SvmlightIndices zero, fixed, zero_fixed, unlabelled;
    zero.zero_based = true;
    // Six features and the bias give width 7, even where the largest index in the file is 4.
    fixed.n_features = 6;
    zero_fixed.zero_based = true;
    zero_fixed.n_features = 6;
    unlabelled.labels_optional = true;
    const struct {
        const char* name;
        SvmlightIndices indices;
        std::string text;
        std::int32_t M, width;
        std::vector<std::int32_t> index;
        std::string error;
    } cases[] = {
        {"zero.svm", zero, "1 0:0.5 2:0\n0\n1 0:7 2:-3 3:2.5\n", 3, 5, kIndex, ""},
        {"fixed.svm", fixed, "1 1:0.5 3:0\n0\n1 1:7 3:-3 4:2.5\n", 3, 7, kIndex, ""},
        {"fixed_last.svm", fixed, "1 6:1\n0 1:1\n", 2, 7, {0, 1, 6}, ""},
        {"zero_fixed_last.svm", zero_fixed, "1 5:1\n0 0:1\n", 2, 7, {0, 1, 6}, ""},
        {"fixed_beyond.svm", fixed, "1 1:1\n\n0 7:1\n", 0, 0, {},
         ":3: index 7 is beyond --n-features 6 (indices 1 to 6)"},
        {"zero_fixed_beyond.svm", zero_fixed, "1 6:1\n", 0, 0, {},
         ":1: index 6 is beyond --n-features 6 (indices 0 to 5)"},
        {"zero_huge.svm", zero, "1 2147483646:1\n", 0, 0, {},
         ":1: index 2147483646 is out of range: indices start at 0"},
        {"zero_descending.svm", zero, "1 1:1 0:1\n", 0, 0, {}, ":1: index 0 after index 1"},
        {"unlabelled.svm", unlabelled, "1:0.5 3:0\n-1\nqid:2 1:7 3:-3 4:2.5\n", 3, 5, kIndex, ""},
        // A label that is there is checked, as the fit checks it: a CSV file
        // read as svmlight is no data of labels.
        {"unlabelled_word.svm", unlabelled, "1:1\nhello\n", 0, 0, {},
         ":2: the label must be 0/1 or -1/+1, found 'hello'"},
        {"unlabelled_nan.svm", unlabelled, "nan 1:1\n", 0, 0, {},
         ":1: the label must be 0/1 or -1/+1, found 'nan'"},
        {"unlabelled_five.svm", unlabelled, "5 1:1\n", 0, 0, {},
         ":1: the label must be 0/1 or -1/+1, found '5'"},
        {"unlabelled_csv.svm", unlabelled, "a,b,c\n1.5,2,0\n", 0, 0, {},
         ":1: the label must be 0/1 or -1/+1, found 'a,b,c'"},
    };
    for (const auto& c : cases) {
        const std::string path = write_file(c.name, c.text);
        SparseData d;
        std::string error;
        // This overload takes the index settings; the tests above use the one without them.
        const bool ok = read_svmlight_data(path, c.indices, d, error);
        if (!c.error.empty()) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(error.rfind(path, 0), 0u) << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
            // After a refusal there are no arrays to compare.
            continue;
        }
        ASSERT_TRUE(ok) << c.name << ": " << error;
        EXPECT_EQ(d.M, c.M) << c.name;
        EXPECT_EQ(d.width, c.width) << c.name;
        EXPECT_EQ(d.index, c.index) << c.name;
        // The cases that spell the shared patterns are recognised by their index list, and only
        // for them do kValues and kRows apply.
        if (c.index == kIndex) {
            EXPECT_EQ(d.values, kValues) << c.name;
            EXPECT_EQ(d.rows, kRows) << c.name;
        }
    }
}

}  // namespace
}  // namespace tarnfit::testing
