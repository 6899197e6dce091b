// JNG at the sizes users have: rows longer than the reader's 32 KiB buffers
// (the PNG alpha rows among them) and a page above 50 megapixels. The JPEG
// data is made at test time by cjpeg and the colour checked against djpeg's
// decode of the same data; the alpha against the samples that went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "jng_util.h"

using namespace jngtest;

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

bool HaveJpegTools() { return rstest::HaveTool("cjpeg") && rstest::HaveTool("djpeg"); }

// A binary PGM or PPM header; the samples follow.
Bytes PnmHeader(uint32_t w, uint32_t h, bool colour) {
  std::string s =
      std::string(colour ? "P6 " : "P5 ") + std::to_string(w) + " " + std::to_string(h) + " 255\n";
  return Bytes(s.begin(), s.end());
}

// The samples of a binary PNM made by djpeg (maxval 255, one header line
// per field as djpeg writes them).
Bytes PnmSamples(const Bytes& pnm) {
  size_t pos = 0;
  for (int fields = 0; fields < 4 && pos < pnm.size();) {
    while (pos < pnm.size() && std::isspace(pnm[pos])) ++pos;
    while (pos < pnm.size() && !std::isspace(pnm[pos])) ++pos;
    ++fields;
  }
  return Bytes(pnm.begin() + std::min(pnm.size(), pos + 1), pnm.end());
}

// cjpeg's JPEG of the samples, and djpeg's decode of that JPEG (RGB or grey).
void CjpegAndDjpeg(const std::string& name, const Bytes& samples, uint32_t w, uint32_t h,
                   bool colour, Bytes* jpeg, Bytes* decoded) {
  const std::string dir = rstest::TempDir() + "/large";
  ASSERT_EQ(rstest::Run("mkdir -p " + Quote(dir)), 0);
  std::string in = dir + "/" + name + (colour ? ".ppm" : ".pgm");
  std::string jpg = dir + "/" + name + ".jpg", out = dir + "/" + name + ".out";
  Bytes pnm = PnmHeader(w, h, colour);
  pnm.insert(pnm.end(), samples.begin(), samples.end());
  ASSERT_TRUE(rstest::WriteFile(in, pnm));
  pnm = Bytes();
  ASSERT_EQ(rstest::Run("cjpeg -quality 90 " + Quote(in) + " > " + Quote(jpg)), 0);
  ASSERT_EQ(rstest::Run("djpeg -pnm " + Quote(jpg) + " > " + Quote(out)), 0);
  *jpeg = rstest::ReadFile(jpg);
  *decoded = PnmSamples(rstest::ReadFile(out));
  ASSERT_EQ(decoded->size(), uint64_t(w) * h * (colour ? 3 : 1));
}

}  // namespace

// 40000 x 2 colour with 8-bit PNG alpha: each alpha row (40001 bytes with
// its filter byte) is longer than the 32 KiB staging buffer, and each
// frame-buffer row (160000 bytes) longer than 64 KiB. Also 16-bit alpha at
// 20000 x 3 and colour without alpha 30000 pixels wide (JPEG itself stops at
// 65500 pixels a side).
TEST(JngLarge, RowsLongerThanTheBuffers) {
  if (!HaveJpegTools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
  struct Case {
    const char* name;
    uint32_t w, h;
    bool colour;
    uint32_t alphaDepth;
  };
  const Case cases[] = {
      {"rgba8_40000x2", 40000, 2, true, 8},
      {"greyalpha16_20000x3", 20000, 3, false, 16},
      {"rgb_30000x2", 30000, 2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes picture = TestPicture(c.w, c.h, c.colour ? 3 : 1);
    Bytes jpeg, ref;
    CjpegAndDjpeg(c.name, picture, c.w, c.h, c.colour, &jpeg, &ref);
    Bytes alpha = TestAlpha(c.w, c.h);
    uint8_t ct = uint8_t((c.colour ? 10 : 8) + (c.alphaDepth ? 4 : 0));
    std::vector<Chunk> chunks = {{"JHDR", Jhdr(c.w, c.h, ct, 8, uint8_t(c.alphaDepth))}};
    for (auto& j : Split("JDAT", jpeg, 32768)) chunks.push_back(j);
    if (c.alphaDepth)
      for (auto& a : Split("IDAT", MakePngAlpha(alpha, c.w, c.h, c.alphaDepth), 32768))
        chunks.push_back(a);
    chunks.push_back({"IEND", {}});
    Decoded d;
    Decode(BuildJng(chunks), &d);
    ASSERT_EQ(d.read, 0u);
    ASSERT_EQ(d.Width(), c.w);
    // djpeg gives red, green, blue; the frame buffer holds blue, green, red.
    Bytes ours = d.Colour();
    if (c.colour)
      for (size_t i = 0; i + 2 < ours.size(); i += 3) std::swap(ours[i], ours[i + 2]);
    EXPECT_TRUE(ours == ref) << "colour differs from djpeg";
    if (c.alphaDepth) {
      Bytes want(alpha.size());
      for (size_t i = 0; i < alpha.size(); ++i) want[i] = AlphaAsRead(alpha[i], c.alphaDepth);
      EXPECT_TRUE(d.Channel(c.colour ? 3 : 1) == want) << "alpha differs";
    }
  }
}

// 8000 x 6400 grey = 51.2 megapixels, simple content so that it stays cheap.
TEST(JngLarge, PageAboveFiftyMegapixels) {
  if (!HaveJpegTools()) GTEST_SKIP() << "cjpeg/djpeg not installed";
  const uint32_t w = 8000, h = 6400;
  Bytes picture(uint64_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) picture[uint64_t(y) * w + x] = uint8_t((x / 16 + y / 16) * 9);
  Bytes jpeg, ref;
  CjpegAndDjpeg("grey_8000x6400", picture, w, h, false, &jpeg, &ref);
  picture = Bytes();
  std::vector<Chunk> chunks = {{"JHDR", Jhdr(w, h, 8)}};
  for (auto& j : Split("JDAT", jpeg, 32768)) chunks.push_back(j);
  chunks.push_back({"IEND", {}});
  Decoded d;
  Decode(BuildJng(chunks), &d);
  ASSERT_EQ(d.read, 0u);
  ASSERT_EQ(d.Width(), w);
  ASSERT_EQ(d.Height(), h);
  uint64_t diff = 0;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = d.page->fb.Row(y);
    if (std::memcmp(row, ref.data() + uint64_t(y) * w, w) != 0)
      for (uint32_t x = 0; x < w; ++x) diff += row[x] != ref[uint64_t(y) * w + x];
  }
  EXPECT_EQ(diff, 0u) << "samples differing from djpeg";
}
