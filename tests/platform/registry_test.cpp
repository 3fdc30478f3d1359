/*
 * Runs the registry store against real hive files on disk: the tests write through the reg_
 * functions, then check the result by querying it back, by reading the .reg text, or both.
 * XDG_CONFIG_HOME decides where the hives live, so each test points it at a temporary path before
 * its first registry call. One test goes the other way and seeds hive files by hand to check what
 * the parser accepts. The concurrency test restarts this test program as child processes, which
 * run the writer mode registered here and share one hive file with the parent's own threads.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "platform/child_modes.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Member order matters: config must exist before xdg takes its path, and on destruction xdg goes
// first, while the directory it names is still there.
struct Store {
  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  // Takes the full root name, not a Hive: "HKEY_CURRENT_USER" gives
  // corvane/registry/HKEY_CURRENT_USER.reg under the temporary directory.
  fs::path file(const char* hive) const {
    return config / "corvane" / "registry" / (std::string(hive) + ".reg");
  }
};

// Holds no root name, since the Hive argument supplies it. The doubled backslashes are C++
// escapes; the path itself has single ones.
const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane";

TEST(Registry, WritesRegExportTextAndReadsItBackWithTypes) {
  Store store;
  // An empty value name means the key's default value, which the file spells as @ without quotes.
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser,
                            "Software\\Classes\\KESTA.Corvane.Document\\shell\\open\\command", "",
                            std::string("\"/home/u/Corvane/Corvane.exe\" \"%1\"")));
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, kUninstall, "InstallLocation",
                            std::string("C:\\Corvane\\")));
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, kUninstall, "NoModify", std::uint32_t{1}));
  // Above the signed 32-bit range, so a signed conversion on the way out or back would show.
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, kUninstall, "Size", std::uint32_t{0xFFFFFFFE}));
  // Ten tells hexadecimal from decimal in the file: it must appear as 0000000a.
  ASSERT_TRUE(reg_set_value(Hive::LocalMachine,
                            "Software\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322", "Install",
                            std::uint32_t{10}));

  EXPECT_EQ(
      test::read_file(store.file("HKEY_CURRENT_USER")),
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_CURRENT_USER]\n\n"
      "[HKEY_CURRENT_USER\\Software]\n\n"
      "[HKEY_CURRENT_USER\\Software\\Classes]\n\n"
      "[HKEY_CURRENT_USER\\Software\\Classes\\KESTA.Corvane.Document]\n\n"
      "[HKEY_CURRENT_USER\\Software\\Classes\\KESTA.Corvane.Document\\shell]\n\n"
      "[HKEY_CURRENT_USER\\Software\\Classes\\KESTA.Corvane.Document\\shell\\open]\n\n"
      "[HKEY_CURRENT_USER\\Software\\Classes\\KESTA.Corvane.Document\\shell\\open\\command]\n"
      "@=\"\\\"/home/u/Corvane/Corvane.exe\\\" \\\"%1\\\"\"\n\n"
      "[HKEY_CURRENT_USER\\Software\\Microsoft]\n\n"
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows]\n\n"
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion]\n\n"
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall]\n\n"
      "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane]\n"
      "\"InstallLocation\"=\"C:\\\\Corvane\\\\\"\n"
      "\"NoModify\"=dword:00000001\n"
      "\"Size\"=dword:fffffffe\n\n");
  EXPECT_NE(
      test::read_file(store.file("HKEY_LOCAL_MACHINE"))
          .find("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322]\n"
                "\"Install\"=dword:0000000a\n"),
      std::string::npos);

  EXPECT_EQ(reg_query_value(Hive::CurrentUser, kUninstall, "InstallLocation"),
            RegValue(std::string("C:\\Corvane\\")));
  EXPECT_EQ(reg_query_value(Hive::CurrentUser, kUninstall, "NoModify"), RegValue(std::uint32_t{1}));
  EXPECT_EQ(reg_query_value(Hive::CurrentUser, kUninstall, "Size"),
            RegValue(std::uint32_t{0xFFFFFFFE}));
  // Written as "Software" and "Install" but queried as "SOFTWARE" and "install": neither the key
  // path nor the value name is case-sensitive.
  EXPECT_EQ(reg_query_value(Hive::LocalMachine,
                            "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322", "install"),
            RegValue(std::uint32_t{10}));
  // The hives are separate.
  EXPECT_FALSE(reg_query_value(
      Hive::CurrentUser, "Software\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322", "Install"));
  // A missing value in an existing key and a missing key both give an empty result.
  EXPECT_FALSE(reg_query_value(Hive::CurrentUser, kUninstall, "Missing"));
  EXPECT_FALSE(reg_query_value(Hive::CurrentUser, "Software\\Nowhere", "X"));
}

TEST(Registry, KeysAndNamesIgnoreCaseAndKeepTheirFirstSpelling) {
  Store store;
  ASSERT_TRUE(reg_create_key(Hive::CurrentUser, "Software\\Classes\\.ics"));
  // Different case and a trailing backslash still name the key created above, so this adds a
  // default value to .ics instead of making a second key.
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, "SOFTWARE\\classes\\.ICS\\", "", std::string("A")));
  ASSERT_TRUE(
      reg_set_value(Hive::CurrentUser, "software\\Classes\\.eml", "Name", std::string("1")));
  // The second write replaces both data and type, from the string "1" to the dword 2, while the
  // name keeps its first spelling, "Name".
  ASSERT_TRUE(
      reg_set_value(Hive::CurrentUser, "software\\Classes\\.eml", "NAME", std::uint32_t{2}));

  // Names come back sorted and without their parent path: .ics was created first, yet .eml is
  // listed before it.
  EXPECT_EQ(reg_subkeys(Hive::CurrentUser, "software\\CLASSES"),
            (std::vector<std::string>{".eml", ".ics"}));
  // An empty path stands for the hive's root. One entry here shows that all three spellings of
  // "Software" ended up in the same key.
  EXPECT_EQ(reg_subkeys(Hive::CurrentUser, ""), (std::vector<std::string>{"Software"}));
  EXPECT_TRUE(reg_key_exists(Hive::CurrentUser, "Software\\Classes\\.ics"));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, "Software\\Classes\\.vcf"));
  EXPECT_EQ(reg_query_value(Hive::CurrentUser, "Software\\Classes\\.ics", ""),
            RegValue(std::string("A")));
  EXPECT_EQ(reg_query_value(Hive::CurrentUser, "Software\\Classes\\.eml", "name"),
            RegValue(std::uint32_t{2}));
  auto text = test::read_file(store.file("HKEY_CURRENT_USER"));
  // The default value must follow the header directly, with the header still spelled .ics and not
  // .ICS.
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Classes\\.ics]\n@=\"A\"\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"Name\"=dword:00000002\n"), std::string::npos) << text;
}

TEST(Registry, DeletesValuesAndTrees) {
  Store store;
  const char* base = "Software\\Microsoft\\Windows\\CurrentVersion";
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, std::string(base) + "\\Uninstall\\Corvane", "A",
                            std::uint32_t{1}));
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, std::string(base) + "\\Uninstall\\Corvane\\Sub", "B",
                            std::uint32_t{2}));
  // Shares the prefix "Corvane" with the key deleted below, so a tree delete that compared bare
  // text prefixes would take it too.
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, std::string(base) + "\\Uninstall\\CorvaneOther", "C",
                            std::uint32_t{3}));
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, std::string(base) + "\\Run", "CorvaneLauncher",
                            std::string("x")));
  ASSERT_TRUE(
      reg_set_value(Hive::CurrentUser, std::string(base) + "\\Run", "Other", std::string("y")));

  // Deleting ignores case as well, in both the key and the value name.
  ASSERT_TRUE(reg_delete_value(Hive::CurrentUser, std::string(base) + "\\run", "corvanelauncher"));
  EXPECT_FALSE(reg_query_value(Hive::CurrentUser, std::string(base) + "\\Run", "CorvaneLauncher"));
  EXPECT_TRUE(reg_query_value(Hive::CurrentUser, std::string(base) + "\\Run", "Other"));
  // Deleting a value that is already gone is an error, not a silent success; callers that don't
  // mind must ignore it themselves.
  auto again = reg_delete_value(Hive::CurrentUser, std::string(base) + "\\Run", "CorvaneLauncher");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(reg_delete_value(Hive::CurrentUser, "Software\\Missing", "X"));

  // Takes the key with its values and everything below it, here Sub.
  ASSERT_TRUE(reg_delete_tree(Hive::CurrentUser, std::string(base) + "\\UNINSTALL\\Corvane"));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, std::string(base) + "\\Uninstall\\Corvane"));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, std::string(base) + "\\Uninstall\\Corvane\\Sub"));
  // A sibling whose name merely starts the same stays.
  EXPECT_EQ(
      reg_query_value(Hive::CurrentUser, std::string(base) + "\\Uninstall\\CorvaneOther", "C"),
      RegValue(std::uint32_t{3}));
  // As with values, a tree that no longer exists is reported as a failure.
  EXPECT_FALSE(reg_delete_tree(Hive::CurrentUser, std::string(base) + "\\Uninstall\\Corvane"));
}

TEST(Registry, ReadsFilesWrittenByHand) {
  Store store;
  // Covers what an editor may leave in a file: a byte order mark, CRLF line ends, a comment,
  // spaces around "=" and after the value, an upper-case DWORD, and a hex list continued after a
  // backslash. The last string is split in two because the \xA9 escape would otherwise swallow the
  // "fa" of "faut" as further hex digits.
  test::write_file(store.file("HKEY_CURRENT_USER"),
                   "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
                   "; seeded by a test\r\n"
                   "[HKEY_CURRENT_USER\\Software\\Test]\r\n"
                   "\"Spaced\" = \"a \\\"quoted\\\" \\\\ text\"  \r\n"
                   "\"Upper\"=DWORD:0000FFFF\r\n"
                   "\"Le\"=hex(4):0a,00,00,00\r\n"
                   "\"Be\"=hex(5):00,00,01,02\r\n"
                   "\"Utf16\"=hex(1):48,00,e9,00,\\\r\n"
                   "  00,00\r\n"
                   "\"Multi\"=hex(7):61,00,00,00,00,00\r\n"
                   "\"Gone\"=\"x\"\r\n"
                   "\"Gone\"=-\r\n"
                   "@=\"d\xC3\xA9"
                   "faut\"\r\n"
                   "[HKCU\\Software\\Short]\r\n"
                   "\"V\"=\"1\"\r\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\WrongHive]\r\n"
                   "\"W\"=\"1\"\r\n"
                   "[HKEY_CURRENT_USER\\Software\\Removed\\Deep]\r\n"
                   "[-HKEY_CURRENT_USER\\Software\\Removed]\r\n");
  // Each row is one query against the seeded file. The byte lists decode by type: hex(4) is
  // little-endian, so 0a,00,00,00 is 10; hex(5) is big-endian, so 00,00,01,02 is 0x102; hex(1) is
  // UTF-16 text, so 48,00,e9,00 is "Hé" once the closing zero pair is dropped.
  struct Case {
    const char* key;
    const char* name;
    // Empty when the query must find nothing: a type that RegValue isn't given here (hex(7)), a
    // value removed by a later "=-" line, or a section naming another hive's root.
    std::optional<RegValue> value;
  } cases[] = {
      {"Software\\Test", "Spaced", RegValue(std::string("a \"quoted\" \\ text"))},
      {"Software\\Test", "Upper", RegValue(std::uint32_t{0xFFFF})},
      {"Software\\Test", "Le", RegValue(std::uint32_t{10})},
      {"Software\\Test", "Be", RegValue(std::uint32_t{0x102})},
      {"Software\\Test", "Utf16", RegValue(std::string("H\xC3\xA9"))},
      {"Software\\Test", "Multi", std::nullopt},
      {"Software\\Test", "Gone", std::nullopt},
      {"Software\\Test", "",
       RegValue(std::string("d\xC3\xA9"
                            "faut"))},
      {"Software\\Short", "V", RegValue(std::string("1"))},
      {"Software\\WrongHive", "W", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reg_query_value(Hive::CurrentUser, c.key, c.name), c.value) << c.key << " " << c.name;
  // The "[-...]" line removes the key together with Deep, which the line before it had created.
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, "Software\\Removed"));

  // A rewrite keeps what it does not understand.
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, "Software\\Test", "New", std::uint32_t{1}));
  // The pattern ends in a bare \n, so it also shows that the rewrite turned the CRLF line ends
  // into LF.
  EXPECT_NE(
      test::read_file(store.file("HKEY_CURRENT_USER")).find("\"Multi\"=hex(7):61,00,00,00,00,00\n"),
      std::string::npos);
  EXPECT_EQ(reg_query_value(Hive::CurrentUser, "Software\\Test", "Utf16"),
            RegValue(std::string("H\xC3\xA9")));

  // An export saved as UTF-16 with its byte order mark.
  std::string utf16 = "\xFF\xFE";
  // Widens each character to two bytes, low byte first, to match the FF FE mark. This works
  // because the text is pure ASCII.
  for (char c : std::string("Windows Registry Editor Version "
                            "5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n\"N\"=\"v\"\r\n")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  test::write_file(store.file("HKEY_LOCAL_MACHINE"), utf16);
  EXPECT_EQ(reg_query_value(Hive::LocalMachine, "K", "N"), RegValue(std::string("v")));
}

TEST(Registry, TextWithLineBreaksCannotAddKeys) {
  Store store;
  // Written out raw, the line break would end the string, and the rest would be parsed as a new
  // key with a value of its own.
  std::string tricky = "line\n[HKEY_CURRENT_USER\\Injected]\r\n\"Evil\"=\"1\"";
  ASSERT_TRUE(reg_set_value(Hive::CurrentUser, "Software\\Test", "Path", tricky));
  EXPECT_EQ(reg_query_value(Hive::CurrentUser, "Software\\Test", "Path"), RegValue(tricky));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, "Injected"));
  // Line breaks are kept in string data but refused in key paths and value names.
  EXPECT_FALSE(
      reg_set_value(Hive::CurrentUser, "Software\\Bad\n[HKEY_CURRENT_USER\\X", "", std::string()));
  EXPECT_FALSE(reg_set_value(Hive::CurrentUser, "Software\\Test", "a\nb", std::string()));
}

TEST(Registry, FailsWhenTheStoreCannotBeWritten) {
  TempDir dir;
  test::write_file(dir / "not-a-dir", "");
  // A regular file stands where the directory should be, so nothing can be created beneath it,
  // whatever rights the test runs with.
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "not-a-dir").string());
  auto r = reg_set_value(Hive::CurrentUser, "Software\\Test", "A", std::uint32_t{1});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos);
  EXPECT_FALSE(reg_query_value(Hive::CurrentUser, "Software\\Test", "A"));
}

// Built at namespace scope, so the mode is registered before main runs. Arguments are the name
// prefix and the count: "w0" and "30" write w0-0 to w0-29. The first failed write ends the child
// with exit code 1, which the parent sees in wait().
const test::RegisterChildMode writer_mode("reg-writer", [](const std::vector<std::string>& args) {
  int count = std::stoi(args.at(1));
  for (int i = 0; i < count; ++i) {
    auto name = args.at(0) + "-" + std::to_string(i);
    if (!reg_set_value(Hive::CurrentUser, "Software\\Shared", name, std::uint32_t(i))) return 1;
  }
  return 0;
});

TEST(Registry, ProcessesWritingAtOnceLoseNothing) {
  Store store;
  ScopedEnv child_env("CORVANE_PLATFORM_CHILD", "1");
  // Four processes and two threads with 30 values each make 180 values in one key. An update that
  // wasn't locked from its read to its write would drop some of them.
  constexpr int kWriters = 4, kValues = 30;
  std::vector<ChildProcess> children;
  // All children are started before any is waited for, so that their writes overlap.
  for (int w = 0; w < kWriters; ++w) {
    ChildOptions options;
    options.program = test::self_executable();
    options.arguments = {"reg-writer", "w" + std::to_string(w), std::to_string(kValues)};
    auto child = start_child(options);
    ASSERT_TRUE(child) << child.error().message;
    children.push_back(std::move(*child));
  }
  // This process writes too, from two threads of its own.
  auto local = [](const char* prefix) {
    for (int i = 0; i < kValues; ++i)
      EXPECT_TRUE(reg_set_value(Hive::CurrentUser, "Software\\Shared", prefix + std::to_string(i),
                                std::uint32_t(i)));
  };
  std::thread t1(local, "t1-"), t2(local, "t2-");
  t1.join();
  t2.join();
  // Must come before the queries: only a child that has exited with 0 has written all its values.
  for (auto& c : children) EXPECT_EQ(c.wait(), 0u);
  // The w prefixes are listed by hand and have to match kWriters.
  for (const std::string prefix : {"w0-", "w1-", "w2-", "w3-", "t1-", "t2-"})
    for (int i = 0; i < kValues; ++i)
      EXPECT_EQ(reg_query_value(Hive::CurrentUser, "Software\\Shared", prefix + std::to_string(i)),
                RegValue(std::uint32_t(i)))
          << prefix << i;
  // No temporary files are left behind.
  int files = 0;
  // The name "x" serves only to reach the directory; no such hive is needed.
  for (const auto& e : fs::directory_iterator(store.file("x").parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2);  // the hive file and its lock file
}

}  // namespace
}  // namespace corvane
