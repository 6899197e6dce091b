// Reading through the plug-in's slots: page descriptions, pixel conversion,
// interlacing, chunk handling and metadata.
#include <gtest/gtest.h>
#include <strings.h>

#include <cmath>
#include <cstring>
#include <map>

#include "kit.h"
#include "png_util.h"
#include "properties/properties.h"

using namespace pngtest;

namespace {

// A row of w pixels of the given bits, pixel x = f(x, y).
template <class F>
std::vector<Bytes> MakeRows(uint32_t w, uint32_t h, uint32_t bits, F f) {
  // The byte count is rounded up, so 13 pixels of 4 bits (52 bits) take 7 bytes. Rows start as
  // zeros because the sub-byte branch ORs its pixels in, and the padding bits at the end of a row
  // stay 0. Widening w to 64 bits keeps the product from wrapping.
  std::vector<Bytes> rows(h, Bytes((uint64_t(w) * bits + 7) / 8, 0));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint64_t v = f(x, y);
      if (bits >= 8) {
        // Whole-byte pixels are stored big-endian, as PNG wants its 16-bit samples: the loop runs
        // from the last byte to the first, so a 16-bit v of 0x1234 becomes 0x12, 0x34. Bits of v
        // above the pixel size are dropped.
        for (uint32_t k = bits / 8; k-- > 0;) {
          rows[y][uint64_t(x) * (bits / 8) + k] = uint8_t(v);
          v >>= 8;
        }
      } else {
        uint64_t bit = uint64_t(x) * bits;
        // Pixels fill a byte from its high end. With 2 bits and x = 1, bit is 2 and the shift is 8
        // - 2 - 2 = 4, which puts the pixel in bits 5 and 4. The mask keeps a large v from
        // spilling into its neighbours. This needs a pixel size of 1, 2 or 4, so that no pixel
        // straddles two bytes.
        rows[y][bit / 8] |= uint8_t((v & ((1u << bits) - 1)) << (8 - bits - bit % 8));
      }
    }
  return rows;
}

// Samples per pixel for a PNG colour type: 3 for RGB, 2 for grey with alpha, 4 for RGBA. Grey (0)
// and palette (3) fall through to 1.
uint32_t Channels(uint8_t ct) { return ct == 2 ? 3 : ct == 4 ? 2 : ct == 6 ? 4 : 1; }

// Pseudo-random but repeatable pixels: the value depends on x and y alone, so two calls with the
// same arguments give equal rows. For palette images any index of the given depth can come up, so
// the caller must supply a full palette of 1 << depth entries or mask the indices.
std::vector<Bytes> Pattern(uint32_t w, uint32_t h, uint8_t depth, uint8_t ct) {
  uint32_t bits = depth * Channels(ct);
  return MakeRows(w, h, bits, [&](uint32_t x, uint32_t y) {
    uint64_t v = (uint64_t(x) * 2654435761u + uint64_t(y) * 40503u + x * y) ^ 0x9E3779B97F4A7C15ull;
    return v * 0x2545F4914F6CDD1Dull >> 7;
  });
}

// Entry i is (i * 37, 255 - i * 11, i * 5 + 3), cut to 8 bits; entry 2 is (74, 233, 13). Tests
// recompute these formulas for their expected colours, so both must change together. As 37 is odd,
// the red values of up to 256 entries all differ.
Bytes Plte(uint32_t n) {
  Bytes d;
  for (uint32_t i = 0; i < n; ++i) {
    d.push_back(uint8_t(i * 37));
    d.push_back(uint8_t(255 - i * 11));
    d.push_back(uint8_t(i * 5 + 3));
  }
  return Chunk("PLTE", d);
}

std::wstring Text(const rstest::TestPage& p, uint32_t id) {
  Property* prop = FindProperty(const_cast<PropertyList*>(&p.props), id);
  if (!prop || prop->type != PT_STRING) return L"<none>";
  return prop->value.text->GetText();
}

