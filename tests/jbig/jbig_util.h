// Helpers for the JBIG tests: header bytes, the fixture patterns, the grey
// levels and a reader that keeps the page and its statuses.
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

// The grey byte the reader gives level v of a P-plane image: the eight most
// significant bits when P is above 8, scaled from 0..2^n - 1 to 0..255 and
// rounded.
inline uint8_t GreyOf(uint32_t v, uint32_t planes) {
  const uint32_t n = planes < 8 ? planes : 8;
  const uint32_t top = (uint32_t(1) << n) - 1;
  return uint8_t(((v >> (planes - n)) * 255 + top / 2) / top);
}

inline bool MonoPixel(const rstest::TestPage* p, uint32_t x, uint32_t y) {
  const uint8_t* row = const_cast<rstest::TestPage*>(p)->fb.Row(y);
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

}  // namespace jbigtest

#endif  // RSFORMATS_TESTS_JBIG_UTIL_H
