#include "autoupdate/update_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "autoupdate/client_id.h"
#include "autoupdate/download_buffer.h"
#include "autoupdate/file_information.h"
#include "autoupdate/inventory_cache.h"
#include "autoupdate/path_rule.h"
#include "autoupdate/text_util.h"
#include "autoupdate/update_service_base.h"
#include "base/text.h"
#include "platform/durable.h"
#include "platform/files.h"
#include "platform/kept_files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/time.h"

namespace corvane::updates {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibrarySource = "KESTA.Library.AutoUpdates";

template <class T>
using Step = std::expected<T, UpdateError>;

UpdateError io_error(std::string message) {
  return UpdateError{"System.IO.IOException", std::move(message), kLibrarySource};
}

UpdateError from_remote(const RemoteError& error) {
  return UpdateError{error.class_name, error.message, "AutoUpdate.rem"};
}

std::int64_t utc_ticks_now() {
  auto since =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
          std::chrono::system_clock::now().time_since_epoch());
  return 621355968000000000LL + since.count();
}

// .NET's default text of the local time, "M/d/yyyy h:mm:ss AM".
std::string local_time_text() {
  std::tm local = local_time(std::time(nullptr));
  int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d/%d %d:%02d:%02d %s", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, hour12, local.tm_min, local.tm_sec,
                local.tm_hour < 12 ? "AM" : "PM");
  return text;
}

// One answer's bytes on their way into a download, refused beyond room bytes: a service that
// never ends a file would otherwise fill the disk or the memory.
class ChunkSink : public IUpdateService::ByteSink {
 public:
  ChunkSink(DownloadBuffer& data, std::int64_t room) : data_(data), room_(room) {}
  bool too_large = false;
  // The download's buffer failed (what it holds is lost): the system error text. It then
  // takes nothing more.
  std::optional<std::string> failure;

  void append(std::span<const std::uint8_t> bytes) override {
    too_large = static_cast<std::int64_t>(bytes.size()) > room_;
    if (!too_large && !failure) keep(data_.append(bytes));
  }
  FileHandle direct_file(std::size_t length) override {
    if (static_cast<std::int64_t>(length) > room_ || failure) return {};  // append tells
    return data_.spool_for(length);
  }
  void appended_directly(std::size_t n) override { data_.spooled(n); }
  void take_back(std::size_t n) override {
    if (!failure) keep(data_.take_back(n));
  }

 private:
  void keep(const Result<void>& step) {
    if (!step) failure = step.error();
  }
  DownloadBuffer& data_;
  std::int64_t room_;
};

// Why a file could not be put in place.
struct WriteFailure {
  enum Kind {
    Refused,  // the system will not let the file be replaced (it is in use, or protected)
    NoSpace,  // the disk (or the space this process may use) is full
    Failed,   // anything else
  } kind;
  std::string message;  // the system's error text
};

WriteFailure write_failure(int code, std::string message = {}) {
  auto is = [code](std::errc e) { return code == static_cast<int>(e); };
  WriteFailure::Kind kind = WriteFailure::Failed;
  if (is(std::errc::permission_denied) || is(std::errc::operation_not_permitted) ||
      is(std::errc::read_only_file_system) || is(std::errc::text_file_busy) ||
      is(std::errc::device_or_resource_busy)) {
    kind = WriteFailure::Refused;
  } else if (is(std::errc::no_space_on_device) || is(std::errc::file_too_large)) {
    kind = WriteFailure::NoSpace;
  }
#ifdef EDQUOT
  if (code == EDQUOT) kind = WriteFailure::NoSpace;  // the user's quota is used up
#endif
  if (message.empty()) message = c_error_text(code ? code : EIO);
  return WriteFailure{kind, std::move(message)};
}

