// 12-bit JPEG. Files of every process made by the build's 12-bit cjpeg, and
// libjpeg-turbo's own 12-bit test images, decode to the 12-bit djpeg's
// samples reduced to bytes; files we write decode in the 12-bit djpeg to the
// samples that went in, within a PSNR bound per quality, and read back;
// headers of any length are read again by the 12-bit coder; cut and stopped
// 12-bit files behave as 8-bit ones. Builds without the 12-bit coder
// describe such files and refuse them (jpeg_read_test.cpp, jpeg_write_test.cpp).
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "codec_library/jpeg_core.h"
#include "jpeg12_util.h"
#include "jpeg_util.h"

using namespace jpegtest;
namespace j12 = jpeg12test;

namespace {

j12::Samples AsSamples(const Bytes& b) { return j12::Samples(b.begin(), b.end()); }

// The file with `count` comment segments of `size` bytes after SOI.
Bytes WithComments(const Bytes& file, size_t count, uint16_t size) {
  Bytes out(file.begin(), file.begin() + 2);
  Bytes segment = {0xFF, 0xFE, uint8_t((size + 2) >> 8), uint8_t(size + 2)};
  segment.resize(4 + size_t(size), 'c');
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), file.begin() + 2, file.end());
  return out;
}

TEST(Jpeg12, CjpegFilesOfEveryProcessDecodeAsDjpeg12) {
  REQUIRE_CODER12();
  const uint32_t w = 101, h = 77;
  std::string dir = rstest::TempDir();
  std::string ppm = dir + "/src16.ppm", pgm = dir + "/src16.pgm";
  const j12::Samples colour16 = j12::TestPicture16(w, h, 3), grey16 = j12::TestPicture16(w, h, 1);
  ASSERT_TRUE(rstest::WriteFile(ppm, j12::SamplesToPnm(colour16, w, h, 3, 65535)));
  ASSERT_TRUE(rstest::WriteFile(pgm, j12::SamplesToPnm(grey16, w, h, 1, 65535)));
  struct Case {
    const char* options;
    bool grey;
    uint32_t jpdt;
    uint8_t sof;
    double minPsnr;  // of the 12-bit decode against the 16-bit source
  } cases[] = {
      {"", false, 1, 0xC1, 40},
      {"-sample 1x1", false, 1, 0xC1, 44},
      {"-sample 2x1 -quality 30", false, 1, 0xC1, 36},
      {"-progressive", false, 2, 0xC2, 40},
      {"-progressive -sample 1x1 -restart 1", false, 2, 0xC2, 44},
      {"-arithmetic", false, 3, 0xC9, 40},
      {"-arithmetic -sample 1x1 -restart 2", false, 3, 0xC9, 44},
      {"-progressive -arithmetic", false, 4, 0xCA, 40},
      {"-restart 1", false, 1, 0xC1, 40},
      {"-restart 5B -quality 95", false, 1, 0xC1, 42},
      {"-quality 100 -sample 1x1", false, 1, 0xC1, 50},
      {"", true, 1, 0xC1, 44},
      {"-progressive", true, 2, 0xC2, 44},
      {"-arithmetic -quality 10", true, 3, 0xC9, 32},
      {"-progressive -arithmetic -restart 3", true, 4, 0xCA, 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + (c.grey ? " grey" : " colour"));
    if ((c.jpdt == 3 || c.jpdt == 4) && !j12::BuiltWith12BitArithmetic()) continue;
    Bytes file;
    ASSERT_TRUE(j12::Cjpeg12(c.options, c.grey ? pgm : ppm, &file));
    uint8_t sof = 0, precision = 0;
    ASSERT_TRUE(j12::FrameOf(file, &sof, &precision));
    EXPECT_EQ(sof, c.sof);
    EXPECT_EQ(precision, 12);
    Decoded d;
    Decode(file, &d);
    ASSERT_EQ(d.info, 0u);
    ASSERT_EQ(d.read, 0u);
    EXPECT_EQ(d.Int(PROP_ITYP), c.grey ? uint32_t(ITYPE_GRAY12) : uint32_t(ITYPE_RGB12));
    EXPECT_EQ(d.Int(PROP_BPC), 12u);
    EXPECT_EQ(d.Int(PROP_CHAN), c.grey ? 1u : 3u);
    EXPECT_EQ(d.Int(PROP_JPDT), c.jpdt);
    j12::Samples ref;
    uint32_t rw = 0, rh = 0, rc = 0;
    ASSERT_TRUE(j12::Djpeg12(file, &ref, &rw, &rh, &rc));
    ASSERT_EQ(rw, w);
    ASSERT_EQ(rh, h);
    ASSERT_EQ(rc, c.grey ? 1u : 3u);
    EXPECT_TRUE(d.Pixels() == j12::Reduce(ref)) << "pixels differ from the 12-bit djpeg's, reduced";

    const j12::Samples& source = c.grey ? grey16 : colour16;
    double psnr12 = j12::Psnr(j12::Rescale(ref, 4095, 65535), source, 65535);
    double psnr8 = j12::Psnr(AsSamples(d.Pixels()), j12::Rescale(source, 65535, 255), 255);
    std::printf(
        "12-bit %-6s cjpeg %-36s %6zu bytes; PSNR against the 16-bit source: %.1f dB "
        "(12-bit samples), %.1f dB (the 8-bit delivery)\n",
        c.grey ? "grey" : "colour", c.options, file.size(), psnr12, psnr8);
    EXPECT_GT(psnr12, c.minPsnr);
  }
}

