// The colour quantizer, nearest-palette mapping and Floyd-Steinberg
// dithering; and the quantizer against ImageMagick on a photograph.
#include "rsformats/hostkit/quantize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "plugin.h"
#include "rsformats/hostkit/pam.h"
#include "rsformats/hostkit/raster.h"

namespace rskit {
namespace {

// Grey depends on x alone, so the rows are all alike. w must be at least 2, since the step divides
// by w - 1. At w = 256 column x holds exactly grey x.
std::vector<uint8_t> GreyRamp(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = p[1] = p[2] = uint8_t(x * 255 / (w - 1));
      p[3] = 255;
    }
  return px;
}

// Turns indices back into BGRA so that a mapped page can be compared with its source. Alpha is set
// to 255, so an exact match is possible only for opaque sources, and each index must be below
// pal.size() because nothing checks it here.
std::vector<uint8_t> Expand(const std::vector<uint8_t>& idx, const std::vector<PaletteEntry>& pal) {
  std::vector<uint8_t> out(idx.size() * 4);
  for (size_t i = 0; i < idx.size(); ++i) {
    const PaletteEntry& e = pal[idx[i]];
    out[i * 4] = e.blue, out[i * 4 + 1] = e.green, out[i * 4 + 2] = e.red, out[i * 4 + 3] = 255;
  }
  return out;
}

// PSNR over the three colour channels.
double ColourPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Alpha is left out because Expand writes a constant there, which would raise the score without
  // saying anything about colour. b must be at least as long as a.
  std::vector<uint8_t> x, y;
  for (size_t i = 0; i < a.size(); i += 4)
    for (int k = 0; k < 3; ++k) x.push_back(a[i + k]), y.push_back(b[i + k]);
  return Psnr(x.data(), y.data(), x.size());
}

TEST(Quantize, FewColoursAreKeptExactly) {
  // Four pixels but three distinct colours: the first and third are the same, so a palette of 4
  // would mean duplicates were not merged.
  std::vector<uint8_t> px = {1, 2, 3, 255, 9, 9, 9, 255, 1, 2, 3, 255, 200, 0, 7, 255};
  for (uint32_t n : {3u, 16u, 256u}) {
    std::vector<PaletteEntry> pal = ChoosePalette(px.data(), 4, n);
    ASSERT_EQ(pal.size(), 3u);
    std::vector<uint8_t> idx(4);
    // Dithering is on deliberately: when each colour has an exact entry there is no error to
    // spread, so the result must still equal the source.
    MapToPalette(px.data(), 4, 1, pal.data(), uint32_t(pal.size()), true, idx.data());
    EXPECT_EQ(Expand(idx, pal), px);
  }
  // Asked for fewer colours than there are: never more than asked.
  EXPECT_EQ(ChoosePalette(px.data(), 4, 2).size(), 2u);
  EXPECT_EQ(ChoosePalette(px.data(), 4, 1).size(), 1u);
}

TEST(Quantize, NearestEntryPrefersTheLowestIndexOnTies) {
  // Entries 1 and 2 are identical, so an answer of 1 shows that the lower index wins.
  PaletteEntry pal[3] = {{0, 0, 0, 0}, {10, 10, 10, 0}, {10, 10, 10, 0}};
  // 5 is as far from 0 as from 10 in each channel, so all three entries tie and index 0 wins.
  // Raising one channel to 6 tips the choice to entry 1.
  EXPECT_EQ(NearestEntry(pal, 3, 5, 5, 5), 0u);
  EXPECT_EQ(NearestEntry(pal, 3, 6, 5, 5), 1u);
  EXPECT_EQ(NearestEntry(pal, 3, 255, 255, 255), 1u);
}

