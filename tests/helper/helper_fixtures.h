#pragma once
// Shared pieces of the update helper's tests: files with a version block, an installation
// and a service root in temporary directories, and a proxy that forwards to a service
// in-process while counting (or failing) downloads.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "contract/update_service.h"
#include "autoupdate/update_service_base.h"
#include "support/test_basics.h"

namespace corvane::test {

// Bytes of a program image carrying the given file version in a fixed-version block.
inline std::string versioned_image(std::uint16_t a, std::uint16_t b, std::uint16_t c,
                                   std::uint16_t d, std::size_t filler = 300) {
  std::string bytes(filler, 'x');
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put32(0xFEEF04BDu);
  put32(0x00010000u);
  put32(std::uint32_t{a} << 16 | b);
  put32(std::uint32_t{c} << 16 | d);
  bytes.append(44, '\0');
  return bytes;
}

inline std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x & 0xFF);
  }
  return bytes;
}

struct DownloadCounters {
  std::atomic<int> ranged_downloads{0};
  std::atomic<int> fail_downloads{0};  // the next this many ranged downloads fail
  // Called with the sink of every ranged download before it is answered.
  std::function<void(updates::IUpdateService::ByteSink&)> before_answer;
};

// A client's proxy of a service in-process: forwards every call to `target`, counting (and
// failing) ranged downloads in `counters`.
class ForwardingService : public updates::IUpdateService {
 public:
  ForwardingService(updates::IUpdateService& target, DownloadCounters& counters)
      : target_(target), counters_(counters) {}

  updates::Remote<std::string> OpenSession(const std::string& token) override {
    return target_.OpenSession(token);
  }
  updates::Remote<std::string> OpenSession(const std::string& token,
                                           const std::optional<std::string>& id) override {
    return target_.OpenSession(token, id);
  }
  updates::Remote<updates::Bytes> Ping(const updates::Bytes& data) override {
    return target_.Ping(data);
  }
  updates::Remote<updates::UpdateInstructionCollection> CheckForUpdates(
      const std::string& s, const updates::FileInformationCollection& f) override {
    return target_.CheckForUpdates(s, f);
  }
  updates::Remote<updates::UpdateInstructionCollection> CheckForUpdates(
      const std::string& s, const updates::FileInformationCollection& f, bool full) override {
    return target_.CheckForUpdates(s, f, full);
  }
  updates::Remote<std::optional<updates::Bytes>> DownloadFile(
      const std::string& s, const updates::FileInformation& f) override {
    return target_.DownloadFile(s, f);
  }
  updates::Remote<std::optional<updates::Bytes>> DownloadFile(const std::string& s,
                                                              const updates::FileInformation& f,
                                                              std::int64_t start,
                                                              std::int64_t length) override {
    ++counters_.ranged_downloads;
    if (counters_.fail_downloads > 0) {
      --counters_.fail_downloads;
      return std::unexpected(updates::RemoteError{"System.Net.WebException", "link dropped"});
    }
    return target_.DownloadFile(s, f, start, length);
  }
  updates::Remote<std::optional<std::size_t>> DownloadFileInto(const std::string& s,
                                                              const updates::FileInformation& f,
                                                              std::int64_t start, std::int64_t length,
                                                              ByteSink& sink) override {
    if (counters_.before_answer) counters_.before_answer(sink);
    return IUpdateService::DownloadFileInto(s, f, start, length, sink);
  }
  updates::Remote<void> CloseSession(const std::string& s) override {
    return target_.CloseSession(s);
  }

 private:
  updates::IUpdateService& target_;
  DownloadCounters& counters_;
};

// A service that sends a fixed instruction list and, for any file, the same bytes.
class ScriptedService : public updates::UpdateServiceBase {
 public:
  using UpdateServiceBase::UpdateServiceBase;
  updates::UpdateInstructionCollection script;
  std::string payload = "payload";
  bool endless = false;  // every request answers the payload again, whatever its start
  using UpdateServiceBase::CheckForUpdates;
  using UpdateServiceBase::DownloadFile;
  updates::Remote<updates::UpdateInstructionCollection> CheckForUpdates(
      const std::string& session, const updates::FileInformationCollection&, bool) override {
    if (auto ok = check_session(session); !ok) return std::unexpected(ok.error());
    return script;
  }
  updates::Remote<std::optional<updates::Bytes>> DownloadFile(const std::string&,
                                                              const updates::FileInformation&,
                                                              std::int64_t start,
                                                              std::int64_t) override {
    if (start > 0 && !endless) return std::optional<updates::Bytes>{};
    return std::optional<updates::Bytes>(updates::Bytes(payload.begin(), payload.end()));
  }
};

inline updates::UpdateInstruction instruction(updates::AutoUpdateCommands command, std::string path,
                                              std::optional<std::string> arguments = {}) {
  return updates::UpdateInstruction{
      command, updates::FileInformation{std::move(path), std::nullopt, {}}, std::move(arguments)};
}

}  // namespace corvane::test
