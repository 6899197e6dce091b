// PCX writer through the plug-in's slots: run-length coding, plane
// splitting, header, palettes, PrepareWrite refusals and failures.
#include <gtest/gtest.h>

#include <cstring>

#include "pcx_util.h"

namespace {

using namespace pcxtest;

// Returns the coded scan lines: everything after the 128-byte header, less the trailing bytes the
// caller names. The file must hold at least 128 + trailer bytes, since the iterators are not
// checked here.
std::vector<uint8_t> Body(const Written& w, size_t trailer = 0) {
  return std::vector<uint8_t>(w.bytes.begin() + 128, w.bytes.end() - long(trailer));
}

// A ramp in which entry i is red i, green i + 1, blue i + 2, so swapped channels show in every
// entry. Values wrap to 8 bits: entry 255 has green 0 and blue 1.
std::vector<PaletteEntry> Greys(int n) {
  std::vector<PaletteEntry> p;
  for (int i = 0; i < n; ++i)
    p.push_back({uint8_t(i + 2), uint8_t(i + 1), uint8_t(i), 0});  // blue, green, red
  return p;
}

// A run is stored as 0xC0 + count and then the byte, with counts up to 63, so 100 equal bytes
// become 0xFF 5 (63) and 0xE5 5 (37). A single byte below 0xC0 stands for itself; one at 0xC0 or
// above needs a run of 1, or a reader would take it for a count.
TEST(PcxWrite, RunLengthCodes) {
  struct Case {
    const char* name;
    uint32_t imageType;
    int32_t width;
    std::vector<uint8_t> row;
    std::vector<uint8_t> coded;
  };
  const Case cases[] = {
      {"100 equal bytes: 63 then 37", 9, 100, std::vector<uint8_t>(100, 5), {0xFF, 5, 0xE5, 5}},
      {"a byte with both top bits set", 9, 1, {0xC3}, {0xC1, 0xC3}},
      {"a plain byte", 9, 1, {0x3F}, {0x3F}},
      {"literals and runs", 9, 5, {1, 2, 2, 0xC0, 3}, {1, 0xC2, 2, 0xC1, 0xC0, 3}},
      {"run over the end of plane 0 into plane 1", 16, 2, {7, 7, 7, 7, 7, 7}, {0xC6, 7}},
      {"planes red, green, blue", 16, 1, {1, 2, 3}, {3, 2, 1}},
      {"mono row bits", 1, 16, {0xFF, 0x0F}, {0xC1, 0xFF, 0x0F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    j.imageType = c.imageType;
    j.width = c.width;
    j.rows = c.row;
    Written w;
    Encode(j, &w);
    ASSERT_EQ(w.write, 0u);
    // Of the types here, only type 9 is followed by a 769-byte palette block: 1 marker and 256 x 3
    // bytes.
    EXPECT_EQ(Body(w, c.imageType == 9 ? 769 : 0), c.coded);
  }
  // The run state starts again on each row.
  Job j;
  j.imageType = 9;
  j.width = 2;
  j.height = 2;
  j.rows = {4, 4, 4, 4};
  Written w;
  Encode(j, &w);
  // A run carried over the end of the row would give 0xC4 4 instead. Within a row, runs may cross
  // from one plane to the next, as the case with six sevens shows.
  EXPECT_EQ(Body(w, 769), (std::vector<uint8_t>{0xC2, 4, 0xC2, 4}));
}

// The rows hold one index per byte, and the writer spreads its four bits over four planes, bit 0
// in plane 0. 0x0A is 1010, so pixel 0 is set in planes 1 and 3; 0x05 is 0101, so pixel 8 is set
// in planes 0 and 2, as the top bit of each plane's second byte.
TEST(PcxWrite, IndexedFourBitsAreFourBitPlanes) {
  Job j;
  j.imageType = 5;
  j.width = 9;
  j.rows = {0x0A, 0, 0, 0, 0, 0, 0, 0, 0x05};
  j.palette = Greys(16);
  Written w;
  Encode(j, &w);
  ASSERT_EQ(w.write, 0u);
  EXPECT_EQ(w.bytes[3], 1);   // bits per pixel
  EXPECT_EQ(w.bytes[65], 4);  // planes
  EXPECT_EQ(w.bytes[66], 2);  // bytes per line
  // Planes 0..3 of index 0x0A at pixel 0 and 0x05 at pixel 8: 00 80 | 80 00 |
  // 00 80 | 80 00, with runs across the plane lines.
  EXPECT_EQ(Body(w), (std::vector<uint8_t>{0x00, 0xC2, 0x80, 0xC2, 0x00, 0xC2, 0x80, 0x00}));
  // Header palette: the first 16 entries as red, green, blue.
  EXPECT_EQ(w.bytes[16 + 3 * 4], 4);
  EXPECT_EQ(w.bytes[16 + 3 * 4 + 1], 5);
  EXPECT_EQ(w.bytes[16 + 3 * 4 + 2], 6);
}

TEST(PcxWrite, HeaderAndPaletteBlock) {
  Job j;
  j.imageType = 9;
  j.width = 3;
  j.height = 2;
  j.rows = {1, 2, 3, 4, 5, 6};
  j.palette = Greys(256);
  j.ints = {{PROP_DPIX, 300}, {PROP_DPIY, 150}};
  Written w;
  Encode(j, &w);
  ASSERT_EQ(w.write, 0u);
  const auto& b = w.bytes;
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[1], 5);
  EXPECT_EQ(b[2], 1);
  EXPECT_EQ(b[3], 8);
  // The corners are inclusive: width 3 and height 2 give xmax 2 and ymax 1. Two-byte fields are
  // stored low byte first.
  EXPECT_EQ(b[8] | b[9] << 8, 2);    // xmax
  EXPECT_EQ(b[10] | b[11] << 8, 1);  // ymax
  EXPECT_EQ(b[12] | b[13] << 8, 300);
  EXPECT_EQ(b[14] | b[15] << 8, 150);
  EXPECT_EQ(b[65], 1);
  EXPECT_EQ(b[66] | b[67] << 8, 3);
  EXPECT_EQ(b[68] | b[69] << 8, 0);
  // Ends the test before the subtraction below could wrap on a short file.
  ASSERT_GE(b.size(), 128u + 769u);
  size_t at = b.size() - 769;
  EXPECT_EQ(b[at], 12);
  EXPECT_EQ(b[at + 1 + 3 * 200], 200);
  EXPECT_EQ(b[at + 2 + 3 * 200], 201);
  EXPECT_EQ(b[at + 3 + 3 * 200], 202);
  EXPECT_EQ(w.progress.total, 2u);
  EXPECT_EQ(w.progress.startArg, 1u);
  EXPECT_EQ(w.progress.ticks, 2u);

  // Without DPI properties the header holds 0.
  Job k = j;
  k.ints.clear();
  Written v;
  Encode(k, &v);
  EXPECT_EQ(v.bytes[12] | v.bytes[13] | v.bytes[14] | v.bytes[15], 0);
}

// xmax and ymax are 16-bit fields, so a page too large for them is cut, not refused. At 24 bits a
// width of 30000 stays, but 70000 comes down to 21845, which is 65535 / 3. Types 9 and 1 stop at
// 65535 pixels, and heights stop at 65536 rows.
TEST(PcxWrite, WidePagesAndTallPagesAreClipped) {
  struct Case {
    uint32_t imageType;
    int32_t width, height;
    uint32_t xmax, ymax;
  };
  const Case cases[] = {
      {16, 30000, 1, 29999, 0}, {16, 70000, 1, 21844, 0}, {9, 70000, 1, 65534, 0},
      {1, 65535, 1, 65534, 0},  {1, 65536, 1, 65534, 0},  {1, 8, 65536, 7, 65535},
      {1, 8, 70000, 7, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.imageType << " " << c.width << "x" << c.height);
    Job j;
    j.imageType = c.imageType;
    j.width = c.width;
    j.height = c.height;
    Written w;
    Encode(j, &w);
    ASSERT_EQ(w.write, 0u);
    EXPECT_EQ(uint32_t(w.bytes[8] | w.bytes[9] << 8), c.xmax);
    EXPECT_EQ(uint32_t(w.bytes[10] | w.bytes[11] << 8), c.ymax);
    // The row source is asked only for the rows that are kept: a height of 70000 pulls 65536.
    EXPECT_EQ(w.rowsPulled, c.ymax + 1);
    Decoded d;
    Decode(kPcxIndex, w.bytes, &d);
    ASSERT_EQ(d.First().info, 0u);
    EXPECT_EQ(uint32_t(d.First().page->info.header.biWidth), c.xmax + 1);
    if (d.First().readCalled) {
      EXPECT_FALSE(StatusFailed(d.First().read));
    }
  }
}

TEST(PcxWrite, PrepareWriteSetsTheLayoutOrRefuses) {
  rstest::Format f = rstest::GetFormat(kPcxIndex);
  struct Case {
    uint32_t imageType;
    int dither;  // -1 absent
    uint32_t layout, bitCount, clrUsed;
    std::vector<std::pair<uint32_t, uint64_t>> ops;
  };
  const Case cases[] = {
      {16, -1, 5, 24, 0, {}},
      {9, -1, 2, 8, 256, {{IMGOP_DITHER, 0}, {IMGOP_PALETTE, 1}}},
      {5, 7, 2, 8, 16, {{IMGOP_DITHER, 1}, {IMGOP_PALETTE, 1}}},
      {1, 0, 1, 1, 2, {{IMGOP_DITHER, 0}, {IMGOP_PALETTE, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.imageType);
    rstest::TestPage page;
    // Odd starting values show which fields the slot writes: biClrUsed has to be set even where
    // the result is 0, and the palette's reserved byte has to stay 9.
    page.info.header.biClrUsed = 99;
    for (auto& e : page.info.palette) e = {9, 9, 9, 9};
    SetIntProperty(&page.props, PROP_ITYP, c.imageType);
    // The property comes back as an operation value of 0 or 1: absent gives 0, and 7 gives 1.
    if (c.dither >= 0) SetIntProperty(&page.props, PROP_DITH, uint32_t(c.dither));
    PageInfo* pages[1] = {&page.info};
    ImageOpList* ops[1] = {&page.ops};
    uint32_t status[2] = {5, 5};
    uint64_t per[2] = {};
    ASSERT_EQ(f.t.PrepareWrite(1, per, pages, ops, status), 0u);
    EXPECT_EQ(status[0], 0u);
    EXPECT_EQ(status[1], 5u);
    EXPECT_EQ(page.info.layout, c.layout);
    EXPECT_EQ(page.info.header.biBitCount, c.bitCount);
    EXPECT_EQ(page.info.header.biClrUsed, c.clrUsed);
    ASSERT_EQ(page.ops.count, c.ops.size());
    for (size_t i = 0; i < c.ops.size(); ++i) {
      EXPECT_EQ(page.ops.items[i].code, c.ops[i].first);
      EXPECT_EQ(page.ops.items[i].value.u, c.ops[i].second);
    }
    if (c.imageType == 1) {
      EXPECT_EQ(page.info.palette[0].red | page.info.palette[0].blue, 0);
      EXPECT_EQ(page.info.palette[1].green, 255);
      EXPECT_EQ(page.info.palette[1].reserved, 9);
    }
  }
  // Refusals.
  rstest::TestPage page;
  PageInfo* pages[3] = {&page.info, &page.info, &page.info};
  ImageOpList* ops[3] = {&page.ops, &page.ops, &page.ops};
  uint32_t status[3] = {5, 5, 5};
  uint64_t per[3] = {};
  EXPECT_EQ(f.t.PrepareWrite(0, per, pages, ops, status), FMT_E_BADPAGE);
  EXPECT_EQ(f.t.PrepareWrite(1, per, pages, ops, status), FMT_E_BADPARAM);  // no ITYP
  for (uint32_t t : {0u, 2u, 4u, 10u, 21u}) {
    SetIntProperty(&page.props, PROP_ITYP, t);
    EXPECT_EQ(f.t.PrepareWrite(1, per, pages, ops, status), 0x82650014u) << t;
  }
  EXPECT_EQ(status[0], 5u);
  SetIntProperty(&page.props, PROP_ITYP, 16);
  // A PCX file takes one page: the first of three is prepared, the second gets the extra-pages
  // status, and the third's status is left as it was.
  EXPECT_EQ(f.t.PrepareWrite(3, per, pages, ops, status), 0u);
  EXPECT_EQ(status[0], 0u);
  EXPECT_EQ(status[1], IMG_W_EXTRAPAGES);
  EXPECT_EQ(status[2], 5u);
}

TEST(PcxWrite, EveryImageTypeReadsBack) {
  for (uint32_t t : {1u, 5u, 9u, 16u}) {
    SCOPED_TRACE(t);
    Job j;
    j.imageType = t;
    j.width = 37;
    j.height = 5;
    j.rows = Pattern(t, j.width, j.height, t);
    j.palette = Greys(t == 5 ? 16 : 256);
    Written w;
    Encode(j, &w);
    ASSERT_EQ(w.write, 0u);
    Decoded d;
    Decode(kPcxIndex, w.bytes, &d);
    Page& p = d.First();
    ASSERT_EQ(p.read, 0u);
    for (int y = 0; y < j.height; ++y) {
      uint32_t n = RowBytes(t, j.width);
      const uint8_t* want = j.rows.data() + size_t(y) * n;
      if (t == 1) {
        EXPECT_EQ(std::memcmp(p.Row(y), want, n - 1), 0) << y;
        // 37 pixels fill four bytes and five bits of a fifth, so the mask 0xF8 keeps the three
        // padding bits out of the comparison.
        EXPECT_EQ(p.Row(y)[n - 1] & 0xF8, want[n - 1] & 0xF8) << y;
      } else {
        EXPECT_EQ(std::memcmp(p.Row(y), want, n), 0) << y;
      }
    }
    if (t == 9) {
      EXPECT_EQ(p.page->info.palette[255].red, 255);
      EXPECT_EQ(p.page->info.palette[255].blue, 1);  // 257 kept to 8 bits
    }
  }
}

TEST(PcxWrite, FailuresStopTheWriter) {
  Job j;
  j.imageType = 9;
  j.width = 40;
  j.height = 30;
  j.rows = Pattern(9, 40, 30, 3);
  {
    Job k = j;
    k.failRow = 4;
    Written w;
    Encode(k, &w);
    EXPECT_EQ(w.write, uint32_t(k.failStatus));
  }
  {
    Job k = j;
    k.stopAfterTicks = 3;
    Written w;
    Encode(k, &w);
    EXPECT_EQ(w.write, FMT_E_ABORTED);
    // The stop takes effect between rows: after the third tick no fourth row is pulled, and the
    // progress is still finished exactly once.
    EXPECT_EQ(w.rowsPulled, 3u);
    EXPECT_EQ(w.progress.finishes, 1u);
  }
  {
    Job k = j;
    k.rowResult = 7;  // a row source's success value is handed back
    Written w;
    Encode(k, &w);
    EXPECT_EQ(w.write, 7u);
  }
  for (uint64_t limit : {0ull, 100ull, 200ull, 1000ull}) {
    DSizedMemoryBlock inner;
    DFaultStream s(&inner, DFaultStream::kFailWrites, limit);
    Written w;
    Encode(j, &w, &s);
    EXPECT_EQ(w.write, IO_E_WRITE) << limit;
  }
  {
    // An older, longer file in the stream is cut to the new size.
    DSizedMemoryBlock m;
    // Even if each of the 1200 pixels took two coded bytes, the new file would have 128 + 2400 +
    // 769 = 3297 bytes, so the old 5000 reach past its end.
    std::vector<uint8_t> old(5000, 0xEE);
    m.Assign(old.data(), old.size());
    Written w;
    Encode(j, &w, &m);
    ASSERT_EQ(w.write, 0u);
    Written fresh;
    Encode(j, &fresh);
    EXPECT_EQ(std::vector<uint8_t>(m.Data(), m.Data() + m.Size()), fresh.bytes);
  }
  {
    // Out of memory for the buffers: nothing written.
    for (uint64_t nth = 1; nth <= 3; ++nth) {
      rstest::Format f = rstest::GetFormat(kPcxIndex);
      Source src;
      SetUpPage(j, &src);
      PageInfo* pages[1] = {&src.page->info};
      ImageOpList* ops[1] = {&src.page->ops};
      uint32_t st = 0;
      uint64_t per = 0;
      ASSERT_EQ(f.t.PrepareWrite(1, &per, pages, ops, &st), 0u);
      rstest::Context context(f);
      void* const ctx = context.get();
      DSizedMemoryBlock m;
      RowSource fns[1] = {&rstest::RowFeeder::Pull};
      void* ctxs[1] = {&src.feeder};
      RecordingProgress progress;
      // Page, layout and context are set up before this point so that their allocations neither
      // count towards nth nor enter the leak check. The failure is switched off right after the
      // call, before later code allocates.
      int64_t live = MKLiveBlocks();
      MKSetAllocFailure(nth, 0);
      uint32_t s = f.t.WritePage(ctx, &m, pages, fns, ctxs, 1, &progress);
      MKSetAllocFailure(0, 0);
      EXPECT_EQ(s, FMT_E_OUTOFMEMORY) << nth;
      // An empty stream shows that the buffers are obtained before the header goes out.
      EXPECT_EQ(m.Size(), 0u);
      EXPECT_EQ(MKLiveBlocks(), live);
    }
  }
  // Page count 0, and a page without pixels.
  rstest::Format f = rstest::GetFormat(kPcxIndex);
  rstest::Context context(f);
  void* const ctx = context.get();
  DSizedMemoryBlock m;
  RecordingProgress progress;
  // The arrays are null, so the count has to be refused before they are looked at.
  EXPECT_EQ(f.t.WritePage(ctx, &m, nullptr, nullptr, nullptr, 0, &progress), FMT_E_BADPAGE);
  Job empty = j;
  empty.width = 0;
  Written w;
  Encode(empty, &w);
  EXPECT_EQ(w.write, FMT_E_BADPARAM);
}

}  // namespace
