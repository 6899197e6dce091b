// The JPEG 2000 plug-in through its slots: detection, page descriptions,
// decoding of JP2 files and bare codestreams, the writer's parameters and
// refusals, hostile headers, truncation and allocation failures, and the
// reference tools (opj_compress / opj_decompress) on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit.h"
#include "plugin.h"
#include "properties/properties.h"

namespace {

using Bytes = std::vector<uint8_t>;
using rstest::Psnr;
constexpr uint32_t kIndex = 8;
// The status the reader returns when the component count and colour space match none of the
// layouts a page can have, for instance grey with alpha.
constexpr uint32_t kBadComponents = 0x82050003u;

Bytes Sample(const std::string& name) {
  return rstest::ReadFile(std::string(RS_SOURCE_DIR) + "/fuzz/corpus/jpeg2000/" + name);
}

using rstest::Decoded;
using rstest::Written;
void Decode(const Bytes& bytes, Decoded* out, uint32_t stopAfter = 0xFFFFFFFFu) {
  // The default limit of 0xFFFFFFFF ticks lies beyond what these files produce, so decoding runs
  // to its end unless a test passes a smaller number.
  rstest::Decode(kIndex, bytes, out, {.stopAfterTicks = stopAfter});
}

// Writes a grey (1 channel) or colour (3, blue-green-red) picture; props are
// further integer properties (quality, file format).
rstest::Written Encode(uint32_t type, uint32_t w, uint32_t h, const Bytes& rows,
                       std::vector<std::pair<uint32_t, uint32_t>> props = {}) {
  rstest::WriteJob job;
  job.imageType = type;
  job.width = int32_t(w);
  job.height = int32_t(h);
  job.rows = rows;
  // With no extra properties neither quality nor container is set, and the writer falls back to
  // its own defaults. QualityValues relies on that.
  job.ints = std::move(props);
  rstest::Written out;
  rstest::Encode(kIndex, job, &out);
  return out;
}

Bytes Picture(uint32_t w, uint32_t h, uint32_t channels) {
  Bytes out(size_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        // The wave swings 70 around 128, so it stays between 58 and 198. Each channel is shifted
        // by 4 columns and 3 rows, which makes the channels differ and lets a swapped red and blue
        // show up.
        double v = 128 + 70 * std::sin((x + 4.0 * c) / 7.0) * std::cos((y + 3.0 * c) / 11.0);
        // Inverts some of the 8 x 8 blocks to put hard edges into the smooth wave. The first block
        // is one of them: at x = 0, y = 0, channel 0 the wave gives 128 and the stored value is
        // 127.
        if (((x / 8) + (y / 8)) % 4 == 0) v = 255 - v;
        out[(size_t(y) * w + x) * channels + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  return out;
}

// A codestream of SOC and a SIZ marker only: width x height, the given
// component count and precision.
Bytes SizOnly(uint32_t w, uint32_t h, uint32_t comps, uint32_t precision) {
  Bytes b = {0xFF, 0x4F, 0xFF, 0x51};
  // The length covers itself (2), the capabilities (2), eight 32-bit values (32) and the component
  // count (2), together 38, plus 3 bytes per component. With one component the whole stream is 4 +
  // 41 = 45 bytes, so a prefix of 30 ends inside SIZ.
  rstest::AppendBe16(&b, 38 + 3 * comps);
  rstest::AppendBe16(&b, 0);
  // Image size, image offset, tile size and tile offset, in that order: a single tile covers the
  // whole image and starts at the origin.
  for (uint32_t v : {w, h, 0u, 0u, w, h, 0u, 0u}) rstest::AppendBe32(&b, v);
  rstest::AppendBe16(&b, comps);
  // The precision is stored minus one, so 8 bits is written as 7. The two ones are the horizontal
  // and vertical sampling steps, meaning no subsampling.
  for (uint32_t i = 0; i < comps; ++i) b.insert(b.end(), {uint8_t(precision - 1), 1, 1});
  return b;
}

// The caller must keep n within the size of b, since the end iterator is not checked.
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

// A JP2 file: signature, file type, a header box with an image header and an
// enumerated colour space, and the codestream box.
Bytes Jp2Around(const Bytes& codestream, uint32_t colourSpace) {
  // Each box starts with a 32-bit length that includes its own 8-byte header, followed by a 32-bit
  // type. The lengths are written as constants, so a change to a box's content must change its
  // length too.
  Bytes b;
  rstest::AppendBe32(&b, 12);
  rstest::AppendBe32(&b, 0x6A502020);
  rstest::AppendBe32(&b, 0x0D0A870A);
  rstest::AppendBe32(&b, 20);
  rstest::AppendBe32(&b, 0x66747970);  // ftyp
  rstest::AppendBe32(&b, 0x6A703220);
  rstest::AppendBe32(&b, 0);
  rstest::AppendBe32(&b, 0x6A703220);
  // The header box holds two others: its own header 8, the image header box 22 and the colour box
  // 15 make 45 bytes.
  rstest::AppendBe32(&b, 8 + 22 + 15);
  rstest::AppendBe32(&b, 0x6A703268);  // jp2h
  rstest::AppendBe32(&b, 22);
  rstest::AppendBe32(&b, 0x69686472);  // ihdr
  // The image header says 1 x 1 with one component whatever codestream is wrapped. The grey and
  // alpha case in the status tests still gets refused for its two components, which only the SIZ
  // marker states.
  rstest::AppendBe32(&b, 1);
  rstest::AppendBe32(&b, 1);
  rstest::AppendBe16(&b, 1);
  b.insert(b.end(), {7, 7, 0, 0});
  rstest::AppendBe32(&b, 15);
  rstest::AppendBe32(&b, 0x636F6C72);  // colr
  // Method 1 announces an enumerated colour space, whose number follows: 16 is sRGB and 17 is
  // greyscale.
  b.insert(b.end(), {1, 0, 0});
  rstest::AppendBe32(&b, colourSpace);
  rstest::AppendBe32(&b, uint32_t(8 + codestream.size()));
  rstest::AppendBe32(&b, 0x6A703263);  // jp2c
  b.insert(b.end(), codestream.begin(), codestream.end());
  return b;
}

TEST(Jpeg2000Detect, SignaturesAndOthers) {
  rstest::Format f = rstest::GetFormat(kIndex);
  ASSERT_NE(f.t.Detect, nullptr);
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t want;
  } cases[] = {
      {"JP2 file", Sample("grey.jp2"), 1},
      {"codestream", Sample("colour.j2k"), 1},
      {"SOC and SIZ only", SizOnly(4, 4, 1, 8), 1},
      {"PNG", {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13}, 4},
      {"SOC without SIZ", {0xFF, 0x4F, 0xFF, 0x52, 0, 0}, 4},
      {"short signature box", {0, 0, 0, 12, 'j', 'P', ' ', ' '}, 4},
      {"empty", {}, 4},
  };
  // Detect answers 1 for a file it recognises and 4 for one it does not. A codestream needs SOC
  // directly followed by SIZ, and a JP2 file needs its complete 12-byte signature box, so the
  // first 8 bytes of one are not enough.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DSizedMemoryBlock s;
    ASSERT_EQ(s.Assign(c.bytes.data(), c.bytes.size()), 0u);
    EXPECT_EQ(f.t.Detect(&s), c.want);
  }
}

TEST(Jpeg2000Parameters, SaveAndPageTables) {
  rstest::Format f = rstest::GetFormat(kIndex);
  FormatParameterList save = {}, page = {};
  ASSERT_NE(f.d.fillParameters, nullptr);
  // The last argument selects the table: 0 fills the one for saving and 1 the one for a page.
  f.d.fillParameters(&save, 0, 0);
  f.d.fillParameters(&page, 0, 1);
  ASSERT_EQ(save.count, 3u);
  EXPECT_EQ(save.entries[0].id, uint32_t(PROP_ITYP));
  EXPECT_EQ(save.entries[0].kind, uint32_t(PT_ENUM));
  EXPECT_EQ(static_cast<const FormatParamEnumItem*>(save.entries[0].defaultItem)->value, 16u);
  EXPECT_EQ(save.entries[1].id, uint32_t(PROP_JQLT));
  EXPECT_EQ(save.entries[1].kind, uint32_t(PT_RANGE));
  // The default offered to the user equals the quality the writer takes when none is set, which
  // QualityValues checks. Both have to change together.
  EXPECT_EQ(*static_cast<const uint32_t*>(save.entries[1].defaultItem), 95u);
  EXPECT_STREQ(save.entries[1].label, L"Compression Level");
  EXPECT_EQ(save.entries[2].id, uint32_t(PROP_J2ST));
  // The items pointer is untyped, and the entry's kind decides what it points to. This entry lists
  // containers, and its second item is the bare codestream, which the reader reports as PROP_J2ST
  // 1.
  const auto* formats = static_cast<const FormatParamEnumItem*>(save.entries[2].items);
  EXPECT_STREQ(formats[1].label, L"JPC (just codestream)");
  ASSERT_EQ(page.count, 2u);
  EXPECT_TRUE(page.entries[0].defaultItem == nullptr);
  EXPECT_EQ(page.entries[1].id, uint32_t(PROP_J2ST));
}

TEST(Jpeg2000Read, SamplesDescribeAndDecode) {
  struct Case {
    const char* file;
    uint32_t layout, bits, type, container, w, h;
  } cases[] = {
      {"grey.jp2", LAYOUT_GRAY8, 8, ITYPE_GRAY8, 0, 13, 9},
      {"colour.j2k", LAYOUT_BGR24, 24, ITYPE_RGB8, 1, 11, 7},
      {"colour.jp2", LAYOUT_BGR24, 24, ITYPE_RGB8, 0, 11, 7},
      // Four components with an sRGB colour space: shown as colour, alpha dropped.
      {"rgba.jp2", LAYOUT_BGR24, 24, ITYPE_RGB8, 0, 11, 7},
  };
  // The container column is the expected PROP_J2ST: 0 for a JP2 file and 1 for a bare codestream.
  // The reader reports it from the content, and the page type and layout must agree with each
  // other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Decoded d;
    Decode(Sample(c.file), &d);
    EXPECT_EQ(d.detect, 1u);
    EXPECT_EQ(d.open, 0u);
    EXPECT_EQ(d.pageCount, 1u);
    // Stops the test here on failure, because the checks that follow read page fields that only a
    // successful description fills.
    ASSERT_EQ(d.info, CODEC_S_COMPLETE);
    EXPECT_EQ(d.read, CODEC_S_COMPLETE);
    EXPECT_EQ(d.page->info.layout, c.layout);
    EXPECT_EQ(d.page->info.header.biBitCount, c.bits);
    EXPECT_EQ(d.Width(), c.w);
    EXPECT_EQ(d.Height(), c.h);
    EXPECT_EQ(d.page->info.header.biSize, 40u);
    EXPECT_EQ(d.Int(PROP_ITYP), c.type);
    EXPECT_EQ(d.Int(PROP_FMT), uint32_t(FMTID_JP2K));
    EXPECT_EQ(d.Int(PROP_J2ST), c.container);
    EXPECT_EQ(d.progress.finishes, 1u);
    // Progress is planned as two equal halves, one for the compressed data and one for the rows.
    // The 9 rows of grey.jp2 therefore give a total of 18.
    EXPECT_EQ(d.progress.total, 2 * c.h);
  }
}

