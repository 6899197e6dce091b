// The JPEG reader at the sizes users' files have: rows wider than 64 KiB and
// pages above 50 megapixels, made by cjpeg at test time and decoded to
// exactly djpeg's pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "jpeg_util.h"

using namespace jpegtest;

namespace {

// A binary PGM or PPM of simple content: bands that change every few pixels.
Bytes PnmOfBands(uint32_t w, uint32_t h, uint32_t channels) {
  std::string head =
      (channels == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes out(head.begin(), head.end());
  size_t at = out.size();
  out.resize(at + size_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c)
        out[at++] = uint8_t((x / 24) * 9 + (y / 16) * 5 + c * 80);
  return out;
}

// cjpeg with the options over a generated picture; our decode against djpeg's.
void CompareWithDjpeg(uint32_t w, uint32_t h, uint32_t channels, const std::string& options) {
  const std::string dir = rstest::TempDir();
  std::string src = dir + (channels == 3 ? "/large.ppm" : "/large.pgm"), jpg = dir + "/large.jpg";
  ASSERT_TRUE(rstest::WriteFile(src, PnmOfBands(w, h, channels)));
  ASSERT_EQ(rstest::Run("cjpeg " + options + " -outfile " + Quoted(jpg) + " " + Quoted(src)), 0);
  std::remove(src.c_str());
  Bytes file = rstest::ReadFile(jpg);
  Decoded d;
  Decode(file, &d);
  ASSERT_EQ(d.info, 0u);
  ASSERT_EQ(d.read, 0u);
  ASSERT_EQ(d.Width(), w);
  ASSERT_EQ(d.Height(), h);
  EXPECT_EQ(d.progress.ticks, h - 1);
  Bytes ref;
  uint32_t rw = 0, rh = 0, rc = 0;
  ASSERT_TRUE(Djpeg(file, &ref, &rw, &rh, &rc));
  ASSERT_EQ(rc, channels);
  EXPECT_TRUE(d.Pixels() == ref) << "pixels differ from djpeg";
}

TEST(JpegLarge, RowsWiderThan64KiB) {
  if (!HaveReferenceCoder()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  // 30000 x 3 bytes per row, sequential and progressive.
  for (const char* options : {"", "-progressive"}) {
    SCOPED_TRACE(options);
    CompareWithDjpeg(30000, 16, 3, options);
  }
}

TEST(JpegLarge, GreyPageAbove50Megapixels) {
  if (!HaveReferenceCoder()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  CompareWithDjpeg(8000, 6400, 1, "-grayscale");
}

}  // namespace
