#include "update/dotnet.h"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "base/windows_commands.h"
#include "net/http.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "settings.h"
#include "update/sha256.h"

namespace corvane {
namespace {

constexpr std::size_t kReadSize = 65536;
constexpr const char* kPackageName = "Corvane_netfx11sp1.msi";

// Gives 0 for a missing key, a missing value and a value of another type alike, so callers cannot
// tell these from a stored 0.
std::uint32_t dword_value(const char* key, const char* name) {
  const std::optional<RegValue> value = reg_query_value(Hive::LocalMachine, key, name);
  if (!value) return 0;
  if (const auto* number = std::get_if<std::uint32_t>(&*value)) return *number;
  return 0;  // a text value does not count
}

// Writes the body in pieces of 64 KiB, hashing each and showing the amount received.
struct PackageWriter {
  PackageWriter(LaunchStatus& s, const Ui& u) : status(s), ui(u) {}
  LaunchStatus& status;
  const Ui& ui;
  std::filesystem::path private_dir;  // empty until made
  std::filesystem::path path;
  std::FILE* file = nullptr;
  Sha256 sha;
  std::string pending;
  std::uint64_t total = 0;
  std::string error;  // set when a create or write fails

  // The package and its directory go in every case.
  ~PackageWriter() {
    close();
    if (private_dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(private_dir, ignored);
  }
  // The package goes into a directory of this run's own, made new, so no other user of a
  // shared temporary folder can put a link at its name, write into it or swap it between
  // the digest check and the installer's start.
  bool create() {
    auto dir = create_private_directory(temp_directory(), "corvane_netfx_");
    if (!dir) {
      error = "Failed to create temp MSI file: " + dir.error();
      return false;
    }
    private_dir = *dir;
    path = private_dir / kPackageName;
    errno = 0;
    file = create_new_file(path, FileAccess::OwnerOnly);
    if (!file) error = "Failed to create temp MSI file: " + c_error_text(errno ? errno : EIO);
    return file != nullptr;
  }
  bool write_chunk(std::string_view chunk) {
    errno = 0;
    if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
      error = "Failed writing temp MSI: " + c_error_text(errno ? errno : EIO);
      return false;
    }
    sha.update(chunk);
    total += chunk.size();
    set_installing_dotnet(status, ui, dotnet_download_detail(total));
    return true;
  }
  bool add(std::span<const char> data) {
    pending.append(data.data(), data.size());
    std::size_t used = 0;
    while (pending.size() - used >= kReadSize) {
      if (!write_chunk(std::string_view(pending).substr(used, kReadSize))) return false;
      used += kReadSize;
    }
    pending.erase(0, used);
    return true;
  }
  bool finish() {
    if (!pending.empty() && !write_chunk(pending)) return false;
    pending.clear();
    errno = 0;
    const int rc = std::fclose(file);
    file = nullptr;
    if (rc != 0) {
      error = "Failed writing temp MSI: " + c_error_text(errno ? errno : EIO);
      return false;
    }
    return true;
  }
  void close() {
    if (file) std::fclose(file);
    file = nullptr;
  }
};

}  // namespace

DotnetSource default_dotnet_source() {
  return {std::string("https://") + settings::download_host + "/download/netfx11sp1.msi",
          settings::dotnet_sha256, std::chrono::seconds(120)};
}

// -Wait holds PowerShell until the installer has ended, so the caller can then delete the package
// and read the registry.
std::string dotnet_install_command(std::string_view package_path) {
  // The package path is quoted again for msiexec's command line because it may hold blanks.
  return "Start-Process -FilePath 'msiexec.exe' -ArgumentList '/i'," +
         powershell_quote("\"" + std::string(package_path) + "\"") +
         ", '/qn', '/norestart' -Verb RunAs -Wait";
}

std::string dotnet_download_detail(std::uint64_t bytes_received) {
  char mb[64];
  // 1572864 bytes show as "1.5". The largest 64-bit count needs 16 characters, well within the
  // buffer.
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(bytes_received) / 1048576.0);
  return std::string("Downloading .NET Framework (") + mb + " MB)...";
}

DotnetRegistry read_dotnet_registry() {
  for (const char* key : kDotnetRegistryKeys) {
    if (!reg_key_exists(Hive::LocalMachine, key)) continue;
    const std::uint32_t install = dword_value(key, "Install");
    const std::uint32_t sp = dword_value(key, "SP");
    // A key whose Install is not 1 is passed over and the next one tried; the first match wins,
    // even with service pack 0.
    if (install == 1) return {true, sp};
  }
  return {};
}

bool is_dotnet_installed() {
  const DotnetRegistry r = read_dotnet_registry();
  // A runtime without a service pack counts as not installed, so ensure_dotnet runs the package
  // for it too.
  return r.found && r.service_pack != 0;
}

Result<void> install_dotnet(LaunchStatus& status, const Ui& ui, const DotnetSource& source) {
  set_installing_dotnet(status, ui, "Downloading .NET Framework installer...");
  PackageWriter writer{status, ui};

  HttpRequest request;
  request.url = std::string(trim(source.url));
  request.timeout = source.timeout;
  request.max_body = std::numeric_limits<std::size_t>::max();
  bool created = false;
  HttpSink sink;
  // The file is made once the server has answered with success, so a failed request leaves
  // no file behind.
  sink.on_start = [&](std::optional<std::size_t>) { created = writer.create(); };
  sink.on_data = [&](std::span<const char> data) { return created && writer.add(data); };
  auto download = http_get_stream_detailed(request, sink);
  if (!download) {
    writer.close();
    if (!writer.error.empty()) return fail(writer.error);
    if (download.error().stage == HttpError::Stage::Request) {
      return fail("Failed to download .NET Framework installer: " + download.error().message);
    }
    return fail("Download read error: " + download.error().message);
  }
  if (!created && writer.error.empty()) created = writer.create();
  if (!created) return fail(writer.error);
  if (!writer.finish()) return fail(writer.error);

  // The package is never run unverified.
  if (!digest_matches(writer.sha.hex_digest(), source.sha256)) {
    return fail(
        "The downloaded .NET Framework installer does not have the expected SHA-256 "
        "digest, so it was deleted and not run.");
  }

  set_installing_dotnet(status, ui, "Installing .NET Framework (UAC prompt may appear)...");
  ChildOptions powershell;
  powershell.program = "powershell";
  powershell.arguments = {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                          dotnet_install_command(path_text(writer.path))};
  powershell.no_window = true;
  powershell.discard_output = true;
  auto exit_code = run_and_wait(powershell);
  if (!exit_code) return fail("Failed to launch msiexec: " + exit_code.error());
  if (*exit_code != 0) {
    return fail(".NET Framework installer exited with status " + exit_status_text(*exit_code));
  }
  if (is_dotnet_installed()) return {};
  return fail(
      ".NET Framework installation completed, but registry verification failed (a reboot may be "
      "required).");
}

Result<void> ensure_dotnet(LaunchStatus& status, const Ui& ui, const DotnetSource& source) {
  if (is_dotnet_installed()) return {};
  return install_dotnet(status, ui, source);
}

}  // namespace corvane
