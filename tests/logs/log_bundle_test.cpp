/*
 * Builds small install, temporary and preference folders, bundles them and reads the zip back
 * through a Python script, so the archive is judged by a separate reader. Fixture supplies the
 * folders and a fixed environment, write_aged decides the order in which files are taken, and
 * entry_names and zip_entry give the entries' names and contents. Some tests call candidate
 * collection, archive naming or the host parser directly instead of going through bundle_logs.
 * Expected texts are compared byte for byte, with CRLF line ends in the summary.
 */
#include "support/logs/log_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string zip_report = CORVANE_SOURCE_DIR "/tests/logs/zip_report.py";

// The folder paths are initialised from root, so root must stay declared before them.
struct Fixture {
  TempDir root;
  fs::path install = root / "install";
  fs::path temp = root / "temp";
  fs::path app_data = root / "appdata";
  BundleEnvironment env;

  Fixture() {
    fs::create_directories(install);
    fs::create_directories(temp);
    fs::create_directories(app_data);
    // Fixed names and seconds make the archive name and the summary predictable: these give
    // Corvane_Logs_TESTBOX_1767225600.zip. Tests change env after construction to try other
    // machines.
    env.computer_name = "TESTBOX";
    env.user_name = "alice";
    env.temp_dir = temp;
    env.app_data_dir = app_data;
    env.dotnet = {true, 1};
    env.unix_seconds = 1767225600;
  }
};

// Files get distinct times an hour apart; a larger `age` is older.
void write_aged(const fs::path& path, std::string_view bytes, int age) {
  write_file(path, bytes);
  // Set after the write, which would otherwise leave the current time on the file. An age of 3
  // puts it three hours back.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(age));
}

std::vector<std::string> zip_lines(const fs::path& archive) {
  auto run = test::run_program({"/usr/bin/python3", zip_report, archive.string()});
  // EXPECT and not ASSERT, because ASSERT can only return from a void function. After a failed run
  // the caller goes on with whatever was printed.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return test::lines_of_text(run.out);
}

// Names come back in archive order, which the tests rely on to check that newer files go first.
// Each name ends at the first space of its line, so a file name containing a space would be cut
// short here.
std::vector<std::string> entry_names(const fs::path& archive) {
  std::vector<std::string> names;
  for (const auto& line : zip_lines(archive)) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

// The extra argument makes the script print that entry's contents instead of the listing. The
// output is returned whole, so line ends can be compared too.
std::string zip_entry(const fs::path& archive, const std::string& name) {
  auto run = test::run_program({"/usr/bin/python3", zip_report, archive.string(), name});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

TEST(LogBundle, EmptyInstallDirectoryGivesOnlyTheSummary) {
  Fixture f;
  // The padded name and email must come out trimmed, and a description of nothing but white space
  // must read "(none)". The summary itself is not counted as an included file.
  auto bundle = bundle_logs(f.install, "  Alice Smith ", " alice@example.com\t", " \n \n ", false,
                            f.env);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->archive_path, f.temp / "Corvane_Logs_TESTBOX_1767225600.zip");
  EXPECT_EQ(bundle->files_included, 0u);
  EXPECT_EQ(bundle->files_skipped, 0u);
  EXPECT_EQ(bundle->archive_size, fs::file_size(bundle->archive_path));
  EXPECT_THAT(entry_names(bundle->archive_path), ElementsAre("system_info.txt"));
  EXPECT_EQ(zip_entry(bundle->archive_path, "system_info.txt"),
            "Corvane Error Log Bundle\r\n"
            "========================\r\n"
            "Machine Name: TESTBOX\r\n"
            "Windows User: alice\r\n"
            "Install Dir: " + f.install.string() + "\r\n"
            "Launcher Version: 2026.12.17.3\r\n"
            ".NET Framework Ready: true (installed=true, SP=1)\r\n"
            "Include Preferences: No\r\n"
            "User Name: Alice Smith\r\n"
            "User Email: alice@example.com\r\n"
            "Files Included: 0\r\n"
            "Files Skipped: 0\r\n"
            "\r\n"
            "Issue Description:\r\n"
            "(none)\r\n");
}

TEST(LogBundle, MissingInstallDirectoryStillBundles) {
  Fixture f;
  // A missing computer name reads "unknown" in the summary but "machine" in the archive's file
  // name.
  f.env.computer_name.reset();
  f.env.user_name.reset();
  // Installed alone is not enough: without a service pack the summary must say the framework is
  // not ready.
  f.env.dotnet = {true, 0};
  auto bundle = bundle_logs(f.root / "nowhere", "", "", "Client froze\non start", true, f.env);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->archive_path.filename(), "Corvane_Logs_machine_1767225600.zip");
  std::string info = zip_entry(bundle->archive_path, "system_info.txt");
  EXPECT_THAT(info, HasSubstr("Machine Name: unknown\r\nWindows User: unknown\r\n"));
  EXPECT_THAT(info, HasSubstr(".NET Framework Ready: false (installed=true, SP=0)\r\n"));
  EXPECT_THAT(info, Not(HasSubstr("Configured Hosts")));
  EXPECT_THAT(info, HasSubstr("Include Preferences: Yes\r\nUser Name: \r\nUser Email: \r\n"));
  // The line break typed inside the description stays a bare LF, although the summary's own lines
  // end in CRLF.
  EXPECT_THAT(info, HasSubstr("Issue Description:\r\nClient froze\non start\r\n"));
}

