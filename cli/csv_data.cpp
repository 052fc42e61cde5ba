#include "cli/csv_data.h"

#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace tarnfit {

namespace {

// The whole file, uncompressed; zlib reads a plain file as it is.
bool slurp(const std::string& path, std::string& text, std::string& error) {
    errno = 0;
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = path + ": cannot open: " + (errno != 0 ? std::strerror(errno) : "out of memory");
        return false;
    }
    gzbuffer(f, 1 << 17);
    char buf[1 << 16];
    for (;;) {
        const int n = gzread(f, buf, sizeof buf);
        if (n < 0) {
            int code = 0;
            error = path + ": cannot read: " + gzerror(f, &code);
            gzclose(f);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    gzclose(f);
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool parse_number(std::string_view cell, double& value) {
    cell = trim(cell);
    if (!cell.empty() && cell.front() == '+') cell.remove_prefix(1);
    if (cell.empty()) return false;
    const auto [end, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
    return ec == std::errc() && end == cell.data() + cell.size() && std::isfinite(value);
}

// Splits the text into lines, dropping a final empty one.
std::vector<std::string_view> lines_of(const std::string& text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.emplace_back(text.data() + start, end - start);
        start = end + 1;
    }
    return lines;
}

}  // namespace

bool read_csv_data(const std::string& path, CsvData& out, std::string& error) {
    std::string text;
    if (!slurp(path, text, error)) return false;
    std::vector<std::string_view> lines = lines_of(text);
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    if (lines.empty()) {
        error = path + ": empty file, expected a header row starting with 'target'";
        return false;
    }
    auto where = [&](std::size_t line) { return path + ":" + std::to_string(line + 1) + ": "; };

    // Header.
    std::vector<std::string> names;
    {
        std::string_view rest = lines[0];
        for (;;) {
            const std::size_t comma = rest.find(',');
            names.emplace_back(trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!names.empty() && names[0].size() >= 3 && names[0].compare(0, 3, "\xEF\xBB\xBF") == 0)
        names[0].erase(0, 3);  // a byte-order mark
    if (names[0] != "target") {
        error = where(0) + "the first column must be 'target', found '" + names[0] + "'";
        return false;
    }
    if (names.size() < 2) {
        error = where(0) + "no feature column after 'target'";
        return false;
    }
    const std::size_t cols = names.size();
    const std::size_t rows = lines.size() - 1;
    if (rows > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
        cols > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        error = path + ": too large";
        return false;
    }

    CsvData d;
    d.M = static_cast<std::int32_t>(rows);
    d.P = static_cast<std::int32_t>(cols);
    d.X.assign(rows * cols, 0.0);
    d.T.assign(rows, 0.0);
    for (std::size_t i = 0; i < rows; ++i) d.X[i] = 1.0;  // the bias column

    for (std::size_t i = 0; i < rows; ++i) {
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
            double v;
            if (!parse_number(cell, v)) {
                error = where(line) + (c == 0 ? "the target" : "column '" + names[c] + "'") +
                        " is not a finite number: '" + std::string(trim(cell)) + "'";
                return false;
            }
            if (c == 0)
                d.T[i] = v;
            else
                d.X[c * rows + i] = v;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (c + 1 != cols) {
            error = where(line) + std::to_string(c + 1) + " cells, the header has " +
                    std::to_string(cols);
            return false;
        }
    }
    names.erase(names.begin());
    d.names = std::move(names);
    out = std::move(d);
    return true;
}

}  // namespace tarnfit
