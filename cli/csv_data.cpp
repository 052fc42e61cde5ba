#include "cli/csv_data.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "cli/model_json.h"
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

// "name: " or "name:line: " before a message.
std::string where(const std::string& name, std::size_t line) {
    return name + ":" + std::to_string(line) + ": ";
}

// The rows read so far, each the values of its read columns in the order
// of the header (the target among them), in pieces of about a megabyte, so
// that nothing is copied as they grow and nothing is held per row.
class RowStore {
public:
    explicit RowStore(std::size_t width)
        : width_(width), per_piece_(std::max<std::size_t>(1, (std::size_t{1} << 17) / width)) {}

    // Room for the next row's values.
    double* next_row() {
        if (used_ == per_piece_ || pieces_.empty()) {
            pieces_.emplace_back(new double[per_piece_ * width_]);
            used_ = 0;
        }
        return pieces_.back().get() + (used_++) * width_;
    }
    // Gives back the room of the last row: no row came for it.
    void drop_last() { --used_; }
    std::size_t rows_in(std::size_t piece) const {
        return piece + 1 < pieces_.size() ? per_piece_ : used_;
    }
    std::size_t pieces() const { return pieces_.size(); }
    const double* piece(std::size_t p) const { return pieces_[p].get(); }
    void release(std::size_t p) { pieces_[p].reset(); }

private:
    std::size_t width_, per_piece_, used_ = 0;
    std::vector<std::unique_ptr<double[]>> pieces_;
};

}  // namespace

bool read_csv_header(std::string_view line, const CsvColumns& columns, CsvLayout& layout,
                     std::string& what) {
    CsvLayout l;
    if (!header_names(line, l.names, what)) return false;
    const std::vector<std::string>& names = l.names;
    const std::size_t cols = names.size();
    l.role.assign(cols, kUnreadColumn);
    const std::size_t first = cols > 1 && names[0].empty() ? 1 : 0;  // a pandas index
    std::size_t target = kTargetColumn;
    for (std::size_t c = first; c < cols; ++c) {
        if (names[c] != columns.target) continue;
        if (target != kTargetColumn) {
            what = "two columns are named '" + shown(columns.target) + "': which is the target?";
            return false;
        }
        target = c;
    }
    if (target == kTargetColumn && !columns.target_optional) {
        what = "no column is named '" + shown(columns.target) + "'" +
               (columns.target_named
                    ? std::string(" (--target)")
                    : " (--target NAME names the target column; the first column is '" +
                          shown(names[first]) + "')");
        return false;
    }
    for (std::size_t c = first; c < cols; ++c) {
        if (c == target) continue;
        l.features.push_back(names[c]);
        l.role[c] = l.features.size();
    }
    l.read_target = target != kTargetColumn && !columns.target_optional;
    if (l.read_target) l.role[target] = kTargetColumn;
    if (l.features.empty()) {
        what = "no feature column beside the target '" + shown(columns.target) + "'";
        return false;
    }
    if (l.read_target) {
        // A fit's columns are told apart by their names, as its JSON writes
        // them (a byte that is not UTF-8 as U+FFFD): two of one name could
        // never be matched to the model's features again.
        std::vector<std::string> written;
        for (std::size_t c = first; c < cols; ++c) written.push_back(valid_utf8(names[c]));
        std::vector<std::size_t> order(written.size());
        for (std::size_t j = 0; j < order.size(); ++j) order[j] = j;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return written[a] < written[b]; });
        for (std::size_t j = 1; j < order.size(); ++j)
            if (written[order[j]] == written[order[j - 1]]) {
                what = "two columns are named '" + shown(written[order[j]]) + "'";
                return false;
            }
    }
    layout = std::move(l);
    return true;
}