TEST(Jpeg12, LibjpegTurboTestImagesDecodeAsDjpeg12) {
  REQUIRE_CODER12();
  std::string dir = j12::TestImagesDir();
  if (dir.empty()) GTEST_SKIP() << "libjpeg-turbo's testimages/ not found";
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".jpg") == 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  size_t twelve = 0;
  for (const std::string& name : names) {
    Bytes file = rstest::ReadFile(dir + "/" + name);
    uint8_t sof = 0, precision = 0;
    if (!j12::FrameOf(file, &sof, &precision) || precision != 12) continue;
    SCOPED_TRACE(name);
    ++twelve;
    Decoded d;
    Decode(file, &d);
    ASSERT_EQ(d.info, 0u);
    EXPECT_EQ(d.read, 0u);
    EXPECT_EQ(d.Int(PROP_BPC), 12u);
    j12::Samples ref;
    uint32_t rw = 0, rh = 0, rc = 0;
    ASSERT_TRUE(j12::Djpeg12(file, &ref, &rw, &rh, &rc));
    EXPECT_EQ(d.Width(), rw);
    EXPECT_EQ(d.Height(), rh);
    EXPECT_TRUE(d.Pixels() == j12::Reduce(ref)) << "pixels differ from the 12-bit djpeg's, reduced";
  }
  EXPECT_GE(twelve, 1u) << "no 12-bit image among the test images of " << dir;
}

