#include "support/links/web_links.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "settings.h"
#include "support/test_basics.h"

namespace corvane {
namespace {

using test::TempDir;

// Gives the file the owner's execute right; without it the script could not be started as a
// program.
void write_script(const std::filesystem::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(WebLinks, Table) {
  const auto links = web_links();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].caption, "Open Corvaweb");
  EXPECT_EQ(links[0].icon, "icon_web");
  EXPECT_EQ(links[0].url, std::string("https://") + settings::portal_host);
  EXPECT_EQ(links[1].caption, "Webmail");
  EXPECT_EQ(links[1].icon, "icon_mail");
  EXPECT_EQ(links[1].url, std::string("https://") + settings::webmail_host + "/pages/mail");
  EXPECT_EQ(links[2].caption, "Desktop Guide");
  EXPECT_EQ(links[2].icon, "icon_guide");
  EXPECT_EQ(links[2].url, std::string("https://") + settings::guide_host + "/guide/");
}

// A stand-in xdg-open first on PATH records the arguments it gets, one a line, in a file
// that appears whole once it has them all.
class OpenLinks : public testing::Test {
 protected:
  // path_ is built from dir_, which works because dir_ is declared before it. The old PATH is kept
  // at the end so that the script still finds mv.
  OpenLinks()
      : path_("PATH", (dir_ / "bin").string() + ":" +
                          std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
    write_script(dir_ / "bin/xdg-open", "printf '%s\\n' \"$@\" > '" + record().string() +
                                            ".tmp'\nmv '" + record().string() + ".tmp' '" +
                                            record().string() + "'\n");
  }
  std::filesystem::path record() const { return dir_ / "opened.txt"; }

  TempDir dir_;
  test::ScopedEnv path_;
};

TEST_F(OpenLinks, HandsTheAddressOnUnchangedAsTheOnlyArgument) {
  // Blank, ampersand, both quotes and a command substitution: a shell on the way would split or
  // run parts of this. One recorded line equal to the input proves that none was involved.
  const std::string url = "https://portal.test/a b?x=1&y='2'\";$(id)";
  open_link(url);
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(record()); }));
  EXPECT_EQ(test::read_lines(record()), std::vector<std::string>{url});
}

TEST(FeedLinks, OnlyWebAddressesAreOpened) {
  std::vector<std::string> opened;
  const LinkOpener record = [&](std::string_view url) { opened.emplace_back(url); };
  // Local files, other schemes, an empty text and near misses. "http:/one-slash" lacks the second
  // slash, and a leading blank is not trimmed away before the check.
  for (const char* refused :
       {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "mailto:someone@example.test",
        "smb://host/share", "", "http:/one-slash", " https://leading-blank.test/"}) {
    open_feed_link(refused, record);
  }
  EXPECT_TRUE(opened.empty());
  // The scheme is matched in any letter case, but the address is handed on as written, not
  // lowercased.
  open_feed_link("HTTPS://News.test/Item?id=1", record);
  open_feed_link("http://news.test/plain", record);
  EXPECT_EQ(opened,
            (std::vector<std::string>{"HTTPS://News.test/Item?id=1", "http://news.test/plain"}));
}

TEST(ConnectionTester, StartsInTheInstallDirectoryWithItsArguments) {
  TempDir install;
  start_connection_tester(install.path());  // not installed: nothing happens
  EXPECT_TRUE(std::filesystem::is_empty(install.path()));

  // The file name holds the process number, so two testers leave two files. It is created in the
  // working directory, with that directory as its first line and the arguments after it.
  write_script(
      install / "ConnectionTester.exe",
      "out=\"$PWD/run-$$.txt\"\npwd > \"$out.tmp\"\nprintf '%s\\n' \"$@\" >> \"$out.tmp\"\n"
      "mv \"$out.tmp\" \"$out\"\n");
  start_connection_tester(install.path());
  start_connection_tester(install.path());  // a second click, a second tester
  std::vector<std::filesystem::path> runs;
  ASSERT_TRUE(test::wait_until([&] {
    // Each poll lists the directory afresh; without clearing, files seen by an earlier poll would
    // be counted again.
    runs.clear();
    for (const auto& e : std::filesystem::directory_iterator(install.path())) {
      if (e.path().extension() == ".txt") runs.push_back(e.path());
    }
    return runs.size() == 2;
  }));
  for (const auto& run : runs) {
    // The path is made canonical because the temporary directory may be reached through a link,
    // while the script reports the resolved one.
    EXPECT_EQ(test::read_lines(run),
              (std::vector<std::string>{std::filesystem::canonical(install.path()).string(),
                                        "-default", "-interval", "15", "-start"}));
  }
}

}  // namespace
}  // namespace corvane
