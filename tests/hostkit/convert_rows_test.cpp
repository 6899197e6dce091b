// The conversion for writers row by row (RowConverter): every source layout
// into every target the writers ask for gives the rows of the whole-page
// conversion through 32-bit colour (composite, luma, choose a palette, map
// with or without dithering, swap), byte for byte, whichever shortcut it
// takes; pages already in the target layout pass unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rsformats/hostkit/quantize.h"
#include "rsformats/hostkit/raster.h"

namespace rskit {
namespace {

// The conversion done on the whole page at once, through 32-bit colour.
Raster Reference(const Raster& src, const WriteRequest& req) {
  Raster out;
  EXPECT_TRUE(out.Create(req.layout, src.width, src.height));
  const uint32_t w = src.width, h = src.height;
  std::vector<uint8_t> px = ToBgra(src);
  if (LayoutHasAlpha(src.layout) && !LayoutHasAlpha(req.layout))
    for (size_t i = 0; i < px.size(); i += 4) {
      for (int k = 0; k < 3; ++k) px[i + k] = OverWhite(px[i + k], px[i + 3]);
      px[i + 3] = 255;
    }
  auto pack = [&](const std::vector<uint8_t>& idx) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t v = idx[size_t(y) * w + x];
        if (req.layout == LAYOUT_MONO1) {
          if (v) out.Row(y)[x >> 3] |= uint8_t(0x80 >> (x & 7));
        } else {
          out.Row(y)[x] = v;
        }
      }
  };
  switch (req.layout) {
    case LAYOUT_BGRA32:
    case LAYOUT_BGR24: {
      uint32_t n = req.layout == LAYOUT_BGRA32 ? 4 : 3;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          uint8_t* o = out.Row(y) + size_t(x) * n;
          std::memcpy(o, &px[(size_t(y) * w + x) * 4], n);
          if (req.swapRedBlue) std::swap(o[0], o[2]);
        }
      break;
    }
    case LAYOUT_GRAYALPHA16:
    case LAYOUT_GRAY8: {
      for (size_t i = 0; i < px.size(); i += 4)
        px[i] = px[i + 1] = px[i + 2] = Luma(px[i + 2], px[i + 1], px[i]);
      if (req.layout == LAYOUT_GRAY8 && req.colors >= 1 && req.colors < 256) {
        std::vector<uint8_t> idx(size_t(w) * h);
        MapToPalette(px.data(), w, h, req.palette, req.colors, req.dither, idx.data());
        pack(idx);
        std::memcpy(out.palette, req.palette, sizeof(PaletteEntry) * req.colors);
        out.colors = req.colors;
        break;
      }
      uint32_t n = req.layout == LAYOUT_GRAY8 ? 1 : 2;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          out.Row(y)[x * n] = px[(size_t(y) * w + x) * 4];
          if (n == 2) out.Row(y)[x * 2 + 1] = px[(size_t(y) * w + x) * 4 + 3];
        }
      for (uint32_t i = 0; i < 256; ++i) out.palette[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
      out.colors = 256;
      break;
    }
    default: {
      uint32_t max = req.layout == LAYOUT_MONO1 ? 2 : 256;
      uint32_t n = req.colors >= 1 && req.colors <= max ? req.colors : max;
      PaletteEntry pal[256] = {};
      uint32_t used = n;
      if (req.paletteMode == 0) {
        std::memcpy(pal, req.palette, sizeof(PaletteEntry) * n);
      } else {
        std::vector<PaletteEntry> chosen = ChoosePalette(px.data(), px.size() / 4, n);
        used = uint32_t(chosen.size());
        std::copy(chosen.begin(), chosen.end(), pal);
      }
      std::vector<uint8_t> idx(size_t(w) * h);
      MapToPalette(px.data(), w, h, pal, used, req.dither, idx.data());
      pack(idx);
      std::memcpy(out.palette, pal, sizeof pal);
      out.colors = n;
      break;
    }
  }
  return out;
}

