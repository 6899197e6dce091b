// The decoder's alpha-only mode, as the JNG reader drives it: a grey stream
// in IDAT chunks (interleaved with other chunks) decoded into the alpha
// bytes of a frame buffer. Uses the plug-in's code directly.
#include <gtest/gtest.h>

#include <cstring>

#include "png/png_private.h"
#include "png_util.h"
#include "properties/properties.h"

using namespace pngtest;

namespace {

// Sets up a context the way the JNG reader does for its alpha channel and
// decodes `file` (chunks only, starting with the first IDAT chunk).
uint32_t DecodeAlpha(const Bytes& chunks, uint32_t w, uint32_t h, uint8_t depth,
                     rstest::TestPage* page) {
  DSizedMemoryBlock s;
  s.Assign(chunks.data(), chunks.size());
  png::PngContext* c = png::CreatePngContext(0);
  EXPECT_NE(c, nullptr);
  c->stream = &s;
  DCallback progress;
  c->progress = &progress;
  s.Seek(SEEK_FROM_START, 8);  // the first IDAT chunk
  EXPECT_TRUE(c->ReadChunkHeader());
  c->alphaOnly = 1;
  c->width = w, c->height = h;
  c->bitDepth = depth;
  c->colourType = 0;
  c->channels = 1;
  c->pixelBits = depth;
  c->rowBytes = (uint32_t(depth) * w + 7) / 8;
  for (uint32_t i = 0; i < 256; ++i) c->palette[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 255};
  c->paletteCount = 256;
  c->seen |= png::SEEN_HEADER | png::SEEN_IDAT;
  c->idatFirstLength = c->chunkRemaining;
  c->signatureKind = png::SIGNATURE_PNG;
  c->idatStart = 16;  // the data of the first IDAT chunk, after the signature
  ImageOpList ops = {};
  uint32_t st = c->ReadImage(&page->info, &ops);
  ClearImageOpList(&ops);
  png::DestroyPngContext(c);
  return st;
}

}  // namespace

TEST(PngAlphaOnly, SamplesLandInTheAlphaBytes) {
  const uint32_t w = 13, h = 6;
  for (uint8_t depth : {8, 16, 4, 2, 1}) {
    for (uint32_t bits : {16u, 32u}) {
      SCOPED_TRACE(testing::Message() << "depth " << int(depth) << " target " << bits);
      std::vector<Bytes> rows(h, Bytes((uint64_t(depth) * w + 7) / 8));
      uint32_t seed = depth;
      for (auto& r : rows)
        for (auto& v : r) seed = seed * 69069u + 1, v = uint8_t(seed >> 24);
      Bytes z = Zlib(Scanlines(rows, w, depth, false));
      // IDAT pieces with a JDAT chunk between them.
      Bytes f = Chunk("IDAT", Bytes(z.begin(), z.begin() + 5));
      Bytes j = Chunk("JDAT", Bytes(40, 0x77));
      Bytes rest = Chunk("IDAT", Bytes(z.begin() + 5, z.end()));
      f.insert(f.end(), j.begin(), j.end());
      f.insert(f.end(), rest.begin(), rest.end());
      Bytes e = Chunk("IEND", {});
      f.insert(f.end(), e.begin(), e.end());
      Bytes file = Signature();
      file.insert(file.end(), f.begin(), f.end());

      rstest::TestPage page;
      page.info.layout = bits == 16 ? LAYOUT_GRAYALPHA16 : LAYOUT_BGRA32;
      page.info.header.biWidth = int32_t(w), page.info.header.biHeight = int32_t(h);
      page.info.header.biBitCount = uint16_t(bits);
      ASSERT_TRUE(page.Allocate());
      EXPECT_EQ(DecodeAlpha(file, w, h, depth, &page), 0u);
      // Samples scaled to 8 bits (1-bit samples become 0 or 255 here).
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          uint32_t v;
          if (depth == 16) {
            uint32_t s = uint32_t(rows[y][2 * x]) << 8 | rows[y][2 * x + 1];
            v = (s * 255 + 32767) / 65535;
          } else {
            uint32_t bit = x * depth;
            uint32_t s = (rows[y][bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
            v = s * 255 / ((1u << depth) - 1);
          }
          uint32_t at = bits == 16 ? 2 * x + 1 : 4 * x + 3;
          ASSERT_EQ(page.fb.Row(y)[at], v) << x << "," << y;
        }
      EXPECT_EQ(page.info.header.biClrUsed, 256u);
    }
  }
}
