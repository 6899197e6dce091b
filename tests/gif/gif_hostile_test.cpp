// Hostile and damaged files: bounded time and memory, clear statuses, and
// sweeps over truncations and allocation failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "driver.h"
#include "gif_util.h"

using namespace giftest;

namespace {

DriveResult Drive(const std::vector<uint8_t>& b) {
  DriveLimits limits;
  return DriveRead(rstest::LoadPlugin().getDllInfo, int(kGifIndex), b.data(), b.size(), limits);
}

TEST(GifHostile, HugeScreenWithTinyData) {
  {
    // Declared 65535 x 65535; the page is only as large as its image.
    GifBuilder g;
    g.Header(0xFFFF, 0xFFFF, 0x80).Table(2).LiteralImage(0, 0, 2, 2, {1, 0, 0, 1}).Trailer();
    Read r;
    ReadGif(g.b, &r);
    ASSERT_EQ(r.pageCount, 1u);
    EXPECT_EQ(r.Width(), 2u);
    EXPECT_EQ(r.Height(), 2u);
    EXPECT_EQ(r.read, 0u);
  }
  {
    // An image of 65535 x 65535 with a few bytes of data: the host refuses
    // the page; the reader allocates nothing of that size itself.
    GifBuilder g;
    g.Header(0xFFFF, 0xFFFF, 0x80).Table(2).Image(0, 0, 0xFFFF, 0xFFFF, 0, 2, {1, 4, 0});
    DriveResult d = Drive(g.Trailer().b);
    EXPECT_TRUE(d.detected);
    EXPECT_EQ(d.pages, 1u);
  }
}

TEST(GifHostile, EndlessBlocksAndStreams) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t pages;
  };
  std::vector<Case> cases;
  {
    GifBuilder g;
    g.Header(1, 1, 0x80).Table(2);
    for (int i = 0; i < 200000; ++i) g.Control(2, 5, 1);
    for (int i = 0; i < 50000; ++i) g.Raw({0x21, 0x77, 3, 1, 2, 3, 2, 4, 5, 0});
    // No image: the global table gives the one page.
    cases.push_back({"endless extension blocks", g.Trailer().b, 1});
  }
  {
    GifBuilder g;
    g.Header(1, 1, 0x80).Table(2);
    for (int i = 0; i < 100000; ++i) g.Comment({"comment text that goes on"});
    g.LiteralImage(0, 0, 1, 1, {1}).Trailer();
    cases.push_back({"endless comments", g.b, 1});
  }
  {
    // A 4 x 4 image whose codes never reach an end code.
    CodePacker p(2);
    p.Clear();
    for (int i = 0; i < 1000000; ++i) p.Put(uint32_t(i & 3));
    GifBuilder g;
    g.Header(4, 4, 0x80 | 1).Table(4).Image(0, 0, 4, 4, 0, 2, p.Blocks(255, false));
    cases.push_back({"code stream that never ends", g.b, 1});
  }
  {
    GifBuilder g;
    g.Header(1, 1, 0x80).Table(2);
    g.Raw(std::vector<uint8_t>(1 << 20, 0));
    g.LiteralImage(0, 0, 1, 1, {1});
    cases.push_back({"a megabyte of zero bytes", g.b, 1});
  }
  {
    GifBuilder g;
    g.Header(1, 1, 0x80).Table(2);
    for (int i = 0; i < 50000; ++i) g.LiteralImage(0, 0, 1, 1, {uint8_t(i & 1)});
    cases.push_back({"fifty thousand frames", g.b, 50000});
  }
  for (const auto& c : cases) {
    DriveResult d = Drive(c.bytes);
    EXPECT_TRUE(d.detected) << c.name;
    EXPECT_EQ(d.pages, c.pages) << c.name;
    EXPECT_FALSE(StatusFailed(d.status)) << c.name << " " << std::hex << d.status;
  }
}

TEST(GifHostile, DamagedStructures) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t open;
  };
  std::vector<uint8_t> sig = {'G', 'I', 'F', '8', '9', 'a'};
  auto with = [&](std::vector<uint8_t> tail) {
    std::vector<uint8_t> b = sig;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Case cases[] = {
      {"signature only", sig, IO_E_ENDOFDATA},
      {"short screen descriptor", with({1, 0, 1}), IO_E_ENDOFDATA},
      {"global table cut", with({1, 0, 1, 0, 0x87, 0, 0, 1, 2, 3}), IO_E_ENDOFDATA},
      {"no trailer, no image", with({1, 0, 1, 0, 0, 0, 0}), IO_E_ENDOFDATA},
      {"descriptor cut", with({1, 0, 1, 0, 0, 0, 0, 0x2C, 0, 0}), IO_E_ENDOFDATA},
  };
  for (const auto& c : cases) {
    Read r;
    ReadGif(c.bytes, &r);
    EXPECT_EQ(r.open, c.open) << c.name;
    EXPECT_EQ(r.pageCount, 0u) << c.name;
  }
  // An image whose local colour table is cut short is no page: nothing of
  // it can be shown, and with no page before it the open fails.
  GifBuilder g;
  g.Header(2, 1, 0).Image(0, 0, 2, 1, 0x87, 8, LiteralData(8, {1, 2}));
  std::vector<uint8_t> b(g.b.begin(), g.b.begin() + 13 + 10 + 300);
  Read r;
  ReadGif(b, &r);
  EXPECT_EQ(r.open, IO_E_ENDOFDATA);
  EXPECT_EQ(r.pageCount, 0u);
}

