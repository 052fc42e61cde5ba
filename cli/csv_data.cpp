/*
 * Turns the text of a CSV file into the column-major matrix and the target vector of a fit. The
 * header is parsed first and gives each column a role: unread, target, or a numbered feature. The
 * rows are then walked twice by one lambda, first to check the cells and then to store them, so
 * the steps must run in that order. Results are built in a local object and moved out at the end,
 * so a failed read leaves `out` as it was and puts a message in `error`.
 */
#include "cli/csv_data.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <limits>
#include <string_view>

#include "cli/text_input.h"

namespace tarnfit {

namespace {

// The header's names, RFC 4180 style: a name in double quotes may hold
// commas, and a doubled quote inside stands for one.  Blanks around a name
// are dropped.  Returns false with `what` set on a quote that is not closed
// on the line (a quoted line break is not read) or text after a closing quote.
bool header_names(std::string_view line, std::vector<std::string>& names, std::string& what) {
    // `i` is the next unread byte. Each turn takes one name and the comma after it, so `a,` gives
    // two names, the second empty, and an empty line gives one empty name.
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::string name;
        if (i < line.size() && line[i] == '"') {
            ++i;
            for (;;) {
                if (i >= line.size()) {
                    what = "a quoted name is not closed on the header line (quoted line breaks "
                           "are not read)";
                    return false;
                }
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        name += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                name += line[i++];
            }
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            if (i < line.size() && line[i] != ',') {
                what = "text after the closing quote of the name \"" + shown(name) + "\"";
                return false;
            }
        } else {
            // Without a further comma find gives npos, which min turns into the end of the line.
            // Quotes inside a name that does not start with one are kept as they stand.
            const std::size_t comma = std::min(line.find(',', i), line.size());
            name = trim_blanks(line.substr(i, comma - i));
            i = comma;
        }
        names.push_back(std::move(name));
        if (i >= line.size()) return true;
        ++i;  // the comma
    }
}

}  // namespace

