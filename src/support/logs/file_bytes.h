#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvane {

// The whole file, or the system error code. A plain stdio open lets others go on reading,
// writing and deleting the file meanwhile, so a log the client is writing can be read.
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path);

}  // namespace corvane
