/*
 * Helpers that the JPEG tests share: they build a deterministic picture, convert between packed
 * 8-bit pixels and PNM, patch header fields of finished files and run djpeg. FindMarker supplies
 * the offsets at which the two setters overwrite bytes in place, so file sizes and segment lengths
 * stay as they were. The PNM and djpeg work is passed on to the jpeg12test helpers, whose samples
 * are narrowed to bytes here.
 */
#include "jpeg_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "jpeg12_util.h"

namespace jpegtest {

Bytes Sample(const std::string& name) {
  return rstest::ReadFile(std::string(RS_SOURCE_DIR) + "/fuzz/corpus/jpeg/" + name);
}

size_t FindMarker(const Bytes& f, uint8_t code) {
  size_t i = 2;
  while (i + 4 <= f.size()) {
    if (f[i] != 0xFF) return std::string::npos;
    uint8_t m = f[i + 1];
    // Tested before the stop at 0xDA, so the first scan header can itself be searched for.
    if (m == code) return i;
    if (m == 0xDA) return std::string::npos;
    i += 2 + ((size_t(f[i + 2]) << 8) | f[i + 3]);
  }
  return std::string::npos;
}

void SetJfifDensity(Bytes* f, uint8_t unit, uint16_t x, uint16_t y) {
  size_t at = FindMarker(*f, 0xE0);
  ASSERT_NE(at, std::string::npos);
  Bytes& b = *f;
  // Marker, length, the five-byte identifier and the two-byte version take 2 + 2 + 5 + 2 = 11
  // bytes. Both densities are stored high byte first.
  b[at + 11] = unit;
  b[at + 12] = uint8_t(x >> 8), b[at + 13] = uint8_t(x);
  b[at + 14] = uint8_t(y >> 8), b[at + 15] = uint8_t(y);
}

void SetFrame(Bytes* f, uint8_t precision, uint16_t height, uint16_t width) {
  size_t at = std::string::npos;
  // Frame headers share one layout whatever the coding process, so the first kind found is
  // patched.
  for (uint8_t code : {0xC0, 0xC1, 0xC2, 0xC9, 0xCA}) {
    at = FindMarker(*f, code);
    if (at != std::string::npos) break;
  }
  ASSERT_NE(at, std::string::npos);
  Bytes& b = *f;
  b[at + 4] = precision;
  b[at + 5] = uint8_t(height >> 8), b[at + 6] = uint8_t(height);
  b[at + 7] = uint8_t(width >> 8), b[at + 8] = uint8_t(width);
}

Bytes TestPicture(uint32_t w, uint32_t h, uint32_t channels) {
  Bytes out(size_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        double v = 128 + 60 * std::sin((x + 3.0 * c) / 9.0) * std::cos((y + 5.0 * c) / 13.0) +
                   40 * std::sin((x + y) / 31.0 + c);
        // Inverts whole 16 x 16 tiles, such as the one at the origin.
        if (((x / 16) + (y / 16)) % 5 == 0) v = 255 - v;  // a few sharp edges
        out[(size_t(y) * w + x) * channels + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  return out;
}

Bytes ToPnm(const Bytes& px, uint32_t w, uint32_t h, uint32_t channels) {
  return jpeg12test::SamplesToPnm(jpeg12test::Samples(px.begin(), px.end()), w, h, channels, 255);
}

bool FromPnm(const Bytes& pnm, Bytes* px, uint32_t* w, uint32_t* h, uint32_t* channels) {
  jpeg12test::Samples s;
  uint32_t maxval = 0;
  if (!jpeg12test::PnmToSamples(pnm, &s, w, h, channels, &maxval) || maxval != 255) return false;
  px->assign(s.begin(), s.end());
  return true;
}

bool HaveReferenceCoder() { return rstest::HaveTool("cjpeg") && rstest::HaveTool("djpeg"); }

bool Djpeg(const Bytes& jpeg, Bytes* px, uint32_t* w, uint32_t* h, uint32_t* ch,
           std::string* messages) {
  Bytes pnm;
  return jpeg12test::RunDjpeg("djpeg", jpeg, &pnm, messages) && FromPnm(pnm, px, w, h, ch);
}

}  // namespace jpegtest
