#include "install/registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install/client_config.h"
#include "install/uninstall.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "support/test_support.h"
#include "support/user_dirs.h"
#include "update/manifest_trust.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The Windows shell takes the command for opening a document of this type from the default value
// of this key.
const std::string kDocCommandKey =
    "Software\\Classes\\KESTA.Corvane.Document\\shell\\open\\command";
const std::string kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Corvane";
// Windows starts the commands under this key when the user signs in. Other programs keep values
// here too, so the tests look for the single value and not for the key.
const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// An empty name asks for the default value of the key. The result is nullopt when there is no such
// value, even if the key itself exists.
std::optional<RegValue> value(const std::string& key, const std::string& name = "") {
  return reg_query_value(Hive::CurrentUser, key, name);
}

TEST(RegistrationTexts, ShortcutScriptsByteForByte) {
  // The quoted forms are written out by hand, so the quoting itself is under test: O'Brien's must
  // become O''Brien''s. Dollar signs and double quotes stay as they are, because PowerShell
  // expands nothing inside single quotes. The literals with \x99 are split before the B, which
  // would otherwise be read as another digit of the hex escape.
  const struct {
    const char *launcher, *dir, *target_literal, *dir_literal;
  } cases[] = {
      {R"(C:\Corvane\CorvaneLauncher.exe)", R"(C:\Corvane)", R"('C:\Corvane\CorvaneLauncher.exe')",
       R"('C:\Corvane')"},
      {R"(C:\O'Brien's\CorvaneLauncher.exe)", R"(C:\O'Brien's)",
       R"('C:\O''Brien''s\CorvaneLauncher.exe')", R"('C:\O''Brien''s')"},
      // PowerShell also ends a literal at a typographic quote; it is doubled as well.
      {"C:\\O\xe2\x80\x99"
       "B $x\\L.exe",
       "C:\\O\xe2\x80\x99"
       "B $x",
       "'C:\\O\xe2\x80\x99\xe2\x80\x99"
       "B $x\\L.exe'",
       "'C:\\O\xe2\x80\x99\xe2\x80\x99"
       "B $x'"},
      {"/home/\xc3\xa4 b/\"q\"/CorvaneLauncher.exe", "/home/\xc3\xa4 b/\"q\"",
       "'/home/\xc3\xa4 b/\"q\"/CorvaneLauncher.exe'", "'/home/\xc3\xa4 b/\"q\"'"},
  };
  for (const auto& c : cases) {
    // Made into strings because the literals below are joined to them with +, which does not work
    // between two char pointers.
    const std::string t = c.target_literal, d = c.dir_literal;
    // The script asks the system for the desktop and the programs folder when it runs, so no
    // profile path is built into it. The program folder is created before the second shortcut,
    // which could not be saved into a missing one.
    EXPECT_EQ(shortcut_creation_script(c.launcher, c.dir),
              "$ws = New-Object -ComObject WScript.Shell;\n"
              "$desktop = [Environment]::GetFolderPath('Desktop');\n"
              "$s1 = $ws.CreateShortcut((Join-Path $desktop 'Corvane.lnk'));\n"
              "$s1.TargetPath = " +
                  t +
                  ";\n"
                  "$s1.WorkingDirectory = " +
                  d +
                  ";\n"
                  "$s1.Save();\n"
                  "$progDir = Join-Path ([Environment]::GetFolderPath('Programs')) 'KESTA';\n"
                  "if (!(Test-Path $progDir)) { New-Item -ItemType Directory -Path $progDir -Force "
                  "| Out-Null };\n"
                  "$s2 = $ws.CreateShortcut((Join-Path $progDir 'Corvane.lnk'));\n"
                  "$s2.TargetPath = " +
                  t +
                  ";\n"
                  "$s2.WorkingDirectory = " +
                  d +
                  ";\n"
                  "$s2.Save();")
        << c.dir;
  }
  // The desktop loses one named shortcut, but the program folder goes as a whole with whatever
  // else is in it. SilentlyContinue lets the script pass when either is already gone.
  EXPECT_EQ(shortcut_removal_script(),
            "$desktop = [Environment]::GetFolderPath('Desktop');\n"
            "Remove-Item (Join-Path $desktop 'Corvane.lnk') -ErrorAction SilentlyContinue;\n"
            "$progDir = Join-Path ([Environment]::GetFolderPath('Programs')) 'KESTA';\n"
            "Remove-Item $progDir -Recurse -Force -ErrorAction SilentlyContinue;");
}

