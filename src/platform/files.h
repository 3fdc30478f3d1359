#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane {

// Opens a file with a C stdio mode ("rb", "wb"); errno tells why when it gives null.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);
// Opens a file for reading as bytes while others go on reading, writing, renaming and deleting
// it, as a program writing or rotating its log does; errno tells why when it gives null.
std::FILE* open_file_shared(const std::filesystem::path& path);

// The whole file as bytes; the error is the system error text.
Result<std::string> read_whole_file(const std::filesystem::path& path);
// At most the first `max_bytes` of the file, for readers that must not take in a file of
// any size; the error is the system error text.
Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

// Reads the file block by block (each of at most block_size bytes), handing every block to
// take until it gives false or the file ends; for readers that look for something in a file of
// any size without holding it whole. The error is the system error text.
Result<void> read_file_in_blocks(const std::filesystem::path& path, std::size_t block_size,
                                 const std::function<bool(std::span<const std::uint8_t>)>& take);

// Who may read a file made new: whoever the system's defaults let (on posix the umask
// decides), or its owner alone (mode 0600 on posix), for files that hold a secret.
// InstallationShared is for the installation's own files that hold a secret but must be read by
// every account that runs or updates the installation: on Windows they take the rights the
// installation directory passes on (its users, an elevated helper running as another
// administrator); on posix, where the installation lives in its user's home, its owner alone.
enum class FileAccess { Default, OwnerOnly, InstallationShared };

// Creates a file that must not exist yet, for writing, with that access from its first
// moment; null with errno set when that fails.
std::FILE* create_new_file(const std::filesystem::path& path, FileAccess access);

// Makes a new directory in `parent` named `stem` and a random part, that only the calling user
// can enter, for files that must not sit at a name other users of a shared directory (the
// temporary folder) could claim first, link elsewhere or swap. On Windows, where the user's
// temporary folder is the user's own already, it has the rights of its parent. The error is
// the system error text.
Result<std::filesystem::path> create_private_directory(const std::filesystem::path& parent,
                                                       std::string_view stem);

// Writes the bytes to a new file in the target's directory and renames it over the target,
// so a crash or a full disk leaves the old file or the new one, never a part of one. The
// error is the system error text.
Result<void> write_file_replacing(const std::filesystem::path& target, std::string_view bytes,
                                  FileAccess access = FileAccess::Default);

// A name for a temporary file beside `target`, hidden and unique to this call.
std::filesystem::path temp_path_beside(const std::filesystem::path& target);

}  // namespace corvane
