// Helpers for the JBIG tests: header bytes, the fixture patterns, the grey
// weights and a reader that keeps the page and its statuses.
#ifndef RSFORMATS_TESTS_JBIG_UTIL_H
#define RSFORMATS_TESTS_JBIG_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "plugin.h"

namespace jbigtest {

constexpr uint32_t kJbig = 6;

struct Header {
  uint8_t dl = 0, d = 0, p = 1, reserved = 0;
  uint32_t xd = 64, yd = 32, l0 = 128;
  uint8_t mx = 8, my = 0, order = 0x03, options = 0x08;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b = {dl, d, p, reserved};
    for (uint32_t v : {xd, yd, l0})
      for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    b.insert(b.end(), {mx, my, order, options});
    return b;
  }
};

// The bi-level pattern of the mono fixtures: true = black.
inline bool MonoPattern(uint32_t x, uint32_t y) {
  int dx = int(x) - 32, dy = int(y) - 16;
  return (x * y + x + 2 * y) % 7 == 0 || dx * dx + dy * dy < 100;
}

// Weight of the plane j places below the most significant one, n planes used.
inline uint8_t Weight(uint32_t n, uint32_t j) {
  static const uint8_t w[8][8] = {
      {0xFF},
      {0xF0, 0x0F},
      {0xC0, 0x30, 0x0C},
      {0xC0, 0x30, 0x0C, 0x03},
      {0x80, 0x40, 0x20, 0x10, 0x08},
      {0x80, 0x40, 0x20, 0x10, 0x08, 0x04},
      {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02},
      {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},
  };
  return w[n - 1][j];
}

// The grey byte for a pixel of a P-plane image in binary code whose value is
// v. The encoder puts the most significant bit in plane 0; the reader gives
// the largest weight to plane P - 1, which holds bit 0 of v.
inline uint8_t GreyOf(uint32_t v, uint32_t planes) {
  uint32_t n = planes < 8 ? planes : 8;
  uint8_t out = 0;
  for (uint32_t j = 0; j < n; ++j)
    if ((v >> j) & 1) out |= Weight(n, j);
  return out;
}

inline bool MonoPixel(const rstest::TestPage* p, uint32_t x, uint32_t y) {
  const uint8_t* row = const_cast<rstest::TestPage*>(p)->fb.Row(y);
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

}  // namespace jbigtest

#endif  // RSFORMATS_TESTS_JBIG_UTIL_H
