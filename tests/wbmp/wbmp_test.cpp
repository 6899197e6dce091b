// WBMP type 0: multi-byte integers both ways, reading and writing through
// the plug-in loaded with dlopen, hostile and cut files, and ImageMagick and
// netpbm in both directions.
#include "wbmp/wbmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kit.h"
#include "plugin.h"
#include "wbmp_util.h"

namespace rstest {
namespace {

constexpr uint32_t kWbmp = kWbmpIndex;

using Rows = std::vector<std::vector<uint8_t>>;

// Seven bits go in each byte, highest group first, with the top bit set on every byte but the
// last. 300 is 2 * 128 + 44, so it becomes 0x82 0x2C. The cases sit on both sides of the points
// where one more byte is needed, such as 127 and 128, or 16383 and 16384.
TEST(WbmpMultiByte, ShortestFormAndBack) {
  struct Case {
    uint32_t value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {300, {0x82, 0x2C}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x81, 0x80, 0x00}},
      {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
      {0x10000000, {0x81, 0x80, 0x80, 0x80, 0x00}},
      {0x7FFFFFFF, {0x87, 0xFF, 0xFF, 0xFF, 0x7F}},
      {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    // Five bytes are enough for a 32-bit value: four groups of seven give 28 bits, and the fifth
    // byte carries the remaining four, which is why 0xFFFFFFFF starts with 0x8F.
    uint8_t out[5];
    uint32_t n = wbmp::EncodeMultiByte(c.value, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.value;
    DSizedMemoryBlock s;
    s.Assign(c.bytes.data(), c.bytes.size());
    uint64_t last = 0;
    // A start value other than zero shows that the reader sets the result itself; with 0 here, the
    // first case would pass even if nothing were stored.
    uint32_t v = 7;
    ASSERT_TRUE(wbmp::ReadMultiByte(&s, &last, &v));
    EXPECT_EQ(v, c.value);
    // The position must stand just behind the integer, because the next header field or the first
    // row is read from there.
    EXPECT_EQ(uint64_t(s.GetCurPos()), c.bytes.size());
  }
}

// The reader accepts more bytes than 32 bits need and keeps the low 32 bits. In the second case
// 0x90 contributes 0x10 << 28, which is bit 32 and drops out, leaving 5. In the last case the
// leading 0x80 bytes add nothing, and 0x83 0x02 gives 3 * 128 + 2 = 0x182.
TEST(WbmpMultiByte, HighBitsBeyondThirtyTwoAreLost) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t value;
  } cases[] = {
      {{0x81, 0x80, 0x80, 0x80, 0x80, 0x00}, 0},  // 2^35
      {{0x90, 0x80, 0x80, 0x80, 0x05}, 5},        // bit 32 set, lost
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFF},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x83, 0x02}, 0x182},
  };
  for (const Case& c : cases) {
    DSizedMemoryBlock s;
    s.Assign(c.bytes.data(), c.bytes.size());
    uint64_t last = 0;
    uint32_t v = 7;
    ASSERT_TRUE(wbmp::ReadMultiByte(&s, &last, &v));
    EXPECT_EQ(v, c.value);
  }
  // An integer that never ends fails at the end of the data.
  std::vector<uint8_t> endless(100000, 0xFF);
  // Every byte here asks for another one, so only the end of the stream can stop the loop. The
  // call then returns false and leaves the stream's result in last, from which IoStatus takes the
  // code.
  DSizedMemoryBlock s;
  s.Assign(endless.data(), endless.size());
  uint64_t last = 0;
  uint32_t v = 0;
  EXPECT_FALSE(wbmp::ReadMultiByte(&s, &last, &v));
  EXPECT_EQ(IoStatus(int64_t(last)), IO_E_ENDOFDATA);
}

