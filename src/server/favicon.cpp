// The built-in icon: a small bar chart on a rounded tile in the page's
// gradient, drawn at start-up into an ICO file of one 32 x 32 image.
#include <cstdint>
#include <string>

#include "server/landing_page.h"

namespace spacetally::server {
namespace {

constexpr int kSize = 32;
constexpr int kPixelBytes = kSize * kSize * 4;     // 4,096
constexpr int kMaskRowBytes = 4;                   // 32 bits, already 4-aligned
constexpr int kMaskBytes = kSize * kMaskRowBytes;  // 128
constexpr int kInfoHeaderBytes = 40;
constexpr int kImageBytes = kInfoHeaderBytes + kPixelBytes + kMaskBytes;  // 4,264
constexpr int kImageOffset = 6 + 16;
constexpr uint32_t kPixelsPerMetre = 8504;

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Rgba {
  double r, g, b, a;
};

// Coverage of the pixel (x, y) by the tile: a square inset by one pixel with
// corners of radius 7, sampled 4 x 4 times so the corners are smooth.
double TileCoverage(int x, int y) {
  constexpr double kLo = 1, kHi = kSize - 1, kRadius = 7;
  int inside = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
      if (px < kLo || px > kHi || py < kLo || py > kHi) continue;
      double cx = px < kLo + kRadius ? kLo + kRadius : (px > kHi - kRadius ? kHi - kRadius : px);
      double cy = py < kLo + kRadius ? kLo + kRadius : (py > kHi - kRadius ? kHi - kRadius : py);
      double dx = px - cx, dy = py - cy;
      if (dx * dx + dy * dy <= kRadius * kRadius) ++inside;
    }
  }
  return inside / 16.0;
}

// Three rising bars on a base line, in white; rows counted from the top.
bool OnChart(int x, int y) {
  struct Bar {
    int left, top;
  } bars[] = {{6, 17}, {13, 11}, {20, 6}};
  constexpr int kWidth = 6, kBase = 25;
  for (const Bar& b : bars) {
    if (x >= b.left && x < b.left + kWidth && y >= b.top && y < kBase) return true;
  }
  return y >= kBase + 1 && y < kBase + 3 && x >= 5 && x < 27;
}

// The pixel at (x, y), rows counted from the top.
Rgba Pixel(int x, int y) {
  double cover = TileCoverage(x, y);
  if (cover == 0) return {0, 0, 0, 0};
  // The page's 45-degree gradient: #6e7dff at the bottom left to #00b5e2 at
  // the top right.
  double t = (x + (kSize - 1 - y)) / (2.0 * (kSize - 1));
  Rgba c{0x6e + t * (0x00 - 0x6e), 0x7d + t * (0xb5 - 0x7d), 0xff + t * (0xe2 - 0xff), cover};
  if (OnChart(x, y)) c = {255, 255, 255, cover};
  return c;
}

std::string BuildIcon() {
  std::string out;
  out.reserve(kImageOffset + kImageBytes);
  // Icon directory: reserved, type 1 (icon), one image.
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, 1);
  // Its one entry.
  out += static_cast<char>(kSize);  // width
  out += static_cast<char>(kSize);  // height
  out += '\0';                      // no palette
  out += '\0';                      // reserved
  Put16(out, 1);                    // colour planes
  Put16(out, 32);                   // bits per pixel
  Put32(out, kImageBytes);
  Put32(out, kImageOffset);
  // Bitmap information header; the height counts the colour and mask halves.
  Put32(out, kInfoHeaderBytes);
  Put32(out, kSize);
  Put32(out, 2 * kSize);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);  // no compression
  Put32(out, kPixelBytes);
  Put32(out, kPixelsPerMetre);
  Put32(out, kPixelsPerMetre);
  Put32(out, 0);
  Put32(out, 0);

  // Pixels (blue, green, red, alpha; straight alpha) then the mask, both
  // bottom row first. A mask bit of 1 marks a transparent pixel for readers
  // that ignore the alpha channel.
  std::string mask(kMaskBytes, '\0');
  for (int row = 0; row < kSize; ++row) {
    int y = kSize - 1 - row;
    for (int x = 0; x < kSize; ++x) {
      Rgba p = Pixel(x, y);
      out += static_cast<char>(static_cast<uint8_t>(p.b + 0.5));
      out += static_cast<char>(static_cast<uint8_t>(p.g + 0.5));
      out += static_cast<char>(static_cast<uint8_t>(p.r + 0.5));
      out += static_cast<char>(static_cast<uint8_t>(p.a * 255 + 0.5));
      if (p.a == 0) mask[row * kMaskRowBytes + x / 8] |= static_cast<char>(0x80 >> (x % 8));
    }
  }
  out += mask;
  return out;
}

}  // namespace

favicon::favicon() {
  static const std::string kIcon = BuildIcon();
  body_ = kIcon;
}

void favicon::ServeHTTP(http::ResponseWriter& w, const http::Request&) const {
  w.header().Set("Content-Type", "image/x-icon");
  (void)w.Write(body_);  // a client that went away needs no answer
}

}  // namespace spacetally::server
