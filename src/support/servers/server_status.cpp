/*
 * Works out which servers to watch and keeps their online state and latency current in the shared
 * launch status. build_server_targets takes at most two host and port pairs from the client
 * configuration, or the built-in pair when it finds none. The probe loop then makes a timed TCP
 * connection to each target in turn, writes the result under the status lock and asks for a
 * repaint. It pauses while the window is hidden and rests between passes. Targets and status
 * entries are matched by index, so both lists must keep the same order.
 */
#include "support/servers/server_status.h"

#include <charconv>
#include <set>
#include <string>

#include "base/text.h"
#include "install/client_config.h"
#include "platform/files.h"
#include "platform/net.h"
#include "settings.h"
#include "text/xml.h"

namespace corvane {

namespace {

constexpr const char* kConfigFile = "Corvane.exe.config";

// Accepts decimal digits only, with no sign or inner space. A value beyond 16 bits, such as 70000,
// makes from_chars report an error and gives no port. "0" does parse, so callers have to refuse
// zero themselves.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// An ordered list without duplicates. The key uses the lower-cased host, so two spellings that
// differ only in case count once, and the first spelling is the one kept.
struct Candidates {
  std::vector<std::pair<std::string, std::uint16_t>> list;
  std::set<std::string> keys;

  void add(std::string host, std::uint16_t port) {
    if (keys.insert(ascii_lower(host) + ":" + std::to_string(port)).second) {
      list.emplace_back(std::move(host), port);
    }
  }
};

// A missing attribute and a blank one both come back as an empty string, so callers need a single
// test.
std::string trimmed_attribute(const XmlEvent& tag, std::string_view name) {
  const std::string* value = find_attribute(tag, name);
  return value ? std::string(trim(*value)) : std::string();
}

// The host and port of "scheme://host:port/path", when both are there.
std::optional<std::pair<std::string, std::uint16_t>> url_host_port(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  // The path is cut off before the colon is searched for, so a colon in the path is not taken for
  // the port separator. "host:8443/a:b" becomes "host:8443". A URL without an explicit port gives
  // nothing; no default is derived from the scheme.
  url = url.substr(0, url.find('/'));
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(trim(url.substr(0, colon)));
  const auto port = parse_port(trim(url.substr(colon + 1)));
  if (host.empty() || !port || *port == 0) return std::nullopt;
  return std::pair{host, *port};
}

bool sleep_step(const StopSignal& stop, std::chrono::milliseconds duration) {
  return stop.sleep_for(duration);
}

}  // namespace

std::vector<ServerStatus> build_server_targets(const std::filesystem::path& install_dir) {
  Candidates candidates;
  // A file that cannot be read is no error here: the candidate list stays empty and the defaults
  // below apply.
  if (auto read = read_file_head(install_dir / kConfigFile, kMaxClientConfigBytes)) {
    const std::string bytes = std::move(*read);
    std::string settings_url;
    walk_tags(bytes, [&](const XmlEvent& tag) {
      const std::string name = ascii_lower(tag.name);
      if (name == "host") {
        const std::string address = trimmed_attribute(tag, "address");
        // A missing or malformed port becomes 0, which the next test rejects together with a
        // literal zero.
        const std::uint16_t port = parse_port(trimmed_attribute(tag, "port")).value_or(0);
        if (!address.empty() && port != 0) candidates.add(address, port);
      } else if (name == "add") {
        if (iequals(trimmed_attribute(tag, "key"), "AutoUpdateURL")) {
          std::string value = trimmed_attribute(tag, "value");
          // A later non-empty value replaces an earlier one, while a blank one leaves it in place.
          if (!value.empty()) settings_url = std::move(value);
        }
      }
      return true;
    });
    // Added after the whole file has been walked, so the host tags come first wherever this
    // setting stands. With two distinct hosts already listed, it falls beyond the limit of two
    // targets.
    if (!settings_url.empty()) {
      if (auto target = url_host_port(settings_url)) candidates.add(target->first, target->second);
    }
  }
  if (candidates.list.empty()) {
    candidates.list = {{settings::dashboard_primary_host, settings::dashboard_port},
                       {settings::dashboard_secondary_host, settings::dashboard_port}};
  }
  std::vector<ServerStatus> targets;
  for (auto& [host, port] : candidates.list) {
    // Names follow the position in the list, not the source: the first candidate kept is the
    // primary.
    if (targets.size() == 2) break;
    ServerStatus target;
    target.name = targets.empty() ? "Primary Server" : "Secondary Server";
    target.host = host;
    target.port = port;
    targets.push_back(std::move(target));
  }
  return targets;
}

// An empty list returns true, since no server contradicts it.
bool all_servers_offline(const std::vector<ServerStatus>& servers) {
  for (const ServerStatus& s : servers) {
    if (s.online != false) return false;
  }
  return true;
}

// Tries the resolved addresses in order and stops at the first that connects. The timeout applies
// to each attempt, so two unresponsive addresses can take about 6 seconds at the default 3000 ms.
std::optional<std::uint32_t> probe_server(const ServerStatus& target,
                                          std::chrono::milliseconds connect_timeout) {
  const auto addresses = resolve_tcp(target.host, target.port);
  if (!addresses) return std::nullopt;
  for (const SocketAddress& address : *addresses) {
    // Restarted for each address, so the latency excludes name resolution and earlier failed
    // attempts. A connection faster than a millisecond truncates to 0 and is reported as 1.
    const auto started = std::chrono::steady_clock::now();
    if (tcp_connect_once(address, connect_timeout)) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      return static_cast<std::uint32_t>(std::max<long long>(1, elapsed.count()));
    }
  }
  return std::nullopt;
}

