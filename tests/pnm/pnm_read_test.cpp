// PBM, PGM and PPM reading through the plug-in loaded with dlopen: detection,
// the header tokenizer, the line-end rule, sample scaling, bit order, page
// descriptions, early ends and the context checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin.h"
#include "pnm_util.h"

namespace rstest {
namespace {

TEST(PnmDetect, EachFormatAcceptsOnlyItsOwnMagics) {
  constexpr uint32_t Y = DETECT_MATCH, N = DETECT_NOMATCH;
  struct Case {
    std::string bytes;
    uint32_t pbm, pgm, ppm;
  } cases[] = {
      {"P1\n1 1\n1\n", Y, N, N},
      {"P4\n8 1\n\xff", Y, N, N},
      {"P2\n1 1\n255\n0\n", N, Y, N},
      {"P5\n1 1\n255\n\x10", N, Y, N},
      {"P3\n1 1\n255\n0 0 0\n", N, N, Y},
      {"P6\n1 1\n255\n\x01\x02\x03", N, N, Y},
      {"P7\n1 1\n255\n", N, N, N},
      {"p5\n1 1\n255\n", N, N, N},
      {"Q5\n1 1\n255\n", N, N, N},
      {"P5", N, N, N},                // shorter than four bytes
      {"P5\n1", N, N, N},             // height missing
      {"P5\nx 1 255\n", N, N, N},     // width not a number
      {"P5\n1#c\n2 255\n", N, Y, N},  // comment inside a number
      {"", N, N, N},
  };
  for (const Case& c : cases) {
    auto b = BytesOf(c.bytes);
    EXPECT_EQ(DetectBytes(kPbm, b), c.pbm) << c.bytes;
    EXPECT_EQ(DetectBytes(kPgm, b), c.pgm) << c.bytes;
    EXPECT_EQ(DetectBytes(kPpm, b), c.ppm) << c.bytes;
  }
}

TEST(PnmTokenizer, CommentsSignsAndTerminators) {
  struct Case {
    std::string bytes;
    uint32_t open;  // OpenRead status
    int32_t width, height;
  } cases[] = {
      // The digit 1, a comment to LF, the digit 0: the width is 10.
      {"P5\n1# inside\n0 2\n255\n", 0, 10, 2},
      // A comment ends at CR too, and several may follow each other.
      {"P5\n#one\r#two\n#three\n3 4\n255\n", 0, 3, 4},
      {"P5 #a\n 7#b\n#c\n1 2 255\n", 0, 71, 2},
      {"P5\t+6\v\f2\r255\n", 0, 6, 2},
      {"P5\n000000000000000000000000000000000000000000000000000009 1 255 ", 0, 9, 1},
      // A number must end in whitespace.
      {"P5\n3x 2\n255\n", FMT_E_BADFORMAT, 0, 0},
      {"P5\n3,2\n255\n", FMT_E_BADFORMAT, 0, 0},
      // Dimensions below 1 are refused.
      {"P5\n-3 2\n255\n", FMT_E_BADFORMAT, 0, 0},
      {"P5\n0 2\n255\n", FMT_E_BADFORMAT, 0, 0},
      {"P5\n3 - 255\n", FMT_E_BADFORMAT, 0, 0},
      // Values beyond 32 bits are refused instead of wrapping to a small size.
      {"P5\n4294967297 1\n255\n", FMT_E_BADFORMAT, 0, 0},
      {"P5\n4294967295 1\n255\n", FMT_E_BADFORMAT, 0, 0},
      // maxval: 0 is refused; text that is not a number is a bad header; a
      // stream that ends reports its end.
      {"P5\n1 1\n0\n\x00", FMT_E_BADFORMAT, 0, 0},
      {"P5\n1 1\nxyz\n", FMT_E_BADFORMAT, 0, 0},
      {"P5\n1 1\n25", IO_E_ENDOFDATA, 0, 0},
      {"P5\n1 1\n#endless comment", IO_E_ENDOFDATA, 0, 0},
  };
  for (const Case& c : cases) {
    ReadResult r;
    ReadAll(kPgm, BytesOf(c.bytes), &r);
    EXPECT_EQ(r.openStatus, c.open) << c.bytes;
    if (c.open == 0 && c.height != 0) {
      ASSERT_EQ(r.pageCount, 1u) << c.bytes;
      EXPECT_EQ(r.pages[0]->info.header.biWidth, c.width) << c.bytes;
      EXPECT_EQ(r.pages[0]->info.header.biHeight, c.height) << c.bytes;
    } else if (c.open != 0) {
      EXPECT_EQ(r.pageCount, 0u) << c.bytes;
    }
  }
}

TEST(PnmTokenizer, CommentSplitsAWidthAcrossLines) {
  // The digit 1, a comment "#x" running to LF, the digit 0.
  Decoded d;
  DecodePage(kPgm, BytesOf("P2\n1#x\n0 1\n255\n0 1 2 3 4 5 6 7 8 9\n"), &d);
  ASSERT_EQ(d.page->info.header.biWidth, 10);
  EXPECT_EQ(RowOf(d, 0), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(PnmLineEnds, TwoByteLineEndsAreSteppedOver) {
  struct Case {
    std::string bytes;
    std::vector<uint8_t> pixel;
  } cases[] = {
      // CR LF after every header line: the LF after "255" is not a sample.
      {"P6\r\n1 1\r\n255\r\n\x01\x02\x03", {1, 2, 3}},
      // LF CR likewise.
      {"P6\n\r1 1\n\r255\n\r\x01\x02\x03", {1, 2, 3}},
      // One-byte line ends: only the CR after "255" is consumed, so the LF is
      // the first sample.
      {"P6\n1 1\n255\r\n\x01\x02", {0x0A, 1, 2}},
      // The rule looks at the two bytes after the magic only.
      {"P6 1 1\r\n255\r\n\x01\x02", {0x0A, 1, 2}},
  };
  for (const Case& c : cases) {
    Decoded d;
    DecodePage(kPpm, BytesOf(c.bytes), &d);
    EXPECT_EQ(RowOf(d, 0), c.pixel) << c.bytes;
    ASSERT_EQ(d.page->ops.count, 1u);
    EXPECT_EQ(d.page->ops.items[0].code, IMGOP_SWAPRB);
  }
}

TEST(PnmSamples, ScaledToFullRangeRawAndPlain) {
  struct Case {
    uint32_t maxval;
    std::vector<uint32_t> samples;
    std::vector<uint8_t> expected;
  } cases[] = {
      {1, {0, 1}, {0, 255}},
      {2, {0, 1, 2}, {0, 127, 255}},
      {15, {0, 1, 7, 15}, {0, 17, 119, 255}},
      {100, {0, 50, 100, 99}, {0, 127, 255, 252}},
      {255, {0, 128, 255, 7}, {0, 128, 255, 7}},
      {1023, {0, 0x3FF, 512, 3}, {0, 255, 128, 0}},
      {65535, {0xFFFF, 0x1234, 0x00FF, 0x8000}, {255, 0x12, 0, 0x80}},
      // Above maxval.
      {100, {101, 200}, {255, 255}},
      {15, {16, 255}, {255, 255}},
      {1000, {1023, 1000}, {250, 250}},
  };
  for (const Case& c : cases) {
    for (uint32_t i = 0; i < c.samples.size(); ++i)
      ASSERT_EQ(ScaledSample(c.samples[i], c.maxval), c.expected[i]);
    const uint32_t w = uint32_t(c.samples.size());
    std::string head = std::to_string(w) + " 1\n" + std::to_string(c.maxval) + "\n";
    std::vector<uint8_t> raw = BytesOf("P5\n" + head);
    std::string plain = "P2\n" + head;
    for (uint32_t v : c.samples) {
      if (c.maxval > 255) raw.push_back(uint8_t(v >> 8));
      raw.push_back(uint8_t(v));
      plain += std::to_string(v) + " ";
    }
    for (const auto& bytes : {raw, BytesOf(plain)}) {
      Decoded d;
      DecodePage(kPgm, bytes, &d);
      EXPECT_EQ(d.page->info.layout, LAYOUT_GRAY8);
      EXPECT_EQ(d.page->info.header.biClrUsed, (c.maxval < 255 ? c.maxval : 255) + 1);
      EXPECT_EQ(d.Int(PROP_MAXV, 0), c.maxval);
      EXPECT_EQ(RowOf(d, 0), c.expected) << "maxval " << c.maxval << " " << Text(bytes);
    }
  }
}

TEST(PnmSamples, LongRowsOfTwoByteSamples) {
  // Rows long enough for the reader's block conversion, with a tail, and
  // samples above maxval among them.
  uint32_t seed = 12345;
  for (uint32_t maxval : {256u, 300u, 1000u, 1023u, 4095u, 65534u, 65535u}) {
    const uint32_t width = 53;
    std::vector<uint32_t> samples;
    for (uint32_t i = 0; i < width * 2; ++i) {
      seed = seed * 1103515245u + 12345u;
      uint32_t v = (seed >> 8) & 0xFFFF;
      samples.push_back(i % 5 == 0 ? v : v % (maxval + 1));
    }
    std::vector<uint8_t> file =
        BytesOf("P5\n" + std::to_string(width) + " 2\n" + std::to_string(maxval) + "\n");
    for (uint32_t v : samples) file.insert(file.end(), {uint8_t(v >> 8), uint8_t(v)});
    Decoded d;
    DecodePage(kPgm, file, &d);
    for (uint32_t y = 0; y < 2; ++y) {
      std::vector<uint8_t> want;
      for (uint32_t x = 0; x < width; ++x)
        want.push_back(ScaledSample(samples[y * width + x], maxval));
      EXPECT_EQ(RowOf(d, y), want) << "maxval " << maxval << " row " << y;
    }
  }
}

TEST(PnmSamples, PixmapKeepsFileOrderAndAsksForSwap) {
  Decoded d;
  DecodePage(kPpm, BytesOf("P3\n2 1\n15\n15 0 1  2 3 4\n"), &d);
  EXPECT_EQ(RowOf(d, 0), (std::vector<uint8_t>{255, 0, 17, 34, 51, 68}));
  ASSERT_EQ(d.page->ops.count, 1u);
  EXPECT_EQ(d.page->ops.items[0].code, IMGOP_SWAPRB);
  EXPECT_EQ(d.page->ops.items[0].value.u, 0u);
  // Three-byte samples for a maxval above 65535.
  Decoded w;
  DecodePage(kPpm, Cat(BytesOf("P6 1 1 16777215\n"), {0xAB, 0, 0, 0x12, 0xFF, 0xFF, 0, 0, 1}), &w);
  EXPECT_EQ(RowOf(w, 0), (std::vector<uint8_t>{0xAB, 0x12, 0}));
}

TEST(PnmBitmap, BitOrderOfPlainAndRaw) {
  // Plain: "1" is black and sets the bit, most significant first; letters
  // and line ends between the digits are skipped, comments too.
  Decoded plain;
  DecodePage(kPbm, BytesOf("P1\n4 2\n0a1b1\n0\n1#0000\n000\n"), &plain);
  EXPECT_EQ(RowOf(plain, 0)[0] & 0xF0, 0x60);
  EXPECT_EQ(RowOf(plain, 1)[0] & 0xF0, 0x80);
  // Plain digits may run together; a row of 10 fills two bytes.
  Decoded wide;
  DecodePage(kPbm, BytesOf("P1 10 1 1011000011\n"), &wide);
  EXPECT_EQ(RowOf(wide, 0)[0], 0xB0);
  EXPECT_EQ(RowOf(wide, 0)[1] & 0xC0, 0xC0);
  // Raw rows are taken byte for byte, (width + 7) / 8 bytes each.
  Decoded raw;
  DecodePage(kPbm, Cat(BytesOf("P4\n10 2\n"), {0xA5, 0xC0, 0x12, 0x40}), &raw);
  EXPECT_EQ(RowOf(raw, 0), (std::vector<uint8_t>{0xA5, 0xC0}));
  EXPECT_EQ(RowOf(raw, 1), (std::vector<uint8_t>{0x12, 0x40}));
}

TEST(PnmPageInfo, DescribesEachVariant) {
  struct Case {
    uint32_t index;
    std::string bytes;
    uint32_t layout, bits, colours, comp, maxv;  // maxv 0: no MAXV property
    uint32_t fmt;
  } cases[] = {
      {kPbm, "P1 1 1 1 ", LAYOUT_MONO1, 1, 2, 0, 0, FMTID_PBM},
      {kPbm, "P4 1 1 \x80", LAYOUT_MONO1, 1, 2, 1, 0, FMTID_PBM},
      {kPgm, "P2 1 1 3 3 ", LAYOUT_GRAY8, 8, 4, 0, 3, FMTID_PGM},
      {kPgm, "P5\n2 1\n255\n\x10\xf0", LAYOUT_GRAY8, 8, 256, 1, 255, FMTID_PGM},
      {kPgm, "P5 1 1 1023 \x03\xff", LAYOUT_GRAY8, 8, 256, 1, 1023, FMTID_PGM},
      {kPgm, "P2 1 1 1 1 ", LAYOUT_GRAY8, 8, 2, 0, 1, FMTID_PGM},
      {kPpm, "P3 1 1 7 1 2 3 ", LAYOUT_BGR24, 24, 0, 0, 7, FMTID_PPM},
      {kPpm, "P6 1 1 255 abc", LAYOUT_BGR24, 24, 0, 1, 255, FMTID_PPM},
  };
  for (const Case& c : cases) {
    Decoded d;
    DecodePage(c.index, BytesOf(c.bytes), &d);
    const PageInfo& info = d.page->info;
    EXPECT_EQ(info.layout, c.layout) << c.bytes;
    EXPECT_EQ(info.header.biSize, 40u);
    EXPECT_EQ(info.header.biPlanes, 1);
    EXPECT_EQ(info.header.biBitCount, c.bits);
    EXPECT_EQ(info.header.biClrUsed, c.colours) << c.bytes;
    EXPECT_EQ(info.header.biCompression, 0u);
    EXPECT_EQ(d.Int(PROP_FMT, 0), c.fmt);
    EXPECT_EQ(d.Int(PROP_BPP, 0), c.bits);
    EXPECT_EQ(d.Int(PROP_COMP, 9), c.comp);
    EXPECT_EQ(d.Has(PROP_MAXV), c.maxv != 0);
    if (c.maxv) {
      EXPECT_EQ(d.Int(PROP_MAXV, 0), c.maxv);
    }
    EXPECT_FALSE(d.Has(PROP_TX09));
    if (c.layout == LAYOUT_MONO1) {
      EXPECT_EQ(info.palette[0].red, 0xFF);
      EXPECT_EQ(info.palette[0].green, 0xFF);
      EXPECT_EQ(info.palette[0].blue, 0xFF);
      EXPECT_EQ(info.palette[1].red, 0);
      EXPECT_EQ(info.palette[1].blue, 0);
    }
  }
}

TEST(PnmPageInfo, WorksThroughAnyOfTheThreeTables) {
  // The handlers after Detect are shared: a bitmap opened through the PPM
  // table is still described as a bitmap.
  Decoded d;
  DecodePage(kPpm, Cat(BytesOf("P4 8 1 "), {0x5A}), &d);
  EXPECT_EQ(d.page->info.layout, LAYOUT_MONO1);
  EXPECT_EQ(d.Int(PROP_FMT, 0), FMTID_PBM);
  EXPECT_EQ(RowOf(d, 0)[0], 0x5A);
  EXPECT_EQ(d.page->ops.count, 0u);
}

TEST(PnmEarlyEnd, RowsBeforeTheEndAreDelivered) {
  // Raw graymap cut in the middle of its fifth row.
  std::vector<uint8_t> file = BytesOf("P5\n4 8\n255\n");
  for (int i = 0; i < 4 * 4 + 2; ++i) file.push_back(uint8_t(i + 1));
  Decoded d;
  DecodePage(kPgm, file, &d, FMT_W_TRUNCATED);
  for (uint32_t y = 0; y < 4; ++y) {
    EXPECT_EQ(RowOf(d, y)[0], 4 * y + 1);
  }
  EXPECT_EQ(RowOf(d, 4), (std::vector<uint8_t>(4, 0)));
  // Wide samples, plain samples and a pixmap's swap request.
  Decoded wide;
  DecodePage(kPgm, Cat(BytesOf("P5 1 3 65535 "), {0x11, 0x22, 0x33}), &wide, FMT_W_TRUNCATED);
  EXPECT_EQ(RowOf(wide, 0)[0], 0x11);
  EXPECT_EQ(RowOf(wide, 1)[0], 0);
  Decoded plain;
  DecodePage(kPpm, BytesOf("P3 1 3 255 1 2 3 4 5"), &plain, FMT_W_TRUNCATED);
  EXPECT_EQ(RowOf(plain, 0), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(RowOf(plain, 1), (std::vector<uint8_t>{4, 0, 0}));
  ASSERT_EQ(plain.page->ops.count, 1u);
}

TEST(PnmEarlyEnd, BadPlainSampleEndsOnlyItsRow) {
  Decoded d;
  DecodePage(kPgm, BytesOf("P2 3 2 255 1 x 3 4 5 6 "), &d);
  // "x" ends row 0 after one sample; row 1 starts at "3".
  EXPECT_EQ(RowOf(d, 0), (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_EQ(RowOf(d, 1), (std::vector<uint8_t>{3, 4, 5}));
}

TEST(PnmReadPage, ProgressAndAbort) {
  std::vector<uint8_t> file = BytesOf("P6 2 3 255\n");
  file.resize(file.size() + 18, 7);
  for (uint32_t stop : {2u, 100u}) {
    Decoded d;
    Decode(kPpm, file, &d, DecodeOptions{0, stop, -1});
    ASSERT_TRUE(d.readCalled);
    const RecordingProgress& progress = d.progress;
    EXPECT_EQ(progress.starts, 1u);
    EXPECT_EQ(progress.total, 3u);
    if (stop == 2) {
      EXPECT_EQ(d.read, FMT_E_ABORTED);
      EXPECT_EQ(progress.ticks, 2u);
      EXPECT_EQ(progress.finishes, 0u);
      EXPECT_EQ(d.page->ops.count, 0u);
    } else {
      EXPECT_EQ(d.read, 0u);
      EXPECT_EQ(progress.ticks, 3u);
      EXPECT_EQ(progress.finishes, 1u);
      EXPECT_EQ(d.page->ops.count, 1u);
    }
  }
}

TEST(PnmSlots, ContextChecksAndPageNumbers) {
  for (uint32_t index : {kPbm, kPgm, kPpm}) {
    Format f = GetFormat(index);
    ExpectSlotsRefuseBadContexts(index);
    DSizedMemoryBlock s;
    uint32_t pages = 7;
    TestPage p;
    // A context that the allocator could not make is null, with success.
    MKSetAllocFailure(1, 0);
    void* ctx = reinterpret_cast<void*>(1);
    EXPECT_EQ(f.t.CreateContext(0, &ctx), 0u);
    MKSetAllocFailure(0, 0);
    EXPECT_EQ(ctx, nullptr);
    // Page 1 does not exist.
    std::vector<uint8_t> file = BytesOf("P5 1 1 255 \x01");
    s.Assign(file.data(), file.size());
    Context context(f);
    ASSERT_NE(context.get(), nullptr);
    ASSERT_EQ(f.t.OpenRead(context.get(), &s, &pages), 0u);
    EXPECT_EQ(pages, 1u);
    EXPECT_EQ(f.t.GetPageInfo(context.get(), 1, &s, &p.info), FMT_E_BADPAGE);
  }
}

TEST(PnmRegistry, DescriptorsTablesAndParameters) {
  struct Case {
    uint32_t index, id, preferred;
    std::vector<std::pair<uint32_t, uint32_t>> save, page;  // {id, kind}
    const wchar_t* maxvLabel;
  } cases[] = {
      {kPbm,
       FMTID_PBM,
       ITYPE_MONO,
       {{PROP_COMP, PT_ENUM}, {PROP_DITH, PT_ENUM}, {PROP_TX09, PT_STRING}},
       {{PROP_COMP, PT_ENUM}, {PROP_TX09, PT_STRING}},
       nullptr},
      {kPgm,
       FMTID_PGM,
       ITYPE_GRAY8,
       {{PROP_COMP, PT_ENUM}, {PROP_TX09, PT_STRING}},
       {{PROP_COMP, PT_ENUM}, {PROP_MAXV, PT_INT}, {PROP_TX09, PT_STRING}},
       L"Max Gray Value"},
      {kPpm,
       FMTID_PPM,
       ITYPE_RGB8,
       {{PROP_COMP, PT_ENUM}, {PROP_TX09, PT_STRING}},
       {{PROP_COMP, PT_ENUM}, {PROP_MAXV, PT_INT}, {PROP_TX09, PT_STRING}},
       L"Max Component Value"},
  };
  for (const Case& c : cases) {
    Format f = GetFormat(c.index);
    EXPECT_EQ(f.d.id, c.id);
    EXPECT_EQ(f.d.preferredType, c.preferred);
    EXPECT_EQ(f.d.layoutDefaults, nullptr);
    EXPECT_EQ(f.d.typeFallbacks, nullptr);
    EXPECT_NE(f.t.Detect, nullptr);
    EXPECT_NE(f.t.ReadPage, nullptr);
    EXPECT_EQ(f.t.ReadPages, nullptr);
    EXPECT_NE(f.t.PrepareWrite, nullptr);
    EXPECT_NE(f.t.WritePage, nullptr);
    EXPECT_EQ(f.t.InsertPages, nullptr);
    EXPECT_EQ(f.t.MovePages, nullptr);
    ASSERT_NE(f.d.fillParameters, nullptr);
    for (int which : {0, 1}) {
      const auto& want = which == 0 ? c.save : c.page;
      FormatParameterList list;
      std::memset(&list, 0, sizeof(list));
      ASSERT_EQ(f.d.fillParameters(&list, 0, which), 0u);
      ASSERT_EQ(list.count, want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        const FormatParameter& p = list.entries[i];
        // The records are packed: pointer fields are copied before use.
        const void* defaultItem = p.defaultItem;
        EXPECT_EQ(p.id, want[i].first);
        EXPECT_EQ(p.kind, want[i].second);
        // Save tables default to the binary form and to dithering; page
        // tables carry no defaults.
        if (which == 0 && p.kind == PT_ENUM) {
          ASSERT_NE(defaultItem, nullptr);
          EXPECT_EQ(static_cast<const FormatParamEnumItem*>(defaultItem)->value, 1u);
        } else {
          EXPECT_EQ(defaultItem, nullptr);
        }
        if (p.id == PROP_COMP) {
          ASSERT_EQ(p.count, 2u);
          auto* items = static_cast<const FormatParamEnumItem*>(p.items);
          EXPECT_STREQ(items[0].label, L"ASCII");
          EXPECT_STREQ(items[1].label, L"Binary");
          EXPECT_STREQ(p.label, L"Format");
        }
        if (p.id == PROP_DITH) {
          EXPECT_STREQ(p.label, L"Use Dithering");
        }
        if (p.id == PROP_TX09) {
          EXPECT_STREQ(p.label, L"Comment");
        }
        if (p.id == PROP_MAXV) {
          EXPECT_STREQ(p.label, c.maxvLabel);
          EXPECT_EQ(p.count, 0u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace rstest
