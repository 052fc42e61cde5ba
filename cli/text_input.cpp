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

constexpr std::size_t kPiece = 1 << 16;

bool ends_with(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool gzip_magic(const char* p) {
    return static_cast<unsigned char>(p[0]) == 0x1f && static_cast<unsigned char>(p[1]) == 0x8b;
}

}  // namespace

std::string input_name(const std::string& path) {
    return path == "-" ? "(standard input)" : path;
}

TextStream::~TextStream() {
    if (zs_ready_) inflateEnd(&zs_);
    if (file_ != nullptr && !from_stdin_) std::fclose(file_);
}

void TextStream::fail(const std::string& what) {
    if (error_.empty()) error_ = name_ + ": " + what;
}

// More raw bytes into in_, after those not yet used (moved to its front):
// false where none came (the end of the file, or an error).
bool TextStream::fill_input() {
    if (eof_) return false;
    if (in_at_ > 0) {
        std::memmove(in_.data(), in_.data() + in_at_, in_end_ - in_at_);
        in_end_ -= in_at_;
        in_at_ = 0;
    }
    errno = 0;
    const std::size_t want = in_.size() - in_end_;
    const std::size_t n = std::fread(in_.data() + in_end_, 1, want, file_);
    in_end_ += n;
    if (n < want) {
        eof_ = true;
        if (std::ferror(file_)) {
            fail(std::string("cannot read: ") + std::strerror(errno));
            return false;
        }
    }
    return n > 0;
}

bool TextStream::open(const std::string& path, std::string& error) {
    from_stdin_ = path == "-";
    name_ = input_name(path);
    errno = 0;
    file_ = from_stdin_ ? stdin : std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
        error = name_ + ": cannot open: " + std::strerror(errno);
        return false;
    }
    in_.resize(kPiece);
    // The first bytes tell a gzip stream.
    while (in_end_ < 2 && fill_input()) {
    }
    if (!error_.empty()) {
        error = error_;
        return false;
    }
    gzip_ = (in_end_ >= 2 && gzip_magic(in_.data())) || (!from_stdin_ && ends_with(path, ".gz"));
    if (gzip_) {
        if (in_end_ == 0) {
            error = name_ + ": truncated or corrupt gzip stream (empty file)";
            return false;
        }
        if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
        zs_ready_ = true;
    }
    return true;
}

std::size_t TextStream::read_raw(char* into, std::size_t room) {
    if (in_at_ < in_end_) {
        const std::size_t n = std::min(room, in_end_ - in_at_);
        std::memcpy(into, in_.data() + in_at_, n);
        in_at_ += n;
        return n;
    }
    if (eof_) return 0;
    errno = 0;
    const std::size_t n = std::fread(into, 1, room, file_);
    if (n < room) {
        eof_ = true;
        if (std::ferror(file_)) {
            fail(std::string("cannot read: ") + std::strerror(errno));
            return 0;
        }
    }
    return n;
}

// Inflates every gzip member in turn (concatenated members are one file, as
// gzip reads them).  zlib checks each member's CRC and length; a member that
// ends before its trailer, and anything after the last member that is not a
// member, is refused.
std::size_t TextStream::inflate_into(char* into, std::size_t room) {
    auto corrupt = [&](const char* what) {
        fail(std::string("truncated or corrupt gzip stream (") + what + ")");
        return std::size_t{0};
    };
    room = std::min<std::size_t>(room, 1u << 30);
    while (!done_) {
        if (member_done_) {
            // What the member left unread belongs to the next one.
            if (in_end_ - in_at_ < 2) fill_input();
            if (!error_.empty()) return 0;
            if (in_at_ == in_end_) {
                done_ = true;
                break;
            }
            if (in_end_ - in_at_ < 2 || !gzip_magic(in_.data() + in_at_))
                return corrupt("bytes after the end of the stream");
            inflateReset(&zs_);
            member_done_ = false;
        }
        if (in_at_ == in_end_) fill_input();
        if (!error_.empty()) return 0;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + in_at_);
        zs_.avail_in = static_cast<uInt>(in_end_ - in_at_);
        zs_.next_out = reinterpret_cast<Bytef*>(into);
        zs_.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs_, Z_NO_FLUSH);
        in_at_ = in_end_ - zs_.avail_in;
        const std::size_t got = room - zs_.avail_out;
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc == Z_STREAM_END) {
            member_done_ = true;
        } else if (rc == Z_BUF_ERROR) {
            // No progress with room to write: the input has run out (all
            // input consumed may still leave output to write, so only this
            // says the stream is cut).
            if (got == 0 && (eof_ || in_at_ < in_end_)) return corrupt("cut short");
        } else if (rc != Z_OK) {
            return corrupt(zs_.msg != nullptr ? zs_.msg : "inflate failed");
        }
        if (got > 0) return got;
    }
    return 0;
}

