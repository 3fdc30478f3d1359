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

std::vector<ShortcutIcon> desktop_icons() {
  std::vector<ShortcutIcon> icons;
  for (const RgbaImage& image : window_icon_images(embedded::window_icon()))
    if (std::string png = png_file(image); !png.empty())
      icons.push_back({image.width, std::move(png)});
  return icons;
}

}  // namespace corvane
