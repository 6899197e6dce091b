// Writing through PrepareWrite and WritePage: layouts, operations, the file
// structure, filter choice and IDAT sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kit.h"
#include "png_util.h"
#include "properties/properties.h"

using namespace pngtest;

namespace {

using byteorder::Be32;

// The IHDR fields and the inflated scanlines of a written file.
struct Parsed {
  uint32_t w = 0, h = 0;
  uint8_t depth = 0, ct = 0, interlace = 0;
  Bytes raw;
  // Stays empty when the file has no PLTE chunk, which is what the grey and colour cases compare
  // against.
  Bytes plte;
  std::vector<std::pair<std::string, uint32_t>> chunks;
};
// Expects a complete file, as the chunk lengths are followed without bounds checks. IDAT data is
// joined before inflating because a zlib stream may be split at any byte.
Parsed Parse(const Bytes& f) {
  Parsed p;
  p.chunks = ListChunks(f);
  Bytes z;
  size_t pos = 8;
  for (auto& c : p.chunks) {
    const uint8_t* d = f.data() + pos + 8;
    if (c.first == "IHDR") {
      // Bytes 10 and 11, the compression and filter methods, are skipped.
      p.w = Be32(d), p.h = Be32(d + 4), p.depth = d[8], p.ct = d[9], p.interlace = d[12];
    }
    if (c.first == "IDAT") z.insert(z.end(), d, d + c.second);
    if (c.first == "PLTE") p.plte.assign(d, d + c.second);
    pos += 12 + c.second;
  }
  p.raw = Inflate(z);
  return p;
}

// Repeatable noise: the same seed gives the same bytes, and with one row a larger width only
// extends the row of a smaller one.
std::vector<Bytes> Rows(uint32_t w, uint32_t h, uint32_t bytesPerPixel, uint32_t seed = 1) {
  std::vector<Bytes> rows(h, Bytes(uint64_t(w) * bytesPerPixel));
  uint32_t s = seed;
  for (auto& r : rows)
    for (auto& v : r) {
      s = s * 1103515245u + 12345u;
      // Takes bits 16 to 23, as the low bits of such a generator repeat after short periods.
      v = uint8_t(s >> 16);
    }
  return rows;
}

// What filter type `type` predicts a byte from: its left, upper and
// upper-left neighbours (zero outside the row or above the first row).
int Predicted(int type, int left, int up, int upLeft) {
  switch (type) {
    case 1:
      return left;
    case 2:
      return up;
    case 3:
      return (left + up) / 2;
    case 4: {
      // The Paeth distances with the estimate left + up - upLeft already cancelled out. For left
      // 10, up 20 and upLeft 12 they are 8, 2 and 6, so up is chosen. The order of the tests
      // settles ties: left, then up, then upLeft.
      int pa = std::abs(up - upLeft), pb = std::abs(left - upLeft),
          pc = std::abs(left + up - 2 * upLeft);
      return (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : upLeft);
    }
    default:
      return 0;
  }
}

// The first of the five filter types whose filtered row costs least (the
// bytes summed as signed magnitudes), and that filtered row.
int CheapestFilter(const Bytes& row, const Bytes& prev, uint32_t bpp, Bytes* filtered) {
  int best = -1;
  uint64_t bestCost = 0;
  for (int type = 0; type < 5; ++type) {
    Bytes cand(row.size());
    uint64_t cost = 0;
    for (size_t i = 0; i < row.size(); ++i) {
      int left = i >= bpp ? row[i - bpp] : 0, upLeft = i >= bpp ? prev[i - bpp] : 0;
      // The difference wraps modulo 256, as PNG filtering requires; the cost then reads it as
      // signed, so 200 costs 56 and 255 costs 1.
      cand[i] = uint8_t(row[i] - Predicted(type, left, prev[i], upLeft));
      cost += cand[i] < 128 ? cand[i] : 256 - cand[i];
    }
    // The strict comparison keeps the earlier type on a tie.
    if (best < 0 || cost < bestCost) best = type, bestCost = cost, *filtered = cand;
  }
  return best;
}

}  // namespace

