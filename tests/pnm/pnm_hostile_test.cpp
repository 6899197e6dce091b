// Hostile and damaged anymap files: huge dimensions over a few bytes,
// endless comments, numbers of thousands of digits, files cut at every byte,
// failing reads and failing allocations. Each gives a status; none crashes,
// hangs or allocates by an unchecked size, and a cut or failing file keeps
// the rows before the damage.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "plugin.h"
#include "pnm_util.h"

namespace rstest {
namespace {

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
  Context ctx(f);
  uint32_t pages = 0;
  h.open = f.t.OpenRead(ctx.get(), &s, &pages);
  if (h.open == 0) {
    TestPage p;
    h.info = f.t.GetPageInfo(ctx.get(), 0, &s, &p.info);
    ScratchFrameBuffer fb;
    p.info.frameBuffer = &fb;
    RecordingProgress progress;
    MKSetAllocFailure(1, 1);
    h.read = f.t.ReadPage(ctx.get(), 0, &s, &p.info, &p.ops, &progress);
    MKSetAllocFailure(0, 0);
    h.ticks = progress.ticks;
    h.locks = fb.locks;
    p.info.frameBuffer = nullptr;
  }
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
    HugeRead h = ReadHuge(c.index, BytesOf(c.bytes));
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
    Decoded d;
    Decode(kPgm, BytesOf(c.bytes), &d);
    EXPECT_EQ(d.open, c.open) << c.bytes.substr(0, 40);
    if (c.open != 0 || c.row0.empty()) continue;
    ASSERT_TRUE(d.readCalled);
    ASSERT_FALSE(StatusFailed(d.read));
    EXPECT_EQ(RowOf(d, 0), c.row0) << c.bytes.substr(0, 40);
  }
  // Many comment lines between the numbers are fine.
  std::string many = "P5\n";
  for (int i = 0; i < 100000; ++i) many += "# line\n";
  many += "2 1\n255\n\x07\x08";
  Decoded d;
  DecodePage(kPgm, BytesOf(many), &d);
  EXPECT_EQ(RowOf(d, 0), (std::vector<uint8_t>{7, 8}));
}

// Small files of every variant, written by hand and by our writer.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Fixtures() {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> f = {
      {kPbm, BytesOf("P1\n# c\n5 3\n0 1 0 1 1\n1#c\n0 0 0 1\n1 1 1 1 0\n")},
      {kPbm, Cat(BytesOf("P4\r\n12 3\r\n"), {0xA5, 0xF0, 0x0F, 0x30, 0xFF, 0xC0})},
      {kPgm, BytesOf("P2\n# ramp\n4 2\n15\n0 5 10 15\n15 10 5 0\n")},
      {kPgm, Cat(BytesOf("P5\n4 2\n255\n"), {0, 32, 64, 96, 128, 160, 192, 224})},
      {kPgm, Cat(BytesOf("P5 2 2 65535 "), {0xFF, 0xFF, 0x80, 0, 0x12, 0x34, 0, 1})},
      {kPpm, BytesOf("P3\r\n2 2\r\n100\r\n0 50 100 100 50 0\r\n1 2 3 99 98 97\r\n")},
      {kPpm, Cat(BytesOf("P6\n\r2 2\n\r255\n\r"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
      {kPpm, Cat(BytesOf("P6 1 2 1023 "), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})},
  };
  for (uint32_t index : {kPbm, kPgm, kPpm}) {
    for (uint32_t comp : {0u, 1u}) {
      WriteJob job = PageJob(index, 9, Rows(3, Bytes(RowBytesOf(index, 9), 0x5C)), comp);
      job.texts = {{PROP_TX09, "fixture"}};
      Written out;
      Encode(index, job, &out);
      EXPECT_EQ(out.write, 0u);
      f.push_back({index, out.bytes});
    }
  }
  return f;
}

// Reads an anymap the way the reader does, to say where each row's samples
// end: the offset just after the last byte the reader takes for the row (for
// plain graymaps and pixmaps, the whitespace that ends the row's last
// number). Comments may stand anywhere, as the reader allows.
class RowEnds {
 public:
  explicit RowEnds(const Bytes& file) : b_(file) {
    const char kind = char(b_.at(1));
    const bool bitmap = kind == '1' || kind == '4';
    const bool raw = kind >= '4';
    const bool twoByteLineEnds =
        (b_.at(2) == '\r' && b_.at(3) == '\n') || (b_.at(2) == '\n' && b_.at(3) == '\r');
    pos_ = 2;
    const uint64_t width = Number(), height = Number();
    const uint64_t maxval = bitmap ? 1 : Number();
    if (twoByteLineEnds) ++pos_;
    const uint64_t channels = kind == '3' || kind == '6' ? 3 : 1;
    for (uint64_t y = 0; y < height; ++y) {
      if (raw) {
        const uint64_t rowBytes =
            bitmap ? (width + 7) / 8 : channels * width * (maxval > 255 ? 2 : 1);
        pos_ += size_t(rowBytes);
      } else if (bitmap) {
        for (uint64_t x = 0; x < width; ++x) {
          int c;
          do c = Next();
          while (c != '0' && c != '1');
        }
      } else {
        for (uint64_t i = 0; i < channels * width; ++i) Number();
      }
      ends.push_back(pos_);
    }
  }
  std::vector<size_t> ends;  // one per row

