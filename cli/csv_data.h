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

// Reads `path` (plain, or gzip whatever its name; line ends "\n", "\r\n" or
// "\r"): a header whose first cell is `target` (names may be double-quoted),
// then at least one row per pattern of a target in [0, 1] and finite feature
// values.  Returns false and sets `error` to one line naming the file (and
// line) on bad input.
bool read_csv_data(const std::string& path, CsvData& out, std::string& error);

}  // namespace tarnfit
