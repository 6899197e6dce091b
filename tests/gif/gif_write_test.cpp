// The GIF writer through the plug-in: PrepareWrite's layouts and palettes,
// the bytes of the file, and round trips through the encoder and decoder.
#include <gtest/gtest.h>

#include "gif_util.h"

using namespace giftest;

namespace {

Page MakePage(int32_t w, int32_t h, int itype, std::vector<uint8_t> pixels) {
  Page p;
  p.width = w;
  p.height = h;
  p.itype = itype;
  p.pixels = std::move(pixels);
  return p;
}

TEST(GifWrite, SinglePageBytes) {
  Page p = MakePage(16, 16, 9, std::vector<uint8_t>(256, 0));
  p.frameDelay = 500;
  Written w;
  WriteGif({p}, &w);
  ASSERT_EQ(w.prepare, 0u);
  ASSERT_EQ(w.write, 0u);
  const std::vector<uint8_t>& b = w.bytes;
  ASSERT_GT(b.size(), 13u + 8 + 10 + 768 + 1 + 3);
  std::vector<uint8_t> head = {'G', 'I', 'F',  '8',  '9', 'a',  16, 0, 16,  0, 0x70,
                               0,   0,   0x21, 0xF9, 4,   0x08, 50, 0, 0,   0, 0x2C,
                               0,   0,   0,    0,    16,  0,    16, 0, 0x87};
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + long(head.size())), head);
  size_t at = head.size();
  EXPECT_EQ(b[at + 3 * 5], 5);  // red of entry 5 of the ramp palette
  at += 768;
  EXPECT_EQ(b[at], 8);  // code size
  // First sub-block starts with the clear code 256 in 9 bits.
  EXPECT_EQ(b[at + 2], 0x00);
  EXPECT_EQ(b[at + 3] & 1, 1);
  EXPECT_EQ(b[b.size() - 2], 0);
  EXPECT_EQ(b.back(), 0x3B);
  Read r;
  ReadGif(b, &r);
  ASSERT_EQ(r.pageCount, 1u);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.Indices(0), std::vector<uint8_t>(256, 0));
  EXPECT_EQ(r.pages[0]->info.frameDelay, 500u);
}

TEST(GifWrite, PrepareLayoutsPalettesAndOps) {
  struct Case {
    int itype, gray, dither;
    uint32_t status, layout, clrUsed;
    std::vector<uint8_t> ramp;  // expected palette grey levels; empty: untouched
    std::vector<uint32_t> ops;  // codes, then values
  } cases[] = {
      {1, -1, -1, 0, LAYOUT_INDEXED8, 2, {0, 255}, {IMGOP_PALETTE, 0, IMGOP_DITHER, 0}},
      {3, 1, 1, 0, LAYOUT_INDEXED8, 4, {0, 85, 170, 255}, {IMGOP_PALETTE, 0, IMGOP_DITHER, 1}},
      {4,
       1,
       0,
       0,
       LAYOUT_INDEXED8,
       8,
       {0, 36, 72, 109, 145, 182, 218, 255},
       {IMGOP_PALETTE, 0, IMGOP_DITHER, 0}},
      {9, 1, 1, 0, LAYOUT_GRAY8, 256, {}, {IMGOP_DITHER, 1}},
      {5, 0, 1, 0, LAYOUT_INDEXED8, 16, {}, {IMGOP_DITHER, 1}},
  };
  for (const auto& c : cases) {
    Page p = MakePage(1, 1, c.itype, {0});
    p.gray = c.gray;
    p.dither = c.dither;
    p.palette.assign(256, PaletteEntry{7, 7, 7, 0});
    Written w;
    WriteGif({p}, &w);
    EXPECT_EQ(w.prepare, c.status) << c.itype;
    EXPECT_EQ(w.layout[0], c.layout) << c.itype;
    EXPECT_EQ(w.clrUsed[0], c.clrUsed) << c.itype;
    for (size_t j = 0; j < c.ramp.size(); ++j) {
      EXPECT_EQ(w.palettes[0][j].red, c.ramp[j]) << c.itype << " entry " << j;
      EXPECT_EQ(w.palettes[0][j].blue, c.ramp[j]);
    }
    if (c.ramp.empty()) {
      EXPECT_EQ(w.palettes[0][0].red, 7);
    }
    std::vector<uint32_t> ops;
    for (const ImageOp& op : w.ops[0]) ops.insert(ops.end(), {op.code, uint32_t(op.value.u)});
    EXPECT_EQ(ops, c.ops) << c.itype;
    EXPECT_EQ(w.write, 0u);
  }
}

