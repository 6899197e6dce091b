// The LZW decoder through the plug-in, fed with hand-packed code streams.
#include <gtest/gtest.h>

#include "gif_util.h"

using namespace giftest;

namespace {

// One image of width x height over a screen of the same size (background
// 9, 256-entry table), with the given LZW data.
std::vector<uint8_t> OneImage(uint16_t width, uint16_t height, uint8_t minCodeSize,
                              const std::vector<uint8_t>& data, uint8_t background = 9) {
  GifBuilder g;
  g.Header(width, height, 0x80 | 7, background).Table(256);
  return g.Image(0, 0, width, height, 0, minCodeSize, data).Trailer().b;
}

struct CodeCase {
  const char* name;
  uint8_t minCodeSize;
  std::vector<int> codes;  // -1: clear, -2: end
  std::vector<uint8_t> pixels;
};

TEST(GifLzw, HandPackedStreams) {
  const CodeCase cases[] = {
      // 2-bit: clear 4, end 5, first free 6.
      {"plain", 2, {-1, 1, 2, 3, -2}, {1, 2, 3}},
      {"string codes", 2, {-1, 1, 2, 6, 7, -2}, {1, 2, 1, 2, 2, 1}},
      {"KwKwK: code equal to next slot", 2, {-1, 1, 6, 6, -2}, {1, 1, 1, 1, 1}},
      {"no leading clear", 2, {1, 2, 6, -2}, {1, 2, 1, 2}},
      {"two clears in a row", 2, {-1, -1, 3, 3, -2}, {3, 3}},
      {"clear mid-stream resets table", 2, {-1, 1, 2, -1, 0, 6, -2}, {1, 2, 0, 0, 0}},
      {"end code stops early", 2, {-1, 1, -2, 2, 2}, {1}},
      {"missing end code", 8, {-1, 1, 1}, {1, 1}},
      // 8-bit root codes.
      {"8-bit literals", 8, {-1, 200, 17, 258, -2}, {200, 17, 200, 17}},
      // Wider code sizes than the standard's: a root code stands for its
      // low byte, also in the strings built on it (clear 512, first free 514).
      {"9-bit roots, KwKwK on them", 9, {-1, 300, 514, 515, -2}, {44, 44, 44, 44, 44, 44}},
      {"9-bit roots, strings on them", 9, {-1, 300, 514, 301, 516, -2}, {44, 44, 44, 45, 45, 45}},
  };
  for (const auto& c : cases) {
    CodePacker p(c.minCodeSize);
    uint32_t clear = 1u << c.minCodeSize;
    for (int code : c.codes) p.Put(code == -1 ? clear : code == -2 ? clear + 1 : uint32_t(code));
    Read r;
    uint16_t w = uint16_t(c.pixels.size() + 2);
    ReadGif(OneImage(w, 1, c.minCodeSize, p.Blocks()), &r, -1, 0xFFFFFFFFu, 0xEE);
    ASSERT_EQ(r.pageCount, 1u) << c.name;
    EXPECT_EQ(r.read, 0u) << c.name;
    std::vector<uint8_t> want = c.pixels;
    // Pixels the data never reached show the background (9): the image
    // covers the page, so nothing lies under it.
    want.resize(w, 9);
    EXPECT_EQ(r.Indices(0), want) << c.name;
  }
}

TEST(GifLzw, WidthGrowsToTwelveAndFullTableKeepsDecoding) {
  // 6000 literals: the table fills at code 4095 and no clear follows, so
  // the codes stay 12 bits wide and no entries are added; then a clear code
  // and a string code of the fresh table.
  std::vector<uint8_t> pixels = Noise(6000, 256, 7);
  CodePacker p(8);
  p.Clear();
  uint32_t maxWidth = 0;
  for (uint8_t v : pixels) {
    p.Put(v);
    maxWidth = std::max(maxWidth, p.width());
  }
  EXPECT_EQ(maxWidth, 12u);
  p.Clear();
  p.Put(5);
  p.Put(6);
  p.Put(258);  // 5, 6
  p.End();
  std::vector<uint8_t> want = pixels;
  want.insert(want.end(), {5, 6, 5, 6});
  Read r;
  ReadGif(OneImage(uint16_t(want.size()), 1, 8, p.Blocks()), &r);
  ASSERT_EQ(r.pageCount, 1u);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.Indices(0), want);
}

