#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "contract/types.h"
#include "base/pe_version.h"
#include "base/result.h"

namespace corvane::updates {

// Lower-cased text from the last "." of the relative path ("" without one).
std::string file_extension(const FileInformation& file);
// The lower-cased relative path: files are the same when these are equal.
std::string hash_name(const FileInformation& file);
bool same_file(const FileInformation& a, const FileInformation& b);
// "Lib.dll 1.2.3.4", or "notes.dic (12/22/2026 1:55:25 AM)" for unversioned files.
std::string to_text(const FileInformation& file);

DotNetDateTime to_dotnet_utc(std::filesystem::file_time_type time);
// .NET's default (en-US) text of a date and time, "M/d/yyyy h:mm:ss AM".
std::string format_dotnet_date_time(const DotNetDateTime& time);

// The version of a program file (see base/pe_version.h), read in blocks; absent when it has
// none or cannot be read.
std::optional<FileVersion> read_file_version(const std::filesystem::path& file);

// Files that take part in updates: ".dll", ".exe", ".config", ".eas", ".dic".
bool is_inventory_name(std::string_view file_name);
// Describes a file of the root; .dll and .exe files carry their version when they have one.
Result<FileInformation> describe_file(const std::filesystem::path& root,
                                      const std::string& relative_path);
// Every inventory file directly in the root (no subdirectories), sorted by name.
FileInformationCollection scan_inventory(const std::filesystem::path& root);

}  // namespace corvane::updates
