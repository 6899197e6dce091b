// TGA through the rsimg command line against ImageMagick: files ImageMagick
// writes decode with `rsimg decode` to ImageMagick's pixels, and every file
// `rsimg convert` writes decodes in ImageMagick to the pixels that went in.
#include <gtest/gtest.h>

#include "e2e_support.h"

using namespace e2e;

namespace {

class E2eTga : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick (convert) not installed";
    if (!Writable("TGA")) GTEST_SKIP() << "TGA is not built";
    dir_ = rstest::TempDir();
  }
  std::string dir_;
};

// How our pixels relate to the reference's.
enum Rule {
  kSame,
  // 5-bit channels: both sides widen them to 8 bits, ImageMagick by rounding
  // v * 255 / 31 and rsimg by repeating the top bits, so the 5-bit values
  // must agree; alpha exactly.
  kFiveBit,
  // Attribute bits 0 in the descriptor: the fourth byte of a 32-bit pixel is
  // not alpha and the page is opaque. ImageMagick takes it as alpha anyway.
  kNoAlphaBits,
};

bool SameBy(Rule rule, int k, int got, int want) {
  switch (rule) {
    case kFiveBit:
      return k == 3 ? got == want : (got >> 3) == (want >> 3);
    case kNoAlphaBits:
      return k == 3 ? got == 255 : got == want;
    default:
      return got == want;
  }
}

TEST_F(E2eTga, ImageMagickFilesDecodeAsImageMagickDecodesThem) {
  enum Patch { kAsWritten, kDepth15, kClearAlphaBits };
  struct Case {
    const char* sample;
    const char* options;
    Patch patch;
    uint8_t imageType, depth;
    bool topLeft;
    Rule rule;
  } cases[] = {
      {"scene.pam", "", kAsWritten, 2, 24, false, kSame},
      {"scene.pam", "-compress RLE", kAsWritten, 10, 24, false, kSame},
      {"scene.pam", "-orient TopLeft", kAsWritten, 2, 24, true, kSame},
      {"wheel.pam", "", kAsWritten, 2, 32, false, kSame},
      {"wheel.pam", "-compress RLE -orient TopLeft", kAsWritten, 10, 32, true, kSame},
      {"ramp.pam", "", kAsWritten, 3, 8, false, kSame},
      {"ramp.pam", "-compress RLE -orient TopLeft", kAsWritten, 11, 8, true, kSame},
      {"scene.pam", "-type Palette", kAsWritten, 1, 8, false, kSame},
      {"scene.pam", "-type Palette -compress RLE -orient TopLeft", kAsWritten, 9, 8, true, kSame},
      {"scene.pam", "-depth 5", kAsWritten, 2, 16, false, kFiveBit},
      {"scene.pam", "-depth 5 -compress RLE -orient TopLeft", kAsWritten, 10, 16, true, kFiveBit},
      {"wheel.pam", "-depth 5", kAsWritten, 2, 16, false, kFiveBit},  // one alpha bit
      {"wheel.pam", "-depth 5 -compress RLE", kAsWritten, 10, 16, false, kFiveBit},
      // ImageMagick writes no 15-bit files; its 16-bit file without alpha
      // bits relabelled as 15-bit holds the same pixels.
      {"scene.pam", "-depth 5", kDepth15, 2, 15, false, kFiveBit},
      {"scene.pam", "-depth 5 -compress RLE -orient TopLeft", kDepth15, 10, 15, true, kFiveBit},
      {"wheel.pam", "-orient TopLeft", kClearAlphaBits, 2, 32, true, kNoAlphaBits},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sample) + " " + c.options + " patch " + std::to_string(c.patch));
    std::string tga = dir_ + "/im" + std::to_string(n++) + ".tga";
    ASSERT_EQ(rstest::Run("convert " + Sample(c.sample) + " " + c.options + " " + tga), 0);
    std::vector<uint8_t> bytes = rstest::ReadFile(tga);
    ASSERT_GE(bytes.size(), 18u);
    if (c.patch == kDepth15) bytes[16] = 15;
    if (c.patch == kClearAlphaBits) bytes[17] &= 0xF0;
    ASSERT_TRUE(rstest::WriteFile(tga, bytes));
    // The file is of the kind the case is about.
    ASSERT_EQ(bytes[2], c.imageType);
    ASSERT_EQ(bytes[16], c.depth);
    ASSERT_EQ((bytes[17] & 0x20) != 0, c.topLeft);
    Image ours, ref;
    ASSERT_TRUE(RsimgDecode(tga, &ours));
    ASSERT_TRUE(MagickDecode(tga, &ref));
    EXPECT_EQ(CountDiffs(ours, ref,
                         [&](int k, int got, int want) { return SameBy(c.rule, k, got, want); }),
              0u);
  }
}