TEST(LogBundle, TotalCapStopsAfterTheEstimateReachesTenMebibytes) {
  Fixture f;
  // The cap works on an estimate, not on raw bytes. Of forty files of 1 MiB, 31 are taken before
  // it reaches ten mebibytes, so each counts for roughly a third of its size.
  std::string mebibyte(1048576, 'x');
  for (int i = 0; i < 40; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "client%02d.log", i);
    write_aged(f.install / name, mebibyte, i);  // client00 is the newest
  }
  auto bundle = bundle_logs(f.install, "", "", "", false, f.env);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->files_included, 31u);
  EXPECT_EQ(bundle->files_skipped, 9u);
  auto names = entry_names(bundle->archive_path);
  ASSERT_EQ(names.size(), 32u);
  EXPECT_EQ(names.front(), "logs/client00.log");
  EXPECT_EQ(names[30], "logs/client30.log");
  EXPECT_EQ(names.back(), "system_info.txt");

  std::string skipped = "\r\nSkipped Files (size cap or read error):\r\n";
  // No zero padding is needed here, as the skipped numbers 31 to 39 already have two digits.
  for (int i = 31; i < 40; ++i) skipped += "logs/client" + std::to_string(i) + ".log (1048576 bytes)\r\n";
  std::string info = zip_entry(bundle->archive_path, "system_info.txt");
  EXPECT_THAT(info, HasSubstr("Files Included: 31\r\nFiles Skipped: 9\r\n"));
  // Matching the very end shows that the skipped list closes the summary, is complete and runs
  // from newer to older.
  EXPECT_TRUE(info.ends_with(skipped)) << info;
}

TEST(LogBundle, OversizeFileIsSkippedEvenWhenNewest) {
  Fixture f;
  write_aged(f.install / "huge.log", "", 0);
  // 30 MiB, over the limit of 25 MiB (26214400 bytes) for a single file. resize_file extends the
  // file without the test having to write the bytes.
  fs::resize_file(f.install / "huge.log", 31457280);
  write_aged(f.install / "limit.log", "", 1);
  fs::resize_file(f.install / "limit.log", 26214400);  // exactly the cap is still taken
  write_aged(f.install / "older.queue", "queued\n", 2);
  auto bundle = bundle_logs(f.install, "", "", "", false, f.env);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->files_included, 2u);
  EXPECT_EQ(bundle->files_skipped, 1u);
  // A skipped file does not end the bundling: limit.log and older.queue are still taken after
  // huge.log is refused. The 25 MiB of limit.log also leave room under the total cap, because that
  // cap counts the estimate and not the raw size.
  EXPECT_THAT(entry_names(bundle->archive_path),
              ElementsAre("logs/limit.log", "logs/older.queue", "system_info.txt"));
  EXPECT_EQ(zip_entry(bundle->archive_path, "logs/older.queue"), "queued\n");
  EXPECT_THAT(zip_entry(bundle->archive_path, "system_info.txt"),
              HasSubstr("Skipped Files (size cap or read error):\r\nlogs/huge.log (31457280 bytes)\r\n"));
}