std::size_t TextStream::read(char* into, std::size_t room) {
    if (!error_.empty() || room == 0) return 0;
    auto next = [&](char* to, std::size_t n) {
        return gzip_ ? inflate_into(to, n) : read_raw(to, n);
    };
    if (!checked_bom_) {
        // A UTF-8 byte-order mark, as some editors write one, is no part of
        // the text: the first three bytes are held back to see.
        checked_bom_ = true;
        std::size_t n = 0;
        while (n < 3) {
            const std::size_t got = next(head_ + n, 3 - n);
            if (got == 0) break;
            n += got;
        }
        if (!error_.empty()) return 0;
        head_at_ = n == 3 && std::memcmp(head_, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
        head_end_ = n;
    }
    if (head_at_ < head_end_) {
        const std::size_t n = std::min(room, head_end_ - head_at_);
        std::memcpy(into, head_ + head_at_, n);
        head_at_ += n;
        return n;
    }
    return next(into, room);
}

bool TextStream::drain() {
    if (!gzip_) return error_.empty();
    std::vector<char> sink(kPiece * 4);
    while (read(sink.data(), sink.size()) > 0) {
    }
    return error_.empty();
}

bool LineReader::next(std::string_view& line) {
    if (buf_.empty()) buf_.resize(kPiece * 4);
    for (;;) {
        if (skip_lf_ && begin_ < end_) {
            // A "\r" ended the last line: a "\n" right after it is part of that end.
            if (buf_[begin_] == '\n') ++begin_;
            skip_lf_ = false;
        }
        if (scanned_ < begin_) scanned_ = begin_;
        if (!skip_lf_ || ended_) {
            const char* const p = buf_.data() + begin_;
            const char* const from = buf_.data() + scanned_;
            const char* const stop = buf_.data() + end_;
            const void* nl = std::memchr(from, '\n', static_cast<std::size_t>(stop - from));
            const char* line_end = nl != nullptr ? static_cast<const char*>(nl) : stop;
            const void* cr = std::memchr(from, '\r', static_cast<std::size_t>(line_end - from));
            if (cr != nullptr) line_end = static_cast<const char*>(cr);
            if (line_end < stop) {
                line = std::string_view(p, static_cast<std::size_t>(line_end - p));
                std::size_t after = static_cast<std::size_t>(line_end - buf_.data()) + 1;
                if (*line_end == '\r') {
                    if (after < end_) {
                        if (buf_[after] == '\n') ++after;
                    } else {
                        skip_lf_ = true;
                    }
                }
                begin_ = scanned_ = after;
                ++number_;
                return true;
            }
            if (ended_) {
                if (begin_ == end_) return false;
                line = std::string_view(p, end_ - begin_);
                begin_ = scanned_ = end_;
                ++number_;
                return true;
            }
        }
        // More text: what is left of the line to the front, room after it.
        const std::size_t kept = end_ - begin_;
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, kept);
            begin_ = 0;
            end_ = kept;
        }
        if (end_ == buf_.size()) buf_.resize(2 * buf_.size());
        scanned_ = end_;  // no line ends before
        const std::size_t n = in_.read(buf_.data() + end_, buf_.size() - end_);
        if (n == 0) {
            if (!in_.error().empty()) return false;
            ended_ = true;
        }
        end_ += n;
    }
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