TEST(Jpeg12, OurFilesDecodeInDjpeg12AndReadBack) {
  REQUIRE_CODER12();
  const uint32_t w = 93, h = 61;
  struct Case {
    uint32_t quality;
    double min12[2], min8[2];  // PSNR bounds, colour and grey
  } cases[] = {
      // Colour is bounded by the 2 x 2 chroma sampling more than by the
      // quality. The standard tables, which the 12-bit coder uses as they
      // are, quantize 12-bit samples 16 times more finely than 8-bit ones.
      {100, {35, 80}, {35, 98}}, {90, {35, 60}, {35, 64}}, {75, {35, 57}, {35, 57}},
      {50, {35, 55}, {35, 55}},  {20, {34, 52}, {34, 51}}, {3, {33, 43}, {33, 43}},
  };
  for (bool grey : {false, true}) {
    const uint32_t channels = grey ? 1 : 3;
    const Bytes source = TestPicture(w, h, channels);
    j12::Samples widened(source.size());
    std::transform(source.begin(), source.end(), widened.begin(),
                   [](uint8_t b) { return j12::Widen(b); });
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(grey ? "grey" : "colour") + " quality " + std::to_string(c.quality));
      WriteJob job;
      job.imageType = grey ? ITYPE_GRAY12 : ITYPE_RGB12;
      job.width = int32_t(w);
      job.height = int32_t(h);
      job.rows = source;
      job.ints = {{PROP_JQLT, c.quality}};
      Written out;
      Encode(job, &out);
      ASSERT_EQ(out.write, 0u);
      uint8_t sof = 0, precision = 0;
      ASSERT_TRUE(j12::FrameOf(out.bytes, &sof, &precision));
      EXPECT_EQ(sof, 0xC1);  // extended sequential, Huffman
      EXPECT_EQ(precision, 12);

      j12::Samples ref;
      uint32_t rw = 0, rh = 0, rc = 0;
      ASSERT_TRUE(j12::Djpeg12(out.bytes, &ref, &rw, &rh, &rc));
      ASSERT_EQ(rw, w);
      ASSERT_EQ(rh, h);
      ASSERT_EQ(rc, channels);
      double psnr12 = j12::Psnr(ref, widened, 4095);
      Decoded d;
      Decode(out.bytes, &d);
      ASSERT_EQ(d.read, 0u);
      EXPECT_EQ(d.Int(PROP_ITYP), uint32_t(job.imageType));
      EXPECT_TRUE(d.Pixels() == j12::Reduce(ref)) << "our reader and the 12-bit djpeg differ";
      double psnr8 = Psnr(d.Pixels(), source);
      std::printf(
          "written 12-bit %-6s quality %3u: %6zu bytes; PSNR %.1f dB (djpeg12 against "
          "the samples written), %.1f dB (read back against the bytes given)\n",
          grey ? "grey" : "colour", c.quality, out.bytes.size(), psnr12, psnr8);
      EXPECT_GT(psnr12, c.min12[grey]);
      EXPECT_GT(psnr8, c.min8[grey]);
    }
  }
  // Grey at quality 100 keeps the 12-bit samples within a few steps of 4095,
  // far closer than a byte's step: the bytes come back unchanged, which 8-bit
  // coding does not do.
  const Bytes grey = TestPicture(w, h, 1);
  for (uint32_t type : {ITYPE_GRAY12, ITYPE_GRAY8}) {
    WriteJob job;
    job.imageType = type;
    job.width = int32_t(w);
    job.height = int32_t(h);
    job.rows = grey;
    job.ints = {{PROP_JQLT, 100}};
    Written out;
    Encode(job, &out);
    ASSERT_EQ(out.write, 0u);
    Decoded d;
    Decode(out.bytes, &d);
    EXPECT_EQ(d.Pixels() == grey, type == ITYPE_GRAY12) << type;
  }
}

