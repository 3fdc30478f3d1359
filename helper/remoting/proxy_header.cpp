/*
 * Reads the fixed 16-byte start of a version 2 header, checks it, then reads the variable rest
 * whose length it announces, and only then turns the client's address into text. Both reads bypass
 * the connection's buffer, so this has to run before anything else reads from the connection.
 */
#include "remoting/proxy_header.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace corvane::remoting {

namespace {

constexpr std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The addresses take 36 bytes at most; the rest are extensions, which a balancer keeps short.
constexpr std::size_t kMaxRest = 4096;

std::string ipv4_text(const std::uint8_t* a, unsigned port) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], port);
  return text;
}

// RFC 5952's form: groups in lower-case hexadecimal without leading zeros, the longest run of
// two or more zero groups (the first of equal ones) written "::".
std::string ipv6_text(const std::uint8_t* a, unsigned port) {
  std::array<unsigned, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(a[2 * i] << 8 | a[2 * i + 1]);
  // Starting at length 1 means a lone zero group never qualifies, and 8 is an index the output
  // loop never reaches, so without a longer run no "::" is written.
  std::size_t best = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string text;
  char part[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      text += "::";
      // The loop's own ++i steps over the run's last group. For 2001:db8:0:0:0:0:0:1, best is 2
      // and best_length 5, so i becomes 6, then 7, giving 2001:db8::1.
      i += best_length - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(part, sizeof part, "%x", g[i]);
    text += part;
  }
  return text + ":" + std::to_string(port);
}

}  // namespace

Result<std::optional<ProxyHeader>> read_proxy_header(Connection& c, Clock::time_point deadline) {
  std::uint8_t head[16];
  auto started = c.read_exact_unbuffered(head, deadline);
  if (!started) return fail("no PROXY protocol header: " + started.error());
  if (!*started) return std::optional<ProxyHeader>{};
  if (std::memcmp(head, kSignature, sizeof kSignature) != 0) return fail("no PROXY protocol v2 header");
  const unsigned version = head[12] >> 4, command = head[12] & 15;
  if (version != 2 || command > 1) return fail("an unknown PROXY protocol version or command");
  const std::size_t length = static_cast<std::size_t>(head[14] << 8 | head[15]);
  if (length > kMaxRest) return fail("a PROXY protocol header too long");
  std::uint8_t rest[kMaxRest];
  // Read whatever the command or family, since unread extensions would otherwise be taken for the
  // start of what follows.
  if (length > 0) {
    auto read = c.read_exact_unbuffered(std::span(rest, length), deadline);
    if (!read || !*read) return fail("a PROXY protocol header cut short");
  }
  ProxyHeader header;
  if (command == 1) {
    const unsigned family = head[13] >> 4;
    // Two 4-byte addresses and two 2-byte ports make 12; the client's port follows both addresses,
    // at 8. For IPv6 that is 36 and 32.
    if (family == 1 && length >= 12) {
      header.client = ipv4_text(rest, static_cast<unsigned>(rest[8] << 8 | rest[9]));
    } else if (family == 2 && length >= 36) {
      header.client = ipv6_text(rest, static_cast<unsigned>(rest[32] << 8 | rest[33]));
    } else if (family == 1 || family == 2) {
      return fail("a PROXY protocol header cut short");
    }
  }
  return std::optional<ProxyHeader>(std::move(header));
}

}  // namespace corvane::remoting
