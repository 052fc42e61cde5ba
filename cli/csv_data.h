// Reading a training set from a CSV file, plain or gzip-compressed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
    std::string target = "target";  // the target column's name
    bool target_named = false;      // true: the column of that name, wherever it is;
                                    // false: the first column, which must be so named
    bool target_optional = false;   // true (applying a model): a column of that name,
                                    // if any, is left unread and T stays empty
};

// Reads `path` (plain, or gzip whatever its name; "-" is standard input; line
// ends "\n", "\r\n" or "\r"): a header of names (which may be double-quoted),
// then at least one row per pattern of a target in [0, 1] and finite feature
// values.  The target column is the first, named `target`, unless `columns`
// says otherwise.  A first header cell that is empty, as pandas writes for an
// unnamed index, marks an index column, which is left unread.  Returns false
// and sets `error` to one line naming the file (and line) on bad input.
bool read_csv_data(const std::string& path, const CsvColumns& columns, CsvData& out,
                   std::string& error);
bool read_csv_data(const std::string& path, CsvData& out, std::string& error);

}  // namespace tarnfit