// Detection answers 1 for a usable header, 3 for a complete header whose width or height is zero
// or negative, and 4 for wrong leading bytes or a header that ends too soon. The last two kinds
// are both refused on opening with FMT_E_BADFORMAT. Rows play no part at this stage: the
// 0x7FFFFFFF wide case opens without a single byte of pixel data.
TEST(WbmpRead, HeadersDetectAndOpen) {
  // A width padded with 100000 continuation bytes of value zero before the final 0x08 still means
  // 8, so the length of an integer is no reason to refuse it.
  std::vector<uint8_t> longWidth = {0, 0};
  longWidth.insert(longWidth.end(), 100000, 0x80);
  longWidth.insert(longWidth.end(), {0x08, 0x02, 0xAA, 0x55});
  // Sizes are judged after the cut to 32 bits. The width of 2^35 turns into 0 and is refused as
  // empty, while 0x88 0x80 0x80 0x80 0x00 is 0x80000000, which is negative as a signed 32-bit
  // number.
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t detect, open;
    int32_t width, height;
  } cases[] = {
      {{0, 0, 0x08, 0x02, 0xAA, 0x55}, 1, 0, 8, 2},
      {{0, 0, 0x81, 0x00, 0x01}, 1, 0, 128, 1},
      {{0, 0, 0x87, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}, 1, 0, 0x7FFFFFFF, 1},
      {longWidth, 1, 0, 8, 2},
      {{0, 0, 0x00, 0x05}, 3, FMT_E_BADFORMAT, 0, 0},
      {{0, 0, 0x05, 0x00}, 3, FMT_E_BADFORMAT, 0, 0},
      {{0, 0, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}, 3, FMT_E_BADFORMAT, 0, 0},
      {{0, 0, 0x88, 0x80, 0x80, 0x80, 0x00, 0x01}, 3, FMT_E_BADFORMAT, 0, 0},  // negative
      {{0, 1, 0x08, 0x02}, 4, FMT_E_BADFORMAT, 0, 0},
      {{1, 0, 0x08, 0x02}, 4, FMT_E_BADFORMAT, 0, 0},
      {{0, 0, 0x08}, 4, FMT_E_BADFORMAT, 0, 0},
      {{0, 0, 0x88}, 4, FMT_E_BADFORMAT, 0, 0},
      {{0}, 4, FMT_E_BADFORMAT, 0, 0},
      {{}, 4, FMT_E_BADFORMAT, 0, 0},
  };
  for (const Case& c : cases) {
    Decoded d;
    Decode(kWbmp, c.bytes, &d);
    EXPECT_EQ(d.detect, c.detect) << c.bytes.size();
    EXPECT_EQ(d.open, c.open);
    // A refused file has no page, so the size checks below apply only to files that opened.
    if (c.open != 0) {
      EXPECT_EQ(d.pageCount, 0u);
      continue;
    }
    ASSERT_EQ(d.pageCount, 1u);
    EXPECT_EQ(d.page->info.header.biWidth, c.width);
    EXPECT_EQ(d.page->info.header.biHeight, c.height);
  }
  // The anymap formats do not take WBMP data, nor WBMP theirs.
  const Bytes wbmp = {0, 0, 8, 2, 0xAA, 0x55};
  for (uint32_t index : {kPbmIndex, kPgmIndex, kPpmIndex}) {
    Decoded d;
    Decode(index, wbmp, &d);
    EXPECT_EQ(d.detect, uint32_t(DETECT_NOMATCH)) << index;
  }
  // The same two rows as above, but behind a raw PBM header; its first byte is the letter P, not
  // the type number 0.
  const std::string pbm = "P4\n8 2\n\xAA\x55";
  Decoded d;
  Decode(kWbmp, Bytes(pbm.begin(), pbm.end()), &d);
  EXPECT_EQ(d.detect, uint32_t(DETECT_NOMATCH));
}