uint32_t g_seed = 1;
uint8_t Next() { return uint8_t((g_seed = g_seed * 1103515245u + 12345u) >> 16); }

// A page of pseudo-random pixels; palette layouts get `levels` distinct
// values of a palette whose colours are given or random; garbage in the row
// padding, which no conversion may pass on.
Raster Page(uint32_t layout, uint32_t w, uint32_t h, uint32_t levels = 256,
            const PaletteEntry* palette = nullptr) {
  Raster r;
  EXPECT_TRUE(r.Create(layout, w, h));
  for (uint32_t i = 0; i < 256; ++i)
    r.palette[i] = palette && i < levels ? palette[i] : PaletteEntry{Next(), Next(), Next(), 0};
  r.colors = layout == LAYOUT_MONO1 ? 2 : levels;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = r.Row(y);
    for (size_t i = 0; i < r.stride; ++i) row[i] = Next();
    if (layout == LAYOUT_INDEXED8 || layout == LAYOUT_GRAY8)
      for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t(row[x] % levels);
  }
  return r;
}

// The rows of the converter, the whole page it fills, and its palette against
// the reference.
void ExpectSameAsReference(const Raster& src, const WriteRequest& req, const std::string& what) {
  SCOPED_TRACE(what);
  Raster want = Reference(src, req);
  RowConverter rows;
  std::vector<std::string> notes;
  ASSERT_TRUE(rows.Start(src, req, &notes));
  ASSERT_EQ(rows.RowBytes(), want.PixelBytes());
  std::vector<uint8_t> row(rows.RowBytes() + 1, 0xAA);
  for (uint32_t y = 0; y < src.height; ++y) {
    ASSERT_TRUE(rows.NextRow(row.data()));
    ASSERT_EQ(0, std::memcmp(row.data(), want.Row(y), want.PixelBytes())) << "row " << y;
    ASSERT_EQ(row.back(), 0xAA) << "wrote past the row";
  }
  EXPECT_FALSE(rows.NextRow(row.data()));
  EXPECT_EQ(0, std::memcmp(rows.Palette(), want.palette, sizeof want.palette));
  EXPECT_EQ(rows.Colors(), want.colors);
  Raster whole;
  ASSERT_TRUE(ConvertForWrite(src, req, &whole, nullptr));
  EXPECT_EQ(whole.bits, want.bits);  // padding included
  EXPECT_TRUE(PaddingIsClear(whole));
}

TEST(ConvertRows, EveryLayoutToEveryTargetAsTheWholePage) {
  static const uint32_t kLayouts[] = {LAYOUT_MONO1,       LAYOUT_INDEXED8, LAYOUT_GRAY8,
                                      LAYOUT_GRAYALPHA16, LAYOUT_BGR24,    LAYOUT_BGRA32};
  PaletteEntry bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  PaletteEntry ramp[16];
  for (uint32_t k = 0; k < 16; ++k)
    ramp[k] = {uint8_t(k * 17), uint8_t(k * 17), uint8_t(k * 17), 0};
  struct Target {
    const char* name;
    uint32_t layout;
    int paletteMode;
    uint32_t colors;
    const PaletteEntry* palette;
    bool swap;
  };
  const Target targets[] = {
      {"BGR24", LAYOUT_BGR24, -1, 0, nullptr, false},
      {"BGR24 swapped", LAYOUT_BGR24, -1, 0, nullptr, true},
      {"BGRA32", LAYOUT_BGRA32, -1, 0, nullptr, false},
      {"BGRA32 swapped", LAYOUT_BGRA32, -1, 0, nullptr, true},
      {"GRAY8", LAYOUT_GRAY8, -1, 256, nullptr, false},
      {"GRAY8 16-level ramp", LAYOUT_GRAY8, -1, 16, ramp, false},
      {"GRAYALPHA16", LAYOUT_GRAYALPHA16, -1, 256, nullptr, false},
      {"MONO1 black and white", LAYOUT_MONO1, 0, 2, bw, false},
      {"INDEXED8 16-level ramp", LAYOUT_INDEXED8, 0, 16, ramp, false},
      {"INDEXED8 chosen 256", LAYOUT_INDEXED8, 1, 256, nullptr, false},
      {"INDEXED8 chosen 4", LAYOUT_INDEXED8, 1, 4, nullptr, false},
      {"MONO1 chosen", LAYOUT_MONO1, 1, 2, nullptr, false},
  };
  for (uint32_t layout : kLayouts)
    for (const Target& t : targets)
      for (bool dither : {false, true}) {
        WriteRequest req;
        req.layout = t.layout;
        req.paletteMode = t.paletteMode;
        req.colors = t.colors;
        static const PaletteEntry none[256] = {};
        req.palette = t.palette ? t.palette : none;
        req.dither = dither;
        req.swapRedBlue = t.swap;
        std::string what =
            std::string(LayoutName(layout)) + " to " + t.name + (dither ? " dithered" : "");
        // A row of one pixel as well: the wide stores some conversions
        // use leave its last pixel to a narrow one.
        for (uint32_t width : {37u, 1u}) {
          const std::string at = what + ", width " + std::to_string(width);
          ExpectSameAsReference(Page(layout, width, 9), req, at);
          // A few levels: palette and grey pages that fit a small palette.
          if (layout == LAYOUT_INDEXED8 || layout == LAYOUT_GRAY8)
            ExpectSameAsReference(Page(layout, width, 9, 3), req, at + ", three levels");
        }
      }
}

