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
#include "platform/kept_files.h"
#include "platform/staging_file.h"
#include "platform/system.h"
#include "settings.h"
#include "update/background_installer.h"
#include "update/background_sha256.h"
#include "update/fetch_ahead.h"
#include "update/manifest_signature.h"
#include "update/manifest_trust.h"
#include "update/sha256.h"
#include "update/staged_file.h"
#include "update/update_manifest.h"

namespace corvane {
namespace {

constexpr auto kManifestTimeout = std::chrono::seconds(10);
constexpr auto kFileTimeout = std::chrono::seconds(60);
constexpr std::size_t kHashReadSize = 32768;
// A signature is 64 bytes; anything much larger is not one and is not read to its end.
constexpr std::size_t kSignatureMaxBytes = 4096;
// A body announced at most this long is held in memory and put in place beside the next
// download; a longer one, or one of unknown length, is written as it arrives.
constexpr std::size_t kHeldBodyBytes = std::size_t{64} << 10;
// Connections that fetch small files ahead, besides the one of the manifest.
constexpr unsigned kFetchAheadConnections = 3;
// Older than any download can take: the staging file's writer is surely gone.
constexpr auto kStagingMinAge = std::chrono::minutes(10);

constexpr const char* kBadSignature =
    "The update manifest's signature is missing or invalid, so no file was downloaded.";

std::unexpected<BackupFailure> refuse(std::string message) {
  return std::unexpected(BackupFailure(BackupFailure::Kind::Refused, std::move(message)));
}

// The detached signature "manifest.json.sig" beside the manifest, over its exact bytes, by
// any of the keys.
bool signature_holds(HttpSession& http, const BackupSource& source,
                     std::string_view manifest_bytes) {
  HttpRequest request;
  request.url = source.manifest_url + ".sig";
  request.timeout = kManifestTimeout;
  request.max_body = kSignatureMaxBytes;
  auto signature = http.get(request);
  if (!signature) return false;
  for (const std::string& key : source.manifest_public_keys) {
    if (ed25519_signature_valid(key, manifest_bytes, signature->body)) return true;
  }
  return false;
}

// The manifest separates with "/" or "\"; both mean a directory here.
std::filesystem::path local_path(const std::filesystem::path& install_dir, std::string_view path) {
  std::string relative(path);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  return install_dir / path_from_text(relative);
}

bool needs_update(const std::filesystem::path& local, const ManifestFile& entry) {
  const std::optional<std::string> digest = sha256_file_hex(local, kHashReadSize);
  return !digest || !digest_matches(*digest, entry.sha256);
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

std::vector<std::string> default_manifest_public_keys() {
  std::vector<std::string> keys;
  for (std::string_view rest = settings::manifest_public_keys; !rest.empty();) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    if (comma > 0) keys.emplace_back(rest.substr(0, comma));
    rest.remove_prefix(std::min(comma + 1, rest.size()));
  }
  return keys;
}

BackupResult<UpdateOutcome> run_backup_update(LaunchStatus& status,
                                              const std::filesystem::path& install_dir,
                                              const Ui& ui, const BackupSource& source) {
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
  const bool signed_manifest = !source.manifest_public_keys.empty();
  if (signed_manifest && !signature_holds(http, source, response->body)) {
    return refuse(kBadSignature);
  }
  auto manifest = parse_update_manifest(response->body);
  if (!manifest) return fail(invalid + "Failed to read JSON: " + manifest.error());
  // A signature holds for good: an old manifest, replayed, could bring back files with known
  // faults. So a signed one is also held to its expiry and to the versions taken before.
  if (signed_manifest) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (auto refusal = signed_manifest_refusal(*manifest, install_dir, now)) {
      return refuse(std::move(*refusal));
    }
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

  // Taken: from now on nothing older is, whatever becomes of the files.
  if (signed_manifest) (void)remember_manifest_version(install_dir, manifest->version);

  const std::vector<const ManifestFile*> outdated = find_outdated_files(install_dir, *manifest);
  if (outdated.empty()) return UpdateOutcome::up_to_date();

  // Small files are held in memory and put in place on a thread of their own, in order, while
  // the next one is fetched; larger ones are written as they arrive, after everything before
  // them is in place. A failure to put a file in place stops the run at the next file, and it
  // is the failure reported, as a file before the one that fails on its own is.
  BackgroundInstaller installer(source);
  // What the run replaces is kept until the new client has started.
  KeptSet keeping(install_dir);
  const auto stop = [&](BackupFailure failure) -> BackupResult<UpdateOutcome> {
    if (auto earlier = installer.wait_idle(); !earlier) return fail(earlier.error());
    return std::unexpected(std::move(failure));
  };
  const auto download_failed = [&](const ManifestFile& entry, const HttpError& error) {
    if (error.stage == HttpError::Stage::Body) {
      return stop("Read error for " + entry.path + ": " + error.message);
    }
    return stop("Failed downloading " + entry.path + ": " + error.message);
  };
  const auto max_body = static_cast<std::size_t>(
      std::min<std::uint64_t>(source.max_file_bytes, std::numeric_limits<std::size_t>::max()));

  // Files the manifest calls small are fetched ahead on connections of their own, a few at
  // a time, while the earlier ones are checked and put in place here in their order. The
  // manifest's size only chooses the way: a file larger than it said is fetched again in its
  // turn.
  std::optional<FetchAhead> ahead;
  {
    std::vector<FetchAhead::File> files;
    std::size_t small = 0;
    for (const ManifestFile* entry : outdated) {
      const bool held = entry->size <= kHeldBodyBytes;
      small += held ? 1 : 0;
      files.push_back({manifest_file_url(manifest->base_url, entry->path), held});
    }
    if (small >= 2) {
      FetchAhead::Options options;
      options.connections = kFetchAheadConnections;
      options.held_body_bytes = kHeldBodyBytes;
      options.max_body = max_body;
      options.timeout = kFileTimeout;
      ahead.emplace(std::move(files), options);
    }
  }

  const auto n = static_cast<unsigned>(outdated.size());
  for (unsigned i = 0; i < n; ++i) {
    const ManifestFile& entry = *outdated[i];
    if (auto failed = installer.failure()) return fail(*failed);
    set_status(
        status, ui, LaunchPhase::Busy,
        "Downloading updates (" + std::to_string(i + 1) + " of " + std::to_string(n) + ")...",
        entry.path, static_cast<float>(i) / static_cast<float>(n));
    const std::filesystem::path target = local_path(install_dir, entry.path);
    if (ahead) {
      FetchAhead::Outcome fetched = ahead->take(i);
      if (fetched.error) return download_failed(entry, *fetched.error);
      if (fetched.fetched) {
        if (!digest_matches(fetched.fetched->sha256_hex, entry.sha256)) {
          return stop({BackupFailure::Kind::Refused, "Checksum mismatch for " + entry.path});
        }
        if (auto kept = keeping.keep_before_replace(target); !kept) return stop(kept.error());
        installer.add(target, entry.path, std::move(fetched.fetched->body));
        continue;
      }
    }
    HttpRequest file_request;
    file_request.url = manifest_file_url(manifest->base_url, entry.path);
    file_request.timeout = kFileTimeout;
    file_request.max_body = max_body;
    std::optional<std::vector<char>> held;
    std::optional<StagedFile> staged;
    bool earlier_failed = false;
    BackgroundSha256 sha;
    HttpSink sink;
    sink.on_start = [&](std::optional<std::size_t> length) {
      if (length && *length <= kHeldBodyBytes) {
        held.emplace().reserve(*length);
        return;
      }
      // Written from here on: everything before it goes first.
      earlier_failed = !installer.wait_idle();
      staged.emplace(target, source);
      if (!earlier_failed) staged->start(length);
      // What is in the file is hashed from there, on the hashing thread: the bytes are not
      // copied once more on their way in.
      sha.read_back_with([&staged](std::span<char> out, std::uint64_t offset) {
        return staged->read_at(out, offset);
      });
    };
    sink.on_data = [&](std::span<const char> data) {
      if (earlier_failed) return false;
      if (held) {
        sha.update(data);
        held->insert(held->end(), data.begin(), data.end());
        return true;
      }
      if (!staged->add(data)) return false;
      sha.update(data, staged->last_written_at());
      return true;
    };
    auto file = http.get_stream_detailed(file_request, sink);
    if (earlier_failed) return fail(installer.failure().value_or(""));
    if (staged && staged->out_of_space()) {
      return stop("Not enough disk space to update " + entry.path + ".");
    }
    if (!file) return download_failed(entry, file.error());
    const std::string digest = sha.hex_digest();
    if (sha.read_failed()) return stop("Unable to write " + path_text(target));
    if (!digest_matches(digest, entry.sha256)) {
      return stop({BackupFailure::Kind::Refused, "Checksum mismatch for " + entry.path});
    }
    // The file now there stays in the installation's kept set until the new client has started.
    if (auto kept = keeping.keep_before_replace(target); !kept) return stop(kept.error());
    if (held) {
      installer.add(target, entry.path, std::move(*held));
    } else if (auto written = staged->install(); !written) {
      return fail(written.error());
    }
  }
  if (auto written = installer.wait_idle(); !written) return fail(written.error());
  return UpdateOutcome::updated(n);
}

}  // namespace corvane
