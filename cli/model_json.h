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

// What applying a fit's JSON needs of it.
struct Model {
    std::int32_t P = 0;              // weights, the bias included
    std::vector<double> alpha;       // P weights on the raw columns, the bias first
    bool named = false;              // "features" holds the P - 1 names of a CSV header
    std::vector<std::string> names;  // those names
    bool has_target = false;         // "target": the CSV target column's name
    std::string target;
    bool zero_based = false;         // "zero_based": true: svmlight indices from 0
};

// Reads the JSON object `text` into `model`: "P", "alpha" (P finite numbers)
// and the optional "features" (P - 1 names or indices), "target" and
// "zero_based"; any other key is passed over.  Returns false with `error`
// set to what is wrong (without the file's name).
bool read_model(std::string_view text, Model& model, std::string& error);

}  // namespace tarnfit
