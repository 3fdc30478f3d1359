#pragma once

// Message frames of the remoting TCP channel: ".NET", version 1.0, operation, content
// distribution, length, headers, body.

#include <optional>
#include <string>

#include "remoting/connection.h"
#include "remoting/nrbf.h"

namespace corvane::remoting {

namespace operation {
inline constexpr std::uint16_t Request = 0, OneWayRequest = 1, Reply = 2;
}

struct Frame {
  std::uint16_t operation = operation::Request;
  std::optional<std::string> request_uri;
  std::optional<std::string> content_type;
  std::optional<std::uint16_t> status_code;
  std::optional<std::string> status_phrase;
  Bytes body;
};

Bytes encode_frame(const Frame& frame);
Result<void> write_frame(Connection& c, const Frame& frame, Clock::time_point deadline);
// A frame whose body is frame.body with length bytes of the open file (from offset) put in
// at gap, those sent from the file by the connection (which must send files).
Result<void> write_frame_with_file(Connection& c, const Frame& frame, std::size_t gap, FileHandle file,
                                   std::int64_t offset, std::size_t length, Clock::time_point deadline);
// The body may not exceed max_body; it is read as it arrives, so a length that lies costs
// no memory up front.
Result<Frame> read_frame(Connection& c, std::size_t max_body, Clock::time_point deadline);
// The same into a frame kept by the caller, whose body's storage is reused.
Result<void> read_frame_into(Connection& c, Frame& f, std::size_t max_body, Clock::time_point deadline);
// read_frame_into in two steps: the header, which gives the body's length, and then the body.
Result<std::size_t> read_frame_head(Connection& c, Frame& f, std::size_t max_body, Clock::time_point deadline);
Result<void> read_frame_body(Connection& c, Frame& f, std::size_t length, Clock::time_point deadline);

}  // namespace corvane::remoting