bool read_csv_row(std::string_view line, const CsvLayout& layout, double* features,
                  double* target, std::string& what) {
    const std::size_t cols = layout.role.size();
    std::string_view rest = line;
    std::size_t c = 0;
    for (;; ++c) {
        const std::size_t comma = rest.find(',');
        const std::string_view cell = rest.substr(0, comma);
        if (c >= cols) {
            what = "more than the header's " + std::to_string(cols) + " cells";
            return false;
        }
        const std::size_t role = layout.role[c];
        if (role != kUnreadColumn) {
            double v = 0.0;
            const NumberRead got = read_number(cell, v);
            const bool is_target = role == kTargetColumn;
            if (got != NumberRead::ok) {
                what = (is_target ? "the target" : "column '" + shown(layout.names[c]) + "'") +
                       " is not a finite number: '" + shown(trim_blanks(cell)) + "'" +
                       (got == NumberRead::too_large ? " (beyond the range of a double)" : "");
                return false;
            }
            // t = 2T - 1 weighs a pattern by |t|: only T in [0, 1] is a target.
            if (is_target && !(v >= 0.0 && v <= 1.0)) {
                what = "the target must be in [0, 1] (0/1 labels), found '" +
                       shown(trim_blanks(cell)) + "'";
                return false;
            }
            if (is_target)
                *target = v;
            else
                features[role - 1] = v;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (c + 1 != cols) {
        what = std::to_string(c + 1) + " cells, the header has " + std::to_string(cols);
        return false;
    }
    return true;
}

bool CsvReader::fail(std::size_t line, const std::string& what) {
    error_ = in_.drain() ? where(in_.name(), line) + what : in_.error();
    return false;
}

bool CsvReader::open(const std::string& path, const CsvColumns& columns, std::string& error) {
    if (!in_.open(path, error)) return false;
    const std::string& name = in_.name();
    std::string_view line;
    bool ok = lines_.next(line);
    // A file of blank lines only is empty; otherwise its first line is its
    // header, and must not be blank.
    const std::string header(ok ? line : std::string_view());
    bool any = ok && !trim_blanks(header).empty();
    while (ok && !any && lines_.next(line)) any = !trim_blanks(line).empty();
    std::string what;
    if (!in_.error().empty())
        error_ = in_.error();
    else if (!any)
        error_ = name + ": empty file, expected a header row";
    else if (trim_blanks(header).empty())
        fail(1, "the header line is blank: the first line names the columns");
    else if (!read_csv_header(header, columns, layout_, what))
        fail(1, what);
    error = error_;
    spare_.assign(layout_.features.size(), 0.0);
    return error_.empty();
}

bool CsvReader::next(double* features, double* target) {
    std::string_view line;
    std::size_t blank_from = 0;
    std::string what;
    while (lines_.next(line)) {
        if (trim_blanks(line).empty()) {
            if (blank_from == 0) blank_from = lines_.number();
            continue;
        }
        if (blank_from != 0) {
            // A row of one empty cell, which is never a number: the fault it
            // is named by.
            double t = 0.0;
            read_csv_row("", layout_, spare_.data(), &t, what);
            return fail(blank_from, what);
        }
        if (!read_csv_row(line, layout_, features, target, what)) return fail(lines_.number(), what);
        return true;
    }
    if (!in_.error().empty()) error_ = in_.error();
    return false;
}

bool read_csv_data(const std::string& path, const CsvColumns& columns, CsvData& out,
                   std::string& error) {
    CsvReader in;
    if (!in.open(path, columns, error)) return false;
    const std::string& name = in.name();
    const CsvLayout& layout = in.layout();
    const std::size_t F = layout.features.size();
    const std::size_t P = F + 1;
    const std::size_t R = F + (layout.read_target ? 1 : 0);  // values read a row
    if (P > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        error = name + ": too large";
        return false;
    }

    // Each row straight into the store, the target first where it is read.
    RowStore store(R);
    std::size_t rows = 0;
    const std::size_t lead = layout.read_target ? 1 : 0;
    try {
        for (;;) {
            double* row = store.next_row();
            if (!in.next(row + lead, row)) {
                store.drop_last();
                break;
            }
            if (rows == static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
                error = name + ": too large: more than 2^31 - 1 rows";
                return false;
            }
            ++rows;
        }
    } catch (const std::bad_alloc&) {
        char need[64];
        std::snprintf(need, sizeof need, "%.3g GB",
                      static_cast<double>(rows + 1) * static_cast<double>(R) * sizeof(double) / 1e9);
        error = name + ": out of memory at line " + std::to_string(in.line()) +
                ": its values so far need " + need;
        return false;
    }
    if (!in.error().empty()) {
        error = in.error();
        return false;
    }
    if (rows == 0) {
        error = name + ": no data rows after the header";
        return false;
    }

    // By columns, the bias first; each piece of rows is let go once copied.
    CsvData d;
    d.M = static_cast<std::int32_t>(rows);
    d.P = static_cast<std::int32_t>(P);
    try {
        d.X.resize(rows * P);
        d.T.resize(layout.read_target ? rows : 0);
    } catch (const std::bad_alloc&) {
        char need[64];
        std::snprintf(need, sizeof need, "%.3g GB",
                      static_cast<double>(rows * (P + 1)) * sizeof(double) / 1e9);
        error = name + ": out of memory: needs " + need + " for its " + std::to_string(rows) +
                " x " + std::to_string(P) + " values";
        return false;
    }
    std::fill(d.X.begin(), d.X.begin() + static_cast<std::ptrdiff_t>(rows), 1.0);
    std::size_t at = 0;
    for (std::size_t p = 0; p < store.pieces(); ++p) {
        const double* piece = store.piece(p);
        const std::size_t n = store.rows_in(p);
        if (layout.read_target)
            for (std::size_t i = 0; i < n; ++i) d.T[at + i] = piece[i * R];
        for (std::size_t k = 1; k < P; ++k) {
            double* x = d.X.data() + k * rows + at;
            const double* v = piece + lead + (k - 1);
            for (std::size_t i = 0; i < n; ++i) x[i] = v[i * R];
        }
        store.release(p);
        at += n;
    }
    d.names = layout.features;
    out = std::move(d);
    return true;
}
bool read_csv_data(const std::string& path, CsvData& out, std::string& error) {
    return read_csv_data(path, CsvColumns{}, out, error);
}

}  // namespace tarnfit