 private:
  // The next byte outside comments.
  int Next() {
    for (;;) {
      const uint8_t c = b_.at(pos_++);
      if (c != '#') return c;
      while (b_.at(pos_) != '\n' && b_.at(pos_) != '\r') ++pos_;
      ++pos_;
    }
  }
  // A decimal number and the one whitespace byte that ends it.
  uint64_t Number() {
    int c = Next();
    while (std::isspace(c)) c = Next();
    uint64_t v = 0;
    for (; std::isdigit(c); c = Next()) v = v * 10 + uint64_t(c - '0');
    return v;
  }
  const Bytes& b_;
  size_t pos_ = 0;
};

// Every prefix of each fixture: a cut inside the samples is reported (a
// failure, or FMT_W_TRUNCATED with the page), and the rows whose samples
// all lie before the cut are delivered as the whole file has them; a cut
// that leaves only trailing whitespace out still reads the whole page.
TEST(PnmHostile, EveryFixtureCutAtEveryByte) {
  for (const auto& [index, bytes] : Fixtures()) {
    SCOPED_TRACE(Text(bytes).substr(0, 16));
    const std::vector<size_t> ends = RowEnds(bytes).ends;
    const size_t dataEnd = ends.back();
    ASSERT_LE(dataEnd, bytes.size());
    Decoded whole;
    DecodePage(index, bytes, &whole);
    // Through a host's drive (which reads only what Detect accepts, that is
    // from the end of the height on), then every cut through the slots.
    const Bytes samples(bytes.begin(), bytes.begin() + std::ptrdiff_t(dataEnd));
    size_t detected = 0;
    while (detected < dataEnd &&
           DetectBytes(index, Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(detected))) !=
               DETECT_MATCH)
      ++detected;
    ExpectCutsReported(int(index), samples, 1, detected);
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      Decoded d;
      Decode(index, Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut)), &d);
      if (!d.readCalled) {
        EXPECT_TRUE(StatusFailed(d.open) || StatusFailed(d.info)) << "cut at " << cut;
        EXPECT_LT(cut, dataEnd) << "cut at " << cut << " left the page unread";
        continue;
      }
      if (cut >= dataEnd) {
        EXPECT_EQ(d.read, 0u) << "cut at " << cut << " in the trailing whitespace";
      } else if (d.read != FMT_W_TRUNCATED) {
        EXPECT_TRUE(StatusFailed(d.read)) << "cut at " << cut << ": " << std::hex << d.read;
        continue;
      }
      for (uint32_t y = 0; y < ends.size() && ends[y] <= cut; ++y)
        ASSERT_EQ(RowOf(d, y), RowOf(whole, y)) << "cut at " << cut << ": row " << y;
    }
  }
}

TEST(PnmHostile, EveryAllocationFailing) {
  for (const auto& [index, bytes] : Fixtures()) SweepAllocationFailures(int(index), bytes);
}

// Reads that fail once `limit` bytes have been read: a failure in the header
// fails the open; one in the samples delivers the rows read before it with
// FMT_W_TRUNCATED; only a reader that met no failure reads the whole page.
TEST(PnmHostile, FailingReadsAtEveryOffset) {
  // The reader reads the two bytes after the magic twice: the bytes read
  // run up to this many ahead of the offset in the file.
  constexpr size_t kReread = 2;
  for (const auto& [index, bytes] : Fixtures()) {
    SCOPED_TRACE(Text(bytes).substr(0, 16));
    const std::vector<size_t> ends = RowEnds(bytes).ends;
    Decoded whole;
    DecodePage(index, bytes, &whole);
    Format f = GetFormat(index);
    for (uint64_t limit = 0; limit <= bytes.size(); ++limit) {
      DSizedMemoryBlock inner;
      inner.Assign(bytes.data(), bytes.size());
      DFaultStream s(&inner, DFaultStream::kFailReads, limit);
      Context ctx(f);
      uint32_t pages = 0;
      uint32_t open = f.t.OpenRead(ctx.get(), &s, &pages);
      if (open != 0) {
        EXPECT_TRUE(StatusFailed(open));
        EXPECT_EQ(pages, 0u);
        continue;
      }
      EXPECT_EQ(pages, 1u);
      TestPage p;
      ASSERT_EQ(f.t.GetPageInfo(ctx.get(), 0, &s, &p.info), 0u);
      ASSERT_TRUE(p.Allocate());
      RecordingProgress progress;
      uint32_t st = f.t.ReadPage(ctx.get(), 0, &s, &p.info, &p.ops, &progress);
      ASSERT_TRUE(st == 0 || st == FMT_W_TRUNCATED) << "limit " << limit << ": " << std::hex << st;
      if (st == 0) {
        EXPECT_GE(limit, ends.back()) << "a failing read passed for a whole page";
      }
      for (uint32_t y = 0; y < ends.size() && ends[y] + kReread <= limit; ++y)
        ASSERT_EQ(RowOf(&p, y), RowOf(whole, y)) << "limit " << limit << ": row " << y;
    }
  }
}

}  // namespace
}  // namespace rstest