TEST(GifWrite, PrepareRefusals) {
  {
    Written w;
    WriteGif({MakePage(1, 1, -1, {0})}, &w);
    EXPECT_EQ(w.prepare, FMT_E_UNSUPPORTED);
  }
  for (int bad : {0, 10, 16}) {
    Written w;
    WriteGif({MakePage(1, 1, 9, {0}), MakePage(1, 1, bad, {0})}, &w);
    EXPECT_EQ(w.prepare, FMT_E_UNSUPPORTED);
    EXPECT_EQ(w.pageStatus[1], FMT_E_UNSUPPORTED);
  }
  rstest::Format f = rstest::GetFormat(kGifIndex);
  EXPECT_EQ(f.t.PrepareWrite(0, nullptr, nullptr, nullptr, nullptr), FMT_E_BADPAGE);
}

TEST(GifWrite, PagesBecomeFramesWithTheirOwnTablesAndDelays) {
  Page a = MakePage(10, 10, 9, Noise(100, 256, 1));
  a.frameDelay = 120;
  a.palette.resize(256);
  for (uint32_t i = 0; i < 256; ++i) a.palette[i] = {uint8_t(i), 0, uint8_t(255 - i), 0};
  Page b = MakePage(20, 5, 3, Noise(100, 4, 2));
  b.frameDelay = 700000;  // beyond the 16-bit delay: the longest one
  b.palette = {{10, 20, 30, 0}, {40, 50, 60, 0}, {70, 80, 90, 0}, {0, 0, 0, 0}};
  Written w;
  WriteGif({a, b}, &w);
  ASSERT_EQ(w.write, 0u);
  EXPECT_EQ(w.bytes[6], 20);
  EXPECT_EQ(w.bytes[8], 10);
  Read r;
  ReadGif(w.bytes, &r);
  ASSERT_EQ(r.pageCount, 2u);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.Width(), 20u);
  EXPECT_EQ(r.Height(), 10u);
  EXPECT_EQ(r.pages[0]->info.frameDelay, 120u);
  EXPECT_EQ(r.pages[1]->info.frameDelay, 655350u);
  EXPECT_EQ(r.pages[0]->info.header.biClrUsed, 256u);
  EXPECT_EQ(r.pages[0]->info.palette[3].blue, 3);
  EXPECT_EQ(r.pages[0]->info.palette[3].red, 252);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 10; ++x) ASSERT_EQ(r.Pixel(0, x, y), a.pixels[y * 10 + x]);
  // Page 2: page 1 disposed to background (index 0 of the carried-over
  // palette), page b drawn at the origin in its own colours.
  std::vector<uint8_t> rgb = r.Rgb(1);
  for (uint32_t y = 0; y < 10; ++y)
    for (uint32_t x = 0; x < 20; ++x) {
      const PaletteEntry& e = y < 5 ? b.palette[b.pixels[y * 20 + x]] : a.palette[0];
      const uint8_t* o = &rgb[(y * 20 + x) * 3];
      ASSERT_TRUE(o[0] == e.red && o[1] == e.green && o[2] == e.blue) << x << "," << y;
    }
  EXPECT_EQ(w.progress.total, 15u);
  EXPECT_EQ(w.progress.starts, 1u);
  EXPECT_EQ(w.progress.finishes, 1u);
}

