// The JPEG reader through the plug-in interface: detection, page
// description, processes (8 and 12 bits, or the refusal of 12-bit files in a
// build without the 12-bit coder), densities, progress, truncation, hostile
// headers and data, allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg12_util.h"
#include "jpeg_util.h"

using namespace jpegtest;

namespace {

uint32_t DetectBytes(const Bytes& b) {
  rstest::Format f = rstest::GetFormat(kJpegIndex);
  DSizedMemoryBlock s;
  s.Assign(b.data(), b.size());
  return f.t.Detect(&s);
}

TEST(JpegDetect, Signature) {
  struct Case {
    Bytes bytes;
    uint32_t want;
  } cases[] = {
      {{0xFF, 0xD8, 0xFF}, 1},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0, 16}, 1},
      {{0xFF, 0xD8, 0xFE}, 4},
      {{0xFF, 0xD8}, 4},
      {{}, 4},
      {{0xD8, 0xFF, 0xFF}, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectBytes(c.bytes), c.want) << c.bytes.size();
  EXPECT_EQ(DetectBytes(Sample("base.jpg")), 1u);
}

TEST(JpegRegistration, SlotsAndTables) {
  rstest::Format f = rstest::GetFormat(kJpegIndex);
  EXPECT_EQ(f.d.id, uint32_t(FMTID_JPEG));
  EXPECT_TRUE(f.t.Detect && f.t.CreateContext && f.t.DestroyContext && f.t.OpenRead &&
              f.t.GetPageInfo && f.t.ReadPage && f.t.PrepareWrite && f.t.WritePage);
  EXPECT_FALSE(f.t.ReadPages || f.t.InsertPages || f.t.DeletePages || f.t.MovePages);

  FormatParameterList save = {}, page = {};
  ASSERT_EQ(f.d.fillParameters(&save, 0, 0), 0u);
  ASSERT_EQ(f.d.fillParameters(&page, 0, 1), 0u);
  ASSERT_EQ(save.count, 5u);
  ASSERT_EQ(page.count, 6u);
  const uint32_t saveIds[] = {PROP_ITYP, PROP_JQLT, PROP_DPIX, PROP_DPIY, PROP_TX09};
  const uint32_t pageIds[] = {PROP_ITYP, PROP_CHAN, PROP_BPC, PROP_JPDT, PROP_DPIX, PROP_DPIY};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(save.entries[i].id, saveIds[i]);
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(page.entries[i].id, pageIds[i]);
    const void* defaultItem = page.entries[i].defaultItem;  // (the record is packed)
    EXPECT_EQ(defaultItem, nullptr);
  }
  EXPECT_EQ(static_cast<const FormatParamEnumItem*>(save.entries[0].defaultItem)->value, 16u);
  EXPECT_EQ(*static_cast<const uint32_t*>(save.entries[1].defaultItem), 75u);
  const auto* q = static_cast<const FormatParamRange*>(save.entries[1].items);
  EXPECT_EQ(q->min, 1u);
  EXPECT_EQ(q->max, 100u);
  const auto* dpi = static_cast<const FormatParamRange*>(save.entries[2].items);
  EXPECT_EQ(dpi->min, 50u);
  EXPECT_EQ(dpi->max, 9600u);
  EXPECT_EQ(*static_cast<const uint32_t*>(save.entries[3].defaultItem), 96u);
  EXPECT_EQ(page.entries[3].count, 5u);
  EXPECT_STREQ(static_cast<const FormatParamEnumItem*>(page.entries[3].items)[4].label,
               L"Progressive, arithmetic");
}