TEST(GifLzw, WidthGrowsRightAfterTheCodeThatFillsTheLastSlot) {
  // 2-bit: codes 6 and 7 fill the 3-bit range; the 4-bit code after them
  // refers to the string defined by the code before it.
  CodePacker p(2);
  p.Clear();
  std::vector<uint8_t> want;
  for (int i = 0; i < 4; ++i) {
    p.Put(uint32_t(i % 4));
    want.push_back(uint8_t(i % 4));
  }
  // Defined so far: 6 = 0 1, 7 = 1 2, 8 = 2 3 (after reading code 3 the
  // width is 4 bits).
  EXPECT_EQ(p.width(), 4u);
  p.Put(8);
  want.insert(want.end(), {2, 3});
  p.End();
  Read r;
  ReadGif(OneImage(uint16_t(want.size()), 1, 2, p.Blocks()), &r);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.Indices(0), want);
}

TEST(GifLzw, MoreOutputThanPixelsIsDropped) {
  std::vector<uint8_t> pixels = Noise(50, 256, 3);
  Read r;
  ReadGif(OneImage(4, 2, 8, LiteralData(8, pixels)), &r);
  ASSERT_EQ(r.pageCount, 1u);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.Indices(0), std::vector<uint8_t>(pixels.begin(), pixels.begin() + 8));
}

TEST(GifLzw, DamagedDataKeepsTheRowsSoFar) {
  // A 4x4 image over a 6x4 screen (background 9); the data holds 6 pixels.
  std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6};
  // A complete file whose data is short reads as it is; a file that ends
  // inside the data is reported as truncated.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint32_t status;
  } cases[] = {
      {"terminator early",
       GifBuilder()
           .Header(6, 4, 0x80 | 7, 9)
           .Table(256)
           .Image(2, 0, 4, 4, 0, 8, LiteralData(8, pixels))
           .Trailer()
           .b,
       0},
      {"file ends inside the data",
       [&] {
         CodePacker p(8);
         p.Clear();
         for (uint8_t v : pixels) p.Put(v);
         GifBuilder g;
         return g.Header(6, 4, 0x80 | 7, 9)
             .Table(256)
             .Image(2, 0, 4, 4, 0, 8, p.Blocks(255, false))
             .b;
       }(),
       FMT_W_TRUNCATED},
  };
  for (const auto& c : cases) {
    Read r;
    ReadGif(c.file, &r);
    ASSERT_EQ(r.pageCount, 1u) << c.name;
    EXPECT_EQ(r.read, c.status) << c.name;
    std::vector<uint8_t> want = {9, 9, 1, 2, 3, 4, 9, 9, 5, 6, 9, 9};
    want.resize(24, 9);
    EXPECT_EQ(r.Indices(0), want) << c.name;
  }
}

TEST(GifLzw, CutStreams) {
  // The file ends inside the data: the read is reported as truncated. Cut
  // before the first code the page shows the background; cut after some
  // rows they are kept and the rest shows the background.
  std::vector<uint8_t> pixels = Noise(64, 256, 5);
  std::vector<uint8_t> full = OneImage(8, 8, 8, LiteralData(8, pixels));
  size_t dataStart = 13 + 768 + 10 + 1;  // header, table, descriptor, code size
  {
    std::vector<uint8_t> cut(full.begin(), full.begin() + long(dataStart));
    Read r;
    ReadGif(cut, &r);
    ASSERT_EQ(r.pageCount, 1u);
    EXPECT_EQ(r.read, FMT_W_TRUNCATED);
    EXPECT_EQ(r.Indices(0), std::vector<uint8_t>(64, 9));
  }
  {
    std::vector<uint8_t> cut(full.begin(), full.begin() + long(dataStart + 1 + 40));
    Read r;
    ReadGif(cut, &r, -1, 0xFFFFFFFFu, 0xEE);
    ASSERT_EQ(r.pageCount, 1u);
    EXPECT_EQ(r.read, FMT_W_TRUNCATED);
    // 40 bytes of 9-bit codes: the clear code and 34 pixels.
    std::vector<uint8_t> got = r.Indices(0);
    for (size_t i = 0; i < 34; ++i) EXPECT_EQ(got[i], pixels[i]) << i;
    for (size_t i = 34; i < 64; ++i) EXPECT_EQ(got[i], 9) << i;
  }
}

TEST(GifLzw, OversizedCodeSizeLeavesTheImageEmpty) {
  Read r;
  ReadGif(OneImage(2, 1, 13, {2, 0xFF, 0xFF, 0}), &r, -1, 0xFFFFFFFFu, 0xEE);
  ASSERT_EQ(r.pageCount, 1u);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.Indices(0), (std::vector<uint8_t>{9, 9}));
}

TEST(GifLzw, EndCodeFirstGivesNoPixel) {
  CodePacker p(8);
  p.Clear();
  p.End();
  Read r;
  ReadGif(OneImage(2, 1, 8, p.Blocks()), &r, -1, 0xFFFFFFFFu, 0xEE);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.Indices(0), (std::vector<uint8_t>{9, 9}));
}

}  // namespace
