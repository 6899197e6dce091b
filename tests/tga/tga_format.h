// What the TGA tests need to know of the format beside the plug-in: its
// index in the format table, and where the pixel data of a file lies. Free
// of the test kit, so the cut sweeps over reference files can use it too.
#ifndef RSFORMATS_TESTS_TGA_FORMAT_H
#define RSFORMATS_TESTS_TGA_FORMAT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/byteorder.h"

namespace tgatest {

constexpr uint32_t kTgaIndex = 14;

// The pixel data of a file: from after header, image ID and colour map (as
// the map type byte counts it) to the end of the last byte a reader needs
// (for run-length data found by walking the packets), never past the file;
// the stored row size for raw data, 0 for run-length data. All 0 for a file
// shorter than a header.
struct PixelData {
  size_t start = 0, end = 0, rowBytes = 0;
};
inline PixelData PixelDataOf(const std::vector<uint8_t>& b) {
  PixelData d;
  if (b.size() < 18) return d;
  const uint8_t* p = b.data();
  const size_t mapBytes = p[1] ? byteorder::U16(p + 5) * ((size_t(p[7]) + 7) / 8) : 0;
  const size_t pixelBytes = (size_t(p[16]) + 7) / 8;
  const size_t width = byteorder::U16(p + 12), pixels = width * byteorder::U16(p + 14);
  d.start = 18 + p[0] + mapBytes;
  if (!(p[2] & 8)) {
    d.rowBytes = width * pixelBytes;
    d.end = d.start + pixels * pixelBytes;
  } else {
    d.end = d.start;
    for (size_t left = pixels; left && d.end < b.size();) {
      const uint8_t h = b[d.end];
      const size_t count = std::min<size_t>((h & 0x7F) + 1u, left);
      d.end += 1 + ((h & 0x80) ? 1 : count) * pixelBytes;
      left -= count;
    }
  }
  d.end = std::min(d.end, b.size());
  return d;
}

}  // namespace tgatest

#endif  // RSFORMATS_TESTS_TGA_FORMAT_H