TEST(RegistrationTexts, RegistryValuesAsTabled) {
  const fs::path dir = R"(C:\Program Files\Corvane)";
  const fs::path launcher = R"(C:\Program Files\Corvane\CorvaneLauncher.exe)";
  // The path contains a space, so commands need the quotes; without them Windows could take
  // "C:\Program" for the program.
  const std::string q = "\"C:\\Program Files\\Corvane\\CorvaneLauncher.exe\"";
  // Vectors compare element by element, so the order of keys and values is part of the
  // expectation. UninstallString is a command and is quoted, while InstallLocation and DisplayIcon
  // are plain paths and are not. NoModify and NoRepair are 32-bit numbers, not text.
  std::vector<RegistryKeyValues> expected = {
      {kDocCommandKey, {{"", q + " \"%1\""}}},
      {"Software\\Classes\\.ics", {{"", std::string("KESTA.Corvane.Document")}}},
      {"Software\\Classes\\.eml", {{"", std::string("KESTA.Corvane.Document")}}},
      {"Software\\Classes\\.vcf", {{"", std::string("KESTA.Corvane.Document")}}},
      {kUninstall,
       {{"DisplayName", std::string("Corvane Desktop")},
        {"Publisher", std::string("KESTA, Inc.")},
        {"InstallLocation", std::string(R"(C:\Program Files\Corvane)")},
        {"DisplayIcon", std::string(R"(C:\Program Files\Corvane\CorvaneLauncher.exe)")},
        {"UninstallString", q + " -uninstall"},
        {"NoModify", std::uint32_t{1}},
        {"NoRepair", std::uint32_t{1}}}},
  };
  EXPECT_EQ(registration_values(dir, launcher, false), expected);
  // Starting with Windows adds one entry at the end and leaves the others as they were.
  expected.push_back({kRun, {{"CorvaneLauncher", q + " -minimized"}}});
  EXPECT_EQ(registration_values(dir, launcher, true), expected);
}

struct Installation {
  test::UserDirs user;
  fs::path dir = user.root / "inst";
  fs::path launcher = dir / "CorvaneLauncher.exe";
  // A fixed value, so the StartupWMClass line of the desktop entries can be compared literally.
  std::string app_id = "KESTA.Corvane.0123456789abcdef";

  Installation() { fs::create_directories(dir); }
  void register_it(bool start_with_windows) {
    register_installation(dir, start_with_windows, app_id, {});
  }
};

TEST(RegisterInstallation, WritesTheCopyTheEntriesAndTheKeys) {
  Installation inst;
  inst.register_it(false);

  // The running program (this test) was copied, executable.
  const fs::path self = *own_executable_path();
  ASSERT_TRUE(fs::exists(inst.launcher));
  EXPECT_EQ(read_file(inst.launcher), read_file(self));
  // A copy of the contents alone could lose the execute bit, and the entries below would then
  // point to a file that cannot be started.
  EXPECT_NE(fs::status(inst.launcher).permissions() & fs::perms::owner_exec, fs::perms::none);

  const std::string dir = inst.dir.string(), launcher = inst.launcher.string();
  // %f is where the desktop puts the path of the file being opened, the counterpart of "%1" in the
  // registry command.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=Corvane\nExec=" + launcher +
                            " %f\nPath=" + dir +
                            "\nStartupWMClass=KESTA.Corvane.0123456789abcdef\n"
                            "MimeType=text/calendar;message/rfc822;text/vcard;\n";
  // The same text is expected in both places, so one string serves for the desktop and the menu.
  EXPECT_EQ(read_file(inst.user.desktop_entry()), entry);
  EXPECT_EQ(read_file(inst.user.menu_entry()), entry);

  const std::string q = "\"" + launcher + "\"";
  EXPECT_EQ(value(kDocCommandKey), RegValue(q + " \"%1\""));
  for (const char* ext : {".ics", ".eml", ".vcf"})
    EXPECT_EQ(value(std::string("Software\\Classes\\") + ext), RegValue("KESTA.Corvane.Document"));
  EXPECT_EQ(value(kUninstall, "DisplayName"), RegValue("Corvane Desktop"));
  EXPECT_EQ(value(kUninstall, "Publisher"), RegValue("KESTA, Inc."));
  EXPECT_EQ(value(kUninstall, "InstallLocation"), RegValue(dir));
  EXPECT_EQ(value(kUninstall, "DisplayIcon"), RegValue(launcher));
  EXPECT_EQ(value(kUninstall, "UninstallString"), RegValue(q + " -uninstall"));
  EXPECT_EQ(value(kUninstall, "NoModify"), RegValue(std::uint32_t{1}));
  EXPECT_EQ(value(kUninstall, "NoRepair"), RegValue(std::uint32_t{1}));
  // Without the start option neither the registry nor the autostart folder may hold an entry.
  EXPECT_EQ(value(kRun, "CorvaneLauncher"), std::nullopt);
  EXPECT_FALSE(fs::exists(inst.user.autostart_entry()));
  // The document type key holds nothing but its command.
  EXPECT_EQ(reg_subkeys(Hive::CurrentUser, "Software\\Classes\\KESTA.Corvane.Document"),
            std::vector<std::string>{"shell"});
  // The key exists, as the check of its subkeys shows, so nullopt here means that it has no
  // default value.
  EXPECT_EQ(value("Software\\Classes\\KESTA.Corvane.Document"), std::nullopt);

  // No list was there before, so the file consists of the one section with the three types, each
  // line ending in a semicolon.
  EXPECT_EQ(read_file(inst.user.mimeapps()),
            "[Default Applications]\ntext/calendar=KESTA-Corvane.desktop;\n"
            "message/rfc822=KESTA-Corvane.desktop;\ntext/vcard=KESTA-Corvane.desktop;\n");
}

