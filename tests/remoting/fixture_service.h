/*
 * Gives answers that depend only on the arguments of the call, so a test can work out each one
 * beforehand. Special names ask for the failures: the token or session "bad", and the paths
 * "missing" and "denied". The CheckForUpdates overloads share answer and the DownloadFile
 * overloads share content, while every call also adds to one counter.
 */
#pragma once

// The same small service as the .NET fixture's FixtureService (mono/MonoServer.cs), so a
// client sees the same answers from either.

#include <atomic>

#include "contract/update_service.h"

namespace corvane::remoting::testing {

class FixtureService : public updates::IUpdateService {
 public:
  static constexpr std::int64_t kFileSize = 300000;
  // Atomic because a server may run calls from several clients at once. Tests compare it with the
  // number of log lines, or use it to tell whether a download was answered from memory.
  std::atomic<int> calls{0};

  updates::Remote<std::string> OpenSession(const std::string& token) override {
    ++calls;
    if (token == "bad") return std::unexpected(bad_token());
    return "s1:" + token;
  }
  // The "s2:" prefix shows which overload was reached, and "<null>" keeps an absent client id
  // distinct from an empty one.
  updates::Remote<std::string> OpenSession(const std::string& token,
                                           const std::optional<std::string>& client_id) override {
    ++calls;
    if (token == "bad") return std::unexpected(bad_token());
    return "s2:" + token + ":" + client_id.value_or("<null>");
  }
  updates::Remote<updates::Bytes> Ping(const updates::Bytes& data) override {
    ++calls;
    return data;
  }
  updates::Remote<updates::UpdateInstructionCollection> CheckForUpdates(
      const std::string& session, const updates::FileInformationCollection& files) override {
    ++calls;
    return answer(session, files, "two");
  }
  // The tag records the flag as well as the overload: "full" for true, "three" for false, against
  // "two" from the overload without it.
  updates::Remote<updates::UpdateInstructionCollection> CheckForUpdates(
      const std::string& session, const updates::FileInformationCollection& files, bool full) override {
    ++calls;
    return answer(session, files, full ? "full" : "three");
  }
  updates::Remote<std::optional<updates::Bytes>> DownloadFile(const std::string&,
                                                              const updates::FileInformation& f) override {
    ++calls;
    return content(f.relative_path, 0, kFileSize);
  }
  updates::Remote<std::optional<updates::Bytes>> DownloadFile(const std::string&, const updates::FileInformation& f,
                                                              std::int64_t start, std::int64_t length) override {
    ++calls;
    return content(f.relative_path, start, length);
  }
  updates::Remote<void> CloseSession(const std::string& session) override {
    ++calls;
    if (session == "bad") return std::unexpected(updates::RemoteError{"System.InvalidOperationException", "Unknown session."});
    return {};
  }

 private:
  static updates::RemoteError bad_token() { return {"System.ApplicationException", "Invalid installation token."}; }
  // Returns one instruction per file, in order, then an Exit without file or arguments, so an
  // empty list still gives one entry. Commands cycle through the values 0 to 7: the ninth file
  // gets 0 again.
  static updates::UpdateInstructionCollection answer(const std::string& session,
                                                     const updates::FileInformationCollection& files,
                                                     const std::string& tag) {
    updates::UpdateInstructionCollection out;
    int i = 0;
    for (const auto& f : files)
      out.push_back({static_cast<updates::AutoUpdateCommands>(i++ % 8), f, tag + ":" + session});
    out.push_back({updates::AutoUpdateCommands::Exit, std::nullopt, std::nullopt});
    return out;
  }
  // The names are checked before the range, so "denied" fails at any offset. A start at or past
  // the end gives null, whereas a zero length inside the file gives an empty array.
  static updates::Remote<std::optional<updates::Bytes>> content(const std::string& path, std::int64_t start,
                                                                std::int64_t length) {
    if (path == "missing") return std::optional<updates::Bytes>{};
    if (path == "denied")
      return std::unexpected(updates::RemoteError{"System.UnauthorizedAccessException", "Access to the requested file is denied."});
    if (start >= kFileSize) return std::optional<updates::Bytes>{};
    // Cuts the last chunk short: start 262144 with length 131072 leaves 300000 - 262144 = 37856
    // bytes.
    std::int64_t n = std::min(length, kFileSize - start);
    updates::Bytes b(static_cast<std::size_t>(n));
    // The value follows the offset in the file, not in the chunk, so a chunk from the wrong place
    // shows: offset 131072 starts with 50, offset 0 with 0.
    for (std::int64_t i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((start + i) % 251);
    return std::optional<updates::Bytes>{std::move(b)};
  }
};

}  // namespace corvane::remoting::testing