bool read_csv_data(const std::string& path, const CsvColumns& columns, CsvData& out,
                   std::string& error) {
    const std::string name = input_name(path);
    std::string text;
    if (!read_file_text(path, text, error)) return false;
    // Blank lines at the end are dropped so that they are not taken for rows with missing cells.
    std::vector<std::string_view> lines = split_lines(text);
    while (!lines.empty() && trim_blanks(lines.back()).empty()) lines.pop_back();
    if (lines.empty()) {
        error = name + ": empty file, expected a header row starting with 'target'";
        return false;
    }
    auto where = [&](std::size_t line) { return name + ":" + std::to_string(line + 1) + ": "; };

    // Header.
    std::vector<std::string> names;
    {
        std::string what;
        if (!header_names(lines[0], names, what)) {
            error = where(0) + what;
            return false;
        }
    }
    // What each column is: left unread, the target, or feature column k of
    // the matrix (1, 2, ... in the order of the header).
    constexpr std::size_t kUnread = 0, kTarget = static_cast<std::size_t>(-1);
    const std::size_t cols = names.size();
    // Zero can mean unread because column 0 of the matrix is the bias, so no feature is given that
    // number.
    std::vector<std::size_t> role(cols, kUnread);
    // A lone empty name is not taken for an index, so names[first] exists in either case.
    const std::size_t first = names.size() > 1 && names[0].empty() ? 1 : 0;  // a pandas index
    // If this is still kTarget after the search, there is no such column; no real column index
    // reaches that value.
    std::size_t target = kTarget;
    if (columns.target_named || columns.target_optional) {
        // The search goes on after a match, since a second column of the same name must be
        // refused.
        for (std::size_t c = first; c < cols; ++c) {
            if (names[c] != columns.target) continue;
            if (target != kTarget) {
                error = where(0) + "two columns are named '" + shown(columns.target) +
                        "': which is the target?";
                return false;
            }
            target = c;
        }
        if (target == kTarget && !columns.target_optional) {
            error = where(0) + "no column is named '" + shown(columns.target) + "' (--target)";
            return false;
        }
    } else {
        if (names[first] != columns.target) {
            error = where(0) + "the first column must be '" + shown(columns.target) + "', found '" +
                    shown(names[first]) + "' (--target NAME names a target column elsewhere)";
            return false;
        }
        target = first;
    }
    std::vector<std::string> features;
    for (std::size_t c = first; c < cols; ++c) {
        // The target is kept out of the features even when it is not to be read; its role then
        // stays kUnread.
        if (c == target) continue;
        features.push_back(names[c]);
        // The size after the push is the matrix column. For the header `,target,a,b` the roles are
        // unread, target, 1 and 2.
        role[c] = features.size();
    }
    const bool read_target = target != kTarget && !columns.target_optional;
    if (read_target) role[target] = kTarget;
    if (features.empty()) {
        error = where(0) + (columns.target_named ? "no feature column beside the target '" +
                                                       shown(columns.target) + "'"
                                                 : "no feature column after '" +
                                                       shown(columns.target) + "'");
        return false;
    }
    const std::size_t P = features.size() + 1;
    const std::size_t rows = lines.size() - 1;
    if (rows == 0) {
        error = name + ": no data rows after the header";
        return false;
    }
    // M and P are 32-bit, so both are tested before the casts further down.
    if (rows > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        P > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        error = name + ": too large";
        return false;
    }

    // Every line is read twice: once to check it, and once, when all are
    // good, into the matrix, so that a bad line is reported before any
    // storage for the values is made, and that storage is what the file holds.
    auto read_row = [&](std::size_t i, CsvData* into) {
        const std::size_t line = i + 1;
        std::string_view rest = lines[line];
        std::size_t c = 0;
        for (;; ++c) {
            const std::size_t comma = rest.find(',');
            const std::string_view cell = rest.substr(0, comma);
            // This must come before role[c] and names[c] are used, as both have just `cols`
            // entries.
            if (c >= cols) {
                error = where(line) + "more than the header's " + std::to_string(cols) + " cells";
                return false;
            }
            if (role[c] != kUnread) {
                double v = 0.0;
                const NumberRead got = read_number(cell, v);
                const bool is_target = role[c] == kTarget;
                if (got != NumberRead::ok) {
                    error = where(line) +
                            (is_target ? "the target" : "column '" + shown(names[c]) + "'") +
                            " is not a finite number: '" + shown(trim_blanks(cell)) + "'" +
                            (got == NumberRead::too_large ? " (beyond the range of a double)" : "");
                    return false;
                }
                // t = 2T - 1 weighs a pattern by |t|: only T in [0, 1] is a target.
                if (is_target && !(v >= 0.0 && v <= 1.0)) {
                    error = where(line) + "the target must be in [0, 1] (0/1 labels), found '" +
                            shown(trim_blanks(cell)) + "'";
                    return false;
                }
                // Null on the checking pass. The matrix is stored by columns: with 100 rows, row 5
                // of feature 2 goes to X[2 * 100 + 5], after the bias and feature 1.
                if (into != nullptr) {
                    if (is_target)
                        into->T[i] = v;
                    else
                        into->X[role[c] * rows + i] = v;
                }
            }
            // Leaving here skips the ++c, so c is the index of the last cell and c + 1 the count:
            // `1,2` ends with c = 1, two cells.
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (c + 1 != cols) {
            error = where(line) + std::to_string(c + 1) + " cells, the header has " +
                    std::to_string(cols);
            return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < rows; ++i)
        if (!read_row(i, nullptr)) return false;

    CsvData d;
    d.M = static_cast<std::int32_t>(rows);
    d.P = static_cast<std::int32_t>(P);
    try {
        d.X.assign(rows * P, 0.0);
        d.T.assign(read_target ? rows : 0, 0.0);
    } catch (const std::bad_alloc&) {
        // P + 1 stands for the matrix columns and the targets. For 1,000,000 rows and P = 124 that
        // is 1e6 * 125 * 8 / 1e9 = 1 GB.
        char need[64];
        std::snprintf(need, sizeof need, "%.3g GB",
                      static_cast<double>(rows * (P + 1)) * sizeof(double) / 1e9);
        error = name + ": out of memory: needs " + need + " for its " + std::to_string(rows) +
                " x " + std::to_string(P) + " values";
        return false;
    }
    for (std::size_t i = 0; i < rows; ++i) d.X[i] = 1.0;  // the bias column
    // The result can be ignored: the same rows have just passed the same checks.
    for (std::size_t i = 0; i < rows; ++i) read_row(i, &d);
    d.names = std::move(features);
    out = std::move(d);
    return true;
}

// With the default columns, the first column after an unnamed index, if there is one, must be
// called `target`.
bool read_csv_data(const std::string& path, CsvData& out, std::string& error) {
    return read_csv_data(path, CsvColumns{}, out, error);
}

}  // namespace tarnfit
