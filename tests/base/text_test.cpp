/*
 * Pins down the text helpers at byte level: trimming, ASCII case folding, lossy UTF-8 decoding,
 * shortening and line splitting. Most tests run a table of inputs against exact expected bytes,
 * with non-ASCII characters written as hex escapes so that malformed sequences can stand beside
 * valid ones. The line reader is the exception: it keeps state between calls, so its test is one
 * sequence whose steps depend on those before.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "text/lines.h"

namespace corvane {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xC2\xA0\xE3\x80\x80value\xE2\x80\xA8\xC2\x85", "value"},  // NBSP, ideographic, LS, NEL
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space stays
      {"\x0B\x0C x \xE2\x80\x8A", "x"},
      {" \xFF ", "\xFF"},         // an invalid byte is never white space
      {" \xA0", "\xA0"},          // nor is a lone continuation byte
      {"\xE2\x80 ", "\xE2\x80"},  // nor a cut-off sequence
      {" \t\xE2\x80\x83 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank(" \xE3\x80\x80\n"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("AutoUpdateURL \xC3\x89"), "autoupdateurl \xC3\x89");
  EXPECT_EQ(ascii_upper("rem\xC3\xA9"), "REM\xC3\xA9");
  EXPECT_TRUE(iequals("AutoUpdateToken", "AUTOUPDATETOKEN"));
  // The second bytes, 0x89 and 0xA9, differ just in bit 0x20, as ASCII upper and lower case do, so
  // folding by that bit alone would wrongly match them.
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
  EXPECT_FALSE(iequals("key", "keys"));
  EXPECT_TRUE(iends_with("gtcp://h/AutoUpdate.REM", ".rem"));
  // The suffix is longer than the text, so there is no position to compare from.
  EXPECT_FALSE(iends_with("rem", ".rem"));
  EXPECT_TRUE(istarts_with("HTTPS://x", "https://"));
  EXPECT_TRUE(icontains("TCP Connect Failed: refused", "connect failed"));
  EXPECT_EQ(ifind("abcABC", "Cab"), 2u);
  EXPECT_EQ(ifind("ab", "abc"), std::string_view::npos);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view in, out;
  };
  const std::string_view r = "\xEF\xBF\xBD";
  // Paired with inputs by index, so an entry added to one list needs its partner at the same place
  // in the other.
  const std::string cases_out[] = {
      "a" + std::string(r) + "b",
      std::string(r),
      std::string(r) + std::string(r),
      std::string(r) + std::string(r) + std::string(r),
      std::string(r) + std::string(r) + std::string(r) + std::string(r),
      std::string(r) + "x",
      "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9",
      std::string(r) + std::string(r),
  };
  // A cut-off but so far valid prefix counts as one subpart, while ED A0 80 gives three: A0 may
  // not follow ED, so each byte fails alone. Literals are split after an escape where the next
  // letter would be read as another hex digit.
  const std::string_view inputs[] = {
      "a\xFF"
      "b",
      "\xF0\x9F\x98",      // a 4-byte sequence cut off: one replacement
      "\xC0\xAF",          // overlong: both bytes invalid
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xE2\x82x",
      "\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9",  // valid text stays
      "\x80\xBF",
  };
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    EXPECT_EQ(utf8_lossy(inputs[i]), cases_out[i]) << i;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(inputs[i])));
  }
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_EQ(utf8_to_utf32("a\xC3\xA9\xFF"), (std::u32string{U'a', U'\u00E9', U'\uFFFD'}));
}

TEST(BoundText, CutsLongTextBetweenCharactersAndMarksTheCut) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The three-byte ellipsis counts towards the limit. With limit 7, four bytes are left for text;
  // that falls inside the emoji at bytes 2 to 5, so the cut goes back to 2 and the result has five
  // bytes.
  const Case cases[] = {
      {"", 10, ""},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven " + ellipsis},
      // "é" is two bytes: a cut inside it goes back before it.
      {"abcdef\xC3\xA9gh", 9, "abcdef" + ellipsis},
      {"abcde\xC3\xA9ghij", 10, "abcde\xC3\xA9" + ellipsis},
      // A four-byte character at the cut.
      {"ab\xF0\x9F\x98\x80"
       "cdef",
       7, "ab" + ellipsis},
      {std::string(40000, 'x'), 4000, std::string(3997, 'x') + ellipsis},
  };
  for (const Case& c : cases) {
    const std::string bounded = bound_text(c.text, c.max);
    EXPECT_EQ(bounded, c.expected) << c.text.substr(0, 20);
    EXPECT_LE(bounded.size(), c.max);
    EXPECT_TRUE(is_valid_utf8(bounded));
  }
  // One-byte characters never force the cut back, so the default limit is met exactly.
  EXPECT_EQ(bound_text(std::string(5000, 'y')).size(), kShownTextMaxBytes);
}

TEST(LineReader, JoinsPiecesAndDropsCrBeforeLf) {
  LineReader reader;
  reader.feed("one\r");
  // The CR is held back, since the LF that would end the line may come with the next piece.
  EXPECT_FALSE(reader.next());
  reader.feed("\ntwo\n\nthr");
  EXPECT_EQ(reader.next(), "one");
  EXPECT_EQ(reader.next(), "two");
  // An empty line is a value, distinct from the empty result that means no complete line yet.
  EXPECT_EQ(reader.next(), "");
  EXPECT_FALSE(reader.next());
  reader.feed("ee\r");
  // The end of input completes the last line without an LF, and its trailing CR is dropped too.
  EXPECT_EQ(reader.finish(), "three");
  EXPECT_FALSE(reader.finish());
  EXPECT_EQ(split_lines("a\r\nb\rc\n"), (std::vector<std::string>{"a", "b\rc"}));
  EXPECT_TRUE(split_lines("").empty());
}

}  // namespace
}  // namespace corvane