TEST(PngWrite, DefaultsForTrueColour) {
  WriteRequest req;
  req.itype = ITYPE_RGB8;
  req.filter = 0;
  req.w = 7, req.h = 3;
  // The rows are expected in the file unchanged: the red and blue swap is asked of the host
  // through the operations, and the writer does not do it itself.
  req.rows = Rows(7, 3, 3);
  WriteResult r;
  WriteWithPlugin(req, &r);
  EXPECT_EQ(r.prepare, 0u);
  EXPECT_EQ(r.pageStatus, 0u);
  EXPECT_EQ(r.layout, LAYOUT_BGR24);
  ASSERT_EQ(r.ops.size(), 2u);
  EXPECT_EQ(r.ops[0].code, IMGOP_SWAPRB);
  EXPECT_EQ(r.ops[1].code, IMGOP_DITHER);
  EXPECT_EQ(r.ops[1].value.u, 0u);
  EXPECT_EQ(r.write, 0u);
  EXPECT_EQ(r.progressTotal, 3u);
  Parsed p = Parse(r.file);
  EXPECT_EQ(p.depth, 8);
  EXPECT_EQ(p.ct, 2);
  EXPECT_EQ(p.interlace, 0);
  // Three rows, each a filter byte and 7 * 3 = 21 bytes of pixels.
  ASSERT_EQ(p.raw.size(), 3u * 22);
  for (uint32_t y = 0; y < 3; ++y) {
    EXPECT_EQ(p.raw[y * 22], 0);
    EXPECT_EQ(Bytes(p.raw.begin() + y * 22 + 1, p.raw.begin() + (y + 1) * 22), req.rows[y]);
  }
  // Level 6 by default: zlib's header says "default" compression.
  size_t pos = 8;
  for (auto& c : p.chunks) {
    if (c.first == "IDAT") {
      // The data starts at pos + 8, so this is the second byte of the zlib header, whose top two
      // bits give the level class; 2 is the default one. Only the first IDAT has that header,
      // hence the break.
      EXPECT_EQ(r.file[pos + 9] >> 6, 2);
      break;
    }
    pos += 12 + c.second;
  }
  EXPECT_EQ(p.chunks.front().first, "IHDR");
  EXPECT_EQ(p.chunks.back().first, "IEND");
}

