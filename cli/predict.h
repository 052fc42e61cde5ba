// Applying a fit's JSON to data: the probability of target 1 of each
// pattern, the data read as a stream and never stored.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/csv_data.h"
#include "cli/model_json.h"
#include "cli/svmlight_data.h"

namespace tarnfit {

// For each feature of the model, the column of DATA's features that holds
// it (1 + its place among `names`, DATA's feature columns): by position
// where the model names none or the names are the model's in its order, by
// name otherwise.  Returns false with `error` set (naming `data`) when the
// columns cannot be matched.
bool match_columns(const SavedModel& model, const std::vector<std::string>& names,
                   const std::string& data, std::vector<std::size_t>& column, std::string& error);

// The probabilities of the patterns of the CSV file `path`, its columns
// matched to the model's features by match_columns.  Returns false with
// `error` set to one line naming the file on bad input.
bool predict_csv(const std::string& path, const CsvColumns& columns, const SavedModel& model,
                 std::vector<double>& p, std::string& error);

// The probabilities of the patterns of the svmlight file `path`, its
// features matched by index; `beyond` counts the patterns that hold an index
// beyond the model's features (which weighs 0).
bool predict_svmlight(const std::string& path, const SvmlightIndices& indices, const SavedModel& model,
                      std::vector<double>& p, std::size_t& beyond, std::string& error);

// 1 / (1 + exp(-z)) for the log-odds z = sum_j x[j] w[j] + bias, summed in
// the order of j; where a product or a partial sum overflows, z is the
// same sum of the terms scaled by a power of 2, so that a log-odds whose
// true value is finite gives its probability, and one beyond a double's
// range its sign's (1 for +inf, 0 for -inf).
double probability(const double* x, const double* w, std::size_t n, double bias);

}  // namespace tarnfit
