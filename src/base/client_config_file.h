#pragma once
// The client configuration file's name and read limit, shared by the launcher and the update
// helper, which both read the file.

#include <cstddef>

namespace corvane {

// The client's configuration file inside an installation directory.
inline constexpr const char* kClientConfigName = "Corvane.exe.config";

// A configuration is a few kilobytes. Every reader takes at most this much of the file, so a
// file picked by mistake (a video, say) cannot exhaust memory; what follows reads as a file
// that breaks off.
inline constexpr std::size_t kMaxClientConfigBytes = 16u << 20;

}  // namespace corvane
