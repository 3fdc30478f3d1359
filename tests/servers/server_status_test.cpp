#include "support/servers/server_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"
#include "support/stopping_thread.h"
#include "support/tcp_listener.h"
#include "support/test_basics.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test::Listener;
using test::TempDir;
using test::unused_port;

ServerStatus target(std::string name, std::string host, std::uint16_t port) {
  ServerStatus s;
  s.name = std::move(name);
  s.host = std::move(host);
  s.port = port;
  return s;
}

std::vector<std::string> describe(const std::vector<ServerStatus>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.name + " " + s.host + ":" + std::to_string(s.port));
  return out;
}

struct TargetCase {
  const char* name;
  const char* config;  // nullptr: no configuration file
  std::vector<std::string> expected;
};

class ServerTargets : public testing::TestWithParam<TargetCase> {};

TEST_P(ServerTargets, FromTheConfiguration) {
  TempDir dir;
  if (GetParam().config) test::write_file(dir / "Corvane.exe.config", GetParam().config);
  EXPECT_EQ(describe(build_server_targets(dir.path())), GetParam().expected);
}

const std::vector<std::string> kDefaults = {
    std::string("Primary Server ") + settings::dashboard_primary_host + ":" +
        std::to_string(settings::dashboard_port),
    std::string("Secondary Server ") + settings::dashboard_secondary_host + ":" +
        std::to_string(settings::dashboard_port)};

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerTargets,
    testing::Values(
        TargetCase{"NoConfiguration", nullptr, kDefaults},
        TargetCase{"NothingUsable", "<configuration><appSettings/></configuration>", kDefaults},
        TargetCase{
            "UrlAndHostGiveOneKey",
            "<configuration><appSettings><add key=\"AutoUpdateURL\" "
            "value=\"gtcp://srv:4902/AutoUpdate.rem\"/>"
            "</appSettings><hosts><host address=\"SRV\" port=\"4902\"/></hosts></configuration>",
            {"Primary Server SRV:4902"}},
        TargetCase{"OnlyTheFirstTwo",
                   "<c><host address=\"a\" port=\"1\"/><host address=\"b\" port=\"2\"/><host "
                   "address=\"c\" port=\"3\"/></c>",
                   {"Primary Server a:1", "Secondary Server b:2"}},
        TargetCase{"UrlWithoutPortAddsNothing",
                   "<c><add key=\"AutoUpdateURL\" value=\"gtcp://srv/AutoUpdate.rem\"/></c>",
                   kDefaults},
        TargetCase{"BadPortsAndEmptyAddressesIgnored",
                   "<c><host address=\"zero\" port=\"0\"/><host address=\"word\" port=\"x1\"/>"
                   "<host address=\"big\" port=\"65536\"/><host address=\" \" port=\"5\"/>"
                   "<host address=\"sign\" port=\"-1\"/><host address=\"none\"/><host "
                   "address=\"ok\" port=\"65535\"/></c>",
                   {"Primary Server ok:65535"}},
        TargetCase{"UrlComesAfterHostsNamesAndValuesTrimmed",
                   "<c><ADD KEY=\"autoupdateurl\" VALUE=\"gtcp://first:1/x\"/>"
                   "<add key=\"AutoUpdateURL\" value=\" tcp:// later : 81 /AutoUpdate.rem \"/>"
                   "<Host Address=\" h \" Port=\" 80 \"/></c>",
                   {"Primary Server h:80", "Secondary Server later:81"}},
        TargetCase{"UrlWithoutSchemeOrPath",
                   "<c><add key=\"AutoUpdateURL\" value=\"svc.test:9000\"/></c>",
                   {"Primary Server svc.test:9000"}},
        TargetCase{"UrlPortZeroOrEmptyHost",
                   "<c><add key=\"AutoUpdateURL\" value=\"gtcp://:4902/x\"/><host address=\"a\" "
                   "port=\"1\"/>"
                   "<host address=\"A\" port=\"1\"/></c>",
                   {"Primary Server a:1"}},
        TargetCase{"ParseErrorEndsTheWalk",
                   "<c><host address=\"a\" port=\"1\"/><x></y><host address=\"b\" port=\"2\"/></c>",
                   {"Primary Server a:1"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ServerStatusList, AllOffline) {
  ServerStatus off = target("a", "h", 1);
  off.online = false;
  ServerStatus on = off;
  on.online = true;
  ServerStatus unknown = target("b", "h", 2);
  EXPECT_TRUE(all_servers_offline({}));
  EXPECT_TRUE(all_servers_offline({off, off}));
  EXPECT_FALSE(all_servers_offline({off, on}));
  EXPECT_FALSE(all_servers_offline({off, unknown}));
}

TEST(ServerProbe, OnlineWithLatencyOrOffline) {
  Listener listener;
  const auto latency = probe_server(target("a", "127.0.0.1", listener.port()), 3s);
  ASSERT_TRUE(latency);
  EXPECT_GE(*latency, 1u);
  // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
  EXPECT_TRUE(probe_server(target("a", "localhost", listener.port()), 3s));
  EXPECT_FALSE(probe_server(
      target("a", "127.0.0.1", unused_port()), 3s));
  EXPECT_FALSE(probe_server(target("a", "no-such-host.invalid", 80), 3s));
}

struct Probe {
  StatusHandle status;
  VisibleFlag visible;
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  std::function<void()> on_repaint;

  Probe(const std::vector<ServerStatus>& targets, bool shown)
      : visible(std::make_shared<WindowVisibility>(shown)) {
    LaunchStatusFields fields;
    fields.servers = targets;
    status = std::make_shared<LaunchStatus>(fields);
  }
  Ui ui() {
    return Ui{[this] {
                ++*repaints;
                if (on_repaint) on_repaint();
              },
              {}};
  }
  std::vector<ServerStatus> servers() {
    StatusLock lock(*status);
    return lock->servers;
  }
};

TEST(ServerProbe, UpdatesEachEntryAndRepaints) {
  Listener up;
  const auto down_port = unused_port();
  const std::vector<ServerStatus> targets = {target("Primary Server", "127.0.0.1", up.port()),
                                             target("Secondary Server", "127.0.0.1", down_port)};
  Probe probe(targets, true);
  const ProbeTiming timing{3000ms, 20ms, 5, {}, {}};
  {
    test::StoppingThread prober([&](const StopSignal& stop) {
      run_server_probe_until(stop, targets, probe.status, probe.visible, probe.ui(), timing);
    });
    ASSERT_TRUE(test::wait_until([&] { return up.connections() >= 2; }));
  }
  const auto servers = probe.servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].online, std::optional<bool>(true));
  ASSERT_TRUE(servers[0].latency_ms);
  EXPECT_GE(*servers[0].latency_ms, 1u);
  EXPECT_EQ(servers[1].online, std::optional<bool>(false));
  EXPECT_FALSE(servers[1].latency_ms);
  EXPECT_GE(probe.repaints->load(), 2);
  EXPECT_TRUE(all_servers_offline({servers[1]}));

  // A poisoned record is left alone, and a target beyond the list changes nothing; each
  // probe still asks for a frame: the first pass's two and the second pass's first at least.
  Probe poisoned(targets, true);
  try {
    StatusLock lock(*poisoned.status);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  Probe short_list({}, true);
  for (Probe* p : {&poisoned, &short_list}) {
    const int before = up.connections();
    {
      test::StoppingThread prober([&](const StopSignal& stop) {
        run_server_probe_until(stop, targets, p->status, p->visible, p->ui(), timing);
      });
      ASSERT_TRUE(test::wait_until([&] { return up.connections() >= before + 2; }));
    }
    EXPECT_GE(p->repaints->load(), 3);
  }
  for (const auto& s : poisoned.servers()) EXPECT_FALSE(s.online);
  EXPECT_TRUE(short_list.servers().empty());
}

// Drives the prober's rests: every rest waits until the test lets one more step pass, so
// the test knows how far the loop has come without watching a clock. The waits for a hidden
// window are the real ones, counted.
class Steps {
 public:
  ProbeWaitShown wait_shown() {
    return [this](const StopSignal& stop, const WindowVisibility& visible) {
      {
        std::lock_guard lock(mutex_);
        ++hidden_waits_;
      }
      changed_.notify_all();
      return visible.wait_until_shown(stop);
    };
  }
  // Waits until the prober has begun its n-th wait for a hidden window.
  void wait_hidden(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return hidden_waits_ >= n; });
  }
  int rests_begun() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  ProbeRest rest() {
    return [this](const StopSignal& stop, std::chrono::milliseconds) {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      if (!stop.wait(lock, changed_, [&] { return taken_ < allowed_; })) return false;
      ++taken_;
      return true;
    };
  }
  // Waits until the prober rests (again) after the steps let pass so far.
  void wait_resting() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return taken_ == allowed_ && entered_ > taken_; });
  }
  // Lets n more steps pass.
  void allow(int n) {
    {
      std::lock_guard lock(mutex_);
      allowed_ += n;
    }
    changed_.notify_all();
  }
  // Lets n more steps pass; returns once the prober rests again after them.
  void advance(int n) {
    allow(n);
    wait_resting();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0, taken_ = 0, allowed_ = 0, hidden_waits_ = 0;
};