// Width 10 takes two bytes per row, of which the last six bits are unused. The second row ends in
// 0xFF and must come back as 0xFF, so these unused bits are passed through and not cleared.
TEST(WbmpRead, PageAndPixels) {
  ReadResult r;
  ReadAll(kWbmp, {0, 0, 0x0A, 0x02, 0xAA, 0x40, 0x55, 0xFF}, &r);
  ASSERT_EQ(r.openStatus, 0u);
  ASSERT_EQ(r.readStatus.at(0), 0u);
  TestPage* p = r.pages[0];
  const PageInfo& info = p->info;
  EXPECT_EQ(info.layout, LAYOUT_MONO1);
  EXPECT_EQ(info.header.biSize, 40u);
  EXPECT_EQ(info.header.biPlanes, 1);
  EXPECT_EQ(info.header.biBitCount, 1);
  EXPECT_EQ(info.header.biClrUsed, 2u);
  EXPECT_EQ(info.header.biCompression, 0u);
  // Bits are kept as stored: 1 is white, so white is palette entry 1.
  EXPECT_EQ(info.palette[0].red, 0);
  EXPECT_EQ(info.palette[0].green, 0);
  EXPECT_EQ(info.palette[0].blue, 0);
  EXPECT_EQ(info.palette[1].red, 0xFF);
  EXPECT_EQ(info.palette[1].green, 0xFF);
  EXPECT_EQ(info.palette[1].blue, 0xFF);
  EXPECT_EQ(GetIntProperty(&p->props, PROP_FMT, 0), FMTID_WBMP);
  EXPECT_EQ(GetIntProperty(&p->props, PROP_BPP, 0), 1u);
  EXPECT_EQ(GetIntProperty(&p->props, PROP_ITYP, 0), 1u);
  EXPECT_EQ(RowOf(p, 0), (std::vector<uint8_t>{0xAA, 0x40}));
  EXPECT_EQ(RowOf(p, 1), (std::vector<uint8_t>{0x55, 0xFF}));
  // The bits already have the layout the page announces, so reading asks for no image operations.
  EXPECT_EQ(p->ops.count, 0u);
}

