#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::updates {

inline constexpr const char* kOutsideRootMessage =
    "Attempted to specify a file from outside of the root directory!";

enum class PathUse {
  Write,  // a missing file is fine; its directory is created
  Read,   // reading or deleting: the file must exist
  Name,   // the rule alone: the caller looks at the file itself
};

// Resolves a path sent by the other side ("\" or "/" separated) inside `root`. Anything that
// could leave the root (drives, "..", ".", absolute or UNC paths) is refused.
Result<std::filesystem::path> resolve_in_root(const std::filesystem::path& root,
                                              std::string_view relative_path, PathUse use);

// The refusal of a path to read that names no file (nothing, or a directory).
std::string missing_file_message(const std::filesystem::path& full);

}  // namespace corvane::updates
