#pragma once

#include <filesystem>
#include <optional>

#include "contract/types.h"

namespace corvane::updates {

// "_AutoUpdateCache.dat": a FileInformationCollection in the .NET binary serialization format.
// Absent when the file is missing or does not read as such a collection.
std::optional<FileInformationCollection> read_inventory_cache(const std::filesystem::path& file);
bool write_inventory_cache(const std::filesystem::path& file,
                           const FileInformationCollection& files);

}  // namespace corvane::updates
