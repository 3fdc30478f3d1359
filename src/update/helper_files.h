#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace corvane {

// One file of the update helper, written under its name into the installation directory.
struct HelperFile {
  std::string_view name;
  std::string_view bytes;
};

// The four 16-bit parts of a file version, most significant first; compared in that order.
using FileVersion = std::array<std::uint16_t, 4>;

// The version in a program image's fixed file-information block (the first block whose
// signature and structure version match), or none.
std::optional<FileVersion> pe_file_version(std::string_view bytes);

// The helper files this program carries. A build that embeds none (the helper program
// itself, the tests of other modules) carries an empty set.
std::span<const HelperFile> embedded_helper_files();
// Called during static initialisation by the generated source that holds the bytes.
void register_embedded_helper_files(std::span<const HelperFile> files);

// Writes each file where it is missing or older than the given bytes; on a fresh
// installation (no client executable) always. A file that cannot be overwritten (in use)
// is renamed to its name plus ".old" and written anew. Never fails.
void extract_helper_files(const std::filesystem::path& install_dir,
                          std::span<const HelperFile> files);

}  // namespace corvane