TEST(WbmpRead, EarlyEndAndAbort) {
  // Ends inside the second row: one row delivered, with a warning.
  ReadResult r;
  // Width 16 and height 3 need six bytes, but only three follow the header. 0xCC is half of the
  // second row, and the zeros expected there show that a partial row is not stored.
  ReadAll(kWbmp, {0, 0, 0x10, 0x03, 0xAA, 0xBB, 0xCC}, &r);
  ASSERT_EQ(r.openStatus, 0u);
  EXPECT_EQ(r.readStatus.at(0), uint32_t(FMT_W_TRUNCATED));
  EXPECT_EQ(RowOf(r.pages[0], 0), (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(RowOf(r.pages[0], 1), (std::vector<uint8_t>{0, 0}));

  // A stop request after the second row: the rows before it are stored.
  Decoded d;
  // Four rows of one byte each. The stop comes at the second tick, after row 1 has been stored;
  // row 2 still holds the fill value 0, and the finish call is never made.
  Decode(kWbmp, {0, 0, 8, 4, 1, 2, 3, 4}, &d, DecodeOptions{.stopAfterTicks = 2, .fill = 0});
  ASSERT_EQ(d.open, 0u);
  EXPECT_EQ(d.read, FMT_E_ABORTED);
  EXPECT_EQ(d.progress.ticks, 2u);
  EXPECT_EQ(d.progress.finishes, 0u);
  EXPECT_EQ(d.Row(1)[0], 2);
  EXPECT_EQ(d.Row(2)[0], 0);
  // There is no second page.
  const Format f = GetFormat(kWbmp);
  const std::vector<uint8_t> file = {0, 0, 8, 1, 9};
  DSizedMemoryBlock s;
  s.Assign(file.data(), file.size());
  Context ctx(f);
  uint32_t pages = 0;
  // The slots are called directly here, in the order a reader needs: a context first, then
  // OpenRead on it, then GetPageInfo with the same context and stream.
  ASSERT_EQ(f.t.OpenRead(ctx.get(), &s, &pages), 0u);
  TestPage p;
  EXPECT_EQ(f.t.GetPageInfo(ctx.get(), 0, &s, &p.info), 0u);
  EXPECT_EQ(f.t.GetPageInfo(ctx.get(), 1, &s, &p.info), FMT_E_BADPAGE);
}

TEST(WbmpSlots, ContextsParametersAndDescriptor) {
  Format f = GetFormat(kWbmp);
  EXPECT_EQ(f.d.id, FMTID_WBMP);
  EXPECT_EQ(f.d.preferredType, 1u);
  EXPECT_EQ(f.d.layoutDefaultCount, 0u);
  EXPECT_EQ(f.d.typeFallbackCount, 0u);
  EXPECT_EQ(f.t.ReadPages, nullptr);
  EXPECT_NE(f.t.PrepareWrite, nullptr);
  EXPECT_NE(f.t.WritePage, nullptr);
  EXPECT_EQ(f.t.InsertPages, nullptr);
  rstest::ExpectSlotsRefuseBadContexts(kWbmp);
  // With the allocation failing, CreateContext still returns 0 and the null pointer is the only
  // sign of failure. ctx starts as a non-null value so that the check proves the slot wrote to it.
  // The failure must be switched off again before anything else allocates.
  MKSetAllocFailure(1, 0);
  void* ctx = reinterpret_cast<void*>(1);
  EXPECT_EQ(f.t.CreateContext(0, &ctx), 0u);
  MKSetAllocFailure(0, 0);
  EXPECT_EQ(ctx, nullptr);

  FormatParameterList list;
  std::memset(&list, 0, sizeof(list));
  // A wrong count is put in beforehand, so the zero expected below shows that the call resets the
  // list even when it has nothing to offer. With 0 as the last argument the same call offers the
  // dithering choice.
  list.count = 9;
  EXPECT_EQ(f.d.fillParameters(&list, 0, 1), 0u);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(f.d.fillParameters(nullptr, 0, 1), 0u);
  ASSERT_EQ(f.d.fillParameters(&list, 0, 0), 0u);
  ASSERT_EQ(list.count, 1u);
  const FormatParameter& dith = list.entries[0];
  EXPECT_EQ(dith.id, PROP_DITH);
  EXPECT_EQ(dith.kind, PT_ENUM);
  EXPECT_EQ(dith.count, 2u);
  EXPECT_STREQ(dith.label, L"Use Dithering");
  auto* items = static_cast<const FormatParamEnumItem*>(dith.items);
  EXPECT_STREQ(items[0].label, L"No");
  EXPECT_STREQ(items[1].label, L"Yes");
  const void* defaultItem = dith.defaultItem;  // packed record: copied first
  ASSERT_NE(defaultItem, nullptr);
  EXPECT_EQ(static_cast<const FormatParamEnumItem*>(defaultItem)->value, 1u);
}

// Only image type 1 is accepted. The dithering property is reduced to 0 or 1: a missing one counts
// as 0, and 3 counts as 1. The operation order matters too, with dithering first and the palette
// step second.
TEST(WbmpPrepareWrite, LayoutAndOperations) {
  constexpr int kMissing = -1;
  struct Case {
    uint32_t itype;
    int dith;
    uint32_t status;
    uint64_t dither;
  } cases[] = {
      {1, 0, 0, 0},
      {1, 1, 0, 1},
      {1, kMissing, 0, 0},
      {1, 3, 0, 1},
      {10, 1, FMT_E_UNSUPPORTED, 0},
      {2, 1, FMT_E_UNSUPPORTED, 0},
      {0, 1, FMT_E_UNSUPPORTED, 0},
  };
  Format f = GetFormat(kWbmp);
  for (const Case& c : cases) {
    TestPage page;
    // Type 0 in the table stands for a page whose image type property was never set, which is
    // refused like an unsupported type.
    if (c.itype) SetIntProperty(&page.props, PROP_ITYP, c.itype);
    if (c.dith != kMissing) SetIntProperty(&page.props, PROP_DITH, uint32_t(c.dith));
    PageInfo* pages[1] = {&page.info};
    ImageOpList* ops[1] = {&page.ops};
    EXPECT_EQ(f.t.PrepareWrite(1, nullptr, pages, ops, nullptr), c.status);
    if (c.status) {
      // A refused page must be left without operations, so nothing half prepared remains in its
      // list.
      EXPECT_EQ(page.ops.count, 0u);
      continue;
    }
    EXPECT_EQ(page.info.layout, LAYOUT_MONO1);
    EXPECT_EQ(page.info.header.biBitCount, 1);
    EXPECT_EQ(page.info.header.biClrUsed, 2u);
    EXPECT_EQ(page.info.palette[0].red, 0);
    EXPECT_EQ(page.info.palette[1].red, 0xFF);
    ASSERT_EQ(page.ops.count, 2u);
    EXPECT_EQ(page.ops.items[0].code, IMGOP_DITHER);
    EXPECT_EQ(page.ops.items[0].value.u, c.dither);
    EXPECT_EQ(page.ops.items[1].code, IMGOP_PALETTE);
    EXPECT_EQ(page.ops.items[1].value.u, 0u);
  }
  EXPECT_EQ(rstest::ExpectOnlyFirstPagePrepared(kWbmp, ITYPE_MONO), LAYOUT_MONO1);
}

std::vector<uint8_t> WriteWbmp(int32_t width, const Rows& rows, uint32_t* status = nullptr,
                               DSIO* stream = nullptr) {
  // The rows are joined into one block and the height is taken from their number, so each row must
  // already have the (width + 7) / 8 bytes its width needs. Preparing must succeed; the write
  // result is not checked here but handed out through status, so a caller that passes none has to
  // judge the returned bytes.
  WriteJob job;
  job.imageType = ITYPE_MONO;
  job.width = width;
  job.height = int32_t(rows.size());
  for (const auto& r : rows) job.rows.insert(job.rows.end(), r.begin(), r.end());
  job.stream = stream;
  Written out;
  Encode(kWbmp, job, &out);
  EXPECT_EQ(out.prepare, 0u);
  if (status) *status = out.write;
  return out.bytes;
}

TEST(WbmpWrite, HeaderIntegersAndRows) {
  EXPECT_EQ(WriteWbmp(10, {{0xFF, 0xC0}, {0x12, 0x34}, {0x56, 0x78}}),
            (std::vector<uint8_t>{0, 0, 0x0A, 0x03, 0xFF, 0xC0, 0x12, 0x34, 0x56, 0x78}));
  struct Case {
    int32_t width;
    std::vector<uint8_t> head;
  } cases[] = {
      {1, {0, 0, 0x01, 0x01}},
      {127, {0, 0, 0x7F, 0x01}},
      {128, {0, 0, 0x81, 0x00, 0x01}},
      {300, {0, 0, 0x82, 0x2C, 0x01}},
      {16384, {0, 0, 0x81, 0x80, 0x00, 0x01}},
  };
  for (const Case& c : cases) {
    // The row has the exact byte count for its width, for example 38 bytes for 300 pixels, so the
    // file size check also fails if the header is one byte too long or too short.
    std::vector<uint8_t> row(size_t(c.width + 7) / 8, 0x5A);
    std::vector<uint8_t> file = WriteWbmp(c.width, {row});
    ASSERT_EQ(file.size(), c.head.size() + row.size());
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + long(c.head.size())), c.head);
  }
  // Nothing is written for a page without pixels, nor for a negative size.
  for (const auto& [width, height] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{-1, 2}}) {
    // Preparing such a page succeeds and only the write refuses it. The refusal comes before the
    // header is written and before a row is requested, so the output stays empty and no row is
    // pulled.
    WriteJob job;
    job.imageType = ITYPE_MONO;
    job.width = width;
    job.height = height;
    Written out;
    Encode(kWbmp, job, &out);
    EXPECT_EQ(out.prepare, 0u);
    EXPECT_EQ(out.write, FMT_E_INVALIDARG) << width << "x" << height;
    EXPECT_TRUE(out.bytes.empty());
    EXPECT_EQ(out.rowsPulled, 0u);
  }
}

