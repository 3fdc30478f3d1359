#include "update/background_sha256.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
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

  // A block of bytes, or a range of the reader's file.
  struct Piece {
    std::vector<char> bytes;
    std::uint64_t offset = 0;
    std::size_t from_file = 0;
  };

  void hash_waiting_pieces() {
    std::vector<char> scratch;
    std::unique_lock lock(mutex);
    for (;;) {
      wake_hasher.wait(lock, [&] { return !waiting.empty() || closing; });
      if (waiting.empty()) return;  // closing, and nothing left
      Piece piece = std::move(waiting.front());
      waiting.pop_front();
      lock.unlock();
      wake_receiver.notify_one();
      if (piece.from_file > 0) {
        hash_from_file(piece, scratch);
      } else {
        sha.update(piece.bytes);
        piece.bytes.clear();
      }
      lock.lock();
      if (piece.from_file == 0 && spare.size() < 2) spare.push_back(std::move(piece.bytes));
    }
  }

  void hash_from_file(const Piece& piece, std::vector<char>& scratch) {
    if (unreadable) return;
    if (scratch.empty()) scratch.resize(kBlockBytes);
    std::uint64_t at = piece.offset;
    std::size_t left = piece.from_file;
    while (left > 0) {
      auto n = read(std::span(scratch.data(), std::min(left, scratch.size())), at);
      if (!n || *n == 0) {
        unreadable = true;
        return;
      }
      sha.update(std::span<const char>(scratch.data(), *n));
      at += *n;
      left -= *n;
    }
  }

  void gather(std::span<const char> data) {
    hand_over_range();
    if (block.capacity() == 0) block.reserve(kBlockBytes);
    block.insert(block.end(), data.begin(), data.end());
    if (block.size() >= kBlockBytes) hand_over_block();
  }

  void gather_range(std::uint64_t offset, std::size_t n) {
    hand_over_block();
    if (range.from_file > 0 && range.offset + range.from_file == offset) {
      range.from_file += n;
    } else {
      hand_over_range();
      range.offset = offset;
      range.from_file = n;
    }
    if (range.from_file >= kBlockBytes) hand_over_range();
  }

  void hand_over(Piece piece) {
    std::unique_lock lock(mutex);
    wake_receiver.wait(lock, [&] { return waiting.size() < kMaxWaiting; });
    waiting.push_back(std::move(piece));
    lock.unlock();
    wake_hasher.notify_one();
  }

  void hand_over_block() {
    if (block.empty()) return;
    Piece piece;
    piece.bytes = std::move(block);
    block = {};
    {
      std::lock_guard lock(mutex);
      if (!spare.empty()) {
        block = std::move(spare.back());
        spare.pop_back();
      }
    }
    hand_over(std::move(piece));
  }

  void hand_over_range() {
    if (range.from_file == 0) return;
    hand_over(std::exchange(range, Piece{}));
  }

  void stop_hasher() {
    if (!hasher.joinable()) return;
    hand_over_block();
    hand_over_range();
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
  Reader read;
  bool unreadable = false;  // the hasher's until it has been joined

  std::mutex mutex;
  std::condition_variable wake_hasher, wake_receiver;
  std::deque<Piece> waiting;
  std::vector<char> block;               // the receiver's, filling
  Piece range;                           // the receiver's, growing
  std::vector<std::vector<char>> spare;  // emptied blocks, for their memory
  bool closing = false;
};

BackgroundSha256::BackgroundSha256(std::size_t inline_bytes)
    : state_(std::make_unique<State>(inline_bytes)) {}

BackgroundSha256::~BackgroundSha256() { state_->stop_hasher(); }

void BackgroundSha256::read_back_with(Reader read) { state_->read = std::move(read); }

void BackgroundSha256::update(std::span<const char> data, std::optional<std::uint64_t> written_at) {
  State& s = *state_;
  if (!s.handing_over && s.hashed_inline + data.size() > s.inline_bytes) {
    try {
      s.hasher = std::thread([&s] { s.hash_waiting_pieces(); });
      s.handing_over = true;
    } catch (const std::system_error&) {
      s.inline_bytes = static_cast<std::size_t>(-1);  // no thread to be had: all here
    }
  }
  if (!s.handing_over) {
    s.sha.update(data);
    s.hashed_inline += data.size();
  } else if (written_at && s.read && !data.empty()) {
    s.gather_range(*written_at, data.size());
  } else {
    s.gather(data);
  }
}

std::string BackgroundSha256::hex_digest() {
  state_->stop_hasher();  // it hashes what is still waiting before it ends
  return state_->sha.hex_digest();
}

bool BackgroundSha256::read_failed() const { return state_->unreadable; }

}  // namespace corvane