TEST(PngWrite, PrepareRewritesEachType) {
  struct Case {
    uint32_t itype;
    bool grey;
    uint32_t layout, bits, clrUsed;
    bool swap;
  };
  // A clrUsed of 77 is the value put in before the call, so those rows say that PrepareWrite
  // leaves the count alone for BGR layouts. The others expect it replaced, even where the layout
  // has more room than colours, such as 4 colours in an 8-bit index.
  const Case cases[] = {
      {1, false, LAYOUT_MONO1, 1, 2, false},
      {2, false, LAYOUT_MONO1, 1, 2, false},
      {3, false, LAYOUT_INDEXED8, 8, 4, false},
      {5, false, LAYOUT_INDEXED8, 8, 16, false},
      {9, false, LAYOUT_INDEXED8, 8, 256, false},
      {5, true, LAYOUT_GRAY8, 8, 16, false},
      {10, false, LAYOUT_GRAY8, 8, 256, false},
      {12, false, LAYOUT_GRAY8, 8, 256, false},
      {13, false, LAYOUT_GRAYALPHA16, 16, 256, false},
      {15, false, LAYOUT_GRAYALPHA16, 16, 256, false},
      {16, false, LAYOUT_BGR24, 24, 77, true},
      {18, false, LAYOUT_BGR24, 24, 77, true},
      {16, true, LAYOUT_GRAY8, 8, 256, false},
      {21, false, LAYOUT_BGRA32, 32, 77, true},
      {23, true, LAYOUT_GRAYALPHA16, 16, 256, false},
  };
  rstest::Format f = rstest::GetFormat(kPngIndex);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.itype);
    rstest::TestPage page;
    page.info.header.biClrUsed = 77;
    SetIntProperty(&page.props, PROP_ITYP, c.itype);
    if (c.grey) SetIntProperty(&page.props, PROP_GRAY, 1);
    SetIntProperty(&page.props, PROP_DITH, 1);
    PageInfo* pp = &page.info;
    ImageOpList* op = &page.ops;
    // Starts at a value other than the expected 0, to prove that the status is written.
    uint32_t st[1] = {7};
    EXPECT_EQ(f.t.PrepareWrite(1, nullptr, &pp, &op, st), 0u);
    EXPECT_EQ(st[0], 0u);
    EXPECT_EQ(page.info.layout, c.layout);
    EXPECT_EQ(page.info.header.biBitCount, c.bits);
    EXPECT_EQ(page.info.header.biClrUsed, c.clrUsed);
    // Has to stop the test when the list is empty, since count - 1 would wrap around in the index
    // below.
    ASSERT_GE(page.ops.count, 1u);
    EXPECT_EQ(page.ops.items[page.ops.count - 1].code, IMGOP_DITHER);
    EXPECT_EQ(page.ops.items[page.ops.count - 1].value.u, 1u);
    // True only for a swap followed by the dither operation, so a stray swap in the other cases
    // fails as well.
    EXPECT_EQ(page.ops.count == 2 && page.ops.items[0].code == IMGOP_SWAPRB, c.swap);
    if (c.layout == LAYOUT_MONO1) {
      EXPECT_EQ(page.ops.items[0].code, IMGOP_PALETTE);
      EXPECT_EQ(page.info.palette[1].red, 255);
      EXPECT_EQ(page.info.palette[0].red, 0);
    }
    // Sixteen grey levels are spread over 0 to 255 in steps of 255 / 15 = 17.
    if (c.itype == 5 && c.grey) {
      EXPECT_EQ(page.info.palette[15].green, 255);
      EXPECT_EQ(page.info.palette[1].green, 17);
    }
  }
  rstest::TestPage page;
  PageInfo* pp[2] = {&page.info, &page.info};
  ImageOpList* op[2] = {&page.ops, &page.ops};
  uint32_t st[2] = {};
  // A call for no pages is refused.
  EXPECT_EQ(f.t.PrepareWrite(0, nullptr, pp, op, st), FMT_E_BADPAGE);
  SetIntProperty(&page.props, PROP_ITYP, ITYPE_INDEXED3);
  EXPECT_EQ(f.t.PrepareWrite(1, nullptr, pp, op, st), FMT_E_UNSUPPORTED);
  SetIntProperty(&page.props, PROP_ITYP, ITYPE_RGB8);
  SetIntProperty(&page.props, PROP_INRL, 1);
  // With two pages the call still succeeds; the first status asks for the frame buffer because of
  // interlacing, and the second warns that the page is one too many.
  EXPECT_EQ(f.t.PrepareWrite(2, nullptr, pp, op, st), 0u);
  EXPECT_EQ(st[0], IMG_S_USEFRAMEBUFFER);
  EXPECT_EQ(st[1], IMG_W_EXTRAPAGES);
  // WritePage without ITYP, and with one it cannot store.
  WriteRequest req;
  req.w = req.h = 2;
  req.itype = ITYPE_INDEXED3;
  WriteResult r;
  WriteWithPlugin(req, &r);
  EXPECT_EQ(r.prepare, FMT_E_UNSUPPORTED);
  DSizedMemoryBlock s;
  rstest::Context ctx(f);
  ASSERT_NE(ctx.get(), nullptr);
  rstest::TestPage empty;
  PageInfo* ep = &empty.info;
  // No ITYP property has been set on this page, which is a bad parameter; a type that is present
  // but cannot be stored gives the other error below.
  EXPECT_EQ(f.t.WritePage(ctx.get(), &s, &ep, nullptr, nullptr, 1, nullptr), FMT_E_BADPARAM);
  SetIntProperty(&empty.props, PROP_ITYP, ITYPE_INDEXED3);
  EXPECT_EQ(f.t.WritePage(ctx.get(), &s, &ep, nullptr, nullptr, 1, nullptr), FMT_E_UNSUPPORTED);
}

