/*
 * Reads svmlight text into patterns and, for fitting, gathers them into a sparse matrix stored by
 * columns. read_svmlight_line checks and splits one line, SvmlightReader::next feeds it lines
 * until one holds a pattern, and read_svmlight_data collects the patterns before rearranging them.
 * Column 0 is kept for the bias throughout, so feature numbers start at 1 whichever way the file
 * counts. Entries are first held row by row because the size of each column is known only once the
 * file has been read; they are then counted, placed and released.
 */
#include "cli/svmlight_data.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>

#include "cli/text_input.h"

namespace tarnfit {

namespace {

// The next blank-separated token of `rest`, removed from it; empty at the end.
std::string_view next_token(std::string_view& rest) {
    // The token is a view into the same text, not a copy; read_svmlight_line relies on this to
    // step back to a token it has already taken.
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t') ++j;
    const std::string_view token = rest.substr(i, j - i);
    rest.remove_prefix(j);
    return token;
}

// too_large is kept apart from not_a_count so that a well-formed but huge index gets a range
// message, and a huge query id is still accepted as one.
enum class CountRead { ok, not_a_count, too_large };

// Digits only, no sign: an index or a query id.  A count of more digits than
// 64 bits hold is `too_large`, never wrapped.
CountRead read_count(std::string_view s, std::uint64_t& n) {
    if (s.empty()) return CountRead::not_a_count;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Tested before the range: from_chars runs past all the digits even when they overflow, so a
    // long number followed by a letter is not_a_count. On overflow n keeps the value it had.
    if (end != s.data() + s.size()) return CountRead::not_a_count;
    if (ec == std::errc::result_out_of_range) return CountRead::too_large;
    return ec == std::errc() ? CountRead::ok : CountRead::not_a_count;
}

// A list that grows in pieces of 64K values, so that nothing is copied as
// it grows and each piece can be let go once it has been used.
template <typename T>
class Pieces {
public:
    // The low 16 bits of a position pick the slot and the rest the piece: value 65537 is slot 1 of
    // piece 1.
    static constexpr std::size_t kBits = 16, kSize = std::size_t{1} << kBits;
    void push_back(T v) {
        // A new piece is due whenever the size is a multiple of 65536, the first push included.
        // Its slots are uninitialized until pushed.
        if ((size_ & (kSize - 1)) == 0) pieces_.emplace_back(new T[kSize]);
        pieces_.back()[size_ & (kSize - 1)] = v;
        ++size_;
    }
    // i must be below size() and not in a piece already released, whose pointer is null.
    T& operator[](std::size_t i) { return pieces_[i >> kBits][i & (kSize - 1)]; }
    std::size_t size() const { return size_; }
    // Lets go of the pieces wholly before `i`.
    void release_before(std::size_t i) {
        // Released pieces leave a null pointer behind, so later positions keep their piece
        // numbers. size() does not shrink, and released_ spares a second walk over the same
        // pieces.
        for (std::size_t p = released_; p < (i >> kBits); ++p) pieces_[p].reset();
        released_ = std::max(released_, i >> kBits);
    }

private:
    std::vector<std::unique_ptr<T[]>> pieces_;
    std::size_t size_ = 0, released_ = 0;
};

}  // namespace

SvmlightLine read_svmlight_line(std::string_view line, const SvmlightIndices& indices,
                                double& label_value, std::vector<std::int32_t>& columns,
                                std::vector<double>& values, std::string& what) {
    // Column k is feature k: index k, or k - 1 when zero-based.
    constexpr std::uint64_t kMaxColumn = std::numeric_limits<std::int32_t>::max() - 1;
    const std::uint64_t shift = indices.zero_based ? 1 : 0;
    const std::uint64_t lowest = indices.zero_based ? 0 : 1;
    const bool fixed = indices.n_features >= 0;
    // Without a fixed count the last column is 2^31 - 2, so that the width, one more than the
    // largest column, still fits in 32 bits.
    const std::uint64_t last_column =
        fixed ? static_cast<std::uint64_t>(indices.n_features) : kMaxColumn;
    // The two lists run in parallel and are emptied first, so the caller can reuse them from line
    // to line. After a bad line they may hold the entries that came before the fault.
    columns.clear();
    values.clear();
    std::string_view rest = line.substr(0, line.find('#'));
    std::string_view label = next_token(rest);
    if (label.empty()) return SvmlightLine::blank;  // a blank or comment-only line
    double t = 0.0;
    // A colon in the first token marks an unlabelled line. rest is stretched back to start at that
    // token so the loop below reads it as an entry, and t stays 0, so the label is reported as 0.
    if (indices.labels_optional && label.find(':') != std::string_view::npos) {
        // No label: the first index:value is an entry.
        rest = std::string_view(label.data(),
                                static_cast<std::size_t>(rest.data() + rest.size() - label.data()));
    } else if (read_number(label, t) != NumberRead::ok || !(t == 0.0 || t == 1.0 || t == -1.0)) {
        what = "the label must be 0/1 or -1/+1, found '" + shown(label) + "'";
        return SvmlightLine::bad;
    }
    // Both 0 and -1 stand for the negative class and become 0.
    label_value = t == 1.0 ? 1.0 : 0.0;

    std::uint64_t last = 0;
    bool first = true, any = false;
    for (std::string_view token = next_token(rest); !token.empty();
         token = next_token(rest), first = false) {
        std::uint64_t qid = 0;
        // A query id is accepted only as the first token after the label and its value is dropped.
        // One without a proper count, such as qid:x, falls through and is reported as a malformed
        // entry.
        if (first && token.compare(0, 4, "qid:") == 0 &&
            read_count(token.substr(4), qid) != CountRead::not_a_count)
            continue;
        const std::size_t colon = token.find(':');
        std::uint64_t index = 0;
        const CountRead got = colon == std::string_view::npos
                                  ? CountRead::not_a_count
                                  : read_count(token.substr(0, colon), index);
        if (got == CountRead::not_a_count) {
            what = "expected index:value, found '" + shown(token) + "'";
            return SvmlightLine::bad;
        }
        // index <= last_column first, so that index + shift cannot wrap.
        const bool beyond = index > last_column || index + shift > last_column;
        // When zero-based with 3 features, index 2 becomes column 3 and passes, while index 3
        // would become column 4 and is beyond. A too_large index has to be tested by its own
        // result, since index is then still 0.
        if (got == CountRead::too_large || index < lowest || beyond) {
            const std::string shown_index = shown(token.substr(0, colon));
            if (fixed && got == CountRead::ok && beyond)
                what = "index " + shown_index + " is beyond --n-features " +
                       std::to_string(indices.n_features) +
                       (indices.n_features > 0
                            ? " (indices " + std::to_string(lowest) + " to " +
                                  std::to_string(last_column - shift) + ")"
                            : std::string());
            else if (indices.zero_based)
                what = "index " + shown_index +
                       " is out of range: indices start at 0 and stay below 2^31 - 2";
            else
                what = "index " + shown_index +
                       " is out of range: indices start at 1 and stay below 2^31 - 1" +
                       (index == 0 && got == CountRead::ok
                            ? " (give --zero-based for indices from 0, as scikit-learn's "
                              "dump_svmlight_file writes them)"
                            : "");
            return SvmlightLine::bad;
        }
        // any is needed because last starts at 0, which is itself a valid first index when
        // zero-based. Refusing equal indices too leaves no column twice in a row, and later code
        // takes columns.back() as the largest.
        if (any && index <= last) {
            what = "index " + std::to_string(index) + " after index " + std::to_string(last) +
                   ": indices must be strictly ascending";
            return SvmlightLine::bad;
        }
        double v = 0.0;
        const std::string_view value = token.substr(colon + 1);
        const NumberRead read = read_number(value, v);
        if (read != NumberRead::ok) {
            what = "the value of index " + std::to_string(index) + " is not a finite number: '" +
                   shown(value) + "'" +
                   (read == NumberRead::too_large ? " (beyond the range of a double)" : "");
            return SvmlightLine::bad;
        }
        last = index;
        any = true;
        // The shift moves a zero-based index 0 to column 1, clear of the bias. An entry whose
        // value is written as 0 is kept like the others.
        columns.push_back(static_cast<std::int32_t>(index + shift));
        values.push_back(v);
    }
    return SvmlightLine::pattern;
}

bool SvmlightReader::next(double& label, std::vector<std::int32_t>& columns,
                          std::vector<double>& values) {
    std::string_view line;
    std::string what;
    // Blank and comment-only lines are skipped without ending the data. A false return means the
    // end of the input if the error is empty, and a failure otherwise.
    while (lines_.next(line)) {
        const SvmlightLine got = read_svmlight_line(line, indices_, label, columns, values, what);
        if (got == SvmlightLine::blank) continue;
        if (got == SvmlightLine::pattern) return true;
        // The rest of the input is drained before the line is blamed: if the stream itself turns
        // out to have failed, its error is reported in place of the line's.
        error_ = in_.drain() ? in_.name() + ":" + std::to_string(lines_.number()) + ": " + what
                             : in_.error();
        return false;
    }
    if (!in_.error().empty()) error_ = in_.error();
    return false;
}

bool read_svmlight_data(const std::string& path, const SvmlightIndices& indices, SparseData& out,
                        std::string& error) {
    SvmlightReader in;
    if (!in.open(path, indices, error)) return false;
    const std::string& name = in.name();

    // The patterns' entries in row order, the columns gathered after.
    std::vector<double> T;
    // entry_column and entry_value run in parallel, and row_start gives the position in them of
    // each row's first entry.
    Pieces<std::int32_t> entry_column;
    Pieces<double> entry_value;
    Pieces<std::int64_t> row_start;
    // P is the width with the bias, so it starts at 1 and a file without entries still has that
    // one column.
    std::int32_t P = 1;
    std::vector<std::int32_t> columns;
    std::vector<double> values;
    double t = 0.0;
    while (in.next(t, columns, values)) {
        // Checked before the push, so the number of patterns fits the 32-bit d.M.
        if (T.size() == static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            error = name + ": too large: more than 2^31 - 1 patterns";
            return false;
        }
        T.push_back(t);
        row_start.push_back(static_cast<std::int64_t>(entry_value.size()));
        for (std::size_t e = 0; e < columns.size(); ++e) {
            entry_column.push_back(columns[e]);
            entry_value.push_back(values[e]);
        }
        if (!columns.empty() && columns.back() >= P) P = columns.back() + 1;
    }
    if (!in.error().empty()) {
        error = in.error();
        return false;
    }
    // A given feature count sets the width even if the last features never appear; the reader has
    // already refused indices beyond it.
    if (indices.n_features >= 0) P = static_cast<std::int32_t>(indices.n_features + 1);
    const std::int64_t M = static_cast<std::int64_t>(T.size());
    if (M == 0) {
        error = name + ": no data rows";
        return false;
    }
    // A closing position, so that row i ends at row_start[i + 1] for the last row too.
    row_start.push_back(static_cast<std::int64_t>(entry_value.size()));

    // The stored columns: the bias and each feature that appears, ascending.
    // A feature that never appears has no stored column and costs nothing.
    const std::size_t entries = entry_value.size();
    // Starting from column 0 puts the bias in the list even though no entry names it.
    std::vector<std::int32_t> index{0};
    {
        // Sorted and made unique in pieces, so that this costs the columns
        // that appear, not the entries.
        std::vector<std::int32_t> part;
        for (std::size_t e = 0; e < entries; ++e) {
            part.push_back(entry_column[e]);
            // A batch is merged at 2^20 entries, or at the last entry so that a short final batch
            // is not lost.
            if (part.size() == (1u << 20) || e + 1 == entries) {
                std::sort(part.begin(), part.end());
                part.erase(std::unique(part.begin(), part.end()), part.end());
                std::vector<std::int32_t> merged;
                merged.reserve(index.size() + part.size());
                // Both lists are sorted without repeats, so the union is too, which the binary
                // search below needs.
                std::set_union(index.begin(), index.end(), part.begin(), part.end(),
                               std::back_inserter(merged));
                index.swap(merged);
                part.clear();
            }
        }
    }
    const std::size_t P_stored = index.size();

    // By columns: count each column, then place the entries row by row, so
    // that every column's rows come out ascending.  Column 0 is the bias.
    SparseData d;
    d.M = static_cast<std::int32_t>(M);
    d.P = static_cast<std::int32_t>(P_stored);
    // d.P counts the stored columns and d.width the full range. Rows {1:5, 3:7} and {3:9}, with
    // indices from 1, give index {0, 1, 3}, P 3 and width 4.
    d.width = P;
    d.starts.assign(P_stored + 1, 0);
    d.starts[1] = M;
    for (std::size_t e = 0; e < entries; ++e) {
        // A reference, so the column number is replaced in place by its position in index; the
        // placing loop reads that position.
        std::int32_t& k = entry_column[e];
        k = static_cast<std::int32_t>(std::lower_bound(index.begin(), index.end(), k) - index.begin());
        // Counting one slot ahead lets the running sum turn counts into starts. In the example
        // above {0, 2, 1, 2} becomes {0, 2, 3, 5}: two bias entries, one of column 1, two of
        // column 3.
        ++d.starts[static_cast<std::size_t>(k) + 1];
    }
    for (std::size_t k = 1; k <= P_stored; ++k) d.starts[k] += d.starts[k - 1];
    const std::size_t stored = static_cast<std::size_t>(d.starts[P_stored]);
    d.values.resize(stored);
    d.rows.resize(stored);
    // Each column's next free slot, a copy because starts must stay as it is.
    std::vector<std::int64_t> next(d.starts.begin(), d.starts.end() - 1);
    for (std::int64_t i = 0; i < M; ++i) {
        // The bias column fills the first M slots, a 1 for each row. The example ends with values
        // {1, 1, 5, 7, 9} and rows {0, 1, 0, 0, 1}.
        d.values[static_cast<std::size_t>(i)] = 1.0;
        d.rows[static_cast<std::size_t>(i)] = i;
        const auto from = static_cast<std::size_t>(row_start[static_cast<std::size_t>(i)]);
        const auto to = static_cast<std::size_t>(row_start[static_cast<std::size_t>(i) + 1]);
        for (std::size_t e = from; e < to; ++e) {
            const auto k = static_cast<std::size_t>(entry_column[e]);
            const auto at = static_cast<std::size_t>(next[k]++);
            d.values[at] = entry_value[e];
            d.rows[at] = i;
        }
        // Entries before `to` are finished with, so their pieces can go. row_start is released
        // only before i, as position i + 1 is read again on the next turn.
        entry_column.release_before(to);
        entry_value.release_before(to);
        row_start.release_before(static_cast<std::size_t>(i));
    }
    d.index = std::move(index);
    d.T = std::move(T);
    // out is assigned only here, so a failed read leaves it as it was.
    out = std::move(d);
    return true;
}

bool read_svmlight_data(const std::string& path, SparseData& out, std::string& error) {
    return read_svmlight_data(path, SvmlightIndices{}, out, error);
}

}  // namespace tarnfit
