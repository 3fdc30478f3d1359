// The pure rules of the update library: paths from the service, the configuration, ids,
// versions, texts, and the service's comparison of inventories.
#include <gtest/gtest.h>

#include <algorithm>

#include "autoupdate/client_id.h"
#include "autoupdate/configuration.h"
#include "autoupdate/file_information.h"
#include "autoupdate/path_rule.h"
#include "autoupdate/text_util.h"
#include "autoupdate/update_service_base.h"
#include "helper_fixtures.h"
#include "platform/system.h"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Sends each path through resolve_in_root for writing. An allowed path must come back below the
// root with its parent directory in place, and a refused one must carry kOutsideRootMessage. Slash
// and backslash both part the components, whatever the platform, because the service may use
// either.
TEST(PathRule, RefusesEveryWayOutOfTheRoot) {
  TempDir dir;
  fs::path root = dir.path().string() + "/";
  struct Case {
    std::string path;
    bool allowed;
  };
  // A dot component is refused even where the path would stay inside: ".\x.dll" names a file in
  // the root and "sub\.." the root itself. The last entry passes its length of 14, because a plain
  // literal would end at the NUL and turn into "x.dll", which is allowed.
  const Case cases[] = {
      {"Client.dll", true},
      {"sub/dir\\Tool.exe", true},
      {"\\Client.dll", true},  // a leading separator is dropped
      {"a\\\\b.dll", true},    // empty components collapse
      {"..\\Client.dll", false},
      {"sub/../../x.dll", false},
      {"sub\\..", false},
      {".\\x.dll", false},
      {"C:\\Windows\\x.dll", false},
      {"c:x.dll", false},
      {"\\\\server\\share\\x.dll", false},
      {"//server/share/x.dll", false},
      {"", false},
      {"   ", false},
      {"\\", false},
      {std::string("x.dll\0/../../y", 14), false},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_in_root(root, c.path, PathUse::Write);
    EXPECT_EQ(resolved.has_value(), c.allowed) << '"' << c.path << '"';
    if (c.allowed) {
      // Joining an empty name adds the trailing separator, so a sibling directory whose name
      // merely begins like the root's would not pass as inside it.
      EXPECT_TRUE(resolved->string().starts_with((dir.path() / "").string())) << resolved->string();
      // The test creates neither "sub" nor "sub/dir", so resolving for writing has to create the
      // missing directories itself.
      EXPECT_TRUE(fs::is_directory(resolved->parent_path()));
    } else {
      EXPECT_EQ(resolved.error(), kOutsideRootMessage) << '"' << c.path << '"';
    }
  }
  EXPECT_EQ(resolve_in_root(root, "sub/dir\\Tool.exe", PathUse::Write)->string(),
            (dir.path() / "sub" / "dir" / "Tool.exe").string());
  // The service's names are UTF-8 whatever the system's code page.
  const std::string name = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.dic";
  auto named = resolve_in_root(root, "data\\" + name, PathUse::Write);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, dir.path() / "data" / test::utf8_path(name));
  EXPECT_EQ(path_text(named->filename()), name);
  // The path is a good one here, so the blank root alone causes the refusal, and it has a message
  // of its own.
  EXPECT_EQ(resolve_in_root("  ", "x.dll", PathUse::Write).error(),
            "Root directory cannot be empty.");
}

TEST(PathRule, ReadingNeedsAnExistingFile) {
  TempDir dir;
  auto missing = resolve_in_root(dir.path(), "gone.dll", PathUse::Read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Unable to locate file '" + (dir.path() / "gone.dll").string() + "'");
  test::write_file(dir / "here.dll", "x");
  // One success is enough. On a file system that tells case apart "HERE.dll" may be missing, and
  // then the exact spelling has to be found.
  EXPECT_TRUE(resolve_in_root(dir.path(), "HERE.dll", PathUse::Read) ||
              resolve_in_root(dir.path(), "here.dll", PathUse::Read));
}

// Keys match without regard to case and the last token wins, so "second" replaces "first". URLs
// gather in document order, those from the settings before those built from the hosts.
TEST(Configuration, TokenAndUrlsFromSettingsAndServiceDirectory) {
  auto config = parse_helper_configuration(R"(<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <appSettings>
    <add key="AutoUpdateToken" value="first"/>
    <add key="autoupdateurl" value="tcp://one:1/AutoUpdate.rem"/>
    <add key="AutoUpdateURL" value=""/>
    <add key="AUTOUPDATETOKEN" value="second"/>
    <add key="AutoUpdateURL" value="TCP://ONE:1/autoupdate.rem"/>
  </appSettings>
  <kesta.corvane.servicedirectory>
    <hosts>
      <host address=" two.example " port=" 4902 "/>
      <host protocol=" tcp " address="three" port="7"/>
      <host address="no-port"/>
      <host protocol="gtcp" address="" port=""/>
      <host address="two.example" port="4902" protocol="GTCP"/>
    </hosts>
  </kesta.corvane.servicedirectory>
</configuration>)");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->token, "second");
  EXPECT_EQ(config->urls,
            (std::vector<std::string>{"tcp://one:1/AutoUpdate.rem",
                                      "gtcp://two.example:4902/AutoUpdate.rem",
                                      "tcp://three:7/AutoUpdate.rem", "gtcp://:/AutoUpdate.rem"}));
}

TEST(Configuration, MissingEmptyAndBrokenDocuments) {
  auto empty_token = parse_helper_configuration(
      R"(<configuration><appSettings><add key="AutoUpdateToken" value="x"/>)"
      R"(<add key="AutoUpdateToken" value=""/></appSettings></configuration>)");
  ASSERT_TRUE(empty_token);
  // A later empty token clears the earlier "x" instead of being passed over, so the result is no
  // token at all.
  EXPECT_FALSE(empty_token->token);
  EXPECT_TRUE(empty_token->urls.empty());
  // Only the path from the document's own root counts.
  auto elsewhere = parse_helper_configuration(
      R"(<other><appSettings><add key="AutoUpdateToken" value="x"/></appSettings></other>)");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->token);
  auto broken = parse_helper_configuration("<configuration><appSettings></configuration>");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
  // No entity from outside the file is ever fetched or expanded.
  TempDir dir;
  test::write_file(dir / "secret", "leaked");
  auto external = parse_helper_configuration(
      "<!DOCTYPE configuration [<!ENTITY s SYSTEM \"file://" + (dir / "secret").string() +
      "\">]><configuration><appSettings><add key=\"AutoUpdateToken\" value=\"&s;\"/>"
      "</appSettings></configuration>");
  // Two outcomes are fine: the parser refuses the document, or it reads it and the token is
  // something other than the file's content.
  EXPECT_TRUE(!external || external->token != "leaked");
}

