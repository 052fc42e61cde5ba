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

bool read_csv_data(const std::string& path, CsvData& out, std::string& error) {
    std::string text;
    if (!read_file_text(path, text, error)) return false;
    std::vector<std::string_view> lines = split_lines(text);
    while (!lines.empty() && trim_blanks(lines.back()).empty()) lines.pop_back();
    if (lines.empty()) {
        error = path + ": empty file, expected a header row starting with 'target'";
        return false;
    }
    auto where = [&](std::size_t line) { return path + ":" + std::to_string(line + 1) + ": "; };

    // Header.
    std::vector<std::string> names;
    {
        std::string_view head = lines[0];
        if (head.size() >= 3 && head.compare(0, 3, "\xEF\xBB\xBF") == 0)
            head.remove_prefix(3);  // a byte-order mark
        std::string what;
        if (!header_names(head, names, what)) {
            error = where(0) + what;
            return false;
        }
    }
    if (names[0] != "target") {
        error = where(0) + "the first column must be 'target', found '" + shown(names[0]) + "'";
        return false;
    }
    if (names.size() < 2) {
        error = where(0) + "no feature column after 'target'";
        return false;
    }
    const std::size_t cols = names.size();
    const std::size_t rows = lines.size() - 1;
    if (rows == 0) {
        error = path + ": no data rows after the header";
        return false;
    }
    if (rows > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        cols > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        error = path + ": too large";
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
            if (c >= cols) {
                error = where(line) + "more than the header's " + std::to_string(cols) + " cells";
                return false;
            }
            double v = 0.0;
            const NumberRead got = read_number(cell, v);
            if (got != NumberRead::ok) {
                error = where(line) + (c == 0 ? "the target" : "column '" + shown(names[c]) + "'") +
                        " is not a finite number: '" + shown(trim_blanks(cell)) + "'" +
                        (got == NumberRead::too_large ? " (beyond the range of a double)" : "");
                return false;
            }
            // t = 2T - 1 weighs a pattern by |t|: only T in [0, 1] is a target.
            if (c == 0 && !(v >= 0.0 && v <= 1.0)) {
                error = where(line) + "the target must be in [0, 1] (0/1 labels), found '" +
                        shown(trim_blanks(cell)) + "'";
                return false;
            }
            if (into != nullptr) {
                if (c == 0)
                    into->T[i] = v;
                else
                    into->X[c * rows + i] = v;
            }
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
    d.P = static_cast<std::int32_t>(cols);
    try {
        d.X.assign(rows * cols, 0.0);
        d.T.assign(rows, 0.0);
    } catch (const std::bad_alloc&) {
        char need[64];
        std::snprintf(need, sizeof need, "%.3g GB",
                      static_cast<double>(rows * (cols + 1)) * sizeof(double) / 1e9);
        error = path + ": out of memory: needs " + need + " for its " + std::to_string(rows) +
                " x " + std::to_string(cols) + " values";
        return false;
    }
    for (std::size_t i = 0; i < rows; ++i) d.X[i] = 1.0;  // the bias column
    for (std::size_t i = 0; i < rows; ++i) read_row(i, &d);
    names.erase(names.begin());
    d.names = std::move(names);
    out = std::move(d);
    return true;
}

}  // namespace tarnfit
