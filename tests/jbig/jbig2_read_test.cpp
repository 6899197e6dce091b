// JBIG2 through the plug-in loaded with dlopen: the identification, single
// and multi-page files in both organisations, page sizes and resolutions,
// pixels against the source images and against jbig2dec's own tool, hostile
// page sizes, cut files and failing allocations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jbig2_fixtures.h"
#include "plugin.h"
#include "properties/properties.h"

namespace jbig2test {
namespace {

using rstest::Format;
using rstest::GetFormat;
using rstest::ReadAll;
using rstest::ReadResult;
using rstest::TestPage;

constexpr uint32_t kJbig2 = 7;

bool PagePixel(TestPage* p, uint32_t x, uint32_t y) {
  const uint8_t* row = p->fb.Row(y);
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// Every pixel of the page matches the image: black (true) is a 0 bit.
void ExpectPixels(TestPage* p, const Bitmap& img) {
  ASSERT_EQ(uint32_t(p->info.header.biWidth), img.width);
  ASSERT_EQ(uint32_t(p->info.header.biHeight), img.height);
  int wrong = 0;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      if (PagePixel(p, x, y) == img.At(x, y)) ++wrong;
  EXPECT_EQ(wrong, 0);
}

uint32_t DetectBytes(const std::vector<uint8_t>& bytes) {
  Format f = GetFormat(kJbig2);
  DSizedMemoryBlock s;
  s.Assign(bytes.data(), bytes.size());
  return f.t.Detect(&s);
}

uint32_t OpenStatus(const std::vector<uint8_t>& bytes, uint32_t* pages = nullptr) {
  Format f = GetFormat(kJbig2);
  DSizedMemoryBlock s;
  s.Assign(bytes.data(), bytes.size());
  void* ctx = nullptr;
  f.t.CreateContext(0, &ctx);
  uint32_t count = 0;
  const uint32_t status = f.t.OpenRead(ctx, &s, &count);
  if (pages) *pages = count;
  f.t.DestroyContext(ctx);
  return status;
}

TEST(Jbig2Read, SlotsAndDescriptor) {
  Format f = GetFormat(kJbig2);
  ASSERT_NE(f.t.Detect, nullptr);
  EXPECT_NE(f.t.ReadPages, nullptr);
  EXPECT_EQ(f.t.ReadPage, nullptr);
  EXPECT_EQ(f.t.PrepareWrite, nullptr);
  EXPECT_EQ(f.t.WritePage, nullptr);
}

TEST(Jbig2Read, DetectsTheIdentificationAndRefusesOthers) {
  const std::vector<uint8_t> id = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t want;
  };
  std::vector<uint8_t> withFlags = id;
  withFlags.push_back(0x01);
  std::vector<uint8_t> wrongLast = withFlags;
  wrongLast[7] = 0x0B;
  std::vector<uint8_t> wrongFirst = withFlags;
  wrongFirst[0] = 0x8A;  // the JBIG-like first byte of other formats
  const Case cases[] = {
      {"identification and flags", withFlags, DETECT_MATCH},
      {"identification only", id, DETECT_NOMATCH},
      {"empty", {}, DETECT_NOMATCH},
      {"last byte wrong", wrongLast, DETECT_NOMATCH},
      {"first byte wrong", wrongFirst, DETECT_NOMATCH},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectBytes(c.bytes), c.want) << c.name;
  // Detected, but nothing decodable follows.
  EXPECT_EQ(OpenStatus(withFlags), uint32_t(FMT_E_CORRUPT));
  EXPECT_EQ(OpenStatus(wrongLast), uint32_t(FMT_E_BADHEADER));
  EXPECT_EQ(OpenStatus(id), uint32_t(FMT_E_BADHEADER));
}

TEST(Jbig2Read, SinglePagesInBothOrganisations) {
  const Bitmap images[] = {MakeBitmap(37, 23, Rings), MakeBitmap(10, 5, Checks),
                           MakeBitmap(1, 1, [](uint32_t, uint32_t) { return true; }),
                           MakeBitmap(64, 3, Checks)};
  for (bool sequential : {true, false})
    for (const Bitmap& img : images) {
      SCOPED_TRACE(std::to_string(img.width) + "x" + std::to_string(img.height) +
                   (sequential ? " sequential" : " random access"));
      PageSpec pageSpec;
      pageSpec.image = img;
      ReadResult r;
      ReadAll(kJbig2, MakeFile({pageSpec}, sequential), &r);
      ASSERT_EQ(r.openStatus, 0u);
      ASSERT_EQ(r.pageCount, 1u);
      ASSERT_EQ(r.readStatus.size(), 1u);
      EXPECT_EQ(r.readStatus[0], 0u);
      TestPage* p = r.pages[0];
      EXPECT_EQ(p->info.layout, uint32_t(LAYOUT_MONO1));
      EXPECT_EQ(p->info.header.biBitCount, 1);
      EXPECT_EQ(p->info.header.biClrUsed, 2u);
      EXPECT_EQ(p->info.palette[0].red, 0);
      EXPECT_EQ(p->info.palette[1].red, 255);
      ExpectPixels(p, img);
    }
}

TEST(Jbig2Read, MultiPageSizesAndResolutions) {
  std::vector<PageSpec> pageSpecs(3);
  pageSpecs[0].image = MakeBitmap(40, 30, Rings);
  pageSpecs[0].xres = pageSpecs[0].yres = 3780;  // 96 dpi
  pageSpecs[1].image = MakeBitmap(17, 9, Checks);
  pageSpecs[1].xres = 11811;  // 300 dpi
  pageSpecs[1].yres = 23622;  // 600 dpi
  pageSpecs[2].image = MakeBitmap(12, 40, [](uint32_t, uint32_t) { return false; });
  pageSpecs[2].withRegion = false;  // a page with nothing drawn is all white
  const uint32_t dpi[3][2] = {{96, 96}, {300, 600}, {0, 0}};
  for (bool sequential : {true, false}) {
    SCOPED_TRACE(sequential ? "sequential" : "random access");
    ReadResult r;
    ReadAll(kJbig2, MakeFile(pageSpecs, sequential), &r);
    ASSERT_EQ(r.openStatus, 0u);
    ASSERT_EQ(r.pageCount, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("page " + std::to_string(i));
      EXPECT_EQ(r.infoStatus[i], 0u);
      EXPECT_EQ(r.readStatus[i], 0u);
      TestPage* p = r.pages[i];
      PropertyList* props = &p->props;
      EXPECT_EQ(GetIntProperty(props, PROP_FMT, 0), uint32_t(FMTID_JBG2));
      EXPECT_EQ(GetIntProperty(props, PROP_BPP, 0), 1u);
      EXPECT_EQ(GetIntProperty(props, PROP_GRAY, 0), 1u);
      EXPECT_EQ(GetIntProperty(props, PROP_COMP, 0), 9u);
      EXPECT_EQ(GetIntProperty(props, PROP_DPIX, 77), dpi[i][0]);
      EXPECT_EQ(GetIntProperty(props, PROP_DPIY, 77), dpi[i][1]);
      ExpectPixels(p, pageSpecs[i].image);
    }
    // The all-white page arrives as all-1 bytes.
    EXPECT_EQ(r.pages[2]->fb.Row(39)[0], 0xFF);
  }
}

TEST(Jbig2Read, PagesBeyondTheFileAreRefused) {
  PageSpec pageSpec;
  pageSpec.image = MakeBitmap(8, 8, Checks);
  const std::vector<uint8_t> file = MakeFile({pageSpec});
  Format f = GetFormat(kJbig2);
  DSizedMemoryBlock s;
  s.Assign(file.data(), file.size());
  void* ctx = nullptr;
  f.t.CreateContext(0, &ctx);
  ASSERT_NE(ctx, nullptr);
  // Without OpenRead, there is nothing to decode.
  TestPage page;
  PageInfo* targets[1] = {&page.info};
  EXPECT_EQ(f.t.ReadPages(ctx, 1, &s, targets, nullptr, nullptr), uint32_t(FMT_E_CORRUPT));
  uint32_t pages = 0;
  ASSERT_EQ(f.t.OpenRead(ctx, &s, &pages), 0u);
  EXPECT_EQ(pages, 1u);
  TestPage info;
  EXPECT_EQ(f.t.GetPageInfo(ctx, 1, &s, &info.info), uint32_t(FMT_E_BADPAGE));
  EXPECT_EQ(f.t.GetPageInfo(ctx, 0, &s, &info.info), 0u);
  f.t.DestroyContext(ctx);
}

TEST(Jbig2Read, HugePagesWithTinyDataAreRefusedBeforeAllocating) {
  const uint32_t sizes[][2] = {
      {0x7FFFFFFF, 0x7FFFFFFF}, {100000, 100000}, {0xFFFFFFFF, 1}, {1, 0xFFFFFFFE}, {16392, 16384}};
  for (const auto& sz : sizes) {
    SCOPED_TRACE(std::to_string(sz[0]) + "x" + std::to_string(sz[1]));
    PageSpec pageSpec;
    pageSpec.image = MakeBitmap(4, 4, Checks);
    pageSpec.pageWidth = sz[0];
    pageSpec.pageHeight = sz[1];
    const size_t before = MKLiveBlocks();
    EXPECT_EQ(OpenStatus(MakeFile({pageSpec})), uint32_t(FMT_E_CORRUPT));
    EXPECT_EQ(MKLiveBlocks(), before);
  }
}

TEST(Jbig2Read, RegionsLargerThanTheirPageAreRefused) {
  // A 67-million-pixel-wide region on a 37x23 page, with a few bytes of
  // data: the decoder would spend seconds on pixels that are cut off.
  PageSpec pageSpec;
  pageSpec.image = MakeBitmap(37, 23, Rings);
  std::vector<Segment> segs = PageSegments({pageSpec});
  for (int field : {0, 4}) {
    std::vector<Segment> bad = segs;
    bad[1].data[size_t(field)] = 0x04;
    EXPECT_EQ(OpenStatus(Assemble(bad, 1, true)), uint32_t(FMT_E_CORRUPT)) << field;
  }
}

TEST(Jbig2Read, DamagedRegionsNeverChangeThePageSize) {
  PageSpec pageSpec;
  pageSpec.image = MakeBitmap(24, 16, Rings);
  const std::vector<Segment> segs = PageSegments({pageSpec});
  // A region whose length runs past the end of the file, one of length 0
  // and one cut inside its header: either a failure, or the page as its
  // page-information segment describes it.
  for (uint32_t len : {0xFFFFFF00u, 0u, 3u}) {
    SCOPED_TRACE(len);
    std::vector<Segment> bad = segs;
    bad[1].lengthField = len;
    if (len < bad[1].data.size()) bad[1].data.resize(len);
    ReadResult r;
    ReadAll(kJbig2, Assemble(bad, 1, true), &r);
    if (r.openStatus != 0 || r.readStatus.empty() || r.readStatus[0] != 0) continue;
    EXPECT_EQ(r.pages[0]->info.header.biWidth, 24);
    EXPECT_EQ(r.pages[0]->info.header.biHeight, 16);
  }
}

TEST(Jbig2Read, TruncationSweep) {
  std::vector<PageSpec> pageSpecs(2);
  pageSpecs[0].image = MakeBitmap(30, 20, Rings);
  pageSpecs[1].image = MakeBitmap(9, 7, Checks);
  for (bool sequential : {true, false})
    rstest::SweepTruncations(kJbig2, MakeFile(pageSpecs, sequential));
}

TEST(Jbig2Read, AllocationFailures) {
  PageSpec pageSpec;
  pageSpec.image = MakeBitmap(30, 20, Rings);
  rstest::SweepAllocationFailures(kJbig2, MakeFile({pageSpec}));
}

// Pixels against jbig2dec's own tool.
TEST(Jbig2Reference, MatchesJbig2decTool) {
  if (!rstest::HaveTool("jbig2dec")) GTEST_SKIP() << "jbig2dec (the tool) is not installed";
  const Bitmap images[] = {MakeBitmap(37, 23, Rings), MakeBitmap(10, 5, Checks),
                           MakeBitmap(100, 61, [](uint32_t x, uint32_t y) {
                             return Rings(x % 41, y % 25) != Checks(x, y);
                           })};
  const std::string dir = rstest::TempDir();
  int n = 0;
  for (const Bitmap& img : images) {
    SCOPED_TRACE(std::to_string(img.width) + "x" + std::to_string(img.height));
    PageSpec pageSpec;
    pageSpec.image = img;
    const std::vector<uint8_t> file = MakeFile({pageSpec});
    const std::string in = dir + "/ref" + std::to_string(n) + ".jb2";
    const std::string out = dir + "/ref" + std::to_string(n++) + ".pbm";
    ASSERT_TRUE(rstest::WriteFile(in, file));
    ASSERT_EQ(rstest::Run("jbig2dec -t pbm -o " + out + " " + in), 0);
    const std::vector<uint8_t> pbm = rstest::ReadFile(out);
    // "P4\n<w> <h>\n" then packed rows, 1 = black.
    const std::string head =
        "P4\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n";
    ASSERT_GE(pbm.size(), head.size());
    ASSERT_EQ(std::string(pbm.begin(), pbm.begin() + long(head.size())), head);
    const size_t rowBytes = (img.width + 7) / 8;
    ASSERT_EQ(pbm.size(), head.size() + rowBytes * img.height);

    ReadResult r;
    ReadAll(kJbig2, file, &r);
    ASSERT_EQ(r.openStatus, 0u);
    ASSERT_EQ(r.readStatus.size(), 1u);
    ASSERT_EQ(r.readStatus[0], 0u);
    int wrong = 0;
    for (uint32_t y = 0; y < img.height; ++y)
      for (uint32_t x = 0; x < img.width; ++x) {
        const bool black = (pbm[head.size() + y * rowBytes + x / 8] >> (7 - x % 8)) & 1;
        if (black == PagePixel(r.pages[0], x, y)) ++wrong;
        if (black != img.At(x, y)) ++wrong;
      }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace jbig2test
