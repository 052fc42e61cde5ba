/*
 * Reads a fitted model back from JSON and writes strings as JSON. A small cursor-based reader
 * walks the text once, from left to right, with no tree built: read_model picks out the keys it
 * knows, and values under other keys are checked for syntax and dropped. The model is filled in a
 * local object and handed over after the checks between keys have passed, so a failed read leaves
 * the caller's model alone. On the way out, put_json_string first repairs the bytes through
 * valid_utf8 and then escapes them, so its output is valid UTF-8.
 */
#include "cli/model_json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tarnfit {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 if there is none:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise compare as
    // negative. `i` must be below s.size().
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    // Bytes 0x80 to 0xC1 cannot start a sequence: they are continuation bytes or would begin an
    // overlong two-byte form.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
        // encode a surrogate.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first, so a sequence cut off by the end of the text is refused before
    // its missing bytes are read.
    if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

// Appends one code point, six bits to each continuation byte: U+00E9 becomes C3 A9, since 0xE9 >>
// 6 is 3 and the low six bits are 0x29. Surrogates are not tested for here, so the caller must
// replace them first.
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

// A reader of one JSON text that keeps what a model needs and passes over
// the rest without storing it.
struct Reader {
    std::string_view text;
    // The index of the next unread byte. It never passes text.size(), which the compare calls
    // need, as they throw on a start beyond the end.
    std::size_t at = 0;
    std::string error;

    // Keeps the first message and ignores later ones. It returns false so that callers can write
    // `return fail(...)`; the position counts bytes from 1.
    bool fail(const std::string& what) {
        if (error.empty()) error = what + " at byte " + std::to_string(at + 1);
        return false;
    }
    void blanks() {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }
    // Skips blanks, then consumes `c` if it is next. On a mismatch the blanks stay consumed but
    // the other byte does not, so another token can be tried.
    bool take(char c) {
        blanks();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // Does not skip blanks, so callers do that first. It matches a prefix only: in `trueX` the X
    // is left over and fails at the next comma or bracket.
    bool word(std::string_view w) {
        if (text.compare(at, w.size(), w) != 0) return false;
        at += w.size();
        return true;
    }

    // Reads four hex digits, most significant first. On a bad digit `at` has already moved, so a
    // caller that wants to go on must restore it.
    bool hex4(std::uint32_t& v) {
        if (at + 4 > text.size()) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[at++];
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

    // Decodes the escapes of a quoted string into `out`, replacing what it held. Bytes from 0x80
    // up are copied without a UTF-8 check, so a name read here may still need valid_utf8 when it
    // is written.
    bool string(std::string& out) {
        blanks();
        if (at >= text.size() || text[at] != '"') return fail("expected a string");
        ++at;
        out.clear();
        for (;;) {
            if (at >= text.size()) return fail("a string is not closed");
            const char c = text[at++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control byte in a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= text.size()) return fail("a string is not closed");
            const char e = text[at++];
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
                    if (u >= 0xD800 && u <= 0xDBFF && text.compare(at, 2, "\\u") == 0) {
                        const std::size_t keep = at;
                        at += 2;
                        std::uint32_t low = 0;
                        if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                            put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                            break;
                        }
                        at = keep;
                    }
                    put_utf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
                    break;
                }
                default:
                    // Steps back so that the message points at the letter after the backslash.
                    --at;
                    return fail("a bad escape in a string");
            }
        }
    }

    // A number as JSON writes one; its value must be a finite double.
    bool number(double& v) {
        blanks();
        const std::size_t start = at;
        if (at < text.size() && text[at] == '-') ++at;
        auto digits = [&] {
            const std::size_t from = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            return at - from;
        };
        // The grammar is checked by hand because from_chars is looser: it would also take `inf`,
        // `nan` and leading zeros. Here `0` and `0.5` pass, `007` and `.5` do not.
        const std::size_t whole = digits();
        if (whole == 0 || (whole > 1 && text[at - whole] == '0')) {
            at = start;
            return fail("expected a number");
        }
        if (at < text.size() && text[at] == '.') {
            ++at;
            if (digits() == 0) return fail("expected digits after '.'");
        }
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
            if (digits() == 0) return fail("expected digits of an exponent");
        }
        const auto [end, ec] =
            std::from_chars(text.data() + start, text.data() + at, v, std::chars_format::general);
        if (end != text.data() + at || (ec != std::errc() && ec != std::errc::result_out_of_range))
            return fail("expected a number");
        // from_chars leaves `v` unset when out of range and does not tell which end was passed.
        // strtod does: 1e400 gives infinity, refused below, while 1e-400 gives a value at or near
        // zero. It needs the copy because a string_view need not end in a null byte.
        if (ec == std::errc::result_out_of_range) {
            // A tiny value rounds to zero; a huge one is no weight.
            const std::string copy(text.substr(start, at - start));
            v = std::strtod(copy.c_str(), nullptr);
        }
        if (!std::isfinite(v)) {
            at = start;
            return fail("a number beyond the range of a double");
        }
        return true;
    }

    // Passes over one value of any kind by recursion, with the same syntax checks as for values
    // that are kept. The depth limit bounds the stack that nested brackets can use; read_model
    // starts at 1, and 200 is the last depth accepted.
    bool skip(int depth) {
        if (depth > 200) return fail("nested too deeply");
        blanks();
        if (at >= text.size()) return fail("expected a value");
        const char c = text[at];
        std::string s;
        double v = 0;
        if (c == '"') return string(s);
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at;
            // Empty brackets are handled before the loop, which always wants an element; a comma
            // before the closing bracket is therefore an error.
            if (take(close)) return true;
            do {
                if (c == '{' && !(string(s) && (take(':') || fail("expected ':'")))) return false;
                if (!skip(depth + 1)) return false;
            } while (take(','));
            return take(close) || fail(std::string("expected ',' or '") + close + "'");
        }
        if (word("true") || word("false") || word("null")) return true;
        return number(v);
    }
};

