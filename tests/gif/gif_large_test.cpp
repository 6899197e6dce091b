// Pages at the sizes users have, made at test time: the widest rows the
// format allows and a page above 50 megapixels, written by our writer and by
// netpbm's encoder, decoded by us and by netpbm's giftopnm.
//
// GIF sizes are 16-bit, so a row holds at most 65535 pixels; with one byte
// per pixel that is 65535 bytes, one short of 64 KiB: wider rows cannot be
// stored in the format.
#include <gtest/gtest.h>

#include <sstream>

#include "gif_util.h"

using namespace giftest;

namespace {

// A P5 (grey) or P6 raster as giftopnm writes it; empty on failure.
struct Pnm {
  uint32_t width = 0, height = 0, channels = 0;
  std::string pixels;
};

Pnm Giftopnm(const std::string& gif) {
  Pnm p;
  std::string out;
  if (rstest::Run("giftopnm '" + gif + "' 2>/dev/null", &out) != 0) return p;
  std::istringstream in(out);
  std::string magic;
  uint32_t maxval = 0;
  in >> magic >> p.width >> p.height >> maxval;
  if ((magic != "P5" && magic != "P6") || maxval != 255) return p;
  p.channels = magic == "P5" ? 1 : 3;
  size_t start = size_t(in.tellg()) + 1;
  p.pixels = out.substr(start);
  if (p.pixels.size() != size_t(p.width) * p.height * p.channels) p.pixels.clear();
  return p;
}

// Simple content that still exercises the coder: ramps with a pattern.
std::vector<uint8_t> Pattern(uint32_t width, uint32_t height) {
  std::vector<uint8_t> v(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      v[size_t(y) * width + x] = uint8_t((x >> 5) + (y >> 4) + ((x ^ y) & 16));
  return v;
}

// The file decoded by us and by giftopnm: one page of the given size whose
// indices (a grey ramp palette) are the expected pixels.
void CheckBothDecoders(const std::string& path, uint32_t width, uint32_t height,
                       const std::vector<uint8_t>& expected) {
  SCOPED_TRACE(path);
  Read r;
  ReadGif(rstest::ReadFile(path), &r);
  ASSERT_EQ(r.pageCount, 1u);
  EXPECT_EQ(r.read, 0u);
  ASSERT_EQ(r.Width(), width);
  ASSERT_EQ(r.Height(), height);
  std::vector<uint8_t> ours = r.Indices(0);
  const PaletteEntry* pal = r.pages[0]->info.palette;
  for (uint32_t i = 0; i < r.pages[0]->info.header.biClrUsed; ++i)
    ASSERT_TRUE(pal[i].red == i && pal[i].green == i && pal[i].blue == i) << i;
  Pnm ref = Giftopnm(path);
  ASSERT_EQ(ref.width, width);
  ASSERT_EQ(ref.height, height);
  ASSERT_EQ(ref.channels, 1u);
  ASSERT_EQ(ref.pixels.size(), ours.size());
  EXPECT_TRUE(std::equal(ours.begin(), ours.end(), ref.pixels.begin(),
                         [](uint8_t a, char b) { return a == uint8_t(b); }));
  EXPECT_TRUE(ours == expected);
}

void WriteOurs(const std::string& path, uint32_t width, uint32_t height,
               const std::vector<uint8_t>& pixels) {
  Page p;
  p.width = int32_t(width);
  p.height = int32_t(height);
  p.itype = 9;
  p.pixels = pixels;
  Written w;
  WriteGif({p}, &w);
  ASSERT_EQ(w.write, 0u);
  ASSERT_TRUE(rstest::WriteFile(path, w.bytes));
}

// netpbm's encoder, from a grey raster; interlaced when asked.
void WritePamtogif(const std::string& path, uint32_t width, uint32_t height,
                   const std::vector<uint8_t>& pixels, bool interlaced) {
  std::string pgm = path + ".pgm";
  std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  ASSERT_TRUE(rstest::WriteFile(pgm, bytes));
  ASSERT_EQ(rstest::Run(std::string("pamtogif ") + (interlaced ? "-interlace " : "") + "'" + pgm +
                        "' > '" + path + "' 2>/dev/null"),
            0);
}

bool HaveNetpbm() { return rstest::HaveTool("giftopnm") && rstest::HaveTool("pamtogif"); }

// A page of w by h written by us and by pamtogif (interlaced or not), each
// decoded by our reader and by giftopnm to the pixels that went in.
void CheckOursAndNetpbm(const std::string& name, uint32_t w, uint32_t h, bool interlaced) {
  std::vector<uint8_t> pixels = Pattern(w, h);
  std::string dir = rstest::TempDir();
  WriteOurs(dir + "/" + name + "-ours.gif", w, h, pixels);
  CheckBothDecoders(dir + "/" + name + "-ours.gif", w, h, pixels);
  WritePamtogif(dir + "/" + name + "-netpbm.gif", w, h, pixels, interlaced);
  CheckBothDecoders(dir + "/" + name + "-netpbm.gif", w, h, pixels);
}

TEST(GifLarge, WidestRows) {
  if (!HaveNetpbm()) GTEST_SKIP() << "netpbm not installed";
  CheckOursAndNetpbm("wide", 65535, 11, true);
}

TEST(GifLarge, PageAbove50Megapixels) {
  if (!HaveNetpbm()) GTEST_SKIP() << "netpbm not installed";
  CheckOursAndNetpbm("big", 8192, 6400, false);  // 52 428 800 pixels
}

}  // namespace