// Puts the download in place of target: a complete new file, on the disk, renamed over the old
// one (or given the name when there is none). Killed or out of space at any point, the helper
// leaves target as it was or as the service sends it, never in between, and no part of a file
// under an inventory name. The old file's permissions carry over (made writable, as the old
// file's read-only attribute was cleared); a new program gets the execute bits. The directory
// entry itself reaches the disk when the run flushes `dirs` at its end: until then a power cut
// may bring back the old file, whole, which the next run replaces again.
std::optional<WriteFailure> replace_with(const fs::path& target, DownloadBuffer& data,
                                         std::set<fs::path>& dirs) {
  std::error_code ec;
  auto old_status = fs::status(target, ec);
  bool existed = !ec && fs::exists(old_status);
  bool program = ascii_lower(path_text(target.extension())) == ".exe";
  if (data.in_file()) {
    if (int error = data.flush()) return write_failure(error);
    // A new file that needs no other permissions than it was made with takes its name at once;
    // one made meanwhile under that name fails the link, and the file goes the long way.
    if (!existed && !program && data.link_as(target)) {
      dirs.insert(target.parent_path());
      return std::nullopt;
    }
  }
  fs::path temp = temp_path_beside(target);
  auto failed = [&](WriteFailure failure) -> std::optional<WriteFailure> {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return failure;
  };
  if (!data.link_as(temp)) {
    errno = 0;
    std::FILE* out = open_file(temp, "wbx");
    if (!out) return failed(write_failure(errno));
    errno = 0;
    auto written = data.write_to(out);
    int write_errno = errno;  // still the failed call's: the error text is all that came after it
    errno = 0;
    int close_errno = std::fclose(out) != 0 ? (errno ? errno : EIO) : 0;
    if (!written) return failed(write_failure(write_errno, written.error()));
    if (close_errno) return failed(write_failure(close_errno));
    if (auto flushed = flush_to_disk(temp)) return failed(write_failure(flushed.value()));
  }
  if (existed) {
    fs::permissions(temp, old_status.permissions() | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
  } else if (program) {
    // Windows runs any .exe; here a program the service sends needs the execute bits.
    auto perms = fs::status(temp, ec).permissions();
    auto add = fs::perms::none;
    if ((perms & fs::perms::owner_read) != fs::perms::none) add |= fs::perms::owner_exec;
    if ((perms & fs::perms::group_read) != fs::perms::none) add |= fs::perms::group_exec;
    if ((perms & fs::perms::others_read) != fs::perms::none) add |= fs::perms::others_exec;
    fs::permissions(temp, add, fs::perm_options::add, ec);
  }
  fs::rename(temp, target, ec);
  if (ec) return failed(write_failure(ec.value()));
  dirs.insert(target.parent_path());
  return std::nullopt;
}

// A hidden temporary file of replace_with (".name.<number>-<number>.tmp") that a helper killed
// before its rename left behind.
bool is_replacement_leftover(const std::string& name) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  std::string stem = name.substr(0, name.size() - 4);
  auto dot = stem.rfind('.');
  if (dot == 0 || dot == std::string::npos) return false;
  std::string number = stem.substr(dot + 1);
  auto dash = number.find('-');
  auto digits = [](const std::string& t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
  };
  return dash != std::string::npos && digits(number.substr(0, dash)) &&
         digits(number.substr(dash + 1));
}

// Only files a minute old: a younger one may be another writer's on its way to its rename
// (the launcher puts its files in place the same way).
void remove_replacement_leftovers(const fs::path& root) {
  auto before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code item;
    if (is_replacement_leftover(path_text(it->path().filename())) && it->is_regular_file(item) &&
        it->last_write_time(item) < before && !item) {
      fs::remove(it->path(), item);
    }
  }
}

bool is_probe_name(const std::string& relative_path) {
  return ascii_lower(relative_path) == "temp.dll";
}

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

bool write_lines(const fs::path& file, const std::vector<std::string>& lines) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto& line : lines) out << line << "\r\n";
  out.close();
  return static_cast<bool>(out);
}

// cmd.exe reads a batch file line by line in the console's code page, the OEM one unless
// told otherwise. Text beyond ASCII goes in that page when it has every character, else in
// UTF-8 with cmd switched to it before the first path.
std::vector<std::string> batch_file_lines(std::vector<std::string> lines) {
  const bool beyond_ascii = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return std::any_of(line.begin(), line.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  });
  if (!beyond_ascii) return lines;
  std::vector<std::string> oem;
  for (const auto& line : lines) {
    auto converted = oem_code_page_text(line);
    if (!converted) break;
    oem.push_back(std::move(*converted));
  }
  if (oem.size() == lines.size()) return oem;
  lines.insert(lines.begin() + 1, "chcp 65001 >nul");
  return lines;
}

}  // namespace

