#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane::updates {

using GuidBytes = std::array<std::uint8_t, 16>;

// 8-4-4-4-12 lower-case digits of a GUID stored in .NET byte order (the first three fields
// little-endian).
std::string format_guid(const GuidBytes& bytes);
GuidBytes new_random_guid();

// The client's id from `id_file`: its first 16 bytes, or a new GUID written there when the
// file does not exist. Absent on any error.
std::optional<std::string> obtain_client_id(const std::filesystem::path& id_file);

}  // namespace corvane::updates
