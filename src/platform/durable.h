#pragma once

#include <filesystem>
#include <system_error>

namespace corvane {

// Asks the system to put what has been written to a file on the disk, or for a directory,
// its entries (a rename done in it): after that a crash or a power cut leaves it as it is now.
// The error when the system cannot.
std::error_code flush_to_disk(const std::filesystem::path& path);

}  // namespace corvane
