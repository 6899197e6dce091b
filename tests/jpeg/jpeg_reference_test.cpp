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

bool HaveCoder() { return HaveReferenceCoder(); }
// Paths pass through this before they are joined into a shell command line.
std::string Q(const std::string& s) { return Quoted(s); }

// All segments with this marker before the first scan, concatenated.
Bytes AllSegments(const Bytes& f, uint8_t code) {
  Bytes out;
  // The walk begins behind the two-byte start-of-image marker, which has no length field.
  size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF && f[i + 1] != 0xDA) {
    size_t len = (size_t(f[i + 2]) << 8) | f[i + 3];
    // A segment's length counts its own two bytes but not the marker, so a length of 67 covers 69
    // bytes from i. Marker and length are copied too, so a comparison also notices tables split
    // differently over segments.
    if (f[i + 1] == code) out.insert(out.end(), f.begin() + long(i), f.begin() + long(i + 2 + len));
    i += 2 + len;
  }
  return out;
}

// Each case has cjpeg make a file from the colour or grey source, then decodes it with both the
// reader under test and djpeg. The pixels must be identical, not just close. 101 x 77 is no
// multiple of 8 or 16, so the right and bottom blocks are only partly used.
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
    // Expected PROP_JPDT value: 0 for plain files, 2 with -progressive, 3 with -arithmetic and 4
    // with both. Sampling, restart, quality and optimize options leave it at 0.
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
    // The same output path is reused by every case, so a failed run must stop the test before an
    // earlier case's file is read as this one's.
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

// The opposite direction: our encoder writes, djpeg decodes, and the result is measured against
// the source rows. Since JPEG is lossy the bound is a PSNR floor, which falls with the quality,
// from 34 dB at 95 to 25 dB at 20 for colour.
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
    // TestPicture packs its rows without padding, so a colour row here is 123 * 3 = 369 bytes.
    job.rows = TestPicture(w, h, ch);
    job.ints = {{PROP_JQLT, c.quality}};
    Written wr;
    Encode(job, &wr);
    ASSERT_EQ(wr.write, 0u);
    Bytes ref;
    uint32_t rw = 0, rh = 0, rc = 0;
    ASSERT_TRUE(Djpeg(wr.bytes, &ref, &rw, &rh, &rc));
    // Size and channel count are settled first, because the PSNR compares the two buffers sample
    // by sample.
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

// ImageMagick makes the CMYK file and also turns it back into RGB, and that second conversion is
// the reference for our reader. Agreement with it has to be close, 45 dB, while the source picture
// gets a looser 30 dB because the JPEG step has lost detail.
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
    // FromPnm accepts only a maximum value of 255, hence the forced depth of 8 bits.
    ASSERT_EQ(rstest::Run("convert " + Q(jpg) + " -depth 8 " + Q(back)), 0);
    Decoded d;
    Decode(rstest::ReadFile(jpg), &d);
    ASSERT_EQ(d.info, 0u);
    ASSERT_EQ(d.read, 0u);
    // A four-ink file is expected to come out as three-channel pixels.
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

// Quantization tables depend on the quality and not on the picture, so a 16 x 16 image is enough.
// The DQT segments of both encoders must match byte for byte, at the extremes 1 and 100 as well as
// in between.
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
      // With -baseline cjpeg keeps table entries within 8 bits. Without it, low qualities such as
      // 1 would give larger entries and another table format.
      ASSERT_EQ(rstest::Run("cjpeg -baseline -quality " + std::to_string(q) + " -outfile " +
                            Q(out) + " " + Q(src)),
                0);
      WriteJob job;
      job.imageType = type;
      job.width = int32_t(w);
      job.height = int32_t(h);
      job.rows = TestPicture(w, h, ch);
      job.ints = {{PROP_JQLT, q}};
      Written wr;
      Encode(job, &wr);
      ASSERT_EQ(wr.write, 0u);
      Bytes ours = AllSegments(wr.bytes, 0xDB);
      // Two files without any table would compare as equal, so an empty result has to fail here.
      ASSERT_FALSE(ours.empty());
      EXPECT_EQ(ours, AllSegments(rstest::ReadFile(out), 0xDB));
    }
  }
}

