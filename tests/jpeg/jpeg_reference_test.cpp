// Differential tests against the reference command-line coder (cjpeg and
// djpeg): files it makes decode to exactly its pixels, files we make decode
// in it to what went in (within JPEG tolerance, by PSNR) and carry the same
// quantization tables it would write.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "jpeg_util.h"

using namespace jpegtest;

namespace {

bool HaveCoder() { return rstest::HaveTool("cjpeg") && rstest::HaveTool("djpeg"); }
std::string Q(const std::string& s) { return "'" + s + "'"; }

// All segments with this marker before the first scan, concatenated.
Bytes AllSegments(const Bytes& f, uint8_t code) {
  Bytes out;
  size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF && f[i + 1] != 0xDA) {
    size_t len = (size_t(f[i + 2]) << 8) | f[i + 3];
    if (f[i + 1] == code) out.insert(out.end(), f.begin() + long(i), f.begin() + long(i + 2 + len));
    i += 2 + len;
  }
  return out;
}

// djpeg's decode of a file: pixels in our order.
bool Djpeg(const Bytes& jpeg, Bytes* px, uint32_t* w, uint32_t* h, uint32_t* ch) {
  std::string dir = rstest::TempDir();
  static int n = 0;
  std::string in = dir + "/dj" + std::to_string(++n) + ".jpg", out = in + ".pnm";
  if (!rstest::WriteFile(in, jpeg)) return false;
  if (rstest::Run("djpeg -pnm -outfile " + Q(out) + " " + Q(in) + " 2>/dev/null") != 0)
    return false;
  return FromPnm(rstest::ReadFile(out), px, w, h, ch);
}

