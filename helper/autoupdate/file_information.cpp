#include "autoupdate/file_information.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace corvane::updates {

namespace fs = std::filesystem;

namespace {

// Ticks from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 621355968000000000LL;

}  // namespace

std::string file_extension(const FileInformation& file) {
  auto dot = file.relative_path.rfind('.');
  if (dot == std::string::npos) return {};
  return ascii_lower(std::string_view(file.relative_path).substr(dot));
}

std::string hash_name(const FileInformation& file) { return ascii_lower(file.relative_path); }

bool same_file(const FileInformation& a, const FileInformation& b) {
  return iequals(a.relative_path, b.relative_path);
}

std::string to_text(const FileInformation& file) {
  if (file.version) return file.relative_path + " " + *file.version;
  return file.relative_path + " (" + format_dotnet_date_time(file.last_modified_utc) + ")";
}

// A tick is 100 nanoseconds, so one second after the start of 1970 becomes 621355968010000000.
DotNetDateTime to_dotnet_utc(fs::file_time_type time) {
  auto sys = std::chrono::file_clock::to_sys(time);
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
          sys.time_since_epoch());
  return DotNetDateTime{kUnixEpochTicks + since_epoch.count(), DotNetDateTime::Kind::Utc};
}

std::string format_dotnet_date_time(const DotNetDateTime& time) {
  using namespace std::chrono;
  std::int64_t unix_ticks = time.ticks - kUnixEpochTicks;
  // Division rounds towards zero, so a time before 1970 with a part of a second needs one second
  // less: -5 ticks gives 0 - 1 = -1, which is 23:59:59 on the last day of 1969.
  sys_seconds secs{seconds{unix_ticks / 10000000 - (unix_ticks % 10000000 < 0 ? 1 : 0)}};
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  long hour = hms.hours().count();
  const char* half = hour < 12 ? "AM" : "PM";
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  long hour12 = hour % 12 == 0 ? 12 : hour % 12;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%u/%u/%d %ld:%02ld:%02ld %s",
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(ymd.year()), hour12, static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()), half);
  return buffer;
}

std::optional<FileVersion> read_file_version(const fs::path& file) {
  PeVersionScan scan;
  auto read = read_file_in_blocks(
      file, 1 << 20, [&](std::span<const std::uint8_t> block) { return scan.feed(block); });
  if (!read) return std::nullopt;
  return scan.result();
}

bool is_inventory_name(std::string_view file_name) {
  // Only the part from the last dot counts, so "Corvane.exe.config" is taken as ".config".
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = ascii_lower(file_name.substr(dot));
  return ext == ".dll" || ext == ".exe" || ext == ".config" || ext == ".eas" || ext == ".dic";
}

Result<FileInformation> describe_file(const fs::path& root, const std::string& relative_path) {
  fs::path full = root / path_from_text(relative_path);
  std::error_code ec;
  auto written = fs::last_write_time(full, ec);
  if (ec) return fail(ec.message());
  FileInformation info;
  info.relative_path = relative_path;
  info.last_modified_utc = to_dotnet_utc(written);
  std::string ext = file_extension(info);
  if (ext == ".dll" || ext == ".exe") {
    if (auto v = read_file_version(full)) {
      info.version = std::to_string((*v)[0]) + "." + std::to_string((*v)[1]) + "." +
                     std::to_string((*v)[2]) + "." + std::to_string((*v)[3]);
    }
  }
  return info;
}

FileInformationCollection scan_inventory(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Each entry has its own error code, so one whose type cannot be read is skipped without
    // ending the loop, which stops on errors in ec.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = path_text(it->path().filename());
    if (is_inventory_name(name)) names.push_back(std::move(name));
  }
  // Directory iteration has no fixed order; sorting gives the same files the same order on each
  // scan.
  std::sort(names.begin(), names.end());
  FileInformationCollection files;
  for (const auto& name : names) {
    // A file that cannot be described, for instance because it was deleted since the listing, is
    // left out.
    if (auto info = describe_file(root, name)) files.push_back(std::move(*info));
  }
  return files;
}

}  // namespace corvane::updates