// The range test lets the caller cast to an integer without overflow. A count may be written 3,
// 3.0 or 3e0, but not 3.5.
bool whole_count(double v, double most) { return v >= 0 && v <= most && v == std::floor(v); }

}  // namespace

// Replaces each byte that starts no valid sequence by U+FFFD and retries at the next byte, so good
// text after a bad byte survives. A trailing E2 82, cut short, gives two replacements.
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

bool read_model(std::string_view text, Model& model, std::string& error) {
    Reader r{text, 0, {}};
    Model m;
    bool seen_P = false, seen_alpha = false, seen_features = false, seen_target = false,
         seen_zero_based = false;
    std::size_t index_features = 0;  // "features" given as indices
    // Passes the result on and, on failure, copies the reader's message to the caller.
    auto done = [&](bool ok) {
        if (!ok) error = r.error.empty() ? "not a model" : r.error;
        return ok;
    };
    if (!r.take('{')) return done(r.fail("expected a JSON object"));
    if (!r.take('}')) {
        do {
            std::string key;
            if (!r.string(key) || !(r.take(':') || r.fail("expected ':'"))) return done(false);
            bool* seen = key == "P"            ? &seen_P
                         : key == "alpha"      ? &seen_alpha
                         : key == "features"   ? &seen_features
                         : key == "target"     ? &seen_target
                         : key == "zero_based" ? &seen_zero_based
                                               : nullptr;
            if (seen == nullptr) {
                if (!r.skip(1)) return done(false);
                // In a do-while, continue jumps to the condition, so the comma after the skipped
                // value is still taken.
                continue;
            }
            // Without this a second "alpha" or "features" would append to the first. Unknown keys
            // may repeat.
            if (*seen) return done(r.fail("the key \"" + key + "\" given twice"));
            *seen = true;
            if (key == "P") {
                double v = 0;
                if (!r.number(v)) return done(false);
                if (!whole_count(v, std::numeric_limits<std::int32_t>::max()) || v < 1)
                    return done(r.fail("\"P\" must be a count of weights, at least 1"));
                m.P = static_cast<std::int32_t>(v);
            } else if (key == "alpha") {
                if (!r.take('[')) return done(r.fail("\"alpha\" must be a list of numbers"));
                if (!r.take(']')) {
                    do {
                        double v = 0;
                        r.blanks();
                        // A null weight gets its own message, with its position counted from zero:
                        // in [0.5, null] it is weight 1.
                        if (r.word("null"))
                            return done(r.fail("weight " + std::to_string(m.alpha.size()) +
                                               " of \"alpha\" is not a finite number"));
                        if (!r.number(v)) return done(false);
                        m.alpha.push_back(v);
                    } while (r.take(','));
                    if (!r.take(']')) return done(r.fail("expected ',' or ']'"));
                }
            } else if (key == "features") {
                if (!r.take('[')) return done(r.fail("\"features\" must be a list"));
                if (!r.take(']')) {
                    do {
                        r.blanks();
                        if (r.at < text.size() && text[r.at] == '"') {
                            std::string name;
                            if (!r.string(name)) return done(false);
                            m.names.push_back(std::move(name));
                        } else {
                            double v = 0;
                            if (!r.number(v)) return done(false);
                            if (!whole_count(v, std::numeric_limits<std::int32_t>::max()))
                                return done(r.fail("a feature index must be a count"));
                            // Indices are counted but not kept; the count is needed for the check
                            // against P.
                            ++index_features;
                        }
                    } while (r.take(','));
                    if (!r.take(']')) return done(r.fail("expected ',' or ']'"));
                }
                if (!m.names.empty() && index_features > 0)
                    return done(r.fail("\"features\" mixes names and indices"));
                m.named = !m.names.empty();
            } else if (key == "target") {
                if (!r.string(m.target)) return done(false);
                // Tells a target with an empty name from no target at all.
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
    if (r.at != text.size()) return done(r.fail("text after the JSON object"));
    // The keys may come in any order, so what ties them together is checked only after the whole
    // object is read.
    if (!seen_P || !seen_alpha) {
        error = std::string("not a fit's JSON: no \"") + (seen_P ? "alpha" : "P") + "\"";
        return false;
    }
    if (m.alpha.size() != static_cast<std::size_t>(m.P)) {
        error = "\"alpha\" holds " + std::to_string(m.alpha.size()) + " weights, \"P\" is " +
                std::to_string(m.P);
        return false;
    }
    const std::size_t features = m.names.size() + index_features;
    // "features" may be left out; if given, it must leave room for the bias: P = 3 goes with two
    // features.
    if (seen_features && features + 1 != static_cast<std::size_t>(m.P)) {
        error = "\"features\" lists " + std::to_string(features) + " features, \"P\" is " +
                std::to_string(m.P) + " (the bias and P - 1 features)";
        return false;
    }
    model = std::move(m);
    return true;
}

}  // namespace tarnfit