TEST(JpegReference, CjpegFilesDecodeExactlyAsDjpeg) {
  if (!HaveCoder()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  const uint32_t w = 101, h = 77;
  std::string dir = rstest::TempDir();
  std::string ppm = dir + "/ref.ppm", pgm = dir + "/ref.pgm";
  ASSERT_TRUE(rstest::WriteFile(ppm, ToPnm(TestPicture(w, h, 3), w, h, 3)));
  ASSERT_TRUE(rstest::WriteFile(pgm, ToPnm(TestPicture(w, h, 1), w, h, 1)));
  struct Case {
    const char* options;
    bool grey;
    uint32_t jpdt;
  } cases[] = {
      {"", false, 0},
      {"-sample 1x1", false, 0},
      {"-sample 2x1 -quality 30", false, 0},
      {"-progressive", false, 2},
      {"-arithmetic", false, 3},
      {"-progressive -arithmetic", false, 4},
      {"-restart 1 -optimize", false, 0},
      {"-quality 100 -sample 1x1", false, 0},
      {"", true, 0},
      {"-progressive", true, 2},
      {"-arithmetic -quality 10", true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + (c.grey ? " grey" : " colour"));
    std::string out = dir + "/cj.jpg";
    ASSERT_EQ(rstest::Run(std::string("cjpeg ") + c.options + " -outfile " + Q(out) + " " +
                          Q(c.grey ? pgm : ppm)),
              0);
    Bytes file = rstest::ReadFile(out);
    Decoded d;
    Decode(file, &d);
    ASSERT_EQ(d.info, 0u);
    ASSERT_EQ(d.read, 0u);
    EXPECT_EQ(d.Int(PROP_JPDT), c.jpdt);
    EXPECT_EQ(d.Int(PROP_CHAN), c.grey ? 1u : 3u);
    Bytes ref;
    uint32_t rw = 0, rh = 0, rc = 0;
    ASSERT_TRUE(Djpeg(file, &ref, &rw, &rh, &rc));
    EXPECT_EQ(rw, w);
    EXPECT_EQ(rh, h);
    EXPECT_EQ(rc, c.grey ? 1u : 3u);
    EXPECT_TRUE(d.Pixels() == ref) << "pixels differ from djpeg";
  }
}

TEST(JpegReference, OurFilesDecodeInDjpeg) {
  if (!HaveCoder()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  struct Case {
    uint32_t type, quality;
    double minPsnr;
  } cases[] = {
      {ITYPE_RGB8, 95, 34},  {ITYPE_RGB8, 75, 30},  {ITYPE_RGB8, 20, 25},
      {ITYPE_GRAY8, 90, 36}, {ITYPE_GRAY8, 50, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " q" + std::to_string(c.quality));
    const uint32_t w = 123, h = 45, ch = c.type == ITYPE_RGB8 ? 3 : 1;
    WriteJob job;
    job.imageType = c.type;
    job.width = int32_t(w);
    job.height = int32_t(h);
    job.rows = TestPicture(w, h, ch);
    job.props = {{PROP_JQLT, c.quality}};
    Written wr;
    Encode(job, &wr);
    ASSERT_EQ(wr.write, 0u);
    Bytes ref;
    uint32_t rw = 0, rh = 0, rc = 0;
    ASSERT_TRUE(Djpeg(wr.bytes, &ref, &rw, &rh, &rc));
    ASSERT_EQ(rw, w);
    ASSERT_EQ(rh, h);
    ASSERT_EQ(rc, ch);
    double psnr = Psnr(ref, job.rows);
    EXPECT_GE(psnr, c.minPsnr);
    std::printf("PSNR type %u quality %u: %.2f dB\n", c.type, c.quality, psnr);
    // And our reader sees the same pixels as djpeg.
    Decoded d;
    Decode(wr.bytes, &d);
    ASSERT_EQ(d.read, 0u);
    EXPECT_TRUE(d.Pixels() == ref);
  }
}

TEST(JpegReference, CmykFilesDecodeAsImageMagick) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick (convert) not installed";
  const uint32_t w = 90, h = 70;
  std::string dir = rstest::TempDir();
  std::string ppm = dir + "/cmyk-src.ppm", jpg = dir + "/cmyk.jpg", back = dir + "/cmyk-im.ppm";
  Bytes picture = TestPicture(w, h, 3);
  ASSERT_TRUE(rstest::WriteFile(ppm, ToPnm(picture, w, h, 3)));
  for (const char* options : {"-quality 92", "-quality 60 -interlace Plane"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(rstest::Run("convert " + Q(ppm) + " -colorspace CMYK " + options + " " + Q(jpg)), 0);
    ASSERT_EQ(rstest::Run("convert " + Q(jpg) + " -depth 8 " + Q(back)), 0);
    Decoded d;
    Decode(rstest::ReadFile(jpg), &d);
    ASSERT_EQ(d.info, 0u);
    ASSERT_EQ(d.read, 0u);
    EXPECT_EQ(d.page->info.layout, uint32_t(LAYOUT_BGR24));
    Bytes ref;
    uint32_t rw = 0, rh = 0, rc = 0;
    ASSERT_TRUE(FromPnm(rstest::ReadFile(back), &ref, &rw, &rh, &rc));
    ASSERT_EQ(rc, 3u);
    // The same blend of inks: equal up to rounding.
    EXPECT_GE(Psnr(d.Pixels(), ref), 45.0);
    EXPECT_GE(Psnr(d.Pixels(), picture), 30.0);
  }
}

TEST(JpegReference, QuantizationTablesMatchCjpeg) {
  if (!HaveCoder()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  std::string dir = rstest::TempDir();
  const uint32_t w = 16, h = 16;
  for (uint32_t type : {ITYPE_RGB8, ITYPE_GRAY8}) {
    const uint32_t ch = type == ITYPE_RGB8 ? 3 : 1;
    std::string src = dir + (ch == 3 ? "/q.ppm" : "/q.pgm");
    ASSERT_TRUE(rstest::WriteFile(src, ToPnm(TestPicture(w, h, ch), w, h, ch)));
    for (uint32_t q : {1u, 10u, 75u, 100u}) {
      SCOPED_TRACE(std::to_string(type) + " q" + std::to_string(q));
      std::string out = dir + "/q.jpg";
      ASSERT_EQ(rstest::Run("cjpeg -baseline -quality " + std::to_string(q) + " -outfile " +
                            Q(out) + " " + Q(src)),
                0);
      WriteJob job;
      job.imageType = type;
      job.width = int32_t(w);
      job.height = int32_t(h);
      job.rows = TestPicture(w, h, ch);
      job.props = {{PROP_JQLT, q}};
      Written wr;
      Encode(job, &wr);
      ASSERT_EQ(wr.write, 0u);
      Bytes ours = AllSegments(wr.bytes, 0xDB);
      ASSERT_FALSE(ours.empty());
      EXPECT_EQ(ours, AllSegments(rstest::ReadFile(out), 0xDB));
    }
  }
}

}  // namespace
