#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "autoupdate/session_key.h"
#include "contract/types.h"
#include "contract/update_service.h"
#include "platform/file_handles.h"

namespace corvane::updates {

inline constexpr const char* kAccessDeniedMessage = "Access to the requested file is denied.";
inline constexpr const char* kTooLargeMessage =
    "The specified file is to large to move over the network!";
inline constexpr const char* kInvalidTokenMessage = "The installation token is not accepted.";
inline constexpr const char* kInvalidSessionMessage = "The update session is not valid.";

// The instructions that bring `client` to `server`: Delete for the client's files the server
// lacks (in the client's order), then Download for every server file the client lacks or
// must replace (all of them on a full refresh). Versioned files are replaced when the version
// texts differ at all, others when the server's copy was written later. Client files that
// `keep` names are never deleted.
UpdateInstructionCollection compare_inventories(
    const FileInformationCollection& client, const FileInformationCollection& server,
    bool full_refresh, const std::function<bool(const FileInformation&)>& keep = {});

// The service side: sessions for accepted tokens and the files of one root directory.
// Derived services refine the rules through the virtual members.
class UpdateServiceBase : public IUpdateService {
 public:
  // No tokens: every token opens a session.
  explicit UpdateServiceBase(std::filesystem::path root, std::vector<std::string> tokens = {});

  Remote<std::string> OpenSession(const std::string& token) override;
  Remote<std::string> OpenSession(const std::string& token,
                                  const std::optional<std::string>& client_id) override;
  Remote<Bytes> Ping(const Bytes& data) override;
  Remote<UpdateInstructionCollection> CheckForUpdates(
      const std::string& session_id, const FileInformationCollection& files) override;
  Remote<UpdateInstructionCollection> CheckForUpdates(const std::string& session_id,
                                                      const FileInformationCollection& files,
                                                      bool full_refresh) override;
  Remote<std::optional<Bytes>> DownloadFile(const std::string& session_id,
                                            const FileInformation& file) override;
  Remote<std::optional<Bytes>> DownloadFile(const std::string& session_id,
                                            const FileInformation& file, std::int64_t start_index,
                                            std::int64_t length) override;
  Remote<void> CloseSession(const std::string& session_id) override;
  // Slices only for this class itself: a derived service may answer DownloadFile its own way.
  std::optional<Remote<std::optional<FileSlice>>> DownloadFileSlice(
      const std::string& session_id, const FileInformation& file, std::int64_t start_index,
      std::int64_t length) override;

  const std::filesystem::path& root() const { return root_; }
  std::size_t open_sessions() const;
  // Sessions of clients that never closed them (a helper ended mid-run) would pile up for
  // ever: beyond this many open sessions the oldest one is dropped.
  std::size_t max_sessions = 10000;
  // Set: a session is an id signed with this key, good until it expires on every instance
  // that holds the same key (and accepts the token that opened it), so instances behind a
  // balancer need not share memory; closing it forgets nothing. Unset: sessions live in this
  // instance's memory, as above.
  std::optional<SessionKey> session_key;
  std::chrono::seconds session_lifetime{std::chrono::hours(24)};

 protected:
  virtual bool accepts_token(const std::string& token) const;
  virtual FileInformationCollection server_files() const;
  // Whether a file may be sent at all (files directly in the root that take part in updates).
  virtual bool serves(const FileInformation& file) const;
  // Client files never deleted: the configuration holds the installation's own keys, and
  // the client keeps its helper and launcher anyway (a Delete for them would stay pending
  // for ever and every check would report an update).
  virtual bool keeps_on_client(const FileInformation& file) const;
  Remote<void> check_session(const std::string& session_id) const;

 private:
  struct ServableFile {
    std::filesystem::path path;
    FileStamp stamp;
  };
  Remote<ServableFile> servable_path(const std::string& session_id, const FileInformation& file) const;
  Remote<std::optional<FileSlice>> slice(const std::string& session_id, const FileInformation& file,
                                         std::int64_t start_index, std::int64_t length) const;

  std::filesystem::path root_;
  std::vector<std::string> tokens_;
  // The tags signed session ids carry for the accepted tokens, made when first needed.
  mutable std::once_flag token_tags_made_;
  mutable std::vector<std::string> token_tags_;
  // The descriptions of the root's files from earlier checks, with the state each file was in
  // when it was described: a check looks again only at files that changed since (reading a
  // program's version means reading the program).
  struct Described {
    FileStamp stamp;
    std::int64_t described_ns = 0;  // system clock
    FileInformation info;
  };
  mutable std::mutex described_mutex_;
  mutable std::map<std::string, Described> described_;
  mutable std::mutex mutex_;
  struct Session {
    std::optional<std::string> client_id;
    std::uint64_t opened = 0;  // key in opened_
  };
  std::map<std::string, Session> sessions_;
  std::map<std::uint64_t, std::string> opened_;  // oldest first
  std::uint64_t next_opened_ = 0;
};

}  // namespace corvane::updates
