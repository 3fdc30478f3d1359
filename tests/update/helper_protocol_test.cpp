/*
 * Feeds tables of text to three parts of the update helper protocol: the progress parser, the
 * count parser and the builder of the PowerShell command that starts the helper elevated. Each
 * test is one loop over its table and prints the row's input on a mismatch. No process is started
 * here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "support/test_basics.h"

#include "update/helper_runner.h"

namespace corvane {
namespace {

// The fraction comes from the parsed values before they are cut to whole numbers: 2.9/4 reports 2
// of 4 but 0.725, not 0.5. A current value out of range saturates and the payload stays valid,
// while a total that is zero, negative or NaN refuses it.
TEST(HelperProtocol, ProgressRule) {
  struct Case {
    const char* payload;
    std::optional<HelperProgress> expected;
  };
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // Values have float precision. Floats just above 2^24 are 2 apart, so 16777217.0000000001 lies
  // past the middle and rounds up to 16777218. Going through double first would lose the tail and
  // leave a tie, which rounds down to 16777216.
  const Case cases[] = {
      {" 3 / 10 ", HelperProgress{3, 10, 0.3f}},
      {"2.9/4", HelperProgress{2, 4, 0.725f}},
      {"+5/1e1", HelperProgress{5, 10, 0.5f}},
      {"\t7\xc2\xa0/\xe2\x80\x83"
       "8",
       HelperProgress{7, 8, 0.875f}},           // Unicode blanks
      {"12/10", HelperProgress{12, 10, 1.0f}},  // clamped
      {"-1/4", HelperProgress{0, 4, 0.0f}},     // saturated at 0
      {"1e10/1", HelperProgress{max, 1, 1.0f}},
      {"4294967295/4294967296", HelperProgress{max, max, 1.0f}},
      {"16777217.0000000001/16777218", HelperProgress{16777218, 16777218, 1.0f}},  // one rounding
      {"1e39/-1e39", std::nullopt},                                                // -inf total
      {"1e-50/1", HelperProgress{0, 1, 0.0f}},
      {"INF/infinity", HelperProgress{max, max, 0.0f}},  // inf / inf has no meaning
      {"NaN/4", HelperProgress{0, 4, 0.0f}},
      {"1/2/3", std::nullopt},
      {"3/0", std::nullopt},
      {"3/-2", std::nullopt},
      {"3/nan", std::nullopt},
      {"x/10", std::nullopt},
      {"3/", std::nullopt},
      {"3", std::nullopt},
      {"", std::nullopt},
      {"+-3/4", std::nullopt},
      {"++3/4", std::nullopt},
      {"nan(1)/4", std::nullopt},
      {"0x10/20", std::nullopt},
      {"1e/2", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_helper_progress(c.payload);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.payload;
    // Both sides agree on having a value here, so an empty result was expected and the fields
    // below can otherwise be read on both.
    if (!got) continue;
    EXPECT_EQ(got->current, c.expected->current) << c.payload;
    EXPECT_EQ(got->total, c.expected->total) << c.payload;
    EXPECT_FLOAT_EQ(got->fraction, c.expected->fraction) << c.payload;
  }
}

// Unlike progress, a count never saturates: 18446744073709551615 is 2^64 - 1 and accepted, one
// more is refused instead of wrapping to 0. Outer blanks and one plus sign are allowed.
TEST(HelperProtocol, CountIsAnUnsignedDecimalOf64Bits) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {" 12 ", 12},
      {"+7", 7},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [payload, expected] : cases)
    EXPECT_EQ(parse_helper_count(payload), expected) << payload;
}

// Two layers of quoting are checked. Each path sits in a single-quoted PowerShell literal, where
// $env:x stays plain text and a quote is doubled, so it's becomes it''s. The output path also gets
// double quotes inside its literal, because Start-Process joins the arguments with spaces and a
// path with a blank would split.
TEST(HelperProtocol, ElevatedCommandTextQuotesPaths) {
  struct Case {
    const char* updater;
    const char* output;
    const char* dir;
    const char* expected;
  };
  const Case cases[] = {
      {R"(C:\Corvane\CorvaneUpdater.exe)", R"(C:\Users\Ann\AppData\Local\Temp\corvane_upd_42.log)",
       R"(C:\Corvane)",
       R"($p = Start-Process -FilePath 'C:\Corvane\CorvaneUpdater.exe' -ArgumentList '-update','-outfile','"C:\Users\Ann\AppData\Local\Temp\corvane_upd_42.log"' -WorkingDirectory 'C:\Corvane' -Verb RunAs -WindowStyle Hidden -PassThru; $p.WaitForExit(); exit $p.ExitCode)"},
      {R"(D:\Program Files\O'Brien's\CorvaneUpdater.exe)", R"(C:\Temp\it's here\corvane_upd_7.log)",
       R"(D:\Program Files\O'Brien's)",
       R"($p = Start-Process -FilePath 'D:\Program Files\O''Brien''s\CorvaneUpdater.exe' -ArgumentList '-update','-outfile','"C:\Temp\it''s here\corvane_upd_7.log"' -WorkingDirectory 'D:\Program Files\O''Brien''s' -Verb RunAs -WindowStyle Hidden -PassThru; $p.WaitForExit(); exit $p.ExitCode)"},
      {"C:\\K\xc3\xa4se $env:x\\CorvaneUpdater.exe", "C:\\T\\\xe6\x97\xa5\xe6\x9c\xac.log",
       "C:\\K\xc3\xa4se $env:x",
       "$p = Start-Process -FilePath 'C:\\K\xc3\xa4se $env:x\\CorvaneUpdater.exe' -ArgumentList "
       "'-update','-outfile','\"C:\\T\\\xe6\x97\xa5\xe6\x9c\xac.log\"' -WorkingDirectory "
       "'C:\\K\xc3\xa4se $env:x' -Verb RunAs -WindowStyle Hidden -PassThru; $p.WaitForExit(); "
       "exit $p.ExitCode"},
      // PowerShell also ends a literal at a typographic single quote.
      {"C:\\O\xE2\x80\x98Neil\\CorvaneUpdater.exe", "C:\\T\\it\xE2\x80\x99s.log",
       "C:\\O\xE2\x80\x98Neil",
       "$p = Start-Process -FilePath 'C:\\O\xE2\x80\x98\xE2\x80\x98Neil\\CorvaneUpdater.exe' "
       "-ArgumentList "
       "'-update','-outfile','\"C:\\T\\it\xE2\x80\x99\xE2\x80\x99s.log\"' -WorkingDirectory "
       "'C:\\O\xE2\x80\x98\xE2\x80\x98Neil' -Verb RunAs -WindowStyle Hidden -PassThru; "
       "$p.WaitForExit(); "
       "exit $p.ExitCode"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(elevated_helper_command(test::utf8_path(c.updater), test::utf8_path(c.output),
                                      test::utf8_path(c.dir)),
              c.expected)
        << c.updater;
}

}  // namespace
}  // namespace corvane
