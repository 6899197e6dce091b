// Icons at the edges of what the reader takes. The directory holds at most
// 256 x 256 pixels a page; a bitmap header may announce wider rows (they
// are read at their own stride and cut to the page), and headers or PNG
// streams announcing huge images are cut short or refused without work in
// proportion to the size they announce.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec_library/pixcore40.h"
#include "ico_util.h"

using namespace icotest;
using rstest::TestPage;

namespace {

// Sets the directory's width and height bytes of the first entry.
void SetEntrySize(Bytes* b, uint8_t width, uint8_t height) {
  (*b)[6] = width;
  (*b)[7] = height;
}

// Rows of 20000 pixels of 32 bits (80000 bytes) behind a directory entry of
// 256 pixels: the page is the entry's 256 pixels of each row, with the mask
// taken at the header's stride (2500 bytes a row).
TEST(IcoSize, BitmapRowsWiderThan64KiBAreCutToTheEntry) {
  const int32_t width = 20000, height = 3;
  const Image im = MakeImage(32, width, height, 17);
  Bytes b = BuildIco({im});
  SetEntrySize(&b, 0, uint8_t(height));
  Reader r(b);
  ASSERT_EQ(r.Open(), 0u);
  TestPage p;
  ASSERT_EQ(r.Read(0, &p), 0u);
  ASSERT_EQ(p.fb.Width(), 256u);
  ASSERT_EQ(p.fb.Height(), uint32_t(height));
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < 256; ++x) {
      auto want = Expected(im, x, y);
      ASSERT_EQ(std::memcmp(p.fb.Row(uint32_t(y)) + 4 * x, want.data(), 4), 0) << x << "," << y;
    }
}

// A PNG stream of one chunk after the signature: length, type, data, CRC.
void Chunk(Bytes* png, const char* type, const Bytes& data) {
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  const uint32_t n = uint32_t(data.size());
  for (int k = 3; k >= 0; --k) png->push_back(uint8_t(n >> (8 * k)));
  png->insert(png->end(), typed.begin(), typed.end());
  const uint32_t crc = DS_crc32(0, typed.data(), uint32_t(typed.size()));
  for (int k = 3; k >= 0; --k) png->push_back(uint8_t(crc >> (8 * k)));
}

// A whole, valid 1-bit grey PNG of width x height, all black.
Bytes BlackPng(uint32_t width, uint32_t height) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  for (uint32_t v : {width, height})
    for (int k = 3; k >= 0; --k) ihdr.push_back(uint8_t(v >> (8 * k)));
  ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});
  Chunk(&png, "IHDR", ihdr);
  const Bytes raw(size_t(height) * ((width + 7) / 8 + 1), 0);
  Bytes z(raw.size() / 100 + 1024);
  DZip zip;
  EXPECT_EQ(zip.InitCompress(9, 8, 15, 9, 0), int32_t(DZ_OK));
  zip.SetInBuffer(raw.data(), uint32_t(raw.size()));
  zip.SetOutBuffer(z.data(), uint32_t(z.size()));
  EXPECT_EQ(zip.Compress(DZ_FINISH), int32_t(DZ_STREAM_END));
  z.resize(z.size() - zip.GetAvailOut());
  zip.End();
  Chunk(&png, "IDAT", z);
  Chunk(&png, "IEND", {});
  return png;
}

// An icon of one entry holding data, with the directory's size bytes.
Bytes IconOf(uint8_t width, uint8_t height, const Bytes& data) {
  Bytes b = {0, 0, 1, 0, 1, 0, width, height, 0, 0, 1, 0, 32, 0};
  Put32(&b, uint32_t(data.size()));
  Put32(&b, 22);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(IcoSize, HugeDeclaredImagesAreCutOrRefused) {
  // A bitmap header announcing 8000 x 6400 pixels (51 megapixels, 200 MB of
  // 32-bit rows) with four rows of data behind it: the page is the entry's
  // 256 x 256, decoded as far as the data goes and reported as cut.
  {
    Bytes data;
    Put32(&data, 40);
    Put32(&data, 8000);
    Put32(&data, 2 * 6400);
    Put16(&data, 1);
    Put16(&data, 32);
    for (int i = 0; i < 6; ++i) Put32(&data, 0);
    for (uint32_t i = 0; i < 4 * 8000; ++i) Put32(&data, 0x80000000u | i);
    Reader r(IconOf(0, 0, data));
    ASSERT_EQ(r.Open(), 0u);
    TestPage p;
    ASSERT_EQ(r.Read(0, &p), uint32_t(FMT_W_TRUNCATED));
    EXPECT_EQ(p.fb.Width(), 256u);
    EXPECT_EQ(p.fb.Height(), 256u);
    // The four rows read are the bottom rows of the 6400 announced: none of
    // them falls on the page, which stays as the host gave it.
    EXPECT_EQ(p.fb.Row(255)[3], 0);
  }
  // A whole PNG stream of 8000 x 6400 pixels behind an entry of 256 x 256:
  // refused before any pixel is decoded.
  {
    const Bytes png = BlackPng(8000, 6400);
    ASSERT_LT(png.size(), 100000u);
    Reader r(IconOf(0, 0, png));
    ASSERT_EQ(r.Open(), 0u);
    TestPage p;
    EXPECT_EQ(r.Info(0, &p), uint32_t(FMT_E_CORRUPT));
    // A host that reads the page all the same, into a page of the entry's
    // size.
    p.info.layout = LAYOUT_BGRA32;
    p.info.header.biWidth = 256;
    p.info.header.biHeight = 256;
    ASSERT_TRUE(p.Allocate());
    EXPECT_EQ(r.f.t.ReadPage(r.ctx, 0, &r.stream, &p.info, &p.ops, nullptr),
              uint32_t(FMT_E_CORRUPT));
  }
  // The same stream at 256 x 256 is the largest PNG entry, and reads.
  {
    Reader r(IconOf(0, 0, BlackPng(256, 256)));
    ASSERT_EQ(r.Open(), 0u);
    TestPage p;
    ASSERT_EQ(r.Read(0, &p), 0u);
    EXPECT_EQ(p.fb.Row(255)[4 * 255 + 3], 255);
  }
}

}  // namespace
