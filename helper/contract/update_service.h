#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "contract/types.h"
#include "platform/file_handles.h"

namespace corvane::updates {

// A .NET exception as it crosses the wire (or a transport failure, with a class name
// of our own choosing).
struct RemoteError {
  std::string class_name;  // e.g. "System.ApplicationException"
  std::string message;
};

template <class T>
using Remote = std::expected<T, RemoteError>;

using Bytes = std::vector<std::uint8_t>;

// The service "AutoUpdate.rem" (interface IUpdateService), operations in slot order.
// Implemented by the remoting proxy (client side) and by the service (UpdateServiceBase).
class IUpdateService {
 public:
  virtual ~IUpdateService() = default;
  virtual Remote<std::string> OpenSession(const std::string& token) = 0;
  virtual Remote<std::string> OpenSession(const std::string& token,
                                          const std::optional<std::string>& client_id) = 0;
  virtual Remote<Bytes> Ping(const Bytes& data) = 0;
  virtual Remote<UpdateInstructionCollection> CheckForUpdates(
      const std::string& session_id, const FileInformationCollection& files) = 0;
  virtual Remote<UpdateInstructionCollection> CheckForUpdates(
      const std::string& session_id, const FileInformationCollection& files, bool full_refresh) = 0;
  // Absent: the service returned null.
  virtual Remote<std::optional<Bytes>> DownloadFile(const std::string& session_id,
                                                    const FileInformation& file) = 0;
  virtual Remote<std::optional<Bytes>> DownloadFile(const std::string& session_id,
                                                    const FileInformation& file,
                                                    std::int64_t start_index,
                                                    std::int64_t length) = 0;
  virtual Remote<void> CloseSession(const std::string& session_id) = 0;

  // Where the ranged DownloadFile's bytes go, one answer after the other.
  class ByteSink {
   public:
    virtual ~ByteSink() = default;
    // The bytes are valid during the call only.
    virtual void append(std::span<const std::uint8_t> bytes) = 0;
    // A file open for writing, positioned at the end of what the sink holds, into which a
    // transport may move the next length bytes itself (they then never pass through memory);
    // an invalid handle when the sink wants them through append.
    virtual FileHandle direct_file(std::size_t /*length*/) { return {}; }
    // n bytes were written to the direct file, at its position.
    virtual void appended_directly(std::size_t /*n*/) {}
    // The last n bytes taken are not part of the answer after all.
    virtual void take_back(std::size_t /*n*/) {}
  };
  // The ranged DownloadFile, handing a non-null result to sink instead of returning it, so a
  // proxy can pass the bytes on from the message they came in, or from the network straight
  // into the sink's file. Gives their number; absent when the service returned null.
  virtual Remote<std::optional<std::size_t>> DownloadFileInto(const std::string& session_id,
                                                              const FileInformation& file,
                                                              std::int64_t start_index,
                                                              std::int64_t length,
                                                              ByteSink& sink) {
    auto data = DownloadFile(session_id, file, start_index, length);
    if (!data) return std::unexpected(data.error());
    if (!*data) return std::optional<std::size_t>{};
    sink.append(**data);
    return std::optional<std::size_t>{(*data)->size()};
  }

  // Says that the caller's next call is this ranged DownloadFile (through DownloadFileInto or
  // not): a proxy may send its request at once, so the answer is on its way while the caller
  // still does other things. The call itself then reports as always.
  virtual void DownloadFileSoon(const std::string& /*session_id*/, const FileInformation& /*file*/,
                                std::int64_t /*start_index*/, std::int64_t /*length*/) {}

  // Which file a path named, and in what state (see platform/file_handles.h).
  using FileStamp = corvane::FileStamp;
  // The answer of the ranged DownloadFile as a piece of a file, which a transport may send
  // from the file itself instead of through memory.
  struct FileSlice {
    std::filesystem::path path;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    FileStamp stamp;  // of the file when the slice was cut
  };
  // Absent: the service gives no slices and DownloadFile answers. Otherwise the slice, or
  // absent inside when the answer is null. The bytes must be those DownloadFile would give.
  virtual std::optional<Remote<std::optional<FileSlice>>> DownloadFileSlice(
      const std::string& /*session_id*/, const FileInformation& /*file*/,
      std::int64_t /*start_index*/, std::int64_t /*length*/) {
    return std::nullopt;
  }
};

}  // namespace corvane::updates
