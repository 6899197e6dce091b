// The ICO reader against ImageMagick: icons ImageMagick writes, and icons
// built here in every depth, decode to the pixels ImageMagick decodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ico_util.h"

using namespace icotest;
using rstest::TestPage;

namespace {

std::string Q(const std::string& s) { return "'" + s + "'"; }

bool HaveImageMagick() { return rstest::HaveTool("convert") && rstest::HaveTool("identify"); }

// ImageMagick's decode of one entry as 8-bit RGBA, top row first.
bool ReferenceRgba(const std::string& path, uint32_t page, uint32_t* w, uint32_t* h, Bytes* rgba) {
  const std::string in = Q(path + "[" + std::to_string(page) + "]");
  std::string dims;
  if (rstest::Run("identify -format '%w %h' " + in + " 2>/dev/null", &dims) != 0) return false;
  if (std::sscanf(dims.c_str(), "%u %u", w, h) != 2) return false;
  std::string raw = rstest::TempDir() + "/reference.rgba";
  if (rstest::Run("convert " + in + " -depth 8 -alpha on rgba:" + Q(raw) + " 2>/dev/null") != 0)
    return false;
  *rgba = rstest::ReadFile(raw);
  return rgba->size() == size_t(*w) * *h * 4;
}

// Decodes every page here and compares with ImageMagick. Pixels ImageMagick
// shows fully transparent are compared by alpha only: their colour is of
// no consequence.
void CompareWithImageMagick(const std::string& path, const std::string& what,
                            uint32_t expectPages) {
  Bytes bytes = rstest::ReadFile(path);
  Reader r(bytes);
  ASSERT_EQ(r.Open(), 0u) << what;
  ASSERT_EQ(r.pages, expectPages) << what;
  for (uint32_t page = 0; page < r.pages; ++page) {
    TestPage p;
    ASSERT_EQ(r.Read(page, &p), 0u) << what << " page " << page;
    uint32_t w = 0, h = 0;
    Bytes ref;
    ASSERT_TRUE(ReferenceRgba(path, page, &w, &h, &ref)) << what << " page " << page;
    ASSERT_EQ(p.fb.Width(), w) << what;
    ASSERT_EQ(p.fb.Height(), h) << what;
    size_t bad = 0;
    std::string first;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* got = p.fb.Row(y) + 4 * x;
        const uint8_t* want = &ref[(size_t(y) * w + x) * 4];
        bool same = got[3] == want[3] &&
                    (want[3] == 0 || (got[0] == want[2] && got[1] == want[1] && got[2] == want[0]));
        if (!same && bad++ == 0)
          first = std::to_string(x) + "," + std::to_string(y) + " got bgra " +
                  std::to_string(got[0]) + " " + std::to_string(got[1]) + " " +
                  std::to_string(got[2]) + " " + std::to_string(got[3]) + " want rgba " +
                  std::to_string(want[0]) + " " + std::to_string(want[1]) + " " +
                  std::to_string(want[2]) + " " + std::to_string(want[3]);
      }
    EXPECT_EQ(bad, 0u) << what << " page " << page << ": first at " << first;
  }
}

TEST(IcoReference, ImageMagickIconsDecodeAlike) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick (convert, identify) not installed";
  const std::string dir = rstest::TempDir();
  const std::string src = dir + "/source.png";
  ASSERT_EQ(rstest::Run("convert -size 53x41 -seed 5 plasma:fractal \\( -size 53x41 gradient: "
                        "-rotate 90 -resize 53x41! \\) -alpha off -compose copy_opacity "
                        "-composite " +
                        Q(src) + " 2>/dev/null"),
            0);
  struct Case {
    const char* name;
    const char* options;
    uint32_t pages;
  };
  // Sizes below 256 are stored as bitmaps; palette images with up to 2, 16
  // and 256 colours as 1, 4 and 8 bits with a mask for the transparent ones.
  const Case cases[] = {
      {"alpha-16-32-48", "-define icon:auto-resize=16,32,48", 3},
      // 256x256 entries are written as PNG streams (8 bits a sample here: the
      // reduction of 16-bit samples is the PNG reader's, not ImageMagick's).
      {"png-256-and-bitmap-32", "-depth 8 -define icon:auto-resize=256,32", 2},
      {"odd-size-alpha", "-resize 21x13!", 1},
      {"2-colours", "-resize 19x11! -alpha off -colors 2 -type palette", 1},
      {"16-colours", "-resize 19x11! -alpha off -colors 16 -type palette", 1},
      {"256-colours", "-resize 40x30! -alpha off -colors 200 -type palette", 1},
      {"16-colours-transparent",
       "-resize 19x11! -channel A -threshold 50% +channel -colors 15 -type PaletteAlpha", 1},
  };
  for (const Case& c : cases) {
    const std::string out = dir + "/" + c.name + ".ico";
    ASSERT_EQ(rstest::Run("convert " + Q(src) + " " + c.options + " " + Q(out) + " 2>/dev/null"), 0)
        << c.name;
    CompareWithImageMagick(out, c.name, c.pages);
  }
}

TEST(IcoReference, IconsOfEveryDepthDecodeAsImageMagickDoes) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick (convert, identify) not installed";
  const std::string dir = rstest::TempDir();
  // ImageMagick refuses 16-bit icons; that depth is checked against the
  // 5-5-5 expansion in the reader tests.
  // 256 x 256, the largest entry (size bytes 0), as bitmaps too.
  for (int32_t size : {0, 256})
    for (uint16_t bits : {1, 4, 8, 24, 32}) {
      Image im = size ? MakeImage(bits, size, size, bits) : MakeImage(bits, 23, 9, bits);
      if (bits == 32)  // an alpha channel that agrees with the mask
        for (size_t i = 0; i < im.values.size(); ++i)
          if (im.mask[i]) im.values[i] &= 0x00FFFFFF;
      const std::string name = std::to_string(bits) + " bits " + std::to_string(im.width);
      const std::string path = dir + "/depth" + std::to_string(bits) + ".ico";
      ASSERT_TRUE(rstest::WriteFile(path, BuildIco({im})));
      CompareWithImageMagick(path, name, 1);
    }
}

}  // namespace
