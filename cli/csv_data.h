// Reading a training set from a CSV file, plain or gzip-compressed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/text_input.h"

namespace tarnfit {

struct CsvData {
    std::int32_t M = 0;  // data rows
    std::int32_t P = 0;  // weights: the bias column of ones and one per feature
    std::vector<double> X;  // M-by-P by columns, column 0 all ones
    std::vector<double> T;  // M targets
    std::vector<std::string> names;  // the feature names of the header
};

// Which column is the target, and whether there must be one.
struct CsvColumns {
    std::string target = "target";  // the target column's name, wherever it is
    bool target_named = false;      // true: the name was given (--target), for messages
    bool target_optional = false;   // true (applying a model): a column of that name,
                                    // if any, is left unread and T stays empty
};

// What each column of a CSV file is, from its header.
constexpr std::size_t kUnreadColumn = 0;
constexpr std::size_t kTargetColumn = static_cast<std::size_t>(-1);
struct CsvLayout {
    std::vector<std::string> names;     // every cell of the header
    std::vector<std::string> features;  // the feature columns' names, in the header's order
    std::vector<std::size_t> role;      // for each column: kUnreadColumn, kTargetColumn,
                                        // or feature k, from 1
    bool read_target = false;           // the target column is read
};

// The header line `line` as `layout`: names (which may be double-quoted, RFC
// 4180 style), the target by name, a first cell that is empty (as pandas
// writes for an unnamed index) marking an index column, which is left unread.
// Where the target is read (fitting), no two columns may have the same name.
// Returns false with `what` set to the fault, without the file and line.
bool read_csv_header(std::string_view line, const CsvColumns& columns, CsvLayout& layout,
                     std::string& what);

// One data row: feature k's value into features[k - 1], and the target into
// *target where it is read.  Returns false with `what` set to the fault (a
// cell that is not a finite number, a target outside [0, 1], a ragged row),
// without the file and line.
bool read_csv_row(std::string_view line, const CsvLayout& layout, double* features,
                  double* target, std::string& what);

// The rows of a CSV file one at a time, as a stream: the header when it is
// opened, then each row's values.  Lines of blanks at the end are passed
// over without being held; before a row, a line of blanks is a row of one
// empty cell, and bad.  A bad line is named as such only where the stream is
// whole (a damaged gzip stream may inflate to any text before its fault is
// found).
class CsvReader {
public:
    CsvReader() : lines_(in_) {}
    // Opens `path` and reads its header; false with `error` set to one line
    // naming the file (and line).
    bool open(const std::string& path, const CsvColumns& columns, std::string& error);
    const CsvLayout& layout() const { return layout_; }
    // The next row: feature k's value into features[k - 1], the target into
    // *target where it is read.  False at the end, or on a fault, when
    // `error()` is one line naming the file and line.
    bool next(double* features, double* target);
    const std::string& error() const { return error_; }
    const std::string& name() const { return in_.name(); }
    std::size_t line() const { return lines_.number(); }

private:
    bool fail(std::size_t line, const std::string& what);
    TextStream in_;
    LineReader lines_;
    CsvLayout layout_;
    std::string error_;
    std::vector<double> spare_;
};

// Reads `path` (plain, or gzip whatever its name; "-" is standard input; line
// ends "\n", "\r\n" or "\r"): a header of names, then at least one row per
// pattern of a target in [0, 1] and finite feature values.  The target is the
// column named `target`, wherever it is, unless `columns` names another.
// Lines of blanks at the end are passed over.  The file is read as a stream,
// its values stored as they come, so that the storage follows the values read
// (a bad line is reported before any storage for the lines after it is made).
// Returns false and sets `error` to one line naming the file (and line) on
// bad input.
bool read_csv_data(const std::string& path, const CsvColumns& columns, CsvData& out,
                   std::string& error);
bool read_csv_data(const std::string& path, CsvData& out, std::string& error);

}  // namespace tarnfit