TEST(Quantize, MappingMatchesAPlainScan) {
  // Pseudo-random colours against pseudo-random palettes with duplicates:
  // the sorted search must pick what a scan of every entry picks.
  uint32_t seed = 12345;
  // The fixed seed makes each run repeat the same colours. The shift drops the low bits, which
  // have short cycles in a generator that wraps at a power of two.
  auto next = [&seed]() { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (uint32_t count : {1u, 2u, 7u, 256u}) {
    std::vector<PaletteEntry> pal(count);
    // The mask leaves 16 possible greens, so a palette of 256 is certain to contain entries with
    // equal green.
    for (auto& e : pal) e = {uint8_t(next()), uint8_t(next() & 0xF0), uint8_t(next()), 0};
    // The last entry copies the first, so a colour nearest to both must map to 0 and not to count
    // - 1.
    if (count > 2) pal[count - 1] = pal[0];
    std::vector<uint8_t> px(4096 * 4);
    for (auto& v : px) v = uint8_t(next());
    std::vector<uint8_t> idx(4096);
    // Dithering is off because spread error would make a pixel depend on its neighbours, and a
    // scan of its own colour could no longer predict the index.
    MapToPalette(px.data(), 64, 64, pal.data(), count, false, idx.data());
    for (size_t i = 0; i < 4096; ++i)
      ASSERT_EQ(idx[i], NearestEntry(pal.data(), count, px[i * 4], px[i * 4 + 1], px[i * 4 + 2]))
          << count << " entries, pixel " << i;
  }
}

TEST(Quantize, GreyRampToSixteenLevels) {
  std::vector<uint8_t> px = GreyRamp(256, 4);
  std::vector<PaletteEntry> pal = ChoosePalette(px.data(), 1024, 16);
  ASSERT_EQ(pal.size(), 16u);
  std::vector<uint8_t> idx(1024);
  // With 16 greys to a level, an entry in the middle of its group is off by at most 8. The mean
  // square error is then 21.5, or 34.8 dB against a peak of 255.
  MapToPalette(px.data(), 256, 4, pal.data(), 16, false, idx.data());
  // Evenly spaced levels give about 34 dB; a poor choice far less.
  EXPECT_GT(ColourPsnr(Expand(idx, pal), px), 33.5);
}

TEST(Quantize, DitheringKeepsTheMeanOfAFlatArea) {
  std::vector<uint8_t> px(64 * 64 * 4, 0);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 1] = px[i + 2] = 64, px[i + 3] = 255;
  PaletteEntry bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  std::vector<uint8_t> idx(64 * 64);
  MapToPalette(px.data(), 64, 64, bw, 2, false, idx.data());
  size_t white = 0;
  // Indices are 0 or 1, so their sum counts the white pixels.
  for (uint8_t v : idx) white += v;
  EXPECT_EQ(white, 0u);  // 64 is nearer black
  // 64 / 255 of 4096 pixels is about 1028, so the quarter tested below, 1024, is 4 short of the
  // true mean; the tolerance covers that.
  MapToPalette(px.data(), 64, 64, bw, 2, true, idx.data());
  white = 0;
  for (uint8_t v : idx) white += v;
  // A quarter of the pixels white, within a row's worth.
  EXPECT_NEAR(double(white), 64.0 * 64 / 4, 64.0);
}

// Our quantizer and ImageMagick's on the same photograph (ImageMagick's
// built-in rose), undithered and dithered, at 256, 16 and 2 colours.
TEST(Quantize, NoWorseThanImageMagickOnAPhotograph) {
  // system(nullptr) asks whether there is a shell at all, and only then is the shell asked to find
  // convert.
  if (!std::system(nullptr) || std::system("command -v convert >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ImageMagick convert not installed";
  std::string dir = ::testing::TempDir();
  auto run = [](const std::string& cmd) { return std::system(cmd.c_str()); };
  auto load = [](const std::string& path, Raster* r) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    std::string error;
    return ReadPam(data.data(), data.size(), uint64_t(1) << 30, r, &error, nullptr);
  };
  std::string photo = dir + "/rose.pam";
  ASSERT_EQ(run("convert rose: -depth 8 " + photo), 0);
  Raster src;
  ASSERT_TRUE(load(photo, &src));
  std::vector<uint8_t> ref = ToBgra(src);
  for (bool dither : {false, true}) {
    for (uint32_t n : {256u, 16u, 2u}) {
      std::string theirs = dir + "/im.pam";
      // ImageMagick dithers by default, so +dither is needed to turn it off. The output file is
      // overwritten on each turn and must be loaded before the next one.
      ASSERT_EQ(run("convert " + photo + (dither ? "" : " +dither") + " -colors " +
                    std::to_string(n) + " -depth 8 -type TrueColor " + theirs),
                0);
      Raster im;
      ASSERT_TRUE(load(theirs, &im));
      double imPsnr = ColourPsnr(ToBgra(im), ref);
      // Both results are measured against ref, and the palette is chosen from the same pixels. The
      // count is in pixels, hence the division by 4.
      std::vector<PaletteEntry> pal = ChoosePalette(ref.data(), ref.size() / 4, n);
      std::vector<uint8_t> idx(ref.size() / 4);
      MapToPalette(ref.data(), src.width, src.height, pal.data(), uint32_t(pal.size()), dither,
                   idx.data());
      double ours = ColourPsnr(Expand(idx, pal), ref);
      std::printf("rose %ux%u, %3u colours, %s: rsimg %.2f dB, ImageMagick %.2f dB\n", src.width,
                  src.height, n, dither ? "dithered  " : "undithered", ours, imPsnr);
      EXPECT_GE(ours, imPsnr) << n << " colours, dither " << dither;
    }
  }
}

}  // namespace
}  // namespace rskit
