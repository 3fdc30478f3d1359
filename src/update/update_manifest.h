#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane {

struct ManifestFile {
  std::string path;    // relative to the installation directory, "/" or "\" between parts
  std::string sha256;  // hexadecimal, as given
  std::uint64_t size = 0;
};

struct UpdateManifest {
  std::string version;
  std::string base_url;
  std::vector<ManifestFile> files;
  // The optional "expires": the text as given; a value that is not a string is kept as
  // empty text, which names no time.
  std::optional<std::string> expires;
};

// Reads the manifest JSON: one object with "version", "base_url" and "files" (objects with
// "path", "sha256" and "size"), and an optional "expires". Unknown members are ignored; a
// member given twice, a missing member, a wrong type or a "size" that is not an unsigned
// integer fail with a message.
Result<UpdateManifest> parse_update_manifest(std::string_view json);

// Empty when the path stays inside the installation directory, else why it does not.
std::string path_escape_reason(std::string_view path);

// A time written as ISO 8601 in UTC: "2027-01-31T00:00:00Z" or "2027-01-31T00:00:00+00:00",
// optionally with a fraction of a second before the zone. Nothing for any other form (another
// offset among them) or a date that does not exist.
std::optional<std::chrono::sys_seconds> parse_utc_time(std::string_view text);

// The time as "2027-01-31T00:00:00Z", the form parse_utc_time reads.
std::string format_utc_time(std::chrono::sys_seconds time);

// The manifest JSON with its top-level "expires" set to `expires` (added last when missing),
// written anew with two spaces of indentation, members in their order; for the deployment's
// signing tool. Fails on JSON that is not one object.
Result<std::string> with_manifest_expiry(std::string_view json, std::string_view expires);

// The file's URL: base_url without trailing "/", one "/", the path without leading "/"
// and with every "\" made "/".
std::string manifest_file_url(std::string_view base_url, std::string_view path);

}  // namespace corvane
