// CorvaneUpdater.exe: asks the update service whether the installation it sits in is up to
// date ("-check"), what it would change there ("-offer"), or brings it up to date, reporting
// in the launcher's line protocol.
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autoupdate/configuration.h"
#include "autoupdate/update_client.h"
#include "base/text.h"
#include "helper_output.h"
#include "platform/system.h"
#include "remoting/remoting.h"
#include "version_info.h"

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::updates;

namespace {

struct HelperOptions {
  bool check = false;
  // Check only, and name every instruction the service has: one "CORVANE_OFFER:" line each.
  bool offer = false;
  bool full_refresh = false;
  std::optional<fs::path> out_file;
};

// -check and /check both match. Only one leading character is dropped, so --check does not.
bool is_option(const std::string& argument, std::string_view name) {
  if (argument.empty() || (argument[0] != '-' && argument[0] != '/')) return false;
  return iequals(std::string_view(argument).substr(1), name);
}

HelperOptions parse_options(const std::vector<std::string>& arguments) {
  HelperOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (is_option(a, "check")) {
      options.check = true;
    } else if (is_option(a, "offer")) {
      options.offer = true;
    } else if (is_option(a, "fullrefresh")) {
      options.full_refresh = true;
    } else if (is_option(a, "outfile") && i + 1 < arguments.size()) {
      options.out_file = path_from_text(arguments[++i]);
    }
  }
  return options;
}

// The helper works on the directory it was started from, whatever the working directory.
fs::path helper_root() {
  auto exe = own_executable_path();
  fs::path dir = exe ? exe->parent_path() : fs::current_path();
  // An empty last element gives the path its trailing separator.
  return dir / "";
}

const char* command_name(AutoUpdateCommands command) {
  switch (command) {
    case AutoUpdateCommands::None: return "None";
    case AutoUpdateCommands::Download: return "Download";
    case AutoUpdateCommands::Delete: return "Delete";
    case AutoUpdateCommands::Run: return "Run";
    case AutoUpdateCommands::RunOnExit: return "RunOnExit";
    case AutoUpdateCommands::RunOnceRegistry: return "RunOnceRegistry";
    case AutoUpdateCommands::Exit: return "Exit";
    case AutoUpdateCommands::RestartMachine: return "RestartMachine";
  }
  return "Unknown";
}

// One instruction as the launcher compares offers: the command, then the file's path, version
// and last-write ticks (a release that changes a file changes one of them) and the arguments
// of a program to run, separated by tabs.
std::string offer_line(const UpdateInstruction& instruction) {
  std::string line = std::string("CORVANE_OFFER:") + command_name(instruction.command);
  const auto& file = instruction.file_info;
  line += "\t" + (file ? file->relative_path : std::string());
  line += "\t" + (file && file->version ? *file->version : std::string());
  line += "\t" + (file ? std::to_string(file->last_modified_utc.ticks) : std::string());
  line += "\t" + instruction.run_arguments.value_or("");
  return line;
}

// The client is given this function to open its connection; a failure to connect is turned from
// plain text into the RemoteError form that its callers expect.
Remote<std::unique_ptr<IUpdateService>> connect_proxy(const std::string& url) {
  auto proxy = remoting::connect_update_service(url, remoting::RemotingOptions{});
  if (!proxy) {
    return std::unexpected(RemoteError{"System.Runtime.Remoting.RemotingException", proxy.error()});
  }
  return std::move(*proxy);
}

int run(HelperOutput& out, const HelperOptions& options) {
  auto error = [&](const std::string& message) {
    out.line("CORVANE_ERROR:" + message);
    return 1;
  };
  fs::path root = helper_root();
  std::error_code ec;
  // Only a file counts: a directory of that name cannot be read, a pipe would never end.
  if (!fs::is_regular_file(root / "Corvane.exe.config", ec)) {
    return error("Corvane.exe.config was not found.");
  }
  auto config = read_helper_configuration(root / "Corvane.exe.config");
  if (!config) return error(config.error());
  if (config->urls.empty() || !config->token) {
    return error("AutoUpdateURL or AutoUpdateToken is missing in Corvane.exe.config.");
  }

  UpdateClient client(root / "Corvane.exe", *config->token, config->urls, root, connect_proxy);
  client.IsThinLauncher = true;
  client.FullRefresh = options.full_refresh;
  auto last_error_or = [&](const char* fallback) {
    auto last = client.LastError();
    return last ? last->message : std::string(fallback);
  };

  if (!client.Connect()) return error(last_error_or("Unable to connect to Auto Update server."));

  if (options.offer) {
    auto instructions = client.PendingInstructions();
    if (!instructions) return error(last_error_or("Error checking for updates."));
    for (const UpdateInstruction& instruction : *instructions) out.line(offer_line(instruction));
    out.line("CORVANE_COUNT:" + std::to_string(instructions->size()));
    return 0;
  }
  if (options.check) {
    int n = client.CheckForUpdatesOnly();
    if (n < 0) return error(last_error_or("Error checking for updates."));
    out.line("CORVANE_COUNT:" + std::to_string(n));
    return 0;
  }

  int last_total = 0;
  AutoUpdateResult result = client.Run([&](const AutoUpdateEventArgs& event) {
    if (event.InstructionCount > last_total) last_total = event.InstructionCount;
    std::string status = "CORVANE_STATUS:" + event.StatusMessage;
    std::string progress = "CORVANE_PROGRESS:" + std::to_string(event.InstructionsCompleted) + "/" +
                           std::to_string(event.InstructionCount);
    bool has_status = !event.StatusMessage.empty(), has_progress = event.InstructionCount > 0;
    if (has_status && has_progress) out.lines({status, progress});
    else if (has_status) out.line(status);
    else if (has_progress) out.line(progress);
  });
  if (result == AutoUpdateResult::Failed) return error(last_error_or("Auto Update failed."));
  out.line("CORVANE_COUNT:" + std::to_string(last_total));
  return 0;
}

}  // namespace

// The version word is read for the reference alone, which ties the version block into the program.
// Binary mode must be set before the first line goes out, and out is declared outside the try
// block so that the handler can still report through it.
int main(int argc, char** argv) {
  (void)helper_file_version_word(0);
  // The protocol's lines end in CR LF, written as such.
  set_binary_standard_output();
  HelperOutput out;
  int code = 1;
  try {
    HelperOptions options = parse_options(program_arguments(argc, argv));
    if (options.out_file) (void)out.open_copy(*options.out_file);
    code = run(out, options);
  } catch (const std::exception& e) {
    out.line(std::string("CORVANE_ERROR:") + e.what());
    code = 1;
  }
  out.close();
  return code;
}
