// Reading a training set from an svmlight (libsvm) file, plain or
// gzip-compressed, into compressed sparse columns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnfit {

struct SparseData {
    std::int32_t M = 0, P = 0;         // P counts the bias column
    std::vector<double> values;        // stored values by columns
    std::vector<std::int64_t> rows;    // row of each value, ascending per column
    std::vector<std::int64_t> starts;  // P + 1 column starts
    std::vector<double> T;
    std::vector<std::string> names;    // empty: svmlight files name no feature
};

// Reads `path`: one pattern a line, `label index:value ...`, the indices
// 1-based and strictly ascending; `#` starts a comment; blank and comment-only
// lines are skipped; a `qid:N` right after the label is skipped.  Labels are
// 0/1 or -1/+1 (-1 reads as 0).  Column 0 is the bias: M stored ones; feature
// index k is column k, and P is one more than the largest index seen.  Values
// are stored as written, zeros included.  Returns false and sets `error` to
// one line naming the file (and line) on bad input.
bool read_svmlight_data(const std::string& path, SparseData& out, std::string& error);

}  // namespace tarnfit
