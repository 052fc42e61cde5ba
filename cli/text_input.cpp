#include "cli/text_input.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tarnfit {

namespace {

bool ends_with(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool gzip_magic(const std::string& raw, std::size_t at) {
    return raw.size() >= at + 2 && static_cast<unsigned char>(raw[at]) == 0x1f &&
           static_cast<unsigned char>(raw[at + 1]) == 0x8b;
}

// Inflates every gzip member of `raw` in turn (concatenated members are one
// file, as gzip reads them).  zlib checks each member's CRC and length; a
// member that ends before its trailer, and anything after the last member
// that is not a member, is refused.  Returns nullptr, or what went wrong.
const char* inflate_members(const std::string& raw, std::string& text) {
    if (raw.empty()) return "empty file";
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};
    // The last member's trailer gives its size modulo 2^32: a first guess
    // of the room to make, no more than a hint, and one that a damaged or
    // made-up trailer may give.  Trusted up to 8 times the stream's size;
    // beyond that the room grows with what is inflated.
    std::size_t guess = raw.size() * 4;
    if (raw.size() >= 18) {
        const auto* b = reinterpret_cast<const unsigned char*>(raw.data() + raw.size() - 4);
        const std::size_t isize = b[0] | (b[1] << 8) | (b[2] << 16) | (std::size_t{b[3]} << 24);
        if (isize >= raw.size() / 2) guess = std::min(isize + 1, raw.size() * 8);
    }
    text.resize(std::max<std::size_t>(guess, 1 << 16));
    std::size_t used = 0, at = 0;
    while (at < raw.size()) {
        if (at > 0 && !gzip_magic(raw, at)) return "bytes after the end of the stream";
        inflateReset(&zs);
        for (;;) {
            if (zs.avail_in == 0 && at < raw.size()) {
                const std::size_t n = std::min<std::size_t>(raw.size() - at, 1u << 30);
                zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data() + at));
                zs.avail_in = static_cast<uInt>(n);
                at += n;
            }
            if (used == text.size()) text.resize(text.size() + text.size() / 2);
            const std::size_t room = std::min<std::size_t>(text.size() - used, 1u << 30);
            zs.next_out = reinterpret_cast<Bytef*>(&text[used]);
            zs.avail_out = static_cast<uInt>(room);
            const int rc = inflate(&zs, Z_NO_FLUSH);
            used += room - zs.avail_out;
            if (rc == Z_STREAM_END) break;
            if (rc == Z_MEM_ERROR) throw std::bad_alloc();
            // No progress with room to write: the input has run out (all
            // input consumed may still leave output to write, so only this
            // says the stream is cut).
            if (rc == Z_BUF_ERROR && zs.avail_in == 0 && at == raw.size()) return "cut short";
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return zs.msg != nullptr ? zs.msg : "inflate failed";
        }
        // What the member left unread belongs to the next one.
        at -= zs.avail_in;
        zs.avail_in = 0;
    }
    text.resize(used);
    return nullptr;
}

}  // namespace

std::string input_name(const std::string& path) {
    return path == "-" ? "(standard input)" : path;
}

bool read_file_text(const std::string& path, std::string& text, std::string& error) {
    const bool from_stdin = path == "-";
    const std::string name = input_name(path);
    errno = 0;
    std::FILE* f = from_stdin ? stdin : std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = name + ": cannot open: " + std::strerror(errno);
        return false;
    }
    // Read in pieces that double, so that a file is copied about once.
    std::string raw;
    std::size_t used = 0;
    for (std::size_t piece = 1 << 16;; piece = std::min<std::size_t>(2 * piece, 1 << 26)) {
        raw.resize(used + piece);
        const std::size_t n = std::fread(&raw[used], 1, piece, f);
        used += n;
        if (n < piece) break;
    }
    raw.resize(used);
    const bool failed = std::ferror(f) != 0;
    const int code = errno;
    if (!from_stdin) std::fclose(f);
    if (failed) {
        error = name + ": cannot read: " + std::strerror(code);
        return false;
    }
    if (!gzip_magic(raw, 0) && (from_stdin || !ends_with(path, ".gz"))) {
        text = std::move(raw);
    } else {
        std::string out;
        if (const char* what = inflate_members(raw, out)) {
            error = name + ": truncated or corrupt gzip stream (" + what + ")";
            return false;
        }
        text = std::move(out);
    }
    // A UTF-8 byte-order mark, as some editors write one, is no part of the text.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    const char* p = text.data();
    const char* const end = p + text.size();
    // By "\n" first (memchr is fast); a line that still holds a "\r" is
    // split again at each one, except a last one, which is part of "\r\n".
    while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        const char* stop = nl != nullptr ? static_cast<const char*>(nl) : end;
        const char* line_end = stop;
        if (nl != nullptr && line_end > p && line_end[-1] == '\r') --line_end;
        for (;;) {
            const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(line_end - p));
            if (cr == nullptr) break;
            const char* c = static_cast<const char*>(cr);
            lines.emplace_back(p, static_cast<std::size_t>(c - p));
            p = c + 1;
        }
        if (p < line_end || nl != nullptr) lines.emplace_back(p, static_cast<std::size_t>(line_end - p));
        p = stop + 1;
    }
    return lines;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

NumberRead read_number(std::string_view cell, double& value) {
    cell = trim_blanks(cell);
    // from_chars takes a "-" but no "+": drop a "+" that a digit or a point
    // follows, so that "+-1" and "++1" stay refused.
    if (cell.size() >= 2 && cell[0] == '+' &&
        (cell[1] == '.' || (cell[1] >= '0' && cell[1] <= '9')))
        cell.remove_prefix(1);
    if (cell.empty()) return NumberRead::not_a_number;
    double v = 0.0;
    const char* const last = cell.data() + cell.size();
    const auto [end, ec] = std::from_chars(cell.data(), last, v, std::chars_format::general);
    if (end != last) return NumberRead::not_a_number;
    if (ec == std::errc::result_out_of_range) {
        // Beyond a double's range one way or the other: strtod rounds a tiny
        // value to a signed zero and a huge one to HUGE_VAL.
        const std::string copy(cell);
        v = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(v)) return NumberRead::too_large;
    } else if (ec != std::errc()) {
        return NumberRead::not_a_number;
    }
    if (!std::isfinite(v)) return NumberRead::not_finite;
    value = v;
    return NumberRead::ok;
}

std::string shown(std::string_view cell) {
    constexpr std::size_t kMax = 40;
    std::string_view head = cell;
    if (cell.size() > kMax) {
        std::size_t n = kMax;
        // Back up to the first byte of a UTF-8 sequence.
        while (n > 0 && (static_cast<unsigned char>(cell[n]) & 0xC0) == 0x80) --n;
        head = cell.substr(0, n);
    }
    std::string out;
    for (char c : head) {
        const auto b = static_cast<unsigned char>(c);
        out += (b < 0x20 || b == 0x7f) ? '?' : c;
    }
    if (head.size() < cell.size())
        out += "... (" + std::to_string(cell.size()) + " characters)";
    return out;
}

}  // namespace tarnfit
