/*
 * Turns a saved model and a data file into probabilities, one for each pattern, read a row at a
 * time. For CSV, match_columns first settles which file column feeds which model feature, and the
 * rows then go through that mapping; for svmlight, each row's ascending column numbers are
 * searched for in the model's ascending list of features with weights. Both paths gather x values
 * beside their weights in feature order and hand them to probability, which adds the bias and
 * applies the logistic function. A reader's next returns false at the end of the data and on
 * failure alike, so its error is looked at after the loop.
 */
#include "cli/predict.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace tarnfit {

double probability(const double* x, const double* w, std::size_t n, double bias) {
    double z = 0.0;
    for (std::size_t j = 0; j < n; ++j) z += x[j] * w[j];
    z += bias;
    // The plain sum is kept whenever it is finite. With x = {1e200, 1e200} and w = {1e200, -1e200}
    // it is inf - inf, a NaN; scaled, the two terms cancel to 0 and the result is 0.5.
    if (!std::isfinite(z)) {
        // Each term as m 2^e with |m| in [1/4, 1), shifted so that the
        // largest is near 2^960: no partial sum of fewer than 2^63 terms can
        // overflow, and a term far below the largest is lost only where it
        // is far below the rounding of the sum.
        int top = INT_MIN;
        // The product of a and b is below 2^(ea + eb) in size, found without multiplying them, as
        // the product itself may overflow. For 1e200 * 1e200 this is 665 + 665 = 1330, which makes
        // shift 370.
        auto exponent = [](double a, double b) {
            int ea = 0, eb = 0;
            std::frexp(a, &ea);
            std::frexp(b, &eb);
            return ea + eb;
        };
        // Products with a zero factor are passed over: frexp gives 0 the exponent 0, so the other
        // factor's exponent alone could raise top and push the real terms down.
        for (std::size_t j = 0; j < n; ++j)
            if (x[j] != 0.0 && w[j] != 0.0) top = std::max(top, exponent(x[j], w[j]));
        // The bias counts as the product 1.0 * bias, here and in the scaled sum, so its exponent
        // is measured as the others are.
        if (bias != 0.0) top = std::max(top, exponent(1.0, bias));
        const int shift = top - 960;
        auto scaled = [&](double a, double b) {
            int ea = 0, eb = 0;
            const double m = std::frexp(a, &ea) * std::frexp(b, &eb);
            return std::ldexp(m, ea + eb - shift);
        };
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) s += scaled(x[j], w[j]);
        s += scaled(1.0, bias);
        z = std::ldexp(s, shift);  // +-inf where beyond a double's range
    }
    // An infinite z needs no case of its own: exp(-z) is 0 for +inf, giving 1, and inf for -inf,
    // giving 0.
    return 1.0 / (1.0 + std::exp(-z));
}

bool match_columns(const SavedModel& model, const std::vector<std::string>& names,
                   const std::string& data, std::vector<std::size_t>& column, std::string& error) {
    // P counts the bias, so it must be at least 1 here or the subtraction wraps.
    const std::size_t F = static_cast<std::size_t>(model.P) - 1;
    if (!model.named) {
        if (names.size() != F) {
            error = data + ": " + std::to_string(names.size()) +
                    " feature columns, the model has " + std::to_string(F) +
                    " (and no names to match them by)";
            return false;
        }
        column.resize(F);
        for (std::size_t j = 0; j < F; ++j) column[j] = j + 1;
        return true;
    }
    // Both sides go through valid_utf8 because a name read back from JSON has already lost its
    // invalid bytes; a raw CSV name holding such bytes would otherwise never equal it.
    std::vector<std::string> have;
    for (const std::string& n : names) have.push_back(valid_utf8(n));
    std::vector<std::string> want;
    for (const std::string& n : model.names) want.push_back(valid_utf8(n));
    // Names in the same order are settled by position, so a name that occurs twice does no harm
    // here; only the matching by name below has to refuse it.
    if (have == want) {
        column.resize(F);
        for (std::size_t j = 0; j < F; ++j) column[j] = j + 1;
        return true;
    }
    // By name: each name once on either side.
    std::vector<std::size_t> order(F);
    // Feature numbers are sorted by name while want stays in place, so a search through order
    // yields the feature's own number.
    for (std::size_t j = 0; j < F; ++j) order[j] = j;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return want[a] < want[b]; });
    for (std::size_t j = 1; j < F; ++j)
        if (want[order[j]] == want[order[j - 1]]) {
            error = data + ": its columns are not those of the model in its order, and the model "
                           "names feature '" + shown(want[order[j]]) +
                    "' twice: they cannot be matched by name";
            return false;
        }
    // 0 means no column found yet, which is why places are stored from 1. With model features a, b
    // and file columns b, a, found ends as {2, 1}.
    std::vector<std::size_t> found(F, 0);
    std::size_t extra = 0;
    std::string first_extra;
    for (std::size_t c = 0; c < have.size(); ++c) {
        const auto at = std::lower_bound(order.begin(), order.end(), have[c],
                                         [&](std::size_t j, const std::string& n) {
                                             return want[j] < n;
                                         });
        // An unknown column is only counted here, so that a missing feature, the likelier sign of
        // a wrong file, is reported ahead of it.
        if (at == order.end() || want[*at] != have[c]) {
            if (extra++ == 0) first_extra = have[c];
            continue;
        }
        if (found[*at] != 0) {
            error = data + ": two columns are named '" + shown(have[c]) + "'";
            return false;
        }
        found[*at] = c + 1;
    }
    std::size_t missing = 0;
    std::string first_missing;
    // The count rises only where found[j] is 0, as && stops before the increment otherwise; the
    // first such name is kept for the message.
    for (std::size_t j = 0; j < F; ++j)
        if (found[j] == 0 && missing++ == 0) first_missing = want[j];
    auto more = [](std::size_t n) {
        return n > 1 ? " (and " + std::to_string(n - 1) + " more)" : std::string();
    };
    if (missing > 0) {
        error = data + ": no column for the model's feature '" + shown(first_missing) + "'" +
                more(missing);
        return false;
    }
    if (extra > 0) {
        error = data + ": the column '" + shown(first_extra) + "' is no feature of the model" +
                more(extra) + " (the model's target is '" +
                shown(model.has_target ? model.target : "target") + "')";
        return false;
    }
    // With nothing missing, extra or doubled, found holds each of 1 to F exactly once.
    column = std::move(found);
    return true;
}

