#include "support/web_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(file)) return lines;
  std::istringstream in(test::read_file(file));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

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

// A stand-in xdg-open first on PATH writes each address it gets as one line.
class OpenLinks : public testing::Test {
 protected:
  OpenLinks()
      : path_("PATH", (dir_ / "bin").string() + ":" +
                          std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
    write_script(dir_ / "bin/xdg-open", "[ $# -eq 1 ] || echo \"wrong argument count: $#\" >> '" +
                                            record().string() + "'\nprintf '%s\\n' \"$1\" >> '" +
                                            record().string() + "'\n");
  }
  std::filesystem::path record() const { return dir_ / "opened.txt"; }
  std::vector<std::string> opened(std::size_t expected) const {
    test::wait_until([&] { return lines_of(record()).size() >= expected; }, 10s);
    std::this_thread::sleep_for(200ms);  // anything else would have arrived by now
    return lines_of(record());
  }

  TempDir dir_;
  test::ScopedEnv path_;
};

TEST_F(OpenLinks, HandsTheAddressOnUnchanged) {
  const std::string url = "https://portal.test/a b?x=1&y='2'\";$(id)";
  open_link(url);
  EXPECT_EQ(opened(1), std::vector<std::string>{url});
}

TEST_F(OpenLinks, FeedLinksOpenOnlyWebAddresses) {
  for (const char* refused :
       {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "mailto:someone@example.test",
        "smb://host/share", "", "http:/one-slash", " https://leading-blank.test/"}) {
    open_feed_link(refused);
  }
  open_feed_link("HTTPS://News.test/Item?id=1");
  open_feed_link("http://news.test/plain");
  auto seen = opened(2);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"HTTPS://News.test/Item?id=1", "http://news.test/plain"}));
}

TEST(ConnectionTester, StartsInTheInstallDirectoryWithItsArguments) {
  TempDir install;
  start_connection_tester(install.path());  // not installed: nothing happens
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::filesystem::is_empty(install.path()));

  write_script(
      install / "ConnectionTester.exe",
      "out=\"$PWD/run-$$.txt\"\npwd > \"$out.tmp\"\nprintf '%s\\n' \"$@\" >> \"$out.tmp\"\n"
      "mv \"$out.tmp\" \"$out\"\n");
  start_connection_tester(install.path());
  start_connection_tester(install.path());  // a second click, a second tester
  std::vector<std::filesystem::path> runs;
  ASSERT_TRUE(test::wait_until([&] {
    runs.clear();
    for (const auto& e : std::filesystem::directory_iterator(install.path())) {
      if (e.path().extension() == ".txt") runs.push_back(e.path());
    }
    return runs.size() == 2;
  }));
  for (const auto& run : runs) {
    EXPECT_EQ(lines_of(run),
              (std::vector<std::string>{std::filesystem::canonical(install.path()).string(),
                                        "-default", "-interval", "15", "-start"}));
  }
}

}  // namespace
}  // namespace corvane
