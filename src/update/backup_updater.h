#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "state/launch_status.h"
#include "state/ui.h"
#include "update/update_manifest.h"
#include "update/update_outcome.h"

namespace corvane {

std::string default_manifest_url();  // from the build's settings
// From the build's settings: one key, or two while a deployment moves to a new one; none:
// the manifest is not signed.
std::vector<std::string> default_manifest_public_keys();

// Where the backup takes its manifest from, what it trusts and how far a download may go.
// The defaults come from the build; tests pass their own.
struct BackupSource {
  std::string manifest_url = default_manifest_url();
  // Ed25519 public keys, 64 hexadecimal digits each: the manifest must carry a signature by
  // one of them in "manifest.json.sig" beside it, and is then also held to its expiry and to
  // the highest version taken before. None: the manifest is taken unsigned.
  std::vector<std::string> manifest_public_keys = default_manifest_public_keys();
  // A body beyond this fails the file.
  std::uint64_t max_file_bytes = 2147483647;
  // A download that would leave less free space than this on the installation's file system
  // fails the file.
  std::uint64_t disk_reserve = std::uint64_t{64} << 20;
  // Free bytes for unprivileged use on the file system of a directory, when known. Empty:
  // the file system's own figure. Asked on the run's own thread and on the thread that puts
  // small files in place, one at a time.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& dir)> free_space;
};

// The manifest's entries whose local copy is missing, unreadable or has another digest, in
// manifest order. The paths must have passed the path check.
std::vector<const ManifestFile*> find_outdated_files(const std::filesystem::path& install_dir,
                                                     const UpdateManifest& manifest);

// Why the backup left the files as they were. A refusal is the backup turning down what the
// server sent (the manifest's signature, expiry or version, or a file's digest): unlike a
// server out of reach, it is a thing the user is told even when the launch goes on.
struct BackupFailure {
  enum class Kind { Failed, Refused };
  Kind kind = Kind::Failed;
  std::string message;

  BackupFailure(std::string failure) : message(std::move(failure)) {}  // NOLINT: any failure
  BackupFailure(Kind k, std::string failure) : kind(k), message(std::move(failure)) {}
  bool refused() const { return kind == Kind::Refused; }
};
template <class T>
using BackupResult = std::expected<T, BackupFailure>;

// Brings the client's files up to date from the HTTPS manifest.
BackupResult<UpdateOutcome> run_backup_update(LaunchStatus& status,
                                              const std::filesystem::path& install_dir,
                                              const Ui& ui, const BackupSource& source = {});

}  // namespace corvane