Bytes Append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// Each row of the page-description table, checked against libpng's pixels.
TEST(PngRead, PageInfoTable) {
  struct Case {
    uint8_t ct, depth;
    int trns;  // -1 none, else tRNS entries (palette) or key present (1)
    uint32_t layout, bits, clrUsed, itype, chan, alfa;
  };
  const Case cases[] = {
      {0, 1, -1, LAYOUT_MONO1, 1, 2, 10, 1, 0},
      {0, 2, -1, LAYOUT_GRAY8, 8, 256, 10, 1, 0},
      {0, 4, -1, LAYOUT_GRAY8, 8, 256, 10, 1, 0},
      {0, 8, -1, LAYOUT_GRAY8, 8, 256, 10, 1, 0},
      {0, 16, -1, LAYOUT_GRAY8, 8, 256, 12, 1, 0},
      {3, 1, -1, LAYOUT_MONO1, 1, 2, 2, 1, 0},
      {3, 2, -1, LAYOUT_INDEXED8, 8, 4, 3, 1, 0},
      {3, 4, -1, LAYOUT_INDEXED8, 8, 16, 5, 1, 0},
      {3, 8, -1, LAYOUT_INDEXED8, 8, 200, 9, 1, 0},
      {3, 1, 1, LAYOUT_BGRA32, 32, 0, 2, 1, 0},
      {3, 2, 2, LAYOUT_BGRA32, 32, 0, 3, 1, 0},
      {3, 4, 3, LAYOUT_BGRA32, 32, 0, 5, 1, 0},
      {3, 8, 7, LAYOUT_BGRA32, 32, 0, 9, 1, 0},
      {3, 8, 0, LAYOUT_INDEXED8, 8, 200, 9, 1, 0},  // empty tRNS: indices
      {3, 1, 0, LAYOUT_MONO1, 1, 2, 2, 1, 0},
      {4, 8, -1, LAYOUT_GRAYALPHA16, 16, 256, 13, 2, 8},
      {4, 16, -1, LAYOUT_GRAYALPHA16, 16, 256, 15, 2, 16},
      {6, 8, -1, LAYOUT_BGRA32, 32, 0, 21, 4, 8},
      {6, 16, -1, LAYOUT_BGRA32, 32, 0, 23, 4, 16},
      {2, 8, -1, LAYOUT_BGR24, 24, 0, 16, 3, 0},
      {2, 16, -1, LAYOUT_BGR24, 24, 0, 18, 3, 0},
      {2, 8, 1, LAYOUT_BGR24, 24, 0, 16, 3, 0},
      {0, 8, 1, LAYOUT_GRAY8, 8, 256, 10, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "ct " << int(c.ct) << " depth " << int(c.depth) << " trns " << c.trns);
    const uint32_t w = 13, h = 7;
    std::vector<Bytes> extra;
    // Depths 1, 2 and 4 get a full palette of 2, 4 or 16 entries, but depth 8 gets 200 instead of
    // 256. A colour count taken from the bit depth instead of the PLTE length would therefore fail
    // the biClrUsed check.
    uint32_t entries = c.ct == 3 ? std::min(200u, 1u << c.depth) : 0;
    if (c.ct == 3) extra.push_back(Plte(entries));
    // Zero counts as present: a palette case with trns 0 writes a tRNS chunk without data, which
    // must leave the image indexed, while -1 writes no chunk. For grey and RGB the chunk holds one
    // 16-bit sample per channel, here 7 or 1, 2, 3.
    if (c.trns >= 0) {
      Bytes t;
      if (c.ct == 3)
        for (int i = 0; i < c.trns; ++i) t.push_back(uint8_t(i * 40));
      else if (c.ct == 0)
        t = {0, 7};
      else
        t = {0, 1, 0, 2, 0, 3};
      extra.push_back(Chunk("tRNS", t));
    }
    // Palette indices stay within the palette.
    std::vector<Bytes> rows =
        c.ct == 3
            ? MakeRows(w, h, c.depth, [&](uint32_t x, uint32_t y) { return (x * 7 + y) % entries; })
            : Pattern(w, h, c.depth, c.ct);
    Bytes file = MakePng(w, h, c.depth, c.ct, false, rows, extra);
    PluginDecode d;
    DecodeWithPlugin(file, &d);
    ASSERT_EQ(d.open, 0u);
    ASSERT_EQ(d.info, 0u);
    EXPECT_EQ(d.read, 0u);
    const PageInfo& pi = d.page.info;
    EXPECT_EQ(pi.layout, c.layout);
    EXPECT_EQ(pi.header.biBitCount, c.bits);
    EXPECT_EQ(pi.header.biWidth, int32_t(w));
    EXPECT_EQ(pi.header.biHeight, int32_t(h));
    auto* props = const_cast<PropertyList*>(&d.page.props);
    EXPECT_EQ(GetIntProperty(props, PROP_ITYP, 0), c.itype);
    EXPECT_EQ(GetIntProperty(props, PROP_CHAN, 0), c.chan);
    EXPECT_EQ(GetIntProperty(props, PROP_BPC, 0), c.depth);
    // Bits per pixel describe the file, not the frame buffer: RGBA at 16 bits reports 16 * 4 = 64
    // although its layout is BGRA32.
    EXPECT_EQ(GetIntProperty(props, PROP_BPP, 0), c.depth * c.chan);
    // The expected value is 0 in many cases, so the fallback is 99: a property that was not set at
    // all then fails instead of passing as 0. PROP_INRL below uses 9 for the same reason.
    EXPECT_EQ(GetIntProperty(props, PROP_ALFA, 99), c.alfa);
    EXPECT_EQ(GetIntProperty(props, PROP_FMT, 0), FMTID_PNG);
    EXPECT_EQ(GetIntProperty(props, PROP_COMP, 0), 8u);
    EXPECT_EQ(GetIntProperty(props, PROP_INRL, 9), 0u);
    EXPECT_EQ(FindProperty(props, PROP_GAMM), nullptr);
    bool swap = false;
    // RGB and RGBA files need red and blue exchanged after the read, and the plug-in asks for that
    // through the operation list. Palette images with tRNS also end up as BGRA32 but must not
    // request the swap.
    for (auto& op : d.ops) swap |= op.code == IMGOP_SWAPRB;
    EXPECT_EQ(swap, c.ct == 2 || c.ct == 6);
    // After ReadPage the palette is the file's, or the grey default.
    if (c.ct == 3) {
      EXPECT_EQ(pi.header.biClrUsed, entries);
    }
    if (c.ct == 0) {
      EXPECT_EQ(pi.header.biClrUsed, c.depth == 1 ? 2u : 256u);
    }
    // libpng decodes the same bytes independently, so the final comparison covers the pixels as
    // well as their description.
    Rgba ref;
    ASSERT_TRUE(DecodeWithLibpng(file, &ref));
    EXPECT_TRUE(d.rgba == ref);
  }
}

TEST(PngRead, SixteenBitSamplesRoundToNearest) {
  // Twelve samples make three RGBA pixels. Several sit close to a rounding edge: 0x0080 / 257 is
  // 0.498 and gives 0, 0x0081 / 257 is 0.502 and gives 1. Keeping just the high byte would turn
  // 0x0081 into 0.
  const uint16_t samples[] = {0xFFFF, 0x8080, 0x7F7F, 0x0000, 0x0080, 0x0081,
                              0x017F, 0x0180, 0xFF7F, 0xFF80, 0x1234, 0xFEFF};
  const uint32_t w = 3;
  std::vector<Bytes> rows(1);
  for (uint16_t s : samples) {
    rows[0].push_back(uint8_t(s >> 8));
    rows[0].push_back(uint8_t(s));
  }
  PluginDecode d;
  DecodeWithPlugin(MakePng(w, 1, 16, 6, false, rows), &d);
  ASSERT_EQ(d.read, 0u);
  EXPECT_EQ(GetIntProperty(&d.page.props, PROP_ITYP, 0), uint32_t(ITYPE_RGBA16));
  const uint8_t* px = d.page.fb.Row(0);
  // The samples are compared in file order, red first: the red and blue swap is a requested
  // operation and has not been applied to the frame buffer.
  for (size_t i = 0; i < 12; ++i) {
    // 65535 / 255 is 257, so dividing by 257 maps the 16-bit range onto 0..255 exactly.
    uint32_t expect = uint32_t(std::lround(samples[i] / 257.0));
    EXPECT_EQ(px[i], expect) << "sample " << std::hex << samples[i];
  }
  // Fixed numbers back up the computed ones: 0xFFFF, 0x8080 and 0x7F7F are exact multiples of 257,
  // so they must give 255, 128 and 127 without any rounding.
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[1], 128);
  EXPECT_EQ(px[2], 127);
}

