// Damaged and hostile JNG files: every one gets a status, never a crash, a
// hang or a large allocation; truncation and allocation-failure sweeps.
#include <gtest/gtest.h>

#include "jng_util.h"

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

void PutBe32(Bytes* b, size_t at, uint32_t v) {
  (*b)[at] = uint8_t(v >> 24);
  (*b)[at + 1] = uint8_t(v >> 16);
  (*b)[at + 2] = uint8_t(v >> 8);
  (*b)[at + 3] = uint8_t(v);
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
      PutBe32(&bad, at, len);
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
  // Bytes of the JPEG and alpha data flipped: the reader keeps going and
  // reports nothing worse than the data allows.
  Bytes file = SmallJng(true, 8, false);
  for (size_t i = 60; i < file.size(); i += 7) {
    Bytes bad = file;
    bad[i] ^= 0x5A;
    Decoded d;
    Decode(bad, &d);
  }
}

TEST(JngHostile, TruncationSweep) {
  for (bool jpegAlpha : {false, true}) {
    Bytes file = SmallJng(true, 8, jpegAlpha);
    auto statuses = rstest::SweepTruncations(kJngIndex, file);
    EXPECT_EQ(statuses.size(), file.size());
  }
  rstest::SweepTruncations(kJngIndex, SmallJng(false, 0, false));
}

TEST(JngHostile, AllocationFailureSweep) {
  rstest::SweepAllocationFailures(kJngIndex, SmallJng(true, 8, false));
  rstest::SweepAllocationFailures(kJngIndex, SmallJng(false, 8, true));
  rstest::SweepAllocationFailures(kJngIndex, SmallJng(true, 0, false));
}