TEST(ClientId, DotNetByteOrderAndAFilePersisted) {
  GuidBytes bytes{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  // The first three groups are stored with their low byte first: 33 22 11 00 reads 00112233, 55 44
  // reads 4455 and 77 66 reads 6677. The remaining eight bytes keep their order.
  EXPECT_EQ(format_guid(bytes), "00112233-4455-6677-8899-aabbccddeeff");

  TempDir dir;
  fs::path file = dir / "Corvane.exe.guid";
  auto first = obtain_client_id(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::file_size(file), 16u);
  EXPECT_EQ(obtain_client_id(file), first);
  // Index 14 is the first digit of the third group: eight digits, a dash, four digits and another
  // dash come before it.
  EXPECT_EQ((*first)[14], '4');  // a random (version 4) GUID
  test::write_file(file, std::string(reinterpret_cast<const char*>(bytes.data()), 16) + "extra");
  // Bytes after the sixteenth are ignored, while a file with fewer than sixteen gives no id rather
  // than a new one. An id that cannot be stored, as in a missing directory, is not handed out
  // either.
  EXPECT_EQ(obtain_client_id(file), "00112233-4455-6677-8899-aabbccddeeff");
  test::write_file(file, "short");
  EXPECT_FALSE(obtain_client_id(file));
  EXPECT_FALSE(obtain_client_id(dir / "no-such-dir" / "x.guid"));
}

TEST(Texts, KilobytesAndDates) {
  // Kilobytes are cut down to whole ones before the ".0" is added: 1023 bytes give "0.0", and the
  // 1023 spare bytes in the last entry do not show. Thousands are grouped with commas.
  const std::pair<long long, const char*> kb[] = {{0, "0.0"},
                                                  {1023, "0.0"},
                                                  {1024, "1.0"},
                                                  {131072, "128.0"},
                                                  {1024LL * 999, "999.0"},
                                                  {1024LL * 1000, "1,000.0"},
                                                  {1024LL * 1234567 + 1023, "1,234,567.0"}};
  for (auto [bytes, text] : kb) EXPECT_EQ(format_kilobytes(bytes), text) << bytes;

  // 2026-12-22 13:05:09 UTC and midnight.
  EXPECT_EQ(format_dotnet_date_time({639335415090000000LL}), "12/22/2026 1:05:09 PM");
  // Ticks are 100 ns each. The two values differ by 471090000000 ticks, which is 47109 seconds, or
  // 13 hours, 5 minutes and 9 seconds. Hour 0 is written as 12 AM.
  EXPECT_EQ(format_dotnet_date_time({639334944000000000LL}), "12/22/2026 12:00:00 AM");
  FileInformation versioned{"A.dll", "1.2.3.4", {}};
  EXPECT_EQ(to_text(versioned), "A.dll 1.2.3.4");
  FileInformation plain{"words.dic", std::nullopt, {639335415090000000LL}};
  EXPECT_EQ(to_text(plain), "words.dic (12/22/2026 1:05:09 PM)");
}

TEST(FileVersion, FirstBlockWinsAndATruncatedOneCountsAsNone) {
  TempDir dir;
  // The block straddles the 1 MiB read boundary.
  std::string image =
      test::versioned_image(2, 7, 11, 65535, (1 << 20) - 5) + test::versioned_image(9, 9, 9, 9);
  test::write_file(dir / "Big.dll", image);
  auto version = read_file_version(dir / "Big.dll");
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, (std::array<std::uint16_t, 4>{2, 7, 11, 65535}));
  // Only the first 312 bytes are kept, so the version block breaks off before its end. The reader
  // must report no version instead of numbers put together from half a block.
  std::string cut = test::versioned_image(1, 0, 0, 0).substr(0, 300 + 12);
  test::write_file(dir / "Cut.dll", cut);
  EXPECT_FALSE(read_file_version(dir / "Cut.dll"));

  auto described = describe_file(dir.path(), "Big.dll");
  ASSERT_TRUE(described);
  EXPECT_EQ(described->version, "2.7.11.65535");
  test::write_file(dir / "Plain.exe", "#!/bin/sh\n");
  EXPECT_FALSE(describe_file(dir.path(), "Plain.exe")->version);
  // The bytes hold a proper version block, but the .dic extension decides: such a file is
  // described without a version and is compared by its time.
  test::write_file(dir / "Notes.dic", test::versioned_image(1, 0, 0, 0));
  EXPECT_FALSE(describe_file(dir.path(), "Notes.dic")->version);
}