// 130 pixels take 17 bytes per row with six unused bits. Those bits are random too, and the
// comparison at the end expects them back unchanged after writing and reading.
TEST(WbmpWrite, FailingStreamAndReadingBack) {
  std::mt19937 rng(10);
  Rows rows(9, std::vector<uint8_t>(17));
  for (auto& r : rows)
    for (auto& b : r) b = uint8_t(rng());
  std::vector<uint8_t> full = WriteWbmp(130, rows);
  // The header is five bytes: two zeros, 0x81 0x02 for 130, and 0x09 for the height.
  ASSERT_EQ(full.size(), 5u + 9 * 17);
  // The write limit moves through every byte position of the file, header included. Only the last
  // round, where the limit equals the full size, may succeed; each earlier one must report
  // IO_E_WRITE.
  for (uint64_t limit = 0; limit <= full.size(); ++limit) {
    DSizedMemoryBlock inner;
    DFaultStream faulty(&inner, DFaultStream::kFailWrites, limit);
    uint32_t status = 0;
    WriteWbmp(130, rows, &status, &faulty);
    EXPECT_EQ(status, limit < full.size() ? IO_E_WRITE : 0u) << limit;
    // This has to stop the test before the comparison below, which would otherwise read past the
    // end of full. What reached the stream must be an exact beginning of the complete file.
    ASSERT_LE(inner.Size(), full.size());
    EXPECT_TRUE(std::equal(inner.Data(), inner.Data() + inner.Size(), full.begin()));
  }
  ReadResult r;
  ReadAll(kWbmp, full, &r);
  ASSERT_EQ(r.openStatus, 0u);
  EXPECT_EQ(r.pages[0]->info.header.biWidth, 130);
  for (uint32_t y = 0; y < 9; ++y) EXPECT_EQ(RowOf(r.pages[0], y), rows[y]);
}

