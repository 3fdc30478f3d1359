#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contract/types.h"
#include "contract/update_service.h"

namespace corvane::updates {

inline constexpr const char* INSTALLER_FILE_NAME = "AutoUpdateInstaller.exe";
inline constexpr const char* BATCH_FILE_NAME = "~AutoUpdateInstaller.bat";
inline constexpr const char* ERROR_LOG_NAME = "_AutoUpdateErrors.log";
inline constexpr const char* CACHE_FILE_NAME = "_AutoUpdateCache.dat";

struct AutoUpdateEventArgs {
  AutoUpdateState State = AutoUpdateState::Running;
  std::optional<UpdateInstruction> LastInstruction;
  int InstructionCount = 0;
  int InstructionsCompleted = 0;
  std::string StatusMessage;
};
using StatusCallback = std::function<void(const AutoUpdateEventArgs&)>;

// What went wrong, in the shape of the exception the run ended with.
struct UpdateError {
  std::string class_name;  // "System.IO.IOException", or the service's exception class
  std::string message;
  std::string source;  // where it was raised
  std::string full_text() const { return class_name + ": " + message; }
};

// Gives a proxy of the service at a URL (the remoting client, or a service in-process).
using ServiceConnector =
    std::function<Remote<std::unique_ptr<IUpdateService>>(const std::string& url)>;

// The client side of an update: a session with the first service that accepts the token,
// the local inventory, and the worker that carries out the service's instructions in `root`.
class UpdateClient {
 public:
  UpdateClient(std::filesystem::path application_path, std::string token,
               std::vector<std::string> urls, std::filesystem::path root, ServiceConnector connect);
  ~UpdateClient();
  UpdateClient(const UpdateClient&) = delete;
  UpdateClient& operator=(const UpdateClient&) = delete;

  int ChunkSize = 131072;
  int MaxRetries = 2;
  bool FullRefresh = false;
  bool RunAsAdmin = false;
  bool IsThinLauncher = false;
  // The write probe that tells whether the files can be replaced without elevation: where it
  // writes (the library's own directory) and how long the probe file stays.
  std::filesystem::path library_dir;
  std::chrono::milliseconds probe_wait{1000};
  // The largest file a download may grow to: what the service itself would send at most.
  std::int64_t max_download_bytes = 2147483647;

  bool Connect();
  // The number of instructions the service has for this installation, or -1.
  int CheckForUpdatesOnly();
  // The instructions themselves, asked without carrying any out; none on a failure (the last
  // error says why).
  std::optional<UpdateInstructionCollection> PendingInstructions();
  AutoUpdateResult Run(const StatusCallback& status);
  std::optional<UpdateError> LastError() const;
  void Dispose();

  const std::optional<std::string>& client_id() const { return client_id_; }
  std::string session_id() const;
  std::string connected_url() const;
  // The cached inventory, or a fresh scan of the root (which then refreshes the cache).
  FileInformationCollection local_inventory();

 private:
  // One run of the service's instructions (see update_client.cpp).
  struct UpdateRun;

  std::filesystem::path application_path_;
  std::string token_;
  std::vector<std::string> urls_;
  std::filesystem::path root_;
  ServiceConnector connect_;
  std::optional<std::string> client_id_;

  // Guards the fields below. Never held across a call to the service or to the status
  // callback: a run takes the session it works in and leaves the lock.
  mutable std::mutex mutex_;
  std::shared_ptr<IUpdateService> service_;
  std::string session_id_;
  std::string url_;
  std::optional<UpdateError> last_error_;
  bool running_ = false;
};

}  // namespace corvane::updates