TEST(JpegRead, PageDescriptionPerProcess) {
  // The 8-bit progressive file with its precision set to 12.
  Bytes prog12 = Sample("prog_g.jpg");
  SetFrame(&prog12, 12, 23, 37);
  // 12-bit frames are described either way; a build without the 12-bit coder
  // then refuses them in ReadPage, one without its arithmetic coding refuses
  // arithmetic-coded ones.
  const uint32_t read12 = jpeg12test::BuiltWith12Bit() ? 0u : uint32_t(FMT_E_UNSUPPORTED);
  const uint32_t read12Arith =
      jpeg12test::BuiltWith12BitArithmetic() ? 0u : uint32_t(FMT_E_UNSUPPORTED);
  struct Case {
    const char* what;
    Bytes file;
    uint32_t layout, itype, chan, bpc, jpdt, readStatus;
  } cases[] = {
      {"baseline colour", Sample("base.jpg"), LAYOUT_BGR24, 16, 3, 8, 0, 0},
      {"restart markers, 4:4:4", Sample("rst444.jpg"), LAYOUT_BGR24, 16, 3, 8, 0, 0},
      {"progressive grey", Sample("prog_g.jpg"), LAYOUT_GRAY8, 10, 1, 8, 2, 0},
      {"arithmetic colour", Sample("arith.jpg"), LAYOUT_BGR24, 16, 3, 8, 3, 0},
      {"progressive arithmetic colour", Sample("parith.jpg"), LAYOUT_BGR24, 16, 3, 8, 4, 0},
      {"progressive arithmetic grey", Sample("garith.jpg"), LAYOUT_GRAY8, 10, 1, 8, 4, 0},
      // Four inks are delivered as blue, green, red.
      {"Adobe CMYK", Sample("cmyk.jpg"), LAYOUT_BGR24, 16, 3, 8, 0, 0},
      {"12-bit extended colour", Sample("p12.jpg"), LAYOUT_BGR24, 17, 3, 12, 1, read12},
      {"12-bit extended, restart markers, 4:4:4", Sample("p12_rst444.jpg"), LAYOUT_BGR24, 17, 3, 12,
       1, read12},
      {"12-bit progressive grey", Sample("p12_prog_g.jpg"), LAYOUT_GRAY8, 11, 1, 12, 2, read12},
      {"8-bit data in a 12-bit progressive frame", prog12, LAYOUT_GRAY8, 11, 1, 12, 2, read12},
      {"12-bit arithmetic colour", Sample("p12_arith.jpg"), LAYOUT_BGR24, 17, 3, 12, 3,
       read12Arith},
      {"12-bit progressive arithmetic grey", Sample("p12_parith_g.jpg"), LAYOUT_GRAY8, 11, 1, 12, 4,
       read12Arith},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d;
    Decode(c.file, &d);
    EXPECT_EQ(d.open, 0u);
    EXPECT_EQ(d.pageCount, 1u);
    ASSERT_EQ(d.info, 0u);
    const BitmapInfoHeader& h = d.page->info.header;
    EXPECT_EQ(d.page->info.layout, c.layout);
    EXPECT_EQ(h.biWidth, 37);
    EXPECT_EQ(h.biHeight, 23);
    EXPECT_EQ(h.biBitCount, c.layout == LAYOUT_BGR24 ? 24 : 8);
    EXPECT_EQ(h.biClrUsed, c.layout == LAYOUT_BGR24 ? 0u : 256u);
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(d.Int(PROP_FMT), uint32_t(FMTID_JPEG));
    EXPECT_EQ(d.Int(PROP_ITYP), c.itype);
    EXPECT_EQ(d.Int(PROP_CHAN), c.chan);
    EXPECT_EQ(d.Int(PROP_BPC), c.bpc);
    EXPECT_EQ(d.Int(PROP_COMP), 7u);
    EXPECT_EQ(d.Int(PROP_JPDT), c.jpdt);
    EXPECT_TRUE(d.readCalled);
    EXPECT_EQ(d.read, c.readStatus);
    EXPECT_EQ(d.page->ops.count, 0u);
  }

  // Four components in a 12-bit frame: the 8-bit coder cannot describe
  // them; the 12-bit coder decodes the inks to colour.
  Bytes cmyk12 = Sample("cmyk.jpg");
  SetFrame(&cmyk12, 12, 23, 37);
  Decoded d;
  Decode(cmyk12, &d);
  if (!jpeg12test::BuiltWith12Bit()) {
    EXPECT_EQ(d.info, FMT_E_UNSUPPORTED);
    return;
  }
  ASSERT_EQ(d.info, 0u);
  EXPECT_EQ(d.page->info.layout, uint32_t(LAYOUT_BGR24));
  EXPECT_EQ(d.Int(PROP_ITYP), uint32_t(ITYPE_RGB12));
  EXPECT_EQ(d.Int(PROP_BPC), 12u);
  EXPECT_EQ(d.read, 0u);
}