TEST(LogBundle, UnreadableFileIsListedWithTheSystemError) {
  Fixture f;
  // A regular file whose reads fail: this process's memory, read from address 0.
  fs::create_symlink("/proc/self/mem", f.install / "mem.log");
  write_aged(f.install / "ok.log", "fine", 1);
  auto bundle = bundle_logs(f.install, "", "", "", false, f.env);
  ASSERT_TRUE(bundle) << bundle.error();
  // A failed read costs only that file. The bundle still succeeds, and the summary shows the
  // system's message where a file that is too big would show its size.
  EXPECT_EQ(bundle->files_included, 1u);
  EXPECT_EQ(bundle->files_skipped, 1u);
  EXPECT_THAT(zip_entry(bundle->archive_path, "system_info.txt"),
              HasSubstr("\r\nlogs/mem.log (read error: Input/output error (os error 5))\r\n"));
}

TEST(LogBundle, EveryEntryCarriesTheFixedOptions) {
  Fixture f;
  write_aged(f.install / "client.log", std::string(5000, 'a') + "tail", 1);
  write_aged(f.install / "empty.log", "", 2);
  // The crash log is looked up in the temporary folder and gets the prefix temp_ in the archive,
  // which tells it apart from logs of the install folder.
  write_aged(f.temp / "Corvane_Crash.log", "crash\r\n", 3);
  // Preference names are relative to the Corvane folder, so this becomes
  // preferences/Settings/ui.xml.
  write_aged(f.app_data / "Corvane" / "Settings" / "ui.xml", "<ui/>", 4);
  auto bundle = bundle_logs(f.install, "", "", "", true, f.env);
  ASSERT_TRUE(bundle) << bundle.error();
  auto lines = zip_lines(bundle->archive_path);
  ASSERT_EQ(lines.size(), 5u);
  // The sources' times differ by an hour each, one file is empty and the summary has no source
  // file, yet all five entries must show the same values in these columns.
  for (const auto& line : lines)
    EXPECT_THAT(line, HasSubstr(" 8 0x0021 0x0000 0x032D 0x81A40000 ")) << line;
  for (const auto& line : lines) EXPECT_THAT(line, HasSubstr(" no-zip64 crc-ok")) << line;
  EXPECT_THAT(entry_names(bundle->archive_path),
              ElementsAre("logs/client.log", "logs/empty.log", "logs/temp_Corvane_Crash.log",
                          "preferences/Settings/ui.xml", "system_info.txt"));
  EXPECT_EQ(zip_entry(bundle->archive_path, "logs/client.log"), std::string(5000, 'a') + "tail");
  EXPECT_EQ(zip_entry(bundle->archive_path, "logs/temp_Corvane_Crash.log"), "crash\r\n");
  EXPECT_EQ(zip_entry(bundle->archive_path, "preferences/Settings/ui.xml"), "<ui/>");
}

TEST(LogBundle, SourcesAndExtensions) {
  // Only the last extension counts, in either case: CLIENT.LOG and x.Queue qualify, x.log.bak does
  // not. A file named just ".log" has no extension by the rules of fs::path and is left out.
  Fixture f;
  for (const char* name : {"CLIENT.LOG", "x.Queue", "x.log.bak", "x.txt", ".log"})
    write_aged(f.install / name, name, 1);
  // A folder with a matching name is not a candidate, and the install folder is not searched below
  // its top level, so nested/deep.log is missing from the expected lists. Preferences are searched
  // at any depth, as a/b/c.xml shows.
  fs::create_directories(f.install / "sub.log");
  write_aged(f.install / "nested" / "deep.log", "deep", 1);
  fs::path prefs = f.app_data / "Corvane";
  write_aged(prefs / "settings.XML", "s", 2);
  write_aged(prefs / "a" / "b" / "c.xml", "c", 3);
  write_aged(prefs / "notes.txt", "n", 2);
  write_aged(f.app_data / "other.xml", "o", 2);

  // Sorting by name makes the comparison depend on which files were found and not on their age.
  // Upper case sorts before lower case, so CLIENT.LOG precedes x.Queue.
  auto names = [](const std::vector<BundleCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.archive_name);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_THAT(names(collect_bundle_candidates(f.install, true, f.env)),
              ElementsAre("logs/CLIENT.LOG", "logs/x.Queue", "preferences/a/b/c.xml",
                          "preferences/settings.XML"));
  EXPECT_THAT(names(collect_bundle_candidates(f.install, false, f.env)),
              ElementsAre("logs/CLIENT.LOG", "logs/x.Queue"));

  auto candidates = collect_bundle_candidates(f.install, true, f.env);
  auto c_xml = std::find_if(candidates.begin(), candidates.end(),
                            [](const auto& c) { return c.archive_name == "preferences/a/b/c.xml"; });
  ASSERT_NE(c_xml, candidates.end());
  EXPECT_EQ(c_xml->size, 1u);
  EXPECT_EQ(c_xml->source_path, prefs / "a" / "b" / "c.xml");
  EXPECT_EQ(candidates.back().archive_name, "preferences/a/b/c.xml");  // the oldest
}