TEST(PngRead, SubByteGreyExpands) {
  {
    PluginDecode d;
    DecodeWithPlugin(MakePng(4, 1, 2, 0, false, {{0x1B}}), &d);  // 0 1 2 3
    ASSERT_EQ(d.read, 0u);
    EXPECT_EQ(d.page.info.layout, LAYOUT_GRAY8);
    const uint8_t* p = d.page.fb.Row(0);
    // 0x1B is 00 01 10 11 in binary, and 2-bit grey is scaled by 255 / 3 = 85, so that 3 becomes
    // full white.
    EXPECT_EQ(Bytes(p, p + 4), (Bytes{0, 85, 170, 255}));
    EXPECT_EQ(d.page.info.header.biClrUsed, 256u);
    EXPECT_EQ(d.page.info.palette[200].red, 200);
  }
  {
    PluginDecode d;
    // Three 4-bit pixels 0, 15 and 5, scaled by 255 / 15 = 17. The low half of the second byte is
    // padding and must not show up as a fourth pixel.
    DecodeWithPlugin(MakePng(3, 1, 4, 0, false, {{0x0F, 0x50}}), &d);
    ASSERT_EQ(d.read, 0u);
    const uint8_t* p = d.page.fb.Row(0);
    EXPECT_EQ(Bytes(p, p + 3), (Bytes{0, 255, 85}));
  }
  {
    PluginDecode d;
    // Ten 1-bit pixels stay packed: eight in the first byte and two in the top of the second. The
    // check below masks with 0xC0 because the other six bits are padding.
    DecodeWithPlugin(MakePng(10, 1, 1, 0, false, {{0xA5, 0xC0}}), &d);
    ASSERT_EQ(d.read, 0u);
    EXPECT_EQ(d.page.info.layout, LAYOUT_MONO1);
    EXPECT_EQ(GetIntProperty(&d.page.props, PROP_ITYP, 0), uint32_t(ITYPE_GRAY8));
    const uint8_t* p = d.page.fb.Row(0);
    EXPECT_EQ(p[0], 0xA5);
    EXPECT_EQ(p[1] & 0xC0, 0xC0);
    EXPECT_EQ(d.page.info.header.biClrUsed, 2u);
    EXPECT_EQ(d.page.info.palette[0].red, 0);
    EXPECT_EQ(d.page.info.palette[1].red, 255);
  }
}

TEST(PngRead, PaletteWithPartialTrns) {
  // 4-bit indices 0..7, three alpha entries.
  std::vector<Bytes> rows = {{0x01, 0x23, 0x45, 0x67}};
  Bytes file = MakePng(8, 1, 4, 3, false, rows, {Plte(8), Chunk("tRNS", {10, 20, 30})});
  PluginDecode d;
  DecodeWithPlugin(file, &d);
  ASSERT_EQ(d.read, 0u);
  EXPECT_EQ(d.page.info.layout, LAYOUT_BGRA32);
  EXPECT_EQ(GetIntProperty(&d.page.props, PROP_ITYP, 0), uint32_t(ITYPE_INDEXED4));
  const uint8_t* p = d.page.fb.Row(0);
  // tRNS covers the first three palette entries; entries beyond its end are opaque, hence 255 from
  // index 3 on.
  const uint8_t alpha[8] = {10, 20, 30, 255, 255, 255, 255, 255};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(p[4 * i + 0], uint8_t(i * 5 + 3));  // blue first
    EXPECT_EQ(p[4 * i + 2], uint8_t(i * 37));
    EXPECT_EQ(p[4 * i + 3], alpha[i]);
  }
  // The palette expansion already writes blue first, so a swap on top of it would exchange red and
  // blue again and spoil the colours.
  for (auto& op : d.ops) EXPECT_NE(op.code, IMGOP_SWAPRB);
}

// Every size from 1x1 to 9x9, in several pixel kinds, against the same
// image without interlacing.
TEST(PngRead, InterlacedMatchesNonInterlaced) {
  struct Kind {
    uint8_t depth, ct;
    bool trns;
  };
  const Kind kinds[] = {{1, 0, false}, {2, 0, false},  {4, 3, false},  {1, 3, true},
                        {8, 2, false}, {16, 6, false}, {16, 4, false}, {8, 3, true}};
  // Small sizes matter because Adam7 passes can be empty: the second pass starts at column 4 and
  // the third at row 4, so a 4x4 image has no pixels in either and a 1x1 image has the first pass
  // alone. Size 9 reaches into a second 8x8 tile.
  for (const Kind& k : kinds)
    for (uint32_t w = 1; w <= 9; ++w)
      for (uint32_t h = 1; h <= 9; ++h) {
        SCOPED_TRACE(testing::Message()
                     << int(k.depth) << "/" << int(k.ct) << " " << w << "x" << h);
        std::vector<Bytes> extra;
        std::vector<Bytes> rows = Pattern(w, h, k.depth, k.ct);
        if (k.ct == 3) {
          // Pattern can yield any index of the depth, so the palette is as large as the depth
          // allows.
          extra.push_back(Plte(1u << k.depth));
          if (k.trns) extra.push_back(Chunk("tRNS", {1, 2, 3}));
        }
        PluginDecode a, b;
        DecodeWithPlugin(MakePng(w, h, k.depth, k.ct, false, rows, extra), &a);
        DecodeWithPlugin(MakePng(w, h, k.depth, k.ct, true, rows, extra), &b);
        ASSERT_EQ(a.read, 0u);
        ASSERT_EQ(b.read, 0u);
        EXPECT_EQ(GetIntProperty(&b.page.props, PROP_INRL, 0), 1u);
        ASSERT_TRUE(a.rgba == b.rgba) << int(a.rgba.px[0]) << " " << int(b.rgba.px[0]) << " "
                                      << int(a.rgba.px[3]) << " " << int(b.rgba.px[3]);
        // The raw frame-buffer bytes too, including 1-bit rows.
        for (uint32_t y = 0; y < h; ++y)
          ASSERT_EQ(0, std::memcmp(a.page.fb.Row(y), b.page.fb.Row(y), a.page.fb.PixelBytes()));
      }
}

TEST(PngRead, ManyAndEmptyIdatChunks) {
  const uint32_t w = 40, h = 30;
  std::vector<Bytes> rows = Pattern(w, h, 8, 2);
  Bytes one = MakePng(w, h, 8, 2, false, rows);
  // The filter layout and pixels match those of the plain file; only the split into chunks
  // differs. 24 is the bits per pixel, 3 channels of 8 bits.
  Bytes z = Zlib(Scanlines(rows, w, 24, false));
  Bytes many = Append(Signature(), Ihdr(w, h, 8, 2));
  // One compressed byte per IDAT, with an empty IDAT after bytes 0, 3, 6 and so on. The inflater
  // must keep its state across chunks and must not take an empty one for the end of the data. The
  // first IDAT holds a byte, which the case further down shows is required.
  for (size_t i = 0; i < z.size(); ++i) {
    many = Append(many, Chunk("IDAT", {z[i]}));
    if (i % 3 == 0) many = Append(many, Chunk("IDAT", {}));
  }
  many = Append(many, Chunk("IEND", {}));
  PluginDecode a, b;
  DecodeWithPlugin(one, &a);
  DecodeWithPlugin(many, &b);
  ASSERT_EQ(a.read, 0u);
  EXPECT_EQ(b.read, 0u);
  EXPECT_TRUE(a.rgba == b.rgba);
  // The first IDAT chunk may not be empty.
  Bytes emptyFirst = Append(Append(Signature(), Ihdr(w, h, 8, 2)), Chunk("IDAT", {}));
  emptyFirst = Append(Append(emptyFirst, Chunk("IDAT", z)), Chunk("IEND", {}));
  PluginDecode c;
  DecodeWithPlugin(emptyFirst, &c);
  // Opening still succeeds; the empty first IDAT is reported when the pixels are read.
  EXPECT_EQ(c.open, 0u);
  EXPECT_EQ(c.read, FMT_E_CORRUPT);
}

