// Reading a training set from an svmlight (libsvm) file, plain or
// gzip-compressed, into compressed sparse columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/text_input.h"

namespace tarnfit {

// The matrix of a file, by its stored columns: column 0, the bias, and one
// per feature index that appears in the file, in the order of the indices.
struct SparseData {
    std::int32_t M = 0;
    std::int32_t P = 0;                // the stored columns, the bias included
    std::int32_t width = 0;            // the matrix's columns: 1 + the features
    std::vector<std::int32_t> index;   // P: the column of each stored one (0: the bias)
    std::vector<double> values;        // stored values by columns
    std::vector<std::int64_t> rows;    // row of each value, ascending per column
    std::vector<std::int64_t> starts;  // P + 1 column starts
    std::vector<double> T;
    std::vector<std::string> names;    // empty: svmlight files name no feature
};

// How the indices count, and whether each line must have a label.
struct SvmlightIndices {
    bool zero_based = false;        // the first feature is index 0, not 1
    std::int64_t n_features = -1;   // >= 0: the features there are, an index beyond
                                    // them an error; < 0: as many as the largest index
    bool labels_optional = false;   // true (applying a model): a line may start with
                                    // its first index:value; a label is left unread
};

// One line of an svmlight file.  Returns `blank` for a blank or comment-only
// line; `pattern` with its label in `label` (1 for 1, 0 for 0 or -1; 0 where
// the label is optional and absent) and its entries in `columns` (feature k
// is column k: index k, or k - 1 when zero-based) and `values`, which it
// clears first; or `bad` with `what` set to the fault, without the file and
// line.  A first token without a ':' is the label and must be 0/1 or -1/+1,
// whether labels are optional or not.
enum class SvmlightLine { blank, pattern, bad };
SvmlightLine read_svmlight_line(std::string_view line, const SvmlightIndices& indices,
                                double& label, std::vector<std::int32_t>& columns,
                                std::vector<double>& values, std::string& what);

// The patterns of an svmlight file one at a time, as a stream; blank and
// comment lines are passed over without being held.  A bad line is named as
// such only where the stream is whole (a damaged gzip stream may inflate to
// any text before its fault is found).
class SvmlightReader {
public:
    SvmlightReader() : lines_(in_) {}
    bool open(const std::string& path, const SvmlightIndices& indices, std::string& error) {
        indices_ = indices;
        return in_.open(path, error);
    }
    // The next pattern, as read_svmlight_line gives it: false at the end, or
    // on a fault, when `error()` is one line naming the file and line.
    bool next(double& label, std::vector<std::int32_t>& columns, std::vector<double>& values);
    const std::string& error() const { return error_; }
    const std::string& name() const { return in_.name(); }

private:
    TextStream in_;
    LineReader lines_;
    SvmlightIndices indices_;
    std::string error_;
};

// Reads `path` ("-" is standard input): one pattern a line, `label
// index:value ...`, the indices strictly ascending; `#` starts a comment;
// blank and comment-only lines are skipped; a `qid:N` right after the label is
// skipped.  Labels are 0/1 or -1/+1 (-1 reads as 0).  Column 0 is the bias: M
// stored ones; feature k (index k, or k - 1 when zero-based) is column k, and
// the matrix has 1 + n_features columns (by default 1 + the largest feature
// seen), but only the columns that appear are stored, so that the storage
// follows what the file holds.  Values are stored as written, zeros included
// (an index written with the value 0 is stored).  The file is read as a
// stream: blank and comment lines cost nothing, and the storage follows the
// values read.  Returns false and sets
// `error` to one line naming the file (and line) on bad input.
bool read_svmlight_data(const std::string& path, const SvmlightIndices& indices, SparseData& out,
                        std::string& error);
bool read_svmlight_data(const std::string& path, SparseData& out, std::string& error);

}  // namespace tarnfit
