#include "update/helper_files.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include "base/pe_version.h"
#include "platform/files.h"
#include "platform/system.h"
#include "update/helper_runner.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::span<const HelperFile> g_embedded;

bool write_whole_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (out.fail()) return false;
  // The helper is started as a program; where files carry an execute bit it needs one.
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add, ec);
  return true;
}

bool should_write(const fs::path& target, std::string_view embedded) {
  auto embedded_version = pe_file_version(embedded);
  if (!embedded_version) return false;
  // The file there is read in blocks until its version block turns up.
  PeVersionScan existing;
  if (!read_file_in_blocks(target, 1 << 20, [&](std::span<const std::uint8_t> block) { return existing.feed(block); }))
    return true;
  auto existing_version = existing.result();
  return !existing_version || *existing_version < *embedded_version;
}

// A running program cannot be overwritten, but it can be renamed: the new bytes go in
// under the old name and the leftover is removed by the next launch run.
void write_helper_file(const fs::path& target, std::string_view bytes) {
  if (write_whole_file(target, bytes)) return;
  fs::path old = target;
  old += ".old";
  std::error_code ec;
  fs::remove(old, ec);
  fs::rename(target, old, ec);
  if (ec) return;
  write_whole_file(target, bytes);
}

}  // namespace

std::span<const HelperFile> embedded_helper_files() { return g_embedded; }

void register_embedded_helper_files(std::span<const HelperFile> files) { g_embedded = files; }

void extract_helper_files(const fs::path& install_dir, std::span<const HelperFile> files) {
  // The hourly check and a launch run may extract at the same time; one at a time keeps
  // a run from reading a file the other is halfway through writing.
  static std::mutex extracting;
  std::lock_guard lock(extracting);
  std::error_code ec;
  fs::create_directories(install_dir, ec);
  bool fresh = !fs::exists(install_dir / "CorvaneClient.exe", ec) &&
               !fs::exists(install_dir / "Corvane.exe", ec);
  for (const HelperFile& file : files) {
    fs::path target = install_dir / path_from_text(file.name);
    if (!fresh && fs::exists(target, ec) && !should_write(target, file.bytes)) continue;
    write_helper_file(target, file.bytes);
  }
  // Until the next check (an hour away, or the next launch run) the bytes are not read again.
  for (const HelperFile& file : files) release_resident_pages(file.bytes.data(), file.bytes.size());
}

void extract_helper_files(const fs::path& install_dir) {
  extract_helper_files(install_dir, embedded_helper_files());
}

}  // namespace corvane
