// Page conversion between the six layouts, the read operations and gamma.
#include "rsformats/hostkit/raster.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

namespace rskit {
namespace {

// A 3x2 page of the given layout whose pixels come from one BGRA colour per
// pixel (grey layouts take the blue byte as grey, indexed ones the index).
Raster Make(uint32_t layout, const std::vector<std::array<uint8_t, 4>>& px, uint32_t w = 3) {
  // The row count is px.size() / w, so px must hold whole rows; a remainder would address a row
  // past the end.
  Raster r;
  // EXPECT is used because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(r.Create(layout, w, uint32_t(px.size() / w)));
  for (size_t i = 0; i < px.size(); ++i) {
    uint8_t* row = r.Row(uint32_t(i / w));
    uint32_t x = uint32_t(i % w);
    const auto& c = px[i];
    switch (layout) {
      case LAYOUT_MONO1:
        // The leftmost pixel is the highest bit: x = 0 sets 0x80 and x = 9 sets 0x40 in the second
        // byte. Bits are only set, so this relies on Create handing out zeroed rows.
        if (c[0]) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        break;
      case LAYOUT_INDEXED8:
      case LAYOUT_GRAY8:
        row[x] = c[0];
        break;
      case LAYOUT_GRAYALPHA16:
        row[x * 2] = c[0], row[x * 2 + 1] = c[3];
        break;
      case LAYOUT_BGR24:
        std::memcpy(row + x * 3, c.data(), 3);
        break;
      case LAYOUT_BGRA32:
        std::memcpy(row + x * 4, c.data(), 4);
        break;
    }
  }
  return r;
}

// Goes through ToBgra, so a test can read any layout as blue, green, red, alpha. The whole page is
// converted for each pixel, which is fine at these sizes.
std::array<uint8_t, 4> PixelAt(const Raster& r, uint32_t x, uint32_t y) {
  std::vector<uint8_t> all = ToBgra(r);
  const uint8_t* p = all.data() + (size_t(y) * r.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

Raster Convert(const Raster& src, uint32_t layout, int paletteMode = -1, bool dither = false,
               uint32_t colors = 0, const PaletteEntry* palette = nullptr, bool swap = false) {
  // Stands in when a test gives no palette, so req.palette is never null. It is static so that the
  // pointer does not dangle.
  static PaletteEntry none[256] = {};
  WriteRequest req;
  req.layout = layout;
  req.colors = colors;
  req.palette = palette ? palette : none;
  req.paletteMode = paletteMode;
  req.dither = dither;
  req.swapRedBlue = swap;
  Raster out;
  EXPECT_TRUE(ConvertForWrite(src, req, &out, nullptr));
  return out;
}

TEST(Raster, LumaAndOverWhite) {
  // The arguments are red, green, blue. The three pure colours give 76 + 150 + 29 = 255, which
  // agrees with white giving 255.
  EXPECT_EQ(Luma(255, 0, 0), 76);
  EXPECT_EQ(Luma(0, 255, 0), 150);
  EXPECT_EQ(Luma(0, 0, 255), 29);
  EXPECT_EQ(Luma(255, 255, 255), 255);
  EXPECT_EQ(OverWhite(0, 0), 255);
  EXPECT_EQ(OverWhite(0, 255), 0);
  EXPECT_EQ(OverWhite(0, 128), 127);
  EXPECT_EQ(OverWhite(200, 128), 227);
}

TEST(Raster, ColourToEveryLayout) {
  // Red opaque, green half transparent, blue fully transparent; grey, white, black.
  Raster src = Make(LAYOUT_BGRA32, {{0, 0, 255, 255},
                                    {0, 255, 0, 128},
                                    {255, 0, 0, 0},
                                    {128, 128, 128, 255},
                                    {255, 255, 255, 255},
                                    {0, 0, 0, 255}});
  Raster rgb = Convert(src, LAYOUT_BGR24);
  EXPECT_EQ(PixelAt(rgb, 0, 0), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  // BGR24 has no alpha, so pixels are laid over white: green stays 255 while blue and red rise
  // from 0 to 127. The fully transparent blue pixel becomes plain white.
  EXPECT_EQ(PixelAt(rgb, 1, 0), (std::array<uint8_t, 4>{127, 255, 127, 255}));
  EXPECT_EQ(PixelAt(rgb, 2, 0), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  Raster rgba = Convert(src, LAYOUT_BGRA32);
  // With the layout unchanged the bytes must match exactly, including the colour hidden under
  // alpha 0.
  EXPECT_EQ(rgba.bits, src.bits);
  Raster gray = Convert(src, LAYOUT_GRAY8);
  EXPECT_EQ(gray.Row(0)[0], 76);
  // Grey without alpha is computed after laying the pixel over white, so the expected luma is that
  // of the blended colour.
  EXPECT_EQ(gray.Row(0)[1], Luma(127, 255, 127));
  EXPECT_EQ(gray.Row(0)[2], 255);
  EXPECT_EQ(gray.Row(1)[0], 128);
  EXPECT_EQ(gray.colors, 256u);
  Raster ga = Convert(src, LAYOUT_GRAYALPHA16);
  EXPECT_EQ(ga.Row(0)[0], 76);
  // Each pixel is a grey byte and an alpha byte. Alpha is kept here, so the grey is that of pure
  // green, 150, not of green blended with white.
  EXPECT_EQ(ga.Row(0)[2], 150);  // green, alpha kept
  EXPECT_EQ(ga.Row(0)[3], 128);
  EXPECT_EQ(ga.Row(0)[5], 0);
  // Six distinct colours fit a chosen palette exactly.
  Raster idx = Convert(src, LAYOUT_INDEXED8, 1, false, 256);
  // Compared with the BGR24 page rather than src, because an indexed page has no alpha either and
  // its transparent pixels are also laid over white.
  EXPECT_EQ(ToBgra(idx), ToBgra(rgb));
  // Black and white through the writer's palette.
  PaletteEntry bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  Raster mono = Convert(src, LAYOUT_MONO1, 0, false, 2, bw);
  // The shift drops the five padding bits, leaving three pixels with the leftmost as the highest
  // bit.
  EXPECT_EQ(mono.Row(0)[0] >> 5, 0b011);  // red dark; green over white and transparent light
  // Grey 128 is 127 away from white and 128 from black, so it just counts as light.
  EXPECT_EQ(mono.Row(1)[0] >> 5, 0b110);  // grey 128 and white light, black dark
}

TEST(Raster, EveryLayoutToColourAndBack) {
  // Widening a page to BGRA32 and narrowing it again must lose nothing. Grey survives because the
  // luma of three equal channels is that same value.
  std::vector<std::array<uint8_t, 4>> px = {{0, 0, 0, 255}, {1, 200, 30, 40},   {255, 255, 255, 0},
                                            {9, 9, 9, 9},   {100, 50, 25, 255}, {0, 1, 0, 1}};
  for (uint32_t layout : {LAYOUT_GRAY8, LAYOUT_GRAYALPHA16, LAYOUT_BGR24, LAYOUT_BGRA32}) {
    SCOPED_TRACE(LayoutName(layout));
    Raster src = Make(layout, px);
    Raster wide = Convert(src, LAYOUT_BGRA32);
    Raster back = Convert(wide, layout);
    for (uint32_t y = 0; y < src.height; ++y)
      EXPECT_EQ(0, std::memcmp(back.Row(y), src.Row(y), src.PixelBytes()));
  }
  // Palette pages expand through their palette.
  Raster ind = Make(LAYOUT_INDEXED8, {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 0, 0, 0}}, 3);
  // Entry 0 is left as Create made it; the mono page below does the same and expects its entry 0
  // to read as black.
  ind.palette[1] = {10, 20, 30, 0};
  ind.palette[2] = {200, 100, 50, 0};
  Raster rgb = Convert(ind, LAYOUT_BGR24);
  EXPECT_EQ(PixelAt(rgb, 2, 0), (std::array<uint8_t, 4>{200, 100, 50, 255}));
  Raster mono = Make(LAYOUT_MONO1, {{1, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}}, 3);
  mono.palette[1] = {255, 255, 255, 0};
  Raster g = Convert(mono, LAYOUT_GRAY8);
  EXPECT_EQ(g.Row(0)[0], 255);
  EXPECT_EQ(g.Row(0)[1], 0);
}

TEST(Raster, SwapAfterConversionAndGreyRamp) {
  Raster src = Make(LAYOUT_BGR24, {{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}});
  // The swap comes last, on the converted page: blue 1 and red 3 trade places, and the alpha that
  // BGR24 lacks is filled with 255.
  Raster sw = Convert(src, LAYOUT_BGRA32, -1, false, 0, nullptr, true);
  EXPECT_EQ(sw.Row(0)[0], 3);
  EXPECT_EQ(sw.Row(0)[2], 1);
  EXPECT_EQ(sw.Row(0)[3], 255);
  // A grey page with a 4-level ramp gets ramp indices.
  PaletteEntry ramp[4];
  for (int k = 0; k < 4; ++k) ramp[k] = {uint8_t(k * 85), uint8_t(k * 85), uint8_t(k * 85), 0};
  Raster g = Make(LAYOUT_GRAY8, {{0, 0, 0, 0}, {90, 0, 0, 0}, {250, 0, 0, 0}});
  // The ramp is 0, 85, 170, 255, and the output bytes are indices into it, not greys: 90 is
  // nearest 85 and gives 1, 250 is nearest 255 and gives 3.
  Raster r = Convert(g, LAYOUT_GRAY8, -1, false, 4, ramp);
  EXPECT_EQ(r.Row(0)[0], 0);
  EXPECT_EQ(r.Row(0)[1], 1);
  EXPECT_EQ(r.Row(0)[2], 3);
}

TEST(Raster, ReadOperationsInListOrder) {
  // 10 pixels wide so that 1-bit mirroring crosses a byte.
  Raster mono;
  ASSERT_TRUE(mono.Create(LAYOUT_MONO1, 10, 2));
  // Pixel x moves to 9 - x, so 0 and 1 land on 9 and 8, the top two bits of the second byte.
  // Reversing the bits of both bytes alone would be wrong, as it would move the six padding bits
  // to the front.
  mono.Row(0)[0] = 0xC0;  // pixels 0 and 1
  MirrorRows(mono);
  EXPECT_EQ(mono.Row(0)[0], 0x00);
  EXPECT_EQ(mono.Row(0)[1], 0xC0);  // pixels 8 and 9
  FlipRows(mono);
  EXPECT_EQ(mono.Row(1)[1], 0xC0);
  EXPECT_EQ(mono.Row(0)[1], 0x00);

  Raster r = Make(LAYOUT_BGR24, {{1, 2, 3, 0},
                                 {4, 5, 6, 0},
                                 {7, 8, 9, 0},
                                 {10, 11, 12, 0},
                                 {13, 14, 15, 0},
                                 {16, 17, 18, 0}});
  ImageOp items[3] = {{IMGOP_SWAPRB, 0, {0}}, {IMGOP_ROTATE180, 0, {0}}, {IMGOP_MIRROR, 0, {0}}};
  ImageOpList ops = {items, 3, 3};
  std::vector<std::string> applied;
  ApplyReadOps(r, ops, true, &applied);
  // Swap, then rotate (flip + mirror), then mirror back: a pure flip.
  EXPECT_EQ(applied, (std::vector<std::string>{"swaprb", "rotate180", "mirror"}));
  // The old second row comes first, with blue and red exchanged in each pixel: 10, 11, 12 becomes
  // 12, 11, 10. The pixels would look the same if the swap came later, so the order is checked
  // through the applied names.
  const uint8_t want0[] = {12, 11, 10, 15, 14, 13, 18, 17, 16};
  EXPECT_EQ(0, std::memcmp(r.Row(0), want0, 9));
}

TEST(Raster, Gamma) {
  uint8_t t[256];
  // The table raises v / 255 to the power 1 / gamma, so a gamma above 1 brightens and one below 1
  // darkens, while 0 and 255 stay put.
  GammaTable(2.0, t);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[255], 255);
  EXPECT_EQ(t[64], 128);  // 255 * sqrt(64 / 255) = 127.75
  GammaTable(0.5, t);
  EXPECT_EQ(t[128], 64);  // 255 * (128 / 255)^2 = 64.25
  // A gamma of zero or NaN has no usable exponent, so the table must map each value to itself.
  GammaTable(0.0, t);
  EXPECT_EQ(t[77], 77);
  GammaTable(std::nan(""), t);
  EXPECT_EQ(t[77], 77);

  Raster r = Make(LAYOUT_BGRA32, {{64, 64, 64, 64}, {0, 0, 0, 0}, {255, 255, 255, 255}});
  ImageOp g = {IMGOP_GAMMA, 0, {0}};
  g.value.d = 2.0;
  ImageOpList ops = {&g, 1, 1};
  // The copy has its own pixels, so the run that skips gamma and the run that applies it start
  // from the same page.
  Raster skipped = r;
  std::vector<std::string> applied;
  // With false the gamma step leaves the pixels alone but is still reported in the applied list.
  // The later call shows that this list may be null.
  ApplyReadOps(skipped, ops, false, &applied);
  EXPECT_EQ(skipped.bits, r.bits);
  EXPECT_EQ(applied[0], "gamma 2 not applied");
  ApplyReadOps(r, ops, true, nullptr);
  EXPECT_EQ(r.Row(0)[0], 128);
  EXPECT_EQ(r.Row(0)[3], 64);  // alpha untouched

  Raster ind = Make(LAYOUT_INDEXED8, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  ind.palette[0] = {64, 64, 64, 0};
  // On an indexed page the bytes are indices, so gamma has to change the palette entries instead.
  ApplyReadOps(ind, ops, true, nullptr);
  EXPECT_EQ(ind.palette[0].red, 128);
}

TEST(Raster, RefusesSizesThatDoNotFit) {
  Raster r;
  EXPECT_FALSE(r.Create(LAYOUT_BGRA32, 0, 5));
  EXPECT_FALSE(r.Create(7, 5, 5));
  // This would need almost 2^64 bytes, just within a 64-bit count, so the size has to be refused
  // even where the multiplication does not wrap.
  EXPECT_FALSE(r.Create(LAYOUT_BGRA32, 0x7FFFFFFF, 0x7FFFFFFF));
}

TEST(Raster, SwapRedBlueInPlaceOfEveryWidth) {
  for (uint32_t layout : {LAYOUT_BGR24, LAYOUT_BGRA32})
    for (uint32_t w : {1u, 5u, 15u, 16u, 17u, 37u, 100u}) {
      SCOPED_TRACE(std::string(LayoutName(layout)) + " " + std::to_string(w));
      Raster r;
      ASSERT_TRUE(r.Create(layout, w, 3));
      // The fill covers padding as well as pixels, and the final comparison takes in the whole
      // store, so a swap that ran into the padding would show. Bytes two apart always differ here,
      // so a missed swap shows too.
      for (size_t i = 0; i < r.bits.size(); ++i) r.bits.data()[i] = uint8_t(i * 13 + 1);
      Raster want = r;
      const uint32_t n = LayoutBits(layout) / 8;
      for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < w; ++x) std::swap(want.Row(y)[x * n], want.Row(y)[x * n + 2]);
      SwapRedBlue(r);
      EXPECT_EQ(r.bits, want.bits);
    }
}

TEST(Raster, StoresOfEverySizeAreZeroedCopiedAndMoved) {
  // Below and above the size that gets a mapping of its own (8 MiB).
  for (size_t n : {size_t(1), size_t(4097), size_t(8) << 20, (size_t(9) << 20) + 13}) {
    SCOPED_TRACE(n);
    PixelStore a;
    a.Allocate(n);
    ASSERT_EQ(a.size(), n);
    size_t nonzero = 0;
    // A step just under 4096 touches each 4 KiB page at a shifting offset without reading every
    // byte. The last byte is checked separately, since the steps may miss it.
    for (size_t i = 0; i < n; i += 4093) nonzero += a.data()[i] != 0;
    EXPECT_EQ(nonzero + (a.data()[n - 1] != 0), 0u);
    // Marks at both ends let the copy, the move and the fresh allocation below be told apart from
    // zeroed memory.
    a.data()[0] = 1, a.data()[n - 1] = 2;
    PixelStore b = a;
    EXPECT_TRUE(b == a);
    EXPECT_NE(b.data(), a.data());
    PixelStore c = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(c == b);
    // A store that was moved from must be empty yet still usable as the target of an assignment.
    a = std::move(c);
    EXPECT_EQ(a.data()[n - 1], 2);
    a.Allocate(n);  // again: fresh zeros in place of the old block
    EXPECT_EQ(a.data()[0], 0);
    EXPECT_EQ(a.data()[n - 1], 0);
  }
}

}  // namespace
}  // namespace rskit
