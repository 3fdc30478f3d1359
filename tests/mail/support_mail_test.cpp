#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "mail/mail_report.h"
#include "support/mail/log_submission.h"
#include "support/mail/mail_header.h"

namespace corvane {
namespace {

using test::Received;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Host and port are never contacted here; the address fills To and, when no email is given, From.
const SupportMail kMail{"support@localhost", "127.0.0.1", 587, "demo"};

// Sets no email, so the sender's address falls back to support@localhost, and reports two files,
// which the body shows as "Bundled Files: 2 (Skipped: 0)".
MailContent content(std::string name, std::string machine, std::string description,
                    std::string attachment_name, std::string attachment) {
  MailContent c;
  c.machine = std::move(machine);
  c.sender_name = std::move(name);
  c.files_included = 2;
  c.description = std::move(description);
  c.attachment_name = std::move(attachment_name);
  c.attachment = std::move(attachment);
  return c;
}

struct Written {
  std::string raw;
  Received received;
};

// Returns a value, so it cannot use ASSERT; after a failed compose the caller gets an empty
// Written and its own checks fail as well.
Written compose_and_read(const MailContent& c) {
  auto composed = compose_support_mail(c, kMail);
  EXPECT_TRUE(composed) << composed.error();
  if (!composed) return {};
  test::TempDir dir;
  test::write_file(dir / "message.eml", composed->message);
  return {composed->message, test::read_received(dir / "message.eml")};
}

// 768 bytes with each value three times. As 256 leaves a remainder of 1 when divided by 3, the
// copies start at offsets 0, 1 and 2 within base64's groups of three, so each value is encoded in
// all three positions.
std::string all_bytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes + bytes + bytes;
}

// Non-ASCII and long values, read back by Python's email package: every value comes back as
// written, and the message stays 7-bit text within the line lengths that mail allows.
TEST(SupportMail, ValuesComeBackAsWrittenFromAnIndependentReader) {
  const std::string long_name =
      "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m-\xC5\x81ukasiewicz von M\xC3\xBCller-"
      "L\xC3\xBC"
      "denscheid \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80 und noch viel mehr";
  const std::string cyrillic_file =
      "\xD0\x96\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB_\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB1\xD0"
      "\xBE\xD0\xBA_\xD1\x81_\xD0\xBE\xD1\x87\xD0\xB5\xD0\xBD\xD1\x8C_\xD0\xB4\xD0\xBB\xD0\xB8"
      "\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xBC_\xD0\xB8\xD0\xBC\xD0\xB5\xD0\xBD\xD0\xB5\xD0\xBC.zip";
  struct Case {
    MailContent content;
    std::string from, subject, part;
    std::vector<std::string> description_lines;
  };
  // The body is 7bit as long as it is ASCII with lines short enough; one non-ASCII letter in the
  // name or machine is enough for quoted-printable, as both appear in the body. The name of 68
  // letters has no space to fold at: "From: ", the name and " <support@localhost>" make 6 + 68 +
  // 20 = 94 characters, over the 78 checked below, so the address has to move to a further line.
  const std::vector<Case> cases = {
      {content(long_name, "PC-\xD0\x91\xD1\x83\xD1\x85", "x", "a.zip", "PK"),
       long_name + " <support@localhost>",
       "Corvane Error Logs - PC-\xD0\x91\xD1\x83\xD1\x85 (" + long_name + ")",
       "text/plain utf-8 quoted-printable",
       {"x"}},
      // Long words without spaces go as several encoded words.
      {content("Ann", cyrillic_file + "-" + std::string(80, 'n'), "x", "a.zip", "PK"),
       "Ann <support@localhost>",
       "Corvane Error Logs - " + cyrillic_file + "-" + std::string(80, 'n') + " (Ann)",
       "text/plain utf-8 quoted-printable",
       {"x"}},
      {content(std::string(68, 'n'), "WS01", "x", "a.zip", "PK"),
       std::string(68, 'n') + " <support@localhost>",
       "Corvane Error Logs - WS01 (" + std::string(68, 'n') + ")",
       "text/plain utf-8 7bit",
       {"x"}},
      // Text a reader would take for encoded words stays as typed.
      {content("=?utf-8?q?Eve?=", "WS01", "x", "a.zip", ""),
       "=?utf-8?q?Eve?= <support@localhost>",
       "Corvane Error Logs - WS01 (=?utf-8?q?Eve?=)",
       "text/plain utf-8 7bit",
       {"x"}},
      {content("Dr. Who", "WS01", "x", "my \"logs\" \\ 1.zip", "\x01"),
       "\"Dr. Who\" <support@localhost>",
       "Corvane Error Logs - WS01 (Dr. Who)",
       "text/plain utf-8 7bit",
       {"x"}},
      {content("Zo\xC3\xAB", "WS01", "x", "Zo\xC3\xAB.zip", "\xff\xfe"),
       "Zo\xC3\xAB <support@localhost>",
       "Corvane Error Logs - WS01 (Zo\xC3\xAB)",
       "text/plain utf-8 quoted-printable",
       {"x"}},
      {content("Ann", "WS01", "x", cyrillic_file, all_bytes()),
       "Ann <support@localhost>",
       "Corvane Error Logs - WS01 (Ann)",
       "text/plain utf-8 7bit",
       {"x"}},
      // Quoted-printable: "=", spaces at a line's end, a line far beyond 998 characters,
      // a lone dot, lone CR and LF as line breaks.
      {content("Ann", "WS01", "a = b  \n.\r" + std::string(1500, 'y') + " \xC3\xA9\r\nFrom here\t",
               "a.zip", "PK"),
       "Ann <support@localhost>",
       "Corvane Error Logs - WS01 (Ann)",
       "text/plain utf-8 quoted-printable",
       {"a = b  ", ".", std::string(1500, 'y') + " \xC3\xA9", "From here\t"}},
      // An ASCII line too long for 7bit.
      {content("Ann", "WS01", std::string(1000, 'z'), "a.zip", "PK"),
       "Ann <support@localhost>",
       "Corvane Error Logs - WS01 (Ann)",
       "text/plain utf-8 quoted-printable",
       {std::string(1000, 'z')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Written w = compose_and_read(c.content);
    const Received& r = w.received;
    EXPECT_EQ(r.header("From"), c.from);
    EXPECT_EQ(r.header("To"), "Corvane Support <support@localhost>");
    EXPECT_EQ(r.header("Subject"), c.subject);
    EXPECT_THAT(r.with_prefix("part "),
                ElementsAre(c.part, "application/zip None base64 " + c.content.attachment_name +
                                        " attachment"));
    std::vector<std::string> body = {"Submitted From: CorvaneLauncher.exe (demo)",
                                     "User: " + c.content.sender_name,
                                     "Machine: " + c.content.machine,
                                     "Bundled Files: 2 (Skipped: 0)",
                                     "",
                                     "Description:"};
    body.insert(body.end(), c.description_lines.begin(), c.description_lines.end());
    body.push_back("");
    EXPECT_THAT(r.with_prefix("body "), ElementsAreArray(body));
    EXPECT_EQ(r.attachment, c.content.attachment);

    EXPECT_TRUE(w.raw.ends_with("\r\n"));
    // The lines keep their CR, which is checked and then removed so that it does not count towards
    // the 78 characters.
    for (std::string line : test::lines_of_text(w.raw)) {
      ASSERT_TRUE(line.ends_with('\r')) << line;  // CR LF line ends only
      line.pop_back();
      EXPECT_LE(line.size(), 78u) << line;
      // Transports may trim white space at line ends.
      EXPECT_FALSE(line.ends_with(' ') || line.ends_with('\t')) << line;
      // Printable ASCII and tabs are all that may appear, so non-ASCII text and the attachment
      // have to be encoded.
      for (unsigned char ch : line) ASSERT_TRUE((ch >= 0x20 && ch < 0x7f) || ch == '\t') << line;
    }
  }
}

// The attachment's name as mail clients look for it: RFC 2231 parameters in the disposition
// (in sections when long), encoded words in the type's name.
TEST(SupportMail, NonAsciiFileNamesAreEncodedParameters) {
  // The non-ASCII letter is two bytes in UTF-8, C3 AB, so it takes two percent escapes in
  // filename*, while the name parameter gets an encoded word.
  Written short_name = compose_and_read(content("Ann", "WS01", "x", "Zo\xC3\xAB.zip", "PK"));
  EXPECT_THAT(short_name.raw, HasSubstr("Content-Disposition: attachment;"
                                        " filename*=utf-8''Zo%C3%AB.zip\r\n"));
  EXPECT_THAT(short_name.raw, HasSubstr("; name=\"=?utf-8?b?Wm/Dqy56aXA=?=\"\r\n"));

  Written long_name = compose_and_read(content(
      "Ann", "WS01", "x", std::string(30, 'a') + "\xC3\xAB" + std::string(30, 'b') + ".zip", "PK"));
  // In one piece the parameter would take 18 + 70 = 88 characters, since the letter's two UTF-8
  // bytes become six. It is therefore split into numbered sections, and the charset stands in the
  // first one.
  EXPECT_THAT(long_name.raw, HasSubstr(" filename*0*=utf-8''aaaa"));
  EXPECT_THAT(long_name.raw, HasSubstr(" filename*1*="));
}

// A domain typed with non-ASCII letters goes in its ASCII form to the relay and in headers.
TEST(SupportMail, NonAsciiDomainInItsAsciiForm) {
  MailContent c = content("Jo", "WS01", "x", "a.zip", "PK");
  c.email =
      "jo@b\xC3\xBC"
      "cher.de";
  auto composed = compose_support_mail(c, kMail);
  ASSERT_TRUE(composed) << composed.error();
  EXPECT_EQ(composed->mail_from, "jo@xn--bcher-kva.de");
  test::TempDir dir;
  test::write_file(dir / "message.eml", composed->message);
  Received r = test::read_received(dir / "message.eml");
  EXPECT_EQ(r.header("From"), "Jo <jo@xn--bcher-kva.de>");
  EXPECT_EQ(r.header("Reply-To"), "Jo <jo@xn--bcher-kva.de>");
  // Entry 1 of the body is the User line. It keeps the domain as typed, since body text, unlike
  // the address headers, is not converted to the ASCII form.
  EXPECT_EQ(r.with_prefix("body ").at(1),
            "User: Jo <jo@b\xC3\xBC"
            "cher.de>");
}

// Every message gets an identifier of its own on the sender's domain, in the form readers
// parse: 128 random bits, then the domain in its ASCII form.
TEST(SupportMail, MessageIdOnTheSendersDomain) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "localhost"},  // sent in the name of the support mailbox
      {"bob", "localhost"},
      {"jo@b\xC3\xBC"
       "cher.de",
       "xn--bcher-kva.de"},
      {"ops@[127.0.0.1]", "[127.0.0.1]"},
      {"a.b+c@Mail.Example.ORG", "Mail.Example.ORG"},
  };
  std::set<std::string> seen;
  for (const auto& [email, domain] : cases) {
    MailContent c = content("Jo", "WS01", "x", "a.zip", "PK");
    c.email = email;
    Written w = compose_and_read(c);
    const auto id = w.received.header("Message-ID");
    ASSERT_TRUE(id) << email;
    const std::string raw_id = w.received.with_prefix("raw Message-ID: ").at(0);
    EXPECT_EQ(*id, raw_id);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(raw_id, m, std::regex("<([0-9a-f]{32})@(.*)>"))) << raw_id;
    EXPECT_EQ(m[2], domain) << email;
    EXPECT_TRUE(seen.insert(m[1]).second) << "repeated " << raw_id;
    EXPECT_TRUE(w.received.header("Date")) << email;
    EXPECT_THAT(w.received.defects(), ElementsAre()) << email;
  }
  // A domain that cannot stand on the right of an identifier is not put there.
  for (const char* address : {"a@[1 2]", "a@[x\\y]", "a@", "a@b..c", "plain"})
    EXPECT_TRUE(new_message_id(address).ends_with("@localhost>")) << address;
  EXPECT_TRUE(new_message_id("a@" + std::string(300, 'x')).ends_with("@localhost>"));
}

}  // namespace
}  // namespace corvane
