// ICC profile, Exif data and comments through `rsimg convert`: carried into
// a JPEG target, dropped by --strip, and named by -v when the target cannot
// hold them.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"

using namespace e2e;

namespace {

// Builds one JPEG marker segment: 0xFF, the marker code, a big-endian 16-bit length, then the
// payload. The length counts its own two bytes but not the marker, so "a comment" (9 bytes) is
// stored with 00 0B. A payload must be at most 65533 bytes, or the length no longer fits.
std::string Seg(uint8_t code, const std::string& payload) {
  size_t n = payload.size() + 2;
  return std::string{char(0xFF), char(code), char(n >> 8), char(n & 0xFF)} + payload;
}

// The payloads of the segments with this marker before the first scan.
std::vector<std::string> Segments(const std::string& f, uint8_t code) {
  std::vector<std::string> out;
  // Starts after the two-byte SOI marker and steps from segment to segment. Stopping at 0xDA
  // (start of scan) matters because entropy-coded data follows it, which has no length fields to
  // step by.
  for (size_t at = 2; at + 4 <= f.size() && uint8_t(f[at]) == 0xFF && uint8_t(f[at + 1]) != 0xDA;) {
    size_t n = size_t(uint8_t(f[at + 2])) << 8 | uint8_t(f[at + 3]);
    // A length below 2 would make n - 2 wrap round, and one past the end of the file would give a
    // shortened payload. Either ends the walk with what was found so far.
    if (n < 2 || at + 2 + n > f.size()) break;
    if (uint8_t(f[at + 1]) == code) out.push_back(f.substr(at + 4, n - 2));
    at += 2 + n;
  }
  return out;
}

class Metadata : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rstest::TempDir() + "/metadata";
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    // Creation errors go into ec unread; this check decides instead, so a directory that already
    // exists is fine.
    ASSERT_TRUE(std::filesystem::is_directory(dir_)) << dir_;
    std::string base = Slurp(std::string(RS_SOURCE_DIR) + "/fuzz/corpus/jpeg/base.jpg");
    ASSERT_GT(base.size(), 2u);
    // 3000 bytes that run through all 256 values, zeros included, so a profile cut at a NUL or
    // altered in transit would not compare equal.
    for (int i = 0; i < 3000; ++i) profile_ += char(i * 7);
    // One directory entry: Orientation (0x0112), SHORT, 1, value 6.
    tiff_ = std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
    // The explicit length of 14 keeps the embedded NUL: 12 bytes of identifier, then chunk number
    // 1 of 1. The profile fits in a single APP2 segment.
    std::string icc = std::string("ICC_PROFILE\0\x01\x01", 14) + profile_;
    std::string exif = std::string("Exif\0\0", 6) + tiff_;
    // The new segments go straight after the SOI marker, ahead of everything else in the base
    // file. The temporary stream closes at the end of the statement, so the file is complete
    // before rsimg opens it.
    std::ofstream(Out("meta.jpg"), std::ios::binary) << base.substr(0, 2) + Seg(0xE1, exif) +
                                                            Seg(0xE2, icc) +
                                                            Seg(0xFE, "a comment") + base.substr(2);
  }
  std::string Out(const std::string& name) { return dir_ + "/" + name; }
  std::string dir_, profile_, tiff_;
};

TEST_F(Metadata, CarriedIntoJpegAndDroppedByStrip) {
  Result r = Rsimg("convert " + Quote(Out("meta.jpg")) + " " + Quote(Out("out.jpg")));
  ASSERT_EQ(r.code, 0) << r.err;
  std::string out = Slurp(Out("out.jpg"));
  auto app1 = Segments(out, 0xE1), app2 = Segments(out, 0xE2), com = Segments(out, 0xFE);
  ASSERT_EQ(app1.size(), 1u);
  // Turned upright on the way (orientation 6), the Exif data carried says 1.
  std::string upright = tiff_;
  // Offset 18 is the low byte of the little-endian value: 8 bytes of header, 2 of entry count,
  // then 8 of tag, type and count.
  upright[18] = '\x01';
  EXPECT_EQ(app1[0], std::string("Exif\0\0", 6) + upright);
  ASSERT_EQ(app2.size(), 1u);
  EXPECT_EQ(app2[0], std::string("ICC_PROFILE\0\x01\x01", 14) + profile_);
  ASSERT_EQ(com.size(), 1u);
  EXPECT_EQ(com[0], "a comment");

  // Orientation 6 would otherwise turn the pixels, and the result could not match the conversion
  // of the plain base file below.
  r = Rsimg("convert --strip --no-auto-orient " + Quote(Out("meta.jpg")) + " " +
            Quote(Out("strip.jpg")));
  ASSERT_EQ(r.code, 0) << r.err;
  std::string stripped = Slurp(Out("strip.jpg"));
  EXPECT_TRUE(Segments(stripped, 0xE1).empty());
  EXPECT_TRUE(Segments(stripped, 0xE2).empty());
  EXPECT_TRUE(Segments(stripped, 0xFE).empty());
  // Without metadata in the source the file is what a stripped one is.
  r = Rsimg("convert " + Quote(std::string(RS_SOURCE_DIR) + "/fuzz/corpus/jpeg/base.jpg") + " " +
            Quote(Out("plain.jpg")));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Slurp(Out("plain.jpg")), stripped);

  if (rstest::HaveTool("identify")) {
    EXPECT_EQ(
        rstest::Run("identify -format '%c' " + Quote(Out("out.jpg")) + " | grep -qx 'a comment'"),
        0);
    // The icc: prefix makes ImageMagick write only the embedded profile, so it is compared without
    // the 14-byte segment header.
    EXPECT_EQ(rstest::Run("convert " + Quote(Out("out.jpg")) + " " + Quote("icc:" + Out("o.icc"))),
              0);
    EXPECT_EQ(Slurp(Out("o.icc")), profile_);
  }
}

