// The TGA reader through the plug-in interface: detection, page description,
// pixel conversion, colour maps, extension area, orientation, run-length
// packets, truncation and abort.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"
#include "tga_util.h"

using namespace tgatest;

namespace {

uint8_t E5(uint32_t v) { return uint8_t((v << 3) | (v >> 2)); }

TgaFile Gray(uint16_t w, uint16_t h) {
  TgaFile t;
  t.imageType = 3;
  t.depth = 8;
  t.width = w;
  t.height = h;
  for (uint32_t i = 0; i < uint32_t(w) * h; ++i) t.pixels.push_back(uint8_t(i * 7 + 1));
  return t;
}

// A file opened through the slots on a context that is released whatever
// the test does; the page is described and read when the test asks.
struct Opened {
  DSizedMemoryBlock stream;
  rstest::Context ctx{kTgaIndex};
  rstest::TestPage page;
  uint32_t open = 0, count = 0;
  explicit Opened(const Bytes& bytes) {
    stream.Assign(bytes.data(), bytes.size());
    open = ctx.format().t.OpenRead(ctx.get(), &stream, &count);
  }
  uint32_t Describe() { return ctx.format().t.GetPageInfo(ctx.get(), 0, &stream, &page.info); }
  uint32_t Read(DCallback* progress, DSIO* from = nullptr) {
    return ctx.format().t.ReadPage(ctx.get(), 0, from ? from : &stream, &page.info, &page.ops,
                                   progress);
  }
};

TEST(TgaDetect, LevelsFromHeaderAndFooter) {
  rstest::Format f = rstest::GetFormat(kTgaIndex);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t level;
  };
  TgaFile plain = Gray(4, 4);
  TgaFile withFooter = plain;
  withFooter.footer = true;
  TgaFile badType = plain;
  badType.imageType = 4;
  TgaFile badDepth = plain;
  badDepth.depth = 12;
  TgaFile badDescriptor = plain;
  badDescriptor.descriptor = 0x40;
  TgaFile mapOnly = plain;  // colour map that fills the whole file
  mapOnly.colorMapType = 1;
  mapOnly.mapLength = 10;
  mapOnly.mapBits = 24;
  mapOnly.pixels.clear();
  mapOnly.colorMap.assign(30, 0);
  std::vector<uint8_t> header18 = plain.Build();
  header18.resize(18);
  std::vector<Case> cases = {
      {"34 bytes, no footer", plain.Build(), 3},
      {"with footer", withFooter.Build(), 1},
      {"image type 4", badType.Build(), 4},
      {"depth 12", badDepth.Build(), 4},
      {"descriptor bit 6", badDescriptor.Build(), 4},
      {"18 bytes", header18, 4},
      {"nothing after the colour map", mapOnly.Build(), 4},
      {"empty", {}, 4},
  };
  for (auto& c : cases) {
    DSizedMemoryBlock s;
    s.Assign(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(f.t.Detect(&s), c.level) << c.what;
  }
}

TEST(TgaDetect, OpenReadGivesOnePageOrBadFormat) {
  Decoded d;
  Decode(Gray(2, 2).Build(), &d);
  EXPECT_EQ(d.open, 0u);
  EXPECT_EQ(d.pageCount, 1u);
  EXPECT_EQ(d.Int(PROP_VER), 1u);

  TgaFile bad = Gray(2, 2);
  bad.imageType = 0;
  Decoded e;
  Decode(bad.Build(), &e);
  EXPECT_EQ(e.open, FMT_E_BADFORMAT);
  EXPECT_EQ(e.pageCount, 0u);
}

TEST(TgaSlots, BadContextIsRefused) {
  rstest::ExpectSlotsRefuseBadContexts(kTgaIndex);
  rstest::Format f = rstest::GetFormat(kTgaIndex);
  EXPECT_EQ(f.t.ReadPages, nullptr);
  EXPECT_EQ(f.t.InsertPages, nullptr);
  EXPECT_EQ(f.t.DeletePages, nullptr);
  EXPECT_EQ(f.t.MovePages, nullptr);
  EXPECT_NE(f.d.fillParameters, nullptr);

  uint32_t placeholder = 0;
  void* ctx = &placeholder;
  MKSetAllocFailure(1, 0);
  EXPECT_EQ(f.t.CreateContext(0, &ctx), FMT_E_OUTOFMEMORY);
  MKSetAllocFailure(0, 0);
  EXPECT_EQ(ctx, nullptr);
}

// Every row of the page-layout table, and combinations outside it.
TEST(TgaPageInfo, LayoutTable) {
  struct Case {
    uint8_t type, depth, descriptor;
    int attributes;  // -1: no extension area
    uint32_t status, layout, bitCount, clrUsed, itype;
  };
  const Case cases[] = {
      {1, 8, 0x20, -1, 0, LAYOUT_INDEXED8, 8, 256, 9},
      {9, 8, 0x20, -1, 0, LAYOUT_INDEXED8, 8, 256, 9},
      {3, 8, 0x20, -1, 0, LAYOUT_GRAY8, 8, 256, 10},
      {11, 8, 0x20, -1, 0, LAYOUT_GRAY8, 8, 256, 10},
      {2, 15, 0x20, -1, 0, LAYOUT_BGR24, 24, 0, 19},
      {2, 16, 0x21, -1, 0, LAYOUT_BGRA32, 32, 0, 24},
      {2, 16, 0x20, -1, 0, LAYOUT_BGR24, 24, 0, 19},
      {2, 24, 0x20, -1, 0, LAYOUT_BGR24, 24, 0, 16},
      {2, 32, 0x28, -1, 0, LAYOUT_BGRA32, 32, 0, 21},
      {10, 32, 0x28, -1, 0, LAYOUT_BGRA32, 32, 0, 21},
      {2, 32, 0x20, -1, 0, LAYOUT_BGR24, 24, 0, 16},
      // The extension's attributes type decides whether attribute bits are alpha.
      {2, 32, 0x28, 0, 0, LAYOUT_BGR24, 24, 0, 16},
      {2, 32, 0x28, 2, 0, LAYOUT_BGRA32, 32, 0, 21},
      {2, 32, 0x28, 3, 0, LAYOUT_BGRA32, 32, 0, 21},
      {2, 32, 0x28, 4, 0, LAYOUT_BGRA32, 32, 0, 21},
      {2, 32, 0x28, 5, 0, LAYOUT_BGR24, 24, 0, 16},
      {2, 16, 0x21, 0, 0, LAYOUT_BGR24, 24, 0, 19},
      {2, 32, 0x20, 3, 0, LAYOUT_BGR24, 24, 0, 16},
      // Not in the table.
      {1, 16, 0x20, -1, FMT_E_BADHEADER, 0, 0, 0, 0},
      {3, 16, 0x20, -1, FMT_E_BADHEADER, 0, 0, 0, 0},
      {2, 8, 0x20, -1, FMT_E_BADHEADER, 0, 0, 0, 0},
      {11, 32, 0x20, -1, FMT_E_BADHEADER, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TgaFile t;
    t.imageType = c.type;
    t.depth = c.depth;
    t.descriptor = c.descriptor;
    t.width = 3;
    t.height = 2;
    t.pixels.assign(size_t(6) * ((c.depth + 7) / 8) + 4, 0);
    if (c.attributes >= 0) {
      t.footer = t.extension = true;
      t.SetAttributesType(uint8_t(c.attributes));
    }
    Decoded d;
    Decode(t.Build(), &d);
    SCOPED_TRACE(testing::Message()
                 << "type " << int(c.type) << " depth " << int(c.depth) << " descriptor "
                 << int(c.descriptor) << " attributes " << c.attributes);
    ASSERT_EQ(d.open, 0u);
    EXPECT_EQ(d.info, c.status);
    if (c.status) continue;
    EXPECT_EQ(d.page->info.layout, c.layout);
    EXPECT_EQ(d.page->info.header.biBitCount, c.bitCount);
    EXPECT_EQ(d.page->info.header.biClrUsed, c.clrUsed);
    EXPECT_EQ(d.Int(PROP_ITYP), c.itype);
    EXPECT_EQ(d.Int(PROP_BPP), c.depth);
    EXPECT_EQ(d.Int(PROP_COMP), (c.type & 8) ? kCompRle : kCompNone);
    EXPECT_EQ(d.Int(PROP_FMT), 0x54474120u);
    EXPECT_EQ(d.Int(PROP_VER), c.attributes >= 0 ? 2u : 1u);
  }
}

TEST(TgaPageInfo, SizeAndOrigin) {
  TgaFile t = Gray(5, 3);
  t.xOrigin = 1234;
  t.yOrigin = 65535;
  Decoded d;
  Decode(t.Build(), &d);
  EXPECT_EQ(d.page->info.header.biWidth, 5);
  EXPECT_EQ(d.page->info.header.biHeight, 3);
  EXPECT_EQ(d.Int(PROP_XORG), 1234u);
  EXPECT_EQ(d.Int(PROP_YORG), 65535u);
}

// The five conversions, and the expansion of every 5-bit value.
TEST(TgaPixels, Conversions) {
  // 15-bit: all 32 values in each channel position.
  {
    TgaFile t;
    t.depth = 15;
    t.width = 32;
    for (uint32_t v = 0; v < 32; ++v) {
      uint32_t px = v | ((31 - v) << 5) | (v << 10) | 0x8000;
      t.pixels.push_back(uint8_t(px));
      t.pixels.push_back(uint8_t(px >> 8));
    }
    Decoded d;
    Decode(t.Build(), &d);
    ASSERT_EQ(d.read, 0u);
    ASSERT_EQ(d.page->info.layout, LAYOUT_BGR24);
    for (uint32_t v = 0; v < 32; ++v) {
      const uint8_t* p = d.Row(0) + v * 3;
      EXPECT_EQ(p[0], E5(v));
      EXPECT_EQ(p[1], E5(31 - v));
      EXPECT_EQ(p[2], E5(v));
    }
    EXPECT_EQ(E5(4), 33);
    EXPECT_EQ(E5(31), 255);
  }
  struct Case {
    const char* what;
    uint8_t type, depth, descriptor;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;  // first row of the frame buffer
  };
  const Case cases[] = {
      {"8-bit grey copies the byte", 3, 8, 0x20, {0x00, 0x7F, 0xFF}, {0x00, 0x7F, 0xFF}},
      {"16-bit without alpha into 24 bits",
       2,
       16,
       0x20,
       {0x1F, 0x80, 0xE0, 0x03, 0x00, 0x7C},
       {255, 0, 0, 0, 255, 0, 0, 0, 255}},
      {"24-bit copies", 2, 24, 0x20, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"32-bit into a 24-bit page drops the fourth byte",
       2,
       32,
       0x20,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {1, 2, 3, 5, 6, 7, 9, 10, 11}},
      {"16-bit with alpha: bit 15 gives 255",
       2,
       16,
       0x21,
       {0x1F, 0x80, 0x1F, 0x00, 0xFF, 0xFF},
       {255, 0, 0, 255, 255, 0, 0, 0, 255, 255, 255, 255}},
      {"32-bit copies",
       2,
       32,
       0x28,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    for (int rle = 0; rle < 2; ++rle) {
      TgaFile t;
      t.imageType = uint8_t(c.type | (rle ? 8 : 0));
      t.depth = c.depth;
      t.descriptor = c.descriptor;
      t.width = 3;
      if (rle) t.pixels.push_back(2);  // one raw packet of three pixels
      t.pixels.insert(t.pixels.end(), c.in.begin(), c.in.end());
      Decoded d;
      Decode(t.Build(), &d);
      ASSERT_EQ(d.read, 0u) << c.what;
      std::vector<uint8_t> got(d.Row(0), d.Row(0) + c.out.size());
      EXPECT_EQ(got, c.out) << c.what << (rle ? " (run-length)" : "");
    }
  }
}

TEST(TgaColorMap, FirstEntryIndexAndDataOffset) {
  TgaFile t;
  t.colorMapType = 1;
  t.imageType = 1;
  t.depth = 8;
  t.mapFirst = 2;
  t.mapLength = 10;
  t.mapBits = 24;
  for (uint32_t i = 0; i < 10; ++i) {
    t.colorMap.push_back(uint8_t(10 * i));
    t.colorMap.push_back(uint8_t(10 * i + 1));
    t.colorMap.push_back(uint8_t(10 * i + 2));
  }
  t.width = 4;
  t.pixels = {0, 1, 7, 9};
  Decoded d;
  Decode(t.Build(), &d);
  ASSERT_EQ(d.info, 0u);
  ASSERT_EQ(d.read, 0u);
  // Host's palette untouched behind the loaded entries.
  for (uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(d.page->info.palette[i].blue, 10 * (i + 2)) << i;
    EXPECT_EQ(d.page->info.palette[i].green, 10 * (i + 2) + 1) << i;
    EXPECT_EQ(d.page->info.palette[i].red, 10 * (i + 2) + 2) << i;
    EXPECT_EQ(d.page->info.palette[i].reserved, 255) << i;
  }
  EXPECT_EQ(d.page->info.palette[8].reserved, 0);
  EXPECT_EQ(std::vector<uint8_t>(d.Row(0), d.Row(0) + 4), (std::vector<uint8_t>{0, 1, 7, 9}));
}

TEST(TgaColorMap, EntrySizes) {
  struct Case {
    uint8_t bits;
    std::vector<uint8_t> entry;
    PaletteEntry want;
  };
  const Case cases[] = {
      {15, {0x1F, 0x00}, {255, 0, 0, 255}}, {16, {0x1F, 0x80}, {255, 0, 0, 255}},
      {16, {0xE0, 0x03}, {0, 255, 0, 0}},   {24, {1, 2, 3}, {1, 2, 3, 255}},
      {32, {1, 2, 3, 4}, {1, 2, 3, 4}},     {8, {0x55}, {0, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    TgaFile t;
    t.colorMapType = 1;
    t.imageType = 9;
    t.depth = 8;
    t.mapLength = 1;
    t.mapBits = c.bits;
    t.colorMap = c.entry;
    t.width = 2;
    t.pixels = {0x81, 0};
    Decoded d;
    Decode(t.Build(), &d);
    ASSERT_EQ(d.read, 0u) << int(c.bits);
    const PaletteEntry& p = d.page->info.palette[0];
    EXPECT_EQ(std::vector<int>({p.blue, p.green, p.red, p.reserved}),
              std::vector<int>({c.want.blue, c.want.green, c.want.red, c.want.reserved}))
        << int(c.bits);
  }
}

TEST(TgaExtension, FieldsKeyColourAndVersion) {
  TgaFile t = Gray(2, 2);
  t.footer = t.extension = true;
  t.SetExtText(2, std::string(41, 'A'));  // author fills its field: no terminator
  t.SetExtText(43, "line one\r\nline two");
  t.SetExtText(379, "job \xE9");
  t.SetExtText(426, "painter");
  t.ext[470] = 0x11, t.ext[471] = 0x22, t.ext[472] = 0x33, t.ext[473] = 0x44;
  Decoded d;
  Decode(t.Build(), &d);
  ASSERT_EQ(d.info, 0u);
  EXPECT_EQ(d.detect, 1u);
  EXPECT_EQ(d.Int(PROP_VER), 2u);
  EXPECT_EQ(d.Text(PROP_TX01), std::string(41, 'A'));
  EXPECT_EQ(d.Text(PROP_TX09), "line one\r\nline two");
  EXPECT_EQ(d.Text(PROP_TX00), "job \xE9");
  EXPECT_EQ(d.Text(PROP_TX05), "painter");
  EXPECT_EQ(d.page->info.keyColor, 0x44332211u);
}

TEST(TgaExtension, DamagedAreaWarnsAndIsIgnored) {
  struct Case {
    const char* what;
    int64_t offset;      // footer's extension offset; -1 keeps the true one
    uint16_t sizeField;  // 0 keeps 495
  };
  const Case cases[] = {
      {"size field 494", -1, 494},
      {"offset past the end", 1 << 20, 0},
      {"offset 4 bytes before the end", -4, 0},
      {"offset into the header", 3, 0},
  };
  for (const Case& c : cases) {
    TgaFile t = Gray(2, 2);
    t.footer = t.extension = true;
    t.SetExtText(2, "author");
    if (c.sizeField) t.ext[0] = uint8_t(c.sizeField), t.ext[1] = uint8_t(c.sizeField >> 8);
    if (c.offset == -4)
      t.extOffsetOverride = int64_t(t.Build().size()) - 4;
    else if (c.offset >= 0)
      t.extOffsetOverride = c.offset;
    Decoded d;
    Decode(t.Build(), &d);
    EXPECT_EQ(d.info, FMT_W_TRUNCATED) << c.what;
    EXPECT_FALSE(d.Has(PROP_TX01)) << c.what;
    EXPECT_EQ(d.read, 0u) << c.what;
    EXPECT_EQ(d.Row(1)[1], uint8_t(3 * 7 + 1)) << c.what;
  }
  // Offset 0: no extension area, no warning.
  TgaFile t = Gray(2, 2);
  t.footer = true;
  Decoded d;
  Decode(t.Build(), &d);
  EXPECT_EQ(d.info, 0u);
  EXPECT_EQ(d.Int(PROP_VER), 2u);
}

TEST(TgaOrientation, OperationAndProgressTotal) {
  struct Case {
    uint8_t descriptor;
    int op;  // -1: none
  };
  const Case cases[] = {
      {0x00, IMGOP_FLIP}, {0x10, IMGOP_ROTATE180}, {0x20, -1}, {0x30, IMGOP_MIRROR}};
  for (const Case& c : cases) {
    TgaFile t = Gray(3, 5);
    t.descriptor = c.descriptor;
    Decoded d;
    Decode(t.Build(), &d);
    ASSERT_EQ(d.read, 0u);
    if (c.op < 0) {
      EXPECT_EQ(d.page->ops.count, 0u);
      EXPECT_EQ(d.progress.total, 5u);
    } else {
      ASSERT_EQ(d.page->ops.count, 1u);
      EXPECT_EQ(d.page->ops.items[0].code, uint32_t(c.op));
      EXPECT_EQ(d.page->ops.items[0].value.u, 0u);
      EXPECT_EQ(d.progress.total, 10u);
    }
    EXPECT_EQ(d.progress.startArg, 1u);
    EXPECT_EQ(d.progress.ticks, 5u);
    EXPECT_EQ(d.progress.finishes, 1u);
    // Rows are stored in file order whatever the origin.
    EXPECT_EQ(d.Row(0)[0], 1);
    EXPECT_EQ(d.Row(4)[2], uint8_t(14 * 7 + 1));
  }
}

TEST(TgaRle, PacketsContinueIntoTheNextRow) {
  TgaFile t;
  t.imageType = 11;
  t.depth = 8;
  t.width = 3;
  t.height = 3;
  // Row 0: raw 1, 2; then a run of 3 (row 0's last pixel, row 1's first two);
  // then a raw packet of 4 covering row 1's last and all of row 2.
  t.pixels = {0x01, 1, 2, 0x82, 9, 0x03, 4, 5, 6, 7};
  Decoded d;
  Decode(t.Build(), &d);
  ASSERT_EQ(d.read, 0u);
  auto row = [&](uint32_t y) { return std::vector<uint8_t>(d.Row(y), d.Row(y) + 3); };
  EXPECT_EQ(row(0), (std::vector<uint8_t>{1, 2, 9}));
  EXPECT_EQ(row(1), (std::vector<uint8_t>{9, 9, 4}));
  EXPECT_EQ(row(2), (std::vector<uint8_t>{5, 6, 7}));
}

TEST(TgaRle, PacketsRunningPastTheImageAreCutOff) {
  TgaFile t;
  t.imageType = 10;
  t.depth = 24;
  t.width = 2;
  t.height = 2;
  t.pixels = {0xFF, 1, 2, 3, 0xFF, 9, 9, 9};  // 128 pixels, then more
  Decoded d;
  Decode(t.Build(), &d);
  EXPECT_EQ(d.read, 0u);
  EXPECT_EQ(d.Row(1)[3], 1);
  TgaFile raw = t;
  raw.pixels = {0x7F};
  for (int i = 0; i < 128 * 3; ++i) raw.pixels.push_back(uint8_t(i));
  Decoded e;
  Decode(raw.Build(), &e);
  EXPECT_EQ(e.read, 0u);
  EXPECT_EQ(e.Row(1)[5], 11);
}

// A cut in the pixel data: the rows before it, FMT_W_TRUNCATED.
TEST(TgaTruncation, RowsBeforeTheCut) {
  struct Case {
    const char* what;
    uint8_t type, depth;
    size_t keep;  // pixel bytes kept
    uint32_t rowsComplete;
  };
  // 4x4 pixels; raw 24-bit rows are 12 bytes; run-length rows are one raw
  // packet of 4 pixels (13 bytes).
  const Case cases[] = {
      {"raw, whole rows", 2, 24, 24, 2},
      {"raw, inside a pixel", 2, 24, 26, 2},
      {"raw, one byte", 2, 24, 1, 0},
      {"run-length, after a header", 10, 24, 14, 1},
      {"run-length, inside a pixel", 10, 24, 28, 2},
      {"run-length, whole rows", 10, 24, 39, 3},
  };
  for (const Case& c : cases) {
    TgaFile t;
    t.imageType = c.type;
    t.depth = c.depth;
    t.width = 4;
    t.height = 4;
    for (uint32_t y = 0; y < 4; ++y) {
      if (c.type & 8) t.pixels.push_back(3);
      for (uint32_t i = 0; i < 12; ++i) t.pixels.push_back(uint8_t(1 + y * 12 + i));
    }
    t.pixels.resize(c.keep);
    std::vector<uint8_t> bytes = t.Build();
    Decoded d;
    Decode(bytes, &d);
    ASSERT_TRUE(d.readCalled) << c.what;
    EXPECT_EQ(d.read, FMT_W_TRUNCATED) << c.what;
    EXPECT_EQ(d.progress.ticks, c.rowsComplete) << c.what;
    for (uint32_t y = 0; y < c.rowsComplete; ++y)
      EXPECT_EQ(d.Row(y)[11], uint8_t(12 + y * 12)) << c.what << " row " << y;
    for (uint32_t y = c.rowsComplete + 1; y < 4; ++y)
      EXPECT_EQ(d.Row(y)[0], 0) << c.what << " row " << y;
  }
}

// A read error is passed on as it is, not as a truncation; the rows read
// before it stay.
TEST(TgaTruncation, ReadErrorKeepsItsStatus) {
  Opened o(Gray(100, 100).Build());  // 10000 pixel bytes: three buffer loads
  ASSERT_EQ(o.open, 0u);
  ASSERT_EQ(o.Describe(), 0u);
  ASSERT_TRUE(o.page.Allocate());
  DFaultStream failing(&o.stream, DFaultStream::kFailReads, 4105);  // the second load fails
  RecordingProgress progress;
  EXPECT_EQ(o.Read(&progress, &failing), IO_E_READ);
  EXPECT_EQ(progress.ticks, 41u);  // 4105 bytes hold 41 whole rows of 100
  EXPECT_EQ(o.page.fb.Row(40)[99], uint8_t(4099 * 7 + 1));
  EXPECT_EQ(progress.finishes, 1u);
}

TEST(TgaTruncation, ColorMapCutShort) {
  // The map type byte is 0, so detection does not count the map and the
  // file opens; 10 of the 200 declared entries are present.
  TgaFile t;
  t.colorMapType = 0;
  t.imageType = 1;
  t.depth = 8;
  t.mapLength = 200;
  t.mapBits = 24;
  t.colorMap.assign(30, 7);
  Opened o(t.Build());
  ASSERT_EQ(o.open, 0u);
  o.page.info.palette[10].red = 99;
  EXPECT_EQ(o.Describe(), FMT_W_TRUNCATED);
  EXPECT_EQ(o.page.info.palette[9].red, 7);
  EXPECT_EQ(o.page.info.palette[10].red, 99);
  ASSERT_TRUE(o.page.Allocate());
  DCallback progress;
  EXPECT_EQ(o.Read(&progress), FMT_W_TRUNCATED);
}

TEST(TgaAbort, TickReturningZeroStops) {
  TgaFile t = Gray(4, 6);
  Decoded d;
  Decode(t.Build(), &d, 2);
  EXPECT_EQ(d.read, FMT_E_ABORTED);
  EXPECT_EQ(d.progress.ticks, 2u);
  EXPECT_EQ(d.progress.finishes, 1u);
  EXPECT_EQ(d.Row(1)[0], uint8_t(4 * 7 + 1));
  EXPECT_EQ(d.Row(2)[0], 0);
}

// A frame buffer that hands out one row for every row number, so a page of
// 65535 x 65535 can be read without the memory.
class OneRowFrameBuffer final : public DFrameBuffer {
 public:
  explicit OneRowFrameBuffer(uint32_t rowBytes) : row_(rowBytes), stride_(rowBytes) {}
  uint8_t* LockRow(uint32_t, uint32_t, DBitsData*, int32_t*) override {
    ++locks;
    return row_.data();
  }
  void UnlockRow(DBitsData*) override {}
  uint32_t LockRect(const int32_t*, uint32_t, DBitsData*) override { return FB_E_BADACCESS; }
  void UnlockRect(DBitsData*) override {}
  uint32_t GetLineByteWidth() override { return stride_; }
  uint32_t locks = 0;

 private:
  std::vector<uint8_t> row_;
  uint32_t stride_;
};

// Frame buffers that hand out one row for every row number: a page of
// 65535 x 65535 read without the memory stops at the data's end, and rows
// shorter than the page's are refused before any is locked.
TEST(TgaHostile, FrameBufferRows) {
  auto huge = [](uint8_t type) {
    TgaFile t;
    t.imageType = type;
    t.depth = 32;
    t.descriptor = 0x28;
    t.width = 65535;
    t.height = 65535;
    t.pixels.assign(40, 0x81);
    return t.Build();
  };
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t rowBytes, status, locks;
  };
  const Case cases[] = {
      {"huge raw page, 40 bytes", huge(2), 65535 * 4, FMT_W_TRUNCATED, 1},
      {"huge run-length page, 40 bytes", huge(10), 65535 * 4, FMT_W_TRUNCATED, 1},
      {"rows of 4 bytes for 8 pixels", Gray(8, 2).Build(), 4, FMT_E_INVALIDARG, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Opened o(c.bytes);
    ASSERT_EQ(o.open, 0u);
    ASSERT_EQ(o.Describe(), 0u);
    OneRowFrameBuffer fb(c.rowBytes);
    o.page.info.frameBuffer = &fb;
    RecordingProgress progress;
    EXPECT_EQ(o.Read(&progress), c.status);
    EXPECT_EQ(fb.locks, c.locks);
    // Top-left: no operation, one step a row.
    if (c.locks) {
      EXPECT_EQ(progress.total, uint32_t(o.page.info.header.biHeight));
    }
  }
}

TEST(TgaHostile, ColorMapBeyondTheFile) {
  struct Case {
    uint16_t first, length;
  };
  for (Case c : {Case{0, 65535}, Case{65535, 65535}, Case{300, 400}, Case{65000, 10}}) {
    TgaFile t;
    t.colorMapType = 0;  // map not counted by detection, still skipped
    t.imageType = 1;
    t.depth = 8;
    t.mapFirst = c.first;
    t.mapLength = c.length;
    t.mapBits = 32;
    t.width = 2;
    t.height = 2;
    t.pixels = {1, 2, 3, 4};
    Decoded d;
    Decode(t.Build(), &d);
    EXPECT_EQ(d.open, 0u);
    EXPECT_FALSE(StatusFailed(d.info));
    if (d.readCalled) {
      EXPECT_EQ(d.read, FMT_W_TRUNCATED);
    }
  }
}

// Every cut of three small files is reported, with the rows before it as
// the whole file has them; the whole files read, and every allocation
// failure leaves no block behind.
TEST(TgaHostile, SweepsOverFixtures) {
  std::vector<Bytes> fixtures;
  TgaFile a = Gray(5, 4);
  a.footer = a.extension = true;
  a.SetExtText(2, "someone");
  fixtures.push_back(a.Build());
  TgaFile b;
  b.imageType = 9;
  b.colorMapType = 1;
  b.depth = 8;
  b.mapLength = 3;
  b.mapBits = 16;
  b.colorMap = {1, 0x80, 2, 0, 3, 0x80};
  b.width = 4;
  b.height = 3;
  b.pixels = {0x85, 1, 0x02, 0, 1, 2, 0x82, 2};
  b.footer = true;
  fixtures.push_back(b.Build());
  TgaFile c;
  c.imageType = 10;
  c.depth = 16;
  c.descriptor = 0x01;
  c.width = 3;
  c.height = 3;
  c.pixels = {0x88, 0x1F, 0x80};
  fixtures.push_back(c.Build());
  for (const Bytes& bytes : fixtures) {
    ExpectCutsReported(bytes);
    DriveResult r =
        DriveRead(rstest::LoadPlugin().getDllInfo, int(kTgaIndex), bytes.data(), bytes.size());
    EXPECT_TRUE(r.detected);
    EXPECT_FALSE(StatusFailed(r.status));
    rstest::SweepAllocationFailures(int(kTgaIndex), bytes);
  }
}

}  // namespace