TEST(JpegRead, GreyAndColourPixels) {
  // A flat-ish area of the gradient samples decodes to plausible values, and
  // grey files fill exactly width bytes per row.
  Decoded colour, grey;
  Decode(Sample("base.jpg"), &colour);
  Decode(Sample("prog_g.jpg"), &grey);
  ASSERT_EQ(colour.read, 0u);
  ASSERT_EQ(grey.read, 0u);
  // base.jpg runs from red (top) to blue (bottom): blue-green-red order.
  const uint8_t* top = colour.page->fb.Row(0);
  const uint8_t* bottom = colour.page->fb.Row(22);
  EXPECT_GT(top[2], 200);
  EXPECT_LT(top[0], 60);
  EXPECT_GT(bottom[0], 200);
  EXPECT_LT(bottom[2], 60);
  // prog_g.jpg runs from white to black.
  EXPECT_GT(grey.page->fb.Row(0)[5], 230);
  EXPECT_LT(grey.page->fb.Row(22)[5], 25);
}

TEST(JpegRead, DensityReportedOnlyAboveOne) {
  struct Case {
    uint8_t unit;
    uint16_t x, y;
    bool reported;
    uint32_t dpix, dpiy;
  } cases[] = {
      {1, 300, 150, true, 300, 150},  // dots per inch
      {1, 1, 150, false, 0, 0},       // horizontal density 1: none of the two
      {1, 2, 1, true, 2, 1},
      {2, 118, 59, true, 300, 150},  // dots per centimetre, rounded to dots per inch
      {0, 3, 1, false, 0, 0},        // aspect ratio only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.unit) * 100000 + c.x);
    Bytes f = Sample("base.jpg");
    SetJfifDensity(&f, c.unit, c.x, c.y);
    Decoded d;
    Decode(f, &d);
    ASSERT_EQ(d.info, 0u);
    EXPECT_EQ(d.Has(PROP_DPIX), c.reported);
    EXPECT_EQ(d.Has(PROP_DPIY), c.reported);
    if (c.reported) {
      EXPECT_EQ(d.Int(PROP_DPIX), c.dpix);
      EXPECT_EQ(d.Int(PROP_DPIY), c.dpiy);
    }
  }
}

TEST(JpegRead, ProgressTicksAndAbort) {
  Decoded all;
  Decode(Sample("base.jpg"), &all);
  ASSERT_EQ(all.read, 0u);
  EXPECT_EQ(all.progress.starts, 1u);
  EXPECT_EQ(all.progress.total, 23u);
  EXPECT_EQ(all.progress.startArg, 1u);
  EXPECT_EQ(all.progress.finishes, 1u);
  // A row is ticked when the next row's first byte arrives.
  EXPECT_EQ(all.progress.ticks, 22u);

  Decoded stopped;
  Decode(Sample("base.jpg"), &stopped, 1);
  EXPECT_EQ(stopped.read, FMT_E_ABORTED);
  EXPECT_EQ(stopped.progress.ticks, 1u);
  EXPECT_EQ(stopped.progress.finishes, 1u);
  // The first row is complete, nothing after it was stored.
  EXPECT_EQ(std::memcmp(stopped.page->fb.Row(0), all.page->fb.Row(0), 37 * 3), 0);
  EXPECT_EQ(stopped.page->fb.Row(1)[0], 0);
  EXPECT_EQ(stopped.page->fb.Row(22)[0], 0);
}

