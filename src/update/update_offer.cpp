#include "update/update_offer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/windows_commands.h"
#include "net/http.h"
#include "platform/process.h"
#include "text/lines.h"
#include "update/helper_output.h"
#include "update/manifest_signature.h"
#include "update/manifest_trust.h"
#include "update/sha256.h"
#include "update/update_manifest.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr auto kManifestTimeout = std::chrono::seconds(10);
constexpr std::size_t kSignatureMaxBytes = 4096;

std::optional<std::uint64_t> decimal(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::string offer_fingerprint(const std::vector<std::string>& items) {
  Sha256 digest;
  for (const std::string& item : items) {
    digest.update(item);
    digest.update(std::string_view("\n"));
  }
  return digest.hex_digest();
}

Result<std::string> parse_helper_offer(std::string_view output, std::uint32_t exit_code) {
  std::vector<std::string> items;
  std::optional<std::uint64_t> count;
  for (const std::string& line : split_lines(output)) {
    std::string_view view = line;
    if (view.starts_with(kHelperErrorPrefix))
      return fail(std::string(trim(view.substr(kHelperErrorPrefix.size()))));
    if (view.starts_with(kHelperOfferPrefix)) items.emplace_back(view.substr(kHelperOfferPrefix.size()));
    if (view.starts_with(kHelperCountPrefix)) count = decimal(view.substr(kHelperCountPrefix.size()));
  }
  if (exit_code != 0) return fail("the update helper ended with " + exit_status_text(exit_code));
  if (!count) return fail("the update helper gave no count");
  // A helper that only checked counts instructions it does not name.
  if (*count != items.size()) return fail("the update helper did not name what it would change");
  return offer_fingerprint(items);
}

Result<std::string> ask_helper_offer(const fs::path& install_dir, const fs::path& updater_path,
                                     std::chrono::milliseconds limit) {
  ChildOptions options;
  options.program = updater_path;
  options.arguments = {"-check", "-offer"};
  options.working_dir = install_dir;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.empty_stdin = true;
  options.no_window = true;
  auto child = start_child(options);
  if (!child) return fail("Failed to start CorvaneUpdater.exe: " + child.error().message);

  // A service that does not answer must not hold the launch up: past the limit the helper
  // is ended, which ends its output too.
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  const std::uint32_t pid = child->pid();
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!answered.wait_for(lock, limit, [&] { return done; })) end_process(pid, EndMode::Forced);
  });
  std::string output, errors;
  (void)child->read_all(output, errors);
  child->close_output();
  auto exit_code = child->wait();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  answered.notify_all();
  watchdog.join();
  if (!exit_code) return fail("Failed waiting for CorvaneUpdater.exe: " + exit_code.error());
  return parse_helper_offer(utf8_lossy(output), *exit_code);
}

Result<std::string> ask_backup_offer(const fs::path& install_dir, const BackupSource& source) {
  HttpSession http;
  HttpRequest request;
  request.url = source.manifest_url;
  request.timeout = kManifestTimeout;
  auto response = http.get(request);
  if (!response) return fail("Backup HTTPS update unavailable: " + response.error());
  if (!source.manifest_public_keys.empty()) {
    HttpRequest signature_request;
    signature_request.url = source.manifest_url + ".sig";
    signature_request.timeout = kManifestTimeout;
    signature_request.max_body = kSignatureMaxBytes;
    auto signature = http.get(signature_request);
    bool holds = false;
    for (const std::string& key : source.manifest_public_keys) {
      if (signature && ed25519_signature_valid(key, response->body, signature->body)) holds = true;
    }
    if (!holds) return fail("the update manifest's signature is missing or invalid");
  }
  auto manifest = parse_update_manifest(response->body);
  if (!manifest) return fail("Invalid backup update manifest JSON: " + manifest.error());
  if (!source.manifest_public_keys.empty()) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (auto refusal = signed_manifest_refusal(*manifest, install_dir, now)) return fail(*refusal);
  }
  for (const ManifestFile& entry : manifest->files) {
    if (std::string reason = path_escape_reason(entry.path); !reason.empty())
      return fail("Invalid backup update manifest JSON: " + reason);
  }
  std::vector<std::string> items;
  for (const ManifestFile* entry : find_outdated_files(install_dir, *manifest)) {
    std::string path = entry->path;
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    items.push_back(ascii_lower(trim(entry->sha256)) + "\t" + path);
  }
  return offer_fingerprint(items);
}

}  // namespace corvane
