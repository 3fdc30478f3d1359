#include "update/background_sha256.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "update/sha256.h"

namespace corvane {
namespace {

// Pieces are gathered into blocks of this size before the hasher is woken for them: a wake-up
// per network read would cost more than the hashing it moves.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
// Blocks waiting for the hasher at most, so a few megabytes are in flight.
constexpr std::size_t kMaxWaiting = 4;

}  // namespace

struct BackgroundSha256::State {
  explicit State(std::size_t inline_limit) : inline_bytes(inline_limit) {}

  void hash_waiting_pieces() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake_hasher.wait(lock, [&] { return !waiting.empty() || closing; });
      if (waiting.empty()) return;  // closing, and nothing left
      std::vector<char> piece = std::move(waiting.front());
      waiting.pop_front();
      lock.unlock();
      wake_receiver.notify_one();
      sha.update(piece);
      piece.clear();
      lock.lock();
      if (spare.size() < 2) spare.push_back(std::move(piece));
    }
  }

  void gather(std::span<const char> data) {
    if (block.capacity() == 0) block.reserve(kBlockBytes);
    block.insert(block.end(), data.begin(), data.end());
    if (block.size() >= kBlockBytes) hand_over_block();
  }

  void hand_over_block() {
    if (block.empty()) return;
    std::unique_lock lock(mutex);
    wake_receiver.wait(lock, [&] { return waiting.size() < kMaxWaiting; });
    waiting.push_back(std::move(block));
    block = {};
    if (!spare.empty()) {
      block = std::move(spare.back());
      spare.pop_back();
    }
    lock.unlock();
    wake_hasher.notify_one();
  }

  void stop_hasher() {
    if (!hasher.joinable()) return;
    hand_over_block();
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    wake_hasher.notify_one();
    hasher.join();
  }

  Sha256 sha;  // the receiver's alone until the hasher starts, the hasher's from then on
  std::size_t inline_bytes;
  std::size_t hashed_inline = 0;
  bool handing_over = false;  // pieces go to the hasher thread
  std::thread hasher;

  std::mutex mutex;
  std::condition_variable wake_hasher, wake_receiver;
  std::deque<std::vector<char>> waiting;
  std::vector<char> block;               // the receiver's, filling
  std::vector<std::vector<char>> spare;  // emptied blocks, for their memory
  bool closing = false;
};

BackgroundSha256::BackgroundSha256(std::size_t inline_bytes)
    : state_(std::make_unique<State>(inline_bytes)) {}

BackgroundSha256::~BackgroundSha256() { state_->stop_hasher(); }

void BackgroundSha256::update(std::span<const char> data) {
  State& s = *state_;
  if (!s.handing_over && s.hashed_inline + data.size() > s.inline_bytes) {
    try {
      s.hasher = std::thread([&s] { s.hash_waiting_pieces(); });
      s.handing_over = true;
    } catch (const std::system_error&) {
      s.inline_bytes = static_cast<std::size_t>(-1);  // no thread to be had: all here
    }
  }
  if (s.handing_over) {
    s.gather(data);
  } else {
    s.sha.update(data);
    s.hashed_inline += data.size();
  }
}

std::string BackgroundSha256::hex_digest() {
  state_->stop_hasher();  // it hashes what is still waiting before it ends
  return state_->sha.hex_digest();
}

}  // namespace corvane