// Describing a page needs only the boxes and the SIZ marker, so streams without any coded data
// serve as input. The declared colour space outranks the component count: one component named sRGB
// is described as a colour page. Grey of 12 bits is described as 8-bit grey.
TEST(Jpeg2000Read, PageDescriptionFromHeaders) {
  struct Case {
    const char* what;
    Bytes bytes;
    uint32_t info, layout, bits, clrUsed, type;
  } cases[] = {
      {"1-bit grey", SizOnly(9, 3, 1, 1), CODEC_S_COMPLETE, LAYOUT_MONO1, 1, 2, ITYPE_MONO},
      {"12-bit grey", SizOnly(9, 3, 1, 12), CODEC_S_COMPLETE, LAYOUT_GRAY8, 8, 256, ITYPE_GRAY8},
      {"two components", SizOnly(9, 3, 2, 8), kBadComponents, 0, 0, 0, 0},
      {"four components, no colour space", SizOnly(9, 3, 4, 8), kBadComponents, 0, 0, 0, 0},
      {"one component named sRGB", Jp2Around(SizOnly(9, 3, 1, 8), 16), CODEC_S_COMPLETE,
       LAYOUT_BGR24, 24, 0, ITYPE_RGB8},
      // Sizes are the host's to accept: these are described, and the test
      // host refuses frame buffers above 2^28 pixels.
      {"huge codestream", SizOnly(60000, 60000, 3, 8), CODEC_S_COMPLETE, LAYOUT_BGR24, 24, 0,
       ITYPE_RGB8},
      {"huge JP2", Jp2Around(SizOnly(0x7FFFFFFF, 0x7FFFFFFF, 1, 8), 17), CODEC_S_COMPLETE,
       LAYOUT_GRAY8, 8, 256, ITYPE_GRAY8},
      // Above the old limit of 2^27 samples, and within the host's.
      {"144 megapixels without data", SizOnly(12000, 12000, 1, 8), CODEC_S_COMPLETE, LAYOUT_GRAY8,
       8, 256, ITYPE_GRAY8},
      {"wider than a page can be", SizOnly(0x80000000u, 8, 1, 8), FMT_E_TOOLARGE, 0, 0, 0, 0},
      {"SIZ cut short", Prefix(SizOnly(9, 3, 1, 8), 30), FMT_E_BADHEADER, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d;
    Decode(c.bytes, &d);
    EXPECT_EQ(d.info, c.info);
    // A refused header leaves no page description to compare. The refusals include a width of
    // 0x80000000, one more than the signed 32-bit width of a page header can hold, while
    // 0x7FFFFFFF is still described.
    if (c.info != CODEC_S_COMPLETE) continue;
    EXPECT_EQ(d.page->info.layout, c.layout);
    EXPECT_EQ(d.page->info.header.biBitCount, c.bits);
    EXPECT_EQ(d.page->info.header.biClrUsed, c.clrUsed);
    EXPECT_EQ(d.Int(PROP_ITYP), c.type);
    // Headers without coded data describe a page but do not decode.
    if (d.page->fb.Height()) {
      // Reached only when the test host made a frame buffer. 12000 x 12000 is 144,000,000 pixels,
      // below 2^28 = 268,435,456, so that page is read and fails for lack of data. 60000 x 60000
      // is 3,600,000,000, gets no buffer and is not checked here.
      EXPECT_EQ(d.read, uint32_t(FMT_E_CORRUPT));
    }
  }
}

TEST(Jpeg2000Read, ProgressTicksAndStop) {
  Bytes rows = Picture(40, 100, 1);
  // Quality 100 is lossless, which lets the decoded pixels be compared for equality. The file must
  // also have at least 100 bytes, because its size divided by the 100 rows is the tick step and a
  // divisor below. A file of 2550 bytes would have a step of 25 and a lower bound of 100 + 102 - 1
  // = 201 ticks.
  Written w = Encode(ITYPE_GRAY8, 40, 100, rows, {{PROP_JQLT, 100}});
  ASSERT_EQ(w.write, 0u);
  Decoded d;
  Decode(w.bytes, &d);
  ASSERT_EQ(d.read, CODEC_S_COMPLETE);
  EXPECT_EQ(d.Pixels(), rows);
  // One tick per (file size / rows) compressed bytes, then one per row.
  EXPECT_GE(d.progress.ticks, 100u + w.bytes.size() / (w.bytes.size() / 100) - 1);
  Decoded stopped;
  // A stop at the first tick falls into the compressed-data half, before a row is delivered. The
  // read must end with a failure status, and the progress must still be finished exactly once.
  Decode(w.bytes, &stopped, 1);
  EXPECT_NE(stopped.read, CODEC_S_COMPLETE);
  EXPECT_TRUE(StatusFailed(stopped.read));
  EXPECT_EQ(stopped.progress.finishes, 1u);
}

TEST(Jpeg2000Write, RoundTripsBothContainers) {
  struct Case {
    const char* what;
    uint32_t type, channels, container, quality;
    double minPsnr;
  } cases[] = {
      {"grey JP2 lossless", ITYPE_GRAY8, 1, 0, 100, 99},
      {"colour JP2 lossless", ITYPE_RGB8, 3, 0, 100, 99},
      {"grey codestream lossless", ITYPE_GRAY8, 1, 1, 100, 99},
      {"colour codestream lossless", ITYPE_RGB8, 3, 1, 100, 99},
      {"colour JP2 quality 95", ITYPE_RGB8, 3, 0, 95, 40},
      {"grey codestream quality 40", ITYPE_GRAY8, 1, 1, 40, 26},
      {"colour JP2 quality 1", ITYPE_RGB8, 3, 0, 1, 14},
  };
  // Odd sizes that are not multiples of 8 or 16, so the last columns and rows do not fill a whole
  // group.
  const uint32_t w = 37, h = 29;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes rows = Picture(w, h, c.channels);
    Written out = Encode(c.type, w, h, rows, {{PROP_JQLT, c.quality}, {PROP_J2ST, c.container}});
    ASSERT_EQ(out.write, 0u);
    ASSERT_GE(out.bytes.size(), 12u);
    // A JP2 file starts with a 4-byte box length, so the box type begins at byte 4 with 'j'. A
    // codestream has no boxes and starts with the SOC marker.
    if (c.container == 0)
      EXPECT_EQ(out.bytes[4], 'j');
    else
      EXPECT_EQ((out.bytes[0] << 8) | out.bytes[1], 0xFF4F);
    Decoded d;
    Decode(out.bytes, &d);
    ASSERT_EQ(d.read, CODEC_S_COMPLETE);
    EXPECT_EQ(d.Int(PROP_J2ST), c.container);
    EXPECT_EQ(d.Int(PROP_ITYP), c.type);
    // A limit of 99 stands for lossless and asks for equal bytes. The lower limits follow the
    // quality: 40 dB at quality 95, 26 at 40 and 14 at 1.
    if (c.minPsnr >= 99)
      EXPECT_EQ(d.Pixels(), rows);
    else
      EXPECT_GE(Psnr(d.Pixels(), rows), c.minPsnr);
  }
}

