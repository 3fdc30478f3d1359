#include <atomic>
#include <string>

#include "platform/tray.h"

namespace corvane {

namespace {

// One counter for the whole process, so identifiers of different menus never meet. Positive
// decimal numbers, which every backend can carry as its own item id.
std::string next_identifier() {
  static std::atomic<unsigned> counter{0};
  return std::to_string(++counter);
}

}  // namespace

std::string TrayMenu::add_item(std::string label) {
  Entry entry;
  entry.id = next_identifier();
  entry.label = std::move(label);
  entries_.push_back(entry);
  return entry.id;
}

void TrayMenu::add_separator() {
  Entry entry;
  entry.separator = true;
  entry.id = next_identifier();
  entries_.push_back(std::move(entry));
}

Result<void> check_tray_icon_image(const TrayIconOptions& options) {
  const std::size_t pixels = static_cast<std::size_t>(options.width) * options.height;
  if (options.width <= 0 || options.height <= 0 || options.rgba.size() != pixels * 4)
    return fail("The tray icon's image is not " + std::to_string(options.width) + " x " +
                std::to_string(options.height) + " RGBA.");
  return {};
}

}  // namespace corvane