TEST(RegisterInstallation, StartWithWindowsAddsTheRunValueAndAClearedBoxKeepsIt) {
  Installation inst;
  inst.register_it(true);
  const std::string q = "\"" + inst.launcher.string() + "\"";
  EXPECT_EQ(value(kRun, "CorvaneLauncher"), RegValue(q + " -minimized"));
  // Shorter than the desktop entry: it opens no documents, so it has neither %f nor MimeType, and
  // it starts the launcher minimized.
  EXPECT_EQ(read_file(inst.user.autostart_entry()),
            "[Desktop Entry]\nType=Application\nName=CorvaneLauncher\nExec=" +
                inst.launcher.string() + " -minimized\n");

  inst.register_it(false);  // installing again without the box leaves the earlier entries
  // False therefore means "add nothing" and not "remove"; an earlier choice to start with Windows
  // survives a second installation.
  EXPECT_EQ(value(kRun, "CorvaneLauncher"), RegValue(q + " -minimized"));
  EXPECT_TRUE(fs::exists(inst.user.autostart_entry()));
}

TEST(RegisterInstallation, NoCopyWhenTheLauncherRunsFromTheInstallation) {
  TempDir dir;
  const fs::path self = *own_executable_path();
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(self.c_str(), &before), 0);
  // The target is the very program that is running, so there is nothing to copy and the file must
  // be left alone.
  copy_running_launcher(self);
  ASSERT_EQ(::stat(self.c_str(), &after), 0);
  // The two comparisons catch different mistakes: a copy renamed into place would bring a new
  // inode number, while one written over the old contents would keep the number but change the
  // time.
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced by a copy
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // A copy replaces whatever was there, in one step.
  write_file(dir / "CorvaneLauncher.exe", "old launcher");
  copy_running_launcher(dir / "CorvaneLauncher.exe");
  EXPECT_EQ(read_file(dir / "CorvaneLauncher.exe"), read_file(self));
  // One entry means that no temporary file was left beside the new launcher.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  copy_running_launcher(dir / "missing" / "CorvaneLauncher.exe");  // fails quietly
  // The missing directory is not created on the way either.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(RegisterInstallation, DefaultApplicationsKeepTheirOtherLines) {
  Installation inst;
  // The first section also has a text/calendar line, so changing the first match in the file
  // instead of the one under [Default Applications] would show up here.
  write_file(inst.user.mimeapps(),
             "[Added Associations]\ntext/calendar=other.desktop;\n\n"
             "[Default Applications]\ntext/plain=editor.desktop\n"
             "text/calendar=other.desktop;KESTA-Corvane.desktop;third.desktop\n\n"
             "[Removed Associations]\nimage/png=viewer.desktop;\n");
  inst.register_it(false);
  // The list "other;KESTA-Corvane;third" becomes "KESTA-Corvane;other;third;": the program's entry
  // moves to the front without appearing twice, and the others keep their order. The two types
  // that were missing are added at the end of the section, before its blank line. The text/plain
  // line is not touched, not even to add a semicolon.
  EXPECT_EQ(read_file(inst.user.mimeapps()),
            "[Added Associations]\ntext/calendar=other.desktop;\n\n"
            "[Default Applications]\ntext/plain=editor.desktop\n"
            "text/calendar=KESTA-Corvane.desktop;other.desktop;third.desktop;\n"
            "message/rfc822=KESTA-Corvane.desktop;\ntext/vcard=KESTA-Corvane.desktop;\n\n"
            "[Removed Associations]\nimage/png=viewer.desktop;\n");
}

