// giflib's tools as a second reference, both ways: files its encoder writes
// are read by us, and files we write are read by its decoder.
#include <gtest/gtest.h>

#include "gif_util.h"

using namespace giftest;

namespace {

// One check covers both tools, so every test here skips when either is absent, even one that runs
// only gif2rgb.
bool HaveGiflib() { return rstest::HaveTool("gif2rgb") && rstest::HaveTool("giftext"); }

// giflib's decoding of a one-image file as RGB bytes; empty on failure.
std::vector<uint8_t> GiflibRgb(const std::string& gif) {
  std::string out = gif + ".rgb";
  // With -1 gif2rgb writes a single file of interleaved RGB triples, three bytes per pixel, the
  // layout both callers compare against.
  if (rstest::Run("gif2rgb -1 -o '" + out + "' '" + gif + "' 2>/dev/null") != 0) return {};
  return rstest::ReadFile(out);
}

TEST(GifGiflib, ReadsWhatGiflibWrites) {
  if (!HaveGiflib()) GTEST_SKIP() << "giflib-tools not installed";
  std::string dir = rstest::TempDir();
  struct Case {
    uint32_t w, h, limit;
  } cases[] = {{7, 5, 256}, {123, 77, 256}, {256, 200, 256}, {64, 64, 4}};
  for (const auto& c : cases) {
    std::vector<uint8_t> rgb = Noise(size_t(c.w) * c.h * 3, c.limit, c.w);
    std::string in = dir + "/in.rgb", gif = dir + "/giflib.gif";
    ASSERT_TRUE(rstest::WriteFile(in, rgb));
    // Raw RGB has no header, so -s must give the width and height.
    ASSERT_EQ(rstest::Run("gif2rgb -1 -s " + std::to_string(c.w) + " " + std::to_string(c.h) +
                          " '" + in + "' > '" + gif + "'"),
              0);
    Read r;
    ReadGif(rstest::ReadFile(gif), &r);
    ASSERT_EQ(r.pageCount, 1u) << c.w;
    EXPECT_EQ(r.read, 0u) << c.w;
    // The input noise can't be the reference: gif2rgb reduces it to 256 colours at most, so both
    // decoders are compared on the finished file.
    EXPECT_EQ(r.Rgb(0), GiflibRgb(gif)) << c.w << "x" << c.h;
  }
}

TEST(GifGiflib, GiflibReadsWhatWeWrite) {
  if (!HaveGiflib()) GTEST_SKIP() << "giflib-tools not installed";
  std::string dir = rstest::TempDir();
  struct Case {
    int32_t w, h;
    int itype;
    uint32_t limit;
  } cases[] = {
      {200, 150, 9, 256}, {31, 9, 2, 2}, {100, 100, 6, 32}, {500, 40, 9, 3}, {1, 1, 9, 256}};
  for (const auto& c : cases) {
    Page p = NoisePage(c.w, c.h, c.itype, c.limit, uint32_t(c.h));
    // Green equals i, so no two of these colours match and a wrong index shows as a wrong colour.
    // For i = 100 the entry is (244, 100, 155), as 500 wraps to 244.
    for (uint32_t i = 0; i < 256; ++i)
      p.palette.push_back({uint8_t(i * 5), uint8_t(i), uint8_t(255 - i), 0});
    Written w;
    WriteGif({p}, &w);
    ASSERT_EQ(w.write, 0u);
    std::string gif = dir + "/ours.gif";
    ASSERT_TRUE(rstest::WriteFile(gif, w.bytes));
    std::vector<uint8_t> want;
    for (uint8_t v : p.pixels) {
      const PaletteEntry& e = p.palette[v];
      want.insert(want.end(), {e.red, e.green, e.blue});
    }
    EXPECT_EQ(GiflibRgb(gif), want) << c.w << "x" << c.h << " itype " << c.itype;
  }
}

TEST(GifGiflib, GiflibSeesOurFramesAndDelays) {
  if (!HaveGiflib()) GTEST_SKIP() << "giflib-tools not installed";
  std::vector<Page> pages(3);
  for (size_t i = 0; i < pages.size(); ++i) {
    pages[i].width = int32_t(10 + i);
    pages[i].height = 8;
    pages[i].itype = 5;
    // The pages hold 100, 200 and 300; GIF stores delays in hundredths of a second, hence the 10,
    // 20 and 30 looked for below.
    pages[i].frameDelay = uint32_t(100 * (i + 1));
    pages[i].pixels = Noise(size_t(pages[i].width) * 8, 16, uint32_t(i + 1));
  }
  Written w;
  WriteGif(pages, &w);
  ASSERT_EQ(w.write, 0u);
  std::string gif = rstest::TempDir() + "/frames.gif";
  ASSERT_TRUE(rstest::WriteFile(gif, w.bytes));
  std::string text;
  ASSERT_EQ(rstest::Run("giftext '" + gif + "'", &text), 0);
  EXPECT_NE(text.find("Width = 12, Height = 8"), std::string::npos) << text;
  for (const char* delay : {"DelayTime: 10", "DelayTime: 20", "DelayTime: 30"})
    EXPECT_NE(text.find(delay), std::string::npos) << delay;
  EXPECT_NE(text.find("Image #3"), std::string::npos);
  // giftext prints this only after it has read through to the trailer without a decoding error.
  EXPECT_NE(text.find("terminated normally"), std::string::npos) << text;
}

}  // namespace
