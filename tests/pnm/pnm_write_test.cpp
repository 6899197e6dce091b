// PBM, PGM and PPM writing through the plug-in: the exact bytes of small
// pages, the comment line, line breaking of the plain form, PrepareWrite's
// page layouts and operations, failing streams, and reading back.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "plugin.h"
#include "pnm_util.h"

namespace rstest {
namespace {

// Writes rows as the format asks for them with COMP = comp.
std::string WriteText(uint32_t index, int32_t width, const Rows& rows, uint32_t comp) {
  Written out;
  Encode(index, PageJob(index, width, rows, comp), &out);
  EXPECT_EQ(out.prepare, 0u);
  EXPECT_EQ(out.write, 0u);
  return Text(out.bytes);
}

TEST(PnmWrite, ExactBytesOfSmallPages) {
  struct Case {
    uint32_t index, comp;
    int32_t width;
    Rows rows;
    std::string expected;
  } cases[] = {
      {kPgm, 0, 3, {{1, 2, 3}, {4, 5, 6}}, "P2\r\n3 2\r\n255\r\n1 2 3 4 5 6 \r\n"},
      {kPgm, 1, 3, {{1, 2, 3}, {4, 5, 6}}, "P5\n3 2\n255\n\x01\x02\x03\x04\x05\x06"},
      // Plain pixmap rows come blue, green, red and are written red first.
      {kPpm, 0, 2, {{1, 2, 3, 10, 20, 30}}, "P3\r\n2 1\r\n255\r\n3 2 1 30 20 10 \r\n"},
      // Raw pixmap rows come as the host swapped them and go out unchanged;
      // raw headers end their lines with LF alone.
      {kPpm, 1, 1, {{1, 2, 3}}, "P6\n1 1\n255\n\x01\x02\x03"},
      // Bitmaps: a set bit is black and written as 1; raw rows are packed.
      {kPbm, 0, 5, {{0xA8}, {0x40}}, "P1\r\n5 2\r\n1 0 1 0 1 0 1 0 0 0 \r\n"},
      {kPbm, 1, 10, {{0xA5, 0xC0}}, "P4\n10 1\n\xA5\xC0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriteText(c.index, c.width, c.rows, c.comp), c.expected) << c.expected;
  }
}

// The lines of a plain body (after the header), without their CR LF.
std::vector<std::string> BodyLines(const std::string& file, int headerLines) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (int i = 0; i < headerLines; ++i) pos = file.find("\r\n", pos) + 2;
  while (pos < file.size()) {
    size_t end = file.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "last line not ended";
    if (end == std::string::npos) break;
    lines.push_back(file.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

TEST(PnmWrite, PlainLinesBreakAfterTwoHundredFiftyCharacters) {
  // 63 white values of four characters: 252 characters, then the break.
  std::string w63 = WriteText(kPgm, 63, {Rows::value_type(63, 255)}, 0);
  auto lines = BodyLines(w63, 3);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 252u);
  EXPECT_EQ(lines[0].back(), ' ');
  // Values run on across rows: two white rows of 32 fill the first line
  // after 63 values, the 64th opens the second line.
  lines = BodyLines(
      WriteText(kPgm, 32,
                {Rows::value_type(32, 255), Rows::value_type(32, 255), Rows::value_type(32, 0)}, 0),
      3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 252u);
  std::string second = "255 ";
  for (int i = 0; i < 32; ++i) second += "0 ";
  EXPECT_EQ(lines[1], second);
  // A pixmap breaks only after a whole pixel: "255 0 0 " is 8 characters,
  // 31 pixels are 248, the 32nd takes the line to 256.
  std::vector<uint8_t> red;
  for (int i = 0; i < 33; ++i) red.insert(red.end(), {0, 0, 255});
  lines = BodyLines(WriteText(kPpm, 33, {red}, 0), 3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 256u);
  EXPECT_EQ(lines[1], "255 0 0 ");
  // Bitmap values are two characters: 125 per line.
  lines = BodyLines(WriteText(kPbm, 300, {Rows::value_type(38, 0xFF)}, 0), 2);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), 250u);
  EXPECT_EQ(lines[2].size(), 100u);
  // No line is longer than 261 characters whatever the values.
  std::vector<uint8_t> mixed;
  for (int i = 0; i < 3 * 500; ++i) mixed.push_back(uint8_t(i * 37));
  for (const std::string& line : BodyLines(WriteText(kPpm, 500, {mixed}, 0), 3)) {
    EXPECT_LE(line.size(), 261u);
    EXPECT_GE(line.size(), 1u);
  }
}

TEST(PnmWrite, CommentLine) {
  struct Case {
    const wchar_t* text;  // null: TX09 holds an integer
    std::string line;     // empty: no comment line
  } cases[] = {
      {L"word\nmore text", "# word\r\n"},
      {L"tab\tkept here", "# tab\tkept here\r\n"},
      {L"\x01starts with a control", "# \r\n"},
      {L"caf\u00e9 au lait", "# caf\r\n"},
      {L"a\u4e00b", "# a?b\r\n"},
      {L"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    for (uint32_t index : {kPbm, kPgm, kPpm}) {
      for (uint32_t comp : {0u, 1u}) {
        TestPage page;
        DescribePage(&page, index, 1, 1);
        SetIntProperty(&page.props, PROP_COMP, comp);
        if (c.text) {
          SetWideStringProperty(&page.props, PROP_TX09, c.text, -1);
        } else {
          SetIntProperty(&page.props, PROP_TX09, 5);
        }
        Written out;
        WritePage(index, &page, {0, 0, 0}, &out);
        ASSERT_EQ(out.write, 0u);
        std::string file = Text(out.bytes);
        // Plain files end the comment with CR LF like every line, raw ones
        // with LF.
        std::string line = c.line;
        size_t magic = 4;
        if (comp == 1) {
          magic = 3;
          if (!line.empty()) line.replace(line.size() - 2, 2, "\n");
        }
        EXPECT_EQ(file.substr(magic, line.size() + 3), line + "1 1") << file.substr(0, 2);
      }
    }
  }
}

TEST(PnmPrepareWrite, LayoutsAndOperations) {
  constexpr int kMissing = -1;
  struct Case {
    uint32_t index, itype;
    int comp, dith;
    uint32_t status;
    std::vector<std::pair<uint32_t, uint64_t>> ops;
    uint32_t layout, bits, colours;
  } cases[] = {
      {kPbm, ITYPE_MONO, 1, 0, 0, {{IMGOP_PALETTE, 0}, {IMGOP_DITHER, 0}}, LAYOUT_MONO1, 1, 2},
      {kPbm,
       ITYPE_MONO,
       1,
       kMissing,
       0,
       {{IMGOP_PALETTE, 0}, {IMGOP_DITHER, 0}},
       LAYOUT_MONO1,
       1,
       2},
      {kPbm, ITYPE_MONO, 0, 1, 0, {{IMGOP_PALETTE, 0}, {IMGOP_DITHER, 1}}, LAYOUT_MONO1, 1, 2},
      {kPbm,
       ITYPE_MONO,
       kMissing,
       7,
       0,
       {{IMGOP_PALETTE, 0}, {IMGOP_DITHER, 1}},
       LAYOUT_MONO1,
       1,
       2},
      {kPgm, ITYPE_GRAY8, 0, kMissing, 0, {}, LAYOUT_GRAY8, 8, 256},
      {kPgm, ITYPE_GRAY8, 1, kMissing, 0, {}, LAYOUT_GRAY8, 8, 256},
      {kPpm, ITYPE_RGB8, 0, kMissing, 0, {}, LAYOUT_BGR24, 24, 0},
      {kPpm, ITYPE_RGB8, kMissing, kMissing, 0, {}, LAYOUT_BGR24, 24, 0},
      {kPpm, ITYPE_RGB8, 1, kMissing, 0, {{IMGOP_SWAPRB, 0}}, LAYOUT_BGR24, 24, 0},
      // Refused: another image type, no image type, an unknown form.
      {kPgm, ITYPE_INDEXED8, 1, kMissing, FMT_E_UNSUPPORTED, {}, 0, 0, 0},
      {kPbm, ITYPE_GRAY8, 1, kMissing, FMT_E_UNSUPPORTED, {}, 0, 0, 0},
      {kPpm, ITYPE_RGBA8, 1, kMissing, FMT_E_UNSUPPORTED, {}, 0, 0, 0},
      {kPpm, 0, 1, kMissing, FMT_E_UNSUPPORTED, {}, 0, 0, 0},
      {kPgm, ITYPE_GRAY8, 2, kMissing, FMT_E_UNSUPPORTED, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Format f = GetFormat(c.index);
    TestPage page;
    page.info.layout = 99;
    if (c.itype) SetIntProperty(&page.props, PROP_ITYP, c.itype);
    if (c.comp != kMissing) SetIntProperty(&page.props, PROP_COMP, uint32_t(c.comp));
    if (c.dith != kMissing) SetIntProperty(&page.props, PROP_DITH, uint32_t(c.dith));
    PageInfo* pages[1] = {&page.info};
    ImageOpList* ops[1] = {&page.ops};
    uint32_t status[2] = {0, 0};
    EXPECT_EQ(f.t.PrepareWrite(1, nullptr, pages, ops, status), c.status) << c.itype;
    ASSERT_EQ(page.ops.count, c.ops.size()) << c.index << " " << c.itype;
    for (size_t i = 0; i < c.ops.size(); ++i) {
      EXPECT_EQ(page.ops.items[i].code, c.ops[i].first);
      EXPECT_EQ(page.ops.items[i].value.u, c.ops[i].second);
    }
    if (c.status != 0) {
      EXPECT_EQ(page.info.layout, 99u);
      continue;
    }
    EXPECT_EQ(page.info.layout, c.layout);
    EXPECT_EQ(page.info.header.biBitCount, c.bits);
    EXPECT_EQ(page.info.header.biClrUsed, c.colours);
    if (c.layout == LAYOUT_MONO1) {
      EXPECT_EQ(page.info.palette[0].red, 0xFF);
      EXPECT_EQ(page.info.palette[0].blue, 0xFF);
      EXPECT_EQ(page.info.palette[1].red, 0);
      EXPECT_EQ(page.info.palette[1].green, 0);
    }
  }
}

TEST(PnmPrepareWrite, PageCounts) {
  EXPECT_EQ(ExpectOnlyFirstPagePrepared(kPgm, ITYPE_GRAY8, ITYPE_INDEXED8), LAYOUT_GRAY8);
}

TEST(PnmWritePage, RefusesWhatItCannotWrite) {
  struct Case {
    int32_t width, height;
    bool comp;
    uint32_t status;
  } cases[] = {
      {1, 1, false, FMT_E_BADPARAM},  // no COMP property
      {0, 1, true, FMT_E_INVALIDARG},
      {1, -4, true, FMT_E_INVALIDARG},
  };
  for (const Case& c : cases) {
    WriteJob job = PageJob(kPgm, c.width, {{1}}, 1);
    job.height = c.height;
    if (!c.comp) job.ints.clear();
    Written out;
    Encode(kPgm, job, &out);
    ASSERT_EQ(out.prepare, 0u);
    EXPECT_EQ(out.write, c.status);
    EXPECT_TRUE(out.bytes.empty()) << "nothing is written before the refusal";
  }
}

TEST(PnmWritePage, FailingStreamsAndProgress) {
  for (uint32_t comp : {0u, 1u}) {
    Rows rows(20, std::vector<uint8_t>(120));
    for (auto& r : rows)
      for (size_t i = 0; i < r.size(); ++i) r[i] = uint8_t(i * 7);
    const Bytes flat = Flatten(rows);
    TestPage page;
    DescribePage(&page, kPpm, 40, 20);
    SetIntProperty(&page.props, PROP_COMP, comp);
    SetWideStringProperty(&page.props, PROP_TX09, L"made by a test", -1);
    Written whole;
    WritePage(kPpm, &page, flat, &whole);
    ASSERT_EQ(whole.write, 0u);
    const std::vector<uint8_t>& full = whole.bytes;
    ASSERT_GT(full.size(), 100u);
    // Every limit on the written bytes: the status is the stream's, and what
    // went out is a prefix of the full file.
    WriteJob job = PageJob(kPpm, 40, rows, comp);
    job.texts = {{PROP_TX09, "made by a test"}};
    for (uint64_t limit = 0; limit <= full.size(); limit += (limit < 64 ? 1 : 37)) {
      DSizedMemoryBlock inner;
      DFaultStream faulty(&inner, DFaultStream::kFailWrites, limit);
      job.stream = &faulty;
      Written out;
      Encode(kPpm, job, &out);
      EXPECT_EQ(out.write, limit < full.size() ? IO_E_WRITE : 0u) << limit;
      ASSERT_LE(inner.Size(), full.size());
      EXPECT_TRUE(std::equal(inner.Data(), inner.Data() + inner.Size(), full.begin())) << limit;
    }
    // A header write that fails returns before progress starts, and leaves
    // the context fit for the next page.
    Format f = GetFormat(kPpm);
    Context ctx(f);
    ASSERT_NE(ctx.get(), nullptr);
    RowFeeder feed;
    feed.rows = &flat;
    feed.rowBytes = 120;
    RowSource sources[1] = {&RowFeeder::Pull};
    void* contexts[1] = {&feed};
    PageInfo* pages[1] = {&page.info};
    DSizedMemoryBlock inner;
    DFaultStream faulty(&inner, DFaultStream::kFailWrites, 5);
    RecordingProgress progress;
    progress.stopAfter = 0;  // asks to stop at every tick
    EXPECT_EQ(f.t.WritePage(ctx.get(), &faulty, pages, sources, contexts, 1, &progress),
              IO_E_WRITE);
    EXPECT_EQ(progress.starts, 0u);
    // A progress that asks to stop does not stop a writer.
    DSizedMemoryBlock ok;
    feed.next = 0;
    EXPECT_EQ(f.t.WritePage(ctx.get(), &ok, pages, sources, contexts, 1, &progress), 0u);
    EXPECT_EQ(progress.starts, 1u);
    EXPECT_EQ(progress.ticks, 20u);
    EXPECT_EQ(progress.finishes, 1u);
    EXPECT_EQ(ok.Size(), full.size());
  }
}

// Raw pages of several blocks of rows (rows of odd lengths, so that blocks
// end mid-way through nothing but whole rows): the file is the header and
// the rows in order, and a stream that fails anywhere gets its status, with
// a prefix of the file written.
TEST(PnmWritePage, RawRowsInBlocksOfRows) {
  struct Case {
    uint32_t index;
    int32_t width, height;
  };
  const Case cases[] = {{kPgm, 1001, 300}, {kPpm, 333, 200}, {kPbm, 8191, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    const size_t rowBytes = RowBytesOf(c.index, c.width);
    Rows rows(size_t(c.height), std::vector<uint8_t>(rowBytes));
    std::mt19937 rng(c.index);
    for (auto& r : rows)
      for (auto& b : r) b = uint8_t(rng());
    WriteJob job = PageJob(c.index, c.width, rows, 1);
    Written full;
    Encode(c.index, job, &full);
    ASSERT_EQ(full.write, 0u);
    ASSERT_GT(full.bytes.size(), rowBytes * size_t(c.height));
    const size_t head = full.bytes.size() - rowBytes * size_t(c.height);
    for (int32_t y = 0; y < c.height; ++y)
      ASSERT_TRUE(std::equal(rows[size_t(y)].begin(), rows[size_t(y)].end(),
                             full.bytes.begin() + std::ptrdiff_t(head + rowBytes * size_t(y))))
          << "row " << y;
    for (uint64_t limit :
         {uint64_t(head), uint64_t(65535), uint64_t(65536 + 17), uint64_t(full.bytes.size() - 1)}) {
      DSizedMemoryBlock inner;
      DFaultStream faulty(&inner, DFaultStream::kFailWrites, limit);
      job.stream = &faulty;
      Written out;
      Encode(c.index, job, &out);
      EXPECT_EQ(out.write, IO_E_WRITE) << limit;
      ASSERT_LE(inner.Size(), full.bytes.size());
      EXPECT_TRUE(std::equal(inner.Data(), inner.Data() + inner.Size(), full.bytes.begin()))
          << limit;
    }
  }
}

TEST(PnmWrite, ReadsBackToTheSamePixels) {
  std::mt19937 rng(6);
  for (uint32_t index : {kPbm, kPgm, kPpm}) {
    for (uint32_t comp : {0u, 1u}) {
      for (int32_t width : {1, 7, 8, 9, 33, 131}) {
        const int32_t height = 5;
        Rows rows(height, std::vector<uint8_t>(RowBytesOf(index, width)));
        for (auto& r : rows) {
          for (auto& b : r) b = uint8_t(rng());
          // Bits after the last pixel are not part of the image.
          if (index == kPbm && width % 8) r.back() &= uint8_t(0xFF << (8 - width % 8));
        }
        Written out;
        Encode(index, PageJob(index, width, rows, comp), &out);
        ASSERT_EQ(out.write, 0u);
        Decoded back;
        DecodePage(index, out.bytes, &back);
        EXPECT_EQ(back.Int(PROP_COMP, 9), comp);
        for (int32_t y = 0; y < height; ++y) {
          std::vector<uint8_t> want = rows[size_t(y)];
          // Plain pixmaps were given blue first and read back red first.
          if (index == kPpm && comp == 0)
            for (size_t x = 0; x + 2 < want.size(); x += 3) std::swap(want[x], want[x + 2]);
          EXPECT_EQ(RowOf(back, uint32_t(y)), want) << index << " " << comp << " " << width;
        }
      }
    }
  }
}

}  // namespace
}  // namespace rstest
