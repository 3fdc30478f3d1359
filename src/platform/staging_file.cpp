// The staging files' names and the clearing of their leftovers, alike on every system; the
// files themselves are made in the per-OS backends.
#include "platform/staging_file.h"

#include <atomic>
#include <random>
#include <string>
#include <system_error>

#include "platform/system.h"

namespace corvane {
namespace {

constexpr std::string_view kStagingSuffix = ".corvane-staging";

}  // namespace

std::string new_staging_name(std::string_view stem) {
  static std::atomic<unsigned> counter{0};
  // One draw of the system's randomness per process (opening the source costs more than the
  // rest of a small file's staging); the counter keeps this process's names apart.
  static const unsigned process_random = std::random_device{}();
  return "." + std::string(stem) + "." + std::to_string(process_random) + "-" +
         std::to_string(counter++) + std::string(kStagingSuffix);
}

StagingFile::StagingFile(StagingFile&& other) noexcept
    : fd_(other.fd_), written_(other.written_), named_(std::move(other.named_)) {
  other.fd_ = -1;
  other.named_.clear();
}

StagingFile::~StagingFile() { discard(); }

bool is_staging_name(std::string_view file_name) {
  return file_name.size() > kStagingSuffix.size() + 1 && file_name.front() == '.' &&
         file_name.ends_with(kStagingSuffix);
}

void remove_stale_staging_files(const std::filesystem::path& dir, std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!is_staging_name(path_text(it->path().filename()))) continue;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec || now - written < min_age) continue;
    fs::remove(it->path(), entry_ec);
  }
}

}  // namespace corvane
