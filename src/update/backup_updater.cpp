#include "update/backup_updater.h"

#include <limits>
#include <system_error>

#include "net/http.h"
#include "platform/system.h"
#include "settings.h"
#include "text/files.h"
#include "text/text.h"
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

// Writes the body under a temporary name beside the target and renames it into place. When
// the target cannot be replaced (a program in use, say), the old file is moved aside first.
Result<void> install_file(const std::filesystem::path& target, std::string_view body) {
  const std::string unable = "Unable to write " + path_text(target);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  const std::filesystem::path temp = temp_path_beside(target);
  std::FILE* f = open_file(temp, "wb");
  if (!f) return fail(unable);
  bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  ok = std::fclose(f) == 0 && ok;
  auto give_up = [&] {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(unable);
  };
  if (!ok) return give_up();
  carry_permissions(temp, target);

  std::filesystem::rename(temp, target, ec);
  if (!ec) return {};
  const std::filesystem::path old = moved_aside_name(target);
  std::error_code ignored;
  std::filesystem::remove(old, ignored);
  std::filesystem::rename(target, old, ec);
  if (ec) return give_up();
  std::filesystem::rename(temp, target, ec);
  if (ec) return give_up();
  return {};
}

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
    if (response.error().stage == HttpError::Stage::Body)
      return fail(invalid + response.error().message);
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
    auto file = http_get_detailed(file_request);
    if (!file) {
      if (file.error().stage == HttpError::Stage::Body) {
        return fail("Read error for " + entry.path + ": " + file.error().message);
      }
      return fail("Failed downloading " + entry.path + ": " + file.error().message);
    }
    if (!digest_matches(sha256_hex(file->body), entry.sha256)) {
      return fail("Checksum mismatch for " + entry.path);
    }
    if (auto written = install_file(local_path(install_dir, entry.path), file->body); !written) {
      return fail(written.error());
    }
  }
  return UpdateOutcome::updated(n);
}

}  // namespace corvane
