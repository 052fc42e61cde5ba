/*
 * Turns svmlight text into compressed sparse columns in two stages. The first walks the lines
 * once, checks each token and appends the entries in row order to flat arrays, with one start
 * offset per pattern. The second sorts the distinct columns seen, renumbers the entries to
 * positions in that list and scatters them by a counting sort. Lines and tokens are views into the
 * text read at the start, which must outlive the parsing. The result is built in a local and moved
 * to the caller's object at the very end, so a failed read leaves that object as it was.
 */
#include "cli/svmlight_data.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include "cli/text_input.h"

namespace tarnfit {

namespace {

// The next blank-separated token of `rest`, removed from it; empty at the end.
std::string_view next_token(std::string_view& rest) {
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t') ++j;
    // At the end of the text i and j both equal the size, so the token is empty; a token is never
    // empty otherwise, which lets callers use emptiness as their stop test.
    const std::string_view token = rest.substr(i, j - i);
    rest.remove_prefix(j);
    return token;
}

// An overlong run of digits is kept apart from malformed text so that the caller can report an
// index out of range instead of a syntax error.
enum class CountRead { ok, not_a_count, too_large };

// Digits only, no sign: an index or a query id.  A count of more digits than
// 64 bits hold is `too_large`, never wrapped.
CountRead read_count(std::string_view s, std::uint64_t& n) {
    if (s.empty()) return CountRead::not_a_count;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Checked before the range: from_chars consumes all the digits even when they overflow, so an
    // overlong number followed by other characters is still not_a_count.
    if (end != s.data() + s.size()) return CountRead::not_a_count;
    // from_chars leaves n unmodified here, so the caller keeps the value it set beforehand.
    if (ec == std::errc::result_out_of_range) return CountRead::too_large;
    return ec == std::errc() ? CountRead::ok : CountRead::not_a_count;
}

}  // namespace

bool read_svmlight_data(const std::string& path, const SvmlightIndices& indices, SparseData& out,
                        std::string& error) {
    const std::string name = input_name(path);
    std::string text;
    if (!read_file_text(path, text, error)) return false;
    const std::vector<std::string_view> lines = split_lines(text);
    auto where = [&](std::size_t line) { return name + ":" + std::to_string(line + 1) + ": "; };

    // The patterns' entries in row order; the columns are gathered after.
    // Column k is feature k: index k, or k - 1 when zero-based.
    constexpr std::uint64_t kMaxColumn = std::numeric_limits<std::int32_t>::max() - 1;
    // Column 0 belongs to the bias, so the first feature must land in column 1: index 0 plus 1
    // when zero-based, index 1 plus 0 otherwise.
    const std::uint64_t shift = indices.zero_based ? 1 : 0;
    const std::uint64_t lowest = indices.zero_based ? 0 : 1;
    const bool fixed = indices.n_features >= 0;
    // With n_features = 5 the last column is 5, reached by index 5, or by index 4 when zero-based.
    // Without a fixed count the cap is one below the 32-bit maximum, so that column + 1 still fits
    // P.
    const std::uint64_t last_column =
        fixed ? static_cast<std::uint64_t>(indices.n_features) : kMaxColumn;
    std::vector<double> T;
    std::vector<std::int32_t> entry_column;
    std::vector<double> entry_value;
    std::vector<std::int64_t> row_start;
    std::int32_t P = 1;
    for (std::size_t line = 0; line < lines.size(); ++line) {
        // Without a '#', find gives npos and substr keeps the whole line.
        std::string_view rest = lines[line].substr(0, lines[line].find('#'));
        std::string_view label = next_token(rest);
        if (label.empty()) continue;  // a blank or comment-only line
        // Tested before the pattern is added, so the count never exceeds what the 32-bit M can
        // hold.
        if (T.size() == static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            error = name + ": too large: more than 2^31 - 1 patterns";
            return false;
        }
        double t = 0.0;
        if (indices.labels_optional) {
            // The label, if any, is left unread; a first index:value is an entry.
            if (label.find(':') != std::string_view::npos) {
                // Widens the view back to the start of the token just taken; both are views into
                // the same line, so the pointer difference is its remaining length. The loop below
                // then reads that token as the first one, a qid included.
                rest = std::string_view(label.data(), static_cast<std::size_t>(
                                                          rest.data() + rest.size() - label.data()));
                label = {};
            }
        } else if (read_number(label, t) != NumberRead::ok ||
                   !(t == 0.0 || t == 1.0 || t == -1.0)) {
            error = where(line) + "the label must be 0/1 or -1/+1, found '" + shown(label) + "'";
            return false;
        }
        T.push_back(t == 1.0 ? 1.0 : 0.0);
        // A pattern's entries run from its own offset to the next one's; a line with a label alone
        // gives two equal offsets.
        row_start.push_back(static_cast<std::int64_t>(entry_value.size()));

        std::uint64_t last = 0;
        bool first = true, any = false;
        for (std::string_view token = next_token(rest); !token.empty();
             token = next_token(rest), first = false) {
            std::uint64_t qid = 0;
            // Only the first token may be a query id, and its number is dropped even when too
            // large. The continue still runs the loop's step, which clears first, so a second qid
            // fails as a bad index.
            if (first && token.compare(0, 4, "qid:") == 0 &&
                read_count(token.substr(4), qid) != CountRead::not_a_count)
                continue;
            const std::size_t colon = token.find(':');
            std::uint64_t index = 0;
            const CountRead got = colon == std::string_view::npos
                                      ? CountRead::not_a_count
                                      : read_count(token.substr(0, colon), index);
            if (got == CountRead::not_a_count) {
                error = where(line) + "expected index:value, found '" + shown(token) + "'";
                return false;
            }
            // index <= last_column first, so that index + shift cannot wrap.
            const bool beyond = index > last_column || index + shift > last_column;
            // For too_large, index is still 0, which is why the messages below also look at got
            // before trusting the number.
            if (got == CountRead::too_large || index < lowest || beyond) {
                const std::string shown_index = shown(token.substr(0, colon));
                if (fixed && got == CountRead::ok && beyond)
                    error = where(line) + "index " + shown_index + " is beyond --n-features " +
                            std::to_string(indices.n_features) +
                            (indices.n_features > 0
                                 ? " (indices " + std::to_string(lowest) + " to " +
                                       std::to_string(last_column - shift) + ")"
                                 : std::string());
                else if (indices.zero_based)
                    error = where(line) + "index " + shown_index +
                            " is out of range: indices start at 0 and stay below 2^31 - 2";
                else
                    error = where(line) + "index " + shown_index +
                            " is out of range: indices start at 1 and stay below 2^31 - 1" +
                            (index == 0 && got == CountRead::ok
                                 ? " (give --zero-based for indices from 0, as scikit-learn's "
                                   "dump_svmlight_file writes them)"
                                 : "");
                return false;
            }
            // The any flag lets a zero-based index 0 through as the first entry, since last also
            // starts at 0. Refusing equal indices means a row has at most one entry per column.
            if (any && index <= last) {
                error = where(line) + "index " + std::to_string(index) + " after index " +
                        std::to_string(last) + ": indices must be strictly ascending";
                return false;
            }
            double v = 0.0;
            const std::string_view value = token.substr(colon + 1);
            const NumberRead read = read_number(value, v);
            if (read != NumberRead::ok) {
                error = where(line) + "the value of index " + std::to_string(index) +
                        " is not a finite number: '" + shown(value) + "'" +
                        (read == NumberRead::too_large ? " (beyond the range of a double)" : "");
                return false;
            }
            last = index;
            any = true;
            const auto column = static_cast<std::int32_t>(index + shift);
            entry_column.push_back(column);
            entry_value.push_back(v);
            if (column >= P) P = column + 1;
        }
    }
    // Cannot cut off a column already seen, as larger indices were refused above; it only widens
    // the matrix.
    if (indices.n_features >= 0) P = static_cast<std::int32_t>(indices.n_features + 1);
    const std::int64_t M = static_cast<std::int64_t>(T.size());
    if (M == 0) {
        error = name + ": no data rows";
        return false;
    }
    // The closing offset, so that the last pattern has an end like the others.
    row_start.push_back(static_cast<std::int64_t>(entry_value.size()));

    // The stored columns: the bias and each feature that appears, ascending.
    // A feature that never appears has no stored column and costs nothing.
    std::vector<std::int32_t> index(entry_column);
    std::sort(index.begin(), index.end());
    index.erase(std::unique(index.begin(), index.end()), index.end());
    // Every entry's column is at least 1, so putting the bias in front keeps the list sorted and
    // unique.
    index.insert(index.begin(), 0);
    const std::size_t P_stored = index.size();
    // From here entry_column holds stored positions, no longer matrix columns. Columns 2, 7, 2
    // give the list 0, 2, 7 and become 1, 2, 1; the search always finds an exact match because the
    // list was made from these entries.
    for (std::int32_t& k : entry_column)
        k = static_cast<std::int32_t>(std::lower_bound(index.begin(), index.end(), k) - index.begin());

    // By columns: count each column, then place the entries row by row, so
    // that every column's rows come out ascending.  Column 0 is the bias.
    SparseData d;
    d.M = static_cast<std::int32_t>(M);
    d.P = static_cast<std::int32_t>(P_stored);
    d.width = P;
    d.starts.assign(P_stored + 1, 0);
    d.starts[1] = M;
    // Counts go one slot up so that the running sum turns them into starts. For two patterns with
    // entries in stored columns 1, 2 and 1, the counts 0, 2, 2, 1 become the starts 0, 2, 4, 5.
    for (std::int32_t k : entry_column) ++d.starts[static_cast<std::size_t>(k) + 1];
    for (std::size_t k = 1; k <= P_stored; ++k) d.starts[k] += d.starts[k - 1];
    const std::size_t stored = static_cast<std::size_t>(d.starts[P_stored]);
    d.values.resize(stored);
    d.rows.resize(stored);
    // Write positions, one per column, advanced as entries are placed; a copy, because starts
    // itself must stay intact for the result.
    std::vector<std::int64_t> next(d.starts.begin(), d.starts.end() - 1);
    for (std::int64_t i = 0; i < M; ++i) {
        // The bias starts at 0 and has one value per row, so row i goes straight to slot i.
        d.values[static_cast<std::size_t>(i)] = 1.0;
        d.rows[static_cast<std::size_t>(i)] = i;
        for (std::int64_t e = row_start[static_cast<std::size_t>(i)];
             e < row_start[static_cast<std::size_t>(i) + 1]; ++e) {
            const auto k = static_cast<std::size_t>(entry_column[static_cast<std::size_t>(e)]);
            const auto at = static_cast<std::size_t>(next[k]++);
            d.values[at] = entry_value[static_cast<std::size_t>(e)];
            d.rows[at] = i;
        }
    }
    d.index = std::move(index);
    d.T = std::move(T);
    out = std::move(d);
    return true;
}

// Uses the defaults: indices from 1, as many features as the largest index, and a label required
// on each pattern.
bool read_svmlight_data(const std::string& path, SparseData& out, std::string& error) {
    return read_svmlight_data(path, SvmlightIndices{}, out, error);
}

}  // namespace tarnfit
