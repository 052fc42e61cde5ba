// The progress line: text, then as many backspaces as characters printed.
#include <gtest/gtest.h>

#include "fit_fixture.h"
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

TEST(PrintProgress, QuietWithoutASink) {
    captured().clear();
    set_progress_sink(nullptr);
    print_progress("%s", "nothing");
    EXPECT_EQ(captured(), "");
}

}  // namespace
}  // namespace tarnfit::testing