UpdateClient::UpdateClient(fs::path application_path, std::string token,
                           std::vector<std::string> urls, fs::path root, ServiceConnector connect)
    : library_dir(root),
      application_path_(std::move(application_path)),
      token_(std::move(token)),
      urls_(std::move(urls)),
      root_(std::move(root)),
      connect_(std::move(connect)) {
  // The run-on-exit lines join the root and a path as text.
  // Suffixes are appended to the path itself, which keeps its name exactly on every system.
  if (!root_.empty() && root_.has_filename()) root_ /= "";
  library_dir = root_;
  fs::path guid_file = application_path_;
  guid_file += ".guid";
  client_id_ = obtain_client_id(guid_file);
}

UpdateClient::~UpdateClient() { Dispose(); }

std::optional<UpdateError> UpdateClient::LastError() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

std::string UpdateClient::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

std::string UpdateClient::connected_url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

void UpdateClient::Dispose() {
  std::shared_ptr<IUpdateService> service;
  std::string session;
  {
    std::lock_guard lock(mutex_);
    service = std::move(service_);
    session = std::exchange(session_id_, {});
  }
  if (service && !session.empty()) (void)service->CloseSession(session);
}

bool UpdateClient::Connect() {
  if (urls_.empty() || token_.empty()) return false;
  for (const auto& url : urls_) {
    if (url.empty()) continue;
    {
      std::lock_guard lock(mutex_);
      last_error_.reset();
    }
    auto failed = [&](const RemoteError& error) {
      std::lock_guard lock(mutex_);
      last_error_ = from_remote(error);
      session_id_.clear();
    };
    auto proxy = connect_(url);
    if (!proxy) {
      failed(proxy.error());
      continue;
    }
    auto session = (*proxy)->OpenSession(token_, client_id_);
    if (!session) {
      failed(session.error());
      continue;
    }
    std::lock_guard lock(mutex_);
    service_ = std::move(*proxy);
    session_id_ = *session;
    url_ = url;
    return true;
  }
  return false;
}

FileInformationCollection UpdateClient::local_inventory() {
  // The write probe is the helper's own file of the moment, never one of the installation's:
  // offered, a probe left behind by a killed helper would be an instruction to delete a file
  // that the probe itself removes before the instruction comes.
  bool probe_in_root = fs::path(library_dir / "Temp.dll").lexically_normal().parent_path() ==
                       fs::path(root_ / "Temp.dll").lexically_normal().parent_path();
  auto without_probe = [&](FileInformationCollection files) {
    if (probe_in_root)
      std::erase_if(files, [](const FileInformation& f) { return is_probe_name(f.relative_path); });
    return files;
  };
  fs::path cache = root_ / CACHE_FILE_NAME;
  if (!FullRefresh) {
    if (auto cached = read_inventory_cache(cache)) return without_probe(std::move(*cached));
  }
  auto files = without_probe(scan_inventory(root_));
  (void)write_inventory_cache(cache, files);
  return files;
}

namespace {

UpdateError not_connected() {
  return UpdateError{"System.InvalidOperationException", "Not connected to the Auto Update server.",
                     kLibrarySource};
}

}  // namespace

int UpdateClient::CheckForUpdatesOnly() {
  auto instructions = PendingInstructions();
  return instructions ? static_cast<int>(instructions->size()) : -1;
}

std::optional<UpdateInstructionCollection> UpdateClient::PendingInstructions() {
  std::shared_ptr<IUpdateService> service;
  std::string session;
  {
    std::lock_guard lock(mutex_);
    if (!service_) {
      last_error_ = not_connected();
      return std::nullopt;
    }
    service = service_;
    session = session_id_;
  }
  auto instructions = service->CheckForUpdates(session, local_inventory(), FullRefresh);
  if (!instructions) {
    std::lock_guard lock(mutex_);
    last_error_ = from_remote(instructions.error());
    return std::nullopt;
  }
  return std::move(*instructions);
}

// One run: the session it works in, taken when it starts, the counts its events carry, and the
// lines left for the batch file that runs after the program has ended. Every instruction kind
// has a step of its own.
struct UpdateClient::UpdateRun {
  UpdateClient& client;
  const StatusCallback& status;
  std::shared_ptr<IUpdateService> service{};
  std::string session_id{};
  int count = 0;
  int completed = 0;
  std::vector<std::string> run_on_exit{};
  // Directories whose entries changed: flushed to the disk once, when the run ends.
  std::set<fs::path> written_dirs{};
  // What the run replaces or deletes is kept until the new client has started.
  KeptSet keeping{client.root_};

