#include "update/backup_updater.h"

#include <cstdio>
#include <limits>
#include <system_error>
#include <vector>

#include "net/http.h"
#include "platform/system.h"
#include "settings.h"
#include "platform/files.h"
#include "base/text.h"
#include "update/sha256.h"
#include "update/update_manifest.h"

namespace corvane {
namespace {

constexpr auto kManifestTimeout = std::chrono::seconds(10);
constexpr auto kFileTimeout = std::chrono::seconds(60);
constexpr std::size_t kHashReadSize = 32768;

// The manifest separates with "/" or "\"; both mean a directory here.
std::filesystem::path local_path(const std::filesystem::path& install_dir, std::string_view path) {
  std::string relative(path);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return install_dir / std::filesystem::path(relative);
}

bool needs_update(const std::filesystem::path& local, const ManifestFile& entry) {
  const std::optional<std::string> digest = sha256_file_hex(local, kHashReadSize);
  return !digest || !digest_matches(*digest, entry.sha256);
}

// The old file's place when it cannot be replaced: its extension becomes "old"
// (Client.exe -> Client.old, a name without one gets ".old").
std::filesystem::path moved_aside_name(std::filesystem::path target) {
  return target.replace_extension("old");
}

// The new file takes the old one's permissions; a new program file gets execute permission
// where the system keeps such a bit.
void carry_permissions(const std::filesystem::path& temp, const std::filesystem::path& target) {
  std::error_code ec;
  const auto old = std::filesystem::status(target, ec);
  if (!ec && std::filesystem::is_regular_file(old)) {
    std::filesystem::permissions(temp, old.permissions(), ec);
    return;
  }
  if (iends_with(path_text(target.filename()), ".exe")) {
    using std::filesystem::perms;
    std::filesystem::permissions(temp, perms::owner_exec | perms::group_exec | perms::others_exec,
                                 std::filesystem::perm_options::add, ec);
  }
}

// Receives a download into a temporary file beside its target, hashing it on the way, so a
// file of any size never has to fit in memory and the target is touched only once the whole
// body is in and checked. A failed create or write is remembered while the body is still
// read and hashed: a broken transfer or a wrong digest is reported first, as it would be if
// the body were held in memory, and the directories made for the temporary file go again.
class StagedFile {
 public:
  explicit StagedFile(std::filesystem::path target)
      : target_(std::move(target)), temp_(temp_path_beside(target_)) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    close();
    if (installed_) return;
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
    for (const std::filesystem::path& dir : made_dirs_) std::filesystem::remove(dir, ignored);
  }

  void start() {
    if (started_) return;
    started_ = true;
    std::error_code ec;
    for (auto dir = target_.parent_path(); !dir.empty() && !std::filesystem::exists(dir, ec);
         dir = dir.parent_path()) {
      if (ec || dir == dir.parent_path()) break;
      made_dirs_.push_back(dir);  // deepest first
    }
    std::filesystem::create_directories(target_.parent_path(), ec);  // errors show at the create
    file_ = open_file(temp_, "wb");
    write_failed_ = file_ == nullptr;
  }
  void add(std::span<const char> data) {
    start();
    sha_.update(data);
    if (write_failed_) return;
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) write_failed_ = true;
  }
  std::string hex_digest() { return sha_.hex_digest(); }

  // Puts the file in place. When the target cannot be replaced (a program in use, say), the
  // old file is moved aside first.
  Result<void> install() {
    start();
    made_dirs_.clear();  // the target's directories stay from here on, whatever follows
    const std::string unable = "Unable to write " + path_text(target_);
    if (!close() || write_failed_) return fail(unable);
    carry_permissions(temp_, target_);
    std::error_code ec;
    std::filesystem::rename(temp_, target_, ec);
    if (ec) {
      const std::filesystem::path old = moved_aside_name(target_);
      std::error_code ignored;
      std::filesystem::remove(old, ignored);
      std::filesystem::rename(target_, old, ec);
      if (ec) return fail(unable);
      std::filesystem::rename(temp_, target_, ec);
      if (ec) return fail(unable);
    }
    installed_ = true;
    return {};
  }