TEST(UninstallInstallation, RemovesTheRegistrationAndAllButTheTwoExecutables) {
  Installation inst;
  ASSERT_TRUE(write_client_config(inst.dir, "gtcp://localhost:4902", "tok"));
  write_file(inst.dir / "CorvaneClient.exe", "client");
  write_file(inst.dir / "CorvaneClient.exe.config", "copy");
  write_file(inst.dir / "Corvane.exe", "old client");
  write_file(inst.dir / "sub" / "deeper" / "file.dll", "x");
  ASSERT_TRUE(remember_manifest_version(inst.dir, "3.0"));  // goes with the installation
  write_file(inst.user.root / "outside" / "keep.txt", "outside");
  fs::create_symlink(inst.user.root / "outside" / "keep.txt", inst.dir / "link-to-file");
  fs::create_directory_symlink(inst.user.root / "outside", inst.dir / "link-to-dir");
  write_file(inst.user.menu_folder() / "Other.desktop", "also in the folder");
  inst.register_it(true);
  write_file(inst.user.mimeapps(), read_file(inst.user.mimeapps()) + "[Other]\nx=y\n");

  uninstall_installation(inst.dir);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(inst.dir)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Corvane.exe", "CorvaneLauncher.exe"}));
  EXPECT_EQ(read_file(inst.user.root / "outside" / "keep.txt"), "outside");

  EXPECT_FALSE(fs::exists(inst.user.desktop_entry()));
  EXPECT_FALSE(fs::exists(inst.user.menu_folder()));
  EXPECT_FALSE(fs::exists(inst.user.autostart_entry()));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, kUninstall));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, "Software\\Classes\\KESTA.Corvane.Document"));
  EXPECT_EQ(value(kRun, "CorvaneLauncher"), std::nullopt);
  // The extensions go on naming the removed type, and the default applications stay.
  for (const char* ext : {".ics", ".eml", ".vcf"})
    EXPECT_EQ(value(std::string("Software\\Classes\\") + ext), RegValue("KESTA.Corvane.Document"));
  EXPECT_NE(read_file(inst.user.mimeapps()).find("text/vcard=KESTA-Corvane.desktop;"),
            std::string::npos);
  EXPECT_NE(read_file(inst.user.mimeapps()).find("[Other]\nx=y\n"), std::string::npos);

  uninstall_installation(inst.dir);  // again, with nothing left to remove
  uninstall_installation(inst.user.root / "never-installed");
  EXPECT_EQ(std::distance(fs::directory_iterator(inst.dir), fs::directory_iterator()), 2);
}

TEST(UninstallInstallation, KeptNamesIgnoreAsciiCaseOnly) {
  TempDir dir;
  for (const char* name : {"CORVANE.EXE", "corvanelauncher.exe", "Corvane.exe.old",
                           "CorvaneLauncher.exe.config", "Corv\xc3\xa1ne.exe", "corvane.ex"})
    write_file(dir / name, "x");
  fs::create_directories(dir / "Corvane.exe.d");
  // The files an update replaced, kept until the new client starts, go too, kept names and all.
  write_file(dir / ".previous" / "files" / "Corvane.exe", "x");
  write_file(dir / ".corvane_restored", "1800000000");
  remove_installation_files(dir.path());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"CORVANE.EXE", "corvanelauncher.exe"}));
}

// The real launcher, started with the switch from an installation directory, uninstalls
// that installation and ends without a window (there is no display to open one on).
TEST(UninstallInstallation, TheLauncherSwitchUninstallsAndExitsWithoutAWindow) {
  Installation inst;
  ASSERT_TRUE(write_client_config(inst.dir, "gtcp://localhost:4902", "tok"));
  write_file(inst.dir / "CorvaneClient.exe", "client");
  write_file(inst.dir / "sub" / "file", "x");
  inst.register_it(true);
  // Registering copied the running program, which is this test, to the launcher's place. Without
  // the overwrite the next step would start the tests again and not the launcher.
  fs::copy_file(CORVANE_LAUNCHER_EXE, inst.launcher, fs::copy_options::overwrite_existing);

  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  // Given in capitals although the registered command uses "-uninstall", so the switch has to be
  // recognised in either letter case.
  const test::RunOutput run = test::run_program({inst.launcher.string(), "-UNINSTALL"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(inst.dir)) left.push_back(e.path().filename());
  // The running launcher stays. No Corvane.exe was created in this test, so it is the only name
  // left and needs no sorting.
  EXPECT_EQ(left, std::vector<std::string>{"CorvaneLauncher.exe"});
  EXPECT_FALSE(fs::exists(inst.user.desktop_entry()));
  EXPECT_FALSE(fs::exists(inst.user.menu_folder()));
  EXPECT_FALSE(fs::exists(inst.user.autostart_entry()));
  EXPECT_FALSE(reg_key_exists(Hive::CurrentUser, kUninstall));
  EXPECT_EQ(value(kRun, "CorvaneLauncher"), std::nullopt);
  // As with the direct call, the extension goes on naming the document type after the uninstall.
  EXPECT_EQ(value("Software\\Classes\\.ics"), RegValue("KESTA.Corvane.Document"));
}

}  // namespace
}  // namespace corvane