TEST(Jpeg12, LongHeadersAreReadAgainByThe12BitCoder) {
  // The 8-bit coder reads the headers first; a 12-bit frame makes the
  // 12-bit coder read the kept bytes again, however many buffers they fill,
  // up to 16 MiB of them.
  const Bytes twelve = Sample("p12_rst444.jpg");
  Bytes dense = twelve;
  SetJfifDensity(&dense, 1, 300, 150);
  const Bytes eight = Sample("base.jpg");
  ASSERT_FALSE(twelve.empty());
  Decoded plain12, plain8;
  Decode(twelve, &plain12);
  Decode(eight, &plain8);
  ASSERT_EQ(plain8.read, 0u);
  const bool on = j12::BuiltWith12Bit();
  const uint32_t twelveRead = on ? 0u : uint32_t(FMT_E_UNSUPPORTED);
  ASSERT_EQ(plain12.read, twelveRead);
  struct Case {
    const char* what;
    Bytes file;
    const Decoded* plain;
    uint32_t read;
  } cases[] = {
      {"12-bit, 2.4 MB of comments", WithComments(dense, 40, 60000), &plain12, twelveRead},
      {"12-bit, 18 MB of comments", WithComments(twelve, 300, 60000), &plain12,
       on ? uint32_t(FMT_E_TOOLARGE) : twelveRead},
      {"8-bit, 18 MB of comments", WithComments(eight, 300, 60000), &plain8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d;
    Decode(c.file, &d);
    ASSERT_EQ(d.info, 0u);
    EXPECT_EQ(d.Int(PROP_BPC), c.plain->Int(PROP_BPC));
    EXPECT_EQ(d.Int(PROP_ITYP), c.plain->Int(PROP_ITYP));
    EXPECT_EQ(d.read, c.read);
    if (c.read == 0) {
      EXPECT_TRUE(d.Pixels() == c.plain->Pixels());
    }
  }
  Decoded d;
  Decode(WithComments(dense, 40, 60000), &d);
  EXPECT_EQ(d.Int(PROP_DPIX), 300u);
  EXPECT_EQ(d.Int(PROP_DPIY), 150u);
}

TEST(Jpeg12, CutAndStoppedFiles) {
  if (!j12::BuiltWith12Bit()) GTEST_SKIP() << "built without the 12-bit coder (RS_JPEG12)";
  WriteJob job;
  job.imageType = ITYPE_RGB12;
  job.width = job.height = 64;
  job.rows = TestPicture(64, 64, 3);
  Written w;
  Encode(job, &w);
  ASSERT_EQ(w.write, 0u);
  Decoded whole;
  Decode(w.bytes, &whole);
  ASSERT_EQ(whole.read, 0u);
  size_t sos = FindMarker(w.bytes, 0xDA);
  ASSERT_NE(sos, std::string::npos);
  Bytes cut(w.bytes.begin(), w.bytes.begin() + long(sos + (w.bytes.size() - sos) * 7 / 10));
  Decoded d;
  Decode(cut, &d);
  EXPECT_EQ(d.read, FMT_W_TRUNCATED);
  EXPECT_EQ(d.progress.ticks, 63u);
  EXPECT_EQ(std::memcmp(d.page->fb.Row(0), whole.page->fb.Row(0), 64 * 3), 0);

  Decoded stopped;
  Decode(w.bytes, &stopped, 1);
  EXPECT_EQ(stopped.read, FMT_E_ABORTED);
  EXPECT_EQ(stopped.progress.ticks, 1u);
  EXPECT_EQ(std::memcmp(stopped.page->fb.Row(0), whole.page->fb.Row(0), 64 * 3), 0);
  EXPECT_EQ(stopped.page->fb.Row(1)[0], 0);
}

TEST(Jpeg12, EncoderWorkingMemoryIsLimited) {
  // The 12-bit encoder holds the image's coefficients for its Huffman
  // tables: 30000 x 30000 colour would need 2.7 GB, more than the 1 GB
  // allowed, and is refused before a row is asked for.
  if (!j12::BuiltWith12Bit()) GTEST_SKIP() << "built without the 12-bit coder (RS_JPEG12)";
  WriteJob job;
  job.imageType = ITYPE_RGB12;
  job.width = job.height = 30000;
  Written w;
  Encode(job, &w);
  EXPECT_EQ(w.prepare, 0u);
  EXPECT_EQ(w.write, FMT_E_TOOLARGE);
  EXPECT_EQ(w.rowsPulled, 0u);
}

TEST(Jpeg12, VersionsNameBothConfigurations) {
  EXPECT_NE(std::string(Pixcore_JpegVersion()).find("libjpeg-turbo"), std::string::npos);
  EXPECT_NE(std::string(Pixcore_JpegVersion()).find("8-bit samples"), std::string::npos);
  std::string v12 = Pixcore_Jpeg12Version();
  if (j12::BuiltWith12Bit()) {
    EXPECT_NE(v12.find("12-bit samples"), std::string::npos) << v12;
  } else {
    EXPECT_EQ(v12.rfind("none", 0), 0u) << v12;
  }
  std::string out;
  ASSERT_EQ(rstest::Run(std::string(RS_RSIMG_PATH) + " --version", &out), 0);
  EXPECT_NE(out.find("libjpeg libjpeg-turbo"), std::string::npos) << out;
  EXPECT_NE(out.find("libjpeg-12bit " + v12), std::string::npos) << out;
}

}  // namespace
