// Hostile and damaged anymap files: huge dimensions over a few bytes,
// endless comments, numbers of thousands of digits, files cut at every byte,
// failing reads and failing allocations. Each gives a status; none crashes,
// hangs or allocates by an unchecked size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_helpers.h"
#include "plugin.h"

namespace rstest {
namespace {

struct CountingProgress : DCallback {
  uint64_t ticks = 0;
  int32_t Tick(uint32_t) override {
    ++ticks;
    return 1;
  }
};

struct HugeRead {
  uint32_t open = 0, info = 0, read = 0;
  uint64_t ticks = 0;
  int locks = 0;
};

// Opens bytes and reads the page into a scratch frame buffer with every
// allocation failing, so that any buffer the reader tries to make shows.
HugeRead ReadHuge(uint32_t index, const std::vector<uint8_t>& bytes) {
  HugeRead h;
  Format f = GetFormat(index);
  DSizedMemoryBlock s;
  s.Assign(bytes.data(), bytes.size());
  void* ctx = nullptr;
  f.t.CreateContext(0, &ctx);
  uint32_t pages = 0;
  h.open = f.t.OpenRead(ctx, &s, &pages);
  if (h.open == 0) {
    TestPage p;
    h.info = f.t.GetPageInfo(ctx, 0, &s, &p.info);
    ScratchFrameBuffer fb;
    p.info.frameBuffer = &fb;
    CountingProgress progress;
    MKSetAllocFailure(1, 1);
    h.read = f.t.ReadPage(ctx, 0, &s, &p.info, &p.ops, &progress);
    MKSetAllocFailure(0, 0);
    h.ticks = progress.ticks;
    h.locks = fb.locks;
    p.info.frameBuffer = nullptr;
  }
  f.t.DestroyContext(ctx);
  return h;
}

TEST(PnmHostile, HugeDimensionsOverTinyData) {
  struct Case {
    uint32_t index;
    std::string bytes;
    uint32_t open;
    uint64_t maxTicks;
  } cases[] = {
      // Raw rows are read in place: nothing to allocate, the first row read
      // fails and the page ends.
      {kPgm, "P5 2147483647 2147483647 255\n\x01\x02\x03\x04", 0, 0},
      {kPbm, "P4 2147483647 2147483647\n\x01\x02", 0, 0},
      {kPpm, "P6 715827882 2147483647 200\nabc", 0, 0},
      // Two-byte samples need a row buffer; it is not made when the stream
      // cannot hold a row.
      {kPgm, "P5 1000000000 1000 65535\n\x01\x02", 0, 0},
      {kPpm, "P6 300000000 3 65535\n\x01\x02", 0, 0},
      // Plain data ends after three rows of one sample.
      {kPgm, "P2 1 2147483647 255 1 2 3 ", 0, 4},
      {kPbm, "P1 1 2147483647 1 0 1 ", 0, 4},
      // Rows whose byte count does not fit in 31 bits are refused at once.
      {kPpm, "P6 715827883 1 255\n", FMT_E_BADFORMAT, 0},
      {kPpm, "P6 2147483647 1 255\n", FMT_E_BADFORMAT, 0},
      {kPgm, "P5 1073741824 1 65535\n", FMT_E_BADFORMAT, 0},
      {kPpm, "P6 400000000 1 65535\n", FMT_E_BADFORMAT, 0},
      {kPgm, "P5 600000000 1 4294967295\n", FMT_E_BADFORMAT, 0},
  };
  for (const Case& c : cases) {
    HugeRead h = ReadHuge(c.index, Bytes(c.bytes));
    EXPECT_EQ(h.open, c.open) << c.bytes;
    if (c.open != 0) continue;
    EXPECT_EQ(h.info, 0u);
    // The data ends at once: a warning, and no allocation was needed.
    EXPECT_EQ(h.read, uint32_t(FMT_W_TRUNCATED)) << c.bytes << ": no allocation expected";
    EXPECT_LE(h.ticks, c.maxTicks) << c.bytes;
    EXPECT_LE(uint64_t(h.locks), c.maxTicks + 1) << c.bytes;
  }
}

TEST(PnmHostile, EndlessCommentsAndLongNumbers) {
  const std::string longComment(4 << 20, 'x');
  const std::string digits(5000, '7');
  const std::string zeros(5000, '0');
  struct Case {
    std::string bytes;
    uint32_t open;
    std::vector<uint8_t> row0;  // checked when not empty
  } cases[] = {
      {"P5\n#" + longComment, FMT_E_BADFORMAT, {}},
      {"P2 1 1 255\n#" + longComment, 0, {0}},
      {"P5 " + digits + " 1 255\n", FMT_E_BADFORMAT, {}},
      {"P5 1 1 " + digits + "\n", FMT_E_BADFORMAT, {}},
      {"P5 1 1 -" + digits + "\n", FMT_E_BADFORMAT, {}},
      {"P5 " + zeros + "2 1 " + zeros + "255\n\x05\x06", 0, {5, 6}},
      // A sample of thousands of digits is a bad sample: its row ends there.
      {"P2 2 2 255 " + digits + " 9 1 2 ", 0, {0, 0}},
      {"P2 2 1 255 " + zeros + "9 1 ", 0, {9, 1}},
  };
  for (const Case& c : cases) {
    ReadResult r;
    ReadAll(kPgm, Bytes(c.bytes), &r);
    EXPECT_EQ(r.openStatus, c.open) << c.bytes.substr(0, 40);
    if (c.open != 0 || c.row0.empty()) continue;
    ASSERT_FALSE(StatusFailed(r.readStatus.at(0)));
    EXPECT_EQ(RowOf(r.pages[0], 0), c.row0) << c.bytes.substr(0, 40);
  }
  // Many comment lines between the numbers are fine.
  std::string many = "P5\n";
  for (int i = 0; i < 100000; ++i) many += "# line\n";
  many += "2 1\n255\n\x07\x08";
  ReadResult r;
  ReadAll(kPgm, Bytes(many), &r);
  ASSERT_EQ(r.openStatus, 0u);
  EXPECT_EQ(RowOf(r.pages[0], 0), (std::vector<uint8_t>{7, 8}));
}

// Small files of every variant, written by hand and by our writer.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Fixtures() {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> f = {
      {kPbm, Bytes("P1\n# c\n5 3\n0 1 0 1 1\n1#c\n0 0 0 1\n1 1 1 1 0\n")},
      {kPbm, Cat(Bytes("P4\r\n12 3\r\n"), {0xA5, 0xF0, 0x0F, 0x30, 0xFF, 0xC0})},
      {kPgm, Bytes("P2\n# ramp\n4 2\n15\n0 5 10 15\n15 10 5 0\n")},
      {kPgm, Cat(Bytes("P5\n4 2\n255\n"), {0, 32, 64, 96, 128, 160, 192, 224})},
      {kPgm, Cat(Bytes("P5 2 2 65535 "), {0xFF, 0xFF, 0x80, 0, 0x12, 0x34, 0, 1})},
      {kPpm, Bytes("P3\r\n2 2\r\n100\r\n0 50 100 100 50 0\r\n1 2 3 99 98 97\r\n")},
      {kPpm, Cat(Bytes("P6\n\r2 2\n\r255\n\r"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {kPpm, Cat(Bytes("P6 1 2 1023 "), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
  };
  for (uint32_t index : {kPbm, kPgm, kPpm}) {
    for (uint32_t comp : {0u, 1u}) {
      TestPage page;
      DescribePage(&page, 9, 3, index == kPbm ? 1 : index == kPgm ? 10 : 16);
      SetIntProperty(&page.props, PROP_COMP, comp);
      SetWideStringProperty(&page.props, PROP_TX09, L"fixture", -1);
      const size_t rowBytes = index == kPbm ? 2 : index == kPgm ? 9 : 27;
      std::vector<std::vector<uint8_t>> rows(3, std::vector<uint8_t>(rowBytes, 0x5C));
      f.push_back({index, WritePageWith(index, &page, rows).bytes});
    }
  }
  return f;
}

TEST(PnmHostile, EveryFixtureCutAtEveryByte) {
  for (const auto& [index, bytes] : Fixtures()) {
    std::vector<uint32_t> statuses = SweepTruncations(int(index), bytes);
    EXPECT_EQ(statuses.size(), bytes.size());
  }
}

TEST(PnmHostile, EveryAllocationFailing) {
  for (const auto& [index, bytes] : Fixtures()) SweepAllocationFailures(int(index), bytes);
}

TEST(PnmHostile, FailingReadsAtEveryOffset) {
  for (const auto& [index, bytes] : Fixtures()) {
    Format f = GetFormat(index);
    for (uint64_t limit = 0; limit <= bytes.size(); ++limit) {
      DSizedMemoryBlock inner;
      inner.Assign(bytes.data(), bytes.size());
      DFaultStream s(&inner, DFaultStream::kFailReads, limit);
      void* ctx = nullptr;
      f.t.CreateContext(0, &ctx);
      uint32_t pages = 0;
      uint32_t open = f.t.OpenRead(ctx, &s, &pages);
      if (open == 0) {
        EXPECT_EQ(pages, 1u);
        TestPage p;
        ASSERT_EQ(f.t.GetPageInfo(ctx, 0, &s, &p.info), 0u);
        ASSERT_TRUE(p.Allocate());
        DCallback progress;
        // A read that fails in the data delivers the rows before it, with
        // a warning; one the reader never meets gives a whole page.
        uint32_t st = f.t.ReadPage(ctx, 0, &s, &p.info, &p.ops, &progress);
        EXPECT_TRUE(st == 0 || st == FMT_W_TRUNCATED) << std::hex << st;
      } else {
        EXPECT_TRUE(StatusFailed(open));
        EXPECT_EQ(pages, 0u);
      }
      f.t.DestroyContext(ctx);
    }
  }
}

}  // namespace
}  // namespace rstest
