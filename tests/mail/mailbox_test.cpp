/*
 * Checks how typed text is split into one display name and one address, and how an address gets
 * its ASCII domain. Both tests are tables: a row holds the input and the expected result, and a
 * loop runs the function over the rows. Rejected input is part of the first table, marked by a
 * name without a value.
 */
#include "support/mail/mailbox.h"

#include <gtest/gtest.h>

#include "support/mail/mail_domain.h"

namespace corvane {
namespace {

struct Case {
  std::string text;
  std::optional<std::string> name;  // none: not exactly one mailbox
  std::string address;
};

TEST(Mailbox, ReadsExactlyOneMailbox) {
  // The accepted rows come first, then the rejected ones. Accepted names have runs of white space
  // folded to one space, comments in parentheses dropped even when nested, and quotes and their
  // backslashes removed: "John \"JJ\" Doe" gives John JJ Doe. The address keeps its own quotes, as
  // in "a b"@x.org. Literals are split after \xBC because a hex escape takes in all hex digits
  // that follow, and the "c" of "cher" is one.
  const std::vector<Case> cases = {
      {"Alice Smith <alice@example.com>", "Alice Smith", "alice@example.com"},
      {"  Alice   Smith  <a@x.org>  ", "Alice Smith", "a@x.org"},
      {"Smith, John <s@localhost>", "Smith, John", "s@localhost"},
      {"a@b.c <a@x.org>", "a@b.c", "a@x.org"},
      {"A.B. <a@x.org>", "A.B.", "a@x.org"},
      {"\xC3\x89lise <support@localhost>", "\xC3\x89lise", "support@localhost"},
      {"John (Support (2nd line)) <a@x.org>", "John", "a@x.org"},
      {"John \"JJ\" Doe <a@x.org>", "John JJ Doe", "a@x.org"},
      {"\"Smith, \\\"J\\\"\" <a@x.org>", "Smith, \"J\"", "a@x.org"},
      {"Tab\there <a@x.org>", "Tab here", "a@x.org"},
      // Line breaks are removed, as unfolding does: they never reach a header.
      {"Eve\nBcc evil <s@localhost>", "EveBcc evil", "s@localhost"},
      {"\"Eve\r\nBcc\" <s@localhost>", "EveBcc", "s@localhost"},
      // What looks like an encoded word stays the text that was typed.
      {"=?utf-8?q?x?= <a@x.org>", "=?utf-8?q?x?=", "a@x.org"},
      {"<a@x.org>", "", "a@x.org"},
      {"support@localhost", "", "support@localhost"},
      {"postmaster", "", "postmaster"},
      {" Alice ", "", "Alice"},  // a local mailbox
      {"Alice <a+tag@x-y.org>", "Alice", "a+tag@x-y.org"},
      {"Alice <\"a b\"@x.org>", "Alice", "\"a b\"@x.org"},
      {"Alice <a@[127.0.0.1]>", "Alice", "a@[127.0.0.1]"},
      {"Alice <j\xC3\xB6rg@b\xC3\xBC"
       "cher.de>",
       "Alice",
       "j\xC3\xB6rg@b\xC3\xBC"
       "cher.de"},

      {"Eve;Mallory <s@localhost>", std::nullopt, ""},
      {"Eve\r\nBcc: evil@example.org <s@localhost>", std::nullopt, ""},
      {"a@x.org, b@x.org", std::nullopt, ""},
      {"Alice <a@x.org>, Bob <b@x.org>", std::nullopt, ""},
      {"Alice <a@x.org> trailing", std::nullopt, ""},
      {"Alice <a@x.org>,", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"Alice <a@x.org", std::nullopt, ""},
      {"A<B <a@x.org>", std::nullopt, ""},
      {"A>B <a@x.org>", std::nullopt, ""},
      {"A\\B <a@x.org>", std::nullopt, ""},
      {"A[B] <a@x.org>", std::nullopt, ""},
      {"A\"B <a@x.org>", std::nullopt, ""},  // the quote never closes
      {"John (Support <a@x.org>", std::nullopt, ""},
      {"Del\x7f <a@x.org>", std::nullopt, ""},
      {"Nul\x01 <a@x.org>", std::nullopt, ""},
      {"\xC3 <a@x.org>", std::nullopt, ""},  // not UTF-8
      {"Alice <bob@>", std::nullopt, ""},
      {"Alice <@x.org>", std::nullopt, ""},
      {"Alice <a@b@c>", std::nullopt, ""},
      {"Alice <a b@x.org>", std::nullopt, ""},
      {"Alice < a@x.org >", std::nullopt, ""},
      {"Alice <a..b@x.org>", std::nullopt, ""},
      {"Alice <.a@x.org>", std::nullopt, ""},
      {"Alice <a.@x.org>", std::nullopt, ""},
      {"Alice <a@x..org>", std::nullopt, ""},
      {"Alice <a@.x.org>", std::nullopt, ""},
      {"Alice <a@x.org.>", std::nullopt, ""},
      {"Alice <a,b@x.org>", std::nullopt, ""},
      {"Alice <a(b)@x.org>", std::nullopt, ""},
      {"Alice <a@[1.2\\.3]>", std::nullopt, ""},
      {"Alice <a@x.org\r\nBcc: e@v.il>", std::nullopt, ""},
      {"Alice <\"a\r\nb\"@x.org>", std::nullopt, ""},
      {"Alice <\"open@x.org>", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto mailbox = parse_mailbox(c.text);
    // Comparing the two has_value() results covers both kinds of row. On a mismatch the message
    // prints what was parsed, which shows how a row that should be rejected was read.
    ASSERT_EQ(mailbox.has_value(), c.name.has_value())
        << (mailbox ? mailbox->display_name + " | " + mailbox->address : "");
    // A rejected row has nothing more to compare, and going on would dereference an empty
    // optional.
    if (!mailbox) continue;
    EXPECT_EQ(mailbox->display_name, *c.name);
    EXPECT_EQ(mailbox->address, c.address);
  }
}

TEST(Mailbox, NonAsciiDomainsInTheirAsciiForm) {
  // Labels are converted one by one, and an ASCII label keeps its case: in the second row ".DE"
  // stays while both names before it become xn-- labels. The part before the @ is left alone, even
  // when it is not ASCII. The row "a@b"@x.org has an @ inside quotes, which must not be taken for
  // the start of the domain.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"jo@b\xC3\xBC"
       "cher.de",
       "jo@xn--bcher-kva.de"},
      {"jo@M\xC3\xBCnchen.B\xC3\xBC"
       "cher.DE",
       "jo@xn--mnchen-3ya.xn--bcher-kva.DE"},
      // The sample of RFC 3492: Chinese (simplified), without basic code points.
      {"a@\xE4\xBB\x96\xE4\xBB\xAC\xE4\xB8\xBA\xE4\xBB\x80\xE4\xB9\x88\xE4\xB8\x8D"
       "\xE8\xAF\xB4\xE4\xB8\xAD\xE6\x96\x87.cn",
       "a@xn--ihqwcrb4cv8a8dqg056pqjye.cn"},
      {"j\xC3\xB6rg@x.org", "j\xC3\xB6rg@x.org"},
      {"\"a@b\"@x.org", "\"a@b\"@x.org"},
      {"a@[127.0.0.1]", "a@[127.0.0.1]"},
      {"postmaster", "postmaster"},
  };
  // The expectation does not stop the loop, so one run reports all rows that differ.
  for (const auto& [address, ascii] : cases) EXPECT_EQ(ascii_mail_address(address), ascii);
}

}  // namespace
}  // namespace corvane