// Every prefix of a file is reported as cut (or not a WBMP at all), and
// the rows a cut page delivers are the whole file's rows up to the last
// one the cut leaves complete. Fixtures may be short themselves.
void ExpectCutsKeepTheirRows(const std::vector<uint8_t>& bytes) {
  Decoded whole;
  Decode(kWbmp, bytes, &whole);
  ASSERT_EQ(whole.open, 0u);
  // The header: type, fixed header, then the two multi-byte integers.
  size_t header = 2;
  // Each round steps over one integer, up to and including its first byte without the top bit. For
  // 0x81 0x02 0x03 after the two leading bytes, header ends at 5. at() throws if a fixture has no
  // complete header.
  for (int n = 0; n < 2; ++n)
    while (bytes.at(header++) & 0x80) {
    }
  // A cut inside the header is no WBMP and opens nothing; every later cut
  // is read and reported.
  for (size_t cut = 0; cut < header; ++cut) {
    Decoded d;
    Decode(kWbmp, Bytes(bytes.begin(), bytes.begin() + long(cut)), &d);
    EXPECT_EQ(d.detect, uint32_t(DETECT_NOMATCH)) << cut;
    EXPECT_EQ(d.open, uint32_t(FMT_E_BADFORMAT)) << cut;
    EXPECT_FALSE(d.readCalled) << cut;
  }
  ExpectCutsReported(kWbmp, bytes, 1, header);
  // The width is positive, since the file opened, so this is at least 1 and can be divided by
  // below.
  const size_t rowBytes = (size_t(whole.Width()) + 7) / 8;
  for (size_t cut = header; cut < bytes.size(); ++cut) {
    Decoded d;
    // The buffer is filled with 0xA5 first, so a complete row that was not delivered shows up as a
    // difference even where the file's own bytes are zero.
    Decode(kWbmp, Bytes(bytes.begin(), bytes.begin() + long(cut)), &d, DecodeOptions{.fill = 0xA5});
    ASSERT_EQ(d.open, 0u) << cut;
    EXPECT_EQ(d.read, uint32_t(FMT_W_TRUNCATED)) << cut;
    // Rounding down leaves out the row the cut goes through. With a header of 5 and rows of 17
    // bytes, a cut at 30 leaves 25 data bytes and so one complete row.
    const size_t rows = (cut - header) / rowBytes;
    for (uint32_t y = 0; y < rows && y < whole.Height(); ++y)
      EXPECT_EQ(std::memcmp(d.Row(y), whole.Row(y), rowBytes), 0) << "row " << y << ", cut " << cut;
  }
}

