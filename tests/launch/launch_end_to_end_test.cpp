// A launch run as a user gets it: the real helper carried by the launcher, the reference
// update service on 127.0.0.1, a configuration written by the launcher's own writer.
#include <gtest/gtest.h>

#include <algorithm>

#include "install/client_config.h"
#include "launch/launch_pipeline.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "update/helper_files.h"
#include "update/launch_test_support.h"
#include "update/manifest_trust.h"

#ifdef CORVANE_SERVICE_EXE

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::RecordingUi;
using test::TempDir;
using test::write_file;

class Service {
 public:
  explicit Service(const fs::path& root) {
    ChildOptions options;
    options.program = CORVANE_SERVICE_EXE;
    options.arguments = {"--root", root.string(), "--port", "0", "--token", "vexa"};
    options.capture_stdout = true;
    auto child = start_child(options);
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    std::string line;
    while (port_ == 0 && child_->read_line(line))
      if (line.starts_with("listening tcp ")) port_ = std::stoi(line.substr(line.rfind(':') + 1));
    if (port_ == 0) throw std::runtime_error("the update service did not start");
  }
  ~Service() {
    end_process(child_->pid(), EndMode::Polite);
    (void)child_->wait();
  }
  int port() const { return port_; }

 private:
  std::optional<ChildProcess> child_;
  int port_ = 0;
};

TEST(LaunchEndToEnd, FreshInstallationIsUpdatedFromTheServiceAndStarted) {
  ASSERT_FALSE(embedded_helper_files().empty());
  TempDir root;
  test::ScopedEnv config_home{"XDG_CONFIG_HOME", (root / "config").string()};
  write_file(root / "config" / "corvane" / "registry" / "HKEY_LOCAL_MACHINE.reg",
             "Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322]\r\n"
             "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000001\r\n");
  // The service offers the client program and a data file.
  test::place_client(root / "served");
  write_file(root / "served" / "words.dic", "words");
  Service service(root / "served");

  const fs::path install = root / "install";
  ASSERT_TRUE(write_client_config(
      install, "tcp://127.0.0.1:" + std::to_string(service.port()) + "/AutoUpdate.rem", "vexa"));
  // The service deletes what it does not list, but not the backup's memory of the versions
  // it took, which no listing names.
  write_file(install / "stale.dll", "no longer served");
  ASSERT_TRUE(remember_manifest_version(install, "3.0"));
  LaunchEndpoints endpoints = default_launch_endpoints();
  const std::string nowhere = "https://127.0.0.1:" + std::to_string(test::free_tcp_port());
  endpoints.manifest_url = nowhere + "/download/updates/manifest.json";

  auto status = std::make_shared<LaunchStatus>();
  RecordingUi recorder(status);
  run_launch_pipeline(status, install, {"--out=CORVANE_STATUS:Loading mail", "--out=CORVANE_READY"},
                      recorder.ui(), endpoints);

  auto lines = recorder.lines();
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line); };
  auto helper_line = std::find_if(lines.begin(), lines.end(),
                                  [](const auto& l) { return l.starts_with("Updating Corvane"); });
  ASSERT_NE(at("Checking for updates... | Connecting to AutoUpdate.rem..."), lines.end());
  EXPECT_LT(at("Checking for updates... | Connecting to AutoUpdate.rem..."), helper_line);
  EXPECT_LT(helper_line, at("Starting Corvane... | Loading mail"));
  EXPECT_EQ(at("Primary updater unavailable | Trying HTTPS backup update server..."), lines.end());
  EXPECT_EQ(lines.back(),
            "Corvane is running | Click 'Restart & Update' to close the running instance, check "
            "for updates, and relaunch.");
  EXPECT_EQ(read_file(install / "CorvaneClient.exe"),
            read_file(root / "served" / "CorvaneClient.exe"));
  EXPECT_EQ(read_file(install / "words.dic"), "words");
  EXPECT_FALSE(fs::exists(install / "stale.dll"));
  EXPECT_EQ(accepted_manifest_version(install), "3.0");
  EXPECT_EQ(read_file(install / "CorvaneClient.exe.config"),
            read_file(install / "Corvane.exe.config"));
  auto commands = recorder.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].text, "Corvane (KESTA)");
}

}  // namespace
}  // namespace corvane

#endif
