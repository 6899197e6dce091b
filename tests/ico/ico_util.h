// Builds icon files for the ICO tests and works out the pixels they must
// decode to.
#ifndef RSFORMATS_TESTS_ICO_UTIL_H
#define RSFORMATS_TESTS_ICO_UTIL_H

#include <array>
#include <cstdint>
#include <vector>

#include "kit.h"
#include "plugin.h"

namespace icotest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kIcoIndex = 2;

// One image of an icon. Pixel values are raw: a palette index (1, 4, 8
// bits), a 5-5-5 value (16), 0xRRGGBB (24) or 0xAARRGGBB (32); top row
// first.
struct Image {
  uint16_t bits = 32;
  int32_t width = 0, height = 0;
  std::vector<uint32_t> values;
  std::vector<uint8_t> mask;                    // 1 = transparent, top row first
  std::vector<std::array<uint8_t, 4>> palette;  // blue, green, red, reserved
  uint8_t colourCount = 0;                      // the directory's colour count byte
};

// An image of the given depth filled with varied values, a full palette
// (or colourCount entries) and a mask on a diagonal pattern.
Image MakeImage(uint16_t bits, int32_t width, int32_t height, uint32_t seed,
                uint8_t colourCount = 0);

// Little-endian writers.
void Put16(Bytes* b, uint32_t v);
void Put32(Bytes* b, uint32_t v);

// The bitmap data of an image: header, palette, colour rows, mask rows.
Bytes BitmapData(const Image& image);
// A whole icon file: header, directory, then each image's bitmap data.
Bytes BuildIco(const std::vector<Image>& images);

// The blue-green-red-alpha pixel (as bytes) the reader delivers for (x, y).
std::array<uint8_t, 4> Expected(const Image& image, int32_t x, int32_t y);

// Slots of the ICO format, opened on a memory stream.
struct Reader {
  rstest::Format f;
  DSizedMemoryBlock stream;
  rstest::Context context;
  void* ctx = context.get();
  uint32_t pages = 0;
  explicit Reader(const Bytes& bytes, int64_t start = 0);
  uint32_t Open();
  uint32_t Info(uint32_t page, rstest::TestPage* p);
  // GetPageInfo, frame buffer, ReadPage.
  uint32_t Read(uint32_t page, rstest::TestPage* p, DCallback* progress = nullptr);
};

// Cuts a well-formed icon at every offset from the probe's bytes on and
// checks each prefix: it is reported as cut, every page whose data lies
// before the cut reads as in the whole file, and the page the cut falls in
// is reported and, for a bitmap, keeps the colour rows read before the
// cut (bottom first).
void ExpectCutsKeepTheirPixels(const Bytes& whole);

}  // namespace icotest

#endif  // RSFORMATS_TESTS_ICO_UTIL_H
