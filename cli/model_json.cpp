/*
 * Parses a fitted model out of a JSON text in one forward pass, and writes strings as valid UTF-8
 * JSON. The reading side pulls bytes from a stream into one buffer; its small parsers return false
 * on a fault and leave the first message behind, so callers just pass the false upwards. Keys may
 * come in any order, so counts and columns are gathered first and checked against each other after
 * the closing brace. The caller's model is replaced only once those checks have passed.
 */
#include "cli/model_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "cli/text_input.h"

namespace tarnfit {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 if there is none:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // Bytes are taken as unsigned, since a plain char may be negative and would fail the range
    // tests below. The caller must pass i < s.size(), as the first byte is read unchecked.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of codes below 0x80.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // These four limits on the second byte do the finer checks. After E0 a byte below A0 would
        // be overlong, after ED one above 9F would give a surrogate; F0 and F4 bound the range at
        // U+10000 and U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off by the end of s gives 0 before its
    // missing bytes are read.
    if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

// Appends `code` as UTF-8 without checking it: callers pass no surrogate and nothing above
// 0x10FFFF. For 0xFFFD the third branch gives EF, BF, BD.
void put_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// A reader of one JSON text, a piece at a time, that keeps what a model
// needs and passes over the rest without storing it.
struct Reader {
    TextStream& in;
    // The unread bytes are buf[pos] up to buf[end - 1]. The size is set at construction and does
    // not grow, so ensure() must not be asked for more bytes than buf holds.
    std::vector<char> buf;
    std::size_t pos = 0, end = 0, offset = 0;  // offset: the bytes before buf[0]
    std::string error;

    // The place in the whole text, which stays the same when ensure() moves the buffer. Keep this,
    // not pos, to report a fault at an earlier byte.
    std::size_t at() const { return offset + pos; }
    // At least `n` bytes from pos on, where the text has them.
    bool ensure(std::size_t n) {
        // A read may bring fewer bytes than are wanted, hence the loop. Unread bytes are first
        // moved to the front to make room, which makes any saved pos stale. On false, the bytes
        // that were there are still unread and can be parsed.
        while (end - pos < n) {
            if (pos > 0) {
                std::memmove(buf.data(), buf.data() + pos, end - pos);
                offset += pos;
                end -= pos;
                pos = 0;
            }
            const std::size_t got = in.read(buf.data() + end, buf.size() - end);
            if (got == 0) return false;
            end += got;
        }
        return true;
    }
    // The next byte as 0 to 255 without consuming it, or -1 when no more come, be it the end of
    // the text or a fault of the stream. The cast keeps byte FF apart from -1.
    int peek() { return ensure(1) ? static_cast<unsigned char>(buf[pos]) : -1; }
    bool fail_at(std::size_t byte, const std::string& what) {
        // The first message is kept, as later ones are only its consequences on the way out. Bytes
        // are counted from 1 in messages, so a fault at offset 0 reads "at byte 1".
        if (error.empty()) error = what + " at byte " + std::to_string(byte + 1);
        return false;
    }
    bool fail(const std::string& what) { return fail_at(at(), what); }
    void blanks() {
        for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++pos;
    }
    // Consumes `c` if it comes next after blanks. On false the blanks are gone but no error is
    // set, so it can be used to try one alternative after another.
    bool take(char c) {
        blanks();
        if (peek() == static_cast<unsigned char>(c)) {
            ++pos;
            return true;
        }
        return false;
    }
    // Unlike take(), this skips no blanks, so the caller does that first. On false nothing is
    // consumed and no error is set.
    bool word(std::string_view w) {
        if (!ensure(w.size()) || std::string_view(buf.data() + pos, w.size()) != w) return false;
        pos += w.size();
        return true;
    }