// A frame buffer whose rows are allocations of their own, exactly as wide
// as a row's pixels: a store past a row's end is caught (with ASan) instead
// of landing in the padding or the next row.
class TightFrameBuffer : public DFrameBuffer {
 public:
  TightFrameBuffer(uint32_t rows, uint32_t rowBytes) : rowBytes_(rowBytes) {
    // One allocation per row keeps the rows apart in memory, so overrunning one does not quietly
    // end up in the next.
    for (uint32_t y = 0; y < rows; ++y) rows_.push_back(std::make_unique<uint8_t[]>(rowBytes));
  }
  uint8_t* LockRow(uint32_t y, uint32_t, DBitsData* lock, int32_t* status) override {
    if (status) *status = 0;
    // A row number past the last gives a null pointer instead of some other row's memory.
    uint8_t* p = y < rows_.size() ? rows_[y].get() : nullptr;
    if (lock) lock->bits = p;
    return p;
  }
  void UnlockRow(DBitsData*) override {}
  // The rows are not contiguous, so no single pointer and stride could describe a rectangle.
  // Refusing it leaves LockRow as the way to the pixels.
  uint32_t LockRect(const int32_t*, uint32_t, DBitsData*) override { return FB_E_BADACCESS; }
  void UnlockRect(DBitsData*) override {}
  uint32_t GetLineByteWidth() override { return rowBytes_; }
  // Joins the rows without gaps, the same form as Picture's output, so the two can be compared
  // directly.
  Bytes Pixels() const {
    Bytes out;
    for (const auto& r : rows_) out.insert(out.end(), r.get(), r.get() + rowBytes_);
    return out;
  }

