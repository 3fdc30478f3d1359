#pragma once

// Reading the reply to a ranged DownloadFile with its bytes moved from the network straight
// into the file the download is collected in, so that they never pass through memory.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "contract/update_service.h"
#include "remoting/connection.h"
#include "remoting/nrbf.h"

namespace corvane::remoting {

// Where a reply body's returned byte array lies: the array's elements at [at, at + length).
struct PayloadPlace {
  std::size_t at = 0;
  std::size_t length = 0;
};

// Finds the returned byte array of a reply body of which only the first `known` bytes have
// come, when the array's elements reach beyond them and the body ends soon after. The place
// is only taken when the known bytes, completed by the elements and the end of the message,
// decode as a return of exactly that array. body holds room for the whole body; its byte
// after the array is used for that check and then restored.
std::optional<PayloadPlace> locate_payload(std::span<std::uint8_t> body, std::size_t known);

// Replies shorter than this are read into memory as they are.
inline constexpr std::size_t kDirectReplyMinimum = 64 * 1024;

// Reads a reply body of body.size() bytes from c and moves the returned array's elements into
// the sink's file where the sink gives one, the other bytes into body. Gives the array's place when its elements went to the sink (they
// must then not be handed over again), absent when the whole body is in memory. taken counts
// the bytes handed to the sink, so a caller that finds the reply unusable takes them back.
// found, told the array's length as soon as it is known, may send a request meanwhile.
Result<std::optional<PayloadPlace>> read_download_reply(Connection& c, std::span<std::uint8_t> body,
                                                        updates::IUpdateService::ByteSink& sink,
                                                        std::size_t& taken,
                                                        const std::function<Result<void>(std::size_t)>& found,
                                                        Clock::time_point deadline);

// How many bytes of a body read_download_reply reads before it looks for the array.
inline constexpr std::size_t kReplyPrefix = 512;

}  // namespace corvane::remoting