TEST(ConvertRows, PagesOfTheWritersColoursMapIndexByIndex) {
  PaletteEntry bw[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  PaletteEntry wb[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
  WriteRequest req;
  req.layout = LAYOUT_MONO1;
  req.paletteMode = 0;
  req.colors = 2;
  req.palette = bw;
  req.dither = true;
  // A bi-level page in the writer's own order passes unchanged, in the
  // other order it is inverted; the bits past the last pixel come out clear.
  for (const PaletteEntry* pal : {bw, wb}) {
    Raster page = Page(LAYOUT_MONO1, 29, 7, 2, pal);
    RowConverter rows;
    ASSERT_TRUE(rows.Start(page, req, nullptr));
    EXPECT_EQ(rows.Unchanged(), pal == bw);
    std::vector<uint8_t> row(rows.RowBytes());
    for (uint32_t y = 0; y < page.height; ++y) {
      ASSERT_TRUE(rows.NextRow(row.data()));
      for (size_t i = 0; i < row.size(); ++i) {
        uint8_t keep = i + 1 < row.size() ? 0xFF : uint8_t(0xFF00 >> (29 % 8));
        uint8_t want = uint8_t((pal == bw ? page.Row(y)[i] : ~page.Row(y)[i]) & keep);
        ASSERT_EQ(row[i], want) << "row " << y << " byte " << i;
      }
    }
    ExpectSameAsReference(page, req, pal == bw ? "same order" : "reversed");
  }
  // A palette page with one colour the writer's palette lacks is mapped and
  // dithered like any colour page.
  PaletteEntry four[4] = {{0, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 255, 0}, {9, 9, 9, 0}};
  Raster page = Page(LAYOUT_INDEXED8, 31, 5, 4, four);
  WriteRequest ind = req;
  ind.layout = LAYOUT_INDEXED8;
  ind.colors = 3;
  ind.palette = four;
  ExpectSameAsReference(page, ind, "one colour missing");
}

TEST(ConvertRows, PagesInTheTargetLayoutPassUnchanged) {
  struct Case {
    uint32_t layout;
    bool swap;
    uint32_t colors;
    bool unchanged;
  };
  const Case cases[] = {{LAYOUT_BGR24, false, 0, true},       {LAYOUT_BGR24, true, 0, false},
                        {LAYOUT_BGRA32, false, 0, true},      {LAYOUT_GRAY8, false, 256, true},
                        {LAYOUT_GRAYALPHA16, false, 0, true}, {LAYOUT_GRAY8, false, 4, false}};
  PaletteEntry ramp[4];
  for (uint32_t k = 0; k < 4; ++k) ramp[k] = {uint8_t(k * 85), uint8_t(k * 85), uint8_t(k * 85), 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(LayoutName(c.layout)) + (c.swap ? " swapped" : "") + " " +
                 std::to_string(c.colors) + " colours");
    Raster page = Page(c.layout, 5, 3);
    WriteRequest req;
    req.layout = c.layout;
    req.swapRedBlue = c.swap;
    req.colors = c.colors;
    req.palette = ramp;
    RowConverter rows;
    ASSERT_TRUE(rows.Start(page, req, nullptr));
    EXPECT_EQ(rows.Unchanged(), c.unchanged);
  }
  // Padding: what a frame-buffer writer would see past the pixels.
  Raster page = Page(LAYOUT_BGR24, 5, 3);
  EXPECT_FALSE(PaddingIsClear(page));
  for (uint32_t y = 0; y < page.height; ++y)
    std::memset(page.Row(y) + page.PixelBytes(), 0, page.stride - page.PixelBytes());
  EXPECT_TRUE(PaddingIsClear(page));
  Raster mono;
  ASSERT_TRUE(mono.Create(LAYOUT_MONO1, 3, 1));
  mono.Row(0)[0] = 0xE0;
  EXPECT_TRUE(PaddingIsClear(mono));
  mono.Row(0)[0] = 0xF0;
  EXPECT_FALSE(PaddingIsClear(mono));
}

TEST(ConvertRows, LargePagesChooseTheirPaletteFromTheSameSample) {
  // Above 4194304 pixels the palette is chosen from every second pixel: a
  // colour only on odd pixels is then mapped, not kept.
  Raster page;
  ASSERT_TRUE(page.Create(LAYOUT_INDEXED8, 2049, 2048));
  for (uint32_t i = 0; i < 4; ++i) page.palette[i] = {uint8_t(i * 60), 10, uint8_t(200 - i), 0};
  for (uint32_t y = 0; y < page.height; ++y)
    for (uint32_t x = 0; x < page.width; ++x)
      page.Row(y)[x] = uint8_t((size_t(y) * page.width + x) % 2 ? (x % 7 == 0 ? 3 : 1) : x % 3);
  WriteRequest req;
  req.layout = LAYOUT_INDEXED8;
  req.paletteMode = 1;
  req.colors = 256;
  req.dither = true;
  ExpectSameAsReference(page, req, "sampled");
}

TEST(Quantize, CountedColoursAreTheSortedSample) {
  // The counter against counting by sorting, through growth of its table.
  std::vector<uint32_t> keys;
  for (int i = 0; i < 200000; ++i)
    keys.push_back(i % 5 == 0 ? 0x123456u
                              : (uint32_t(Next()) << 16 | uint32_t(Next()) << 8) % 70001u);
  ColourCounter counter;
  for (uint32_t k : keys) counter.Add(k);
  std::vector<uint32_t> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::vector<ColourCount> want;
  for (uint32_t k : sorted) {
    if (want.empty() || want.back().key != k)
      want.push_back({k, 1});
    else
      ++want.back().count;
  }
  std::vector<ColourCount> got = counter.Sorted();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(counter.Distinct(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].key, want[i].key);
    ASSERT_EQ(got[i].count, want[i].count);
  }
  // Row by row mapping is the whole-image mapping.
  std::vector<PaletteEntry> pal = {{0, 0, 0, 0}, {255, 128, 0, 0}, {40, 200, 90, 0}};
  std::vector<uint8_t> px(64 * 8 * 4);
  for (auto& v : px) v = Next();
  std::vector<uint8_t> whole(64 * 8), byRow(64 * 8);
  MapToPalette(px.data(), 64, 8, pal.data(), 3, true, whole.data());
  RowMapper mapper(pal.data(), 3, 64, true);
  for (uint32_t y = 0; y < 8; ++y) mapper.MapRow(px.data() + y * 64 * 4, byRow.data() + y * 64);
  EXPECT_EQ(whole, byRow);
}

}  // namespace
}  // namespace rskit
