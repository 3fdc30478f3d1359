#include "support/news/lanczos.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane {

namespace {

constexpr double kRadius = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// The taps of one output coordinate along one axis: source indices [first, first + count)
// with their normalised weights.
struct Taps {
  int first = 0;
  std::vector<double> weights;
};

// For output pixels [begin, end) of an axis scaled from `in` to `out` pixels. Pixel
// centres sit at half-integers; shrinking stretches the kernel by the scale so that every
// source pixel contributes. Taps outside the picture are dropped and the rest renormalised.
std::vector<Taps> axis_taps(int in, int out, int begin, int end) {
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);
  const double support = kRadius * stretch;
  std::vector<Taps> result;
  result.reserve(static_cast<std::size_t>(end - begin));
  for (int o = begin; o < end; ++o) {
    const double centre = (o + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support + 0.5)));
    const int hi = std::min(in, static_cast<int>(std::floor(centre + support + 0.5)));
    Taps taps;
    taps.first = lo;
    double sum = 0.0;
    for (int i = lo; i < hi; ++i) {
      const double w = lanczos3((i + 0.5 - centre) / stretch);
      taps.weights.push_back(w);
      sum += w;
    }
    if (taps.weights.empty()) {
      // Cannot happen for in >= 1, but keep a valid tap rather than dividing by zero.
      taps.first = std::clamp(static_cast<int>(centre), 0, in - 1);
      taps.weights.assign(1, 1.0);
      sum = 1.0;
    }
    if (sum != 0.0) {
      for (double& w : taps.weights) w /= sum;
    }
    result.push_back(std::move(taps));
  }
  return result;
}

std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

double lanczos3(double x) {
  if (x <= -kRadius || x >= kRadius) return 0.0;
  return sinc(x) * sinc(x / kRadius);
}

RgbaImage resample_lanczos3(const RgbaImage& source, const ScaleWindow& window) {
  RgbaImage out;
  if (source.width <= 0 || source.height <= 0 || window.width <= 0 || window.height <= 0 ||
      window.scaled_width <= 0 || window.scaled_height <= 0 ||
      source.pixels.size() < static_cast<std::size_t>(source.width) * source.height * 4) {
    return out;
  }
  const std::vector<Taps> columns =
      axis_taps(source.width, window.scaled_width, window.x, window.x + window.width);
  const std::vector<Taps> rows =
      axis_taps(source.height, window.scaled_height, window.y, window.y + window.height);

  // Only the source rows some output row reads take part in the first pass.
  int row_lo = source.height;
  int row_hi = 0;
  for (const Taps& t : rows) {
    row_lo = std::min(row_lo, t.first);
    row_hi = std::max(row_hi, t.first + static_cast<int>(t.weights.size()));
  }

  // Horizontal pass over premultiplied values into a window.width x (row_hi - row_lo) buffer.
  const int mid_rows = row_hi - row_lo;
  std::vector<double> mid(static_cast<std::size_t>(window.width) * mid_rows * 4, 0.0);
  for (int r = 0; r < mid_rows; ++r) {
    const std::uint8_t* src_row =
        source.pixels.data() + static_cast<std::size_t>(row_lo + r) * source.width * 4;
    for (int c = 0; c < window.width; ++c) {
      const Taps& t = columns[static_cast<std::size_t>(c)];
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* p =
            src_row + static_cast<std::size_t>(t.first + static_cast<int>(k)) * 4;
        const double a = p[3] / 255.0;
        const double w = t.weights[k];
        acc[0] += w * p[0] * a;
        acc[1] += w * p[1] * a;
        acc[2] += w * p[2] * a;
        acc[3] += w * p[3];
      }
      double* m = mid.data() + (static_cast<std::size_t>(r) * window.width + c) * 4;
      std::copy(acc, acc + 4, m);
    }
  }

  out.width = window.width;
  out.height = window.height;
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  for (int y = 0; y < window.height; ++y) {
    const Taps& t = rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < window.width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::size_t r = static_cast<std::size_t>(t.first - row_lo) + k;
        const double* m = mid.data() + (r * window.width + x) * 4;
        const double w = t.weights[k];
        for (int ch = 0; ch < 4; ++ch) acc[ch] += w * m[ch];
      }
      std::uint8_t* o = out.pixels.data() + (static_cast<std::size_t>(y) * out.width + x) * 4;
      const double alpha = std::clamp(acc[3], 0.0, 255.0);
      const std::uint8_t a8 = to_byte(alpha);
      o[3] = a8;
      if (a8 == 0) {
        o[0] = o[1] = o[2] = 0;
      } else {
        const double unpremultiply = 255.0 / alpha;
        o[0] = to_byte(acc[0] * unpremultiply);
        o[1] = to_byte(acc[1] * unpremultiply);
        o[2] = to_byte(acc[2] * unpremultiply);
      }
    }
  }
  return out;
}

RgbaImage resize_lanczos3(const RgbaImage& source, int width, int height) {
  return resample_lanczos3(source, ScaleWindow{width, height, 0, 0, width, height});
}

}  // namespace corvane
