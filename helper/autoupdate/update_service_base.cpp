#include "autoupdate/update_service_base.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <set>
#include <typeinfo>

#include "autoupdate/client_id.h"
#include "autoupdate/file_information.h"
#include "autoupdate/path_rule.h"
#include "base/text.h"
#include "platform/file_handles.h"
#include "platform/system.h"

namespace corvane::updates {

namespace fs = std::filesystem;

namespace {

std::unexpected<RemoteError> refuse(std::string class_name, std::string message) {
  return std::unexpected(RemoteError{std::move(class_name), std::move(message)});
}

bool needs_replacing(const FileInformation& client, const FileInformation& server) {
  if (client.version || server.version) return client.version != server.version;
  return server.last_modified_utc.ticks > client.last_modified_utc.ticks;
}

}  // namespace

UpdateInstructionCollection compare_inventories(
    const FileInformationCollection& client, const FileInformationCollection& server,
    bool full_refresh, const std::function<bool(const FileInformation&)>& keep) {
  // Both maps point into the caller's collections, which must stay unchanged during the call. When
  // two entries share a hash_name, emplace keeps the first one for lookups, while the loops below
  // still visit each entry.
  std::map<std::string, const FileInformation*> on_server, on_client;
  for (const auto& f : server) on_server.emplace(hash_name(f), &f);
  for (const auto& f : client) on_client.emplace(hash_name(f), &f);
  UpdateInstructionCollection out;
  for (const auto& f : client) {
    // An empty keep is tested before it is called, since calling an empty std::function throws.
    // Without one, every client file missing on the server gets a Delete.
    if (on_server.contains(hash_name(f)) || (keep && keep(f))) continue;
    out.push_back(UpdateInstruction{AutoUpdateCommands::Delete, f, std::nullopt});
  }
  for (const auto& f : server) {
    auto mine = on_client.find(hash_name(f));
    // The end() test must come before needs_replacing, which dereferences the iterator. For
    // example, a client with a and b against a server with b (newer) and c gets Delete a, Download
    // b, Download c.
    if (full_refresh || mine == on_client.end() || needs_replacing(*mine->second, f)) {
      out.push_back(UpdateInstruction{AutoUpdateCommands::Download, f, std::nullopt});
    }
  }
  return out;
}

UpdateServiceBase::UpdateServiceBase(fs::path root, std::vector<std::string> tokens)
    : root_(std::move(root)), tokens_(std::move(tokens)) {}

bool UpdateServiceBase::accepts_token(const std::string& token) const {
  if (tokens_.empty()) return true;
  for (const auto& t : tokens_) {
    if (t == token) return true;
  }
  return false;
}

// The same list as scan_inventory gives, from the descriptions kept where a file is as it was.
// A description is reused only when the file had not been written for a while before it was
// made: a file written again within the clock's granularity could keep its stamp.
FileInformationCollection UpdateServiceBase::server_files() const {
  constexpr std::int64_t kSettledNs = 2'000'000'000;
  std::vector<std::pair<std::string, FileStamp>> found;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = path_text(it->path().filename());
    if (!is_inventory_name(name)) continue;
    auto status = file_status(it->path());
    if (status && status->regular) found.emplace_back(std::move(name), status->stamp);
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::lock_guard lock(described_mutex_);
  std::map<std::string, Described> kept;
  FileInformationCollection files;
  for (auto& [name, stamp] : found) {
    auto old = described_.find(name);
    if (old != described_.end() && old->second.stamp == stamp &&
        stamp.modified_ns < old->second.described_ns - kSettledNs) {
      files.push_back(old->second.info);
      kept.emplace(name, std::move(old->second));
      continue;
    }
    auto info = describe_file(root_, name);
    if (!info) continue;
    files.push_back(*info);
    kept.emplace(name, Described{stamp, now_ns, std::move(*info)});
  }
  described_ = std::move(kept);
  return files;
}

bool UpdateServiceBase::serves(const FileInformation& file) const {
  const std::string& path = file.relative_path;
  return path.find('/') == std::string::npos && path.find('\\') == std::string::npos &&
         is_inventory_name(path);
}

bool UpdateServiceBase::keeps_on_client(const FileInformation& file) const {
  std::string name = hash_name(file);
  return file_extension(file) == ".config" || name == "corvaneupdater.exe" ||
         name == "corvanelauncher.exe";
}

std::size_t UpdateServiceBase::open_sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Remote<void> UpdateServiceBase::check_session(const std::string& session_id) const {
  if (session_key) {
    auto session = session_key->check(session_id);
    bool good = session && unix_now() < session->expires_unix;
    if (good && !tokens_.empty()) {
      // A token taken off the list ends the sessions it opened.
      std::call_once(token_tags_made_, [this] {
        for (const auto& t : tokens_) token_tags_.push_back(session_key->token_tag(t));
      });
      good = std::find(token_tags_.begin(), token_tags_.end(), session->token_tag) != token_tags_.end();
    }
    if (!good) return refuse("System.Security.SecurityException", kInvalidSessionMessage);
    return {};
  }
  std::lock_guard lock(mutex_);
  if (!sessions_.contains(session_id)) {
    return refuse("System.Security.SecurityException", kInvalidSessionMessage);
  }
  return {};
}

// Forwards to the overload with a client id, so a derived class that overrides that one changes
// both ways of opening a session.
Remote<std::string> UpdateServiceBase::OpenSession(const std::string& token) {
  return OpenSession(token, std::nullopt);
}

Remote<std::string> UpdateServiceBase::OpenSession(const std::string& token,
                                                   const std::optional<std::string>& client_id) {
  if (token.empty() || !accepts_token(token)) {
    return refuse("System.Security.SecurityException", kInvalidTokenMessage);
  }
  if (session_key) return session_key->issue(token, client_id, unix_now() + session_lifetime.count());
  std::string id = format_guid(new_random_guid());
  std::lock_guard lock(mutex_);
  while (!opened_.empty() && sessions_.size() >= std::max<std::size_t>(max_sessions, 1)) {
    sessions_.erase(opened_.begin()->second);
    opened_.erase(opened_.begin());
  }
  std::uint64_t opened = next_opened_++;
  sessions_[id] = Session{client_id, opened};
  opened_[opened] = id;
  return id;
}

Remote<Bytes> UpdateServiceBase::Ping(const Bytes& data) { return data; }

Remote<UpdateInstructionCollection> UpdateServiceBase::CheckForUpdates(
    const std::string& session_id, const FileInformationCollection& files) {
  return CheckForUpdates(session_id, files, false);
}

Remote<UpdateInstructionCollection> UpdateServiceBase::CheckForUpdates(
    const std::string& session_id, const FileInformationCollection& files, bool full_refresh) {
  // The session is checked before server_files, so an unknown session does not cost a scan of the
  // root.
  if (auto ok = check_session(session_id); !ok) return std::unexpected(ok.error());
  return compare_inventories(files, server_files(), full_refresh,
                             [this](const FileInformation& f) { return keeps_on_client(f); });
}

Remote<UpdateServiceBase::ServableFile> UpdateServiceBase::servable_path(const std::string& session_id,
                                                                         const FileInformation& file) const {
  if (auto ok = check_session(session_id); !ok) return std::unexpected(ok.error());
  // The path comes from the client, so it is resolved against root_ before the file system is
  // asked about it; a failure there comes back as an argument error with the resolver's own text.
  auto path = resolve_in_root(root_, file.relative_path, PathUse::Name);
  if (!path) return refuse("System.ArgumentException", path.error());
  // One look at the file answers whether it is there, what it is and how long it is.
  auto status = file_status(*path);
  if (!status || status->directory)
    return refuse("System.IO.FileNotFoundException", missing_file_message(*path));
  if (!serves(file)) return refuse("System.UnauthorizedAccessException", kAccessDeniedMessage);
  // A file of exactly 2147483647 bytes still passes. The limit is on the whole file, so a small
  // range of a larger file is refused as well.
  if (status->stamp.size > std::numeric_limits<std::int32_t>::max()) {
    return refuse("System.ApplicationException", kTooLargeMessage);
  }
  return ServableFile{std::move(*path), status->stamp};
}

Remote<std::optional<Bytes>> UpdateServiceBase::DownloadFile(const std::string& session_id,
                                                             const FileInformation& file) {
  // servable_path refuses files longer than this length, so the range covers the whole file. As
  // with any range, an empty file gives an absent result.
  return DownloadFile(session_id, file, 0, std::numeric_limits<std::int32_t>::max());
}

Remote<std::optional<UpdateServiceBase::FileSlice>> UpdateServiceBase::slice(
    const std::string& session_id, const FileInformation& file, std::int64_t start_index,
    std::int64_t length) const {
  auto served = servable_path(session_id, file);
  if (!served) return std::unexpected(served.error());
  if (start_index < 0 || length < 0) {
    return refuse("System.ArgumentOutOfRangeException",
                  "The start index and the length must not be negative.");
  }
  std::int64_t size = served->stamp.size;
  // A start at or past the end is no error but an absent result, which tells a client reading
  // range by range that the file is finished. With 300000 bytes and a length of 131072, a start of
  // 262144 gives the last 37856 bytes and a start of 300000 gives nothing.
  if (start_index >= size) return std::optional<FileSlice>{};
  return std::optional<FileSlice>(
      FileSlice{std::move(served->path), start_index, std::min(length, size - start_index), served->stamp});
}

std::optional<Remote<std::optional<IUpdateService::FileSlice>>> UpdateServiceBase::DownloadFileSlice(
    const std::string& session_id, const FileInformation& file, std::int64_t start_index,
    std::int64_t length) {
  // The exact dynamic type is compared, so even a derived service that overrides nothing gets no
  // slices and is asked through DownloadFile.
  if (typeid(*this) != typeid(UpdateServiceBase)) return std::nullopt;
  return slice(session_id, file, start_index, length);
}

Remote<std::optional<Bytes>> UpdateServiceBase::DownloadFile(const std::string& session_id,
                                                             const FileInformation& file,
                                                             std::int64_t start_index,
                                                             std::int64_t length) {
  auto s = slice(session_id, file, start_index, length);
  if (!s) return std::unexpected(s.error());
  if (!*s) return std::optional<Bytes>{};
  std::int64_t take = (*s)->length;
  std::ifstream in((*s)->path, std::ios::binary);
  in.seekg((*s)->offset);
  Bytes data(static_cast<std::size_t>(take));
  in.read(reinterpret_cast<char*>(data.data()), take);
  // The length was fixed when the slice was cut. If the file cannot be opened or has shrunk since
  // then, fewer bytes arrive and the call fails instead of returning a buffer padded with zeros.
  if (!in && in.gcount() != take) {
    return refuse("System.IO.IOException", "Could not read " + file.relative_path + ".");
  }
  return std::optional<Bytes>(std::move(data));
}

Remote<void> UpdateServiceBase::CloseSession(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  // Closing an unknown or already dropped session succeeds, so a client may close twice. The
  // opened_ entry goes first because its key is read from the session that is erased next.
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    opened_.erase(it->second.opened);
    sessions_.erase(it);
  }
  return {};
}

}  // namespace corvane::updates