    bool hex4(std::uint32_t& v) {
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const int c = peek();
            if (c < 0) return false;
            ++pos;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    // Parses a quoted string into `out`, decoding escapes. Bytes from 0x80 up are copied as they
    // come, without a check that they are valid UTF-8. On false, `out` may hold part of the
    // string.
    bool string(std::string& out) {
        blanks();
        if (peek() != '"') return fail("expected a string");
        ++pos;
        out.clear();
        for (;;) {
            const int c = peek();
            if (c < 0) return fail("a string is not closed");
            ++pos;
            if (c == '"') return true;
            if (c < 0x20) {
                // Stepping back makes the message name the offending byte and not the one after
                // it.
                --pos;
                return fail("a control byte in a string");
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            const int e = peek();
            if (e < 0) return fail("a string is not closed");
            ++pos;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t u = 0;
                    if (!hex4(u)) return fail("a bad \\u escape");
                    if (u >= 0xD800 && u <= 0xDBFF && ensure(6) && buf[pos] == '\\' &&
                        buf[pos + 1] == 'u') {
                        // A low surrogate after a high one: one character.
                        const std::size_t keep = pos;
                        pos += 2;
                        std::uint32_t low = 0;
                        if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                            put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                            break;
                        }
                        pos = keep;  // ensure(6) keeps these six bytes in buf
                    }
                    put_utf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
                    break;
                }
                default:
                    --pos;
                    return fail("a bad escape in a string");
            }
        }
    }

    // A number as JSON writes one; its value must be a finite double.
    bool number(double& v) {
        blanks();
        const std::size_t start = at();
        // The digits are collected in a string of their own because the number may straddle a
        // refill of the buffer.
        std::string text;
        auto digits = [&] {
            std::size_t n = 0;
            for (int c = peek(); c >= '0' && c <= '9'; c = peek(), ++n) {
                text += static_cast<char>(c);
                ++pos;
            }
            return n;
        };
        if (peek() == '-') {
            text += '-';
            ++pos;
        }
        const std::size_t whole = digits();
        // text.size() - whole is the place of the first digit, past any minus sign. So "0" and
        // "-0" pass, while "012" and "-012" are refused, as JSON demands.
        if (whole == 0 || (whole > 1 && text[text.size() - whole] == '0'))
            return fail_at(start, "expected a number");
        if (peek() == '.') {
            text += '.';
            ++pos;
            if (digits() == 0) return fail("expected digits after '.'");
        }
        if (peek() == 'e' || peek() == 'E') {
            text += 'e';
            ++pos;
            if (peek() == '+' || peek() == '-') {
                text += static_cast<char>(peek());
                ++pos;
            }
            if (digits() == 0) return fail("expected digits of an exponent");
        }
        const char* const last = text.data() + text.size();
        // from_chars leaves v unchanged when the value is out of range, so the two cases are told
        // apart below by strtod: 1e-400 comes out as 0 and is accepted, 1e400 as infinity and is
        // refused.
        const auto [stop, ec] = std::from_chars(text.data(), last, v, std::chars_format::general);
        if (stop != last || (ec != std::errc() && ec != std::errc::result_out_of_range))
            return fail_at(start, "expected a number");
        // A tiny value rounds to zero; a huge one is no weight.
        if (ec == std::errc::result_out_of_range) v = std::strtod(text.c_str(), nullptr);
        if (!std::isfinite(v)) return fail_at(start, "a number beyond the range of a double");
        return true;
    }

    // Passes over one value of any kind, calling itself for the members of lists and objects. The
    // limit on depth bounds the recursion, so that deeply nested input gives an error and does not
    // exhaust the stack.
    bool skip(int depth) {
        if (depth > 200) return fail("nested too deeply");
        blanks();
        const int c = peek();
        if (c < 0) return fail("expected a value");
        std::string s;
        double v = 0;
        if (c == '"') return string(s);
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++pos;
            if (take(close)) return true;
            do {
                // The key is parsed and dropped; duplicates are not looked for here. fail()
                // returns false, so `take(':') || fail(...)` both tests and reports.
                if (c == '{' && !(string(s) && (take(':') || fail("expected ':'")))) return false;
                if (!skip(depth + 1)) return false;
            } while (take(','));
            return take(close) || fail(std::string("expected ',' or '") + close + "'");
        }
        if (word("true") || word("false") || word("null")) return true;
        return number(v);
    }

    // A list of values, each read by `item`; false where one is bad.
    template <typename Item>
    bool list(const char* key, const char* kind, Item item) {
        // `item` must consume exactly one value, and set the error before it returns false. The
        // empty list is settled before the loop, so a comma must be followed by a value and "[1,]"
        // is refused.
        if (!take('[')) return fail(std::string("\"") + key + "\" must be a list" + kind);
        if (take(']')) return true;
        do {
            blanks();
            if (!item()) return false;
        } while (take(','));
        return take(']') || fail("expected ',' or ']'");
    }
};

