// PCX reader through the plug-in's slots: depths, palettes, run-length
// input, truncation, progress and hostile headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pcx_util.h"

namespace {

using namespace pcxtest;

// A one-row raw file of the given depth with the given plane lines.
PcxFile RawRow(uint8_t bits, uint8_t planes, uint16_t width, uint16_t bytesPerLine,
               std::vector<uint8_t> data) {
  // The height is left at the one row of a new PcxFile, so a caller that wants more rows sets ymax
  // itself, as the raw part of DataEndingEarlyKeepsTheRowsDone does.
  PcxFile f;
  f.encoding = 0;
  f.bitsPerPixel = bits;
  f.planes = planes;
  // xmax is inclusive, so a width of 0 would wrap to 65535; callers pass at least 1.
  f.xmax = uint16_t(width - 1);
  f.bytesPerLine = bytesPerLine;
  f.data = std::move(data);
  // Entry n gets red 10 + 3n, green 11 + 3n and blue 12 + 3n, so entry 1 is 13, 14, 15, values
  // that neither the host's fill of 7 nor a swapped component order can produce.
  for (int i = 0; i < 48; ++i) f.headerPalette[i] = uint8_t(10 + i);
  return f;
}

// Palette components as functions of the entry index, passed to PaletteBlock in the order red,
// green, blue. Entry 20 of Ident, Inv, Half is 20, 235, 10.
uint8_t Ident(int i) { return uint8_t(i); }
uint8_t Inv(int i) { return uint8_t(255 - i); }
uint8_t Half(int i) { return uint8_t(i / 2); }
// Components in the 0 to 63 range. Scaling must fill the whole byte range: 63 becomes 255, and 32
// becomes 130 (128 with its top bits repeated below), where a plain shift by two would give 252
// and 128.
uint8_t Six63(int) { return 63; }
uint8_t Six32(int) { return 32; }
uint8_t Six0(int) { return 0; }

TEST(PcxRead, SupportedDepthsUnpackEachPlaneIntoTheRow) {
  struct Case {
    const char* name;
    uint8_t bits, planes;
    uint16_t width, bpl;
    std::vector<uint8_t> data;  // the plane lines of the one row
    uint32_t layout, bitCount, clrUsed, imageType;
    std::vector<uint8_t> pixels;  // frame-buffer bytes of the row
  };
  // The first plane supplies the lowest bits of a pixel. In the 1x4 case the leftmost bits of the
  // planes are 1, 1, 0, 1, giving 1 + 2 + 8 = 11. In the 2x1 case 0xE4 is 11 10 01 00, read from
  // the high end as 3, 2, 1, 0. In the 8x1 case the fourth byte, 99, is line padding and must not
  // count as a pixel.
  const Case cases[] = {
      {"1x1 bits as stored", 1, 1, 12, 2, {0xA5, 0xF0}, 1, 1, 2, 1, {0xA5, 0xF0}},
      {"2x1 two bits each", 2, 1, 5, 2, {0xE4, 0x40}, 2, 8, 4, 3, {3, 2, 1, 0, 1}},
      {"4x1 nibbles, high first", 4, 1, 3, 2, {0x3C, 0xF0}, 2, 8, 16, 5, {3, 12, 15}},
      {"8x1 bytes", 8, 1, 3, 4, {9, 200, 7, 99}, 2, 8, 256, 9, {9, 200, 7}},
      {"1x3 bit planes", 1, 3, 4, 1, {0x80, 0x40, 0x20 | 0x80}, 2, 8, 8, 4, {5, 2, 4, 0}},
      {"1x4 EGA bit planes", 1, 4, 3, 1, {0x80, 0xC0, 0x20, 0xE0}, 2, 8, 16, 5, {11, 10, 12}},
      {"2x4 two bits per plane",
       2,
       4,
       2,
       1,
       {0x40, 0x80, 0xC0, 0x10},
       2,
       8,
       256,
       9,
       {1 | 2 << 2 | 3 << 4, 1 << 6}},
      {"8x3 red, green, blue planes",
       8,
       3,
       2,
       2,
       {1, 2, 3, 4, 5, 6},
       5,
       24,
       0,
       16,
       {5, 3, 1, 6, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcxFile f = RawRow(c.bits, c.planes, c.width, c.bpl, c.data);
    Decoded d;
    Decode(kPcxIndex, f.Build(), &d);
    ASSERT_EQ(d.detect, 1u);
    ASSERT_EQ(d.open, 1u);
    ASSERT_EQ(d.pageCount, 1u);
    Page& p = d.First();
    ASSERT_EQ(p.info, 0u);
    EXPECT_EQ(p.page->info.layout, c.layout);
    EXPECT_EQ(p.page->info.header.biBitCount, c.bitCount);
    EXPECT_EQ(p.page->info.header.biClrUsed, c.clrUsed);
    EXPECT_EQ(p.Int(PROP_ITYP), c.imageType);
    // This is the depth stored in the file, not that of the frame buffer: two bits per pixel are
    // reported as 2 although the row is unpacked to 8.
    EXPECT_EQ(p.Int(PROP_BPP), uint32_t(c.bits * c.planes));
    ASSERT_TRUE(p.readCalled);
    // 256-colour pages look for a palette block that is not there.
    EXPECT_TRUE(p.read == 0 || (c.clrUsed == 256 && p.read == FMT_W_TRUNCATED))
        << std::hex << p.read;
    // Only the bytes listed in the case are compared; what lies behind them in the frame-buffer
    // row is not checked.
    EXPECT_EQ(std::vector<uint8_t>(p.Row(0), p.Row(0) + c.pixels.size()), c.pixels);
    if (c.layout == 2) {
      // Header palette entries as blue, green, red.
      EXPECT_EQ(p.page->info.palette[1].red, 13);
      EXPECT_EQ(p.page->info.palette[1].green, 14);
      EXPECT_EQ(p.page->info.palette[1].blue, 15);
    }
  }
}

TEST(PcxRead, MonoPaletteIsBlackAndWhiteWhateverTheHeaderSays) {
  PcxFile f = RawRow(1, 1, 8, 1, {0x0F});
  Decoded d;
  Decode(kPcxIndex, f.Build(), &d);
  ASSERT_EQ(d.First().read, 0u);
  const PaletteEntry* pal = d.First().page->info.palette;
  // The OR is 0 only if all three components are 0, and the AND below is 255 only if all three are
  // 255. RawRow put 10, 11, 12 into header entry 0, so a palette taken from the header would show.
  EXPECT_EQ(pal[0].red | pal[0].green | pal[0].blue, 0);
  EXPECT_EQ(pal[1].red & pal[1].green & pal[1].blue, 255);
  EXPECT_EQ(pal[0].reserved, 7);  // left as it was
}

TEST(PcxRead, DepthsOutsideTheListAreNotPcx) {
  const uint8_t bad[][2] = {{8, 4}, {2, 3}, {4, 4}, {3, 1}, {16, 1}, {8, 2}, {1, 2}, {0, 1}};
  for (auto& b : bad) {
    // Sixteen bytes fill four planes of four bytes, and the file is longer than its header, so the
    // depth is what gets it refused.
    PcxFile f = RawRow(b[0], b[1], 4, 4, std::vector<uint8_t>(16, 0));
    Decoded d;
    Decode(kPcxIndex, f.Build(), &d);
    EXPECT_EQ(d.detect, 4u) << int(b[0]) << "x" << int(b[1]);
    EXPECT_EQ(d.open, FMT_E_BADFORMAT);
    EXPECT_EQ(d.pageCount, 0u);
  }
  // Other header checks: manufacturer, encoding, inverted extents, size.
  PcxFile f = RawRow(8, 1, 4, 4, std::vector<uint8_t>(4, 0));
  // Returns only the detection level: 1 is a match, 4 a refusal.
  auto detect = [](const PcxFile& g) {
    Decoded d;
    Decode(kPcxIndex, g.Build(), &d);
    return d.detect;
  };
  // The unchanged file must match first; each variant below starts again from this copy and
  // changes one thing, so a refusal can be put down to that change.
  EXPECT_EQ(detect(f), 1u);
  PcxFile g = f;
  g.manufacturer = 11;
  EXPECT_EQ(detect(g), 4u);
  g = f;
  g.encoding = 2;
  EXPECT_EQ(detect(g), 4u);
  g = f;
  // xmax is 3 here, so the left edge lies beyond the right one.
  g.xmin = 5;
  EXPECT_EQ(detect(g), 4u);
  g = f;
  g.ymin = 1;
  EXPECT_EQ(detect(g), 4u);
  g = f;
  // A header with nothing behind it is refused, while a single data byte is enough, as the "no
  // bytes per line" case further down shows.
  g.data.clear();  // exactly 128 bytes
  EXPECT_EQ(detect(g), 4u);
}

TEST(PcxRead, HeaderFieldsBecomeProperties) {
  PcxFile f = RawRow(8, 1, 1, 1, {0});
  f.version = 3;
  f.hdpi = 300;
  f.vdpi = 150;
  // Both ends of an extent belong to the page: 13 - 10 + 1 = 4 columns and 21 - 20 + 1 = 2 rows.
  // The lower ends come back as the page origin.
  f.xmin = 10;
  f.xmax = 13;
  f.ymin = 20;
  f.ymax = 21;
  f.data.assign(8, 0);
  Decoded d;
  Decode(kPcxIndex, f.Build(), &d);
  EXPECT_EQ(d.open, 1u);  // the match level, not 0
  Page& p = d.First();
  EXPECT_EQ(p.page->info.header.biWidth, 4);
  EXPECT_EQ(p.page->info.header.biHeight, 2);
  EXPECT_EQ(p.Int(PROP_DPIX), 300u);
  EXPECT_EQ(p.Int(PROP_DPIY), 150u);
  EXPECT_EQ(p.Int(PROP_XORG), 10u);
  EXPECT_EQ(p.Int(PROP_YORG), 20u);
  EXPECT_EQ(p.Int(PROP_VER), 3u);
  EXPECT_EQ(p.Int(PROP_COMP), 32773u);  // whatever the encoding byte
  EXPECT_EQ(p.Int(PROP_FMT), FMTID_PCX);
  EXPECT_EQ(p.page->ops.count, 0u);
}

TEST(PcxRead, PagesOtherThanZeroAndBadContextsAreRefused) {
  rstest::Format f = rstest::GetFormat(kPcxIndex);
  std::vector<uint8_t> bytes = RawRow(8, 1, 1, 1, {5}).Build();
  DSizedMemoryBlock s;
  s.Assign(bytes.data(), bytes.size());
  rstest::Context context(f);
  void* const ctx = context.get();
  uint32_t n = 0;
  // The slots build on each other: open the context, get the page info, allocate the frame buffer,
  // then read. The refused calls in between must not disturb the context for the valid ones after
  // them.
  ASSERT_EQ(f.t.OpenRead(ctx, &s, &n), 1u);
  rstest::TestPage page;
  EXPECT_EQ(f.t.GetPageInfo(ctx, 1, &s, &page.info), FMT_E_BADPAGE);
  ASSERT_EQ(f.t.GetPageInfo(ctx, 0, &s, &page.info), 0u);
  ASSERT_TRUE(page.Allocate());
  RecordingProgress progress;
  EXPECT_EQ(f.t.ReadPage(ctx, 1, &s, &page.info, &page.ops, &progress), FMT_E_BADPAGE);
  // A page the host re-described is not decoded into the wrong layout.
  page.info.header.biBitCount = 24;
  // The file holds 8 bits per pixel and GetPageInfo described it so; with 24 in the header, rows
  // would be written at three times the width the buffer was allocated for.
  EXPECT_EQ(f.t.ReadPage(ctx, 0, &s, &page.info, &page.ops, &progress), FMT_E_BADHEADER);
  rstest::ExpectSlotsRefuseBadContexts(kPcxIndex);
}

// An 8-bit page of 2x2 with run-length rows and the palette block after.
PcxFile Indexed2x2() {
  PcxFile f;
  f.xmax = 1;
  f.ymax = 1;
  f.bytesPerLine = 2;
  // Decodes to 5, 5 in row 0 and 0xC7, 1 in row 1. A byte with both top bits set starts a run, so
  // the pixel 0xC7 has to be written as a run of one, while 1 can stand as a literal.
  f.data = {0xC2, 0x05, 0xC1, 0xC7, 0x01};
  // All ones, to tell header entries from the host's 7 and from the values of the palette blocks
  // used with this page.
  for (int i = 0; i < 48; ++i) f.headerPalette[i] = 1;
  return f;
}

TEST(PcxRead, PaletteBlockBehindTheImageData) {
  struct Case {
    const char* name;
    std::vector<uint8_t> trailer;
    uint32_t status;
    uint8_t red20, green20, blue20;  // entry 20
    uint8_t red200;                  // entry 200
  };
  // A block is a marker byte and 256 entries of three bytes, 769 bytes in all.
  std::vector<uint8_t> eight = PaletteBlock(12, Ident, Inv, Half);
  // Here the block is found only right behind the image data: 769 bytes before the end of the file
  // lies byte 100 of the block, the red of entry 33, which is not a marker.
  std::vector<uint8_t> extra(eight.size() + 100, 0x55);  // bytes after the palette
  for (size_t i = 0; i < eight.size(); ++i) extra[i] = eight[i];
  // The reverse case: the byte behind the image data is 0x33, no marker, so the block is found
  // only by counting back from the end.
  std::vector<uint8_t> behindGap(50 + eight.size(), 0x33);  // only 769 before the end
  for (size_t i = 0; i < eight.size(); ++i) behindGap[50 + i] = eight[i];
  std::vector<uint8_t> six = PaletteBlock(10, Six63, Six32, Six0);
  // The marker, entries 0 to 99 and two bytes of entry 100. Entry 20 is therefore loaded, while
  // entry 200 keeps the host's 7.
  std::vector<uint8_t> cut(1 + 3 * 100 + 2);
  for (size_t i = 0; i < cut.size(); ++i) cut[i] = eight[i];
  // Long enough to hold a block but without a marker at either place. That counts as a page
  // without a palette block and reads with status 0, unlike a file that ends right after its image
  // data.
  std::vector<uint8_t> none(900, 0x44);
  const Case cases[] = {
      {"right after the data", eight, 0, 20, 235, 10, 200},
      {"extra bytes after the palette", extra, 0, 20, 235, 10, 200},
      {"found 769 bytes before the end", behindGap, 0, 20, 235, 10, 200},
      {"6-bit components scaled", six, 0, 255, 130, 0, 255},
      {"cut short: entries read are used", cut, FMT_W_TRUNCATED, 20, 235, 10, 7},
      {"missing: the rest keep the host's values", none, 0, 7, 7, 7, 7},
      {"nothing after the data", {}, FMT_W_TRUNCATED, 7, 7, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcxFile f = Indexed2x2();
    f.trailer = c.trailer;
    Decoded d;
    Decode(kPcxIndex, f.Build(), &d);
    Page& p = d.First();
    ASSERT_TRUE(p.readCalled);
    EXPECT_EQ(p.read, c.status) << std::hex << p.read;
    const PaletteEntry* pal = p.page->info.palette;
    EXPECT_EQ(pal[20].red, c.red20);
    EXPECT_EQ(pal[20].green, c.green20);
    EXPECT_EQ(pal[20].blue, c.blue20);
    // A red of 7 in entry 20 means no block was loaded. The header has just 16 entries, so entry 3
    // comes from it and entry 20 does not.
    if (c.red20 == 7) {
      EXPECT_EQ(pal[3].red, 1);  // the header's entries stay
    }
    EXPECT_EQ(pal[200].red, c.red200);
    EXPECT_EQ(p.Row(0)[0], 5);
    EXPECT_EQ(p.Row(0)[1], 5);
    EXPECT_EQ(p.Row(1)[0], 0xC7);
    EXPECT_EQ(p.Row(1)[1], 1);
  }
}

TEST(PcxRead, RunsCarryAcrossPlaneLinesRowsAndInputBlocks) {
  // 24-bit, 3 pixels: one run of 6 covers red and green of row 0.
  PcxFile f;
  f.bitsPerPixel = 8;
  f.planes = 3;
  f.xmax = 2;
  f.ymax = 1;
  f.bytesPerLine = 3;
  // The 18 decoded bytes fill six plane lines of three. The run of four 0x22 covers blue of row 0
  // and the first red of row 1; the run of five 0x44 covers the last red, all green and the first
  // blue of row 1.
  f.data = {0xC6, 0x11, 0xC4, 0x22, 0xC1, 0x33, 0xC5, 0x44, 0x55, 0x66};
  Decoded d;
  Decode(kPcxIndex, f.Build(), &d);
  Page& p = d.First();
  ASSERT_EQ(p.read, 0u);
  // blue, green, red per pixel
  const uint8_t row0[] = {0x22, 0x11, 0x11, 0x22, 0x11, 0x11, 0x22, 0x11, 0x11};
  const uint8_t row1[] = {0x44, 0x44, 0x22, 0x55, 0x44, 0x33, 0x66, 0x44, 0x44};
  EXPECT_EQ(std::memcmp(p.Row(0), row0, 9), 0);
  EXPECT_EQ(std::memcmp(p.Row(1), row1, 9), 0);

  // A run header as the last byte of a 1024-byte input block, its value the
  // first byte of the next one.
  PcxFile g;
  g.xmax = 9;
  g.ymax = 200;
  g.bytesPerLine = 10;
  std::vector<uint8_t> data(1023, 0x01);  // 1023 literal bytes
  data.push_back(0xC7);
  data.push_back(0x09);
  // What is left of the 10 x 201 page after the literals and the run of seven: 2010 - 1023 - 7 =
  // 980 bytes. Filling the page exactly leaves the absent palette as the one cause of the warning.
  size_t want = size_t(10) * 201 - 1023 - 7;
  while (want) {
    // A run count has six bits, so 980 bytes take fifteen runs of 63 and one of 35.
    size_t k = want < 63 ? want : 63;
    data.push_back(uint8_t(0xC0 | k));
    data.push_back(0x02);
    want -= k;
  }
  g.data = data;
  Decoded e;
  Decode(kPcxIndex, g.Build(), &e);
  Page& q = e.First();
  EXPECT_EQ(q.read, FMT_W_TRUNCATED);  // no palette block behind
  // Byte 1023 of the image is row 102, column 3.
  EXPECT_EQ(q.Row(102)[2], 0x01);
  // The run of seven fills columns 3 to 9 and ends with the row, so row 103 starts with the next
  // run's value.
  for (int x = 3; x < 10; ++x) EXPECT_EQ(q.Row(102)[x], 0x09) << x;
  EXPECT_EQ(q.Row(103)[0], 0x02);
  EXPECT_EQ(q.Row(200)[9], 0x02);
}

// Run-length data of wide lines, decoded byte by byte here: literal spans
// of every length, runs of 0 to 63 (some longer than eight, some going on
// into the next plane line or row), headers at every offset of an 8-byte
// group, in 8-bit and 24-bit pages whose lines are longer and shorter than
// the frame-buffer row.
TEST(PcxRead, WideLinesOfMixedSpansAndRuns) {
  struct Case {
    const char* name;
    uint8_t planes;
    uint16_t width, bpl, height;
    uint32_t seed;
  };
  const Case cases[] = {
      {"8-bit, line as wide as the row", 1, 120, 120, 9, 1},
      {"8-bit, padded line", 1, 117, 118, 7, 2},
      {"8-bit, line longer than the row", 1, 61, 90, 5, 3},
      {"24-bit", 3, 77, 78, 6, 4},
      {"24-bit, wide", 3, 300, 300, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts the padding at the end of each plane line too, since it is stored in the file like
    // pixels.
    const size_t total = size_t(c.bpl) * c.planes * c.height;
    std::vector<uint8_t> data, plain;
    // The seed fixes the sequence, so a failing case fails the same way on each run.
    uint32_t x = c.seed * 2654435761u;
    auto next = [&] {
      x = x * 1103515245u + 12345u;
      // The low bits of such a generator repeat after short periods, so they are dropped.
      return x >> 8;
    };
    static const uint8_t kCounts[] = {0, 1, 2, 3, 7, 8, 9, 16, 40, 63};
    // The last span may go past the total, which leaves plain longer than the page; the reader has
    // to ignore the surplus.
    while (plain.size() < total) {
      const uint32_t r = next();
      if (r % 3 == 0) {
        const uint8_t count = kCounts[(r >> 4) % 10];
        const uint8_t value = uint8_t(next());
        data.push_back(uint8_t(0xC0 | count));
        data.push_back(value);
        // A count of 0 adds nothing here, yet its value byte is in the data and the reader must
        // consume it, or it would be taken for a pixel or a run header.
        plain.insert(plain.end(), count, value);
      } else {
        for (uint32_t k = (r >> 4) % 12; k > 0; --k) {
          // Literals stay below 0xC0, because a larger byte would be read as the start of a run.
          const uint8_t v = uint8_t(next() % 0xC0);
          data.push_back(v);
          plain.push_back(v);
        }
      }
    }
    PcxFile f;
    f.planes = c.planes;
    f.xmax = uint16_t(c.width - 1);
    f.ymax = uint16_t(c.height - 1);
    f.bytesPerLine = c.bpl;
    f.data = data;
    if (c.planes == 1) f.trailer = PaletteBlock(12, Ident, Inv, Half);
    Decoded d;
    Decode(kPcxIndex, f.Build(), &d);
    Page& p = d.First();
    // A warning passes here; the pixels are what this test compares.
    ASSERT_FALSE(StatusFailed(p.read));
    for (uint32_t y = 0; y < c.height; ++y) {
      // Lines are stepped by their stored length, padding included, while the inner loop compares
      // only the visible pixels.
      const uint8_t* line = plain.data() + size_t(y) * c.bpl * c.planes;
      const uint8_t* row = p.Row(y);
      for (uint32_t i = 0; i < c.width && i < c.bpl; ++i) {
        if (c.planes == 1) {
          ASSERT_EQ(row[i], line[i]) << "row " << y << " pixel " << i;
        } else {
          // The file stores the red line, then green, then blue, and the frame buffer holds blue,
          // green, red, so the first byte of a pixel comes from the third line.
          ASSERT_EQ(row[3 * i], line[2 * c.bpl + i]) << "row " << y << " pixel " << i;
          ASSERT_EQ(row[3 * i + 1], line[c.bpl + i]) << "row " << y << " pixel " << i;
          ASSERT_EQ(row[3 * i + 2], line[i]) << "row " << y << " pixel " << i;
        }
      }
    }
  }
}

TEST(PcxRead, RawDataIsReadAsStored) {
  // Each byte has both top bits set and would start a run in run-length data; with encoding 0 they
  // must come through as pixels.
  PcxFile f = RawRow(8, 3, 2, 2, {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6});
  Decoded d;
  Decode(kPcxIndex, f.Build(), &d);
  ASSERT_EQ(d.First().read, 0u);
  EXPECT_EQ(d.First().Int(PROP_COMP), 32773u);
  const uint8_t want[] = {0xC5, 0xC3, 0xC1, 0xC6, 0xC4, 0xC2};
  EXPECT_EQ(std::memcmp(d.First().Row(0), want, 6), 0);
}

TEST(PcxRead, DataEndingEarlyKeepsTheRowsDone) {
  // Run-length: a warning, rows so far delivered, the cut row as decoded.
  PcxFile f;
  f.xmax = 3;
  f.ymax = 3;
  f.bytesPerLine = 4;
  // Rows 0 and 1 are complete runs of four, row 2 has two of its four pixels, and row 3 has no
  // data.
  f.data = {0xC4, 1, 0xC4, 2, 9, 8};
  Decoded d;
  Decode(kPcxIndex, f.Build(), &d);
  Page& p = d.First();
  EXPECT_EQ(p.read, FMT_W_TRUNCATED);
  EXPECT_EQ(p.Row(0)[3], 1);
  EXPECT_EQ(p.Row(1)[0], 2);
  EXPECT_EQ(p.Row(2)[0], 9);
  EXPECT_EQ(p.Row(2)[1], 8);
  EXPECT_EQ(p.Row(2)[2], 0);  // not the previous row's bytes
  // Ticks count complete rows only, so the half-filled row 2 adds none; the progress is still
  // finished once.
  EXPECT_EQ(p.progress.ticks, 2u);
  EXPECT_EQ(p.progress.finishes, 1u);
  // Palette left alone after a cut image.
  EXPECT_EQ(p.page->info.palette[100].red, 7);

  // Raw: the end of data is reported as such.
  PcxFile g = RawRow(8, 1, 4, 4, {1, 2, 3, 4, 5, 6});
  // Six bytes for three rows of four: row 0 is whole and row 1 stops after the 6. Unlike
  // run-length data, this gives an I/O status and not a warning.
  g.ymax = 2;
  Decoded e;
  Decode(kPcxIndex, g.Build(), &e);
  EXPECT_EQ(e.First().read, IO_E_ENDOFDATA);
  EXPECT_EQ(e.First().Row(1)[1], 6);
  EXPECT_EQ(e.First().Row(1)[2], 0);
}

TEST(PcxRead, ProgressCountsRowsAndCanStop) {
  PcxFile f;
  f.xmax = 0;
  f.ymax = 9;
  f.bytesPerLine = 1;
  f.data.assign(10, 3);
  f.trailer = PaletteBlock(12, Ident, Ident, Ident);
  Decoded d;
  Decode(kPcxIndex, f.Build(), &d);
  EXPECT_EQ(d.First().read, 0u);
  EXPECT_EQ(d.First().progress.total, 10u);
  EXPECT_EQ(d.First().progress.startArg, 1u);
  EXPECT_EQ(d.First().progress.ticks, 10u);
  Decoded e;
  // The last argument stops the read at the third tick; the progress must still be finished.
  Decode(kPcxIndex, f.Build(), &e, 3);
  EXPECT_EQ(e.First().read, FMT_E_ABORTED);
  EXPECT_EQ(e.First().progress.ticks, 3u);
  EXPECT_EQ(e.First().progress.finishes, 1u);
  EXPECT_EQ(e.First().page->info.palette[100].red, 7);  // no palette after a stop
}

TEST(PcxRead, HostileHeadersGiveAStatusNotACrash) {
  struct Case {
    const char* name;
    PcxFile file;
  };
  std::vector<Case> cases;
  {
    // Huge page, a few bytes of data.
    PcxFile f;
    f.bitsPerPixel = 1;
    f.xmax = 16383;
    f.ymax = 16383;
    f.bytesPerLine = 2048;
    // One run of 63 zero bytes, then a run header without its value, against 2048 x 16384 bytes
    // that the page asks for.
    f.data = {0xFF, 0x00, 0xFF};
    cases.push_back({"16384 x 16384 mono from 3 bytes", f});
  }
  {
    // Lines far longer than the page is wide.
    PcxFile f;
    f.planes = 3;
    f.xmax = 1;
    f.ymax = 2;
    f.bytesPerLine = 65535;
    // 1500 runs of 63 give 94500 bytes, not even half of the 3 x 65535 that one row takes, while
    // the frame-buffer row has two pixels. Bytes past the page width have to be dropped, not
    // stored.
    f.data.assign(3000, 0xFF);
    cases.push_back({"lines longer than the row", f});
  }
  {
    PcxFile f;
    f.bitsPerPixel = 1;
    f.planes = 4;
    f.xmax = 3;
    f.ymax = 1;
    f.bytesPerLine = 40000;
    f.data.assign(200, 0xFF);
    cases.push_back({"bit planes longer than the row", f});
  }
  {
    PcxFile f;
    f.xmax = 99;
    f.ymax = 99;
    // Rows of 100 pixels that take no data at all; the read must still come to an end.
    f.bytesPerLine = 0;
    f.data = {1};
    cases.push_back({"no bytes per line", f});
  }
  {
    PcxFile f;
    f.xmax = 7;
    f.ymax = 0;
    f.bytesPerLine = 8;
    f.data = {0xFF, 1, 0xFF, 2, 0xFF, 3};  // runs far past the only row
    // A palette marker with no entries behind it.
    f.trailer = {12};
    cases.push_back({"runs past the last row", f});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d;
    Decode(kPcxIndex, c.file.Build(), &d);
    ASSERT_EQ(d.open, 1u);
    ASSERT_TRUE(d.First().readCalled);
    uint32_t s = d.First().read;
    // Both plain success and the truncation warning are accepted, but an error status is not.
    EXPECT_TRUE(s == 0 || s == FMT_W_TRUNCATED) << std::hex << s;
  }
}

std::vector<std::vector<uint8_t>> Fixtures() {
  std::vector<std::vector<uint8_t>> out;
  // This one stays first, since FailingReadsGiveTheirStatus picks it by index.
  PcxFile f = Indexed2x2();
  f.trailer = PaletteBlock(12, Ident, Inv, Half);
  out.push_back(f.Build());
  out.push_back(RawRow(1, 4, 3, 1, {0x80, 0xC0, 0x20, 0xE0}).Build());
  PcxFile g;
  g.planes = 3;
  g.xmax = 2;
  g.ymax = 1;
  g.bytesPerLine = 3;
  g.data = {0xC6, 0x11, 0xC4, 0x22, 0xC1, 0x33, 0xC5, 0x44, 0x55, 0x66};
  out.push_back(g.Build());
  return out;
}

TEST(PcxRead, TruncationAndAllocationSweeps) {
  for (const auto& bytes : Fixtures()) {
    ExpectCutsReported(kPcxIndex, bytes);
    rstest::SweepAllocationFailures(int(kPcxIndex), bytes);
  }
}

TEST(PcxRead, FailingReadsGiveTheirStatus) {
  std::vector<uint8_t> bytes = Fixtures()[0];
  rstest::Format f = rstest::GetFormat(kPcxIndex);
  // The file has a 128-byte header, five data bytes and then the palette block. Limits 0 and 100
  // fail inside the header and so in OpenRead; 130 falls in the image data and 140 in the palette
  // block, and both already show in GetPageInfo.
  for (uint64_t limit : {0ull, 100ull, 130ull, 140ull}) {
    DSizedMemoryBlock inner;
    inner.Assign(bytes.data(), bytes.size());
    DFaultStream s(&inner, DFaultStream::kFailReads, limit);
    rstest::Context context(f);
    void* const ctx = context.get();
    uint32_t n = 0;
    uint32_t open = f.t.OpenRead(ctx, &s, &n);
    if (limit < 128) {
      EXPECT_EQ(open, IO_E_READ) << limit;
    } else {
      rstest::TestPage page;
      uint32_t info = f.t.GetPageInfo(ctx, 0, &s, &page.info);
      EXPECT_EQ(info, IO_E_READ);
    }
  }
}

}  // namespace