bool predict_csv(const std::string& path, const CsvColumns& columns, const SavedModel& model,
                 std::vector<double>& p, std::string& error) {
    CsvReader in;
    if (!in.open(path, columns, error)) return false;
    std::vector<std::size_t> column;
    if (!match_columns(model, in.layout().features, in.name(), column, error)) return false;
    // Each weight that is not 0 with the place of its feature in a row, in
    // the order of the model's features.
    const std::size_t n = model.index.size();
    std::vector<std::size_t> place(n);
    // Both numberings start at 1, hence the two subtractions. With model features a, b, c, a
    // weight on c alone (index {3}) and file columns c, a, b, column is {2, 3, 1} and place[0] is
    // column[2] - 1 = 0.
    for (std::size_t j = 0; j < n; ++j)
        place[j] = column[static_cast<std::size_t>(model.index[j]) - 1] - 1;
    std::vector<double> row(in.layout().features.size()), x(n);
    double unread = 0.0;
    p.clear();
    while (in.next(row.data(), &unread)) {
        for (std::size_t j = 0; j < n; ++j) x[j] = row[place[j]];
        p.push_back(probability(x.data(), model.weight.data(), n, model.bias));
    }
    // On failure p still holds the probabilities of the rows read before it, so a caller must go
    // by the return value.
    if (!in.error().empty()) {
        error = in.error();
        return false;
    }
    if (p.empty()) {
        error = in.name() + ": no data rows after the header";
        return false;
    }
    return true;
}

bool predict_svmlight(const std::string& path, const SvmlightIndices& indices, const SavedModel& model,
                      std::vector<double>& p, std::size_t& beyond, std::string& error) {
    SvmlightReader in;
    if (!in.open(path, indices, error)) return false;
    std::vector<std::int32_t> columns;
    std::vector<double> values, x, w;
    double label = 0.0;
    p.clear();
    beyond = 0;
    while (in.next(label, columns, values)) {
        // The entries whose weights are not 0, in the order of the indices
        // (and of the model's features).
        x.clear();
        w.clear();
        // The search position only moves forward within a row, which is right because both lists
        // ascend.
        auto at = model.index.begin();
        bool past = false;
        for (std::size_t e = 0; e < columns.size(); ++e) {
            if (columns[e] >= model.P) {
                past = true;
                break;
            }
            at = std::lower_bound(at, model.index.end(), columns[e]);
            // No weight is left for this or later entries, but the row may still hold an index
            // beyond the model, which the check after the loop finds from the last, largest
            // column. With P = 6 and index {2}, columns 2, 4, 7 stop at 4 and are still counted
            // for the 7.
            if (at == model.index.end()) break;
            if (*at != columns[e]) continue;
            x.push_back(values[e]);
            w.push_back(model.weight[static_cast<std::size_t>(at - model.index.begin())]);
        }
        if (!past && !columns.empty() && columns.back() >= model.P) past = true;
        beyond += past ? 1 : 0;
        // A row with no weighted entry still gets a probability, from the bias alone.
        p.push_back(probability(x.data(), w.data(), x.size(), model.bias));
    }
    if (!in.error().empty()) {
        error = in.error();
        return false;
    }
    if (p.empty()) {
        error = in.name() + ": no data rows";
        return false;
    }
    return true;
}

}  // namespace tarnfit
