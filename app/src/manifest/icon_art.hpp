// The application's icon art, painted by code so that the window icon can live in read-only
// data (evaluated at compile time) and the bundle icons (app/icons/make_icons.sh) show the same
// picture at every size: a rounded square in a blue gradient, lighter at the top, with a white
// ring, on a transparent background.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quen_lo_app_lib::manifest::art {

namespace detail {

// All geometry is in a unit square; 0,0 is the top left corner.
inline constexpr double kInset = 0.0625;  // transparent margin around the square
inline constexpr double kCorner = 0.2;    // corner radius
inline constexpr double kRingOuter = 0.26;
inline constexpr double kRingInner = 0.17;
inline constexpr int kSamples = 4;  // per axis and pixel, for smooth edges

constexpr double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

constexpr bool in_square(double x, double y) {
  constexpr double lo = kInset;
  constexpr double hi = 1.0 - kInset;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double dx = x - clamp(x, lo + kCorner, hi - kCorner);
  const double dy = y - clamp(y, lo + kCorner, hi - kCorner);
  return dx * dx + dy * dy <= kCorner * kCorner;
}

constexpr bool in_ring(double x, double y) {
  const double d2 = (x - 0.5) * (x - 0.5) + (y - 0.5) * (y - 0.5);
  return d2 <= kRingOuter * kRingOuter && d2 >= kRingInner * kRingInner;
}

constexpr std::uint8_t to_byte(double v) {
  return static_cast<std::uint8_t>(clamp(v, 0.0, 255.0) + 0.5);
}

}  // namespace detail

// Paints a `size` x `size` RGBA image (straight alpha, rows from the top) into `out`, which
// holds size * size * 4 bytes.
constexpr void paint_icon(std::span<std::uint8_t> out, std::size_t size) {
  using namespace detail;
  constexpr double top[3] = {96, 165, 250};    // light blue
  constexpr double bottom[3] = {29, 78, 216};  // deep blue
  const double n = static_cast<double>(size);
  for (std::size_t py = 0; py < size; ++py) {
    for (std::size_t px = 0; px < size; ++px) {
      int square = 0;
      int ring = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = (static_cast<double>(px) + (sx + 0.5) / kSamples) / n;
          const double y = (static_cast<double>(py) + (sy + 0.5) / kSamples) / n;
          if (!in_square(x, y)) continue;
          ++square;
          if (in_ring(x, y)) ++ring;
        }
      }
      const double t =
          clamp(((static_cast<double>(py) + 0.5) / n - kInset) / (1 - 2 * kInset), 0.0, 1.0);
      const double white = square == 0 ? 0.0 : static_cast<double>(ring) / square;
      std::uint8_t* p = &out[(py * size + px) * 4];
      for (int c = 0; c < 3; ++c) {
        const double base = top[c] + (bottom[c] - top[c]) * t;
        p[c] = square == 0 ? 0 : to_byte(base + (255.0 - base) * white);
      }
      p[3] = to_byte(255.0 * square / (kSamples * kSamples));
    }
  }
}

template <std::size_t Size>
constexpr std::array<std::uint8_t, Size * Size * 4> make_icon() {
  std::array<std::uint8_t, Size * Size * 4> pixels{};
  paint_icon(pixels, Size);
  return pixels;
}

}  // namespace quen_lo_app_lib::manifest::art
