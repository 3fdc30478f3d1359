#include "base/utf16.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::string_literals;

TEST(Utf16, ConvertsBothWaysAndReplacesWhatIsNotText) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
    bool round_trip;  // the UTF-8 text converts back to the same units
  };
  const Case cases[] = {
      {u"", "", true},
      {u"A\u00E9\u20AC", "A\xC3\xA9\xE2\x82\xAC", true},
      {u"\U0001F600x", "\xF0\x9F\x98\x80x", true},  // a surrogate pair
      {u"\xFFFF\U0010FFFF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},
      {u"\xD800x"s, "\xEF\xBF\xBDx", false},                  // a high surrogate alone
      {u"a\xDC00"s, "a\xEF\xBF\xBD", false},                  // a low surrogate alone
      {u"\xDE00\xD83D"s, "\xEF\xBF\xBD\xEF\xBF\xBD", false},  // a pair in the wrong order
      {u"\xD83D"s, "\xEF\xBF\xBD", false},                    // cut off after the high half
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
    if (c.round_trip) {
      EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    }
  }

  // Invalid UTF-8 is read lossily: each maximal invalid subpart is one U+FFFD.
  EXPECT_EQ(utf8_to_utf16("a\xFF"
                          "b"),
            u"a\xFFFD"
            "b");
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98"), u"\xFFFD");
  EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), u"\xFFFD\xFFFD\xFFFD");  // an encoded surrogate
}

TEST(Utf16, LittleEndianBytes) {
  const std::string bytes = "H\0\xE9\0\x3D\xD8\x00\xDE"s;  // "Hé😀"
  EXPECT_EQ(utf16le_to_utf8(bytes), "H\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_to_utf16le("H\xC3\xA9\xF0\x9F\x98\x80"), bytes);
  EXPECT_EQ(utf16le_to_utf8("A\0\0\0B"s),
            "A\0\xEF\xBF\xBD"s);  // NUL kept, an odd byte is half a unit
  EXPECT_EQ(utf16le_to_utf8(""), "");
}

}  // namespace
}  // namespace corvane
