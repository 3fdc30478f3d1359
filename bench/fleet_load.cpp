// corvane-bench-fleet-load: the update client's own code driving many sessions at once, for
// bench/fleet_load.py (a benchmark, not a test).
//
//   corvane-bench-fleet-load run URL TOKEN SERVED_DIR INSTALLS_DIR COUNT TIME_LIMIT_S
//     COUNT update runs at once, each into an empty installation INSTALLS_DIR/N, each through
//     its own session and connection. Prints "progress DONE TOTAL" (files downloaded) every
//     20 ms; checks every finished installation byte by byte against SERVED_DIR and removes it;
//     ends with "result runs=… completed=… identical=… seconds=…" and the first errors.
//   corvane-bench-fleet-load idle URL TOKEN COUNT
//     COUNT sessions, each on its own connection, opened one after the other; prints
//     "ready COUNT" and holds them until standard input ends.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "autoupdate/update_client.h"
#include "remoting/client.h"

using namespace corvane;
using namespace corvane::updates;
namespace fs = std::filesystem;

namespace {

Remote<std::unique_ptr<IUpdateService>> connect_proxy(const std::string& url) {
  auto proxy = remoting::connect_update_service(url, remoting::RemotingOptions{});
  if (!proxy) return std::unexpected(RemoteError{"System.Runtime.Remoting.RemotingException", proxy.error()});
  return std::move(*proxy);
}

std::string read_all(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return "(missing)";
  std::string bytes(size, '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return in ? bytes : "(unreadable)";
}

int run_updates(const std::string& url, const std::string& token, const fs::path& served,
                const fs::path& installs, int count, int time_limit_s) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(served)) files[e.path().filename().string()] = read_all(e.path());
  const long total = static_cast<long>(files.size()) * count;
  std::vector<std::atomic<int>> done(static_cast<std::size_t>(count));
  std::atomic<int> completed{0}, identical{0}, finished{0};
  std::mutex errors_mutex;
  std::map<std::string, int> errors;
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> runs;
  runs.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    runs.emplace_back([&, i] {
      fs::path root = installs / std::to_string(i) / "";
      fs::create_directories(root);
      std::string error;
      {
        UpdateClient client(root / "Corvane.exe", token, {url}, root, connect_proxy);
        client.IsThinLauncher = true;
        client.library_dir = root;
        client.probe_wait = std::chrono::milliseconds(0);
        if (!client.Connect()) {
          error = "connect: " + (client.LastError() ? client.LastError()->message : "?");
        } else {
          auto result = client.Run([&](const AutoUpdateEventArgs& e) {
            done[static_cast<std::size_t>(i)] = e.InstructionsCompleted;
          });
          if (result != AutoUpdateResult::Completed) {
            error = "run: " + (client.LastError() ? client.LastError()->message : "result " + std::to_string(static_cast<int>(result)));
          }
        }
        client.Dispose();
      }
      if (error.empty()) {
        ++completed;
        bool same = true;
        for (const auto& [name, bytes] : files) same = same && read_all(root / name) == bytes;
        if (same) ++identical;
        else error = "an installed file differs from the served one";
      }
      if (!error.empty()) {
        std::lock_guard lock(errors_mutex);
        ++errors[error];
      }
      std::error_code ec;
      fs::remove_all(root, ec);
      ++finished;
    });
  }
  auto limit = started + std::chrono::seconds(time_limit_s);
  while (finished < count && std::chrono::steady_clock::now() < limit) {
    long sum = 0;
    for (auto& d : done) sum += d;
    std::printf("progress %ld %ld\n", sum, total);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (finished < count) {
    std::printf("result runs=%d completed=%d identical=%d seconds=%.2f timed-out\n", count, completed.load(),
                identical.load(), seconds);
    std::fflush(stdout);
    std::_Exit(1);  // the runs still going are abandoned
  }
  for (auto& t : runs) t.join();
  std::printf("result runs=%d completed=%d identical=%d seconds=%.2f\n", count, completed.load(), identical.load(),
              seconds);
  for (const auto& [message, n] : errors) std::printf("error %d × %s\n", n, message.c_str());
  return identical == count ? 0 : 1;
}

int hold_idle_sessions(const std::string& url, const std::string& token, int count) {
  std::vector<std::unique_ptr<IUpdateService>> sessions;
  sessions.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto proxy = connect_proxy(url);
    if (!proxy) {
      std::printf("failed %d %s\n", i, proxy.error().message.c_str());
      return 1;
    }
    auto id = (*proxy)->OpenSession(token, std::nullopt);
    if (!id) {
      std::printf("failed %d %s\n", i, id.error().message.c_str());
      return 1;
    }
    sessions.push_back(std::move(*proxy));
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 7 && a[0] == "run") {
    return run_updates(a[1], a[2], a[3], a[4], std::stoi(a[5]), std::stoi(a[6]));
  }
  if (a.size() == 4 && a[0] == "idle") return hold_idle_sessions(a[1], a[2], std::stoi(a[3]));
  std::fprintf(stderr,
               "usage: corvane-bench-fleet-load run URL TOKEN SERVED_DIR INSTALLS_DIR COUNT TIME_LIMIT_S\n"
               "       corvane-bench-fleet-load idle URL TOKEN COUNT\n");
  return 2;
}