TEST(LogBundle, EqualTimesKeepCollectionOrderAndDuplicateNamesAreRefused) {
  Fixture f;
  // One time value for both files forces a tie. Two separate readings of the clock could differ
  // and would decide the order by age.
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(5);
  // This file and the crash log of the temporary folder both map to logs/temp_Corvane_Crash.log,
  // so the second to be added must be refused.
  write_file(f.install / "temp_Corvane_Crash.log", "from install dir");
  write_file(f.temp / "Corvane_Crash.log", "from temp dir");
  fs::last_write_time(f.install / "temp_Corvane_Crash.log", when);
  fs::last_write_time(f.temp / "Corvane_Crash.log", when);

  auto candidates = collect_bundle_candidates(f.install, false, f.env);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].source_path, f.install / "temp_Corvane_Crash.log");
  EXPECT_EQ(candidates[1].source_path, f.temp / "Corvane_Crash.log");
  // Confirms that the tie is real after the file system has stored both times; without it the
  // order above would prove nothing.
  EXPECT_EQ(candidates[0].modified, candidates[1].modified);

  auto bundle = bundle_logs(f.install, "", "", "", false, f.env);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->files_included, 1u);
  EXPECT_EQ(bundle->files_skipped, 1u);
  // The install folder is collected first, so its file wins the name. The other one is counted as
  // skipped and listed with a write error.
  EXPECT_EQ(zip_entry(bundle->archive_path, "logs/temp_Corvane_Crash.log"), "from install dir");
  EXPECT_TRUE(zip_entry(bundle->archive_path, "system_info.txt")
                  .ends_with("\r\nSkipped Files (size cap or read error):\r\n"
                             "logs/temp_Corvane_Crash.log (zip write error)\r\n"));
}

TEST(LogBundle, ArchiveNameRule) {
  struct Case {
    std::optional<std::string> computer;
    std::int64_t seconds;
    std::string expected;
  };
  // Letters, digits and hyphens survive, and the space and the dot in "ws 01.corp" each become an
  // underscore. The accented letter gives one underscore, not one for each of its two bytes. An
  // empty computer name is treated like a missing one, and seconds below zero are written as 0.
  for (const auto& c : std::vector<Case>{
           {"\xC3\x89" "COLE-PC_1", 5, "Corvane_Logs__COLE-PC_1_5.zip"},
           {"ws 01.corp", 7, "Corvane_Logs_ws_01_corp_7.zip"},
           {std::nullopt, 1767225600, "Corvane_Logs_machine_1767225600.zip"},
           {"", 1, "Corvane_Logs_machine_1.zip"},
           {"PC", -30, "Corvane_Logs_PC_0.zip"},
       })
    EXPECT_EQ(bundle_archive_name(c.computer, c.seconds), c.expected);
}