TEST(ServerProbe, HidingEndsThePassAtOnce) {
  Listener first;
  Listener second;
  const std::vector<ServerStatus> targets = {
      target("Primary Server", "127.0.0.1", first.port()),
      target("Secondary Server", "127.0.0.1", second.port())};
  Probe probe(targets, true);
  probe.on_repaint = [&] { probe.visible->store(false); };
  Steps steps;
  test::StoppingThread prober([&](const StopSignal& stop) {
    run_server_probe_until(stop, targets, probe.status, probe.visible, probe.ui(),
                           {3000ms, 20ms, 5, steps.rest(), steps.wait_shown()});
  });
  // Waiting for the window: the pass is over, it ended after the first server, and no rest
  // was begun for a hidden window.
  steps.wait_hidden(1);
  EXPECT_EQ(steps.rests_begun(), 0);
  EXPECT_EQ(probe.servers()[0].online, std::optional<bool>(true));
  EXPECT_FALSE(probe.servers()[1].online);
  EXPECT_TRUE(test::wait_until([&] { return first.connections() == 1; }));
  EXPECT_EQ(second.connections(), 0);
}

// One server and a prober at the real loop's pace whose steps the test lets pass.
struct SteppedProber {
  explicit SteppedProber(bool shown) : probe(targets, shown) {}