 private:
  uint32_t rowBytes_;
  std::vector<std::unique_ptr<uint8_t[]>> rows_;
};

TEST(Jpeg2000Read, RowsOfEveryWidthIntoRowsWithoutPadding) {
  // Widths around the sixteen-pixel groups of the colour conversion, grey
  // and colour, lossless: every pixel comes back, and no store goes past
  // the end of a row.
  for (uint32_t channels : {1u, 3u}) {
    for (uint32_t w : {1u, 2u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 48u}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, width " + std::to_string(w));
      const uint32_t h = 3;
      Bytes rows = Picture(w, h, channels);
      Written out =
          Encode(channels == 1 ? ITYPE_GRAY8 : ITYPE_RGB8, w, h, rows, {{PROP_JQLT, 100}});
      ASSERT_EQ(out.write, 0u);
      // The slots are called one by one here because the test has to put its own frame buffer
      // between GetPageInfo and ReadPage.
      rstest::Context ctx(kIndex);
      const rstest::Format& f = ctx.format();
      DSizedMemoryBlock stream;
      ASSERT_EQ(stream.Assign(out.bytes.data(), out.bytes.size()), 0u);
      rstest::TestPage page;
      ASSERT_EQ(f.t.GetPageInfo(ctx.get(), 0, &stream, &page.info), CODEC_S_COMPLETE);
      // The row size is exactly width times channels, without rounding up to four bytes. Five
      // colour pixels take 15 bytes, where a padded bitmap row would have 16 and hide a store one
      // byte too far.
      TightFrameBuffer fb(h, w * channels);
      page.info.frameBuffer = &fb;
      rstest::RecordingProgress progress;
      EXPECT_EQ(f.t.ReadPage(ctx.get(), 0, &stream, &page.info, &page.ops, &progress),
                CODEC_S_COMPLETE);
      // The buffer is declared after the page and so destroyed before it. Clearing the pointer
      // keeps the page from holding the address of a dead object.
      page.info.frameBuffer = nullptr;
      EXPECT_EQ(fb.Pixels(), rows);
    }
  }
}

// Settings are compared through the whole encoded file, which works because equal input and
// parameters give equal bytes. A missing quality and 0 both mean 95, where the JPEG writer uses
// 75, and anything above 100 counts as 100.
TEST(Jpeg2000Write, QualityValues) {
  Bytes rows = Picture(32, 32, 3);
  Bytes q95 = Encode(ITYPE_RGB8, 32, 32, rows, {{PROP_JQLT, 95}}).bytes;
  Bytes q100 = Encode(ITYPE_RGB8, 32, 32, rows, {{PROP_JQLT, 100}}).bytes;
  Bytes q40 = Encode(ITYPE_RGB8, 32, 32, rows, {{PROP_JQLT, 40}}).bytes;
  EXPECT_EQ(Encode(ITYPE_RGB8, 32, 32, rows).bytes, q95);
  EXPECT_EQ(Encode(ITYPE_RGB8, 32, 32, rows, {{PROP_JQLT, 0}}).bytes, q95);
  EXPECT_EQ(Encode(ITYPE_RGB8, 32, 32, rows, {{PROP_JQLT, 150}}).bytes, q100);
  EXPECT_NE(q95, q100);
  EXPECT_LT(q40.size(), q95.size());
}