TEST(PngWrite, SampleConversions) {
  struct Case {
    const char* what;
    uint32_t itype;
    bool grey;
    int32_t filter;
    uint32_t w;
    std::vector<Bytes> rows;
    uint32_t clrUsed;       // palette entries i: blue i, green 10 + i, red 20 + i
    uint32_t layout;        // PrepareWrite's, 0: not checked
    uint8_t depth, ct;      // of the IHDR
    Bytes plte, raw, mask;  // raw compared under the mask (empty: every bit)
  };
  const Case cases[] = {
      {"16-bit grey from 8-bit samples: each byte twice",
       ITYPE_GRAY16,
       false,
       0,
       3,
       {{1, 0x80, 0xFF}},
       0,
       0,
       16,
       0,
       {},
       {0, 1, 1, 0x80, 0x80, 0xFF, 0xFF},
       {}},
      // Auto on a palette image is None; the last byte's padding bits are free.
      {"2-bit palette with three entries: PLTE of 3, indices packed",
       ITYPE_INDEXED2,
       false,
       5,
       5,
       {{0, 1, 2, 1, 2}},
       3,
       0,
       2,
       3,
       {20, 10, 0, 21, 11, 1, 22, 12, 2},
       {0, 0x19, 0x80},
       {0xFF, 0xFF, 0xC0}},
      {"grey conversion of a colour type with alpha",
       ITYPE_RGBA8,
       true,
       0,
       2,
       {{10, 200, 30, 40}},
       0,
       LAYOUT_GRAYALPHA16,
       8,
       6,
       {},
       {0, 10, 10, 10, 200, 30, 30, 30, 40},
       {}},
      {"black and white: a 1-bit palette file with two entries",
       ITYPE_MONO,
       false,
       5,
       10,
       {{0xA5, 0xC0}, {0x5A, 0x40}},
       0,
       0,
       1,
       3,
       {0, 0, 0, 255, 255, 255},
       {0, 0xA5, 0xC0, 0, 0x5A, 0x40},
       {}},
  };
  // Each case writes with known samples and compares the inflated scanlines, so the expected raw
  // bytes include the filter byte at the head of each row. In the 2-bit case indices 0, 1, 2, 1
  // pack to 0x19 and the last 2 to 0x80, with six padding bits below it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteRequest req;
    req.itype = c.itype, req.grey = c.grey, req.filter = c.filter;
    req.w = c.w, req.h = uint32_t(c.rows.size()), req.rows = c.rows;
    req.clrUsed = c.clrUsed;
    for (uint32_t i = 0; i < c.clrUsed; ++i)
      req.palette[i] = {uint8_t(i), uint8_t(10 + i), uint8_t(20 + i), 0};
    WriteResult r;
    WriteWithPlugin(req, &r);
    ASSERT_EQ(r.write, 0u);
    if (c.layout) {
      EXPECT_EQ(r.layout, c.layout);
    }
    Parsed p = Parse(r.file);
    EXPECT_EQ(p.depth, c.depth);
    EXPECT_EQ(p.ct, c.ct);
    EXPECT_EQ(p.plte, c.plte);
    // Must hold before the mask is applied by index.
    ASSERT_EQ(p.raw.size(), c.raw.size());
    Bytes raw = p.raw;
    // Only the written bytes are masked, so the expected ones must already have zeros in the free
    // bits.
    for (size_t i = 0; i < c.mask.size(); ++i) raw[i] &= c.mask[i];
    EXPECT_EQ(raw, c.raw);
  }
}

