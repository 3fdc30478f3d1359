#pragma once
// What a signed manifest must show besides its signature before any file is fetched: that it
// has not expired, and that it is not older than one taken before for the installation.

#include <chrono>
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/update_manifest.h"

namespace corvane {

// Remembers, in the installation directory, the highest manifest version taken there. The
// update service lists no such name, so its updates leave the file alone; uninstalling empties
// the directory of it with the rest.
inline constexpr const char* kManifestVersionFile = ".corvane_manifest_version";

// Versions are dotted numbers ("3", "2.0.1", "2.10"), compared part by part as numbers, a
// missing part counting as 0: "2.10" is above "2.9", "2.0" equals "2". Nothing when either
// text is not such a number.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// The highest manifest version taken for the installation, when one is remembered.
std::optional<std::string> accepted_manifest_version(const std::filesystem::path& install_dir);

// Why the signed `manifest` is turned down for the installation at `now`, as a message for the
// user, or nothing when it may be taken: expired, an expiry that names no time, a version that
// is no dotted number, or a version below the one remembered.
std::optional<std::string> signed_manifest_refusal(const UpdateManifest& manifest,
                                                   const std::filesystem::path& install_dir,
                                                   std::chrono::sys_seconds now);

// Remembers the manifest's version as the highest taken, unless a higher one is remembered.
Result<void> remember_manifest_version(const std::filesystem::path& install_dir,
                                       std::string_view version);

}  // namespace corvane
