#include "update/background_installer.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/system.h"
#include "update/staged_file.h"

namespace corvane {
namespace {

// Files waiting at most: two megabytes of small bodies in flight, enough that a writer
// thread kept waiting for the processor on a busy machine does not hold up the downloads.
constexpr std::size_t kMaxWaiting = 32;

struct HeldFile {
  std::filesystem::path target;
  std::string path;
  std::vector<char> body;
};

Result<void> install_held(const HeldFile& held, const BackupSource& source) {
  // An exception leaving the writer thread's function would end the process, so it becomes an
  // error result here.
  try {
    StagedFile staged(held.target, source);
    staged.start(held.body.size());
    if (!staged.add(held.body) || staged.out_of_space()) {
      return fail("Not enough disk space to update " + held.path + ".");
    }
    return staged.install();
  } catch (const std::exception&) {  // out of memory, say: the file is not written
    return fail("Unable to write " + path_text(held.target));
  }
}

}  // namespace

struct BackgroundInstaller::State {
  explicit State(const BackupSource& from) : source(from) {}

  void install_waiting_files() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake_writer.wait(lock, [&] { return !waiting.empty() || closing; });
      if (waiting.empty()) return;  // closing, and nothing left
      HeldFile held = std::move(waiting.front());
      waiting.pop_front();
      // Covers the file that is out of the queue but not yet in place; without it wait_idle would
      // see an empty queue and return too early.
      busy = true;
      lock.unlock();
      Result<void> written = install_held(held, source);
      lock.lock();
      busy = false;
      if (!written) {
        failed = written.error();
        waiting.clear();
      }
      wake_giver.notify_all();
    }
  }

  void stop() {
    if (!writer.joinable()) return;
    {
      // Set under the mutex, so the writer cannot miss it between testing its condition and going
      // to sleep.
      std::lock_guard lock(mutex);
      closing = true;
    }
    wake_writer.notify_one();
    writer.join();
  }

  // Held by reference, so the source must outlive the installer.
  const BackupSource& source;
  std::thread writer;
  bool no_thread = false;  // none could be had: files are put in place by the giver

  std::mutex mutex;
  std::condition_variable wake_writer, wake_giver;
  std::deque<HeldFile> waiting;
  bool busy = false, closing = false;
  std::optional<std::string> failed;
};

BackgroundInstaller::BackgroundInstaller(const BackupSource& source)
    : state_(std::make_unique<State>(source)) {}

BackgroundInstaller::~BackgroundInstaller() { state_->stop(); }

void BackgroundInstaller::add(std::filesystem::path target, std::string path,
                              std::vector<char> body) {
  State& s = *state_;
  HeldFile held{std::move(target), std::move(path), std::move(body)};
  // Read without the mutex, so files must be given from one thread.
  if (!s.writer.joinable() && !s.no_thread) {
    try {
      s.writer = std::thread([&s] { s.install_waiting_files(); });
    } catch (const std::system_error&) {
      s.no_thread = true;
    }
  }
  std::unique_lock lock(s.mutex);
  if (s.failed) return;
  if (s.no_thread) {
    lock.unlock();
    Result<void> written = install_held(held, s.source);
    lock.lock();
    if (!written) s.failed = written.error();
    return;
  }
  // With eight files waiting and a ninth being written, the next add blocks here; a failure also
  // ends the wait.
  s.wake_giver.wait(lock, [&] { return s.waiting.size() < kMaxWaiting || s.failed; });
  if (s.failed) return;
  s.waiting.push_back(std::move(held));
  lock.unlock();
  s.wake_writer.notify_one();
}

std::optional<std::string> BackgroundInstaller::failure() {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

Result<void> BackgroundInstaller::wait_idle() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.wake_giver.wait(lock, [&] { return (s.waiting.empty() && !s.busy) || s.failed; });
  if (s.failed) return fail(*s.failed);
  return {};
}

}  // namespace corvane
