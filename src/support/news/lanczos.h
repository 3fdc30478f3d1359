#pragma once

#include "state/records.h"

namespace corvane {

// The Lanczos kernel with a = 3: sinc(x) * sinc(x / 3) inside |x| < 3, zero outside.
double lanczos3(double x);

// Which part of the scaled picture to produce: the picture is scaled to
// scaled_width x scaled_height, and only the window at (x, y) of width x height is
// computed. Scaling a large picture up only to crop most of it away would waste memory.
struct ScaleWindow {
  int scaled_width = 0;
  int scaled_height = 0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Resamples an RGBA picture (straight alpha) with a separable Lanczos-3 filter whose
// support widens when shrinking. Colour is filtered premultiplied by alpha so that
// transparent pixels do not bleed their colour into the edges.
RgbaImage resample_lanczos3(const RgbaImage& source, const ScaleWindow& window);

// The whole picture scaled to width x height.
RgbaImage resize_lanczos3(const RgbaImage& source, int width, int height);

}  // namespace corvane
