// Damaged and hostile JNG files: every one gets a status, never a crash, a
// hang or a large allocation; truncation and allocation-failure sweeps.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "jng_util.h"
#include "kit.h"

using namespace jngtest;

namespace {

constexpr uint32_t kW = 19, kH = 13;

Bytes SmallJng(bool colour, uint32_t alphaDepth, bool jpegAlpha) {
  Bytes px = TestPicture(kW, kH, colour ? 3 : 1);
  Bytes alpha = TestAlpha(kW, kH);
  uint8_t ct = uint8_t((colour ? 10 : 8) + (alphaDepth ? 4 : 0));
  std::vector<Chunk> chunks = {
      {"JHDR", Jhdr(kW, kH, ct, 8, uint8_t(alphaDepth), jpegAlpha ? 8 : 0)},
      {"tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'}},
      {"gAMA", {0, 0, 0xB1, 0x8F}}};
  for (auto& c : Split("JDAT", MakeJpeg(px, kW, kH, colour), 100)) chunks.push_back(c);
  if (alphaDepth && !jpegAlpha) chunks.push_back({"IDAT", MakePngAlpha(alpha, kW, kH, alphaDepth)});
  if (jpegAlpha) chunks.push_back({"JDAA", MakeJpeg(alpha, kW, kH, false)});
  chunks.push_back({"IEND", {}});
  return BuildJng(chunks);
}

struct Span {
  std::string type;
  size_t data, end;  // offsets of the chunk's data and of its end (after the CRC)
};
std::vector<Span> Spans(const Bytes& file) {
  std::vector<Span> out;
  size_t pos = 8;
  for (auto& c : ParseChunks(file)) {
    out.push_back({c.type, pos + 8, pos + 12 + c.data.size()});
    pos += 12 + c.data.size();
  }
  return out;
}

}  // namespace

TEST(JngHostile, HeaderFaults) {
  Bytes jpeg = MakeJpeg(TestPicture(kW, kH, 1), kW, kH, false);
  struct Case {
    const char* what;
    Bytes file;
    uint32_t open;
  };
  Bytes longJhdr = Jhdr(kW, kH, 8);
  longJhdr.push_back(0);
  const Case cases[] = {
      {"no JHDR", BuildJng({{"JDAT", jpeg}, {"IEND", {}}}), FMT_E_CORRUPT},
      {"JHDR of 17 bytes", BuildJng({{"JHDR", longJhdr}, {"JDAT", jpeg}, {"IEND", {}}}),
       FMT_E_CORRUPT},
      {"zero width", BuildJng({{"JHDR", Jhdr(0, kH, 8)}, {"JDAT", jpeg}, {"IEND", {}}}),
       FMT_E_CORRUPT},
      {"zero height", BuildJng({{"JHDR", Jhdr(kW, 0, 8)}, {"JDAT", jpeg}, {"IEND", {}}}),
       FMT_E_CORRUPT},
      {"width beyond a signed int",
       BuildJng({{"JHDR", Jhdr(0x80000000u, kH, 8)}, {"JDAT", jpeg}, {"IEND", {}}}), FMT_E_CORRUPT},
      // The scan ends at the end of the data without finding any image data.
      {"only a signature", BuildJng({}), IO_E_ENDOFDATA},
      {"empty", {}, FMT_E_BADHEADER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d;
    Decode(c.file, &d);
    EXPECT_EQ(d.open, c.open);
    EXPECT_EQ(d.pageCount, 0u);
  }
}

TEST(JngHostile, HugeSizesWithTinyData) {
  // The header promises far more than the data holds: the page is described,
  // the host allocates what it can, and decoding stops at the data's end.
  Bytes jpeg = MakeJpeg(TestPicture(kW, kH, 3), kW, kH, true);
  Bytes alpha = MakePngAlpha(TestAlpha(kW, kH), kW, kH, 8);
  const uint32_t sizes[][2] = {{0x7FFFFFFFu, 0x7FFFFFFFu}, {4000, 3000}, {1, 60000}, {60000, 1}};
  for (auto& sz : sizes) {
    for (uint8_t ct : {uint8_t(10), uint8_t(14)}) {
      SCOPED_TRACE(std::to_string(sz[0]) + "x" + std::to_string(sz[1]) + " type " +
                   std::to_string(ct));
      std::vector<Chunk> chunks = {{"JHDR", Jhdr(sz[0], sz[1], ct, 8, ct == 14 ? 8 : 0)},
                                   {"JDAT", jpeg}};
      if (ct == 14) chunks.push_back({"IDAT", alpha});
      chunks.push_back({"IEND", {}});
      Decoded d;
      Decode(BuildJng(chunks), &d);
      EXPECT_EQ(d.open, 0u);
      EXPECT_EQ(d.info, 0u);
      EXPECT_EQ(d.Width(), sz[0]);
      EXPECT_FALSE(StatusFailed(d.read) && d.read != 0xFFFFFFFFu) << std::hex << d.read;
    }
  }
  // A JPEG far larger than its JHDR: only the header's rows are filled, and
  // the decoder stops once they are.
  Bytes big = MakeJpeg(TestPicture(600, 400, 3), 600, 400, true);
  Decoded d;
  Decode(BuildJng({{"JHDR", Jhdr(5, 3, 10)}, {"JDAT", big}, {"IEND", {}}}), &d);
  EXPECT_EQ(d.read, 0u);
  EXPECT_EQ(d.Pixels().size(), 5u * 3 * 3 + 0u * 1);
}

TEST(JngHostile, ChunkLengthsPastTheEnd) {
  Bytes file = SmallJng(true, 8, false);
  auto chunks = ParseChunks(file);
  // Patch the length of each chunk in turn to run past the end of the file.
  size_t at = 8;
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(chunks[i].type);
    for (uint32_t len : {0xFFFFFFFFu, 0x7FFFFFFFu, uint32_t(file.size())}) {
      Bytes bad = file;
      byteorder::PutBe32(&bad[at], len);
      Decoded d;
      Decode(bad, &d);
      if (!StatusFailed(d.open)) {
        EXPECT_EQ(d.pageCount, 1u);
      }
    }
    at += 12 + chunks[i].data.size();
  }
}

TEST(JngHostile, DamagedData) {
  // Bytes of the JPEG and alpha data flipped: the reader keeps going, and
  // damage stays where it is. A flipped CRC changes nothing (CRCs are not
  // checked); damaged alpha leaves the colour as it was, damaged JPEG data
  // the alpha.
  Bytes file = SmallJng(true, 8, false);
  Decoded whole;
  Decode(file, &whole);
  ASSERT_EQ(whole.read, 0u);
  const uint32_t alphaByte = whole.page->fb.BitCount() / 8 - 1;
  const std::vector<Span> spans = Spans(file);
  for (size_t i = 60; i < file.size(); i += 7) {
    SCOPED_TRACE(testing::Message() << "byte " << i);
    Bytes bad = file;
    bad[i] ^= 0x5A;
    Decoded d;
    Decode(bad, &d);
    // The header is intact: the page is always described as the whole file's.
    ASSERT_EQ(d.open, 0u);
    ASSERT_EQ(d.info, 0u);
    EXPECT_EQ(d.Width(), whole.Width());
    EXPECT_EQ(d.Height(), whole.Height());
    const Span* in = nullptr;
    for (auto& s : spans)
      if (i >= s.data - 8 && i < s.end) in = &s;
    ASSERT_NE(in, nullptr);
    if (i >= in->end - 4) {
      EXPECT_EQ(d.read, 0u) << "a flipped CRC of " << in->type;
      EXPECT_EQ(d.Pixels(), whole.Pixels()) << "a flipped CRC of " << in->type;
      continue;
    }
    if (i < in->data || StatusFailed(d.read)) continue;  // a chunk header
    if (in->type == "IDAT") {
      EXPECT_EQ(d.Colour(), whole.Colour()) << "damaged alpha changed the colour";
    }
    if (in->type == "JDAT") {
      EXPECT_EQ(d.Channel(alphaByte), whole.Channel(alphaByte))
          << "damaged JPEG data changed the alpha";
    }
  }
}

// Every prefix of a file is reported as cut, and a cut after the last JDAT
// chunk leaves the colour exactly as the whole file gives it.
TEST(JngHostile, TruncationSweep) {
  struct Case {
    const char* what;
    Bytes file;
  };
  const Case cases[] = {
      {"colour, alpha 8 as PNG", SmallJng(true, 8, false)},
      {"colour, JPEG alpha", SmallJng(true, 8, true)},
      {"grey, no alpha", SmallJng(false, 0, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes& file = c.file;
    Decoded whole;
    Decode(file, &whole);
    ASSERT_EQ(whole.read, 0u);
    // Below 8 bytes the signature is not there and nothing is read.
    std::vector<uint32_t> statuses = rstest::ExpectCutsReported(kJngIndex, file, 1, 8);
    ASSERT_EQ(statuses.size(), file.size() - 8);
    size_t lastJdatEnd = 0;
    for (auto& s : Spans(file))
      if (s.type == "JDAT") lastJdatEnd = s.end;
    for (size_t cut = lastJdatEnd; cut < file.size(); ++cut) {
      if (StatusFailed(statuses[cut - 8])) continue;
      Decoded d;
      Decode(Bytes(file.begin(), file.begin() + cut), &d);
      EXPECT_EQ(d.Colour(), whole.Colour()) << "cut at " << cut;
    }
  }
}

TEST(JngHostile, AllocationFailureSweep) {
  rstest::SweepAllocationFailures(kJngIndex, SmallJng(true, 8, false));
  rstest::SweepAllocationFailures(kJngIndex, SmallJng(false, 8, true));
  rstest::SweepAllocationFailures(kJngIndex, SmallJng(true, 0, false));
}

namespace {

// Alpha rows whose filtered bytes all lie in the first `cut` bytes.
uint32_t AlphaRowsInPrefix(const Bytes& f, size_t cut, uint32_t w, uint32_t depth) {
  Bytes z;
  for (auto& s : Spans(f))
    if (s.type == "IDAT" && s.data < cut)
      z.insert(z.end(), f.begin() + s.data, f.begin() + std::min(cut, s.end - 4));
  Bytes out(size_t(w) * kH * 2 + kH + 64);
  z_stream zs = {};
  inflateInit(&zs);
  zs.next_in = z.data();
  zs.avail_in = uInt(z.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  inflate(&zs, Z_SYNC_FLUSH);
  size_t n = zs.total_out;
  inflateEnd(&zs);
  return uint32_t(n / ((uint64_t(w) * depth + 7) / 8 + 1));
}

}  // namespace

// Ten files of different kinds, each cut at 20 offsets: every cut file gets
// a warning or an error, never plain success. Where the cut leaves the JPEG
// data whole, the colour is exactly that of the whole file, and alpha rows
// before a cut in the alpha data are those of the whole file.
TEST(JngHostile, CutFilesAreNeverSuccess) {
  Bytes colour = TestPicture(kW, kH, 3), grey = TestPicture(kW, kH, 1);
  Bytes alpha = TestAlpha(kW, kH);
  Bytes cj = MakeJpeg(colour, kW, kH, true), gj = MakeJpeg(grey, kW, kH, false);
  Bytes aj = MakeJpeg(alpha, kW, kH, false);
  auto with = [](std::vector<Chunk> head, const std::vector<Chunk>& more) {
    head.insert(head.end(), more.begin(), more.end());
    head.push_back({"IEND", {}});
    return head;
  };
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    uint32_t alphaDepth;  // PNG alpha depth, 0 for none or JPEG alpha
  };
  std::vector<Case> cases = {
      {"colour", with({{"JHDR", Jhdr(kW, kH, 10)}}, Split("JDAT", cj, 1u << 20)), 0},
      {"grey in 50-byte JDATs", with({{"JHDR", Jhdr(kW, kH, 8)}}, Split("JDAT", gj, 50)), 0},
      {"colour, alpha 8",
       with({{"JHDR", Jhdr(kW, kH, 14, 8, 8)}, {"JDAT", cj}},
            {{"IDAT", MakePngAlpha(alpha, kW, kH, 8)}}),
       8},
      {"colour, alpha 1",
       with({{"JHDR", Jhdr(kW, kH, 14, 8, 1)}, {"JDAT", cj}},
            {{"IDAT", MakePngAlpha(alpha, kW, kH, 1)}}),
       1},
      {"grey, alpha 16 in 40-byte IDATs",
       with({{"JHDR", Jhdr(kW, kH, 12, 8, 16)}, {"JDAT", gj}},
            Split("IDAT", MakePngAlpha(alpha, kW, kH, 16), 40)),
       16},
      {"grey, alpha 2, text after the data",
       with({{"JHDR", Jhdr(kW, kH, 12, 8, 2)},
             {"JDAT", gj},
             {"IDAT", MakePngAlpha(alpha, kW, kH, 2)}},
            {{"tEXt", {'U', 'R', 'L', 0, 'x'}}}),
       2},
      {"colour, JPEG alpha",
       with({{"JHDR", Jhdr(kW, kH, 14, 8, 8, 8)}, {"JDAT", cj}}, Split("JDAA", aj, 64)), 0},
      {"grey, JPEG alpha with gAMA between",
       with({{"JHDR", Jhdr(kW, kH, 12, 8, 8, 8)}, {"JDAT", gj}, {"gAMA", {0, 0, 0xB1, 0x8F}}},
            {{"JDAA", aj}}),
       0},
      {"colour with texts before",
       with({{"JHDR", Jhdr(kW, kH, 10)},
             {"tEXt", {'T', 'i', 't', 'l', 'e', 0, 'a'}},
             {"pHYs", {0, 0, 11, 19, 0, 0, 11, 19, 1}}},
            Split("JDAT", cj, 300)),
       0},
  };
  // Alpha chunks interleaved with the colour chunks.
  {
    std::vector<Chunk> jd = Split("JDAT", cj, 200),
                       id = Split("IDAT", MakePngAlpha(alpha, kW, kH, 4), 30);
    std::vector<Chunk> mixed = {{"JHDR", Jhdr(kW, kH, 14, 8, 4)}};
    for (size_t i = 0; i < std::max(jd.size(), id.size()); ++i) {
      if (i < id.size()) mixed.push_back(id[i]);
      if (i < jd.size()) mixed.push_back(jd[i]);
    }
    cases.push_back({"colour, alpha 4 interleaved", with(mixed, {}), 0});
  }
  ASSERT_EQ(cases.size(), 10u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = BuildJng(c.chunks);
    Decoded whole;
    Decode(f, &whole);
    ASSERT_EQ(whole.read, 0u);
    std::vector<Span> spans = Spans(f);
    size_t lastJdatEnd = 0, lastDataEnd = 0, alphaStart = 0;
    for (auto& s : spans) {
      if (s.type == "JDAT") lastJdatEnd = s.end;
      if (s.type == "JDAT" || s.type == "IDAT" || s.type == "JDAA") lastDataEnd = s.end;
      if (s.type == "IDAT" && !alphaStart) alphaStart = s.data;
    }
    std::vector<size_t> cuts;
    for (size_t k = 1; k <= 16; ++k) cuts.push_back(f.size() * k / 17);
    cuts.insert(cuts.end(), {lastJdatEnd - 6, lastDataEnd - 2, f.size() - 10, f.size() - 1});
    for (size_t cut : cuts) {
      SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << f.size());
      Decoded d;
      Decode(Bytes(f.begin(), f.begin() + cut), &d);
      bool refused = StatusFailed(d.open) || StatusFailed(d.info);
      if (!refused) {
        EXPECT_NE(d.read, 0u);
      }
      if (refused || StatusFailed(d.read)) continue;
      if (cut >= lastJdatEnd) {
        EXPECT_EQ(d.Colour(), whole.Colour());
      }
      if (c.alphaDepth && alphaStart > lastJdatEnd && cut > alphaStart) {
        uint32_t rows = AlphaRowsInPrefix(f, cut, kW, c.alphaDepth);
        uint32_t b = d.page->fb.BitCount() / 8;
        Bytes ours = d.Channel(b - 1), ref = whole.Channel(b - 1);
        EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + size_t(rows) * kW, ours.begin()))
            << rows << " alpha rows before the cut differ";
      }
    }
  }
}