// cjpeg (or another command given in full) over a source file: the file made.
Bytes MakeJpeg(const std::string& command) {
  // The output path is appended to the command, so the command must end where a file name can
  // follow, such as after " >".
  std::string out = rstest::TempDir() + "/made.jpg";
  std::remove(out.c_str());
  // A failed command gives an empty result, which callers catch by checking the size.
  if (rstest::Run(command + " " + Q(out) + " 2>&1") != 0) return {};
  return rstest::ReadFile(out);
}

// Offset of the n-th (from 1) start-of-scan marker, walking the segments and
// the entropy-coded data behind each scan; npos when there is none.
size_t NthScan(const Bytes& f, int n) {
  size_t i = 2;
  while (i + 4 <= f.size()) {
    if (f[i] != 0xFF) return std::string::npos;
    uint8_t m = f[i + 1];
    // End of image carries no length, so it has to be caught before the next two bytes are read as
    // one.
    if (m == 0xD9) return std::string::npos;
    size_t next = i + 2 + ((size_t(f[i + 2]) << 8) | f[i + 3]);
    if (m == 0xDA) {
      // The count drops at each scan header, so n = 3 passes two scans and returns the offset of
      // the third one's 0xFF.
      if (--n == 0) return i;
      // Inside entropy-coded data 0xFF 0x00 is a stuffed data byte and 0xFF 0xD0 to 0xFF 0xD7 are
      // restart markers, so neither ends the scan. In FF 00 FF D3 FF DA the search stops at the
      // last pair.
      while (next + 1 < f.size() &&
             !(f[next] == 0xFF && f[next + 1] != 0 && (f[next + 1] < 0xD0 || f[next + 1] > 0xD7)))
        ++next;
    }
    i = next;
  }
  return std::string::npos;
}

Bytes Inserted(const Bytes& f, size_t at, const Bytes& what) {
  // The offset must not exceed the size of f; the byte that stood there follows the inserted ones.
  Bytes out(f.begin(), f.begin() + long(at));
  out.insert(out.end(), what.begin(), what.end());
  out.insert(out.end(), f.begin() + long(at), f.end());
  return out;
}