// True for whole numbers from 0 to `most`. It is called before a double is cast to an integer,
// which would be undefined out of range.
bool whole_count(double v, double most) { return v >= 0 && v <= most && v == std::floor(v); }

}  // namespace

// Each byte that starts no valid sequence is replaced by itself, and reading resumes at the next
// byte: "a" E2 82 becomes "a" and two U+FFFD. The result can be longer than s, since one byte
// turns into three.
std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_length(s, i);
        if (n == 0) {
            put_utf8(out, kReplacement);
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Appends s in quotes. The text is made valid first, so the bytes from 0x80 up can go out
// unescaped. The reader's string() turns the escapes back into the same characters.
void put_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char c : valid_utf8(s)) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
        } else {
            out += c;
        }
    }
    out += '"';
}

bool read_model(TextStream& in, SavedModel& model, std::string& error) {
    Reader r{in, std::vector<char>(1 << 16), 0, 0, 0, {}};
    SavedModel m;
    bool seen_P = false, seen_alpha = false, seen_index = false, seen_features = false,
         seen_target = false, seen_zero_based = false;
    // A double holds this limit exactly, so the comparisons against it are exact too.
    constexpr double kMost = std::numeric_limits<std::int32_t>::max();
    std::size_t alpha_count = 0, index_features = 0;
    std::vector<std::size_t> at;   // the places in "alpha" of the weights not 0
    std::vector<double> nonzero;   // those weights
    std::vector<std::int32_t> index;
    auto done = [&](bool ok) {
        // A stream fault goes before a parse error, because a text cut short by it also looks like
        // bad JSON.
        if (!ok) error = !in.error().empty() ? in.error() : r.error.empty() ? "not a model" : r.error;
        return ok;
    };
    if (!r.take('{')) return done(r.fail("expected a JSON object"));
    if (!r.take('}')) {
        do {
            std::string key;
            if (!r.string(key) || !(r.take(':') || r.fail("expected ':'"))) return done(false);
            // Points at the flag of a known key, to catch a second use of it; null means the key
            // is unknown and its value is skipped.
            bool* seen = key == "P"            ? &seen_P
                         : key == "alpha"      ? &seen_alpha
                         : key == "index"      ? &seen_index
                         : key == "features"   ? &seen_features
                         : key == "target"     ? &seen_target
                         : key == "zero_based" ? &seen_zero_based
                                               : nullptr;
            if (seen == nullptr) {
                if (!r.skip(1)) return done(false);
                continue;
            }
            if (*seen) return done(r.fail("the key \"" + key + "\" given twice"));
            *seen = true;
            if (key == "P") {
                double v = 0;
                if (!r.number(v)) return done(false);
                if (!whole_count(v, kMost) || v < 1)
                    return done(r.fail("\"P\" must be a count of weights, at least 1"));
                m.P = static_cast<std::int32_t>(v);
            } else if (key == "alpha") {
                const bool ok = r.list("alpha", " of numbers", [&] {
                    double v = 0;
                    if (r.word("null"))
                        return r.fail("weight " + std::to_string(alpha_count) +
                                      " of \"alpha\" is not a finite number");
                    if (!r.number(v)) return false;
                    // Zeros are counted but not stored, so memory follows the number of weights
                    // that are not 0. The count still gives each stored weight its place.
                    if (v != 0.0) {
                        at.push_back(alpha_count);
                        nonzero.push_back(v);
                    }
                    ++alpha_count;
                    return true;
                });
                if (!ok) return done(false);
            } else if (key == "index") {
                const bool ok = r.list("index", " of columns", [&] {
                    const std::size_t start = r.at();
                    double v = 0;
                    if (!r.number(v)) return false;
                    // Columns run from 0 to P - 1, so the highest possible one is a step below the
                    // highest P.
                    if (!whole_count(v, kMost - 1))
                        return r.fail_at(start, "a column of \"index\" must be a count");
                    if (index.empty() ? v != 0 : v <= index.back())
                        return r.fail_at(start, "\"index\" must start at 0 (the bias) and ascend");
                    index.push_back(static_cast<std::int32_t>(v));
                    return true;
                });
                if (!ok) return done(false);
            } else if (key == "features") {
                const bool ok = r.list("features", "", [&] {
                    if (r.peek() == '"') {
                        std::string name;
                        if (!r.string(name)) return false;
                        m.names.push_back(std::move(name));
                        return true;
                    }
                    double v = 0;
                    if (!r.number(v)) return false;
                    if (!whole_count(v, kMost)) return r.fail("a feature index must be a count");
                    // Indices of features are counted for the checks below, but their values are
                    // not kept.
                    ++index_features;
                    return true;
                });
                if (!ok) return done(false);
                if (!m.names.empty() && index_features > 0)
                    return done(r.fail("\"features\" mixes names and indices"));
                m.named = !m.names.empty();
            } else if (key == "target") {
                if (!r.string(m.target)) return done(false);
                m.has_target = true;
            } else {
                r.blanks();
                if (r.word("true"))
                    m.zero_based = true;
                else if (!r.word("false"))
                    return done(r.fail("\"zero_based\" must be true or false"));
            }
        } while (r.take(','));
        if (!r.take('}')) return done(r.fail("expected ',' or '}'"));
    }
    r.blanks();
    // peek() also gives -1 when the stream fails, so the stream's own error is tested next, before
    // the text counts as complete.
    if (r.peek() >= 0) return done(r.fail("text after the JSON object"));
    if (!in.error().empty()) return done(false);
    if (!seen_P || !seen_alpha) {
        error = std::string("not a fit's JSON: no \"") + (seen_P ? "alpha" : "P") + "\"";
        return false;
    }
    const std::size_t features = m.names.size() + index_features;
    if (seen_index) {
        // The form by index: "alpha" lists the weights of the columns of
        // "index"; every other weight is 0.
        if (index.empty()) {
            error = "\"index\" lists no column: it starts at 0, the bias";
            return false;
        }
        if (alpha_count != index.size()) {
            error = "\"alpha\" holds " + std::to_string(alpha_count) + " weights, \"index\" " +
                    std::to_string(index.size()) + " columns";
            return false;
        }
        // The columns ascend, so testing the last one covers them all.
        if (index.back() >= m.P) {
            error = "\"index\" holds column " + std::to_string(index.back()) + ", \"P\" is " +
                    std::to_string(m.P);
            return false;
        }
        if (m.named) {
            error = "\"features\" names features in a model by \"index\": a model of named "
                    "columns lists all of its weights";
            return false;
        }
        if (seen_features && features + 1 != index.size()) {
            error = "\"features\" lists " + std::to_string(features) + " features, \"index\" " +
                    std::to_string(index.size() - 1) + " (the bias and one column a feature)";
            return false;
        }
        // Turns places in "alpha" into columns. With alpha [0.5, 0, 2] and index [0, 3, 7], `at`
        // is [0, 2] and becomes [0, 7]. This relies on the two lengths having been found equal
        // above.
        for (std::size_t& j : at) j = static_cast<std::size_t>(index[j]);
    } else {
        if (alpha_count != static_cast<std::size_t>(m.P)) {
            error = "\"alpha\" holds " + std::to_string(alpha_count) + " weights, \"P\" is " +
                    std::to_string(m.P);
            return false;
        }
        if (seen_features && features + 1 != static_cast<std::size_t>(m.P)) {
            error = "\"features\" lists " + std::to_string(features) + " features, \"P\" is " +
                    std::to_string(m.P) + " (the bias and P - 1 features)";
            return false;
        }
    }
    for (std::size_t j = 0; j < at.size(); ++j) {
        // Column 0 is the bias and is kept apart from the feature weights. In that example the
        // bias is 0.5, and the model holds the single index 7 with weight 2. Since `at` ascends,
        // so does m.index.
        if (at[j] == 0) {
            m.bias = nonzero[j];
            continue;
        }
        m.index.push_back(static_cast<std::int32_t>(at[j]));
        m.weight.push_back(nonzero[j]);
    }
    model = std::move(m);
    return true;
}

}  // namespace tarnfit
