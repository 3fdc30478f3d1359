/*
 * Checks the streaming XML reader: walk_xml, which passes on text as well as tags, walk_tags,
 * which passes on opening and empty tags alone, and the attribute lookup find_attribute. The
 * helper flattens each event into one string, so a test compares a whole walk with a list and a
 * wrong order shows as plainly as a wrong value. Both walks return false for a malformed document
 * but true when the visitor ends them early.
 */
#include "text/xml.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_basics.h"

namespace corvane {
namespace {

// One line per event: kind, name, attributes as name=value, or the text.
std::vector<std::string> events_of(std::string_view doc, bool* ok = nullptr) {
  std::vector<std::string> out;
  const bool result = walk_xml(doc, [&](const XmlEvent& e) {
    std::string line;
    switch (e.kind) {
      case XmlEvent::Kind::Start:
        line = "start " + e.name;
        break;
      case XmlEvent::Kind::Empty:
        line = "empty " + e.name;
        break;
      case XmlEvent::Kind::End:
        line = "end " + e.name;
        break;
      case XmlEvent::Kind::Text:
        line = "text " + e.text;
        break;
      case XmlEvent::Kind::CData:
        line = "cdata " + e.text;
        break;
    }
    for (const XmlAttribute& a : e.attributes) line += " " + a.name + "=" + a.value;
    out.push_back(line);
    // Going on after each event means that a false result can come only from the document, not
    // from this visitor.
    return true;
  });
  if (ok) *ok = result;
  return out;
}

TEST(XmlWalk, ReportsTagsAttributesAndTextInOrder) {
  bool ok = false;
  // The declaration and the comment give no event. An empty pair of tags stays a start and an end,
  // unlike the self-closed Add, and &amp; is decoded in text but kept as written inside CDATA.
  const auto events = events_of(
      "<?xml version=\"1.0\"?><!-- note --><Root b='2' a=\"&amp;&lt;&gt;&quot;&apos;\">"
      "<Add KEY='k' value=' v '/>t&amp;x<![CDATA[<raw>&amp;]]><x:y x:z='1'></x:y></Root>",
      &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "start Root b=2 a=&<>\"'",
                        "empty Add KEY=k value= v ",
                        "text t&x",
                        "cdata <raw>&amp;",
                        "start x:y x:z=1",
                        "end x:y",
                        "end Root",
                    }));
}

TEST(XmlWalk, StopsAtTheFirstErrorKeepingWhatCameBefore) {
  struct Case {
    std::string_view doc;
    std::vector<std::string> tags;
  };
  const std::string long_prefix(3000, ' ');  // beyond one parser chunk
  // The broken tag starts at offset 6023 (3 + 3000 + 10 + 3000 + 10), so b and c must be reported
  // from earlier chunks. The string has to outlive the cases, which only view it.
  const std::string late = "<a>" + long_prefix + "<b k='1'/>" + long_prefix + "<c k='2'/><d <e/>";
  const Case cases[] = {
      {"<a><b k='1'/><c", {"a", "b"}},                  // breaks off inside a tag
      {"<a><b k='1'/><c k='", {"a", "b"}},              // inside an attribute value
      {"<a><b/></a><c/>", {"a", "b"}},                  // a second root element
      {"<a><b/>&nope;<c/></a>", {"a", "b"}},            // an undeclared entity
      {"<a><b/><c k='1' k='2'/><d/></a>", {"a", "b"}},  // an attribute given twice
      {"<a><b/>x]]>y<c/></a>", {"a", "b"}},             // a CDATA end in text
      {late, {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    const bool ok = walk_tags(c.doc, [&](const XmlEvent& e) {
      names.push_back(e.name);
      return true;
    });
    EXPECT_FALSE(ok) << c.doc;
    EXPECT_EQ(names, c.tags) << c.doc;
  }
}

TEST(XmlWalk, ReadsAnyBytesAsUtf8) {
  // Invalid bytes become U+FFFD, and a declared encoding does not change how bytes read.
  const auto events = events_of(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
      "<r n\xFF='a\xFF\xC3\xA9'>\xE2\x82</r>");
  // The two bytes of the cut-off sequence give one U+FFFD, while C3 A9 stays a single character,
  // where ISO-8859-1 would make it two.
  EXPECT_EQ(events, (std::vector<std::string>{"start r n\xEF\xBF\xBD=a\xEF\xBF\xBD\xC3\xA9",
                                              "text \xEF\xBF\xBD", "end r"}));
  // A leading byte order mark is dropped and gives no text event.
  EXPECT_EQ(events_of("\xEF\xBB\xBF<r/>"), (std::vector<std::string>{"empty r"}));
}

TEST(XmlWalk, NeverReadsExternalEntities) {
  test::TempDir dir;
  test::write_file(dir / "secret.txt", "SECRET");
  // Loading this file would show in two ways: as the text of &y; and as a default attribute b on
  // r.
  test::write_file(dir / "secret.dtd", "<!ENTITY y \"SECRET\"><!ATTLIST r b CDATA \"SECRET\">");
  const std::string url = "file://" + dir.path().string();
  const std::string docs[] = {
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "/secret.txt\">]><r a='1'>&x;</r>",
      "<!DOCTYPE r SYSTEM \"" + url + "/secret.dtd\"><r a='1'>&y;</r>",
  };
  // The element and its own attribute come through; the reference to the unread entity
  // gives no text, and the external declarations add no default attribute.
  for (const std::string& doc : docs) {
    bool ok = false;
    const auto events = events_of(doc, &ok);
    // A reference to an external entity that was not read is no error, unlike the undeclared
    // &nope; above.
    EXPECT_TRUE(ok) << doc;
    EXPECT_EQ(events, (std::vector<std::string>{"start r a=1", "end r"})) << doc;
    for (const auto& e : events) EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
  }
}

TEST(XmlWalk, VisitorEndsTheWalk) {
  int seen = 0;
  // The visitor returns true for a (1 < 2) and false for b (2 < 2), so c is never visited.
  EXPECT_TRUE(walk_tags("<a><b/><c/></a>", [&](const XmlEvent&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
  const XmlEvent tag{XmlEvent::Kind::Empty, "add", {{"Key", "1"}, {"KEY", "2"}}, {}, 0};
  ASSERT_NE(find_attribute(tag, "key"), nullptr);
  // Lookup ignores case and the last match wins. XML itself takes Key and KEY as different names,
  // so one tag may hold both.
  EXPECT_EQ(*find_attribute(tag, "key"), "2");
  EXPECT_EQ(find_attribute(tag, "value"), nullptr);
}

}  // namespace
}  // namespace corvane