TEST(JpegRead, TruncatedDataDeliversEveryRowWithAWarning) {
  WriteJob job;
  job.width = job.height = 64;
  job.rows = TestPicture(64, 64, 3);
  Written w;
  Encode(job, &w);
  ASSERT_EQ(w.write, 0u);
  const Bytes& full = w.bytes;
  Decoded whole;
  Decode(full, &whole);
  ASSERT_EQ(whole.read, 0u);
  size_t sos = FindMarker(full, 0xDA);
  ASSERT_NE(sos, std::string::npos);
  // Cut after 70% of the entropy-coded data: the first block rows decode as
  // in the whole file, the rest is made up by the decoder.
  Bytes cut(full.begin(), full.begin() + long(sos + (full.size() - sos) * 7 / 10));
  Decoded d;
  Decode(cut, &d);
  ASSERT_EQ(d.info, 0u);
  EXPECT_EQ(d.read, FMT_W_TRUNCATED);
  EXPECT_EQ(d.progress.ticks, 63u);
  for (uint32_t y = 0; y < 8; ++y)
    EXPECT_EQ(std::memcmp(d.page->fb.Row(y), whole.page->fb.Row(y), 64 * 3), 0) << y;
  EXPECT_NE(std::memcmp(d.page->fb.Row(63), whole.page->fb.Row(63), 64 * 3), 0);

  // Cut inside the headers: no page.
  Bytes head(full.begin(), full.begin() + long(sos - 10));
  Decoded h;
  Decode(head, &h);
  EXPECT_EQ(h.info, FMT_E_BADHEADER);
  EXPECT_FALSE(h.readCalled);
}

