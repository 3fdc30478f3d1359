#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/launch_status.h"
#include "state/ui.h"
#include "platform/process.h"
#include "base/result.h"
#include "platform/window.h"

namespace corvane {

// Starts the client and follows its start-up lines; the outcome is in the status.
void launch_client(StatusHandle status, std::filesystem::path install_dir,
                   std::vector<std::string> client_args, Ui ui);
// Starts the client like launch_client, but holds it to starting and writes no outcome: the
// message when it cannot be started, exits before it is ready, or is not ready in time (a
// legacy Corvane.exe, started without the options, is ready when its window shows); none when
// it is up.
std::optional<std::string> start_client_checked(LaunchStatus& status,
                                                const std::filesystem::path& install_dir,
                                                const std::vector<std::string>& client_args,
                                                const Ui& ui);
// The line of a started client; empty texts stand for the usual ones.
struct ClientRunningLine {
  std::string title;
  std::string detail;
  bool hide = true;
};
void write_client_running(LaunchStatus& status, const Ui& ui, ClientRunningLine line);
void sync_client_config(const std::filesystem::path& install_dir);
std::vector<std::uint32_t> find_client_processes(const std::filesystem::path& install_dir);
bool is_client_running(const std::filesystem::path& install_dir);
Result<void> close_running_client(const std::filesystem::path& install_dir);
// Thread body: one poll of whether the client runs.
void poll_client_running(std::filesystem::path install_dir, StatusHandle status,
                         VisibleFlag window_visible, Ui ui);

// Waits up to 30 s for the started client's main window and raises it; stops early when
// the client exits.
void bring_client_to_front(ChildProcess& client);
// The client's main window: visible, with a caption and a title, at least 100 x 50.
std::optional<NativeWindow> find_client_window(std::uint32_t pid);

// The Windows comparison form of a directory: trimmed, without "\\?\", backslashes only,
// no trailing backslash, ASCII lower case.
std::string normalize_dir(const std::filesystem::path& dir);
// The form in which this platform compares directories: normalize_dir on Windows; on
// case-sensitive file systems the canonical path, exactly.
std::string directory_key(const std::filesystem::path& dir);

}  // namespace corvane