TEST(PngWrite, AutoFilterChoiceAndTies) {
  // First row all 200: None costs 56 a byte, Sub only its first pixel, and
  // Paeth ties with Sub: Sub is kept.
  WriteRequest req;
  req.itype = ITYPE_RGB8, req.filter = 5, req.w = 10, req.h = 3;
  req.rows = {Bytes(30, 200), Bytes(30, 200), Bytes(30, 0)};
  for (int i = 0; i < 30; ++i) req.rows[2][i] = uint8_t(i * 8);
  WriteResult r;
  WriteWithPlugin(req, &r);
  ASSERT_EQ(r.write, 0u);
  Parsed p = Parse(r.file);
  // Sub costs 3 * 56 = 168 here against 30 * 56 = 1680 for None. Scanlines are 31 bytes long, so
  // the next row's filter byte is at 31.
  EXPECT_EQ(p.raw[0], 1);   // Sub
  EXPECT_EQ(p.raw[31], 2);  // Up: all zero, earlier than Average and Paeth
  // Every row carries the filter of smallest cost, ties to the earliest.
  std::vector<Bytes> rows = Rows(33, 20, 3, 7);
  // The first ten rows stay noise while these become ramps that steepen with y and wrap past 255,
  // which gives the choice between filters different kinds of input.
  for (uint32_t y = 10; y < 20; ++y)
    for (uint32_t i = 0; i < 99; ++i) rows[y][i] = uint8_t(i / 3 * (y - 9));  // smooth rows
  WriteRequest q;
  q.itype = ITYPE_RGB8, q.filter = 5, q.w = 33, q.h = 20, q.rows = rows;
  WriteResult s;
  WriteWithPlugin(q, &s);
  ASSERT_EQ(s.write, 0u);
  Parsed ps = Parse(s.file);
  // The row above the first counts as zeros.
  Bytes prev(99, 0);
  for (uint32_t y = 0; y < 20; ++y) {
    Bytes filtered;
    const int best = CheapestFilter(rows[y], prev, 3, &filtered);
    EXPECT_EQ(ps.raw[y * 100], best) << "row " << y;
    EXPECT_EQ(Bytes(ps.raw.begin() + y * 100 + 1, ps.raw.begin() + (y + 1) * 100), filtered);
    // Prediction works from the unfiltered row above, so the source row is carried on and not the
    // filtered one.
    prev = rows[y];
  }
  // Auto on sub-byte grey-free types: 1-bit and palette rows stay unfiltered.
  WriteRequest m;
  m.itype = ITYPE_INDEXED8, m.filter = 5, m.w = 20, m.h = 4, m.rows = Rows(20, 4, 1, 3),
  m.clrUsed = 256;
  WriteResult mr;
  WriteWithPlugin(m, &mr);
  Parsed pm = Parse(mr.file);
  for (uint32_t y = 0; y < 4; ++y) EXPECT_EQ(pm.raw[y * 21], 0);
}

TEST(PngWrite, AutoFilterIsCheapestForEveryPixelSize) {
  // Every filtered type at odd widths: each row's filter is the first of
  // the cheapest candidates, recomputed here from the unfiltered rows, and
  // the pixels are those of the same image written unfiltered.
  struct Case {
    uint32_t itype, hostBytes, pngBytes;  // bytes a pixel: host row, PNG row
  };
  // For the 16-bit types the host still gives 8-bit samples, so a PNG row has twice the bytes of a
  // host row.
  const Case kCases[] = {{ITYPE_GRAY8, 1, 1},       {ITYPE_GRAY16, 1, 2}, {ITYPE_GRAYALPHA8, 2, 2},
                         {ITYPE_GRAYALPHA16, 2, 4}, {ITYPE_RGB8, 3, 3},   {ITYPE_RGB16, 3, 6},
                         {ITYPE_RGBA8, 4, 4},       {ITYPE_RGBA16, 4, 8}};
  for (const Case& c : kCases) {
    for (uint32_t w : {1u, 5u, 37u}) {
      SCOPED_TRACE(testing::Message() << "type " << c.itype << ", width " << w);
      const uint32_t h = 8;
      std::vector<Bytes> rows = Rows(w, h, c.hostBytes, c.itype + w);
      // Rows 2 to 5 replace noise with patterns that suit different predictors; the remaining rows
      // keep the noise.
      for (uint32_t i = 0; i < rows[0].size(); ++i) {
        rows[2][i] = uint8_t(i * 5);        // smooth along the row
        rows[3][i] = uint8_t(i * 5 + 9);    // and like the row above
        rows[4][i] = uint8_t(100 + i % 3);  // nearly flat
        rows[5][i] = uint8_t(rows[4][i] + (i & 1));
      }
      WriteRequest req;
      req.itype = c.itype, req.filter = 5, req.w = w, req.h = h, req.rows = rows;
      WriteResult r;
      WriteWithPlugin(req, &r);
      ASSERT_EQ(r.write, 0u);
      // The same request again with filter None, whose decoded pixels serve as the reference for
      // the filtered file.
      req.filter = 0;
      WriteResult plain;
      WriteWithPlugin(req, &plain);
      ASSERT_EQ(plain.write, 0u);
      Rgba a, b;
      ASSERT_TRUE(DecodeWithLibpng(r.file, &a));
      ASSERT_TRUE(DecodeWithLibpng(plain.file, &b));
      EXPECT_TRUE(a == b);

      Parsed p = Parse(r.file);
      // The filter distance is a whole pixel in the PNG row, so it is 8 bytes for 16-bit RGBA, not
      // the 4 the host supplies.
      const uint32_t n = w * c.pngBytes, bpp = c.pngBytes;
      ASSERT_EQ(p.raw.size(), uint64_t(n + 1) * h);
      Bytes prev(n, 0), cur(n);
      for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* line = p.raw.data() + uint64_t(y) * (n + 1);
        // Unfilters the row as a decoder does.
        ASSERT_LE(line[0], 4);
        // Must run left to right, since left comes from bytes of cur already rebuilt. The row is
        // recovered from the file because the widened 16-bit samples are not in the host rows.
        for (uint32_t i = 0; i < n; ++i) {
          int left = i >= bpp ? cur[i - bpp] : 0, upLeft = i >= bpp ? prev[i - bpp] : 0;
          cur[i] = uint8_t(line[1 + i] + Predicted(line[0], left, prev[i], upLeft));
        }
        Bytes filtered;
        EXPECT_EQ(line[0], CheapestFilter(cur, prev, bpp, &filtered)) << "row " << y;
        prev = cur;
      }
    }
  }
}