TEST(JpegRead, NotJpegAndDamagedHeaders) {
  Bytes base = Sample("base.jpg");
  Bytes badHuffman = base;  // code counts of a DHT that add up to more than 256
  size_t dht = FindMarker(badHuffman, 0xC4);
  ASSERT_NE(dht, std::string::npos);
  for (int i = 0; i < 16; ++i) badHuffman[dht + 5 + i] = 0xFF;
  Bytes zeroWidth = base;
  SetFrame(&zeroWidth, 8, 23, 0);
  Bytes lossless = base;
  lossless[FindMarker(lossless, 0xC0) + 1] = 0xC3;
  struct Case {
    const char* what;
    Bytes file;
    uint32_t want;
  } cases[] = {
      {"PNG signature", {0x89, 'P', 'N', 'G', 13, 10, 26, 10}, FMT_E_BADFORMAT},
      {"empty", {}, FMT_E_BADFORMAT},
      {"SOI only", {0xFF, 0xD8}, FMT_E_BADHEADER},
      {"Huffman code counts beyond 256", badHuffman, FMT_E_BADHEADER},
      {"zero width", zeroWidth, FMT_E_BADHEADER},
      {"lossless process", lossless, FMT_E_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    Decoded d;
    Decode(c.file, &d);
    EXPECT_EQ(d.info, c.want) << c.what;
  }
}

TEST(JpegRead, DamagedEntropyDataIsAWarning) {
  Bytes f = Sample("base.jpg");
  size_t sos = FindMarker(f, 0xDA);
  size_t data = sos + 2 + ((size_t(f[sos + 2]) << 8) | f[sos + 3]);
  // Flip bytes in the coded data, avoiding 0xFF (which would start a marker).
  for (size_t i = data + 8; i < f.size() - 20; i += 7) f[i] = f[i] == 0x00 ? 0x5A : 0x00;
  Decoded d;
  Decode(f, &d);
  ASSERT_EQ(d.info, 0u);
  EXPECT_TRUE(d.read == 0 || d.read == FMT_W_DECOMPRESS || d.read == FMT_W_TRUNCATED)
      << std::hex << d.read;
}

// A frame buffer of `rows` lines of lineBytes bytes each, which may be
// narrower or wider than the image's rows (bytes beyond them stay 0xAB).
// With rows 0 it takes any row index into one line, for headers that claim
// far more pixels than a test should allocate. Counts its locks.
class LineFrameBuffer : public DFrameBuffer {
 public:
  LineFrameBuffer(uint32_t rows, uint32_t lineBytes)
      : line_(lineBytes), oneLine_(rows == 0), bytes_(size_t(rows ? rows : 1) * lineBytes, 0xAB) {}
  uint8_t* LockRow(uint32_t y, uint32_t, DBitsData* lock, int32_t* status) override {
    if (status) *status = 0;
    const size_t at = oneLine_ ? 0 : y * size_t(line_);
    uint8_t* p = at < bytes_.size() ? bytes_.data() + at : nullptr;
    if (lock) lock->bits = p;
    ++locks;
    return p;
  }
  void UnlockRow(DBitsData*) override {}
  uint32_t LockRect(const int32_t*, uint32_t, DBitsData*) override { return FB_E_BADACCESS; }
  void UnlockRect(DBitsData*) override {}
  uint32_t GetLineByteWidth() override { return line_; }
  const uint8_t* Row(uint32_t y) const { return bytes_.data() + y * size_t(line_); }
  uint32_t locks = 0;

 private:
  uint32_t line_;
  bool oneLine_;
  std::vector<uint8_t> bytes_;
};

// GetPageInfo then ReadPage into a one-line frame buffer.
uint32_t ReadHuge(const Bytes& file, uint32_t stopAfter, uint32_t* info, uint32_t* locks) {
  rstest::Context ctx(kJpegIndex);
  DSizedMemoryBlock s;
  s.Assign(file.data(), file.size());
  rstest::TestPage page;
  *info = ctx.format().t.GetPageInfo(ctx.get(), 0, &s, &page.info);
  uint32_t r = 0xFFFFFFFFu;
  if (*info == 0) {
    LineFrameBuffer fb(0, uint32_t(page.info.header.biWidth) * page.info.header.biBitCount / 8);
    page.info.frameBuffer = &fb;
    RecordingProgress progress;
    progress.stopAfter = stopAfter;
    r = ctx.format().t.ReadPage(ctx.get(), 0, &s, &page.info, &page.ops, &progress);
    *locks = fb.locks;
    page.info.frameBuffer = nullptr;
  }
  return r;
}

TEST(JpegRead, HugeDimensionsWithTinyData) {
  // 65000 x 65000 baseline from a few hundred bytes: described, and the
  // decoder works row by row in bounded memory until the host stops it.
  Bytes base = Sample("base.jpg");
  SetFrame(&base, 8, 65000, 65000);
  uint32_t info = 0, locks = 0;
  EXPECT_EQ(ReadHuge(base, 4, &info, &locks), FMT_E_ABORTED);
  EXPECT_EQ(info, 0u);
  EXPECT_EQ(locks, 4u);

  // Progressive files need whole-image coefficient memory: refused before
  // it is allocated.
  Bytes prog = Sample("parith.jpg");
  SetFrame(&prog, 8, 60000, 60000);
  EXPECT_EQ(ReadHuge(prog, 4, &info, &locks), FMT_E_TOOLARGE);
  EXPECT_EQ(info, 0u);
}

TEST(JpegRead, EndlessScansAreRefused) {
  // The first scan of a progressive file repeated two thousand times.
  Bytes f = Sample("prog_g.jpg");
  size_t sos = FindMarker(f, 0xDA);
  ASSERT_NE(sos, std::string::npos);
  size_t next = sos + 2;
  while (next + 1 < f.size() &&
         !(f[next] == 0xFF && f[next + 1] != 0 && (f[next + 1] < 0xD0 || f[next + 1] > 0xD7)))
    ++next;
  Bytes scan(f.begin() + long(sos), f.begin() + long(next));
  Bytes many(f.begin(), f.begin() + long(next));
  for (int i = 0; i < 2000; ++i) many.insert(many.end(), scan.begin(), scan.end());
  many.insert(many.end(), {0xFF, 0xD9});
  Decoded d;
  Decode(many, &d);
  ASSERT_EQ(d.info, 0u);
  EXPECT_EQ(d.read, FMT_E_CORRUPT);
}

TEST(JpegRead, FrameBufferShorterThanTheImage) {
  // The host made a buffer of 5 rows: the lock of row 5 fails and the rest
  // is dropped; decoding itself completes.
  rstest::Context ctx(kJpegIndex);
  const rstest::Format& f = ctx.format();
  Bytes file = Sample("base.jpg");
  DSizedMemoryBlock s;
  s.Assign(file.data(), file.size());
  rstest::TestPage page;
  ASSERT_EQ(f.t.GetPageInfo(ctx.get(), 0, &s, &page.info), 0u);
  page.info.header.biHeight = 5;
  ASSERT_TRUE(page.Allocate());
  EXPECT_EQ(f.t.ReadPage(ctx.get(), 0, &s, &page.info, &page.ops, nullptr), 0u);
  EXPECT_GT(page.fb.Row(4)[2], 100);
}

TEST(JpegRead, FrameBufferLinesNarrowerOrWiderThanTheRows) {
  // Colour and grey files into a frame buffer with lines wider than the
  // image's rows: each row is the full decode's, the padding untouched. Into
  // one with lines a few bytes narrower: nothing is written past a line, and
  // the first line holds the start of the first row (the pixels go on into
  // the next lines as they come).
  for (const char* name : {"base.jpg", "prog_g.jpg"}) {
    SCOPED_TRACE(name);
    Bytes file = Sample(name);
    Decoded full;
    Decode(file, &full);
    ASSERT_EQ(full.read, 0u);
    const Bytes pixels = full.Pixels();
    const uint32_t rowBytes = uint32_t(pixels.size() / full.Height());
    for (uint32_t line : {rowBytes - 5, rowBytes + 3}) {
      SCOPED_TRACE(line);
      rstest::Context ctx(kJpegIndex);
      DSizedMemoryBlock s;
      s.Assign(file.data(), file.size());
      rstest::TestPage page;
      ASSERT_EQ(ctx.format().t.GetPageInfo(ctx.get(), 0, &s, &page.info), 0u);
      LineFrameBuffer fb(full.Height(), line);
      page.info.frameBuffer = &fb;
      EXPECT_EQ(ctx.format().t.ReadPage(ctx.get(), 0, &s, &page.info, &page.ops, nullptr), 0u);
      page.info.frameBuffer = nullptr;
      if (line < rowBytes) {
        EXPECT_EQ(std::memcmp(fb.Row(0), pixels.data(), line), 0);
        continue;
      }
      for (uint32_t y = 0; y < full.Height(); ++y) {
        ASSERT_EQ(std::memcmp(fb.Row(y), pixels.data() + size_t(y) * rowBytes, rowBytes), 0) << y;
        for (uint32_t x = rowBytes; x < line; ++x) ASSERT_EQ(fb.Row(y)[x], 0xAB) << y;
      }
    }
  }
}

TEST(JpegRead, ContextChecksAndOrder) {
  rstest::ExpectSlotsRefuseBadContexts(kJpegIndex);
  rstest::Format f = rstest::GetFormat(kJpegIndex);
  rstest::TestPage page;

  // ReadPage without GetPageInfo: no stream, a failure, no crash.
  rstest::Context context(f, 7);
  void* ctx = context.get();
  ASSERT_NE(ctx, nullptr);
  page.info.layout = LAYOUT_BGR24;
  page.info.header.biWidth = 4;
  page.info.header.biHeight = 4;
  page.info.header.biBitCount = 24;
  ASSERT_TRUE(page.Allocate());
  EXPECT_TRUE(StatusFailed(f.t.ReadPage(ctx, 0, nullptr, &page.info, &page.ops, nullptr)));
  // And a second ReadPage after a complete one has nothing left to decode.
  Bytes file = Sample("base.jpg");
  DSizedMemoryBlock s;
  s.Assign(file.data(), file.size());
  rstest::TestPage p2;
  ASSERT_EQ(f.t.GetPageInfo(ctx, 0, &s, &p2.info), 0u);
  ASSERT_TRUE(p2.Allocate());
  EXPECT_EQ(f.t.ReadPage(ctx, 0, &s, &p2.info, &p2.ops, nullptr), 0u);
  EXPECT_TRUE(StatusFailed(f.t.ReadPage(ctx, 0, &s, &p2.info, &p2.ops, nullptr)));
}

const char* const kSamples[] = {"base.jpg",      "rst444.jpg",      "prog_g.jpg",
                                "arith.jpg",     "parith.jpg",      "garith.jpg",
                                "p12.jpg",       "p12_rst444.jpg",  "p12_prog_g.jpg",
                                "p12_arith.jpg", "p12_parith_g.jpg"};

// The rows a file cut to `cut` bytes still delivers as the whole file does:
// all of them once the cut falls in the end-of-image marker, and in a
// sequential file with restart markers, the rows of the restart intervals
// whose marker lies wholly before the cut. 0 where nothing is promised.
uint32_t RowsBeforeCut(const Bytes& f, size_t cut, uint32_t height) {
  if (cut + 2 >= f.size()) return height;
  size_t dri = FindMarker(f, 0xDD), sof = FindMarker(f, 0xC0), sos = FindMarker(f, 0xDA);
  if (sof == std::string::npos) sof = FindMarker(f, 0xC1);
  if (dri == std::string::npos || sof == std::string::npos || sos == std::string::npos) return 0;
  const uint32_t interval = (f[dri + 4] << 8) | f[dri + 5];
  const uint32_t width = (f[sof + 7] << 8) | f[sof + 8];
  uint32_t hMax = 1, vMax = 1;
  for (uint32_t c = 0; c < f[sof + 9]; ++c) {
    hMax = std::max<uint32_t>(hMax, f[sof + 11 + 3 * c] >> 4);
    vMax = std::max<uint32_t>(vMax, f[sof + 11 + 3 * c] & 15);
  }
  const uint32_t mcusPerRow = (width + 8 * hMax - 1) / (8 * hMax);
  uint32_t markers = 0;
  for (size_t i = sos + 2; i + 2 <= cut; ++i)
    if (f[i] == 0xFF && f[i + 1] >= 0xD0 && f[i + 1] <= 0xD7) ++markers;
  return std::min(height, uint32_t(uint64_t(markers) * interval / mcusPerRow) * 8 * vMax);
}

TEST(JpegRead, TruncationSweep) {
  for (const char* name : kSamples) {
    SCOPED_TRACE(name);
    Bytes f = Sample(name);
    ASSERT_FALSE(f.empty());
    // Every cut is refused or delivered with a warning, never as the whole
    // (below three bytes the data is not detected as JPEG, and not read).
    rstest::ExpectCutsReported(int(kJpegIndex), f, 1, 3);
    // The rows decoded before the cut are the whole file's.
    Decoded whole;
    Decode(f, &whole);
    if (whole.read != 0) continue;  // a build that refuses the file
    const uint32_t rowBytes = uint32_t(whole.Pixels().size() / whole.Height());
    uint32_t promised = 0;
    for (size_t cut = 3; cut < f.size(); ++cut) {
      const uint32_t rows = RowsBeforeCut(f, cut, whole.Height());
      if (rows == 0) continue;
      Decoded d;
      Decode(Bytes(f.begin(), f.begin() + long(cut)), &d);
      ASSERT_EQ(d.read, FMT_W_TRUNCATED) << "cut at " << cut;
      for (uint32_t y = 0; y < rows; ++y)
        ASSERT_EQ(std::memcmp(d.Row(y), whole.Row(y), rowBytes), 0)
            << "cut at " << cut << ", row " << y;
      promised = std::max(promised, rows);
    }
    EXPECT_EQ(promised, whole.Height());
  }
}

TEST(JpegRead, AllocationFailureSweep) {
  for (const char* name : kSamples) {
    SCOPED_TRACE(name);
    rstest::SweepAllocationFailures(int(kJpegIndex), Sample(name));
  }
}

}  // namespace