  void flush_written_dirs() {
    for (const fs::path& dir : written_dirs) (void)flush_to_disk(dir);
    written_dirs.clear();
  }
  void emit(const AutoUpdateEventArgs& event) const {
    if (status) status(event);
  }
  void event(std::string message, std::optional<UpdateInstruction> instruction = {}) const {
    emit(AutoUpdateEventArgs{AutoUpdateState::Running, std::move(instruction), count, completed,
                             std::move(message)});
  }

  Step<AutoUpdateResult> all();
  // Canceled when the files cannot be replaced here and an elevated copy of the program has
  // done the update instead.
  std::optional<AutoUpdateResult> update_elevated_when_not_writable() const;
  // Absent: go on with the next instruction; else the run ends with that result.
  Step<std::optional<AutoUpdateResult>> carry_out(const UpdateInstruction& instruction);
  Step<void> download(const UpdateInstruction& instruction, const FileInformation& file);
  Step<void> delete_file(const UpdateInstruction& instruction, const FileInformation& file);
  Step<void> run_program(const UpdateInstruction& instruction, const FileInformation& file) const;
  Step<AutoUpdateResult> finish() const;
};

Step<AutoUpdateResult> UpdateClient::UpdateRun::all() {
  emit(AutoUpdateEventArgs{AutoUpdateState::Starting, std::nullopt, 0, 0, "Checking for updates."});
  if (!service) return std::unexpected(not_connected());
  auto checked = service->CheckForUpdates(session_id, client.local_inventory(), client.FullRefresh);
  if (!checked) return std::unexpected(from_remote(checked.error()));
  const UpdateInstructionCollection& instructions = *checked;
  if (instructions.empty()) {
    event("No updates required.");
    return AutoUpdateResult::Completed;
  }
  std::error_code ec;
  fs::remove(client.root_ / CACHE_FILE_NAME, ec);
  count = static_cast<int>(instructions.size());
  event(std::to_string(count) + " updates required.");
  remove_replacement_leftovers(client.root_);

  if (!client.RunAsAdmin) {
    if (auto elevated = update_elevated_when_not_writable()) return *elevated;
  }
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    auto step = carry_out(instructions[i]);
    if (!step) return std::unexpected(step.error());
    if (*step) return **step;
    ++completed;
    // The next file's first chunk is asked for before the pause, so it is on its way meanwhile.
    if (i + 1 < instructions.size()) {
      const UpdateInstruction& next = instructions[i + 1];
      if (next.command == AutoUpdateCommands::Download && next.file_info)
        service->DownloadFileSoon(session_id, *next.file_info, 0, client.ChunkSize);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  emit(AutoUpdateEventArgs{AutoUpdateState::Running, std::nullopt, count, count, "Done"});
  return finish();
}

std::optional<AutoUpdateResult> UpdateClient::UpdateRun::update_elevated_when_not_writable() const {
  std::error_code ec;
  fs::path probe = client.library_dir / "Temp.dll";
  // A helper killed during the wait leaves its probe behind (a file; anything else of that
  // name is not the probe's).
  if (fs::is_regular_file(fs::symlink_status(probe, ec))) fs::remove(probe, ec);
  bool writable = false;
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out << "Testing";
    out.close();
    writable = static_cast<bool>(out);
  }
  if (writable) {
    std::this_thread::sleep_for(client.probe_wait);
    writable = fs::remove(probe, ec) && !ec;
  }
  if (writable) return std::nullopt;
  ChildOptions elevated;
  elevated.program = client.library_dir / "Corvane.exe";
  elevated.arguments = {"-admin"};
  elevated.working_dir = fs::current_path(ec);
  auto started = start_elevated(elevated);
  if (started) return AutoUpdateResult::Canceled;
  event("CORVane auto update process failed to lauch. Error message:" + started.error());
  return std::nullopt;
}

