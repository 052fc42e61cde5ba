// What the CLI's readers share: the whole text of a plain or gzip-compressed
// file, its lines, numbers read strictly, and cells quoted safely in messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnfit {

// The name of `path` in messages: "(standard input)" for "-".
std::string input_name(const std::string& path);

// The whole file, uncompressed; "-" is standard input.  A file that starts with
// the gzip magic bytes, or whose name ends in ".gz", is inflated: every stream
// error (a cut stream, a bad CRC or length, bytes after the last member) is an
// error.  A UTF-8 byte-order mark at the start of the text is dropped.  Returns
// false and sets `error` to one line naming the file.
bool read_file_text(const std::string& path, std::string& text, std::string& error);

// The lines of `text`, ended by "\n", "\r\n" or a lone "\r"; a last line without
// an end counts, an empty one after the last end does not.
std::vector<std::string_view> split_lines(std::string_view text);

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