TEST(PngWrite, IdatChunksOf32768) {
  // Incompressible data at level 0: stored blocks.
  WriteRequest req;
  // The scanlines take 100 * 1201 = 120100 bytes and noise hardly shrinks, so more than three
  // chunks of 32768 bytes are needed.
  req.itype = ITYPE_RGBA8, req.level = 1, req.filter = 0, req.w = 300, req.h = 100;
  req.rows = Rows(300, 100, 4, 11);
  WriteResult r;
  WriteWithPlugin(req, &r);
  ASSERT_EQ(r.write, 0u);
  auto chunks = ListChunks(r.file);
  std::vector<uint32_t> idat;
  for (auto& c : chunks)
    if (c.first == "IDAT") idat.push_back(c.second);
  ASSERT_GE(idat.size(), 4u);
  // The last chunk is left out, as it holds the remainder and may be shorter, though not empty.
  for (size_t i = 0; i + 1 < idat.size(); ++i) EXPECT_EQ(idat[i], 32768u);
  EXPECT_GE(idat.back(), 1u);
  EXPECT_LE(idat.back(), 32768u);
  Rgba ref;
  // libpng also has to accept the file, which shows that the pieces join into one valid stream.
  ASSERT_TRUE(DecodeWithLibpng(r.file, &ref));
}

TEST(PngWrite, CompressedDataOfExactly32768IsOneChunk) {
  // Stored (level 0) output of an 8-bit grey row grows by a byte a pixel:
  // look for the width whose stream is exactly 32768 bytes.
  for (uint32_t w = 32700; w < 32800; ++w) {
    WriteRequest req;
    req.itype = ITYPE_GRAY8, req.level = 1, req.filter = 0, req.w = w, req.h = 1;
    req.rows = Rows(w, 1, 1, 5);
    WriteResult r;
    WriteWithPlugin(req, &r);
    ASSERT_EQ(r.write, 0u);
    std::vector<uint32_t> idat;
    uint64_t total = 0;
    for (auto& c : ListChunks(r.file))
      if (c.first == "IDAT") idat.push_back(c.second), total += c.second;
    // Widths are tried upwards until the stream is large enough. If the size jumps over 32768 the
    // loop ends and the test is skipped, not failed.
    if (total < 32768) continue;
    if (total > 32768) break;
    // Compares the whole list, so an empty IDAT following the full one would fail.
    EXPECT_EQ(idat, std::vector<uint32_t>{32768u});
    return;
  }
  GTEST_SKIP() << "no width gives exactly 32768 bytes";
}

