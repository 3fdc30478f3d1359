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

std::string default_manifest_url();         // from the build's settings
std::string default_manifest_public_key();  // from the build's settings; empty: not signed

// Where the backup takes its manifest from, what it trusts and how far a download may go.
// The defaults come from the build; tests pass their own.
struct BackupSource {
  std::string manifest_url = default_manifest_url();
  // Ed25519 public key, 64 hexadecimal digits, whose signature the manifest must carry in
  // "manifest.json.sig" beside it. Empty: the manifest is taken unsigned.
  std::string manifest_public_key = default_manifest_public_key();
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

// Brings the client's files up to date from the HTTPS manifest.
Result<UpdateOutcome> run_backup_update(LaunchStatus& status,
                                        const std::filesystem::path& install_dir, const Ui& ui,
                                        const BackupSource& source = {});

}  // namespace corvane
