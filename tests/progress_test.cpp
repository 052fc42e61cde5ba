// The progress line: text, then as many backspaces as characters printed;
// or plain lines, at most one per interval, ending with the fit's last state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/fit_fixture.h"
#include "progress/progress.h"

namespace tarnfit::testing {
namespace {

// Checks the exact bytes that print_progress hands to a sink, both for the line that redraws
// itself and for plain lines. The helpers share one pattern: empty the buffer behind captured(),
// install capture as the sink, print, take the sink away and return what arrived. Sink and style
// outlive a single call, so the sink is removed and the style put back to redraw before the next
// check. Time in the interval cases comes from g_now, not from waiting. Expected redraws are built
// with line_bytes: the text, then one backspace per character.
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
    // The nine z's stand just past the limit, so a cut one character late would let a z through:
    // 90 characters go in, 81 y's and 81 backspaces come out.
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

// Rounding and padding are part of the expected text: 1.434655570658846 shows as 1.434656, and a
// short number is filled with blanks while a long one pushes the rest to the right.
TEST(PrintProgress, FormatsTheEpochMessage) {
    captured().clear();
    set_progress_sink(capture);
    print_progress(kProgressFormat, 12, 40.30195141260076, 2.091094239868522, 1.434655570658846, 3);
    print_progress(kProgressFormat, 1234, -123456789.0, 1e10, 1e12, 1234567);  // cut at 81
    set_progress_sink(nullptr);
    const std::string a = "epoch = 12  : Q = 40.301951  : E_w = 2.091094   : lambda = 1.434656 : N = 3  ";
    // Up to and including "lambda = " this is 75 characters, so the cut at 81 leaves six digits of
    // lambda and no N.
    const std::string b =
        "epoch = 1234 : Q = -123456789.000000 : E_w = 10000000000.000000 : lambda = 10000000";
    EXPECT_EQ(captured(), line_bytes(a) + line_bytes(b.substr(0, 81)));
}

// Whole lines: each message as many texts in a row show it, and the bytes
// they print together.
std::string printed_whole(const std::vector<std::string>& texts) {
    captured().clear();
    set_progress_sink(capture, ProgressLength::whole);
    // The sink stays installed for the whole sequence, because the length of a wipe depends on the
    // messages printed before it.
    for (const std::string& t : texts) print_progress("%s", t.c_str());
    set_progress_sink(nullptr);
    return captured();
}

TEST(PrintProgress, WholeLinesAreNeverCutAndTheirWipeCoversThem) {
    struct Case {
        std::vector<std::string> texts;
        std::string expected;
    };
    // The last visible character of s90 is its 88th, so a request of 78 blanks has to come out as
    // 88.
    const std::string s90 = std::string(88, 'y') + "  ", blanks(78, ' ');
    // Its 80 characters are visible only up to the 78th, so the 78 blanks sent are enough and must
    // not grow to 80.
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
    // This is 83 characters long: whole keeps the two trailing blanks, and the default's cut at 81
    // drops them.
    const std::string line =
        "epoch = 25  : Q = 34561.123456 : E_w = 1234.567890 : lambda = 1.060022 : N = 1309  ";
    EXPECT_EQ(captured(), line_bytes(line));
    EXPECT_EQ(printed(line), line_bytes(line.substr(0, 81)));  // the default cuts it
}

// Plain lines: each text printed at the time its case gives, on a clock of
// the test's own.
double g_now = 0.0;
// The clock takes no argument, so a test passes it the time through g_now.
double test_clock() { return g_now; }

// A message and the clock reading at which it is printed, in the same unit as the interval.
struct Timed {
    double at;
    std::string text;
};

std::string printed_lines(double interval, const std::vector<Timed>& texts,
                          ProgressLength length = ProgressLength::whole) {
    captured().clear();
    set_progress_sink(capture, length);
    set_progress_style(ProgressStyle::lines, interval, test_clock);
    for (const Timed& t : texts) {
        // Has to come before the print, which decides by this reading whether the line is due.
        g_now = t.at;
        print_progress("%s", t.text.c_str());
    }
    set_progress_style(ProgressStyle::redraw);
    set_progress_sink(nullptr);
    return captured();
}

TEST(PrintProgress, PlainLinesAtMostOnePerIntervalEndWithTheLastState) {
    struct Case {
        const char* what;
        double interval;
        std::vector<Timed> texts;
        std::string expected;
    };
    // The all-blank message ends a fit. In this style it is not printed itself, but it brings out
    // a last message that was skipped.
    const std::string wipe(78, ' '), long_text = std::string(88, 'y') + "  ";
    // Trace of the case counting from the last line printed: b at 0.9 is skipped; c at 1.8 prints,
    // being 1.8 after a though only 0.9 after b; d at 2.1 is 0.3 after c and waits for the wipe.
    // Trailing blanks are dropped from every line.
    const Case cases[] = {
        {"interval 0: every message", 0.0,
         {{0, "a  "}, {0, "b  "}, {0, "c  "}, {0, wipe}}, "a\nb\nc\n"},
        {"the skipped last message comes with the wipe", 1.0,
         {{0, "a  "}, {0.5, "b  "}, {0.9, "c  "}, {0.95, wipe}}, "a\nc\n"},
        {"a message an interval after the last line printed", 1.0,
         {{0, "a  "}, {0.5, "b  "}, {1.2, "c  "}, {1.3, "d  "}, {1.4, wipe}}, "a\nc\nd\n"},
        {"the interval counts from the last line printed", 1.0,
         {{0, "a  "}, {0.9, "b  "}, {1.8, "c  "}, {2.1, "d  "}, {2.2, wipe}}, "a\nc\nd\n"},
        {"nothing skipped: the wipe prints nothing", 1.0,
         {{0, "a  "}, {5, "b  "}, {5, wipe}}, "a\nb\n"},
        {"a fit of its opening line alone", 1.0, {{0, "a  "}, {0, wipe}}, "a\n"},
        {"after a wipe the next fit opens with a line", 1.0,
         {{0, "a  "}, {0.1, wipe}, {0.2, "b  "}, {0.3, "c  "}, {0.4, wipe}}, "a\nb\nc\n"},
        {"never cut, even where messages are", 0.0, {{0, long_text}, {0, wipe}},
         std::string(88, 'y') + "\n"},
        {"text is never read as a format", 0.0, {{0, "100% %d %s  "}}, "100% %d %s\n"},
        {"no bytes for an empty message", 0.0, {{0, ""}, {0, wipe}}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printed_lines(c.interval, c.texts), c.expected) << c.what;
        // The same bytes are expected under cut, since that limit applies to the redrawn line and
        // not to plain lines.
        EXPECT_EQ(printed_lines(c.interval, c.texts, ProgressLength::cut), c.expected) << c.what;
    }
}

TEST(PrintProgress, EachThreadHasItsOwnStyle) {
    captured().clear();
    set_progress_sink(capture, ProgressLength::whole);
    set_progress_style(ProgressStyle::lines, 0.0);
    // The new thread still redraws although this one has just chosen lines; the sink, in contrast,
    // serves both.
    std::thread other([] { print_progress("%s", "redrawn"); });
    // Joining first fixes the order of the bytes and keeps two threads from writing to the buffer
    // at once.
    other.join();
    print_progress("%s", "a line  ");
    set_progress_style(ProgressStyle::redraw);
    print_progress("%s", "redrawn");
    set_progress_sink(nullptr);
    EXPECT_EQ(captured(), line_bytes("redrawn") + "a line\n" + line_bytes("redrawn"));
}

// Only a finite number of zero or more that fills the whole value is taken; anything else gives
// 1.0. The variable is read anew on each call, or the later cases would see the first result.
TEST(PrintProgress, TheLineIntervalComesFromTheEnvironment) {
    struct Case {
        const char* value;  // null: unset
        double expected;
    };
    const Case cases[] = {{nullptr, 1.0}, {"0", 0.0}, {"2.5", 2.5}, {"", 1.0},   {"-1", 1.0},
                          {"soon", 1.0},  {"1s", 1.0}, {"inf", 1.0}, {"nan", 1.0}};
    for (const Case& c : cases) {
        if (c.value == nullptr)
            unsetenv("TARNFIT_PROGRESS_INTERVAL");
        else
            setenv("TARNFIT_PROGRESS_INTERVAL", c.value, 1);
        EXPECT_EQ(progress_line_interval(), c.expected) << (c.value ? c.value : "unset");
    }
    // Leaves the default interval for whatever runs next in this process.
    unsetenv("TARNFIT_PROGRESS_INTERVAL");
}

TEST(PrintProgress, QuietWithoutASink) {
    captured().clear();
    set_progress_sink(nullptr);
    print_progress("%s", "nothing");
    EXPECT_EQ(captured(), "");
}

}  // namespace
}  // namespace tarnfit::testing
