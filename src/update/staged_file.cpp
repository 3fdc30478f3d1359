#include "update/staged_file.h"

#include <string>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "platform/system.h"

namespace corvane {
namespace {

// The old file's place when it cannot be replaced: its extension becomes "old"
// (Client.exe -> Client.old, a name without one gets ".old").
std::filesystem::path moved_aside_name(std::filesystem::path target) {
  return target.replace_extension("old");
}

// A new program file gets execute permission where the system keeps such a bit.
void add_program_permission(const std::filesystem::path& file, std::string_view target_name) {
  if (!iends_with(target_name, ".exe")) return;
  using std::filesystem::perms;
  std::error_code ec;
  std::filesystem::permissions(file, perms::owner_exec | perms::group_exec | perms::others_exec,
                               std::filesystem::perm_options::add, ec);
}
void add_program_permission(const std::filesystem::path& file) {
  add_program_permission(file, path_text(file.filename()));
}

// The new file takes the old one's permissions, or is a new file.
void carry_permissions(const std::filesystem::path& temp, const std::filesystem::path& target) {
  std::error_code ec;
  const auto old = std::filesystem::status(target, ec);
  if (!ec && std::filesystem::is_regular_file(old)) {
    std::filesystem::permissions(temp, old.permissions(), ec);
    return;
  }
  add_program_permission(temp, path_text(target.filename()));
}

// The free bytes on the file system of `dir`, when known.
std::optional<std::uint64_t> free_bytes(const BackupSource& source,
                                        const std::filesystem::path& dir) {
  if (source.free_space) return source.free_space(dir);
  std::error_code ec;
  const std::filesystem::space_info space = std::filesystem::space(dir, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return space.available;
}

}  // namespace

StagedFile::StagedFile(std::filesystem::path target, const BackupSource& source)
    : target_(std::move(target)), source_(source) {}

StagedFile::~StagedFile() {
  file_.reset();
  if (installed_) return;
  std::error_code ignored;
  for (const std::filesystem::path& dir : made_dirs_) std::filesystem::remove(dir, ignored);
}

void StagedFile::start(std::optional<std::size_t> announced_length) {
  if (started_) return;
  started_ = true;
  std::error_code ec;
  for (auto dir = target_.parent_path(); !dir.empty() && !std::filesystem::exists(dir, ec);
       dir = dir.parent_path()) {
    if (ec || dir == dir.parent_path()) break;
    made_dirs_.push_back(dir);  // deepest first
  }
  // Errors show at the create.
  if (!made_dirs_.empty() || ec) std::filesystem::create_directories(target_.parent_path(), ec);
  if (auto file = StagingFile::create(target_.parent_path())) file_.emplace(std::move(*file));
  write_failed_ = !file_;
  // An announced length that cannot fit stops the body before its first byte is kept.
  if (check_space(0) && announced_length && !fits(*announced_length)) out_of_space_ = true;
}

bool StagedFile::add(std::span<const char> data) {
  start();
  last_at_.reset();
  if (!check_space(data.size())) return false;
  if (write_failed_) return true;
  if (!file_->write(data)) {
    write_failed_ = true;
    return true;
  }
  last_at_ = written_;
  written_ += data.size();
  return true;
}

Result<std::size_t> StagedFile::read_at(std::span<char> out, std::uint64_t offset) const {
  if (!file_) return fail("The file is not open.");
  return file_->read_at(out, offset);
}

Result<void> StagedFile::install() {
  start();
  made_dirs_.clear();  // the target's directories stay from here on, whatever follows
  const std::string unable = "Unable to write " + path_text(target_);
  if (write_failed_) return fail(unable);
  // Nothing there yet (the common case of a new file): it takes its name at once.
  auto placed = file_->name_as_new(target_);
  if (!placed) {
    file_.reset();
    return fail(unable);
  }
  if (*placed) {
    file_.reset();
    add_program_permission(target_);
    installed_ = true;
    return {};
  }
  auto temp = file_->name_beside(target_);
  file_.reset();
  if (!temp) return fail(unable);
  carry_permissions(*temp, target_);
  std::error_code ec;
  std::filesystem::rename(*temp, target_, ec);
  if (ec) {
    const std::filesystem::path old = moved_aside_name(target_);
    std::error_code ignored;
    std::filesystem::remove(old, ignored);
    std::filesystem::rename(target_, old, ec);
    if (!ec) std::filesystem::rename(*temp, target_, ec);
    if (ec) {
      std::filesystem::remove(*temp, ignored);
      return fail(unable);
    }
  }
  installed_ = true;
  return {};
}

// Whether `coming` more bytes still leave the reserve free. The file system is asked now and
// then; in between, what was written since is counted off its last answer.
bool StagedFile::check_space(std::uint64_t coming) {
  if (out_of_space_) return false;
  if (!free_known_ || since_asked_ >= kAskEvery) {
    free_ = free_bytes(source_, target_.parent_path());
    free_known_ = true;
    since_asked_ = 0;
  }
  since_asked_ += coming;
  if (!fits(since_asked_)) out_of_space_ = true;
  return !out_of_space_;
}

bool StagedFile::fits(std::uint64_t bytes) const {
  return !free_ || (*free_ >= source_.disk_reserve && *free_ - source_.disk_reserve >= bytes);
}

}  // namespace corvane
