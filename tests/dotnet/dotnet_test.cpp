/*
 * Checks how the .NET Framework is detected, downloaded, verified and installed, using a registry
 * kept in a file, a local web server and a shell script in place of PowerShell. Environment
 * variables tie these together: the fixtures point them at temporary directories, and both the
 * code under test and the script it starts read them. A test seeds the registry file, runs the
 * installation, then looks at the status texts, the script's record and what is left of the
 * package. Success needs the script to put the runtime's keys into the registry file, because the
 * installation ends by reading them back.
 */
#include "update/dotnet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/recording_ui.h"
#include "support/test_support.h"
#include "support/web_server.h"
#include "update/sha256.h"

namespace corvane {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::TestCa;
using test::TestWebServer;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kWow =
    "SOFTWARE\\WOW6432Node\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322";
constexpr const char* kNative = "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322";

std::string hklm_file(const std::string& body) {
  return "Windows Registry Editor Version 5.00\r\n\r\n" + body;
}
// The empty line at the end closes the section, so several sections can be joined into one store.
std::string key_section(const char* key, const std::string& values) {
  return "[HKEY_LOCAL_MACHINE\\" + std::string(key) + "]\r\n" + values + "\r\n";
}

class DotnetRegistryTest : public ::testing::Test {
 protected:
  // Writes the machine-wide store at the place under XDG_CONFIG_HOME where the registry code looks
  // for it.
  void seed(const std::string& body) {
    write_file(config_ / "corvane" / "registry" / "HKEY_LOCAL_MACHINE.reg", hklm_file(body));
  }
  TempDir config_;
  // Declared after config_, whose path it reads.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};
};

TEST_F(DotnetRegistryTest, TheFirstKeyWithInstallOneDecides) {
  struct Case {
    std::string name, store;
    bool found;
    std::uint32_t sp;
  };
  // A key counts when Install is a number equal to 1; text or the number 2 does not. The first
  // such key settles the service pack even when that is 0, so the native key's SP 1 is ignored
  // once the 32-bit key qualifies. If the 32-bit key has Install as text, the search goes on to
  // the native key and finds 2.
  const Case cases[] = {
      {"nothing", "", false, 0},
      {"only the 32-bit view",
       key_section(kWow, "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000001\r\n"), true, 1},
      {"first key without a service pack",
       key_section(kWow, "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000000\r\n") +
           key_section(kNative, "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000001\r\n"),
       true, 0},
      {"Install as text does not count",
       key_section(kWow, "\"Install\"=\"1\"\r\n\"SP\"=dword:00000001\r\n") +
           key_section(kNative, "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000002\r\n"),
       true, 2},
      {"big-endian numbers count",
       key_section(kNative, "\"Install\"=hex(5):00,00,00,01\r\n\"SP\"=hex(5):00,00,00,01\r\n"),
       true, 1},
      {"a number of the wrong size reads as 0",
       key_section(kNative, "\"Install\"=dword:00000001\r\n\"SP\"=hex(4):01,00,00\r\n"), true, 0},
      {"Install 2", key_section(kNative, "\"Install\"=dword:00000002\r\n\"SP\"=dword:00000001\r\n"),
       false, 0},
      {"SP missing", key_section(kNative, "\"Install\"=dword:00000001\r\n"), true, 0},
  };
  for (const Case& c : cases) {
    seed(c.store);
    const DotnetRegistry r = read_dotnet_registry();
    EXPECT_EQ(r.found, c.found) << c.name;
    EXPECT_EQ(r.service_pack, c.sp) << c.name;
    // A key without a service pack is found but does not count as installed, so found alone is not
    // enough.
    EXPECT_EQ(is_dotnet_installed(), c.found && c.sp != 0) << c.name;
  }
}

TEST(DotnetTexts, InstallCommandAndDownloadDetail) {
  // The path is quoted twice. The double quotes keep a path with spaces in one piece, since
  // Start-Process joins its argument list with plain spaces; the single quotes around them make
  // the PowerShell literal, in which each quote of the path is doubled.
  const std::pair<std::string_view, std::string_view> commands[] = {
      {"C:\\Users\\O'Brien\\AppData\\Local\\Temp\\Corvane_netfx11sp1.msi",
       "Start-Process -FilePath 'msiexec.exe' -ArgumentList "
       "'/i','\"C:\\Users\\O''Brien\\AppData\\Local"
       "\\Temp\\Corvane_netfx11sp1.msi\"', '/qn', '/norestart' -Verb RunAs -Wait"},
      {"C:\\Temp dir\\''x\xC3\xA9.msi",
       "Start-Process -FilePath 'msiexec.exe' -ArgumentList '/i','\"C:\\Temp "
       "dir\\''''x\xC3\xA9.msi\"', "
       "'/qn', '/norestart' -Verb RunAs -Wait"},
      // PowerShell also ends a literal at a typographic single quote.
      {"C:\\Users\\O\xE2\x80\x99"
       "Brien\\x.msi",
       "Start-Process -FilePath 'msiexec.exe' -ArgumentList "
       "'/i','\"C:\\Users\\O\xE2\x80\x99\xE2\x80\x99"
       "Brien\\x.msi\"', '/qn', '/norestart' "
       "-Verb RunAs -Wait"},
  };
  for (const auto& [path, text] : commands) EXPECT_EQ(dotnet_install_command(path), text);
  // A megabyte is 1048576 bytes here, rounded to one decimal: 65536 bytes are 0.0625 and show as
  // 0.1.
  const std::pair<std::uint64_t, std::string_view> details[] = {
      {0, "Downloading .NET Framework (0.0 MB)..."},
      {65536, "Downloading .NET Framework (0.1 MB)..."},
      {1572864, "Downloading .NET Framework (1.5 MB)..."},
      {10485760, "Downloading .NET Framework (10.0 MB)..."},
  };
  for (const auto& [bytes, text] : details) EXPECT_EQ(dotnet_download_detail(bytes), text);
}

// A download server with the package, a private temporary directory and key store, and a
// stand-in "powershell" first on PATH that records its arguments, can put the runtime's keys
// into the store, and exits with a chosen code.
class DotnetInstall : public DotnetRegistryTest {
 protected:
  DotnetInstall() {
    write_file(root_ / "download" / "netfx11sp1.msi", package_);
    write_file(root_ / "download" / "slow.msi", package_);
    // The script writes one argument per line, then the size of the package, which shows that the
    // file was there and complete while the installer ran. The store is copied before the exit, so
    // a failing code can go with a registry that looks installed.
    write_file(bin_ / "powershell",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > \"$RECORD\"\n"
               "wc -c < \"$PACKAGE\" >> \"$RECORD\"\n"
               "if [ -n \"$SEED\" ]; then cp \"$SEED\" "
               "\"$XDG_CONFIG_HOME/corvane/registry/HKEY_LOCAL_MACHINE.reg\"; fi\n"
               "exit \"${EXIT_CODE:-0}\"\n");
    std::filesystem::permissions(bin_ / "powershell", std::filesystem::perms::owner_all);
    write_file(
        installed_store_,
        hklm_file(key_section(kNative, "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000001\r\n")));
    // Starts with no keys, and leaves a registry directory for the script to copy into.
    seed("");
  }
  DotnetSource source() const {
    // The blanks around the address are deliberate: the download has to work in spite of them.
    return {"  " + server_.url("/download/netfx11sp1.msi") + " \n", sha256_hex(package_)};
  }
  // Must match the name the installer code gives its file under TMPDIR, since the script and the
  // clean-up checks look there.
  std::filesystem::path package_path() const { return tmp_ / "Corvane_netfx11sp1.msi"; }