// Puts five junk bytes in front of various markers. djpeg must report them and still decode, and
// our reader must answer with the decompression warning while giving the same pixels as djpeg and
// as the untouched file.
TEST(JpegReference, ExtraneousBytesBeforeMarkersAreAWarning) {
  if (!HaveCoder()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  const uint32_t w = 83, h = 45;
  std::string ppm = rstest::TempDir() + "/stray.ppm";
  ASSERT_TRUE(rstest::WriteFile(ppm, ToPnm(TestPicture(w, h, 3), w, h, 3)));
  const Bytes baseline = MakeJpeg("cjpeg " + Q(ppm) + " >");
  const Bytes progressive = MakeJpeg("cjpeg -progressive " + Q(ppm) + " >");
  ASSERT_FALSE(baseline.empty());
  ASSERT_FALSE(progressive.empty());
  const Bytes stray = {0x00, 0x11, 0x22, 0x7E, 0x01};  // no 0xFF: not a marker
  struct Case {
    const char* what;
    const Bytes* file;
    size_t at;
  } cases[] = {
      {"before the quantization tables", &baseline, FindMarker(baseline, 0xDB)},
      {"before the scan", &baseline, NthScan(baseline, 1)},
      {"before the end-of-image marker", &baseline, baseline.size() - 2},
      {"between progressive scans", &progressive, NthScan(progressive, 3)},
      {"before the end of a progressive file", &progressive, progressive.size() - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A marker that was not found would give an offset far beyond the file, so it is caught before
    // Inserted uses it.
    ASSERT_NE(c.at, std::string::npos);
    Decoded clean;
    Decode(*c.file, &clean);
    // The untouched file has to read without a warning, so that one seen later can only come from
    // the inserted bytes.
    ASSERT_EQ(clean.read, 0u);
    Bytes file = Inserted(*c.file, c.at, stray);
    Bytes ref;
    uint32_t rw = 0, rh = 0, rc = 0;
    std::string messages;
    ASSERT_TRUE(Djpeg(file, &ref, &rw, &rh, &rc, &messages));
    EXPECT_NE(messages.find("extraneous bytes before marker"), std::string::npos) << messages;
    Decoded d;
    Decode(file, &d);
    ASSERT_EQ(d.info, 0u);
    // A warning, with every pixel as the reference decoder and the clean
    // file give it.
    EXPECT_EQ(d.read, uint32_t(FMT_W_DECOMPRESS)) << std::hex << d.read;
    // The ticks must reach 44 for the 45 rows, so the warning did not end the decoding early.
    EXPECT_EQ(d.progress.ticks, h - 1);
    EXPECT_TRUE(d.Pixels() == ref);
    EXPECT_TRUE(d.Pixels() == clean.Pixels());
  }
}

// Cuts files of many coding kinds at twenty places each. Whenever the headers still parse, reading
// must end in the truncation warning or a failure, and never in plain success.
TEST(JpegReference, CutFilesNeverReadAsWhole) {
  if (!HaveCoder()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick (convert) not installed";
  const uint32_t w = 97, h = 61;
  std::string ppm = rstest::TempDir() + "/cut.ppm";
  ASSERT_TRUE(rstest::WriteFile(ppm, ToPnm(TestPicture(w, h, 3), w, h, 3)));
  struct Case {
    const char* what;
    std::string command;
  } cases[] = {
      {"baseline colour", "cjpeg " + Q(ppm) + " >"},
      {"baseline grey", "cjpeg -grayscale " + Q(ppm) + " >"},
      {"progressive colour", "cjpeg -progressive " + Q(ppm) + " >"},
      {"progressive grey", "cjpeg -progressive -grayscale " + Q(ppm) + " >"},
      {"restart every block row", "cjpeg -restart 1 " + Q(ppm) + " >"},
      {"restart every two blocks, 4:4:4", "cjpeg -restart 2B -sample 1x1 " + Q(ppm) + " >"},
      {"arithmetic", "cjpeg -arithmetic " + Q(ppm) + " >"},
      {"optimized 4:2:2", "cjpeg -optimize -sample 2x1 -quality 90 " + Q(ppm) + " >"},
      {"CMYK", "convert " + Q(ppm) + " -colorspace CMYK -quality 85"},
      {"progressive CMYK", "convert " + Q(ppm) + " -colorspace CMYK -interlace Plane"},
  };
  std::vector<std::pair<std::string, Bytes>> files;
  for (const Case& c : cases) {
    std::string command = c.command;
    // The convert commands in the table lack an output, so they get one here: JPEG on standard
    // output, redirected to the path MakeJpeg adds.
    if (command.compare(0, 7, "convert") == 0) command += " jpg:-  >";
    files.emplace_back(c.what, MakeJpeg(command));
    // Besides catching failed commands, this minimum keeps the cut positions below from wrapping
    // under zero, as up to 17 bytes are taken off.
    ASSERT_GT(files.back().second.size(), 200u) << c.what;
  }
  // A comment behind the last scan: the image is complete before the cut,
  // only the end-of-image marker shows that the file is not.
  Bytes comment = {0xFF, 0xFE, 0x00, 0x42};
  // The length 0x42 is 66 and counts itself, and the marker adds two more bytes, giving 68 or 0x44
  // in all, 64 of them text.
  comment.resize(0x44, 'c');
  files.emplace_back("comment after the scan",
                     Inserted(files[0].second, files[0].second.size() - 2, comment));

  for (const auto& [what, file] : files) {
    SCOPED_TRACE(what);
    Decoded whole;
    Decode(file, &whole);
    ASSERT_EQ(whole.info, 0u);
    ASSERT_EQ(whole.read, 0u);
    // Fourteen cuts through the file and six in its last bytes.
    std::vector<size_t> cuts;
    // A file of 3000 bytes is cut at 200, 400 and so on up to 2800, so neither the empty nor the
    // whole file is tried.
    for (size_t k = 1; k <= 14; ++k) cuts.push_back(file.size() * k / 15);
    // Taking off one byte leaves half of the end-of-image marker, two remove just the marker, and
    // more reach into what precedes it. In the file with the added comment, even 17 bytes leave
    // the scan data whole.
    for (size_t back : {1, 2, 3, 5, 9, 17}) cuts.push_back(file.size() - back);
    for (size_t cut : cuts) {
      Decoded d;
      Decode(Bytes(file.begin(), file.begin() + long(cut)), &d);
      if (StatusFailed(d.info)) continue;  // cut inside the headers
      EXPECT_TRUE(d.read == FMT_W_TRUNCATED || StatusFailed(d.read))
          << "cut at " << cut << " of " << file.size() << ": " << std::hex << d.read;
    }
  }
}

}  // namespace
