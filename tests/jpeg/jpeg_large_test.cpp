// The JPEG reader at the sizes users' files have: rows wider than 64 KiB and
// pages above 50 megapixels, made by cjpeg at test time and decoded to
// exactly djpeg's pixels.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "jpeg_util.h"

using namespace jpegtest;

namespace {

// cjpeg with the options over a generated picture; our decode against djpeg's.
void CompareWithDjpeg(uint32_t w, uint32_t h, uint32_t channels, const std::string& options) {
  const std::string dir = rstest::TempDir();
  std::string src = dir + (channels == 3 ? "/large.ppm" : "/large.pgm"), jpg = dir + "/large.jpg";
  ASSERT_TRUE(rstest::WriteFile(src, rstest::PnmOfBands(w, h, channels)));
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