TEST(Inventory, OnlyUpdateFilesDirectlyInTheRoot) {
  TempDir dir;
  // Five of these names are update files. The extension is matched without regard to case, yet
  // "b.DLL" keeps its spelling. The text file, the name without extension, the cache and the id
  // file are left out, as are "sub/g.dll" below and the directory named "h.dll".
  for (const char* name : {"b.DLL", "a.exe", "c.config", "d.eas", "e.dic", "f.txt", "noext",
                           "_AutoUpdateCache.dat", "Corvane.exe.guid"}) {
    test::write_file(dir / name, "x");
  }
  test::write_file(dir / "sub" / "g.dll", "x");
  fs::create_directory(dir / "h.dll");
  std::vector<std::string> names;
  for (const auto& f : scan_inventory(dir.path())) names.push_back(f.relative_path);
  EXPECT_EQ(names, (std::vector<std::string>{"a.exe", "b.DLL", "c.config", "d.eas", "e.dic"}));
}

// Names beyond ASCII, in a root named so too: each is described and keeps its UTF-8 name (on
// Windows a name outside the ANSI code page used to drop out).
TEST(Inventory, NamesBeyondAscii) {
  TempDir dir;
  const fs::path root = dir / test::utf8_path("Zoë Ünal Corvane");
  const std::vector<std::string> names = {"Café-Карта-日本.eas", "Ünal-\U0001F5FA.dic", "Сервис.dll"};
  for (const auto& name : names) test::write_file(root / test::utf8_path(name), "x");
  std::vector<std::string> found;
  for (const auto& f : scan_inventory(root)) found.push_back(f.relative_path);
  // Strings compare by unsigned bytes, so the expected order is "Café" (0x43), "Ünal" (0xC3), then
  // "Сервис" (0xD0). The scan has to return its names in this order whatever the directory listing
  // gives.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(found, sorted);
}

TEST(CompareInventories, DeletesThenDownloadsByVersionOrTime) {
  auto file = [](std::string path, std::optional<std::string> version, std::int64_t ticks) {
    return FileInformation{std::move(path), std::move(version), {ticks}};
  };
  FileInformationCollection client = {
      file("Old.dll", "1.0.0.0", 5),       file("Same.dll", "1.0.0.0", 1),
      file("Newer.dll", "1.0.0.0", 1),     file("words.DIC", std::nullopt, 10),
      file("fresh.eas", std::nullopt, 10), file("Corvane.exe.config", std::nullopt, 1),
      file("Gone.exe", std::nullopt, 1)};
  FileInformationCollection server = {
      file("same.dll", "1.0.0.0", 99), file("Newer.dll", "1.0.0.10", 0),
      file("words.dic", std::nullopt, 11), file("fresh.eas", std::nullopt, 10),
      file("Added.exe", "3.0.0.0", 0)};
  // Exempts a client file from deletion: "Corvane.exe.config" is unknown to the server and still
  // gets no "del" entry.
  auto keep = [](const FileInformation& f) { return file_extension(f) == ".config"; };
  auto describe = [](const UpdateInstructionCollection& list) {
    std::vector<std::string> out;
    for (const auto& i : list) {
      out.push_back((i.command == AutoUpdateCommands::Delete ? "del " : "get ") +
                    i.file_info->relative_path);
    }
    return out;
  };
  EXPECT_EQ(describe(compare_inventories(client, server, false, keep)),
            (std::vector<std::string>{"del Old.dll", "del Gone.exe", "get Newer.dll",
                                      "get words.dic", "get Added.exe"}));
  // With the third argument true, each server file is fetched even when it is current, while the
  // deletes stay the same.
  EXPECT_EQ(
      describe(compare_inventories(client, server, true, keep)),
      (std::vector<std::string>{"del Old.dll", "del Gone.exe", "get same.dll", "get Newer.dll",
                                "get words.dic", "get fresh.eas", "get Added.exe"}));
}

}  // namespace
}  // namespace corvane::updates
