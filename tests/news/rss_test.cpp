/*
 * Feeds hand-written RSS text to parse_rss and compares the resulting NewsItem list with what a
 * reader should see, and checks display_date on its own. The helpers item and feed wrap fragments
 * in a complete document, so a test spells out only the part it is about. The cases fix which
 * items count, where an item's picture comes from, how text pieces are joined or lost, and which
 * input ends the reading early.
 */
#include "support/news/rss.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

std::string item(const std::string& inner) { return "<item>" + inner + "</item>"; }
// The channel's own title and link come before the fragment under test, so any test that compares
// titles also shows that they are not taken for an item.
std::string feed(const std::string& channel) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Channel</title>"
         "<link>https://example.test/</link>" +
         channel + "</channel></rss>";
}

std::vector<std::string> titles(const std::vector<NewsItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.title);
  return out;
}

// Neither the blank title at the start nor the item without a title after News 2 uses up one of
// the five places. Titles come back trimmed.
TEST(Rss, TakesTheFirstFiveItemsWithTitlesInOrder) {
  std::string channel;
  channel += item("<title>   </title><link>https://skip.test/</link>");
  for (int i = 1; i <= 8; ++i) {
    channel += item("<title> News " + std::to_string(i) + " </title>");
    if (i == 2) channel += item("<link>https://no-title.test/</link>");
  }
  const auto items = parse_rss(feed(channel));
  EXPECT_EQ(titles(items),
            (std::vector<std::string>{"News 1", "News 2", "News 3", "News 4", "News 5"}));
}

TEST(Rss, ReadsEachField) {
  // The channel image is present on purpose: the item's own enclosure must win over it.
  const auto items = parse_rss(
      feed("<image><url> https://example.test/logo.png </url><title>Logo</title></image>" +
           item("<title><![CDATA[Tom & <Jerry>]]></title><link>\n "
                "https://example.test/a?x=1&amp;y=2 \n</link>"
                "<pubDate>Tue, 10 Jun 2025 14:02:11 GMT</pubDate><description>ignored</description>"
                "<enclosure url=\" https://example.test/a.jpg \" type=\"image/jpeg\"/>")));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (NewsItem{"Tom & <Jerry>", "https://example.test/a?x=1&y=2", "Jun 10 2025",
                                "https://example.test/a.jpg"}));
}

// The name becomes the suffix of the generated test, so it must be unique and made of letters and
// digits only.
struct PictureCase {
  const char* name;
  std::string channel;
  std::vector<std::string> expected;  // image URL of each item
};

class RssPicture : public testing::TestWithParam<PictureCase> {};

TEST_P(RssPicture, ChoosesTheItemPicture) {
  const auto items = parse_rss(feed(GetParam().channel));
  std::vector<std::string> urls;
  // One entry is collected per item, empty when it has no picture, so the comparison checks the
  // number of items as well.
  for (const auto& i : items) urls.push_back(i.image_url);
  EXPECT_EQ(urls, GetParam().expected);
}

// Its place in the channel matters: an item that ends before it gets no fallback picture, while
// later ones do.
const std::string kLogo = "<image><url>https://x.test/logo.png</url></image>";

