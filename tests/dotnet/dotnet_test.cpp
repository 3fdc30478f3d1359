#include "update/dotnet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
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

// A download server with the package, a temporary directory and key store of the test's own,
// and a stand-in "powershell" first on PATH that records its arguments, the package it is
// given (path, size, its directory's mode), can put the runtime's keys into the store, and
// exits with a chosen code.
class DotnetInstall : public DotnetRegistryTest {
 protected:
  DotnetInstall() {
    write_file(root_ / "download" / "netfx11sp1.msi", package_);
    write_file(root_ / "download" / "slow.msi", package_);
    write_file(bin_ / "powershell",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > \"$RECORD\"\n"
               "pkg=$(printf '%s' \"$5\" | sed -n \"s|.*'/i','\\\"\\(.*\\)\\\"', '/qn'.*|\\1|p\")\n"
               "printf '%s\\n' \"$pkg\" >> \"$RECORD\"\n"
               "wc -c < \"$pkg\" >> \"$RECORD\"\n"
               "stat -c %a \"$(dirname \"$pkg\")\" >> \"$RECORD\"\n"
               "if [ -n \"$SEED\" ]; then cp \"$SEED\" "
               "\"$XDG_CONFIG_HOME/corvane/registry/HKEY_LOCAL_MACHINE.reg\"; fi\n"
               "exit \"${EXIT_CODE:-0}\"\n");
    std::filesystem::permissions(bin_ / "powershell", std::filesystem::perms::owner_all);
    write_file(
        installed_store_,
        hklm_file(key_section(kNative, "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000001\r\n")));
    seed("");
  }
  DotnetSource source() const {
    return {"  " + server_.url("/download/netfx11sp1.msi") + " \n", sha256_hex(package_)};
  }
  // What the temporary directory holds, but for the web server's log directory.
  std::vector<std::string> temp_entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      std::string name = e.path().filename().string();
      if (!name.starts_with("corvane-test-")) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const std::string package_ = std::string(1572864, 'p');
  TempDir root_, tmp_, bin_, files_;
  const std::filesystem::path installed_store_ = files_ / "installed.reg";
  const std::filesystem::path record_ = files_ / "record.txt";
  ScopedEnv trust_{"SSL_CERT_FILE", TestCa::shared().ca_file().string()};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  ScopedEnv record_env_{"RECORD", record_.string()};
  TestWebServer server_{{root_.path(), true, {"--slow", "/download/slow.msi=20"}}};
  StatusHandle status_ = std::make_shared<LaunchStatus>();
  test::RecordingUi recorder_{status_};
};

TEST_F(DotnetInstall, DownloadsChecksInstallsAndVerifies) {
  // Another user of the temporary folder has put a link to one of our files at the package's
  // name, and a file of their own beside it.
  write_file(files_ / "precious", "the user's own file");
  std::filesystem::create_symlink(files_ / "precious", tmp_ / "Corvane_netfx11sp1.msi");
  ScopedEnv seed_env("SEED", installed_store_.string());
  auto r = ensure_dotnet(*status_, recorder_.ui(), source());
  ASSERT_TRUE(r) << r.error();

  const auto lines = recorder_.shots();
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

  // PowerShell got the command for the verified package, in a directory of the launcher's own
  // below the temporary folder; the package and its directory are gone afterwards, and the
  // linked file was never touched.
  const std::vector<std::string> record = test::read_lines(record_);
  ASSERT_EQ(record.size(), 8u);
  const std::filesystem::path package = record[5];
  EXPECT_EQ(package.filename(), "Corvane_netfx11sp1.msi");
  EXPECT_EQ(package.parent_path().parent_path(), tmp_.path());
  EXPECT_EQ(record[4], dotnet_install_command(package.string()));
  EXPECT_EQ(record[6], "1572864");
  EXPECT_EQ(record[7], "700");
  EXPECT_TRUE(read_file(files_ / "precious") == "the user's own file") << "written through the link";
  EXPECT_THAT(temp_entries(), ElementsAre("Corvane_netfx11sp1.msi"));  // the link alone

  // Installed now: nothing is fetched again.
  server_.clear_requests();
  ASSERT_TRUE(ensure_dotnet(*status_, recorder_.ui(), source()));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DotnetInstall, EachFailureSaysWhatHappenedAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    DotnetSource source;
    std::optional<std::string> exit_code, seed, path, tmpdir;
    std::string message;  // prefix
    bool powershell_ran = false;
    std::optional<rlim_t> file_size_limit;  // files larger than this cannot be written
  };
  DotnetSource mismatch = source();
  mismatch.sha256 = sha256_hex("something else");
  DotnetSource missing = source();
  missing.url = server_.url("/download/none.msi");
  DotnetSource slow = source();
  slow.url = server_.url("/download/slow.msi");
  slow.timeout = std::chrono::milliseconds(1500);
  const Case cases[] = {
      {"digest mismatch", mismatch, {}, installed_store_.string(), {}, {},
       "The downloaded .NET Framework installer does not have the expected SHA-256 digest", false,
       {}},
      {"declined", source(), "5", installed_store_.string(), {}, {},
       ".NET Framework installer exited with status exit code: 5", true, {}},
      {"registry unchanged", source(), "0", {}, {}, {},
       ".NET Framework installation completed, but registry verification failed (a reboot may be "
       "required).",
       true, {}},
      {"no PowerShell", source(), {}, {}, files_.path().string(), {},
       "Failed to launch msiexec: No such file or directory (os error 2)", false, {}},
      {"no package on the server", missing, {}, {}, {}, {},
       "Failed to download .NET Framework installer: ", false, {}},
      {"body cut short by the time-out", slow, {}, {}, {}, {}, "Download read error: ", false, {}},
      // No directory can be made there, whoever runs the test.
      {"temporary directory cannot be made", source(), {}, {}, {}, "/proc",
       "Failed to create temp MSI file: No such file or directory (os error 2)", false, {}},
      {"temporary file cannot be written", source(), {}, {}, {}, {},
       "Failed writing temp MSI: File too large (os error 27)", false, 100000},
  };
  for (const Case& c : cases) {
    seed("");
    std::filesystem::remove(record_);
    std::optional<ScopedEnv> exit_env, seed_env, path_env, tmpdir_env;
    if (c.exit_code) exit_env.emplace("EXIT_CODE", *c.exit_code);
    if (c.seed) seed_env.emplace("SEED", *c.seed);
    if (c.path) path_env.emplace("PATH", *c.path);
    if (c.tmpdir) tmpdir_env.emplace("TMPDIR", *c.tmpdir);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    if (c.file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the test
      rlimit limit = old_limit;
      limit.rlim_cur = *c.file_size_limit;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    auto r = install_dotnet(*status_, recorder_.ui(), c.source);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error(), StartsWith(c.message)) << c.name;
    EXPECT_THAT(temp_entries(), ElementsAre()) << c.name;
    EXPECT_EQ(std::filesystem::exists(record_), c.powershell_ran) << c.name;
  }
}

}  // namespace
}  // namespace corvane
