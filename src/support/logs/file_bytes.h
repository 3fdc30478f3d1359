#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvane {

// The whole file, or the system error code. Others go on reading, writing, renaming and
// deleting the file meanwhile, so a log the client is writing or rotating can be read.
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path);

}  // namespace corvane