// A page whose Exif orientation says it was taken turned is turned upright
// (as ImageMagick's -auto-orient does), its Exif data then saying 1; every
// orientation against the unturned page turned by ImageMagick, losslessly.
TEST_F(Metadata, AutoOrientTurnsPagesUpright) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  std::string base = Slurp(std::string(RS_SOURCE_DIR) + "/fuzz/corpus/jpeg/base.jpg");
  // The unturned pixels come from rsimg's own decoder, so both sides of each comparison start from
  // the same samples and differ only in who turned them.
  Result r = Rsimg("convert " + Quote(Out("meta.jpg")) + " " + Quote(Out("plain.ppm")) +
                   " --no-auto-orient");
  ASSERT_EQ(r.code, 0) << r.err;
  // Indexed by the Exif orientation; entry 0 is unused and 1 needs no turn. Orientations 5 to 8
  // swap width and height.
  const char* turns[9] = {"",           "",           "-flop",       "-rotate 180", "-flip",
                          "-transpose", "-rotate 90", "-transverse", "-rotate 270"};
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    std::string tiff = tiff_;
    tiff[18] = char(o);
    std::string in = Out("o" + std::to_string(o) + ".jpg");
    std::ofstream(in, std::ios::binary)
        << base.substr(0, 2) + Seg(0xE1, std::string("Exif\0\0", 6) + tiff) + base.substr(2);
    std::string ours = Out("o" + std::to_string(o) + ".ppm");
    std::string theirs = Out("o" + std::to_string(o) + ".im.ppm");
    r = Rsimg("convert " + Quote(in) + " " + Quote(ours));
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(
        rstest::Run("convert " + Quote(Out("plain.ppm")) + " " + turns[o] + " " + Quote(theirs)),
        0);
    Image got, want;
    ASSERT_TRUE(MagickDecode(ours, &got));
    ASSERT_TRUE(MagickDecode(theirs, &want));
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got.bgra == want.bgra);
    // The Exif data carried into a JPEG says upright; --no-auto-orient keeps it.
    std::string jpg = Out("o" + std::to_string(o) + ".out.jpg");
    ASSERT_EQ(Rsimg("convert " + Quote(in) + " " + Quote(jpg)).code, 0);
    // The closing bracket in the searched text marks the end of the number.
    EXPECT_NE(Rsimg("info -v " + Quote(jpg)).out.find("orientation 1)"), std::string::npos);
    // Overwrites the JPEG just examined, so the two info calls must stay between their own
    // conversions.
    ASSERT_EQ(Rsimg("convert --no-auto-orient " + Quote(in) + " " + Quote(jpg)).code, 0);
    EXPECT_NE(Rsimg("info -v " + Quote(jpg)).out.find("orientation " + std::to_string(o) + ")"),
              std::string::npos);
  }
}

TEST_F(Metadata, VerboseNamesWhatTheTargetCannotHold) {
  Result r = Rsimg("convert -v " + Quote(Out("meta.jpg")) + " " + Quote(Out("out.ppm")));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("dropped ICCP: PPM cannot hold it"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dropped EXIF: PPM cannot hold it"), std::string::npos) << r.err;
  r = Rsimg("convert -v " + Quote(Out("meta.jpg")) + " " + Quote(Out("out2.jpg")));
  EXPECT_NE(r.err.find("kept ICCP"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kept EXIF"), std::string::npos) << r.err;
}

TEST_F(Metadata, InfoShowsTheBlocksAndTheOrientation) {
  Result r = Rsimg("info -v " + Quote(Out("meta.jpg")));
  ASSERT_EQ(r.code, 0) << r.err;
  // The sizes shown are those of the bare data: 26 bytes without the six-byte Exif prefix, and
  // 3000 without the ICC segment header.
  EXPECT_NE(r.out.find("(26 bytes, orientation 6)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(3000 bytes)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"a comment\""), std::string::npos) << r.out;
}

}  // namespace
