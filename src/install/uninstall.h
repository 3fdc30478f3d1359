#pragma once

#include <filesystem>

namespace corvane {

// Removes the installation's registration and empties its directory except for
// "Corvane.exe" and "CorvaneLauncher.exe". Every failure inside is skipped and the next
// step runs; the document type names of ".ics", ".eml" and ".vcf" stay.
void uninstall_installation(const std::filesystem::path& install_dir);

// Removes every entry of the directory but the two executables (names compared ignoring
// ASCII case), directories with their contents, links as links. Entries that cannot be
// removed are left and the walk goes on.
void remove_installation_files(const std::filesystem::path& install_dir);

}  // namespace corvane
