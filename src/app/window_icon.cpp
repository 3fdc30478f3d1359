#include "app/window_icon.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace corvane {

namespace {

struct Colour {
  float r, g, b;
};

// Coverage of a pixel by a shape, from 4 x 4 samples: smooth edges at this small size.
template <class Inside>
float coverage(int x, int y, Inside inside) {
  int hits = 0;
  for (int sy = 0; sy < 4; ++sy)
    for (int sx = 0; sx < 4; ++sx)
      if (inside(x + (sx + 0.5f) / 4.0f, y + (sy + 0.5f) / 4.0f)) ++hits;
  return hits / 16.0f;
}

// A rhombus around the centre: its half length along the axis, half width across it.
bool in_rhombus(float px, float py, float c, float along, float across, bool vertical) {
  float a = vertical ? py - c : px - c;
  float b = vertical ? px - c : py - c;
  return std::abs(a) / along + std::abs(b) / across <= 1.0f;
}

}  // namespace

RgbaImage window_icon_32() {
  constexpr int size = 32;
  constexpr float centre = size / 2.0f;
  const Colour disc{18, 42, 92}, rim{64, 110, 180}, needle{255, 255, 255}, cross{150, 180, 220},
      north{220, 60, 50};
  RgbaImage image;
  image.width = size;
  image.height = size;
  image.pixels.assign(size * size * 4, 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      auto radius = [&](float px, float py) { return std::hypot(px - centre, py - centre); };
      const float in_disc =
          coverage(x, y, [&](float px, float py) { return radius(px, py) <= 15.5f; });
      if (in_disc == 0) continue;
      Colour c = disc;
      auto blend = [&](const Colour& top, float amount) {
        c.r += (top.r - c.r) * amount;
        c.g += (top.g - c.g) * amount;
        c.b += (top.b - c.b) * amount;
      };
      blend(rim, coverage(x, y, [&](float px, float py) {
              const float r = radius(px, py);
              return r > 13.5f && r <= 15.5f;
            }));
      blend(cross, coverage(x, y, [&](float px, float py) {
              return in_rhombus(px, py, centre, 10.0f, 2.5f, false);
            }));
      blend(needle, coverage(x, y, [&](float px, float py) {
              return in_rhombus(px, py, centre, 12.0f, 3.0f, true) && py >= centre;
            }));
      blend(north, coverage(x, y, [&](float px, float py) {
              return in_rhombus(px, py, centre, 12.0f, 3.0f, true) && py < centre;
            }));
      std::uint8_t* p = &image.pixels[(y * size + x) * 4];
      p[0] = static_cast<std::uint8_t>(std::lround(std::clamp(c.r, 0.0f, 255.0f)));
      p[1] = static_cast<std::uint8_t>(std::lround(std::clamp(c.g, 0.0f, 255.0f)));
      p[2] = static_cast<std::uint8_t>(std::lround(std::clamp(c.b, 0.0f, 255.0f)));
      p[3] = static_cast<std::uint8_t>(std::lround(in_disc * 255.0f));
    }
  }
  return image;
}

}  // namespace corvane
