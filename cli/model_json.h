// The fit's JSON as a model: strings written as JSON, and a model read back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnfit {

// `s` as the UTF-8 text it stands for: each byte that is not part of a valid
// UTF-8 sequence becomes U+FFFD, as a JSON string cannot hold it.
std::string valid_utf8(std::string_view s);

// `s` as a JSON string, in its quotes, appended to `out` (valid_utf8 first).
void put_json_string(std::string& out, std::string_view s);

// What applying a fit's JSON needs of it: the weights that are not 0 (a
// weight of 0 adds nothing to a log-odds), so that its storage follows those
// and not P.
struct SavedModel {
    std::int32_t P = 0;              // weights, the bias included
    double bias = 0.0;               // weight 0
    std::vector<std::int32_t> index; // the features (1 to P - 1) whose weights are not 0,
                                     // ascending
    std::vector<double> weight;      // their weights on the raw columns
    bool named = false;              // "features" holds the P - 1 names of a CSV header
    std::vector<std::string> names;  // those names
    bool has_target = false;         // "target": the CSV target column's name
    std::string target;
    bool zero_based = false;         // "zero_based": true: svmlight indices from 0
};

class TextStream;

// Reads one JSON object from `in` into `model`: "P" and "alpha" and, in the
// form by index, "index" (the columns whose weights "alpha" lists, the bias
// first, ascending, each below P); the optional "features" (P - 1 names or
// indices, or one index for each listed feature), "target" and
// "zero_based"; any other key is passed over without being stored.  Returns
// false with `error` set to what is wrong (without the file's name), or to
// the stream's own error where it fails.
bool read_model(TextStream& in, SavedModel& model, std::string& error);

}  // namespace tarnfit
