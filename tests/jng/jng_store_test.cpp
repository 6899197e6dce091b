// The JNG reader's row delivery, on its code directly: colour samples of a
// JPEG image placed around the alpha already in the frame buffer, however
// the codec splits its output into pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "jng/jng.h"
#include "plugin.h"

namespace {

// Colour (JHDR colour type 14) and grey (12) images with alpha, their
// colour samples delivered in pieces of every size from a byte to two rows
// and a half: the samples land in the colour bytes of each pixel, and the
// alpha bytes stay as they were.
TEST(JngStore, ColourSamplesAroundTheAlphaInAnyPieces) {
  const uint32_t w = 7, h = 3;
  for (uint8_t colourType : {uint8_t(14), uint8_t(12)}) {
    const uint32_t samples = colourType == 14 ? 3 : 1, pixelBytes = samples + 1;
    std::vector<uint8_t> data(w * h * samples);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
    for (uint32_t piece : {1u, 2u, 4u, 5u, 7u, 21u, 50u, 63u}) {
      SCOPED_TRACE(std::to_string(colourType) + ", pieces of " + std::to_string(piece));
      rstest::TestPage page;
      page.info.header.biWidth = int32_t(w);
      page.info.header.biHeight = int32_t(h);
      page.info.layout = colourType == 14 ? LAYOUT_BGRA32 : LAYOUT_GRAYALPHA16;
      ASSERT_TRUE(page.Allocate());
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          page.fb.Row(y)[x * pixelBytes + samples] = uint8_t(x + 9 * y);
      jng::JngContext c;
      c.width = w;
      c.height = h;
      c.colourType = colourType;
      c.pixelBytes = pixelBytes;
      c.rowBytes = w * pixelBytes;
      c.page = &page.info;
      for (size_t at = 0; at < data.size(); at += piece) {
        const uint32_t n = uint32_t(std::min<size_t>(piece, data.size() - at));
        c.StoreScanlines(1, data.data() + at, n);
      }
      if (c.row) page.fb.UnlockRow(&c.rowLock);
      EXPECT_EQ(c.rowsFilled, h);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const uint8_t* px = page.fb.Row(y) + x * pixelBytes;
          for (uint32_t k = 0; k < samples; ++k)
            ASSERT_EQ(px[k], data[(y * w + x) * samples + k]) << x << "," << y;
          ASSERT_EQ(px[samples], uint8_t(x + 9 * y)) << x << "," << y;
        }
    }
  }
}

}  // namespace
