#pragma once
// The plain records the workers hand to the window through LaunchStatus.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {

// One entry of the server list.
struct ServerStatus {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::uint32_t> latency_ms;
  std::optional<bool> online;  // absent until the first probe finished
  bool operator==(const ServerStatus&) const = default;
};

struct NewsItem {
  std::string title;
  std::string link;
  std::string date;
  std::string image_url;
  bool operator==(const NewsItem&) const = default;
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, rows top first
};

}  // namespace corvane