TEST(PngRead, WrongCrcsAndUnknownChunksArePassedOver) {
  const uint32_t w = 9, h = 5;
  std::vector<Bytes> rows = Pattern(w, h, 8, 6);
  Bytes good = MakePng(w, h, 8, 6, false, rows);
  Bytes z = Zlib(Scanlines(rows, w, 32, false));
  Bytes f = Signature();
  Bytes ihdr = Ihdr(w, h, 8, 6);
  // Ihdr returns a whole chunk, so the 8 bytes of length and type and the 4 bytes of CRC are cut
  // off to get the 13 data bytes, which are then wrapped again.
  f = Append(f, Chunk("IHDR", Bytes(ihdr.begin() + 8, ihdr.end() - 4), true));
  f = Append(f, Chunk("QQQQ", Bytes(70000, 0x42)));  // unknown critical chunk, larger than buffer
  f = Append(f, Chunk("zzZZ", {1, 2, 3}, true));
  f = Append(f, Chunk("IDAT", Bytes(z.begin(), z.begin() + 10), true));
  f = Append(f, Chunk("IDAT", Bytes(z.begin() + 10, z.end()), true));
  f = Append(f, Chunk("IEND", {}, true));
  PluginDecode a, b;
  DecodeWithPlugin(good, &a);
  DecodeWithPlugin(f, &b);
  EXPECT_EQ(b.open, 0u);
  EXPECT_EQ(b.read, 0u);
  EXPECT_TRUE(a.rgba == b.rgba);
}

TEST(PngRead, OrderingRules) {
  const uint32_t w = 4, h = 4;
  std::vector<Bytes> rows = Pattern(w, h, 8, 3);
  // The palettes below have four entries, so the indices are masked to 0..3.
  for (auto& r : rows)
    for (auto& v : r) v &= 3;
  Bytes z = Zlib(Scanlines(rows, w, 8, false));
  Bytes ihdr = Ihdr(w, h, 8, 3);
  // PLTE before IHDR ends the scan: no header.
  {
    Bytes f = Append(Append(Append(Signature(), Plte(4)), ihdr), Chunk("IDAT", z));
    f = Append(f, Chunk("IEND", {}));
    PluginDecode d;
    DecodeWithPlugin(f, &d);
    EXPECT_EQ(d.open, FMT_E_CORRUPT);
  }
  // IEND before any image data.
  {
    Bytes f = Append(Append(Append(Signature(), ihdr), Plte(4)), Chunk("IEND", {}));
    f = Append(f, Chunk("IDAT", z));
    PluginDecode d;
    DecodeWithPlugin(f, &d);
    EXPECT_EQ(d.open, FMT_E_CORRUPT);
  }
  // An IHDR of the wrong length.
  {
    // IHDR data is 13 bytes long, so 14 is one too many.
    Bytes bad = Chunk("IHDR", Bytes(14, 1));
    Bytes f = Append(Append(Append(Signature(), bad), Chunk("IDAT", z)), Chunk("IEND", {}));
    PluginDecode d;
    DecodeWithPlugin(f, &d);
    EXPECT_EQ(d.open, FMT_E_CORRUPT);
  }
  // Nothing after IEND is read, and a second PLTE replaces the first.
  {
    // It has as many entries as Plte(4) but other colours. The first palette would give red 0 in
    // entry 0 and blue 18 in entry 3, where the checks below want 9 and 6.
    Bytes pl2 = Chunk("PLTE", {9, 9, 9, 8, 8, 8, 7, 7, 7, 6, 6, 6});
    Bytes f = Append(Append(Append(Signature(), ihdr), Plte(4)), pl2);
    f = Append(Append(f, Chunk("IDAT", z)), Chunk("tEXt", Bytes{'T', 'i', 't', 'l', 'e', 0, 'A'}));
    f = Append(Append(f, Chunk("IEND", {})), Chunk("tEXt", Bytes{'U', 'R', 'L', 0, 'B'}));
    // The slots are called by hand so that OpenRead can be left out: GetPageInfo has to do the
    // scan by itself on a fresh context.
    rstest::Format fmt = rstest::GetFormat(kPngIndex);
    DSizedMemoryBlock s;
    s.Assign(f.data(), f.size());
    rstest::Context ctx(fmt);
    ASSERT_NE(ctx.get(), nullptr);
    rstest::TestPage page;
    // GetPageInfo first: the scan runs to IEND and sees the text after IDAT.
    EXPECT_EQ(fmt.t.GetPageInfo(ctx.get(), 0, &s, &page.info), 0u);
    EXPECT_EQ(Text(page, PROP_TX00), L"A");
    EXPECT_EQ(Text(page, PROP_TX0B), L"<none>");
    // The buffer is allocated between the two calls because GetPageInfo describes the page and
    // ReadPage then fills it.
    ASSERT_TRUE(page.Allocate());
    DCallback progress;
    EXPECT_EQ(fmt.t.ReadPage(ctx.get(), 0, &s, &page.info, &page.ops, &progress), 0u);
    EXPECT_EQ(page.info.palette[0].red, 9);
    EXPECT_EQ(page.info.palette[3].blue, 6);
  }
  // Text after the image data is seen when OpenRead scans first too.
  {
    Bytes f = Append(Append(Append(Signature(), ihdr), Plte(4)), Chunk("IDAT", z));
    f = Append(Append(f, Chunk("tEXt", Bytes{'T', 'i', 't', 'l', 'e', 0, 'A'})), Chunk("IEND", {}));
    PluginDecode d;
    DecodeWithPlugin(f, &d);
    EXPECT_EQ(d.read, 0u);
    EXPECT_EQ(Text(d.page, PROP_TX00), L"A");
  }
}

