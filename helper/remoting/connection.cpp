#include "remoting/connection.h"

#include <algorithm>
#include <cstring>

namespace corvane::remoting {

Result<void> Connection::send_file(FileHandle, std::int64_t, std::size_t, Clock::time_point) {
  return fail("this connection cannot send from a file");
}

Result<void> Connection::move_to_file(FileHandle file, std::span<std::uint8_t> payload, std::size_t have,
                                      std::size_t& to_file, Clock::time_point deadline) {
  to_file = 0;
  auto rest = payload.subspan(have);
  // The payload is completed in memory before the file is touched, so a stream failure leaves
  // to_file at 0 and whatever the file refuses is already in its place.
  if (auto r = read_exact(rest, deadline); !r) return r;
  to_file = write_file_some(file, payload);
  return {};
}

std::optional<FileToSend> open_file_to_send(const std::filesystem::path& path, std::int64_t end) {
  auto file = open_for_reading(path);
  if (!file) return std::nullopt;
  auto status = file_status(*file);
  if (!status || !status->regular || status->stamp.size < end) {
    close_file(*file);
    return std::nullopt;
  }
  return FileToSend{*file, *status};
}

Result<bool> Connection::fill(Clock::time_point deadline) {
  if (begin_ == end_) begin_ = end_ = 0;
  auto n = read_some(std::span(buffer_ + end_, sizeof buffer_ - end_), deadline);
  if (!n) return std::unexpected(n.error());
  end_ += *n;
  received_ += *n;
  return *n > 0;
}

Result<void> Connection::read_exact(std::span<std::uint8_t> out, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (begin_ < end_) {
      std::size_t n = std::min(end_ - begin_, out.size() - done);
      std::memcpy(out.data() + done, buffer_ + begin_, n);
      begin_ += n;
      done += n;
      continue;
    }
    // Large reads skip the buffer.
    if (out.size() - done >= sizeof buffer_) {
      auto n = read_some(out.subspan(done), deadline);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return fail("the connection was closed");
      done += *n;
      received_ += *n;
      continue;
    }
    auto more = fill(deadline);
    if (!more) return std::unexpected(more.error());
    if (!*more) return fail("the connection was closed");
  }
  return {};
}

Result<bool> Connection::read_exact_unbuffered(std::span<std::uint8_t> out, Clock::time_point deadline) {
  if (begin_ < end_) return fail("bytes were read ahead");
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_some(out.subspan(done), deadline);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      if (done == 0) return false;
      return fail("the connection was closed");
    }
    done += *n;
    received_ += *n;
  }
  return true;
}

bool Connection::input_pending() { return begin_ < end_ || socket_readable(); }

Result<bool> Connection::at_end(Clock::time_point deadline) {
  if (begin_ < end_) return false;
  auto more = fill(deadline);
  if (!more) return std::unexpected(more.error());
  return !*more;
}

Result<void> Connection::write_all(std::span<const std::uint8_t> data, Clock::time_point deadline, bool more) {
  while (!data.empty()) {
    auto n = write_some(data, deadline, more);
    if (!n) return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  return {};
}

}  // namespace corvane::remoting
