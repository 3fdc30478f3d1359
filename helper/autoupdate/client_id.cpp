/*
 * Keeps a client's identity as 16 raw bytes in a file and hands it out as GUID text. The file is
 * read if it exists; otherwise random bytes are marked as a version 4 GUID and stored before their
 * text is returned.
 */
#include "autoupdate/client_id.h"

#include <cstdio>
#include <fstream>
#include <random>

namespace corvane::updates {

// The first three fields are printed in reverse byte order: stored bytes 33 22 11 00 come out as
// "00112233".
std::string format_guid(const GuidBytes& b) {
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

GuidBytes new_random_guid() {
  std::random_device device;
  GuidBytes bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  bytes[7] = static_cast<std::uint8_t>((bytes[7] & 0x0F) | 0x40);  // version 4 (Data3's high byte)
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::optional<std::string> obtain_client_id(const std::filesystem::path& id_file) {
  try {
    std::error_code ec;
    GuidBytes bytes{};
    if (std::filesystem::exists(id_file, ec)) {
      std::ifstream in(id_file, std::ios::binary);
      if (!in.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) return std::nullopt;
    } else {
      bytes = new_random_guid();
      std::ofstream out(id_file, std::ios::binary | std::ios::trunc);
      if (!out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {
        return std::nullopt;
      }
      out.close();
      // Buffered bytes may fail to reach the file only at close, so the stream is tested again
      // before the id is given out.
      if (!out) return std::nullopt;
    }
    return format_guid(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvane::updates