// Builds the data of a tEXt chunk: keyword, one zero byte, then the text without a terminator.
Bytes KeyText(const char* key, const std::string& text) {
  Bytes d(key, key + std::strlen(key));
  d.push_back(0);
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

// Builds the data of a zTXt chunk. The first zero ends the keyword, the second is the compression
// method (0, deflate), and the zlib stream follows.
Bytes KeyZtext(const char* key, const std::string& text) {
  Bytes d(key, key + std::strlen(key));
  d.push_back(0);
  d.push_back(0);
  Bytes z = Zlib(Bytes(text.begin(), text.end()));
  d.insert(d.end(), z.begin(), z.end());
  return d;
}

// libpng's texts gathered into the reader's slots: the twelve keywords
// without regard to case, the rest into TXFF, texts of one slot
// concatenated.
std::map<uint32_t, std::wstring> LibpngTextSlots(const Bytes& file) {
  static const char* const kKeys[12] = {"Title",         "Author",   "Description", "Copyright",
                                        "Creation Time", "Software", "Disclaimer",  "Warning",
                                        "Source",        "Comment",  "Annotation",  "URL"};
  // This runs parallel to kKeys: entry i is the slot of keyword i, so the two arrays must keep the
  // same order and length.
  static const uint32_t kIds[12] = {PROP_TX00, PROP_TX01, PROP_TX02, PROP_TX03,
                                    PROP_TX04, PROP_TX05, PROP_TX06, PROP_TX07,
                                    PROP_TX08, PROP_TX09, PROP_TX0A, PROP_TX0B};
  std::map<uint32_t, std::wstring> slots;
  std::vector<std::pair<std::string, std::string>> texts;
  // A check that returns on failure (ASSERT_) cannot be used in a function with a return value, so
  // a failure is recorded here and the function goes on with the texts it has.
  EXPECT_TRUE(LibpngTexts(file, &texts));
  for (const auto& [key, text] : texts) {
    uint32_t id = PROP_TXFF;
    for (uint32_t i = 0; i < 12; ++i)
      if (strcasecmp(key.c_str(), kKeys[i]) == 0) id = kIds[i];
    // Appending joins the texts of one slot in file order. Each char is widened on its own, so the
    // expected texts should be plain ASCII.
    slots[id] += std::wstring(text.begin(), text.end());
  }
  return slots;
}

std::map<uint32_t, std::wstring> TextSlots(const rstest::TestPage& p) {
  std::map<uint32_t, std::wstring> slots;
  for (uint64_t k = 0; k < p.props.count; ++k) {
    const Property& prop = p.props.items[k];
    // A slot is assigned, not appended to. If the plug-in reported one slot as two properties
    // instead of a joined one, just the last would remain here and the comparison with
    // LibpngTextSlots would fail.
    if (prop.type == PT_STRING && prop.value.text) slots[prop.id] = prop.value.text->GetText();
  }
  return slots;
}

// 0xFFFFFFFF stands for a property that is missing or not an integer, so an expected 0 does not
// pass by accident.
uint32_t IntProp(const rstest::TestPage& p, uint32_t id) {
  Property* prop = FindProperty(const_cast<PropertyList*>(&p.props), id);
  return prop && prop->type == PT_INT ? uint32_t(prop->value.u) : 0xFFFFFFFFu;
}

// Texts after the image data, where many tools write them, are reported
// like those before it, in file order; the chunks between are passed over
// by their lengths, and chunks that belong before the image data are not
// taken from after it.
TEST(PngRead, TextsAfterImageData) {
  const uint32_t w = 6, h = 5;
  std::vector<Bytes> rows = Pattern(w, h, 8, 2);
  Bytes z = Zlib(Scanlines(rows, w, 24, false));
  Bytes head = Append(Signature(), Ihdr(w, h, 8, 2));
  Bytes idat1 = Chunk("IDAT", Bytes(z.begin(), z.begin() + 7));
  Bytes idat2 = Chunk("IDAT", Bytes(z.begin() + 7, z.end()));
  Bytes iend = Chunk("IEND", {});
  // Both axes hold 0x2E23 = 11811 pixels per metre with unit 1 (metre); 11811 * 0.0254 is
  // 299.9994, or 300 dpi.
  Bytes phys300 = Chunk("pHYs", {0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 1});
  struct Case {
    const char* name;
    std::vector<Bytes> before, after;
  };
  // Expected texts are not listed here, as they come from libpng. In the first case "Title" and
  // "title" share a slot and give "AB", and "date:create" matches no keyword and goes to
  // PROP_TXFF. In the last one the two warnings give "w1w2".
  const Case cases[] = {
      {"texts on both sides, one slot from both",
       {Chunk("tEXt", KeyText("Title", "A"))},
       {Chunk("tEXt", KeyText("title", "B")), Chunk("zTXt", KeyZtext("Comment", "zipped after")),
        Chunk("tEXt", KeyText("date:create", "2024-01-01"))}},
      {"only after, past an unknown chunk and tIME",
       {},
       {Chunk("tIME", {7, 0xE8, 1, 2, 3, 4, 5}), Chunk("vpAg", Bytes(70000, 7)),
        Chunk("tEXt", KeyText("Software", "maker")), Chunk("tEXt", KeyText("Author", "me"))}},
      {"a zero-length IDAT after",
       {Chunk("tEXt", KeyText("URL", "u"))},
       {Chunk("IDAT", {}), Chunk("tEXt", KeyText("WARNING", "w1")),
        Chunk("zTXt", KeyZtext("Warning", "w2"))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = head;
    for (const Bytes& b : c.before) f = Append(f, b);
    f = Append(Append(f, idat1), idat2);
    for (const Bytes& b : c.after) f = Append(f, b);
    f = Append(f, iend);
    PluginDecode d;
    DecodeWithPlugin(f, &d);
    EXPECT_EQ(d.open, 0u);
    EXPECT_EQ(d.info, 0u);
    EXPECT_EQ(d.read, 0u);
    EXPECT_EQ(TextSlots(d.page), LibpngTextSlots(f));
    // Without this check two empty maps would compare equal and the case would prove nothing.
    EXPECT_FALSE(TextSlots(d.page).empty());
  }

  // GetPageInfo twice and after ReadPage: each text once.
  {
    Bytes f = Append(Append(Append(head, idat1), idat2), Chunk("tEXt", KeyText("Title", "T")));
    f = Append(f, iend);
    rstest::Format fmt = rstest::GetFormat(kPngIndex);
    DSizedMemoryBlock s;
    s.Assign(f.data(), f.size());
    rstest::Context ctx(fmt);
    ASSERT_NE(ctx.get(), nullptr);
    uint32_t pages = 0;
    EXPECT_EQ(fmt.t.OpenRead(ctx.get(), &s, &pages), 0u);
    rstest::TestPage page;
    EXPECT_EQ(fmt.t.GetPageInfo(ctx.get(), 0, &s, &page.info), 0u);
    ASSERT_TRUE(page.Allocate());
    DCallback progress;
    EXPECT_EQ(fmt.t.ReadPage(ctx.get(), 0, &s, &page.info, &page.ops, &progress), 0u);
    // A fresh page is used so that whatever it holds comes from this call. If a repeated scan
    // added to texts kept in the context, the title would read "TT".
    rstest::TestPage again;
    EXPECT_EQ(fmt.t.GetPageInfo(ctx.get(), 0, &s, &again.info), 0u);
    EXPECT_EQ(Text(again, PROP_TX00), L"T");
  }

  // A pHYs (or PLTE) after the image data is not the page's resolution.
  {
    Bytes f = Append(Append(Append(head, idat1), idat2), phys300);
    f = Append(f, iend);
    PluginDecode d;
    DecodeWithPlugin(f, &d);
    EXPECT_EQ(d.read, 0u);
    // 96 with the flag at 0 is the state of a file without pHYs, so the late 300 dpi chunk had no
    // effect.
    EXPECT_EQ(IntProp(d.page, PROP_DPIX), 96u);
    EXPECT_EQ(IntProp(d.page, PROP_DPIF), 0u);
  }

  // Hostile or cut tails: the texts before the fault are kept, the header
  // succeeds, and the cut shows as a truncation when the pixels are read.
  struct Tail {
    const char* name;
    Bytes bytes;
    uint32_t read;
  };
  Bytes cutText = Chunk("tEXt", KeyText("Source", "a long text cut short"));
  // The ten bytes are the 4-byte CRC and the last six of the text. The length field still
  // announces 28 data bytes while 22 are left.
  cutText.erase(cutText.end() - 10, cutText.end());  // the last ten bytes cut off
  // The length is 0xFFFFFFF0. Added to a file position in 32 bits it would act like subtracting 16
  // and send the scan backwards, so the bound has to be checked without wrapping.
  Bytes hugeLength = {0xFF, 0xFF, 0xFF, 0xF0, 'v', 'p', 'A', 'g', 1, 2, 3};
  // Three of the eight bytes that hold a chunk's length and type.
  Bytes halfHeader = {0, 0, 0};
  const Tail tails[] = {
      {"a chunk length far past the end", hugeLength, FMT_W_TRUNCATED},
      {"a text cut inside its data", cutText, FMT_W_TRUNCATED},
      {"a cut chunk header", halfHeader, FMT_W_TRUNCATED},
  };
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.name);
    Bytes f = Append(Append(Append(head, idat1), idat2), Chunk("tEXt", KeyText("Title", "kept")));
    // The tail ends the file and no IEND follows. The two IDAT chunks hold the complete deflate
    // stream, so the warning comes from the broken tail and not from lost pixels.
    f = Append(f, t.bytes);
    PluginDecode d;
    DecodeWithPlugin(f, &d);
    EXPECT_EQ(d.open, 0u);
    EXPECT_EQ(d.info, 0u);
    EXPECT_EQ(d.read, t.read);
    EXPECT_EQ(Text(d.page, PROP_TX00), L"kept");
  }
}

// DPIF says whether DPIX/DPIY came from a pHYs chunk in metres.
TEST(PngRead, ResolutionStoredFlag) {
  struct Case {
    const char* name;
    Bytes phys;  // empty: no pHYs
    uint32_t dpi, stored;
  };
  // The third case separates the flag from the value: 0x0EC4 = 3780 per metre is 96.012, which
  // rounds to the same 96 dpi as the default, yet it counts as stored. In the last case unit 0
  // gives a ratio without a size, so the default stays.
  const Case cases[] = {
      {"no pHYs", {}, 96, 0},
      {"pHYs in metres", {0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 1}, 300, 1},
      {"pHYs of 96 dpi", {0, 0, 0x0E, 0xC4, 0, 0, 0x0E, 0xC4, 1}, 96, 1},
      {"pHYs as an aspect ratio", {0, 0, 0, 3, 0, 0, 0, 3, 0}, 96, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> extra;
    if (!c.phys.empty()) extra.push_back(Chunk("pHYs", c.phys));
    Bytes f = MakePng(3, 2, 8, 0, false, {Bytes{1, 2, 3}, Bytes{4, 5, 6}}, extra);
    PluginDecode d;
    DecodeWithPlugin(f, &d);
    EXPECT_EQ(d.read, 0u);
    EXPECT_EQ(IntProp(d.page, PROP_DPIX), c.dpi);
    EXPECT_EQ(IntProp(d.page, PROP_DPIF), c.stored);
  }
}

TEST(PngRead, EndOfFileInHeaders) {
  Bytes ihdr = Ihdr(4, 4, 8, 0);
  Bytes f = Append(Signature(), ihdr);
  PluginDecode d;
  DecodeWithPlugin(f, &d);
  // The file ends exactly between two chunks, which is reported as end of data. Two stray bytes
  // after that make an incomplete chunk header, and the result changes to a corrupt file.
  EXPECT_EQ(d.open, IO_E_ENDOFDATA);
  f.push_back(0);
  f.push_back(0);
  PluginDecode e;
  DecodeWithPlugin(f, &e);
  EXPECT_EQ(e.open, FMT_E_CORRUPT);
  PluginDecode g;
  DecodeWithPlugin(Bytes{0x89, 0x50, 0x4E}, &g);
  EXPECT_EQ(g.open, FMT_E_BADHEADER);
  // Detect: PNG only.
  rstest::Format fmt = rstest::GetFormat(kPngIndex);
  DSizedMemoryBlock s;
  // This signature differs from the PNG one in its first two bytes alone, so Detect has to look at
  // those and not just at the shared rest.
  Bytes jng = {0x8B, 0x4A, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  s.Assign(jng.data(), jng.size());
  EXPECT_EQ(fmt.t.Detect(&s), 4u);
  Bytes png = Signature();
  s.Assign(png.data(), png.size());
  EXPECT_EQ(fmt.t.Detect(&s), 1u);
  // One byte short of the full signature is refused, although the seven bytes present are right.
  s.Assign(png.data(), 7);
  EXPECT_EQ(fmt.t.Detect(&s), 4u);
}

// Image data cut in the middle: the rows above the cut are delivered right.
TEST(PngRead, TruncatedImageDataWarns) {
  const uint32_t w = 64, h = 64;
  std::vector<Bytes> rows = Pattern(w, h, 8, 2);
  Bytes full = MakePng(w, h, 8, 2, false, rows, {}, 1000);
  PluginDecode ref;
  DecodeWithPlugin(full, &ref);
  ASSERT_EQ(ref.read, 0u);
  auto chunks = ListChunks(full);
  size_t idatBytes = 0;
  for (auto& c : chunks)
    if (c.first == "IDAT") idatBytes += c.second;
  // The last cut is counted from the front: 33 bytes of signature and IHDR, 8 of the IDAT header
  // and 500 of data. A scanline is 64 * 3 + 1 = 193 bytes, so the first rows fit even if the data
  // hardly compresses. Taking 30 bytes off the end goes past the 12-byte IEND and the CRC before
  // it into the image data.
  for (size_t cut : {full.size() / 2, full.size() - 30, size_t(33 + 8 + 500)}) {
    SCOPED_TRACE(cut);
    Bytes f(full.begin(), full.begin() + cut);
    PluginDecode d;
    DecodeWithPlugin(f, &d);
    ASSERT_EQ(d.open, 0u);
    EXPECT_EQ(d.read, FMT_W_TRUNCATED);
    // Rows whose data lies wholly before the cut are right: at least the
    // first few are checked against the complete decode.
    uint32_t good = 0;
    // Counts the leading rows equal to the complete decode. The test on good comes first so that
    // row h is not touched.
    while (good < h &&
           std::memcmp(d.page.fb.Row(good), ref.page.fb.Row(good), ref.page.fb.PixelBytes()) == 0)
      ++good;
    EXPECT_GT(good, 0u);
    // The upper bound shows that the cut really cost image data; otherwise the case would not test
    // a truncation.
    EXPECT_LT(good, h);
  }
  // Image data followed by IEND before the deflate stream ends.
  Bytes z = Zlib(Scanlines(rows, w, 24, false));
  // Here the chunks themselves are complete and in order, and it is the deflate stream inside that
  // stops halfway. It must give the same warning as a file that is cut off.
  Bytes f = Append(Append(Signature(), Ihdr(w, h, 8, 2)),
                   Chunk("IDAT", Bytes(z.begin(), z.begin() + z.size() / 2)));
  f = Append(f, Chunk("IEND", {}));
  PluginDecode d;
  DecodeWithPlugin(f, &d);
  EXPECT_EQ(d.read, FMT_W_TRUNCATED);
  EXPECT_EQ(0, std::memcmp(d.page.fb.Row(0), ref.page.fb.Row(0), ref.page.fb.PixelBytes()));
}

// Invalid deflate data is reported, never read as a whole image.
TEST(PngRead, DamagedDeflateIsReported) {
  const uint32_t w = 16, h = 16;
  std::vector<Bytes> rows = Pattern(w, h, 8, 0);
  Bytes z = Zlib(Scanlines(rows, w, 8, false));
  // Two neighbouring bytes in the middle are inverted before Chunk wraps the stream. The length
  // still fits, so the reader gets all the data and has to notice the fault while inflating; it
  // must not call it a truncation.
  z[z.size() / 2] ^= 0xFF;
  z[z.size() / 2 + 1] ^= 0xFF;
  Bytes f = Append(Append(Signature(), Ihdr(w, h, 8, 0)), Chunk("IDAT", z));
  f = Append(f, Chunk("IEND", {}));
  PluginDecode d;
  DecodeWithPlugin(f, &d);
  EXPECT_EQ(d.read, FMT_W_DECOMPRESS);
}

TEST(PngRead, ProgressAbortAndPages) {
  const Bytes f = MakePng(5, 6, 8, 2, false, Pattern(5, 6, 8, 2));
  const Bytes adam7 = MakePng(5, 6, 8, 0, true, Pattern(5, 6, 8, 0));
  // As stopAfterTicks it also means that the decode is not to be stopped.
  constexpr uint32_t kAny = 0xFFFFFFFFu;  // not checked; as `read`: ReadPage not reached
  struct Case {
    const char* what;
    const Bytes* file;
    uint32_t page, stopAfterTicks;
    uint32_t info, read;
    uint32_t total, startArg, ticks, finishes;  // of the progress
  };
  // The RGB file has 6 rows, so its total is 6 * 2 = 12, while the reader itself ticks 6 times.
  // The Adam7 file is grey and needs no swap: 7 passes times 6 rows is 42, counting the full
  // height for each pass although the passes hold just 12 rows between them.
  const Case cases[] = {
      // Two passes over the rows: ours and the swap.
      {"whole", &f, 0, kAny, 0, 0, 12, 1, 6, 1},
      {"stopped at the first tick", &f, 0, 1, 0, FMT_E_ABORTED, kAny, kAny, kAny, kAny},
      {"Adam7", &adam7, 0, kAny, 0, 0, 42, 6, 42, kAny},
      {"a second page", &f, 1, kAny, FMT_E_BADPAGE, kAny, kAny, kAny, kAny, kAny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rstest::DecodeOptions options;
    options.page = c.page;
    options.stopAfterTicks = c.stopAfterTicks;
    rstest::Decoded d;
    rstest::Decode(kPngIndex, *c.file, &d, options);
    EXPECT_EQ(d.info, c.info);
    // A refused page must also keep ReadPage from being called, so both directions are checked
    // before the read results are looked at.
    ASSERT_EQ(d.readCalled, c.read != kAny);
    if (!d.readCalled) continue;
    EXPECT_EQ(d.read, c.read);
    const std::pair<uint32_t, uint32_t> seen[] = {{d.progress.total, c.total},
                                                  {d.progress.startArg, c.startArg},
                                                  {d.progress.ticks, c.ticks},
                                                  {d.progress.finishes, c.finishes}};
    for (size_t i = 0; i < std::size(seen); ++i) {
      if (seen[i].second != kAny) {
        EXPECT_EQ(seen[i].first, seen[i].second) << "total, start, ticks, finishes: " << i;
      }
    }
  }
  // A null context is refused by every slot.
  rstest::Format fmt = rstest::GetFormat(kPngIndex);
  DSizedMemoryBlock s;
  uint32_t n;
  EXPECT_EQ(fmt.t.OpenRead(nullptr, &s, &n), FMT_E_INVALIDARG);
  // Other pointers are null here too, so a slot has to test the context before it touches them.
  EXPECT_EQ(fmt.t.GetPageInfo(nullptr, 0, &s, nullptr), FMT_E_INVALIDARG);
  EXPECT_EQ(fmt.t.ReadPage(nullptr, 0, &s, nullptr, nullptr, nullptr), FMT_E_INVALIDARG);
  EXPECT_EQ(fmt.t.DestroyContext(nullptr), FMT_E_INVALIDARG);
  EXPECT_EQ(fmt.t.WritePage(nullptr, &s, nullptr, nullptr, nullptr, 1, nullptr), FMT_E_INVALIDARG);
}

TEST(PngRead, GammaResolutionBackgroundAndKeys) {
  Bytes gama, phys, bkgd;
  // gAMA stores the gamma times 100000, so 45455 is 0.45455. The pHYs below gives 11811 per metre
  // across (300 dpi) and 3780 down (96 dpi), which would expose swapped axes.
  AppendBe32(&gama, 45455);
  AppendBe32(&phys, 11811);
  AppendBe32(&phys, 3780);
  phys.push_back(1);
  std::vector<Bytes> rows = Pattern(4, 2, 4, 0);
  Bytes f = MakePng(4, 2, 4, 0, false, rows,
                    {Chunk("gAMA", gama), Chunk("pHYs", phys), Chunk("bKGD", {0, 3}),
                     Chunk("bKGD", {0, 1}), Chunk("tRNS", {0, 5})});
  PluginDecode d;
  DecodeWithPlugin(f, &d);
  ASSERT_EQ(d.read, 0u);
  Property* g = FindProperty(&d.page.props, PROP_GAMM);
  ASSERT_NE(g, nullptr);
  EXPECT_DOUBLE_EQ(g->value.d, 0.45455);
  EXPECT_EQ(GetIntProperty(&d.page.props, PROP_DPIX, 0), 300u);
  EXPECT_EQ(GetIntProperty(&d.page.props, PROP_DPIY, 0), 96u);
  // Key colours are scaled like the pixels: the 4-bit grey 5 becomes 5 * 17 = 85 = 0x55 in all
  // three channels.
  EXPECT_EQ(d.page.info.transparentColor, 0x555555u);
  EXPECT_EQ(d.page.info.keyColor, 0x333333u);  // the first bKGD: 3 * 17
  bool gammaOp = false;
  for (auto& op : d.ops)
    if (op.code == IMGOP_GAMMA) {
      gammaOp = true;
      // The operation carries the file's gamma times 2.2: 0.45455 * 2.2 = 1.00001.
      EXPECT_NEAR(op.value.d, 1.00001, 1e-9);
    }
  EXPECT_TRUE(gammaOp);
  // RGB key and background at 16 bits, palette background.
  Bytes f2 = MakePng(2, 1, 16, 2, false, {Bytes(12, 0)},
                     {Chunk("tRNS", {0xFF, 0xFF, 0x80, 0x80, 0, 0}),
                      Chunk("bKGD", {0x7F, 0x7F, 0, 0, 0xFF, 0xFF})});
  PluginDecode e;
  DecodeWithPlugin(f2, &e);
  // Red sits in the low byte: the samples 0xFFFF, 0x8080 and 0 reduce to 255, 128 and 0, giving
  // 0x0080FF.
  EXPECT_EQ(e.page.info.transparentColor, 0x0080FFu);
  EXPECT_EQ(e.page.info.keyColor, 0xFF007Fu);
  Bytes f3 = MakePng(2, 1, 8, 3, false, {Bytes{0, 1}}, {Plte(4), Chunk("bKGD", {2})});
  PluginDecode p;
  DecodeWithPlugin(f3, &p);
  // Background index 2 is looked up in the palette; the terms are the formulas of Plte for i = 2.
  EXPECT_EQ(p.page.info.keyColor, uint32_t(74) | uint32_t(255 - 22) << 8 | uint32_t(13) << 16);
  // gAMA and pHYs too short are passed over; pHYs not in metres changes nothing.
  Bytes unit0 = phys;
  // Byte 8 is the unit, after two 4-byte densities. With 0 the numbers are a ratio, so 300 must
  // not appear as a resolution.
  unit0[8] = 0;
  Bytes f4 =
      MakePng(2, 1, 8, 0, false, {Bytes{1, 2}}, {Chunk("gAMA", {0, 1}), Chunk("pHYs", unit0)});
  PluginDecode q;
  DecodeWithPlugin(f4, &q);
  EXPECT_EQ(q.read, 0u);
  EXPECT_EQ(FindProperty(&q.page.props, PROP_GAMM), nullptr);
  EXPECT_EQ(GetIntProperty(&q.page.props, PROP_DPIX, 0), 96u);
}

TEST(PngRead, TextRules) {
  auto text = [](const std::string& key, const std::string& value) {
    Bytes d(key.begin(), key.end());
    d.push_back(0);
    d.insert(d.end(), value.begin(), value.end());
    return Chunk("tEXt", d);
  };
  // PNG limits a keyword to 79 bytes, so these two lie on either side of the limit.
  std::string k79(79, 'k'), k80(80, 'k');
  std::string big(3000, 'x');
  // A running alphabet makes lost or misplaced pieces visible, and it compresses well, so the
  // inflated text is far longer than its chunk.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  Bytes zd = {'C', 'o', 'p', 'y', 'r', 'i', 'g', 'h', 't', 0, 0};
  Bytes zz = Zlib(Bytes(big.begin(), big.end()));
  zd.insert(zd.end(), zz.begin(), zz.end());
  Bytes zbad = {'S', 'o', 'u', 'r', 'c', 'e', 0, 1, 1, 2, 3};  // method 1: ignored
  // The URL value passes its length of 7 because building the string from the literal alone would
  // stop at the embedded zero. The entries of one slot are kept apart on purpose, to show that
  // joining follows file order.
  std::vector<Bytes> extra = {
      text("Title", "Sunset"),
      text("AUTHOR", "me"),
      text("comment", "a"),
      text("Comment", "b"),
      text("Foo", "x"),
      text("Bar", "y"),
      text("Warning", "\tno"),
      text("Disclaimer", "\xE9no"),
      text("Software", "A\xE9z"),
      text(k79, "79"),
      text(k80, "80"),
      text("", "empty"),
      text("URL", std::string("cut\0off", 7)),
      Chunk("tEXt", Bytes{'U', 'R', 'L'}),  // no terminator: dropped
      Chunk("zTXt", zd),
      Chunk("zTXt", zbad),
  };
  Bytes f = MakePng(2, 2, 8, 0, false, {Bytes{1, 2}, Bytes{3, 4}}, extra);
  PluginDecode d;
  DecodeWithPlugin(f, &d);
  ASSERT_EQ(d.read, 0u);
  EXPECT_EQ(Text(d.page, PROP_TX00), L"Sunset");
  EXPECT_EQ(Text(d.page, PROP_TX01), L"me");
  EXPECT_EQ(Text(d.page, PROP_TX09), L"ab");
  // "Foo", "Bar" and the 79-byte keyword match no known name and are joined in file order. The
  // 80-byte and the empty keyword are dropped, or "80" and "empty" would show up here.
  EXPECT_EQ(Text(d.page, PROP_TXFF), L"xy79");
  // The warning starts with a tab and the disclaimer with 0xE9, and both are dropped whole. The
  // same 0xE9 inside the software text is kept and read as Latin-1, giving U+00E9.
  EXPECT_EQ(Text(d.page, PROP_TX07), L"<none>");
  EXPECT_EQ(Text(d.page, PROP_TX06), L"<none>");
  EXPECT_EQ(Text(d.page, PROP_TX05), L"A\u00E9z");
  // The text ends at its embedded zero, and the later URL chunk without a terminator adds nothing
  // to the slot.
  EXPECT_EQ(Text(d.page, PROP_TX0B), L"cut");
  EXPECT_EQ(Text(d.page, PROP_TX08), L"<none>");
  std::wstring c = Text(d.page, PROP_TX03);
  ASSERT_EQ(c.size(), 3000u);
  EXPECT_EQ(c, std::wstring(big.begin(), big.end()));
}
