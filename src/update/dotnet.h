#pragma once

#include <cstdint>
#include <string>

#include "app/launch_status.h"
#include "app/ui.h"
#include "platform/result.h"

namespace corvane {

// What the registry says about the client's runtime.
struct DotnetRegistry {
  bool found = false;
  std::uint32_t service_pack = 0;
};

// Where the runtime package comes from and the digest it must have.
struct DotnetSource {
  std::string url;
  std::string sha256;  // lower-case hex
};
DotnetSource default_dotnet_source();  // from the build's settings

DotnetRegistry read_dotnet_registry();
bool is_dotnet_installed();
Result<void> install_dotnet(LaunchStatus& status, const Ui& ui,
                            const DotnetSource& source = default_dotnet_source());
Result<void> ensure_dotnet(LaunchStatus& status, const Ui& ui,
                           const DotnetSource& source = default_dotnet_source());

}  // namespace corvane
