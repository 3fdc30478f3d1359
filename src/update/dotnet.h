#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "state/launch_status.h"
#include "state/ui.h"
#include "base/result.h"

namespace corvane {

// What the registry says about the client's runtime.
struct DotnetRegistry {
  bool found = false;
  std::uint32_t service_pack = 0;
};

// Where the runtime package comes from and the digest it must have.
struct DotnetSource {
  std::string url;
  std::string sha256;                         // lower-case hex
  std::chrono::milliseconds timeout{120000};  // the whole transfer
};
DotnetSource default_dotnet_source();  // from the build's settings

// The registry keys looked at, in order (below HKEY_LOCAL_MACHINE).
inline constexpr const char* kDotnetRegistryKeys[] = {
    "SOFTWARE\\WOW6432Node\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322",
    "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322",
};

// The PowerShell command text that installs the package silently with administrator rights.
std::string dotnet_install_command(std::string_view package_path);
// "Downloading .NET Framework (" + megabytes with one decimal + " MB)..."
std::string dotnet_download_detail(std::uint64_t bytes_received);

DotnetRegistry read_dotnet_registry();
bool is_dotnet_installed();
Result<void> install_dotnet(LaunchStatus& status, const Ui& ui,
                            const DotnetSource& source = default_dotnet_source());
Result<void> ensure_dotnet(LaunchStatus& status, const Ui& ui,
                           const DotnetSource& source = default_dotnet_source());

}  // namespace corvane
