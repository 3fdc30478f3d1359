#include "base/windows_commands.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using Args = std::vector<std::string>;

// The program name ends at its closing quote or at white space, and backslashes in it are plain.
// In later arguments, backslashes before a quote count in pairs: three and a quote give one
// backslash and a literal quote, four give two backslashes and a quote that opens or closes. A
// doubled quote inside quotes gives one quote and ends the quoted part, so "a""b c" splits at its
// space.
TEST(WindowsCommands, SplitsLikeTheSystem) {
  struct Case {
    const char* line;
    Args args;
  } cases[] = {
      {"", {}},
      {"prog a b", {"prog", "a", "b"}},
      {"prog  a\t b   ", {"prog", "a", "b"}},
      {R"("C:\Program Files\Corvane\Corvane.exe" -minimized)",
       {R"(C:\Program Files\Corvane\Corvane.exe)", "-minimized"}},
      {R"("C:\dir\\" x)", {R"(C:\dir\\)", "x"}},  // no escapes in the program name
      {R"(C:\a"b c)", {R"(C:\a"b)", "c"}},
      {R"(prog "a b" c)", {"prog", "a b", "c"}},
      {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
      {R"(prog a\\\\"b c")", {"prog", R"(a\\b c)"}},
      {R"(prog a\b\\c\)", {"prog", R"(a\b\\c\)"}},
      {R"(prog "C:\My Dir\\")", {"prog", R"(C:\My Dir\)"}},
      {R"(prog "a""b")", {"prog", R"(a"b)"}},
      {R"(prog "a""b c")", {"prog", R"(a"b)", "c"}},
      {R"(prog """")", {"prog", R"(")"}},
      {R"(prog "" x)", {"prog", "", "x"}},
      {R"(prog a"b c"d e)", {"prog", "ab cd", "e"}},
      {"prog \xC3\xA9t\xC3\xA9 \"\xE2\x82\xAC x\"",
       {"prog", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_windows_command_line(c.line), c.args) << c.line;
}

TEST(WindowsCommands, QuotesArgumentsSoTheyComeBackUnchanged) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {R"(C:\Corvane\)", R"(C:\Corvane\)"},
      {"a b", R"("a b")"},
      {"tab\there", "\"tab\there\""},
      {R"(C:\My Dir\)", R"("C:\My Dir\\")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
    // The leading word is needed because the first item is read by the program name's rules, which
    // know no escapes.
    EXPECT_EQ(split_windows_command_line(std::string("prog ") + c.quoted), (Args{"prog", c.arg}))
        << c.arg;
  }
  Args args = {"-minimized", R"(C:\Users\o'neil\mail.eml)", "", "x \"y\" \\"};
  auto line = join_windows_command_line(R"(C:\Program Files\Corvane\CorvaneClient.exe)", args);
  EXPECT_EQ(
      line,
      R"("C:\Program Files\Corvane\CorvaneClient.exe" -minimized C:\Users\o'neil\mail.eml "" "x \"y\" \\")");
  Args expected = {R"(C:\Program Files\Corvane\CorvaneClient.exe)"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(split_windows_command_line(line), expected);
}

// Inside a single-quoted literal a quote is written twice, and the curly kinds count as well: two
// plain quotes become four, six with the enclosing pair.
TEST(WindowsCommands, PowershellQuotesEverySingleQuoteKind) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"", "''"},
      {R"(C:\Corvane)", R"('C:\Corvane')"},
      {R"(C:\Users\O'Brien\Corvane)", R"('C:\Users\O''Brien\Corvane')"},
      {"''", "''''''"},
      {"a\xE2\x80\x99"
       "b",
       "'a\xE2\x80\x99\xE2\x80\x99"
       "b'"},
      {"\xE2\x80\x98\xE2\x80\x9B", "'\xE2\x80\x98\xE2\x80\x98\xE2\x80\x9B\xE2\x80\x9B'"},
      {"\xE2\x80\x9A"
       "x\xE2\x80\x99",
       "'\xE2\x80\x9A\xE2\x80\x9A"
       "x\xE2\x80\x99\xE2\x80\x99'"},
      {"\xE2\x80\x97\xE2\x80\x9C", "'\xE2\x80\x97\xE2\x80\x9C'"},  // the neighbours stay single
      {"x\xE2\x80", "'x\xE2\x80'"},                // a cut-off sequence at the end stays as it is
      {"\xE2\x80\x9C$x\"", "'\xE2\x80\x9C$x\"'"},  // double quotes and $ mean nothing here
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_quote(c.text), c.quoted) << c.text;
}

// The switch comes at 0x80000000: 2147483647 is still decimal, and the next value is hex.
TEST(WindowsCommands, ExitStatusTextIsDecimalOrHexForTopBitCodes) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "exit code: 0"},
      {3, "exit code: 3"},
      {2147483647u, "exit code: 2147483647"},
      {2147483648u, "exit code: 0x80000000"},
      {3221225477u, "exit code: 0xc0000005"},
      {4294967295u, "exit code: 0xffffffff"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(exit_status_text(code), text) << code;
}

TEST(WindowsCommands, TaskkillArguments) {
  EXPECT_EQ(taskkill_arguments(4242, false), (Args{"/PID", "4242"}));
  EXPECT_EQ(taskkill_arguments(4242, true), (Args{"/F", "/PID", "4242"}));
  EXPECT_EQ(elevated_taskkill_command(4242),
            "Start-Process taskkill -ArgumentList '/F','/PID','4242' -Verb RunAs -WindowStyle "
            "Hidden -Wait");
  EXPECT_EQ(elevated_taskkill_command(4294967295u),
            "Start-Process taskkill -ArgumentList '/F','/PID','4294967295' -Verb RunAs "
            "-WindowStyle Hidden -Wait");
}

}  // namespace
}  // namespace corvane
