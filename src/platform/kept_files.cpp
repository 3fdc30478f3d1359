#include "platform/kept_files.h"

#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "platform/durable.h"
#include "platform/files.h"
#include "platform/system.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

fs::path files_dir(const fs::path& install_dir) { return kept_files_dir(install_dir) / "files"; }
fs::path added_list(const fs::path& install_dir) { return kept_files_dir(install_dir) / "added"; }
fs::path restoring_mark(const fs::path& install_dir) {
  return kept_files_dir(install_dir) / "restoring";
}
fs::path discarded_dir(const fs::path& install_dir) {
  return install_dir / ".previous.discarded";
}
fs::path restore_record(const fs::path& install_dir) { return install_dir / ".corvane_restored"; }

// target's path below install_dir, or empty when it is not below it.
fs::path relative_in(const fs::path& install_dir, const fs::path& target) {
  fs::path base = install_dir.lexically_normal();
  if (!base.has_filename()) base = base.parent_path();
  fs::path relative = target.lexically_normal().lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") return {};
  return relative;
}

std::set<fs::path> read_added(const fs::path& install_dir) {
  std::set<fs::path> added;
  std::ifstream in(added_list(install_dir), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) added.insert(path_from_text(line).lexically_normal());
  }
  return added;
}

std::string no_space_or(const std::error_code& ec, const fs::path& target) {
  if (ec == std::errc::no_space_on_device)
    return "Not enough disk space to keep the previous " + path_text(target.filename()) +
           " during the update.";
  return "Unable to keep the previous " + path_text(target) + ": " + ec.message();
}

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

fs::path kept_files_dir(const fs::path& install_dir) { return install_dir / ".previous"; }

KeptSet::KeptSet(fs::path install_dir) : install_dir_(std::move(install_dir)) {}

bool KeptSet::known(const fs::path& relative) {
  if (!added_) added_ = read_added(install_dir_);
  return added_->contains(relative.lexically_normal()) ||
         exists_here(files_dir(install_dir_) / relative);
}

Result<void> KeptSet::keep_before_replace(const fs::path& target) {
  const fs::path relative = relative_in(install_dir_, target);
  if (relative.empty() || known(relative)) return {};
  std::error_code ec;
  const auto target_status = fs::symlink_status(target, ec);
  // Only files are kept: anything else where a file belongs is the replace's to deal with.
  if (fs::exists(target_status) && !fs::is_regular_file(target_status)) return {};
  if (!fs::exists(target_status)) {
    // Noted, and handed to the system, before the file is made: a kill between the two leaves
    // a note of nothing.
    if (!added_out_.is_open()) {
      fs::create_directories(kept_files_dir(install_dir_), ec);
      if (ec) return fail(no_space_or(ec, target));
      added_out_.open(added_list(install_dir_), std::ios::binary | std::ios::app);
    }
    added_out_ << path_text(relative) << '\n';
    added_out_.flush();
    if (!added_out_) {
      return fail(no_space_or(std::make_error_code(std::errc::no_space_on_device), target));
    }
    added_->insert(relative.lexically_normal());
    return {};
  }
  const fs::path kept = files_dir(install_dir_) / relative;
  fs::create_directories(kept.parent_path(), ec);
  if (ec) return fail(no_space_or(ec, target));
  // A second name of the same file costs no space, and the replace's rename leaves the old
  // contents under it alone. Where the file system has no such names, a copy is made beside
  // and renamed into place, so the kept set never holds part of a file.
  fs::create_hard_link(target, kept, ec);
  if (!ec) return {};
  fs::path part = kept;
  part += ".part";
  fs::remove(part, ec);
  fs::copy_file(target, part, ec);
  if (!ec) (void)flush_to_disk(part);
  if (!ec) fs::rename(part, kept, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return fail(no_space_or(ec, target));
  }
  return {};
}

Result<void> KeptSet::keep_instead_of_delete(const fs::path& target) {
  const fs::path relative = relative_in(install_dir_, target);
  std::error_code ec;
  if (!relative.empty() && !known(relative)) {
    const fs::path kept = files_dir(install_dir_) / relative;
    fs::create_directories(kept.parent_path(), ec);
    if (!ec) fs::rename(target, kept, ec);
    if (!ec) return {};
  }
  ec.clear();
  if (!fs::remove(target, ec) || ec) return fail(ec ? ec.message() : std::string("not found"));
  return {};
}

bool has_kept_files(const fs::path& install_dir) {
  return exists_here(kept_files_dir(install_dir));
}

Result<void> restore_kept_files(const fs::path& install_dir) {
  std::error_code ec;
  if (!has_kept_files(install_dir)) return {};
  if (!exists_here(restoring_mark(install_dir))) {
    std::ofstream(restoring_mark(install_dir), std::ios::binary).put('\n');
    (void)flush_to_disk(kept_files_dir(install_dir));
  }
  // The update helper's inventory cache describes the files the update brought.
  fs::remove(install_dir / "_AutoUpdateCache.dat", ec);
  ec.clear();
  // Files the update added go first: a kill after that still finds every kept file in the set.
  for (const fs::path& relative : read_added(install_dir)) {
    const fs::path added = install_dir / relative;
    std::error_code item;
    if (fs::is_regular_file(fs::symlink_status(added, item))) fs::remove(added, item);
  }
  std::vector<fs::path> kept;
  const fs::path files = files_dir(install_dir);
  for (fs::recursive_directory_iterator it(files, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code item;
    if (it->is_regular_file(item) && it->path().extension() != ".part") kept.push_back(it->path());
  }
  std::string failures;
  for (const fs::path& from : kept) {
    const fs::path to = install_dir / from.lexically_relative(files);
    std::error_code item;
    fs::create_directories(to.parent_path(), item);
    fs::rename(from, to, item);
    if (item) failures += (failures.empty() ? "" : ", ") + path_text(to) + " (" + item.message() + ")";
  }
  if (!failures.empty()) return fail("Unable to put back " + failures);
  (void)flush_to_disk(install_dir);
  discard_kept_files(install_dir);
  return {};
}

void discard_kept_files(const fs::path& install_dir) {
  std::error_code ec;
  if (has_kept_files(install_dir)) {
    fs::remove_all(discarded_dir(install_dir), ec);
    fs::rename(kept_files_dir(install_dir), discarded_dir(install_dir), ec);
    if (ec) return;  // still there: the next run gives it up again
  }
  fs::remove_all(discarded_dir(install_dir), ec);
}

bool finish_interrupted_keeping(const fs::path& install_dir) {
  std::error_code ec;
  fs::remove_all(discarded_dir(install_dir), ec);
  if (!exists_here(restoring_mark(install_dir))) return false;
  if (!restore_kept_files(install_dir)) return false;
  write_restore_time(install_dir, std::chrono::system_clock::now());
  return true;
}

std::optional<std::chrono::system_clock::time_point> read_restore_time(const fs::path& install_dir) {
  std::ifstream in(restore_record(install_dir), std::ios::binary);
  long long seconds = 0;
  if (!(in >> seconds)) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

void write_restore_time(const fs::path& install_dir, std::chrono::system_clock::time_point at) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // Whole or not at all: a torn record would read as no restore, and the undone update would
  // be fetched again at the next launch.
  (void)write_file_replacing(restore_record(install_dir), std::to_string(seconds) + "\n");
}

void clear_restore_time(const fs::path& install_dir) {
  std::error_code ec;
  fs::remove(restore_record(install_dir), ec);
}

}  // namespace corvane
