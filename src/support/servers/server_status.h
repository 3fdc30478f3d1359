#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "state/launch_status.h"
#include "state/stop_signal.h"
#include "state/ui.h"

namespace corvane {

// The servers to probe, from the client configuration (or the build's defaults).
std::vector<ServerStatus> build_server_targets(const std::filesystem::path& install_dir);
// Thread body: probes the targets for the life of the process.
void run_server_probe(std::vector<ServerStatus> targets, StatusHandle status,
                      VisibleFlag window_visible, Ui ui);
bool all_servers_offline(const std::vector<ServerStatus>& servers);

// Waits one step of the prober's loop; false once `stop` is requested.
using ProbeRest = std::function<bool(const StopSignal& stop, std::chrono::milliseconds step)>;
// Waits while the window is hidden: true once it is shown, false once `stop` is requested.
using ProbeWaitShown =
    std::function<bool(const StopSignal& stop, const WindowVisibility& window_visible)>;

struct ProbeTiming {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds step{1000};  // how often a shown window is looked at in the rest
  int rest_steps = 15;                   // the rest between passes, in steps
  ProbeRest rest;                        // empty: sleeps for the step; tests drive the steps
  ProbeWaitShown wait_shown;             // empty: WindowVisibility::wait_until_shown
};

// One probe: online with the connection time, or offline (std::nullopt).
std::optional<std::uint32_t> probe_server(const ServerStatus& target,
                                          std::chrono::milliseconds connect_timeout);

// run_server_probe until `stop` is requested.
void run_server_probe_until(const StopSignal& stop, const std::vector<ServerStatus>& targets,
                            const StatusHandle& status, const VisibleFlag& window_visible,
                            const Ui& ui, const ProbeTiming& timing = {});

}  // namespace corvane