TEST(WbmpHostile, HugeSizesCutsAndFailingAllocations) {
  // Huge dimensions over two bytes: rows are read in place, nothing is
  // allocated, the page ends at the first short row.
  Format f = GetFormat(kWbmp);
  // Both sizes are 0x7FFFFFFF, so one row would take 268435456 bytes while only two bytes of data
  // follow.
  std::vector<uint8_t> huge = {0,    0,    0x87, 0xFF, 0xFF, 0xFF, 0x7F,
                               0x87, 0xFF, 0xFF, 0xFF, 0x7F, 1,    2};
  DSizedMemoryBlock s;
  s.Assign(huge.data(), huge.size());
  Context ctx(f);
  uint32_t pages = 0;
  ASSERT_EQ(f.t.OpenRead(ctx.get(), &s, &pages), 0u);
  TestPage p;
  ASSERT_EQ(f.t.GetPageInfo(ctx.get(), 0, &s, &p.info), 0u);
  ScratchFrameBuffer fb;
  p.info.frameBuffer = &fb;
  // Allocations fail only during ReadPage, after the context and page information have been set
  // up. The expected result is the truncation warning and not a memory error, with the frame
  // buffer locked just once.
  MKSetAllocFailure(1, 1);
  EXPECT_EQ(f.t.ReadPage(ctx.get(), 0, &s, &p.info, &p.ops, nullptr), uint32_t(FMT_W_TRUNCATED));
  MKSetAllocFailure(0, 0);
  EXPECT_EQ(fb.locks, 1);
  // fb is declared after p and is destroyed before it, so p must not keep a pointer to it.
  p.info.frameBuffer = nullptr;

  // The second fixture is 130 by 3 and needs 51 data bytes but has 42, so it ends inside its last
  // row. The third has a width of 386 written with two padding bytes, and its five data bytes do
  // not fill even one row of 49.
  std::vector<std::vector<uint8_t>> fixtures = {
      {0, 0, 0x08, 0x02, 0xAA, 0x55},
      {0,  0,  0x81, 0x02, 0x03, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
       12, 13, 14,   15,   16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
       28, 29, 30,   31,   32,   33, 34, 35, 36, 37, 38, 39, 40, 41, 42},
      {0, 0, 0x80, 0x80, 0x83, 0x02, 1, 2, 3, 4, 5, 6},
      WriteWbmp(13, {{0xF0, 0x08}, {0x0F, 0x80}, {0x55, 0xA8}}),
  };
  for (const auto& bytes : fixtures) {
    ExpectCutsKeepTheirRows(bytes);
    SweepAllocationFailures(int(kWbmp), bytes);
  }
}

// --- Reference tools -------------------------------------------------------