TEST(GifWrite, EncoderRoundTrips) {
  struct Case {
    int32_t w, h;
    int itype;
    uint32_t limit;  // pixel values below this
    uint32_t seed;
  } cases[] = {
      {100, 100, 9, 256, 1},                       // fills the table: clear codes in 12 bits
      {333, 97, 9, 256, 2},  {257, 64, 9, 16, 3},  // long strings
      {64, 64, 2, 2, 4},                           // 1 bit, code size 2
      {50, 7, 4, 8, 5},      {400, 300, 9, 3, 6},  // long runs of few values
      {1, 1, 9, 256, 7},     {3, 1, 5, 16, 8},
  };
  for (const auto& c : cases) {
    Page p = MakePage(c.w, c.h, c.itype, Noise(size_t(c.w) * size_t(c.h), c.limit, c.seed));
    Written w;
    WriteGif({p}, &w);
    ASSERT_EQ(w.write, 0u);
    Read r;
    ReadGif(w.bytes, &r);
    ASSERT_EQ(r.pageCount, 1u);
    EXPECT_EQ(r.read, 0u);
    EXPECT_EQ(r.Indices(0), p.pixels) << c.w << "x" << c.h << " itype " << c.itype;
  }
}

TEST(GifWrite, EncoderRoundTripsAroundTheFullTable) {
  // Noise lengths around the point where the table fills, so that it fills
  // on and near the last input byte; and a constant run that pushes back a
  // long run of single-byte codes.
  for (size_t n = 3600; n < 4400; n += 7) {
    Page p = MakePage(int32_t(n), 1, 9, Noise(n, 256, uint32_t(n)));
    Written w;
    WriteGif({p}, &w);
    Read r;
    ReadGif(w.bytes, &r);
    ASSERT_EQ(r.read, 0u) << n;
    ASSERT_EQ(r.Indices(0), p.pixels) << n;
  }
  for (uint32_t tail : {1u, 2u, 300u, 511u, 600u, 2000u}) {
    std::vector<uint8_t> px = Noise(3900, 256, tail);
    px.insert(px.end(), tail, 0);
    std::vector<uint8_t> more = Noise(1000, 256, tail + 1);
    px.insert(px.end(), more.begin(), more.end());
    Page p = MakePage(int32_t(px.size()), 1, 9, px);
    Written w;
    WriteGif({p}, &w);
    Read r;
    ReadGif(w.bytes, &r);
    ASSERT_EQ(r.read, 0u) << tail;
    ASSERT_EQ(r.Indices(0), px) << tail;
  }
}

TEST(GifWrite, ProgressStopEndsTheImageButCompletesTheFile) {
  // 200 x 200: the first input chunk holds 16384 pixels (81 rows and 184
  // pixels of row 82); stopping at row 100 drops the second chunk.
  Page p = MakePage(200, 200, 9, Noise(40000, 256, 11));
  Written w;
  WriteGif({p, MakePage(2, 2, 9, {1, 2, 3, 4})}, &w, 100);
  ASSERT_EQ(w.write, 0u);
  EXPECT_EQ(w.bytes.back(), 0x3B);
  Read r;
  ReadGif(w.bytes, &r, -1, 0xFFFFFFFFu, 0xEE);
  ASSERT_EQ(r.pageCount, 2u);
  EXPECT_EQ(r.read, 0u);
  std::vector<uint8_t> got = r.Indices(0);
  EXPECT_TRUE(std::equal(p.pixels.begin(), p.pixels.begin() + 16384, got.begin()));
  EXPECT_EQ(got[16384], 0);  // the rest shows the background, 0
}

TEST(GifWrite, FailingStreamGivesItsStatus) {
  // Also a write that fails inside the LZW data while the smaller writes
  // after it (the terminator, the trailer) would still fit.
  Page p = MakePage(64, 64, 9, Noise(4096, 256, 9));
  for (uint64_t limit : {0ull, 3ull, 10ull, 15ull, 800ull, 1000ull, 3000ull, 5000ull}) {
    DSizedMemoryBlock inner;
    DFaultStream s(&inner, DFaultStream::kFailWrites, limit);
    Written w;
    WriteGif({p}, &w, 0xFFFFFFFFu, &s);
    EXPECT_TRUE(StatusFailed(w.write)) << limit;
  }
}

TEST(GifWrite, GreyPagesCarryAnIdentityTable) {
  std::vector<uint8_t> px = Noise(64, 256, 4);
  Page p = MakePage(8, 8, 9, px);
  p.gray = 1;
  p.palette.assign(256, PaletteEntry{0, 0, 0, 0});
  Written w;
  WriteGif({p}, &w);
  ASSERT_EQ(w.layout[0], LAYOUT_GRAY8);
  Read r;
  ReadGif(w.bytes, &r);
  ASSERT_EQ(r.read, 0u);
  std::vector<uint8_t> rgb = r.Rgb(0);
  for (size_t i = 0; i < px.size(); ++i) ASSERT_EQ(rgb[3 * i + 1], px[i]);
}