Step<std::optional<AutoUpdateResult>> UpdateClient::UpdateRun::carry_out(
    const UpdateInstruction& instruction) {
  using Outcome = std::optional<AutoUpdateResult>;
  auto with_file = [&](auto step) -> Step<Outcome> {
    if (!instruction.file_info) {
      return std::unexpected(UpdateError{"System.NullReferenceException",
                                         "The update instruction names no file.", kLibrarySource});
    }
    if (auto done = step(*instruction.file_info); !done) return std::unexpected(done.error());
    return Outcome{};
  };
  switch (instruction.command) {
    case AutoUpdateCommands::Download:
      return with_file([&](const FileInformation& f) { return download(instruction, f); });
    case AutoUpdateCommands::Delete:
      return with_file([&](const FileInformation& f) { return delete_file(instruction, f); });
    case AutoUpdateCommands::Run:
      return with_file([&](const FileInformation& f) { return run_program(instruction, f); });
    case AutoUpdateCommands::RunOnExit:
      return with_file([&](const FileInformation& f) -> Step<void> {
        run_on_exit.push_back(in_quotes(path_text(client.root_) + f.relative_path));
        return {};
      });
    case AutoUpdateCommands::RunOnceRegistry:
    case AutoUpdateCommands::None:
      return Outcome{};
    case AutoUpdateCommands::Exit:
      return Outcome{AutoUpdateResult::RequiresExit};
    case AutoUpdateCommands::RestartMachine:
      return Outcome{AutoUpdateResult::RequiresMachineRestart};
  }
  return Outcome{};
}

Step<void> UpdateClient::UpdateRun::download(const UpdateInstruction& instruction,
                                             const FileInformation& file) {
  const std::string& path = file.relative_path;
  event("Downloading " + path, instruction);
  DownloadBuffer data(client.root_);
  std::int64_t offset = 0;
  int retries = 0;
  while (true) {
    ChunkSink sink(data, client.max_download_bytes - offset);
    auto answer = service->DownloadFileInto(session_id, file, offset, client.ChunkSize, sink);
    if (sink.failure) return std::unexpected(io_error(*sink.failure));
    bool too_large = sink.too_large;
    if (!answer) {
      if (++retries > client.MaxRetries) return std::unexpected(from_remote(answer.error()));
      continue;
    }
    if (!*answer) break;
    std::size_t size = **answer;
    if (size > 0) {
      if (too_large) {
        return std::unexpected(
            UpdateError{"System.ApplicationException", kTooLargeMessage, kLibrarySource});
      }
      offset += static_cast<std::int64_t>(size);
      event("Downloading " + path + " (" + format_kilobytes(offset) + " KB)", instruction);
    }
    if (size < static_cast<std::size_t>(client.ChunkSize)) break;
  }
  auto target = resolve_in_root(client.root_, path, PathUse::Write);
  if (!target) return std::unexpected(io_error(target.error()));
  auto failure_error = [&](const WriteFailure& failure) {
    if (failure.kind == WriteFailure::NoSpace)
      return io_error("Not enough disk space to update " + path + ": " + failure.message);
    return io_error("Unable to write " + path_text(*target) + ": " + failure.message);
  };
  // The file now there stays in the installation's kept set until the new client has started.
  if (auto kept = keeping.keep_before_replace(*target); !kept)
    return std::unexpected(io_error(kept.error()));
  auto written = replace_with(*target, data, written_dirs);
  if (!written) return {};
  if (written->kind != WriteFailure::Refused) return std::unexpected(failure_error(*written));
  // The file may not be replaced (it is in use): move it aside and write anew, else leave the
  // copy for after exit.
  std::error_code ec;
  const std::string full = path_text(*target);
  fs::path old = *target;
  old += ".old";
  if (fs::exists(old, ec)) {
    fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ec);
    if (!fs::remove(old, ec) || ec) {
      old = *target;
      old += "." + std::to_string(utc_ticks_now()) + ".old";
    }
  }
  fs::rename(*target, old, ec);
  if (!ec) {
    if (!replace_with(*target, data, written_dirs)) return {};
    std::error_code ignored;
    fs::rename(old, *target, ignored);  // the old file stays in use where it was
  }
  fs::path temp_name = "~";
  temp_name += target->filename();
  const fs::path temp = target->parent_path() / temp_name;
  if (auto failed = replace_with(temp, data, written_dirs)) return std::unexpected(failure_error(*failed));
  run_on_exit.push_back("copy " + in_quotes(path_text(temp)) + " " + in_quotes(full));
  run_on_exit.push_back("del " + in_quotes(path_text(temp)));
  return {};
}

