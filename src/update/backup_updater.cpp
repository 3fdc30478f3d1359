#include "update/backup_updater.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "net/http.h"
#include "platform/files.h"
#include "platform/staging_file.h"
#include "platform/system.h"
#include "settings.h"
#include "update/background_sha256.h"
#include "update/manifest_signature.h"
#include "update/sha256.h"
#include "update/update_manifest.h"

namespace corvane {
namespace {

constexpr auto kManifestTimeout = std::chrono::seconds(10);
constexpr auto kFileTimeout = std::chrono::seconds(60);
constexpr std::size_t kHashReadSize = 32768;
// A signature is 64 bytes; anything much larger is not one and is not read to its end.
constexpr std::size_t kSignatureMaxBytes = 4096;
// Older than any download can take: the staging file's writer is surely gone.
constexpr auto kStagingMinAge = std::chrono::minutes(10);

constexpr const char* kBadSignature =
    "The update manifest's signature is missing or invalid, so no file was downloaded.";
constexpr const char* kExpired = "The update manifest has expired, so no file was downloaded.";
constexpr const char* kBadExpiry =
    "The update manifest's expiry time is not valid, so no file was downloaded.";

// The detached signature "manifest.json.sig" beside the manifest, over its exact bytes.
bool signature_holds(HttpSession& http, const BackupSource& source,
                     std::string_view manifest_bytes) {
  HttpRequest request;
  request.url = source.manifest_url + ".sig";
  request.timeout = kManifestTimeout;
  request.max_body = kSignatureMaxBytes;
  auto signature = http.get(request);
  return signature &&
         ed25519_signature_valid(source.manifest_public_key, manifest_bytes, signature->body);
}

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

// A new program file gets execute permission where the system keeps such a bit.
void add_program_permission(const std::filesystem::path& file, std::string_view target_name) {
  if (!iends_with(target_name, ".exe")) return;
  using std::filesystem::perms;
  std::error_code ec;
  std::filesystem::permissions(file, perms::owner_exec | perms::group_exec | perms::others_exec,
                               std::filesystem::perm_options::add, ec);
}
void add_program_permission(const std::filesystem::path& file) {
  add_program_permission(file, path_text(file.filename()));
}

// The new file takes the old one's permissions, or is a new file.
void carry_permissions(const std::filesystem::path& temp, const std::filesystem::path& target) {
  std::error_code ec;
  const auto old = std::filesystem::status(target, ec);
  if (!ec && std::filesystem::is_regular_file(old)) {
    std::filesystem::permissions(temp, old.permissions(), ec);
    return;
  }
  add_program_permission(temp, path_text(target.filename()));
}

// The free bytes on the file system of `dir`, when known.
std::optional<std::uint64_t> free_bytes(const BackupSource& source,
                                        const std::filesystem::path& dir) {
  if (source.free_space) return source.free_space(dir);
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(dir, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return space.available;
}

// Receives a download into a file without a name in its target's directory, hashing it on
// the way, so a file of any size never has to fit in memory, the target is touched only once
// the whole body is in and checked, and a launcher killed meanwhile leaves nothing. A failed
// create or write is remembered while the body is still read and hashed: a broken transfer or
// a wrong digest is reported first, as it would be if the body were held in memory, and the
// directories made for the file go again. The body stops as soon as it would leave the file
// system with less than the reserve free.
class StagedFile {
 public:
  StagedFile(std::filesystem::path target, const BackupSource& source)
      : target_(std::move(target)), source_(source) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() {
    file_.reset();
    if (installed_) return;
    std::error_code ignored;
    for (const std::filesystem::path& dir : made_dirs_) std::filesystem::remove(dir, ignored);
  }

  void start(std::optional<std::size_t> announced_length = std::nullopt) {
    if (started_) return;
    started_ = true;
    std::error_code ec;
    for (auto dir = target_.parent_path(); !dir.empty() && !std::filesystem::exists(dir, ec);
         dir = dir.parent_path()) {
      if (ec || dir == dir.parent_path()) break;
      made_dirs_.push_back(dir);  // deepest first
    }
    // Errors show at the create.
    if (!made_dirs_.empty() || ec) std::filesystem::create_directories(target_.parent_path(), ec);
    if (auto file = StagingFile::create(target_.parent_path())) file_.emplace(std::move(*file));
    write_failed_ = !file_;
    // An announced length that cannot fit stops the body before its first byte is kept.
    if (check_space(0) && announced_length && !fits(*announced_length)) out_of_space_ = true;
  }
  // False when the body must stop: there is no room for it.
  bool add(std::span<const char> data) {
    start();
    sha_.update(data);
    if (!check_space(data.size())) return false;
    if (write_failed_) return true;
    if (!file_->write(data)) write_failed_ = true;
    return true;
  }
  bool out_of_space() const { return out_of_space_; }
  std::string hex_digest() { return sha_.hex_digest(); }

  // Puts the file in place. When the target cannot be replaced (a program in use, say), the
  // old file is moved aside first.
  Result<void> install() {
    start();
    made_dirs_.clear();  // the target's directories stay from here on, whatever follows
    const std::string unable = "Unable to write " + path_text(target_);
    if (write_failed_) return fail(unable);
    // Nothing there yet (the common case of a new file): it takes its name at once.
    auto placed = file_->name_as_new(target_);
    if (!placed) {
      file_.reset();
      return fail(unable);
    }
    if (*placed) {
      file_.reset();
      add_program_permission(target_);
      installed_ = true;
      return {};
    }
    auto temp = file_->name_beside(target_);
    file_.reset();
    if (!temp) return fail(unable);
    carry_permissions(*temp, target_);
    std::error_code ec;
    std::filesystem::rename(*temp, target_, ec);
    if (ec) {
      const std::filesystem::path old = moved_aside_name(target_);
      std::error_code ignored;
      std::filesystem::remove(old, ignored);
      std::filesystem::rename(target_, old, ec);
      if (!ec) std::filesystem::rename(*temp, target_, ec);
      if (ec) {
        std::filesystem::remove(*temp, ignored);
        return fail(unable);
      }
    }
    installed_ = true;
    return {};
  }

 private:
  // Whether `coming` more bytes still leave the reserve free. The file system is asked now and
  // then; in between, what was written since is counted off its last answer.
  bool check_space(std::uint64_t coming) {
    if (out_of_space_) return false;
    if (!free_known_ || since_asked_ >= kAskEvery) {
      const std::optional<std::uint64_t> free = free_bytes(source_, target_.parent_path());
      free_known_ = true;
      free_ = free;
      since_asked_ = 0;
    }
    since_asked_ += coming;
    if (!fits(since_asked_)) out_of_space_ = true;
    return !out_of_space_;
  }
  bool fits(std::uint64_t bytes) const {
    return !free_ || (*free_ >= source_.disk_reserve && *free_ - source_.disk_reserve >= bytes);
  }

  static constexpr std::uint64_t kAskEvery = std::uint64_t{4} << 20;

  std::filesystem::path target_;
  const BackupSource& source_;
  std::vector<std::filesystem::path> made_dirs_;
  std::optional<StagingFile> file_;
  BackgroundSha256 sha_;
  bool free_known_ = false;
  std::optional<std::uint64_t> free_;
  std::uint64_t since_asked_ = 0;
  bool started_ = false, write_failed_ = false, installed_ = false, out_of_space_ = false;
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

std::string default_manifest_public_key() { return settings::manifest_public_key; }

Result<UpdateOutcome> run_backup_update(LaunchStatus& status,
                                        const std::filesystem::path& install_dir, const Ui& ui,
                                        const BackupSource& source) {
  const std::string invalid = "Invalid backup update manifest JSON: ";
  // The manifest, its signature and the files come one after another from one server: one
  // connection and one TLS handshake serve them all where the server keeps it open.
  HttpSession http;
  HttpRequest request;
  request.url = source.manifest_url;
  request.timeout = kManifestTimeout;
  auto response = http.get_detailed(request);
  if (!response) {
    // The body is the JSON reader's input: a failure while it arrives is a failure to read
    // the JSON, except that a time-out speaks for itself.
    if (response.error().stage == HttpError::Stage::Body) {
      if (response.error().timed_out) return fail(invalid + response.error().message);
      return fail(invalid + "Failed to read JSON: " + response.error().message);
    }
    return fail("Backup HTTPS update unavailable: " + response.error().message);
  }
  const bool signed_manifest = !source.manifest_public_key.empty();
  if (signed_manifest && !signature_holds(http, source, response->body)) return fail(kBadSignature);
  auto manifest = parse_update_manifest(response->body);
  if (!manifest) return fail(invalid + "Failed to read JSON: " + manifest.error());
  // A signed manifest stays valid for good unless it says until when: an old one, replayed,
  // could bring back files with known faults.
  if (signed_manifest && manifest->expires) {
    const auto expires = parse_utc_time(*manifest->expires);
    if (!expires) return fail(kBadExpiry);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (*expires <= now) return fail(kExpired);
  }

  // Every path is checked before anything is read or fetched.
  for (const ManifestFile& entry : manifest->files) {
    if (std::string reason = path_escape_reason(entry.path); !reason.empty()) {
      return fail(invalid + reason);
    }
  }
  if (!istarts_with(manifest->base_url, "https://")) {
    return fail(invalid + "the base URL \"" + manifest->base_url +
                "\" is not an https address, and files come only over https");
  }

  // Staging files of a run that was killed at an unlucky moment, where the file system
  // cannot make files without a name.
  std::set<std::filesystem::path> dirs;
  for (const ManifestFile& entry : manifest->files) {
    dirs.insert(local_path(install_dir, entry.path).parent_path());
  }
  for (const std::filesystem::path& dir : dirs) remove_stale_staging_files(dir, kStagingMinAge);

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
    file_request.max_body = static_cast<std::size_t>(
        std::min<std::uint64_t>(source.max_file_bytes, std::numeric_limits<std::size_t>::max()));
    StagedFile staged(local_path(install_dir, entry.path), source);
    HttpSink sink;
    sink.on_start = [&](std::optional<std::size_t> length) { staged.start(length); };
    sink.on_data = [&](std::span<const char> data) { return staged.add(data); };
    auto file = http.get_stream_detailed(file_request, sink);
    if (staged.out_of_space()) return fail("Not enough disk space to update " + entry.path + ".");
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
