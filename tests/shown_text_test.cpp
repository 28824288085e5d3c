// Names from the disk on the console: control characters escaped, every
// other byte (UTF-8 letters included) as it is; off the console, byte for
// byte.
#include <gtest/gtest.h>

#include <string>

#include "qls.h"

namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class ConsoleEscapes : public ::testing::TestWithParam<EscapeCase> {
 protected:
  void SetUp() override {
    reset_program_state();
    opt.console_output_flag = 1;
  }
  void TearDown() override { reset_program_state(); }
};

TEST_P(ConsoleEscapes, ShowControlCharactersAsOctal) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(ShownText(stdout, c.text.c_str()).c_str(), c.shown);
  // Standard error is no console here, nor is any other stream.
  EXPECT_EQ(ShownText(stderr, c.text.c_str()).c_str(), c.text);
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ShownText(file, c.text.c_str()).c_str(), c.text);
  std::fclose(file);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ConsoleEscapes,
    ::testing::Values(
        EscapeCase{"Plain", "notes-1.txt", "notes-1.txt"},
        EscapeCase{"ClearScreen", "\x1b[2J\x1b[H", "\\033[2J\\033[H"},
        EscapeCase{"ForgedLine", "a\nb\rc\td", "a\\012b\\015c\\011d"},
        EscapeCase{"WindowTitle", "\x1b]0;owned\x07", "\\033]0;owned\\007"},
        EscapeCase{"Clipboard", "\x1b]52;c;aGk=\x1b\\", "\\033]52;c;aGk=\\033\\\\"},
        EscapeCase{"Delete", "x\x7fy", "x\\177y"},
        EscapeCase{"Backslash", "a\\033b", "a\\\\033b"},
        EscapeCase{"Utf8Letters", "caf\xc3\xa9-\xc4\x80-\xe4\xb8\x80", "caf\xc3\xa9-\xc4\x80-\xe4\xb8\x80"},
        EscapeCase{"Latin1Letter", "caf\xe9", "caf\xe9"},
        EscapeCase{"C1ControlAlone", "a\x9b" "2J", "a\\233" "2J"},
        EscapeCase{"C1ControlInUtf8", "a\xc2\x9b" "2J", "a\\302\\233" "2J"},
        EscapeCase{"C1ControlOverlong", "a\xe0\x82\x9b", "a\xe0\\202\\233"},
        EscapeCase{"Utf8CutShort", "a\xc3", "a\xc3"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// A text longer than the room escaped ends at a whole escape.
TEST(ConsoleEscape, ALongTextIsCutAtAWholeEscape) {
  reset_program_state();
  opt.console_error_flag = 1;
  std::string text(5000, '\x1b');
  std::string shown = ShownText(stderr, text.c_str()).c_str();
  reset_program_state();
  EXPECT_EQ(shown.size(), 4u * 4096);
  EXPECT_EQ(shown.substr(shown.size() - 4), "\\033");
}

}  // namespace