TEST(PngWrite, TextAndResolutionChunks) {
  WriteRequest req;
  req.itype = ITYPE_GRAY8, req.w = 2, req.h = 1, req.rows = {{5, 6}};
  // Four texts are set, one of them empty, but the expected order below has only two tEXt chunks.
  req.texts = {{PROP_TX00, "Sunset"}, {PROP_TX05, ""}, {PROP_TX09, "note"}, {PROP_TXFF, "no"}};
  // Only the vertical resolution is given; the checks below expect it to serve for both
  // directions.
  req.dpiY = 300;
  WriteResult r;
  WriteWithPlugin(req, &r);
  ASSERT_EQ(r.write, 0u);
  auto chunks = ListChunks(r.file);
  std::vector<std::string> order;
  for (auto& c : chunks) order.push_back(c.first);
  EXPECT_EQ(order, (std::vector<std::string>{"IHDR", "tEXt", "tEXt", "pHYs", "IDAT", "IEND"}));
  PluginDecode d;
  DecodeWithPlugin(r.file, &d);
  ASSERT_EQ(d.read, 0u);
  // 11811 pixels per metre is 299.9994 dpi, so reading back 300 needs rounding and not truncation.
  EXPECT_EQ(GetIntProperty(&d.page.props, PROP_DPIX, 0), 300u);
  EXPECT_EQ(GetIntProperty(&d.page.props, PROP_DPIY, 0), 300u);
  Property* t = FindProperty(&d.page.props, PROP_TX00);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::wstring(t->value.text->GetText()), L"Sunset");
  // pHYs of 300 dpi is 11811 pixels per metre.
  size_t pos = 8;
  for (auto& c : chunks) {
    if (c.first == "pHYs") {
      // 300 / 0.0254 is 11811.02, stored as a whole number.
      EXPECT_EQ(Be32(&r.file[pos + 8]), 11811u);
      EXPECT_EQ(Be32(&r.file[pos + 12]), 11811u);
      // The unit byte follows the two 4-byte values; 1 means per metre.
      EXPECT_EQ(r.file[pos + 16], 1);
    }
    pos += 12 + c.second;
  }
}

TEST(PngWrite, ResolutionBeyondTheChunkIsHeldToItsLargest) {
  WriteRequest req;
  req.itype = ITYPE_GRAY8, req.w = 2, req.h = 1, req.rows = {{5, 6}};
  // Still fits a signed 32-bit property, but dividing by 0.0254 gives about 7.9e10, far over the
  // 4294967295 a pHYs field can hold.
  req.dpiY = int32_t(2000000000);  // above 2^32 pixels per metre
  WriteResult r;
  WriteWithPlugin(req, &r);
  ASSERT_EQ(r.write, 0u);
  size_t pos = 8;
  bool seen = false;
  for (auto& c : ListChunks(r.file)) {
    if (c.first == "pHYs") {
      EXPECT_EQ(Be32(&r.file[pos + 8]), 0xFFFFFFFFu);
      EXPECT_EQ(Be32(&r.file[pos + 12]), 0xFFFFFFFFu);
      seen = true;
    }
    pos += 12 + c.second;
  }
  // Without this the test would pass on a file that has no pHYs chunk, as the loop would check
  // nothing.
  EXPECT_TRUE(seen);
}

TEST(PngWrite, WriteFailuresStopWithTheStreamStatus) {
  rstest::Format f = rstest::GetFormat(kPngIndex);
  struct Src {
    static int32_t Row(uint8_t* b, void*) {
      // One row is 50 pixels of 3 bytes, so this must change together with the page width or type
      // set below.
      std::memset(b, 7, 150);
      return 0;
    }
  };
  // Builds a fresh page and context on each call, so nothing from a failed write reaches the next
  // one. The title and resolution add chunks ahead of the image data, giving the writer more
  // places to fail.
  auto write = [&](DSIO* s) {
    rstest::TestPage page;
    page.info.header.biWidth = 50, page.info.header.biHeight = 50;
    SetIntProperty(&page.props, PROP_ITYP, ITYPE_RGB8);
    SetStringProperty(&page.props, PROP_TX00, "title", -1);
    SetIntProperty(&page.props, PROP_DPIX, 72);
    rstest::Context ctx(f);
    RowSource src = Src::Row;
    void* sc = nullptr;
    PageInfo* pp = &page.info;
    return f.t.WritePage(ctx.get(), s, &pp, &src, &sc, 1, nullptr);
  };
  DSizedMemoryBlock whole;
  // The unhindered write must succeed first, because its size sets the range of limits tried
  // below.
  ASSERT_EQ(write(&whole), 0u);
  for (uint64_t limit = 0; limit < whole.Size(); ++limit) {
    SCOPED_TRACE(limit);
    DSizedMemoryBlock mem;
    DFaultStream s(&mem, DFaultStream::kFailWrites, limit);
    // The stream's own write error has to come back as it is, at whatever point of the file the
    // limit falls.
    EXPECT_EQ(write(&s), IO_E_WRITE);
  }
}
