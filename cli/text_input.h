// What the CLI's readers share: the text of a plain or gzip-compressed file
// read as a stream, its lines one at a time, numbers read strictly, and
// cells quoted safely in messages.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace tarnfit {

// The name of `path` in messages: "(standard input)" for "-".
std::string input_name(const std::string& path);

// The text of a file, uncompressed, a piece at a time; "-" is standard input.
// A file that starts with the gzip magic bytes, or whose name ends in ".gz",
// is inflated as it is read: every stream error (a cut stream, a bad CRC or
// length, bytes after the last member) is an error.  A UTF-8 byte-order mark
// at the start of the text is dropped.  What it holds is a few buffers of a
// fixed size, whatever the size of the file or of its text.
class TextStream {
public:
    TextStream() = default;
    TextStream(const TextStream&) = delete;
    TextStream& operator=(const TextStream&) = delete;
    ~TextStream();

    // Opens `path`; returns false and sets `error` to one line naming it.
    bool open(const std::string& path, std::string& error);

    // Up to `room` bytes of the text into `into`: the count, 0 at the end of
    // the text or on an error (then `error()` is one line naming the file).
    std::size_t read(char* into, std::size_t room);

    // Reads the rest of the text and throws it away: false (and `error()`)
    // where the rest is damaged.  A reader that found a bad line calls it,
    // so that a damaged gzip stream is named as such, not by the garbage
    // it inflated to.
    bool drain();

    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

private:
    std::size_t read_raw(char* into, std::size_t room);
    std::size_t inflate_into(char* into, std::size_t room);
    bool fill_input();
    void fail(const std::string& what);

    std::FILE* file_ = nullptr;
    bool from_stdin_ = false, gzip_ = false, zs_ready_ = false, eof_ = false;
    bool member_done_ = false, done_ = false, checked_bom_ = false;
    std::string name_, error_;
    std::vector<char> in_;          // raw bytes read and not yet used
    std::size_t in_at_ = 0, in_end_ = 0;
    char head_[3] = {};             // the first bytes of the text, held back
    std::size_t head_at_ = 0, head_end_ = 0;
    z_stream zs_{};
};

// The lines of a TextStream, ended by "\n", "\r\n" or a lone "\r"; a last
// line without an end counts, an empty one after the last end does not.
// It holds the line it returns (and the piece of text around it) only: its
// storage is that of the longest line.
class LineReader {
public:
    explicit LineReader(TextStream& in) : in_(in) {}

    // The next line, valid until the next call: false at the end of the text
    // or where the stream fails (then `stream().error()` says why).
    bool next(std::string_view& line);

    // The number of the line `next` returned last, from 1.
    std::size_t number() const { return number_; }
    TextStream& stream() { return in_; }

private:
    TextStream& in_;
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0, number_ = 0;
    std::size_t scanned_ = 0;  // buf_ up to here holds no line end after begin_
    bool skip_lf_ = false, ended_ = false;
};

// `s` without leading and trailing blanks and tabs.
std::string_view trim_blanks(std::string_view s);

enum class NumberRead { ok, not_a_number, not_finite, too_large };

// A decimal number in the C locale's form, with an optional sign ("+" or "-",
// one of them); blanks around it are dropped.  A value too small for a double
// reads as 0 of its sign, as strtod rounds it; one too large for a double is
// `too_large`; "inf" and "nan" are `not_finite`.
NumberRead read_number(std::string_view cell, double& value);

// A cell as shown in a message: at most 40 characters, cut at a character
// boundary with "..." and its length after it, control bytes shown as '?'.
std::string shown(std::string_view cell);

}  // namespace tarnfit