  // 1572864 bytes are 24 blocks of 64 KiB, or 1.5 MB; the status checks rely on this size.
  const std::string package_ = std::string(1572864, 'p');
  // Members are built in the order written, and later ones use these directories: installed_store_
  // and record_ need files_, package_env_ needs tmp_, and server_ needs root_.
  TempDir root_, tmp_, bin_, files_;
  const std::filesystem::path installed_store_ = files_ / "installed.reg";
  const std::filesystem::path record_ = files_ / "record.txt";
  ScopedEnv trust_{"SSL_CERT_FILE", TestCa::shared().ca_file().string()};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  // The system directories stay on the path because the script itself calls wc and cp.
  ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  ScopedEnv record_env_{"RECORD", record_.string()};
  ScopedEnv package_env_{"PACKAGE", package_path().string()};
  TestWebServer server_{{root_.path(), true, {"--slow", "/download/slow.msi=20"}}};
  StatusHandle status_ = std::make_shared<LaunchStatus>();
  test::RecordingUi recorder_{status_};
};

TEST_F(DotnetInstall, DownloadsChecksInstallsAndVerifies) {
  // Makes the script copy the installed store into place, without which the final registry check
  // would fail.
  ScopedEnv seed_env("SEED", installed_store_.string());
  auto r = ensure_dotnet(*status_, recorder_.ui(), source());
  ASSERT_TRUE(r) << r.error();

  const auto lines = recorder_.shots();
  // Index 0 is the opening text, 1 to 24 are the reads and 25 is the installation, which is why
  // lines[24] shows the full 1.5 MB.
  ASSERT_EQ(lines.size(), 2u + 24u);  // one line per 64 KiB read
  for (const auto& l : lines) {
    EXPECT_EQ(l.title, "Installing .NET Framework...");
    EXPECT_EQ(l.phase, LaunchPhase::Busy);
    EXPECT_FALSE(l.progress);
  }
  EXPECT_EQ(lines.front().detail, "Downloading .NET Framework installer...");
  EXPECT_EQ(lines[1].detail, "Downloading .NET Framework (0.1 MB)...");
  EXPECT_EQ(lines[24].detail, "Downloading .NET Framework (1.5 MB)...");
  EXPECT_EQ(lines.back().detail, "Installing .NET Framework (UAC prompt may appear)...");

  // PowerShell got the command for the verified package, which is gone afterwards.
  EXPECT_EQ(read_file(record_), "-NoProfile\n-WindowStyle\nHidden\n-Command\n" +
                                    dotnet_install_command(package_path().string()) +
                                    "\n1572864\n");
  EXPECT_FALSE(std::filesystem::exists(package_path()));

  // Installed now: nothing is fetched again.
  server_.clear_requests();
  // The keys copied in by the first run are still in the store, so this call ends at the registry
  // check.
  ASSERT_TRUE(ensure_dotnet(*status_, recorder_.ui(), source()));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DotnetInstall, EachFailureSaysWhatHappenedAndTidiesUpAsItShould) {
  struct Case {
    std::string name;
    DotnetSource source;
    // Values for EXIT_CODE, SEED and PATH; one left empty keeps what the fixture set, or the
    // script's default.
    std::optional<std::string> exit_code, seed, path;
    bool blocked_temp = false;  // a directory where the package file belongs
    std::string message;        // prefix
    bool package_left = false;
    bool powershell_ran = false;
    bool full_disk = false;  // the package file is a device that takes no data
  };
  DotnetSource mismatch = source();
  // A well-formed digest of other content, so it is the comparison that fails.
  mismatch.sha256 = sha256_hex("something else");
  DotnetSource missing = source();
  missing.url = server_.url("/download/none.msi");
  DotnetSource slow = source();
  slow.url = server_.url("/download/slow.msi");
  slow.timeout = std::chrono::milliseconds(1500);
  // The digest and declined cases offer a store with the runtime's keys, so a registry check alone
  // would pass if the script ran. Declined must still report exit code 5, which shows that the
  // exit status is judged first.
  const Case cases[] = {
      {"digest mismatch",
       mismatch,
       {},
       installed_store_.string(),
       {},
       false,
       "The downloaded .NET Framework installer does not have the expected SHA-256 digest",
       false,
       false},
      {"declined",
       source(),
       "5",
       installed_store_.string(),
       {},
       false,
       ".NET Framework installer exited with status exit code: 5",
       false,
       true},
      {"registry unchanged",
       source(),
       "0",
       {},
       {},
       false,
       ".NET Framework installation completed, but registry verification failed (a reboot may be "
       "required).",
       false,
       true},
      {"no PowerShell",
       source(),
       {},
       {},
       files_.path().string(),
       false,
       "Failed to launch msiexec: No such file or directory (os error 2)",
       true,
       false},
      {"no package on the server",
       missing,
       {},
       {},
       {},
       false,
       "Failed to download .NET Framework installer: ",
       false,
       false},
      {"body cut short by the time-out",
       slow,
       {},
       {},
       {},
       false,
       "Download read error: ",
       true,
       false},
      {"temporary file cannot be made",
       source(),
       {},
       {},
       {},
       true,
       "Failed to create temp MSI file: Is a directory (os error 21)",
       false,
       false},
      {"temporary file cannot be written",
       source(),
       {},
       {},
       {},
       false,
       "Failed writing temp MSI: No space left on device (os error 28)",
       true,
       false,
       true},
  };
  for (const Case& c : cases) {
    seed("");
    // Has to be recursive, as the blocked case leaves a directory with an entry in it. For the
    // full-disk case it removes the link and not the device behind it.
    std::filesystem::remove_all(package_path());
    std::filesystem::remove(record_);
    // The entry inside keeps the directory from being removed as if it were an empty leftover.
    if (c.blocked_temp) std::filesystem::create_directories(package_path() / "x");
    if (c.full_disk) std::filesystem::create_symlink("/dev/full", package_path());
    // Declared inside the loop so that each case's variables are gone before the next one starts.
    std::optional<ScopedEnv> exit_env, seed_env, path_env;
    if (c.exit_code) exit_env.emplace("EXIT_CODE", *c.exit_code);
    if (c.seed) seed_env.emplace("SEED", *c.seed);
    if (c.path) path_env.emplace("PATH", *c.path);
    auto r = install_dotnet(*status_, recorder_.ui(), c.source);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error(), StartsWith(c.message)) << c.name;
    // In the blocked case the path is the test's own directory, so its existence says nothing
    // about a leftover package.
    if (!c.blocked_temp) {
      EXPECT_EQ(std::filesystem::exists(package_path()), c.package_left) << c.name;
    }
    // The record was removed before the run, so its presence means that this case started the
    // script.
    EXPECT_EQ(std::filesystem::exists(record_), c.powershell_ran) << c.name;
  }
  std::filesystem::remove_all(package_path());
}

}  // namespace
}  // namespace corvane