TEST(GifWrite, ParameterTables) {
  rstest::Format f = rstest::GetFormat(kGifIndex);
  FormatParameterList save = {}, page = {};
  f.d.fillParameters(&save, 0, 0);
  f.d.fillParameters(&page, 0, 1);
  // The four save records and five page records of the format, then the
  // animation's repeat count in both.
  ASSERT_EQ(save.count, 5u);
  ASSERT_EQ(page.count, 6u);
  EXPECT_EQ(save.entries[4].id, PROP_LOOP);
  EXPECT_EQ(save.entries[4].kind, uint32_t(PT_RANGE));
  EXPECT_EQ(*static_cast<const uint32_t*>(save.entries[4].defaultItem), 0u);
  EXPECT_EQ(static_cast<const FormatParamRange*>(save.entries[4].items)->max, 65535u);
  EXPECT_EQ(page.entries[5].id, PROP_LOOP);
  EXPECT_EQ(save.entries[0].id, PROP_ITYP);
  EXPECT_EQ(static_cast<const FormatParamEnumItem*>(save.entries[0].defaultItem)->value, 9u);
  EXPECT_EQ(static_cast<const FormatParamEnumItem*>(save.entries[1].defaultItem)->value, 1u);
  EXPECT_EQ(static_cast<const FormatParamEnumItem*>(save.entries[2].defaultItem)->value, 0u);
  EXPECT_EQ(page.entries[1].kind, uint32_t(PT_RANGE));
  EXPECT_EQ(page.entries[3].id, PROP_INRL);
  const void* commentDefault = page.entries[4].defaultItem;
  EXPECT_EQ(commentDefault, nullptr);
}

// The comment is written as one comment extension, split into sub-blocks
// of up to 255 bytes (the reader takes the first sub-block); an animation
// gets the looping extension, with the first page's repeat count or 0
// (forever).
TEST(GifWrite, CommentAndLoopCountReadBack) {
  std::string longText;
  for (int i = 0; i < 70; ++i) longText += "line" + std::to_string(i) + " ";
  struct Case {
    size_t pages;
    std::string comment;
    int loop;
    int expectLoop;  // -1: no looping extension
  } cases[] = {
      {1, "one picture", 4, -1},
      {2, "", -1, 0},
      {3, longText, 7, 7},
      {2, "x", 70000, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages);
    std::vector<Page> pages;
    for (size_t i = 0; i < c.pages; ++i) pages.push_back(MakePage(3, 2, 3, Noise(6, 4, 1)));
    pages[0].comment = c.comment;
    pages[0].loop = c.loop;
    Written w;
    WriteGif(pages, &w);
    ASSERT_EQ(w.write, 0u);
    Read r;
    ReadGif(w.bytes, &r);
    ASSERT_EQ(r.pageCount, c.pages);
    EXPECT_EQ(r.read, 0u);
    for (uint32_t i = 0; i < c.pages; ++i) {
      EXPECT_EQ(r.Text(i, PROP_TX09), c.comment.substr(0, 255));
      EXPECT_EQ(r.Int(i, PROP_LOOP), c.expectLoop < 0 ? 0xFFFFFFFFu : uint32_t(c.expectLoop));
    }
    std::string path = rstest::TempDir() + "/commented.gif";
    ASSERT_TRUE(rstest::WriteFile(path, w.bytes));
    if (rstest::HaveTool("identify")) {
      std::string comment;
      ASSERT_EQ(rstest::Run("identify -format '%c' '" + path + "[0]'", &comment), 0);
      EXPECT_EQ(comment, c.comment);
    }
    if (rstest::HaveTool("gifbuild")) {
      std::string dump;
      ASSERT_EQ(rstest::Run("gifbuild -d '" + path + "'", &dump), 0);
      std::string loop = "netscape loop " + std::to_string(c.expectLoop) + "\n";
      EXPECT_EQ(dump.find(loop) != std::string::npos, c.expectLoop >= 0) << dump;
    }
  }
}

}  // namespace