// Runs on the calling thread until stop is requested, alternating between a pass over the targets
// and a rest. The two wait functions can be replaced through timing; empty ones get the real waits
// here.
void run_server_probe_until(const StopSignal& stop, const std::vector<ServerStatus>& targets,
                            const StatusHandle& status, const VisibleFlag& window_visible,
                            const Ui& ui, const ProbeTiming& timing) {
  const ProbeRest rest = timing.rest ? timing.rest : ProbeRest(sleep_step);
  const ProbeWaitShown wait_shown =
      timing.wait_shown
          ? timing.wait_shown
          : ProbeWaitShown([](const StopSignal& until, const WindowVisibility& v) {
              return v.wait_until_shown(until);
            });
  for (;;) {
    // Hidden: no probe and no timer; the thread sleeps until the window is shown.
    while (!window_visible->load()) {
      if (!wait_shown(stop, *window_visible)) return;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // Hiding the window abandons the rest of the pass. While it stays hidden, the rest below is
      // skipped too and control returns to the wait at the top; the next pass starts again from
      // the first target.
      if (!window_visible->load()) break;
      if (stop.stop_requested()) return;
      const std::optional<std::uint32_t> latency = probe_server(targets[i], timing.connect_timeout);
      {
        StatusLock lock(*status);
        // The shared list may be shorter than targets, so the index is checked under the same lock
        // that guards the write.
        if (!lock.poisoned() && i < lock->servers.size()) {
          lock->servers[i].online = latency.has_value();
          lock->servers[i].latency_ms = latency;
        }
      }
      // Every probe asks for a frame, also one that changed nothing: these frames are what
      // runs the frame step's timers (the client poll, the update check) while the window is
      // shown and untouched.
      repaint_if_visible(*window_visible, ui);
    }
    // The rest is cut into steps, by default 15 of one second, so that a hidden window or a stop
    // request is noticed after at most one step instead of the full 15 seconds.
    for (int k = 0; k < timing.rest_steps && window_visible->load(); ++k) {
      if (!rest(stop, timing.step)) return;
    }
    // Needed besides the check inside the rest, which may not run at all when rest_steps is 0 or
    // the window has just been hidden.
    if (stop.stop_requested()) return;
  }
}

void run_server_probe(std::vector<ServerStatus> targets, StatusHandle status,
                      VisibleFlag window_visible, Ui ui) {
  // An exception that escaped a thread's entry function would terminate the process. Catching it
  // here ends only the probing.
  try {
    const StopSignal never;  // the prober lives as long as the process
    run_server_probe_until(never, targets, status, window_visible, ui);
  } catch (...) {
    // The cards keep their last state; the launcher itself must go on.
  }
}

}  // namespace corvane