TEST_F(E2eTga, RsimgFilesDecodeInImageMagickToThePixelsThatWentIn) {
  // A colour image of fewer than 256 colours goes through the indexed type
  // unchanged.
  std::string few = dir_ + "/few.pam";
  ASSERT_EQ(rstest::Run("convert " + Sample("scene.pam") + " -colors 100 +dither pam:" + few), 0);
  enum Expect {
    kInput,
    kFiveBitInput,  // 5-bit channels
    // 16-bit with alpha: 5-bit channels and one alpha bit, set for alpha
    // above 127.
    kFiveBitOneAlphaBit,
    kOverWhite,  // a 24-bit type: rsimg composites the alpha over white
  };
  struct Case {
    std::string input;
    const char* params;
    uint8_t imageType, depth;
    Expect expect;
    bool pipe = false;  // through standard input and output
  } cases[] = {
      {few, "-p ITYP=9 -p DITH=0", 1, 8, kInput},
      {few, "-p ITYP=9 -p DITH=0 -p COMP=32773", 9, 8, kInput},
      {Sample("ramp.pam"), "-p ITYP=10", 3, 8, kInput},
      {Sample("ramp.pam"), "-p ITYP=10 -p COMP=32773", 11, 8, kInput},
      {Sample("scene.pam"), "-p ITYP=16", 2, 24, kInput},
      {Sample("scene.pam"), "-p ITYP=16 -p COMP=32773", 10, 24, kInput, true},
      {Sample("scene.pam"), "-p ITYP=19", 2, 15, kFiveBitInput},
      {Sample("scene.pam"), "-p ITYP=19 -p COMP=32773", 10, 15, kFiveBitInput},
      {Sample("wheel.pam"), "-p ITYP=21", 2, 32, kInput},
      {Sample("wheel.pam"), "-p ITYP=21 -p COMP=32773", 10, 32, kInput, true},
      {Sample("wheel.pam"), "-p ITYP=24", 2, 16, kFiveBitOneAlphaBit},
      {Sample("wheel.pam"), "-p ITYP=24 -p COMP=32773", 10, 16, kFiveBitOneAlphaBit},
      {Sample("wheel.pam"), "-p ITYP=16 -p COMP=32773", 10, 24, kOverWhite},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.params + (c.pipe ? " (pipe)" : ""));
    std::string tga = dir_ + "/ours" + std::to_string(n++) + ".tga";
    Result r = c.pipe ? Rsimg(std::string("convert - - --to TGA ") + c.params, c.input, tga)
                      : Rsimg("convert " + c.input + " " + tga + " " + c.params);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<uint8_t> bytes = rstest::ReadFile(tga);
    ASSERT_GE(bytes.size(), 18u);
    ASSERT_EQ(bytes[2], c.imageType);
    ASSERT_EQ(bytes[16], c.depth);
    Image in, ref;
    ASSERT_TRUE(LoadPam(c.input, &in));
    ASSERT_TRUE(MagickDecode(tga, &ref));
    size_t diffs = 0;
    switch (c.expect) {
      case kInput:
        diffs = CountDiffs(ref, in, Exact);
        break;
      case kFiveBitInput:
        diffs = CountDiffs(ref, in, [](int k, int got, int want) {
          return k == 3 ? got == want : (got >> 3) == (want >> 3);
        });
        break;
      case kFiveBitOneAlphaBit:
        diffs = CountDiffs(ref, in, [](int k, int got, int want) {
          return k == 3 ? got == (want > 127 ? 255 : 0) : (got >> 3) == (want >> 3);
        });
        break;
      case kOverWhite: {
        Image flat = in;
        for (size_t i = 0; i < flat.bgra.size(); i += 4) {
          for (int k = 0; k < 3; ++k)
            flat.bgra[i + k] = rskit::OverWhite(in.bgra[i + k], in.bgra[i + 3]);
          flat.bgra[i + 3] = 255;
        }
        diffs = CountDiffs(ref, flat, Exact);
        break;
      }
    }
    EXPECT_EQ(diffs, 0u);
  }
}

}  // namespace
