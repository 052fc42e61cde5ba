// The progress line: text, then as many backspaces as characters printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/fit_fixture.h"
#include "progress/progress.h"

namespace tarnfit::testing {
namespace {

std::string printed(const std::string& text) {
    captured().clear();
    set_progress_sink(capture);
    print_progress("%s", text.c_str());
    set_progress_sink(nullptr);
    return captured();
}

TEST(PrintProgress, OverwritesItselfAndCutsAt81) {
    struct Case {
        std::string text, expected;
    };
    const std::string s81(81, 'x'), s90 = std::string(81, 'y') + "zzzzzzzzz";
    const Case cases[] = {
        {"", ""},
        {"abc", "abc\b\b\b"},
        {s81, s81 + std::string(81, '\b')},
        {s90, s90.substr(0, 81) + std::string(81, '\b')},
        {std::string(78, ' '), std::string(78, ' ') + std::string(78, '\b')},
        // Text is never read as a format.
        {"100% %d %s", "100% %d %s" + std::string(10, '\b')},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(c.text), c.expected) << c.text;
}

TEST(PrintProgress, FormatsTheEpochMessage) {
    captured().clear();
    set_progress_sink(capture);
    print_progress(kProgressFormat, 12, 40.30195141260076, 2.091094239868522, 1.434655570658846, 3);
    print_progress(kProgressFormat, 1234, -123456789.0, 1e10, 1e12, 1234567);  // cut at 81
    set_progress_sink(nullptr);
    const std::string a = "epoch = 12  : Q = 40.301951  : E_w = 2.091094   : lambda = 1.434656 : N = 3  ";
    const std::string b =
        "epoch = 1234 : Q = -123456789.000000 : E_w = 10000000000.000000 : lambda = 10000000";
    EXPECT_EQ(captured(), line_bytes(a) + line_bytes(b.substr(0, 81)));
}

// Whole lines: each message as many texts in a row show it, and the bytes
// they print together.
std::string printed_whole(const std::vector<std::string>& texts) {
    captured().clear();
    set_progress_sink(capture, ProgressLength::whole);
    for (const std::string& t : texts) print_progress("%s", t.c_str());
    set_progress_sink(nullptr);
    return captured();
}

TEST(PrintProgress, WholeLinesAreNeverCutAndTheirWipeCoversThem) {
    struct Case {
        std::vector<std::string> texts;
        std::string expected;
    };
    const std::string s90 = std::string(88, 'y') + "  ", blanks(78, ' ');
    const std::string s80 = std::string(78, 'x') + "  ";
    const Case cases[] = {
        {{""}, ""},
        {{"abc"}, line_bytes("abc")},
        {{s90}, line_bytes(s90)},
        // The wipe reaches the last visible character of the longest
        // message since the line was last wiped, and no further.
        {{s90, "short  ", blanks}, line_bytes(s90) + line_bytes("short  ") +
                                       line_bytes(std::string(88, ' '))},
        {{s80, blanks}, line_bytes(s80) + line_bytes(blanks)},
        // After a wipe the line starts afresh.
        {{s90, blanks, "ab", blanks}, line_bytes(s90) + line_bytes(std::string(88, ' ')) +
                                          line_bytes("ab") + line_bytes(blanks)},
        {{"100% %d %s"}, line_bytes("100% %d %s")},
    };
    for (const Case& c : cases) EXPECT_EQ(printed_whole(c.texts), c.expected) << c.texts[0];

    // An epoch message that the cut shortens to "N = 1".
    captured().clear();
    set_progress_sink(capture, ProgressLength::whole);
    print_progress(kProgressFormat, 25, 34561.123456, 1234.56789, 1.060022, 1309);
    set_progress_sink(nullptr);
    const std::string line =
        "epoch = 25  : Q = 34561.123456 : E_w = 1234.567890 : lambda = 1.060022 : N = 1309  ";
    EXPECT_EQ(captured(), line_bytes(line));
    EXPECT_EQ(printed(line), line_bytes(line.substr(0, 81)));  // the default cuts it
}

TEST(PrintProgress, QuietWithoutASink) {
    captured().clear();
    set_progress_sink(nullptr);
    print_progress("%s", "nothing");
    EXPECT_EQ(captured(), "");
}

}  // namespace
}  // namespace tarnfit::testing
