/*
 * Pins down what the launcher derives from its installation directory and its arguments before any
 * window opens. The application id is a fixed prefix plus 16 hex digits hashed from a normalised
 * spelling of the directory, and window_identity must carry the same id that app_user_model_id
 * gives for that path. The file system takes part through temporary directories: whether
 * Corvane.exe or its configuration file exists decides if relaunch texts are given and which
 * directory counts as the installation. The switch cases need nothing but argument lists.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/app_id.h"
#include "app/startup.h"
#include "platform/system.h"
#include "support/test_basics.h"

namespace corvane {
namespace {

// Before hashing, the path loses surrounding white space, a leading "\\?\" and trailing
// separators, "/" becomes "\" and ASCII letters become lower case. So "C:/Corvane/" and "
// C:\Corvane\t\n" are both hashed as "c:\corvane".
TEST(AppUserModelId, SpellingsOfOneDirectoryShareTheId) {
  // Expected values computed independently from the FNV-1a definition.
  const std::string c_corvane = "KESTA.Corvane.39a06634d97a08e4";  // "c:\corvane"
  const std::string home = "KESTA.Corvane.7926950ab78af11a";       // "\home\anna\corvane"
  const struct {
    const char* path;
    const std::string& id;
  } cases[] = {
      {"C:\\Corvane", c_corvane},
      {"c:\\corvane", c_corvane},
      {"C:\\CORVANE\\\\", c_corvane},
      {"C:/Corvane/", c_corvane},
      {"\\\\?\\C:\\Corvane", c_corvane},
      {"  C:\\Corvane\t\n", c_corvane},
      {"\xC2\xA0" "C:\\Corvane\xE2\x80\x83", c_corvane},  // no-break space, em space
      {"/home/anna/Corvane", home},
      {"/home/anna/Corvane//", home},
  };
  for (const auto& c : cases) EXPECT_EQ(app_user_model_id(test::utf8_path(c.path)), c.id) << c.path;

  // Only ASCII letters fold: a non-ASCII letter in another case is another directory.
  EXPECT_NE(app_user_model_id(test::utf8_path("C:\\Ä")), app_user_model_id(test::utf8_path("C:\\ä")));
  EXPECT_NE(app_user_model_id("C:\\Corvane"), app_user_model_id("C:\\Corvane2"));
  EXPECT_TRUE(std::regex_match(app_user_model_id("/x"), std::regex("KESTA\\.Corvane\\.[0-9a-f]{16}")));
  // A hash with leading zero bits still gives 16 digits.
  EXPECT_EQ(app_user_model_id(""), "KESTA.Corvane.cbf29ce484222325");
}

// The taskbar starts "Corvane.exe" again, by its full path, under the window's title; an
// installation without it gets no relaunch texts.
TEST(WindowIdentityTexts, NameTheInstallationsCorvaneExe) {
  test::TempDir dir;
  const std::filesystem::path install = dir / test::utf8_path("Zoë's Ünal Corvane");
  std::filesystem::create_directories(install);
  // Asked while the directory is still empty: the id is there already, the relaunch texts are not.
  const WindowIdentity without = window_identity(install, "Corvane (KESTA)");
  EXPECT_EQ(without.app_id, app_user_model_id(install));
  EXPECT_FALSE(without.relaunch);

  test::write_file(install / "Corvane.exe", "MZ");
  const WindowIdentity with = window_identity(install, "Corvane (KESTA)");
  EXPECT_EQ(with.app_id, app_user_model_id(install));
  ASSERT_TRUE(with.relaunch);
  const std::string program = path_text(install / "Corvane.exe");
  // The tail is compared as UTF-8 text, so an apostrophe, an umlaut or a space lost on the way
  // through path_text shows here.
  EXPECT_TRUE(program.ends_with("Zoë's Ünal Corvane" + std::string(1, std::filesystem::path::preferred_separator) + "Corvane.exe"))
      << program;
  // The directory name has spaces, so the path stands in quotes to remain one word of the command
  // line.
  EXPECT_EQ(with.relaunch->command, "\"" + program + "\"");
  EXPECT_EQ(with.relaunch->display_name, "Corvane (KESTA)");
  EXPECT_EQ(with.relaunch->icon, program + ",0");
}

TEST(CommandLine, SwitchesMatchWholeArgumentsIgnoringAsciiCase) {
  const struct {
    std::vector<std::string> args;
    bool uninstall;
    bool minimized;
  } cases[] = {
      {{}, false, false},
      {{"-uninstall"}, true, false},
      {{"doc.cvn", "-UNINSTALL"}, true, false},
      {{"-Minimized"}, false, true},
      {{"-minimized", "-uninstall"}, true, true},
      {{"-uninstallx", "--minimized", "minimized", "-minimized "}, false, false},
      {{"-uninst\xC4\xB1ll"}, false, false},  // dotless i does not fold to i
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_switch(c.args, "-uninstall"), c.uninstall);
    EXPECT_EQ(has_switch(c.args, "-minimized"), c.minimized);
  }
}

TEST(CommandLine, InstallDirIsTheExecutablesDirectoryOnlyWhenItHoldsTheConfiguration) {
  test::TempDir with_config, without_config, fallback;
  test::write_file(with_config / "Corvane.exe.config", "<configuration/>");
  // A similar name is not enough: this is a directory called Corvane.exe.config.d, and
  // Corvane.exe.config itself does not exist.
  std::filesystem::create_directory(without_config / "Corvane.exe.config.d");

  EXPECT_EQ(choose_install_dir(with_config / "Corvane.exe", fallback.path()), with_config.path());
  EXPECT_EQ(choose_install_dir(without_config / "Corvane.exe", fallback.path()), fallback.path());
  EXPECT_EQ(choose_install_dir(std::nullopt, fallback.path()), fallback.path());
  // A bare file name has no directory part to look in, so the fallback is taken.
  EXPECT_EQ(choose_install_dir(std::filesystem::path("Corvane.exe"), fallback.path()),
            fallback.path());
}

}  // namespace
}  // namespace corvane