// In an attribute, a reference that cannot be decoded is dropped alone: a&amp;b&nbsp;c.png becomes
// a&bc.png. In element text it would cost the whole piece. The type is trimmed and compared
// without letter case, and an enclosure with a blank URL is passed over in favour of the next one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RssPicture,
    testing::Values(
        PictureCase{"AudioFallsBackToChannelImage",
                    kLogo + item("<title>a</title><enclosure url=\"https://x.test/a.mp3\" "
                                 "type=\"audio/mpeg\"/>"),
                    {"https://x.test/logo.png"}},
        PictureCase{
            "AudioWithoutChannelImageHasNone",
            item("<title>a</title><enclosure url=\"https://x.test/a.mp3\" type=\"audio/mpeg\"/>"),
            {""}},
        PictureCase{"EnclosureWithoutTypeIsAPicture",
                    kLogo + item("<title>a</title><enclosure url=\"https://x.test/a.bin\"/>"),
                    {"https://x.test/a.bin"}},
        PictureCase{
            "FirstPictureEnclosureWinsTypeCaseIgnored",
            item("<title>a</title><enclosure url=\"https://x.test/a.mp3\" type=\"audio/mpeg\"/>"
                 "<enclosure url=\"https://x.test/a.png\" type=\" IMAGE/PNG \"></enclosure>"
                 "<enclosure url=\"https://x.test/b.png\" type=\"image/png\"/>"),
            {"https://x.test/a.png"}},
        PictureCase{"AttributeReferences",
                    item("<title>a</title><enclosure url=\"https://x.test/a&amp;b&nbsp;c.png\"/>"),
                    {"https://x.test/a&bc.png"}},
        PictureCase{"EmptyUrlKeepsLooking",
                    item("<title>a</title><enclosure url=\"  \" type=\"image/png\"/>"
                         "<ENCLOSURE URL=\"https://x.test/b.png\"/>"),
                    {"https://x.test/b.png"}},
        PictureCase{"ChannelImageCountsOnlyOnceSeen",
                    item("<title>before</title>") + kLogo + item("<title>after</title>"),
                    {"", "https://x.test/logo.png"}},
        PictureCase{
            "PrefixedNamesNeverMatch",
            item("<title>a</title><media:content url=\"https://x.test/m.png\" type=\"image/png\"/>"
                 "<media:enclosure url=\"https://x.test/n.png\"/>"),
            {""}},
        PictureCase{"ImageInsideAnItemIsNotTheChannelImage",
                    item("<title>a</title><image><url>https://x.test/i.png</url></image>") +
                        item("<title>b</title>"),
                    {"", ""}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Rss, TextRules) {
  const auto items = parse_rss(feed(
      // Names compare without letter case; a prefixed title is another element.
      "<ITEM><Title>Upper</Title><media:title>not this</media:title></ITEM>" +
      // An empty-element tag does not end a field; a nested element takes its text away.
      item("<title>Part<br\n /> two<b>bold</b> lost</title>") +
      // A piece with a reference that cannot be decoded contributes nothing.
      item("<title>Caf&eacute; <![CDATA[kept]]> &#233;t&#xE9;</title>") +
      // Comments split the text; both pieces count.
      item("<title>one<!-- c -->two</title>")));
  // Trimming applies to the joined text, not to each piece: the space before "two" and the one
  // before "été" survive, and only the outer ends are stripped.
  EXPECT_EQ(titles(items), (std::vector<std::string>{"Upper", "Part two", "kept été", "onetwo"}));
}

TEST(Rss, StopsAtASyntaxErrorKeepingFinishedItems) {
  const auto items = parse_rss(feed(item("<title>one</title>") + item("<title>two</title>") +
                                    item("<title>three</titel>") + item("<title>four</title>")));
  // The mismatched end tag stops the reading inside the third item, so that item is dropped as
  // unfinished and the fourth is never reached.
  EXPECT_EQ(titles(items), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(titles(parse_rss("<rss><channel><item><title>cut off")), std::vector<std::string>{});
  EXPECT_EQ(titles(parse_rss("not xml at all")), std::vector<std::string>{});
  // A reference that cannot be decoded or a character XML does not allow is no syntax
  // error: only its text piece is lost, and reading goes on.
  const auto lenient = parse_rss(
      feed(item("<title>one</title><link>https://x.test/?a=1&b=2</link>") +
           item("<title>t&#0;wo</title>") + item("<title>t\x08hree</title>") +
           item("<title>fo\xEF\xBF\xBEur &#65;&#x42;</title><link>https://x.test/?c=3&amp;d</link>"
                "<enclosure url=\"https://x.test/a.png?w=1&h=2\" type=\"image/png\"/>") +
           item("<title>&#X41; &#x110000; & <![CDATA[five]]></title><!-- & -->")));
  // The second item lost its only text piece to &#0; and, without a title, is left out. A raw
  // forbidden character instead becomes U+FFFD and the text around it stays. In the last item the
  // capital X, a number above 0x10FFFF and the bare ampersand spoil just the piece before the
  // CDATA section. A \x escape runs on over following hex digits, so the letter after it must not
  // be one of them.
  ASSERT_EQ(titles(lenient),
            (std::vector<std::string>{"one", "t\xEF\xBF\xBDhree", "fo\xEF\xBF\xBDur AB", "five"}));
  // The bare ampersand in "a=1&b=2" costs the link its whole text, yet the item stays because it
  // has a title.
  EXPECT_EQ(lenient[0].link, "");
  EXPECT_EQ(lenient[2].link, "https://x.test/?c=3&d");
  // The same mistake in an attribute removes only the ampersand, leaving "w=1h=2".
  EXPECT_EQ(lenient[2].image_url, "https://x.test/a.png?w=1h=2");
  // Entities declared in the document are not expanded, and nothing is fetched.
  EXPECT_EQ(titles(parse_rss("<!DOCTYPE rss [<!ENTITY e SYSTEM \"file:///etc/hostname\">"
                             "<!ENTITY w \"word\">]><rss><channel>" +
                             item("<title>&e;</title>") + item("<title>&w;</title>") +
                             item("<title>plain</title>") + "</channel></rss>")),
            std::vector<std::string>{"plain"});
}

// Rewriting needs a weekday with its comma, then day, month and year: "Mon, 5 May 2025 ..."
// becomes "May 5 2025", and runs of blanks, tabs or newlines between the parts do not matter.
// Anything else comes back trimmed but otherwise unchanged, such as "5 May 2025" without a weekday
// or "Mon, 5 May" without a year.
TEST(Rss, DisplayDate) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tue, 10 Jun 2025 14:02:11 GMT", "Jun 10 2025"},
      {"Mon, 5 May 2025 08:00:00 +0000", "May 5 2025"},
      {"  Mon,\t5  May\n2025 ", "May 5 2025"},
      {"5 May 2025", "5 May 2025"},
      {"2025-06-10", "2025-06-10"},
      {" Mon, 5 May ", "Mon, 5 May"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(display_date(in), out) << in;
}

}  // namespace
}  // namespace corvane