Step<void> UpdateClient::UpdateRun::delete_file(const UpdateInstruction& instruction,
                                                const FileInformation& file) {
  const std::string& path = file.relative_path;
  std::string name = path;
  for (char& c : name) {
    if (c == '/') c = '\\';
  }
  name = ascii_lower(name.substr(name.rfind('\\') == std::string::npos ? 0 : name.rfind('\\') + 1));
  if (client.IsThinLauncher && (name == "corvaneupdater.exe" || name == "corvanelauncher.exe"))
    return {};
  event("Deleting " + path, instruction);
  auto target = resolve_in_root(client.root_, path, PathUse::Read);
  if (!target) return std::unexpected(io_error(target.error()));
  if (!keeping.keep_instead_of_delete(*target)) {
    std::error_code ignored;
    fs::path old = *target;
    old += "." + std::to_string(utc_ticks_now()) + ".old";
    fs::rename(*target, old, ignored);
  }
  return {};
}

Step<void> UpdateClient::UpdateRun::run_program(const UpdateInstruction& instruction,
                                                const FileInformation& file) const {
  const std::string& path = file.relative_path;
  event("Running " + path, instruction);
  auto program = resolve_in_root(client.root_, path, PathUse::Read);
  if (!program) return std::unexpected(io_error(program.error()));
  auto ran =
      run_through_shell_and_wait(*program, instruction.run_arguments.value_or(""), client.root_);
  if (!ran)
    return std::unexpected(
        UpdateError{"System.ComponentModel.Win32Exception", ran.error(), kLibrarySource});
  return {};
}

Step<AutoUpdateResult> UpdateClient::UpdateRun::finish() const {
  if (run_on_exit.empty()) return AutoUpdateResult::Completed;
  const fs::path& root = client.root_;
  fs::path batch = root / BATCH_FILE_NAME;
  std::vector<std::string> lines = {"@echo off", "sleep.exe"};
  lines.insert(lines.end(), run_on_exit.begin(), run_on_exit.end());
  // start takes its first quoted argument for the window's title: an empty one goes first.
  lines.push_back("start \"\" " + in_quotes(path_text(root / "Corvane.exe")));
  lines.push_back("del " + in_quotes(path_text(batch)));
  if (!write_lines(batch, batch_file_lines(std::move(lines))))
    return std::unexpected(io_error("Could not write " + path_text(batch) + "."));
  return AutoUpdateResult::RequiresExit;
}

AutoUpdateResult UpdateClient::Run(const StatusCallback& status) {
  UpdateRun run{.client = *this, .status = status};
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      last_error_ = UpdateError{"System.InvalidOperationException",
                                "UpdateClient is already running!", kLibrarySource};
      return AutoUpdateResult::Failed;
    }
    running_ = true;
    run.service = service_;
    run.session_id = session_id_;
  }
  auto failed = [this](UpdateError error) {
    std::lock_guard lock(mutex_);
    last_error_ = std::move(error);
    return AutoUpdateResult::Failed;
  };
  // An exception from anywhere in the run (the status callback included) fails it like any
  // other error: logged, recorded, and followed by the closing event.
  Step<AutoUpdateResult> outcome;
  try {
    outcome = run.all();
  } catch (const std::exception& e) {
    outcome = std::unexpected(UpdateError{"System.Exception", e.what(), kLibrarySource});
  }
  try {
    run.flush_written_dirs();  // what was put in place stays, also when the run failed later
  } catch (const std::exception&) {
  }
  AutoUpdateResult result;
  try {
    if (outcome) {
      result = *outcome;
    } else {
      const UpdateError& error = outcome.error();
      write_lines(root_ / ERROR_LOG_NAME,
                  {"[" + local_time_text() + "]", error.source + " :: " + error.message + " ", "",
                   error.full_text(), ""});
      result = failed(error);
    }
    run.emit(AutoUpdateEventArgs{AutoUpdateState::Complete, std::nullopt, 0, 0, ""});
  } catch (const std::exception& e) {
    result = failed(UpdateError{"System.Exception", e.what(), kLibrarySource});
  }
  std::lock_guard lock(mutex_);
  running_ = false;
  return result;
}

}  // namespace corvane::updates