std::string Shell(const std::string& cmd) {
  std::string out;
  // A failing command marks the test as failed but does not end it; whatever the command printed
  // is still returned.
  int rc = Run(cmd, &out);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

// 0 black, 255 white per pixel, from a decoded 1-bit page (1 is white).
std::vector<uint8_t> Grey(TestPage* p) {
  std::vector<uint8_t> g;
  for (uint32_t y = 0; y < uint32_t(p->info.header.biHeight); ++y) {
    // The leftmost pixel is the highest bit of a byte: pixel 9 is bit 6 of the second byte.
    const uint8_t* row = p->fb.Row(y);
    for (uint32_t x = 0; x < uint32_t(p->info.header.biWidth); ++x)
      g.push_back(((row[x / 8] >> (7 - x % 8)) & 1) ? 255 : 0);
  }
  return g;
}

TEST(WbmpDifferential, ImageMagickAndNetpbmFilesRead) {
  if (!HaveTool("convert") || !HaveTool("pgmramp") || !HaveTool("pbmtowbmp"))
    GTEST_SKIP() << "ImageMagick or netpbm missing";
  const std::string dir = TempDir();
  struct Source {
    std::string pbm;  // netpbm pipeline making a bitmap
  } sources[] = {
      {"pbmmake -g 37 23"},
      {"pgmramp -diagonal 130 17 | pgmtopbm -threshold"},
      {"pgmramp -ellipse 8 8 | pgmtopbm -threshold"},
  };
  int n = 0;
  for (const Source& src : sources) {
    const std::string base = dir + "/wsrc" + std::to_string(n++);
    Shell(src.pbm + " > " + base + ".pbm");
    // The expected pixels come from the source bitmap and not from either WBMP file. Raw grey
    // output has no header, just one byte per pixel, so it can be compared directly with what Grey
    // returns.
    const std::string expected = Shell("convert " + base + ".pbm -depth 8 gray:-");
    // Both programs encode the same bitmap, so one expected result serves for the two files.
    for (const std::string& maker : {"convert " + base + ".pbm " + base + ".im.wbmp",
                                     "pbmtowbmp " + base + ".pbm > " + base + ".np.wbmp"}) {
      Shell(maker);
    }
    for (const char* suffix : {".im.wbmp", ".np.wbmp"}) {
      std::vector<uint8_t> bytes = ReadFile(base + suffix);
      Decoded d;
      Decode(kWbmp, bytes, &d);
      EXPECT_EQ(d.detect, uint32_t(DETECT_MATCH)) << suffix;
      ASSERT_EQ(d.open, 0u) << base << suffix;
      ASSERT_EQ(d.read, 0u) << base << suffix;
      std::vector<uint8_t> ours = Grey(d.page.get());
      EXPECT_EQ(std::string(ours.begin(), ours.end()), expected) << base << suffix;
    }
  }
}

TEST(WbmpDifferential, OurFilesReadByImageMagickAndNetpbm) {
  if (!HaveTool("convert") || !HaveTool("wbmptopbm"))
    GTEST_SKIP() << "ImageMagick or netpbm missing";
  const std::string dir = TempDir();
  std::mt19937 rng(101);
  int n = 0;
  for (int32_t width : {1, 8, 13, 200}) {
    const int32_t height = 11;
    // The random bytes also fill the unused bits, three per row at width 13. The other programs
    // must ignore them, and the expected pixels built below stop at the width for the same reason.
    Rows rows(height, std::vector<uint8_t>(size_t(width + 7) / 8));
    for (auto& r : rows)
      for (auto& b : r) b = uint8_t(rng());
    const std::string path = dir + "/ours" + std::to_string(n++) + ".wbmp";
    ASSERT_TRUE(WriteFile(path, WriteWbmp(width, rows)));
    std::vector<uint8_t> want;
    for (const auto& r : rows)
      for (int32_t x = 0; x < width; ++x)
        want.push_back(((r[size_t(x) / 8] >> (7 - x % 8)) & 1) ? 255 : 0);
    const std::string wantText(want.begin(), want.end());
    EXPECT_EQ(Shell("convert " + path + " -depth 8 gray:-"), wantText) << path;
    // netpbm decodes the file here, and ImageMagick only turns the resulting bitmap into grey
    // bytes, so both readers are held to the same text.
    EXPECT_EQ(Shell("wbmptopbm " + path + " | convert pbm:- -depth 8 gray:-"), wantText) << path;
  }
}

}  // namespace
}  // namespace rstest