TEST(LogBundle, ConfiguredHosts) {
  TempDir dir;
  struct Case {
    std::string xml;
    std::vector<std::string> expected;
  };
  // Element and attribute names are matched with their case, so HOST, ADDRESS and Port are ignored
  // and the second document yields only "y:2". A host without an address is dropped, and one
  // without a port is listed by address alone. Where the markup breaks, hosts read before that
  // point are kept: "first" stays, "third" is never reached. A byte that is not valid UTF-8 in the
  // only host leaves an empty list.
  for (const auto& c : std::vector<Case>{
           {"<configuration><remoting><host address=\"10.0.0.5\" port=\"4902\"/>"
            "<host address=\"backupserver\"></host></remoting></configuration>",
            {"10.0.0.5:4902", "backupserver"}},
           {"<c><HOST address=\"a\"/><host port=\"1\"/><host ADDRESS=\"x\" Port=\"2\" "
            "address=\"y\"/></c>",
            {"y:2"}},
           {"<c><host address=\"first\"/><host address=\"second\" <broken/><host address=\"third\"/></c>",
            {"first"}},
           {"<c><host address=\"caf\xC3\xA9\"/></c>", {"caf\xC3\xA9"}},
           // Values as written: references stay, white space is not normalised.
           {"<c><host address=\"a&amp;b&#46;c\" port=\"49&#48;2\"/><host address='x\ty'/></c>",
            {"a&amp;b&#46;c:49&#48;2", "x\ty"}},
           // Tags in comments, CDATA and the document type are not tags.
           {"<!DOCTYPE c [<!ENTITY e \"<host address='no'/>\"><!-- <host address='no'> -->]>"
            "<c><!-- <host address=\"no\"/> --><![CDATA[<host address=\"no\"/>]]>"
            "<?pi <host address=\"no\"/> ?><host port=\"1\" address=\"s&lt;1\" /></c>",
            {"s&lt;1:1"}},
           {"<c><host address=\"bad\xFF\"/></c>", {}},
       }) {
    write_file(dir / "Corvane.exe.config", c.xml);
    EXPECT_EQ(configured_hosts(dir / "Corvane.exe.config"), c.expected) << c.xml;
  }
  // A missing config file is not an error, it just yields no hosts. The summary then has no
  // "Configured Hosts" line at all.
  EXPECT_TRUE(configured_hosts(dir / "missing.config").empty());

  Fixture f;
  write_file(f.install / "Corvane.exe.config",
             "<configuration><host address=\"10.0.0.5\" port=\"4902\"/><host address=\"backupserver\"/></configuration>");
  auto bundle = bundle_logs(f.install, "", "", "", false, f.env);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_THAT(zip_entry(bundle->archive_path, "system_info.txt"),
              HasSubstr("SP=1)\r\nConfigured Hosts: 10.0.0.5:4902, backupserver\r\nInclude Preferences: No\r\n"));
}

TEST(LogBundle, ArchiveFileFailuresAndAnOlderArchive) {
  Fixture f;
  // The bundler does not create a missing temporary folder. It returns the system's error, and no
  // archive results.
  f.env.temp_dir = f.root / "no-such-dir";
  auto missing = bundle_logs(f.install, "", "", "", false, f.env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed creating ZIP archive: No such file or directory (os error 2)");

  f.env.temp_dir = f.temp;
  // The fixed computer name and seconds make the new archive collide with this file. It must be
  // replaced, not opened and extended, or the listing below would fail.
  write_file(f.temp / "Corvane_Logs_TESTBOX_1767225600.zip", "an older, broken archive");
  write_aged(f.install / "a.log", "a", 1);
  auto bundle = bundle_logs(f.install, "", "", "", false, f.env);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_THAT(entry_names(bundle->archive_path), ElementsAre("logs/a.log", "system_info.txt"));
}

// The temporary folder is shared by every local user: the archive is for its owner's eyes, and
// what another user plants at the crash log's name is never read.
TEST(LogBundle, TheSharedTemporaryFolderIsNotTrusted) {
  Fixture f;
  write_file(f.root / "key", "the user's private key");
  // With this mask a file created with ordinary permissions would be readable by everyone (0666
  // becomes 0644), so the owner-only check below depends on the bundler and not on the mask. The
  // mask belongs to the whole process and is therefore put back after the loop.
  const mode_t old_mask = ::umask(022);
  struct Planted {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  const Planted planted[] = {
      {"a link", [&](const fs::path& at) { fs::create_symlink(f.root / "key", at); }},
      {"a second name", [&](const fs::path& at) { fs::create_hard_link(f.root / "key", at); }},
      {"another user's file",
       [&](const fs::path& at) {
         write_file(at, "someone else's");
         // Giving a file to another user needs root rights on Linux, so this case fails for an
         // ordinary account.
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Planted& p : planted) {
    // Removes what the previous case planted. For a link this deletes the link itself and leaves
    // the key file alone.
    fs::remove(f.temp / "Corvane_Crash.log");
    p.plant(f.temp / "Corvane_Crash.log");
    auto bundle = bundle_logs(f.install, "", "", "", false, f.env);
    ASSERT_TRUE(bundle) << p.name << ": " << bundle.error();
    EXPECT_THAT(entry_names(bundle->archive_path), ElementsAre("system_info.txt")) << p.name;
    // Such a file is passed over while candidates are collected, so it is neither counted nor
    // listed as skipped.
    EXPECT_EQ(bundle->files_skipped, 0u) << p.name;
    EXPECT_EQ(fs::status(bundle->archive_path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << p.name;
    // Each case produces the same archive name, so the file is removed to let the next case check
    // the permissions of a newly created one.
    fs::remove(bundle->archive_path);
  }
  ::umask(old_mask);
  EXPECT_EQ(test::read_file(f.root / "key"), "the user's private key");
}

}  // namespace
}  // namespace corvane
