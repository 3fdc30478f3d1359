/*
 * Bundles once with the default environment, so machine names, folders and the .NET state come
 * from process variables and from files under a temporary root, then checks the archive's path and
 * its system_info.txt. The variables and files have to be in place before bundle_logs runs,
 * because the call gets no environment argument.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/logs/log_bundle.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The machine's names, folders and runtime come from the environment and the key store.
TEST(LogBundleEnvironment, ReadsTheMachine) {
  test::TempDir root;
  fs::create_directories(root / "tmp");
  ScopedEnv tmp("TMPDIR", (root / "tmp").string());
  // The literal is split because a hex escape swallows every hex digit after it, and the C of COLE
  // is one.
  ScopedEnv computer("COMPUTERNAME", "\xC3\x89" "COLE-PC_1");
  ScopedEnv user("USERNAME", "bob");
  ScopedEnv app_data("APPDATA", (root / "roaming").string());
  ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
  test::write_file(root / "roaming" / "Corvane" / "prefs.xml", "<p/>");
  test::write_file(root / "config" / "corvane" / "registry" / "HKEY_LOCAL_MACHINE.reg",
                   "Windows Registry Editor Version 5.00\r\n\r\n"
                   "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322]\r\n"
                   "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000001\r\n");

  auto bundle = bundle_logs(root / "install", "", "", "", true);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->archive_path.parent_path(), root / "tmp");
  // The two-byte letter becomes one underscore, which follows the separator's own. Only the start
  // is compared, since the seconds at the end are not fixed here.
  EXPECT_THAT(bundle->archive_path.filename().string(), StartsWith("Corvane_Logs__COLE-PC_1_"));
  EXPECT_EQ(bundle->files_included, 1u);

  auto info = test::run_program({"/usr/bin/python3", CORVANE_SOURCE_DIR "/tests/logs/zip_report.py",
                                 bundle->archive_path.string(), "system_info.txt"});
  EXPECT_THAT(info.out, HasSubstr("Machine Name: \xC3\x89" "COLE-PC_1\r\nWindows User: bob\r\n"));
  EXPECT_THAT(info.out, HasSubstr(".NET Framework Ready: true (installed=true, SP=1)\r\n"));
}

}  // namespace
}  // namespace corvane