  Listener listener;
  const std::vector<ServerStatus> targets = {
      target("Primary Server", "127.0.0.1", listener.port())};
  Probe probe;
  Steps steps;
  // Last: stopped and joined before the rest goes.
  test::StoppingThread prober{[this](const StopSignal& stop) {
    run_server_probe_until(stop, targets, probe.status, probe.visible, probe.ui(),
                           {3000ms, 1000ms, 15, steps.rest(), steps.wait_shown()});
  }};
};

// Hidden, the prober only waits for the window: no probe, no repaint, no step of its rest,
// however long. Shown, it probes at once. Hidden during the rest, the step under way is its
// last until the window is shown again. Each probe is seen in the record, which the prober
// writes before it rests again.
TEST(ServerProbe, NoProbesNorWakeUpsWhileHiddenAndShowingProbesAtOnce) {
  SteppedProber p(false);
  Steps& steps = p.steps;
  Probe& probe = p.probe;
  Listener& listener = p.listener;
  steps.wait_hidden(1);
  EXPECT_EQ(steps.rests_begun(), 0);
  EXPECT_FALSE(probe.servers()[0].online);
  EXPECT_EQ(probe.repaints->load(), 0);
  EXPECT_EQ(listener.connections(), 0);

  probe.visible->store(true);
  steps.wait_resting();
  EXPECT_EQ(steps.rests_begun(), 1);
  EXPECT_EQ(probe.servers()[0].online, std::optional<bool>(true));
  EXPECT_EQ(probe.repaints->load(), 1);
  EXPECT_TRUE(test::wait_until([&] { return listener.connections() == 1; }));

  {
    StatusLock lock(*probe.status);
    lock->servers[0].online.reset();
  }
  probe.visible->store(false);
  steps.allow(1);
  steps.wait_hidden(2);
  EXPECT_EQ(steps.rests_begun(), 1);
  EXPECT_FALSE(probe.servers()[0].online);
  probe.visible->store(true);
  steps.wait_resting();
  EXPECT_EQ(steps.rests_begun(), 2);
  EXPECT_EQ(probe.servers()[0].online, std::optional<bool>(true));
  EXPECT_TRUE(test::wait_until([&] { return listener.connections() == 2; }));
}

// A probe whose result shows the same as before (offline again) still asks for a frame.
TEST(ServerProbe, EveryProbeAsksForAFrameAlsoWhenTheCardStaysTheSame) {
  const std::vector<ServerStatus> targets = {target(
      "Primary Server", "127.0.0.1", unused_port())};
  Probe probe(targets, true);
  Steps steps;
  test::StoppingThread prober([&](const StopSignal& stop) {
    run_server_probe_until(stop, targets, probe.status, probe.visible, probe.ui(),
                           {3000ms, 1000ms, 15, steps.rest(), steps.wait_shown()});
  });
  steps.wait_resting();
  EXPECT_EQ(probe.servers()[0].online, std::optional<bool>(false));
  EXPECT_EQ(probe.repaints->load(), 1);
  steps.advance(15);
  EXPECT_EQ(probe.repaints->load(), 2);
  steps.advance(15);
  EXPECT_EQ(probe.repaints->load(), 3);
  EXPECT_EQ(probe.servers()[0].online, std::optional<bool>(false));
}

// While shown, a pass follows the rest of 15 steps, not sooner.
TEST(ServerProbe, PassesFollowTheRest) {
  SteppedProber p(true);
  Steps& steps = p.steps;
  Probe& probe = p.probe;
  Listener& listener = p.listener;
  steps.wait_resting();
  EXPECT_EQ(probe.repaints->load(), 1);
  steps.advance(14);
  EXPECT_EQ(probe.repaints->load(), 1);
  // The listener counts a connection once it has accepted it, a moment after the probe.
  EXPECT_TRUE(test::wait_until([&] { return listener.connections() >= 1; }));
  EXPECT_EQ(listener.connections(), 1);
  steps.advance(1);
  EXPECT_EQ(probe.repaints->load(), 2);
  EXPECT_TRUE(test::wait_until([&] { return listener.connections() == 2; }));

  // The real loop: a step is a second and the rest fifteen of them; a probe gives up after 3 s.
  const ProbeTiming real;
  EXPECT_EQ(real.step, 1s);
  EXPECT_EQ(real.rest_steps, 15);
  EXPECT_EQ(real.connect_timeout, 3s);
}

}  // namespace
}  // namespace corvane
