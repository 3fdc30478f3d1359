#include "update/manifest_trust.h"

#include <vector>

#include "base/text.h"
#include "platform/files.h"

namespace corvane {
namespace {

constexpr const char* kExpired = "The update manifest has expired, so no file was downloaded.";
constexpr const char* kBadExpiry =
    "The update manifest's expiry time is not valid, so no file was downloaded.";
constexpr const char* kBadVersion =
    "The update manifest's version is not a dotted number, so no file was downloaded.";
constexpr const char* kOlder =
    "The update manifest is older than the installed one, so no file was downloaded.";

// A remembered version is a few digits and dots; anything longer is not ours.
constexpr std::size_t kVersionFileMaxBytes = 4096;

// The parts of a dotted number without their leading zeros, or nothing.
std::optional<std::vector<std::string_view>> version_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    std::string_view part = text.substr(start, end - start);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    parts.push_back(part);
    if (end == text.size()) return parts;
    start = end + 1;
  }
}

}  // namespace

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  const auto left = version_parts(a), right = version_parts(b);
  if (!left || !right) return std::nullopt;
  const std::size_t n = std::max(left->size(), right->size());
  for (std::size_t i = 0; i < n; ++i) {
    // Numbers of any length: without leading zeros, the longer is the larger.
    const std::string_view x = i < left->size() ? (*left)[i] : "0";
    const std::string_view y = i < right->size() ? (*right)[i] : "0";
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (const auto order = x.compare(y); order != 0) return order <=> 0;
  }
  return std::strong_ordering::equal;
}

std::optional<std::string> accepted_manifest_version(const std::filesystem::path& install_dir) {
  auto text = read_file_head(install_dir / kManifestVersionFile, kVersionFileMaxBytes);
  if (!text) return std::nullopt;
  std::string version(trim(*text));
  if (!version_parts(version)) return std::nullopt;
  return version;
}

std::optional<std::string> signed_manifest_refusal(const UpdateManifest& manifest,
                                                   const std::filesystem::path& install_dir,
                                                   std::chrono::sys_seconds now) {
  if (manifest.expires) {
    const auto expires = parse_utc_time(*manifest.expires);
    if (!expires) return kBadExpiry;
    if (*expires <= now) return kExpired;
  }
  if (!version_parts(manifest.version)) return kBadVersion;
  if (const auto taken = accepted_manifest_version(install_dir)) {
    if (compare_versions(manifest.version, *taken) == std::strong_ordering::less) return kOlder;
  }
  return std::nullopt;
}

Result<void> remember_manifest_version(const std::filesystem::path& install_dir,
                                       std::string_view version) {
  if (!version_parts(version)) return fail("not a dotted number");
  if (const auto taken = accepted_manifest_version(install_dir)) {
    if (compare_versions(version, *taken) != std::strong_ordering::greater) return {};
  }
  return write_file_replacing(install_dir / kManifestVersionFile, std::string(version) + "\n");
}

}  // namespace corvane
