#pragma once

#include <expected>
#include <string>
#include <utility>

namespace corvane {

// A step that can fail gives its value, or a message fit to show the user.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace corvane