 private:
  bool close() {
    if (!file_) return true;
    const bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok) write_failed_ = true;
    return ok;
  }

  std::filesystem::path target_, temp_;
  std::vector<std::filesystem::path> made_dirs_;
  std::FILE* file_ = nullptr;
  Sha256 sha_;
  bool started_ = false, write_failed_ = false, installed_ = false;
};

}  // namespace

std::vector<const ManifestFile*> find_outdated_files(const std::filesystem::path& install_dir,
                                                     const UpdateManifest& manifest) {
  std::vector<const ManifestFile*> outdated;
  for (const ManifestFile& entry : manifest.files) {
    if (needs_update(local_path(install_dir, entry.path), entry)) outdated.push_back(&entry);
  }
  return outdated;
}

std::string default_manifest_url() {
  return std::string("https://") + settings::download_host + "/download/updates/manifest.json";
}

Result<UpdateOutcome> run_backup_update(LaunchStatus& status,
                                        const std::filesystem::path& install_dir, const Ui& ui,
                                        std::string_view manifest_url) {
  const std::string invalid = "Invalid backup update manifest JSON: ";
  HttpRequest request;
  request.url = std::string(manifest_url);
  request.timeout = kManifestTimeout;
  auto response = http_get_detailed(request);
  if (!response) {
    // The body is the JSON reader's input: a failure while it arrives is a failure to read
    // the JSON, except that a time-out speaks for itself.
    if (response.error().stage == HttpError::Stage::Body) {
      if (response.error().timed_out) return fail(invalid + response.error().message);
      return fail(invalid + "Failed to read JSON: " + response.error().message);
    }
    return fail("Backup HTTPS update unavailable: " + response.error().message);
  }
  auto manifest = parse_update_manifest(response->body);
  if (!manifest) return fail(invalid + "Failed to read JSON: " + manifest.error());

  // Every path is checked before anything is read or fetched.
  for (const ManifestFile& entry : manifest->files) {
    if (std::string reason = path_escape_reason(entry.path); !reason.empty()) {
      return fail(invalid + reason);
    }
  }

  const std::vector<const ManifestFile*> outdated = find_outdated_files(install_dir, *manifest);
  if (outdated.empty()) return UpdateOutcome::up_to_date();

  const auto n = static_cast<unsigned>(outdated.size());
  for (unsigned i = 0; i < n; ++i) {
    const ManifestFile& entry = *outdated[i];
    set_status(
        status, ui, LaunchPhase::Busy,
        "Downloading updates (" + std::to_string(i + 1) + " of " + std::to_string(n) + ")...",
        entry.path, static_cast<float>(i) / static_cast<float>(n));
    HttpRequest file_request;
    file_request.url = manifest_file_url(manifest->base_url, entry.path);
    file_request.timeout = kFileTimeout;
    file_request.max_body = std::numeric_limits<std::size_t>::max();
    StagedFile staged(local_path(install_dir, entry.path));
    HttpSink sink;
    sink.on_start = [&](std::optional<std::size_t>) { staged.start(); };
    sink.on_data = [&](std::span<const char> data) {
      staged.add(data);
      return true;
    };
    auto file = http_get_stream_detailed(file_request, sink);
    if (!file) {
      if (file.error().stage == HttpError::Stage::Body) {
        return fail("Read error for " + entry.path + ": " + file.error().message);
      }
      return fail("Failed downloading " + entry.path + ": " + file.error().message);
    }
    if (!digest_matches(staged.hex_digest(), entry.sha256)) {
      return fail("Checksum mismatch for " + entry.path);
    }
    if (auto written = staged.install(); !written) return fail(written.error());
  }
  return UpdateOutcome::updated(n);
}

}  // namespace corvane
