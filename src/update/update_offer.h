#pragma once
// What an update source would change in the installation now, asked without changing
// anything: the update helper's "-offer", or the HTTPS manifest's entries that differ from the
// local files. Two answers are the same offer when their fingerprints are equal.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "update/backup_updater.h"

namespace corvane {

// SHA-256 over the offer's items, one a line, in the source's order (64 hexadecimal digits).
std::string offer_fingerprint(const std::vector<std::string>& items);

// The fingerprint of what the helper's "-check -offer" output names, when it is whole: one
// "CORVANE_OFFER:" line per instruction and the count of them, from a helper that ended with
// exit code 0. Otherwise why it cannot tell (an error line, a helper that only counted).
Result<std::string> parse_helper_offer(std::string_view output, std::uint32_t exit_code);

// Runs the helper with "-check" and "-offer" (a helper that does not know "-offer" only
// checks). One that has not answered within `limit` is ended and has not told.
Result<std::string> ask_helper_offer(const std::filesystem::path& install_dir,
                                     const std::filesystem::path& updater_path,
                                     std::chrono::milliseconds limit);

// The fingerprint of the manifest's entries whose local copy differs (path and digest), when
// the manifest can be fetched and an update would take it (signature, expiry, version, paths).
// Nothing is written, not even the version taken.
Result<std::string> ask_backup_offer(const std::filesystem::path& install_dir,
                                     const BackupSource& source);

}  // namespace corvane