std::vector<std::vector<uint8_t>> Fixtures() {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& e : std::filesystem::directory_iterator(RS_SOURCE_DIR "/fuzz/corpus/gif"))
    out.push_back(rstest::ReadFile(e.path().string()));
  GifBuilder g;
  g.Header(4, 4, 0x80 | 7, 9).Table(256).Comment({"hello"}).Application();
  g.Control(2, 10, 3).LiteralImage(0, 0, 4, 4, Noise(16, 8, 1), 0x40);
  g.Control(3, 10).LiteralImage(1, 1, 2, 2, {1, 2, 3, 4}, 0x81, 2);
  g.LiteralImage(0, 0, 1, 1, {5}).Trailer();
  out.push_back(g.b);
  return out;
}

// Every cut past the signature is reported, and the pages a cut file
// delivers before the one the cut falls in are the whole file's pages
// (where the cut left the page size as it is).
TEST(GifHostile, TruncationSweep) {
  constexpr size_t kSignatureBytes = 6;
  for (const auto& f : Fixtures()) {
    rstest::ExpectCutsReported(int(kGifIndex), f, 1, kSignatureBytes);
    Read whole;
    ReadGif(f, &whole);
    for (size_t cut = kSignatureBytes; cut < f.size(); ++cut) {
      Read r;
      ReadGif(std::vector<uint8_t>(f.begin(), f.begin() + long(cut)), &r);
      if (StatusFailed(r.open)) continue;
      EXPECT_NE(r.read, 0u) << "cut at " << cut << " of " << f.size();
      ASSERT_LE(r.pageCount, whole.pageCount) << cut;
      for (uint32_t i = 0; i + 1 < r.pageCount; ++i) {
        if (r.Width(i) != whole.Width(i) || r.Height(i) != whole.Height(i)) break;
        EXPECT_EQ(r.Rgb(i), whole.Rgb(i)) << "page " << i << ", cut at " << cut;
      }
    }
  }
}

TEST(GifHostile, AllocationFailureSweep) {
  for (const auto& f : Fixtures()) rstest::SweepAllocationFailures(int(kGifIndex), f);
}

TEST(GifHostile, WriterAllocationFailures) {
  Page p;
  p.width = 40;
  p.height = 30;
  p.pixels = Noise(1200, 256, 2);
  for (uint64_t nth = 1; nth < 40; ++nth) {
    int64_t live = MKLiveBlocks();
    MKSetAllocFailure(nth, 0);
    Written w;
    WriteGif({p, p}, &w);
    MKSetAllocFailure(0, 0);
    EXPECT_EQ(MKLiveBlocks(), live) << nth;
    EXPECT_TRUE(w.write == 0 || StatusFailed(w.write)) << nth;
  }
}

}  // namespace

namespace {

// The host driver of the fuzz targets and sweeps decodes pages while they fit
// its budget: ReadPages gets the longest prefix of pages that fits, and the
// rest are counted, not read.
TEST(GifHostile, DriverBudgetTakesAPrefixOfPages) {
  CodePacker p(2);
  p.Clear();
  p.End();
  GifBuilder g;
  g.Header(2048, 2048, 0x80).Table(2);
  for (int i = 0; i < 3; ++i) g.Image(0, 0, 2048, 2048, 0, 2, p.Blocks());
  g.Trailer();
  const uint64_t page = 2048 * 2048;
  struct Case {
    uint64_t maxPixels, maxTotal;
    uint32_t maxPages, read, over;
  } cases[] = {
      {page, 9 * page / 4, 16, 2, 1},  // the third page would pass the total
      {page, 3 * page, 16, 3, 0},      // all fit
      {page - 1, 3 * page, 16, 0, 3},  // each page is too large
      {page, 3 * page, 1, 1, 2},       // one page described, two beyond maxPages
  };
  for (const Case& c : cases) {
    DriveLimits limits;
    limits.maxPixels = c.maxPixels;
    limits.maxTotalPixels = c.maxTotal;
    limits.maxPages = c.maxPages;
    DriveResult d =
        DriveRead(rstest::LoadPlugin().getDllInfo, int(kGifIndex), g.b.data(), g.b.size(), limits);
    EXPECT_EQ(d.pages, 3u);
    EXPECT_EQ(d.pagesRead, c.read) << c.maxTotal << " " << c.maxPages;
    EXPECT_EQ(d.pagesOverLimit, c.over) << c.maxTotal << " " << c.maxPages;
    EXPECT_EQ(d.pixelsRead, c.read * page);
    EXPECT_FALSE(StatusFailed(d.status)) << std::hex << d.status;
  }
}

}  // namespace