TEST(Jpeg2000Write, PrepareWriteTypesAndRefusals) {
  rstest::Format f = rstest::GetFormat(kIndex);
  struct Case {
    const char* what;
    bool setType;
    uint32_t type, want, layout, bits, clrUsed;
  } cases[] = {
      {"grey", true, ITYPE_GRAY8, 0, LAYOUT_GRAY8, 8, 256},
      {"colour", true, ITYPE_RGB8, 0, LAYOUT_BGR24, 24, 0},
      {"no type", false, 0, FMT_E_UNSUPPORTED, 0, 0, 0},
      {"mono", true, ITYPE_MONO, FMT_E_UNSUPPORTED, 0, 0, 0},
      {"indexed", true, ITYPE_INDEXED8, FMT_E_UNSUPPORTED, 0, 0, 0},
      {"RGBA", true, ITYPE_RGBA8, FMT_E_UNSUPPORTED, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rstest::TestPage page;
    // A leftover value that neither layout expects: the checks for 256 and 0 pass only if
    // PrepareWrite sets the field itself, also for colour pages where the result is 0.
    page.info.header.biClrUsed = 77;
    if (c.setType) SetIntProperty(&page.props, PROP_ITYP, c.type);
    PageInfo* pages[1] = {&page.info};
    ImageOpList* ops[1] = {&page.ops};
    uint32_t status[1] = {0};
    EXPECT_EQ(f.t.PrepareWrite(1, nullptr, pages, ops, status), c.want);
    EXPECT_EQ(page.ops.count, 0u);
    // The layout is part of the contract only on success, so refused cases end after the status
    // and the empty operation list.
    if (c.want) continue;
    EXPECT_EQ(page.info.layout, c.layout);
    EXPECT_EQ(page.info.header.biBitCount, c.bits);
    EXPECT_EQ(page.info.header.biClrUsed, c.clrUsed);
  }
  rstest::ExpectOnlyFirstPagePrepared(kIndex, ITYPE_RGB8);
}

TEST(Jpeg2000Slots, BadContexts) { rstest::ExpectSlotsRefuseBadContexts(kIndex); }

TEST(Jpeg2000Robustness, TruncationAndAllocationSweeps) {
  // Cuts shorter than the signature (the signature box, or SOC and SIZ) are
  // not detected as JPEG 2000, and not read.
  struct Case {
    const char* name;
    size_t signature;
  } cases[] = {{"grey.jp2", 12}, {"colour.j2k", 4}, {"rgba.jp2", 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = Sample(c.name);
    // An empty sample would leave no cuts to try, and the sweep would then prove nothing.
    ASSERT_FALSE(b.empty());
    // The decoder needs the whole codestream: every cut is refused.
    for (uint32_t status : rstest::ExpectCutsReported(kIndex, b, 1, c.signature))
      EXPECT_TRUE(StatusFailed(status)) << std::hex << status;
    rstest::SweepAllocationFailures(kIndex, b);
  }
}

TEST(Jpeg2000Robustness, DamagedBoxesAndData) {
  Bytes jp2 = Sample("colour.jp2");
  ASSERT_GT(jp2.size(), 100u);
  // A header box whose length runs past the end of the file.
  Bytes longBox = jp2;
  // Starts behind the 12-byte signature box and looks at every fourth byte for the type, which
  // sits 4 bytes after the start of a box. This finds the box only while the boxes before it have
  // lengths divisible by four.
  for (size_t i = 12; i + 8 < longBox.size(); i += 4)
    if (std::memcmp(&longBox[i + 4], "jp2h", 4) == 0) {
      // Changes the top byte of the big-endian length. A length of 45 (0x0000002D) becomes
      // 0x7F00002D, about two billion bytes.
      longBox[i] = 0x7F;
      break;
    }
  Decoded d1;
  Decode(longBox, &d1);
  EXPECT_EQ(d1.info, uint32_t(FMT_E_BADHEADER));
  // Flipped bytes behind the SIZ marker (the other marker segments and the
  // coded data): the page is described as before, since the boxes and SIZ
  // are whole, and reading it either completes or fails, never with a
  // status that is neither.
  Decoded clean;
  Decode(jp2, &clean);
  // The undamaged file has to decode first. Its size and layout are the reference for every
  // damaged copy below.
  ASSERT_EQ(clean.read, CODEC_S_COMPLETE);
  const uint8_t siz[2] = {0xFF, 0x51};
  const size_t sizAt = size_t(std::search(jp2.begin(), jp2.end(), siz, siz + 2) - jp2.begin());
  ASSERT_LT(sizAt + 4, jp2.size());
  // Skips the marker (2 bytes) and then the length, which includes itself. With three components
  // the length is 38 + 9 = 47, so the damage starts 49 bytes after the SIZ marker.
  const size_t afterSiz = sizAt + 2 + ((size_t(jp2[sizAt + 2]) << 8) | jp2[sizAt + 3]);
  uint32_t failed = 0;
  // A step of 7 keeps the number of decodes small, and since it shares no factor with 2 or 4 it
  // does not settle on one position within aligned fields.
  for (size_t at = afterSiz; at < jp2.size(); at += 7) {
    SCOPED_TRACE(at);
    Bytes bad = jp2;
    // XOR with a non-zero value changes the byte whatever it held, so no round decodes an
    // undamaged file by accident.
    bad[at] ^= 0x5A;
    Decoded d;
    Decode(bad, &d);
    ASSERT_EQ(d.info, CODEC_S_COMPLETE);
    EXPECT_EQ(d.Width(), clean.Width());
    EXPECT_EQ(d.Height(), clean.Height());
    EXPECT_EQ(d.page->info.layout, clean.page->info.layout);
    EXPECT_TRUE(d.read == CODEC_S_COMPLETE || StatusFailed(d.read)) << std::hex << d.read;
    if (StatusFailed(d.read)) ++failed;
  }
  // Damaged marker segments and packet headers are found, not decoded over.
  EXPECT_GT(failed, 0u);
}

// --- reference tools ---------------------------------------------------------

Bytes ToPnm(const Bytes& px, uint32_t w, uint32_t h, uint32_t channels) {
  std::string head =
      (channels == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes out(head.begin(), head.end());
  for (size_t i = 0; i < px.size(); i += channels) {
    // Our rows are blue-green-red and the file format wants red first, so the outer two samples
    // change places. FromPnm does the reverse.
    if (channels == 3)
      out.insert(out.end(), {px[i + 2], px[i + 1], px[i]});
    else
      out.push_back(px[i]);
  }
  return out;
}

// The pixels of a binary PGM/PPM (tool output may carry one comment line),
// as grey or blue-green-red.
bool FromPnm(const Bytes& pnm, Bytes* px, uint32_t* channels) {
  std::string s(pnm.begin(), pnm.end());
  size_t i = 0;
  // Returns the next word of the header, skipping white space and comment lines before it. At the
  // end of the data it returns an empty string.
  auto token = [&]() {
    for (;;) {
      while (i < s.size() && std::isspace(uint8_t(s[i]))) ++i;
      if (i < s.size() && s[i] == '#') {
        while (i < s.size() && s[i] != '\n') ++i;
        continue;
      }
      break;
    }
    std::string t;
    while (i < s.size() && !std::isspace(uint8_t(s[i]))) t += s[i++];
    return t;
  };
  std::string magic = token();
  if (magic != "P5" && magic != "P6") return false;
  *channels = magic == "P6" ? 3 : 1;
  // The two declarators are evaluated from left to right, so width is read before height, the
  // order in the file. A word that is not a number makes stoul throw, which ends the test as a
  // failure.
  size_t w = std::stoul(token()), h = std::stoul(token());
  if (token() != "255") return false;
  // Exactly one white-space byte separates the maximum value from the pixels, and token() stops in
  // front of it. Skipping more would eat pixels whose values happen to be white-space codes.
  ++i;
  size_t n = w * h * *channels;
  // Data shorter than the header promises is refused before the copy below can index past its end.
  if (pnm.size() < i + n) return false;
  px->clear();
  px->reserve(n);
  for (size_t k = 0; k < n; k += *channels) {
    if (*channels == 3)
      px->insert(px->end(), {pnm[i + k + 2], pnm[i + k + 1], pnm[i + k]});
    else
      px->push_back(pnm[i + k]);
  }
  return true;
}

TEST(Jpeg2000Reference, ToolFilesDecodeToTheirPixels) {
  if (!rstest::HaveTool("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
  const std::string dir = rstest::TempDir();
  struct Case {
    const char* what;
    uint32_t channels;
    const char* ext;
    const char* options;
  } cases[] = {
      {"grey JP2", 1, "jp2", ""},
      {"colour codestream", 3, "j2k", ""},
      {"colour JP2, 64x64 tiles", 3, "jp2", "-t 64,64"},
      {"colour JP2, precincts and layers", 3, "jp2", "-c [64,64] -r 40,20,1"},
      {"grey codestream, irreversible", 1, "j2k", "-I -r 5"},
      {"colour JP2, subsampled start", 3, "jp2", "-d 3,5"},
  };
  const uint32_t w = 150, h = 97;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes rows = Picture(w, h, c.channels);
    std::string in = dir + "/ref_in" + (c.channels == 3 ? ".ppm" : ".pgm");
    std::string out = dir + "/ref." + c.ext;
    ASSERT_TRUE(rstest::WriteFile(in, ToPnm(rows, w, h, c.channels)));
    std::string log;
    ASSERT_EQ(rstest::Run("opj_compress -i " + in + " -o " + out + " " + c.options, &log), 0)
        << log;
    Decoded d;
    Decode(rstest::ReadFile(out), &d);
    ASSERT_EQ(d.read, CODEC_S_COMPLETE);
    EXPECT_EQ(d.Int(PROP_J2ST), std::string(c.ext) == "j2k" ? 1u : 0u);
    // Reference decoding of the same file.
    std::string back = dir + "/ref_out" + (c.channels == 3 ? ".ppm" : ".pgm");
    ASSERT_EQ(rstest::Run("opj_decompress -i " + out + " -o " + back, &log), 0) << log;
    Bytes ref;
    uint32_t ch = 0;
    ASSERT_TRUE(FromPnm(rstest::ReadFile(back), &ref, &ch));
    // Compared with the tool's own decoding and not with the source picture, so the lossy settings
    // can be held to exact equality too.
    EXPECT_EQ(d.Pixels(), ref);
    // Only the cases without options are also compared with the source. Others, such as the
    // irreversible one, lose detail when compressed, so their source pixels cannot be expected
    // back.
    if (std::string(c.options).empty()) {
      EXPECT_EQ(d.Pixels(), rows);  // lossless by default
    }
  }
}

TEST(Jpeg2000Reference, OurFilesDecodeInTheTool) {
  if (!rstest::HaveTool("opj_decompress")) GTEST_SKIP() << "opj_decompress not installed";
  const std::string dir = rstest::TempDir();
  struct Case {
    uint32_t type, channels, container, quality;
    double minPsnr;
  } cases[] = {
      {ITYPE_GRAY8, 1, 0, 100, 99}, {ITYPE_RGB8, 3, 0, 100, 99}, {ITYPE_RGB8, 3, 1, 100, 99},
      {ITYPE_GRAY8, 1, 1, 95, 40},  {ITYPE_RGB8, 3, 0, 60, 30},
  };
  const uint32_t w = 83, h = 61;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "type " << c.type << " container " << c.container << " quality " << c.quality);
    Bytes rows = Picture(w, h, c.channels);
    Written out = Encode(c.type, w, h, rows, {{PROP_JQLT, c.quality}, {PROP_J2ST, c.container}});
    ASSERT_EQ(out.write, 0u);
    std::string file = dir + (c.container ? "/ours.j2k" : "/ours.jp2");
    std::string back = dir + (c.channels == 3 ? "/ours.ppm" : "/ours.pgm");
    ASSERT_TRUE(rstest::WriteFile(file, out.bytes));
    std::string log;
    ASSERT_EQ(rstest::Run("opj_decompress -i " + file + " -o " + back, &log), 0) << log;
    Bytes ref;
    uint32_t ch = 0;
    ASSERT_TRUE(FromPnm(rstest::ReadFile(back), &ref, &ch));
    // Both comparisons below need the same number of bytes per pixel, so a file with another
    // channel count ends the test here.
    ASSERT_EQ(ch, c.channels);
    if (c.minPsnr >= 99)
      EXPECT_EQ(ref, rows);
    else
      EXPECT_GE(Psnr(ref, rows), c.minPsnr);
  }
}

// A PAM file of 2 (grey, alpha) or 4 (red, green, blue, alpha) samples per
// pixel.
Bytes ToPam(const Bytes& samples, uint32_t w, uint32_t h, uint32_t depth) {
  std::string head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                     "\nDEPTH " + std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " +
                     (depth == 4 ? "RGB_ALPHA" : "GRAYSCALE_ALPHA") + "\nENDHDR\n";
  // The samples are copied as they are, in red-green-blue-alpha order. Rows in our blue-first
  // order would have to be swapped before they come here.
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), samples.begin(), samples.end());
  return out;
}

