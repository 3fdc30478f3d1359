/*
 * Decodes the embedded icon and hands out its first image, or an empty one when decoding yields
 * none.
 */
#include "app/window_icon.h"

#include <utility>
#include <vector>

#include "app/artwork.h"
#include "app/embedded_assets.h"

namespace corvane {

RgbaImage window_icon_32() {
  std::vector<RgbaImage> images = window_icon_images(embedded::window_icon());
  if (images.empty()) return {};
  return std::move(images.front());
}

}  // namespace corvane