// The samples of a PAM file the reference decoder wrote, after ENDHDR.
Bytes PamSamples(const Bytes& pam) {
  static const std::string kEnd = "ENDHDR\n";
  // The header varies in length, so the samples are found by its closing line. Output without that
  // line gives an empty vector, which the caller's size check then reports.
  auto at = std::search(pam.begin(), pam.end(), kEnd.begin(), kEnd.end());
  if (at == pam.end()) return {};
  return Bytes(at + long(kEnd.size()), pam.end());
}

std::string Compress(const Bytes& input, const std::string& inExt, const std::string& outExt,
                     const std::string& options) {
  const std::string dir = rstest::TempDir();
  std::string in = dir + "/src." + inExt, out = dir + "/made." + outExt;
  // Removes the result of an earlier call, which has the same name for the same extension, so that
  // it cannot be taken for the new one. For the same reason a caller must be done with a file
  // before it calls again.
  std::remove(out.c_str());
  if (!rstest::WriteFile(in, input)) return "";
  std::string log;
  if (rstest::Run("opj_compress -i " + in + " -o " + out + " " + options + " 2>&1", &log) != 0)
    return "";
  return out;
}

TEST(Jpeg2000Reference, AlphaFilesGetTheLayoutsAPageCanHave) {
  if (!rstest::HaveTool("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
  const uint32_t w = 48, h = 40;
  Bytes rgba(size_t(w) * h * 4), greyAlpha(size_t(w) * h * 2);
  // Neighbouring samples differ by 7, and the slow second term keeps the pattern from simply
  // repeating. Sample 200 is 1400 + 1 = 1401, stored as 121.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 7 + i / 200);
  for (size_t i = 0; i < greyAlpha.size(); ++i) greyAlpha[i] = uint8_t(i * 5 + i / 300);

  // Four components named sRGB: a colour page, the alpha component left out,
  // the colour exactly as the reference decoder gives it.
  std::string file = Compress(ToPam(rgba, w, h, 4), "pam", "jp2", "");
  ASSERT_FALSE(file.empty());
  Decoded d;
  Decode(rstest::ReadFile(file), &d);
  ASSERT_EQ(d.info, CODEC_S_COMPLETE);
  ASSERT_EQ(d.read, CODEC_S_COMPLETE);
  EXPECT_EQ(d.page->info.layout, uint32_t(LAYOUT_BGR24));
  std::string back = rstest::TempDir() + "/alpha_out.ppm";
  ASSERT_EQ(rstest::Run("opj_decompress -i " + file + " -o " + back + " >/dev/null 2>&1"), 0);
  // Although the file is named .ppm, the tool's output for four components is read as PAM, because
  // a PPM has no room for alpha.
  Bytes ref = PamSamples(rstest::ReadFile(back));
  // The loop below steps by four samples and reads ahead within each group, so the size has to be
  // right before it runs.
  ASSERT_EQ(ref.size(), rgba.size());
  EXPECT_EQ(ref, rgba);  // lossless
  Bytes bgr;
  for (size_t i = 0; i < ref.size(); i += 4)
    bgr.insert(bgr.end(), {ref[i + 2], ref[i + 1], ref[i]});
  EXPECT_EQ(d.Pixels(), bgr);

  // Grey and alpha, and four components without a colour space: no page
  // layout of this format holds them.
  struct Case {
    const char* what;
    const Bytes* samples;
    uint32_t depth;
    const char* ext;
  } refused[] = {
      {"grey and alpha, JP2", &greyAlpha, 2, "jp2"},
      {"grey and alpha, codestream", &greyAlpha, 2, "j2k"},
      {"RGBA codestream", &rgba, 4, "j2k"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    std::string f = Compress(ToPam(*c.samples, w, h, c.depth), "pam", c.ext, "");
    ASSERT_FALSE(f.empty());
    Decoded r;
    Decode(rstest::ReadFile(f), &r);
    // The files are recognised as JPEG 2000 and refused only when the page is described, so the
    // caller gets the reason and not an unknown format.
    EXPECT_EQ(r.detect, 1u);
    EXPECT_EQ(r.info, kBadComponents);
  }
}

TEST(Jpeg2000Reference, CutFilesNeverReadAsWhole) {
  if (!rstest::HaveTool("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
  const uint32_t w = 64, h = 48;
  const Bytes grey = ToPnm(Picture(w, h, 1), w, h, 1), colour = ToPnm(Picture(w, h, 3), w, h, 3);
  Bytes rgba(size_t(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 3 + i / 97);
  struct Case {
    const char* what;
    const Bytes* input;
    const char* inExt;
    const char* outExt;
    const char* options;
  } cases[] = {
      {"grey JP2", &grey, "pgm", "jp2", ""},
      {"colour codestream", &colour, "ppm", "j2k", ""},
      {"colour JP2, 32x32 tiles in tile parts", &colour, "ppm", "jp2", "-t 32,32 -TP R"},
      {"colour JP2, precincts and three layers", &colour, "ppm", "jp2", "-c [32,32] -r 40,20,1"},
      {"grey codestream, irreversible", &grey, "pgm", "j2k", "-I -r 8"},
      {"colour JP2, SOP and EPH markers", &colour, "ppm", "jp2", "-SOP -EPH"},
      {"colour codestream, RPCL order", &colour, "ppm", "j2k", "-p RPCL -n 3"},
      {"grey JP2, code-block mode switches", &grey, "pgm", "jp2", "-M 63 -b 16,16"},
      {"RGBA JP2", &rgba, "pam", "jp2", ""},
      {"colour JP2, image offset", &colour, "ppm", "jp2", "-d 5,3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The RGBA input is bare samples and gets its PAM header here, while the grey and colour
    // inputs already carry their PNM headers.
    Bytes input = std::string(c.inExt) == "pam" ? ToPam(*c.input, w, h, 4) : *c.input;
    std::string made = Compress(input, c.inExt, c.outExt, c.options);
    ASSERT_FALSE(made.empty());
    Bytes file = rstest::ReadFile(made);
    Decoded whole;
    Decode(file, &whole);
    // Without a complete read of the whole file, failures of its cut copies would say nothing
    // about the cuts.
    ASSERT_EQ(whole.read, CODEC_S_COMPLETE);
    // Fourteen cuts through the file and six in its last bytes.
    std::vector<size_t> cuts;
    // Evenly spread cuts: a file of 1500 bytes is cut at 100, 200 and so on up to 1400.
    for (size_t k = 1; k <= 14; ++k) cuts.push_back(file.size() * k / 15);
    // The shortest cuts are the hardest to notice. Losing 1 or 2 bytes touches only the two-byte
    // end marker of the codestream, and the pixels may all be there.
    for (size_t back : {1, 2, 3, 5, 9, 17}) cuts.push_back(file.size() - back);
    for (size_t cut : cuts) {
      Decoded d;
      Decode(Prefix(file, cut), &d);
      // A cut within the boxes or SIZ leaves nothing to describe. That has to be a failure status,
      // and there is no page to read afterwards.
      if (d.info != CODEC_S_COMPLETE) {
        EXPECT_TRUE(StatusFailed(d.info)) << "cut at " << cut << ": " << std::hex << d.info;
        continue;
      }
      // Either a warning about truncation or a failure is accepted. What must not come back is
      // CODEC_S_COMPLETE, as the caller would then take a partial picture for the whole one.
      EXPECT_TRUE(d.read == FMT_W_TRUNCATED || StatusFailed(d.read))
          << "cut at " << cut << " of " << file.size() << ": " << std::hex << d.read;
    }
  }
}

// --- status texts ------------------------------------------------------------

TEST(Jpeg2000Status, CodecStatusesHaveRegisteredTexts) {
  // The plug-in has to be loaded before the lookups, since this test opens no file that would
  // bring it in.
  rstest::LoadPlugin();
  for (uint32_t status : {uint32_t(CODEC_S_COMPLETE), kBadComponents, 0x820503E8u}) {
    const char* facility = nullptr;
    const char* text = GetStatusText(status, &facility);
    ASSERT_NE(text, nullptr) << std::hex << status;
    EXPECT_GT(std::strlen(text), 10u) << text;
    EXPECT_NE(facility, nullptr);
  }
}

TEST(Jpeg2000Status, TheHostShowsATextForEveryRefusal) {
  const std::string rsimg = RS_RSIMG_PATH;
#ifdef _WIN32
  // (cmd.exe has no test command.)
  if (!std::filesystem::is_regular_file(rsimg)) GTEST_SKIP() << "rsimg not built";
#else
  if (rstest::Run("test -x " + rsimg) != 0) GTEST_SKIP() << "rsimg not built";
#endif
  struct Case {
    const char* what;
    Bytes file;
    const char* code;
  } cases[] = {
      {"two components", SizOnly(9, 3, 2, 8), "0x82050003"},
      {"four components without a colour space", SizOnly(9, 3, 4, 8), "0x82050003"},
      {"grey and alpha JP2", Jp2Around(SizOnly(9, 3, 2, 8), 17), "0x82050003"},
      {"headers without coded data", SizOnly(9, 3, 1, 8), "0x82650005"},
      {"wider than a page can be", SizOnly(0x80000000u, 8, 1, 8), "0x826503EA"},
      {"SIZ cut short", Prefix(SizOnly(9, 3, 1, 8), 30), "0x82650003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same file, and the JP2 case uses the .j2k name as well.
    std::string path = rstest::TempDir() + "/refused.j2k";
    ASSERT_TRUE(rstest::WriteFile(path, c.file));
    std::string out;
    EXPECT_EQ(rstest::Run(rsimg + " check " + path + " 2>&1", &out), 1) << out;
    // The expected output has the status in brackets, then a colon and the text, for example
    // "(0x82050003): " followed by words. The tag must match this form including the final blank.
    std::string tag = std::string("(") + c.code + "): ";
    size_t at = out.find(tag);
    ASSERT_NE(at, std::string::npos) << out;
    size_t end = out.find('\n', at);
    // Measures what stands between the tag and the end of its line, or the end of the output if no
    // newline follows. More than 5 characters are required, so a bare code without a text fails.
    EXPECT_GT((end == std::string::npos ? out.size() : end) - (at + tag.size()), 5u) << out;
  }
}

// --- users' sizes ------------------------------------------------------------

// opj_compress of a generated picture, decoded by us and by opj_decompress.
void CompareLarge(uint32_t w, uint32_t h, uint32_t channels, const std::string& options,
                  const std::string& container = "jp2") {
  const std::string dir = rstest::TempDir();
  Bytes pnm = rstest::PnmOfBands(w, h, channels);
  std::string made = Compress(pnm, channels == 3 ? "ppm" : "pgm", container, options);
  ASSERT_FALSE(made.empty());
  // clear() alone keeps the capacity, so shrink_to_fit() follows to ask for the memory back before
  // decoding. For 10000 x 10000 colour pixels that is about 300 MB.
  pnm.clear();
  pnm.shrink_to_fit();
  Decoded d;
  Decode(rstest::ReadFile(made), &d);
  ASSERT_EQ(d.info, CODEC_S_COMPLETE);
  ASSERT_EQ(d.read, CODEC_S_COMPLETE);
  ASSERT_EQ(d.Width(), w);
  ASSERT_EQ(d.Height(), h);
  std::string back = dir + (channels == 3 ? "/large_out.ppm" : "/large_out.pgm");
  ASSERT_EQ(rstest::Run("opj_decompress -i " + made + " -o " + back + " >/dev/null 2>&1"), 0);
  Bytes ref;
  uint32_t ch = 0;
  ASSERT_TRUE(FromPnm(rstest::ReadFile(back), &ref, &ch));
  ASSERT_EQ(ch, channels);
  // Compared as a single truth value, so a mismatch prints this message and not the contents of
  // two very large vectors.
  EXPECT_TRUE(d.Pixels() == ref) << "pixels differ from opj_decompress";
}

TEST(Jpeg2000Large, RowsWiderThan64KiB) {
  // The row size is the point here: 90,000 bytes do not fit a 16-bit count, whose limit is 65,535.
  if (!rstest::HaveTool("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
  // 30000 x 3 bytes per row; four resolution levels fit eight rows.
  CompareLarge(30000, 8, 3, "-n 4");
}

TEST(Jpeg2000Large, GreyPageAbove50Megapixels) {
  if (!rstest::HaveTool("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
  // 51.2 million samples in one tile, decoded in bands of 512 rows.
  CompareLarge(8000, 6400, 1, "");
}

// Pages of more than 2^27 samples, which were refused before they were
// decoded in bands straight into the frame buffer.
TEST(Jpeg2000Large, ColourPageOf100MegapixelsInTiles) {
  if (!rstest::HaveTool("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
  // 100 million pixels of three components are 300,000,000 samples, more than twice 2^27 =
  // 134,217,728. The size is not a multiple of 1024, so the last tile of each row and column is a
  // partial one.
  CompareLarge(10000, 10000, 3, "-t 1024,1024");
}

TEST(Jpeg2000Large, TiledCodestreamOf16384Squared) {
  if (!rstest::HaveTool("opj_compress")) GTEST_SKIP() << "opj_compress not installed";
  // The largest page the test host takes (2^28 pixels); grey keeps it cheap.
  CompareLarge(16384, 16384, 1, "-t 1024,1024", "j2k");
}

}  // namespace
