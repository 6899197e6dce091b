// JBIG2 through the plug-in loaded with dlopen: the identification, single
// and multi-page files in both organisations, page sizes and resolutions,
// pixels against the source images and against jbig2dec's own tool, hostile
// page sizes, cut files and failing allocations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jbig2_fixtures.h"
#include "jbig_util.h"
#include "kit.h"
#include "plugin.h"
#include "properties/properties.h"

namespace jbig2test {
namespace {

using jbigtest::DetectBytes;
using jbigtest::kJbig2;
using jbigtest::OpenStatus;
using rstest::Format;
using rstest::GetFormat;
using rstest::ReadAll;
using rstest::ReadResult;
using rstest::TestPage;

// The identification and the flags byte: shorter files are not detected.
constexpr size_t kIdBytes = 9;

bool PagePixel(TestPage* p, uint32_t x, uint32_t y) { return jbigtest::BitAt(p, x, y); }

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

// ReadAll for pages above the 2^28 pixels TestPage::Allocate takes: every
// page the reader describes gets a frame buffer.
void ReadLarge(const std::vector<uint8_t>& bytes, ReadResult* out) {
  rstest::Context ctx(kJbig2);
  ASSERT_NE(ctx.get(), nullptr);
  const FormatHandlerTable& t = ctx.format().t;
  DSizedMemoryBlock s;
  s.Assign(bytes.data(), bytes.size());
  out->openStatus = t.OpenRead(ctx.get(), &s, &out->pageCount);
  std::vector<PageInfo*> targets;
  for (uint32_t i = 0; i < out->pageCount && out->openStatus == 0; ++i) {
    auto* p = new TestPage;
    out->pages.push_back(p);
    out->infoStatus.push_back(t.GetPageInfo(ctx.get(), i, &s, &p->info));
    if (out->infoStatus.back() == 0 &&
        p->fb.Create(uint32_t(p->info.header.biWidth), uint32_t(p->info.header.biHeight), 1) == 0)
      p->info.frameBuffer = &p->fb;
    targets.push_back(&p->info);
  }
  if (!targets.empty())
    out->readStatus.assign(targets.size(), t.ReadPages(ctx.get(), uint32_t(targets.size()), &s,
                                                       targets.data(), nullptr, nullptr));
}

// A context of the format with a stream over bytes.
struct Open {
  rstest::Context ctx{kJbig2};
  DSizedMemoryBlock s;
  const FormatHandlerTable& t = ctx.format().t;
  explicit Open(const std::vector<uint8_t>& bytes) { s.Assign(bytes.data(), bytes.size()); }
  uint32_t OpenRead(uint32_t* pages) { return t.OpenRead(ctx.get(), &s, pages); }
  uint32_t Info(uint32_t page, TestPage* p) { return t.GetPageInfo(ctx.get(), page, &s, &p->info); }
  uint32_t Read(uint32_t count, PageInfo** targets) {
    return t.ReadPages(ctx.get(), count, &s, targets, nullptr, nullptr);
  }
};

TEST(Jbig2Read, SlotsAndDescriptor) {
  Format f = GetFormat(kJbig2);
  ASSERT_NE(f.t.Detect, nullptr);
  EXPECT_NE(f.t.ReadPages, nullptr);
  EXPECT_EQ(f.t.ReadPage, nullptr);
  EXPECT_NE(f.t.PrepareWrite, nullptr);
  EXPECT_NE(f.t.WritePage, nullptr);
  EXPECT_EQ(f.t.InsertPages, nullptr);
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
  for (const Case& c : cases) EXPECT_EQ(DetectBytes(kJbig2, c.bytes), c.want) << c.name;
  // Detected, but nothing decodable follows.
  EXPECT_EQ(OpenStatus(kJbig2, withFlags), uint32_t(FMT_E_CORRUPT));
  EXPECT_EQ(OpenStatus(kJbig2, wrongLast), uint32_t(FMT_E_BADHEADER));
  EXPECT_EQ(OpenStatus(kJbig2, id), uint32_t(FMT_E_BADHEADER));
}

TEST(Jbig2Read, SinglePagesInBothOrganisations) {
  const Bitmap images[] = {MakeBitmap(37, 23, Rings), MakeBitmap(10, 5, Checks),
                           MakeBitmap(1, 1, [](uint32_t, uint32_t) { return true; }),
                           MakeBitmap(64, 3, Checks)};
  for (bool sequential : {true, false})
    for (const Bitmap& img : images) {
      SCOPED_TRACE(std::to_string(img.width) + "x" + std::to_string(img.height) +
                   (sequential ? " sequential" : " random access"));
      PagePlan pagePlan;
      pagePlan.image = img;
      ReadResult r;
      ReadAll(kJbig2, MakeFile({pagePlan}, sequential), &r);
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

TEST(Jbig2Read, HostHeightOfTheMostNegativeValue) {
  // A host header whose height is INT32_MIN (a top-down page of a size no
  // 32-bit height holds) over a frame buffer of the page's size: the page's
  // rows are written, with no overflow taking the height's size.
  const Bitmap img = MakeBitmap(37, 23, Rings);
  PagePlan pagePlan;
  pagePlan.image = img;
  Open o(MakeFile({pagePlan}, true));
  uint32_t pages = 0;
  ASSERT_EQ(o.OpenRead(&pages), 0u);
  TestPage p;
  ASSERT_EQ(o.Info(0, &p), 0u);
  ASSERT_TRUE(p.Allocate());
  p.info.header.biHeight = INT32_MIN;
  PageInfo* target = &p.info;
  o.Read(1, &target);
  p.info.header.biHeight = int32_t(img.height);
  ExpectPixels(&p, img);
}

TEST(Jbig2Read, MultiPageSizesAndResolutions) {
  std::vector<PagePlan> pagePlans(3);
  pagePlans[0].image = MakeBitmap(40, 30, Rings);
  pagePlans[0].xres = pagePlans[0].yres = 3780;  // 96 dpi
  pagePlans[1].image = MakeBitmap(17, 9, Checks);
  pagePlans[1].xres = 11811;  // 300 dpi
  pagePlans[1].yres = 23622;  // 600 dpi
  pagePlans[2].image = MakeBitmap(12, 40, [](uint32_t, uint32_t) { return false; });
  pagePlans[2].withRegion = false;  // a page with nothing drawn is all white
  const uint32_t dpi[3][2] = {{96, 96}, {300, 600}, {0, 0}};
  for (bool sequential : {true, false}) {
    SCOPED_TRACE(sequential ? "sequential" : "random access");
    ReadResult r;
    ReadAll(kJbig2, MakeFile(pagePlans, sequential), &r);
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
      ExpectPixels(p, pagePlans[i].image);
    }
    // The all-white page arrives as all-1 bytes.
    EXPECT_EQ(r.pages[2]->fb.Row(39)[0], 0xFF);
  }
}

TEST(Jbig2Read, PagesBeyondTheFileAreRefused) {
  PagePlan pagePlan;
  pagePlan.image = MakeBitmap(8, 8, Checks);
  Open o(MakeFile({pagePlan}));
  ASSERT_NE(o.ctx.get(), nullptr);
  // Without OpenRead, there is nothing to decode.
  TestPage page;
  PageInfo* targets[1] = {&page.info};
  EXPECT_EQ(o.Read(1, targets), uint32_t(FMT_E_CORRUPT));
  uint32_t pages = 0;
  ASSERT_EQ(o.OpenRead(&pages), 0u);
  EXPECT_EQ(pages, 1u);
  TestPage info;
  EXPECT_EQ(o.Info(1, &info), uint32_t(FMT_E_BADPAGE));
  EXPECT_EQ(o.Info(0, &info), 0u);
}

// Pages whose rows would take more than 80 MiB: the page alone is refused,
// with FMT_E_TOOLARGE, before anything is allocated for it.
TEST(Jbig2Read, HugePagesWithTinyDataAreRefusedBeforeAllocating) {
  const uint32_t sizes[][2] = {
      {0x7FFFFFFF, 0x7FFFFFFF}, {100000, 100000}, {0xFFFFFFFF, 1}, {1, 0xFFFFFFFE}, {163848, 4096}};
  for (const auto& sz : sizes) {
    SCOPED_TRACE(std::to_string(sz[0]) + "x" + std::to_string(sz[1]));
    PagePlan pagePlan;
    pagePlan.image = MakeBitmap(4, 4, Checks);
    pagePlan.pageWidth = sz[0];
    pagePlan.pageHeight = sz[1];
    const std::vector<uint8_t> file = MakeFile({pagePlan});
    const size_t before = MKLiveBlocks();
    {
      Open o(file);
      uint32_t pages = 0;
      EXPECT_EQ(o.OpenRead(&pages), 0u);
      EXPECT_EQ(pages, 1u);
      TestPage info;
      EXPECT_EQ(o.Info(0, &info), uint32_t(FMT_E_TOOLARGE));
      PageInfo* targets[1] = {&info.info};
      EXPECT_EQ(o.Read(1, targets), uint32_t(FMT_E_CORRUPT));
    }
    EXPECT_EQ(MKLiveBlocks(), before);
  }
}

TEST(Jbig2Read, RegionsLargerThanTheirPageAreRefused) {
  // A 67-million-pixel-wide region on a 37x23 page, with a few bytes of
  // data: the decoder would spend seconds on pixels that are cut off.
  PagePlan pagePlan;
  pagePlan.image = MakeBitmap(37, 23, Rings);
  std::vector<Segment> segs = PageSegments({pagePlan});
  for (int field : {0, 4}) {
    std::vector<Segment> bad = segs;
    bad[1].data[size_t(field)] = 0x04;
    EXPECT_EQ(OpenStatus(kJbig2, Assemble(bad, 1, true)), uint32_t(FMT_E_CORRUPT)) << field;
  }
}

TEST(Jbig2Read, DamagedRegionsNeverChangeThePageSize) {
  PagePlan pagePlan;
  pagePlan.image = MakeBitmap(24, 16, Rings);
  const std::vector<Segment> segs = PageSegments({pagePlan});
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

// A file of many one-pixel pages: the pages are counted by walking the
// segment headers, with no decoding, in time proportional to the file (this
// took seconds at 100000 pages when every page went through one decoder
// first).
TEST(Jbig2Read, ManyPagesAreCountedBeforeAnyDecoding) {
  constexpr uint32_t kPages = 100000;
  std::vector<Segment> segs;
  uint32_t n = 0;
  for (uint32_t page = 1; page <= kPages; ++page) {
    segs.push_back({n++, 48, page, PageInfoData(1, 1, 0, 0), 19});
    // Page k is black when k is a multiple of 7.
    if (page % 7 == 0) {
      std::vector<uint8_t> region = RegionData(MakeBitmap(1, 1, Checks));
      segs.push_back({n++, 38, page, region, uint32_t(region.size())});
    }
    segs.push_back({n++, 49, page, {}, 0});
  }
  segs.push_back({n, 51, 0, {}, 0});
  Open o(Assemble(segs, kPages, true));
  uint32_t pages = 0;
  ASSERT_EQ(o.OpenRead(&pages), 0u);
  EXPECT_EQ(pages, kPages);
  TestPage last;
  EXPECT_EQ(o.Info(kPages - 1, &last), 0u);
  EXPECT_EQ(last.info.header.biWidth, 1);
  // The host reads the first few pages only.
  TestPage page[8];
  PageInfo* targets[8];
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(o.Info(uint32_t(i), &page[i]), 0u);
    ASSERT_TRUE(page[i].Allocate());
    targets[i] = &page[i].info;
  }
  EXPECT_EQ(o.Read(8, targets), 0u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(PagePixel(&page[i], 0, 0), (i + 1) % 7 != 0) << i;
}

// Each page is decoded apart: a page whose region fails to decode leaves
// the pages after it alone (one decoder for the whole file gave up at the
// first damaged segment).
TEST(Jbig2Read, ADamagedPageDoesNotStopTheNextOnes) {
  std::vector<PagePlan> pagePlans(3);
  pagePlans[0].image = MakeBitmap(20, 10, Rings);
  pagePlans[1].image = MakeBitmap(16, 8, Checks);
  pagePlans[2].image = MakeBitmap(30, 12, Rings);
  for (bool sequential : {true, false}) {
    SCOPED_TRACE(sequential ? "sequential" : "random access");
    std::vector<Segment> segs = PageSegments(pagePlans);
    // Page 2's region: the coded data is gone, the decoder runs out.
    Segment& region = segs[4];
    ASSERT_EQ(region.type, 38);
    region.data.resize(26);
    region.lengthField = 26;
    ReadResult r;
    ReadAll(kJbig2, Assemble(segs, 3, sequential), &r);
    ASSERT_EQ(r.openStatus, 0u);
    ASSERT_EQ(r.pageCount, 3u);
    ASSERT_EQ(r.readStatus[0], 0u);
    ExpectPixels(r.pages[0], pagePlans[0].image);
    ExpectPixels(r.pages[2], pagePlans[2].image);
  }
}

// Hostile files: sizes and counts a few bytes ask for and that would cost
// the decoder seconds and hundreds of megabytes. Each gets a clear status
// from OpenRead (or, for a page too large or whose height only decoding
// tells, from GetPageInfo) instead.
TEST(Jbig2Read, HostileSizesAndCountsAreRefused) {
  auto pageInfo = [](uint32_t w, uint32_t h, uint16_t striping) {
    std::vector<uint8_t> d = PageInfoData(w, h, 0, 0);
    d[17] = uint8_t(striping >> 8);
    d[18] = uint8_t(striping);
    return d;
  };
  auto regionInfo = [](uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
    std::vector<uint8_t> d;
    for (uint32_t v : {w, h, x, y}) Put32(&d, v);
    d.push_back(0);
    return d;
  };
  // An immediate generic region whose coded data is only the end marker:
  // the decoder goes on reading 1 bits for every pixel.
  auto emptyGeneric = [&](uint32_t w, uint32_t h, uint32_t x, uint32_t y) {
    std::vector<uint8_t> d = regionInfo(w, h, x, y);
    d.insert(d.end(),
             {0x00, 0x03, 0xFF, 0xFD, 0xFF, 0x02, 0xFE, 0xFE, 0xFE, 0x00, 0x00, 0xFF, 0xAC});
    return d;
  };
  auto file = [](std::vector<std::pair<uint8_t, std::vector<uint8_t>>> body) {
    std::vector<Segment> segs;
    uint32_t n = 0;
    for (auto& [type, data] : body) {
      const uint32_t len = uint32_t(data.size());
      segs.push_back({n++, type, type == 0 || type == 16 ? 0u : 1u, std::move(data), len});
    }
    segs.push_back({n++, 49, 1, {}, 0});
    segs.push_back({n, 51, 0, {}, 0});
    return Assemble(segs, 1, true);
  };
  auto be32 = [](uint32_t v) {
    std::vector<uint8_t> d;
    Put32(&d, v);
    return d;
  };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t openStatus, infoStatus;
  };
  std::vector<Case> cases;
  {
    // Four page-sized regions on the largest page: a gigapixel of work
    // from a hundred bytes.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> body = {{48, pageInfo(16384, 16384, 0)}};
    for (int i = 0; i < 4; ++i) body.push_back({38, emptyGeneric(16384, 16384, 0, 0)});
    cases.push_back({"page-sized regions", file(body), FMT_E_CORRUPT, 0});
  }
  // A symbol dictionary announcing 2^28 new symbols, and a text region of
  // 2^31 symbol instances.
  cases.push_back(
      {"symbol count",
       file({{0, cat(cat({0x00, 0x00, 3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE}, be32(1 << 20)),
                     cat(be32(1 << 28), {0x00, 0x00, 0xFF, 0xAC}))},
             {48, pageInfo(64, 64, 0)}}),
       FMT_E_CORRUPT, 0});
  cases.push_back({"text instances",
                   file({{48, pageInfo(64, 64, 0)},
                         {6, cat(cat(regionInfo(64, 64, 0, 0), {0x00, 0x00}),
                                 cat(be32(0x80000000u), {0x00, 0x00, 0xFF, 0xAC}))}}),
                   FMT_E_CORRUPT, 0});
  // A halftone grid of 2^32 cells on a small region, and a pattern
  // dictionary of 2^24 patterns of 255 x 255 pixels.
  cases.push_back(
      {"halftone grid",
       file({{48, pageInfo(64, 64, 0)},
             {22, cat(cat(regionInfo(64, 64, 0, 0), {0x00}),
                      cat(cat(be32(0x10000), be32(0x10000)), std::vector<uint8_t>(12, 0)))}}),
       FMT_E_CORRUPT, 0});
  cases.push_back(
      {"pattern dictionary",
       file({{16, cat({0x00, 0xFF, 0xFF}, cat(be32(0xFFFFFF), {0x00, 0x00, 0xFF, 0xAC}))},
             {48, pageInfo(64, 64, 0)}}),
       FMT_E_CORRUPT, 0});
  // A region taller than the stripe of a page whose height the stripes set.
  cases.push_back(
      {"region taller than its stripe",
       file({{48, pageInfo(64, 0xFFFFFFFF, 0x8000 | 16)}, {38, emptyGeneric(64, 17, 0, 0)}}),
       FMT_E_CORRUPT, 0});
  // Unknown height without striping: the decoder assumes stripes of 32767
  // rows, half a gigabyte at this width.
  cases.push_back({"unknown height, not striped", file({{48, pageInfo(130559, 0xFFFFFFFF, 0)}}), 0,
                   FMT_E_TOOLARGE});
  {
    // Unknown height: stripes of 32767 rows of 1 KiB (32 MiB), each with a
    // thin region, grow the page past what one page may take.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> body = {
        {48, pageInfo(8192, 0xFFFFFFFF, 0x8000 | 0x7FFF)}};
    for (uint32_t stripe = 0; stripe < 5; ++stripe) {
      body.push_back({38, emptyGeneric(1, 0x7FFF, 0, stripe * 0x7FFF)});
      body.push_back({50, be32((stripe + 1) * 0x7FFF - 1)});
    }
    cases.push_back({"page grown by its stripes", file(body), 0, FMT_E_TOOLARGE});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open o(c.bytes);
    uint32_t pages = 0;
    EXPECT_EQ(o.OpenRead(&pages), c.openStatus);
    if (c.openStatus == 0) {
      TestPage p;
      EXPECT_EQ(o.Info(0, &p), c.infoStatus);
    }
  }
}

// A page too large for the decoder (40000 x 40000, 200 MB, with a
// page-sized region of two bytes) is refused alone, with FMT_E_TOOLARGE,
// before or after a small page, which is read; its region costs no work.
// (The whole file was refused, FMT_E_CORRUPT.) A page of unknown height
// that its stripes grow to 64 MiB is read whole.
TEST(Jbig2Read, APageTooLargeIsRefusedAlone) {
  const Bitmap small = MakeBitmap(37, 23, Rings);
  for (uint32_t big : {0u, 1u}) {
    SCOPED_TRACE(big);
    std::vector<PagePlan> plans(2);
    plans[0].image = plans[1].image = small;
    plans[big].pageWidth = plans[big].pageHeight = 40000;
    std::vector<Segment> segs = PageSegments(plans);
    Segment& region = segs[big * 3 + 1];
    ASSERT_EQ(region.type, 38);
    region.data = CodedRegionData(40000, 40000, 0, 0, {0xFF, 0xAC});
    region.lengthField = uint32_t(region.data.size());
    ReadResult r;
    ReadAll(kJbig2, Assemble(segs, 2, true), &r);
    ASSERT_EQ(r.openStatus, 0u);
    ASSERT_EQ(r.pageCount, 2u);
    EXPECT_EQ(r.infoStatus[big], uint32_t(FMT_E_TOOLARGE));
    ASSERT_EQ(r.infoStatus[1 - big], 0u);
    ASSERT_EQ(r.readStatus[1 - big], 0u);
    ExpectPixels(r.pages[1 - big], small);
  }

  // Unknown height, stripes of 32767 rows of 1 KiB, a small region at the
  // foot of each (the last region sets the height).
  const Bitmap mark = MakeBitmap(16, 8, Checks);
  std::vector<Segment> segs;
  uint32_t n = 0;
  std::vector<uint8_t> info = PageInfoData(8192, 0xFFFFFFFF, 0, 0);
  info[17] = 0xFF;  // striped, 32767 rows
  info[18] = 0xFF;
  segs.push_back({n++, 48, 1, info, 19});
  for (uint32_t stripe = 0; stripe < 2; ++stripe) {
    std::vector<uint8_t> region = RegionData(mark, 100, stripe * 0x7FFF + 0x7FFF - 8);
    segs.push_back({n++, 38, 1, region, uint32_t(region.size())});
    std::vector<uint8_t> end;
    Put32(&end, (stripe + 1) * 0x7FFF - 1);
    segs.push_back({n++, 50, 1, end, 4});
  }
  segs.push_back({n++, 49, 1, {}, 0});
  segs.push_back({n, 51, 0, {}, 0});
  ReadResult r;
  ReadLarge(Assemble(segs, 1, true), &r);
  ASSERT_EQ(r.openStatus, 0u);
  ASSERT_EQ(r.infoStatus.at(0), 0u);
  ASSERT_EQ(r.readStatus.at(0), 0u);
  TestPage* page = r.pages[0];
  ASSERT_EQ(page->info.header.biWidth, 8192);
  ASSERT_EQ(page->info.header.biHeight, 2 * 0x7FFF);
  int wrong = 0;
  for (uint32_t stripe = 0; stripe < 2; ++stripe)
    for (uint32_t y = 0; y < mark.height; ++y)
      for (uint32_t x = 0; x < mark.width; ++x)
        wrong += PagePixel(page, 100 + x, stripe * 0x7FFF + 0x7FFF - 8 + y) == mark.At(x, y);
  EXPECT_EQ(wrong, 0);
  EXPECT_TRUE(PagePixel(page, 0, 2 * 0x7FFF - 1));
  EXPECT_TRUE(PagePixel(page, 99, 0x7FFF - 1));
}

// Every cut of a two-page file, at every byte, in both organisations: the
// cut is reported (refused by OpenRead, or read with a failure or a
// warning, never plain success), and a warning delivers each page whose
// bytes all lie before the cut as the whole file has it, and the page that
// was cut at the size the whole file gives it. (Its region, cut inside the
// coded data, may be drawn from the data there is: the rows beyond are the
// decoder's guess.)
TEST(Jbig2Read, TruncationSweep) {
  std::vector<PagePlan> pagePlans(2);
  pagePlans[0].image = MakeBitmap(30, 20, Rings);
  pagePlans[1].image = MakeBitmap(9, 7, Checks);
  for (bool sequential : {true, false}) {
    SCOPED_TRACE(sequential ? "sequential" : "random access");
    std::vector<size_t> pageEnds;
    const std::vector<uint8_t> bytes =
        Assemble(PageSegments(pagePlans), pagePlans.size(), sequential, &pageEnds);
    rstest::ExpectCutsReported(kJbig2, bytes, 1, kIdBytes);
    ReadResult whole;
    ReadAll(kJbig2, bytes, &whole);
    ASSERT_EQ(whole.openStatus, 0u);
    ASSERT_EQ(whole.pages.size(), pagePlans.size());
    ASSERT_EQ(whole.readStatus.at(0), 0u);
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
      ReadResult r;
      ReadAll(kJbig2, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)), &r);
      if (cut < kIdBytes) {
        EXPECT_EQ(r.openStatus, uint32_t(FMT_E_BADHEADER));
      }
      if (StatusFailed(r.openStatus) || r.readStatus.empty() || StatusFailed(r.readStatus[0]))
        continue;
      EXPECT_EQ(r.readStatus[0], uint32_t(FMT_W_TRUNCATED));
      for (size_t i = 0; i < r.pages.size() && i < whole.pages.size(); ++i) {
        TestPage* got = r.pages[i];
        TestPage* want = whole.pages[i];
        if (!got->info.frameBuffer) continue;  // not described: not read
        SCOPED_TRACE("page " + std::to_string(i));
        ASSERT_EQ(got->info.header.biWidth, want->info.header.biWidth);
        ASSERT_EQ(got->info.header.biHeight, want->info.header.biHeight);
        if (cut < pageEnds[i]) continue;
        const size_t rowBytes = (size_t(want->info.header.biWidth) + 7) / 8;
        for (uint32_t y = 0; y < uint32_t(want->info.header.biHeight); ++y)
          ASSERT_EQ(std::memcmp(got->fb.Row(y), want->fb.Row(y), rowBytes), 0)
              << "row " << y << " of a page before the cut";
      }
    }
  }
}

// Ten files of different shapes, each cut at twenty places: a cut file is
// never reported as plain success. Either nothing could be read (an
// error), or FMT_W_TRUNCATED with every page that lies wholly before the cut
// delivered exactly.
TEST(Jbig2Read, CutFilesWarnAndKeepThePagesBeforeTheCut) {
  struct Sample {
    std::string name;
    std::vector<uint8_t> bytes;
    std::vector<size_t> pageEnds;
    std::vector<Bitmap> images;
    // From this size on the first rows of page 0 are drawn, even while the
    // page is cut.
    size_t topEnd = SIZE_MAX;
    uint32_t topRows = 0;
  };
  std::vector<Sample> samples;
  auto fromPlans = [&](const std::string& name, const std::vector<PagePlan>& plans, bool sequential,
                       uint8_t moreFlags = 0) {
    Sample smp;
    smp.name = name;
    smp.bytes = Assemble(PageSegments(plans), plans.size(), sequential, &smp.pageEnds, moreFlags);
    for (const PagePlan& p : plans) smp.images.push_back(p.image);
    samples.push_back(smp);
  };
  auto plan = [](const Bitmap& b) {
    PagePlan p;
    p.image = b;
    p.xres = p.yres = 11811;
    return p;
  };
  const Bitmap rings = MakeBitmap(37, 23, Rings);
  const Bitmap checks = MakeBitmap(16, 9, Checks);
  const Bitmap wide = MakeBitmap(300, 5, [](uint32_t x, uint32_t y) { return Rings(x % 40, y); });
  fromPlans("one page", {plan(rings)}, true);
  fromPlans("one page, random access", {plan(rings)}, false);
  fromPlans("three pages", {plan(rings), plan(checks), plan(wide)}, true);
  fromPlans("three pages, random access", {plan(checks), plan(rings), plan(checks)}, false);
  fromPlans("page count left open", {plan(checks), plan(rings)}, true, 0x02);
  fromPlans("wide page", {plan(wide)}, true);
  {
    std::vector<PagePlan> tiny(5);
    for (uint32_t i = 0; i < 5; ++i)
      tiny[i] = plan(MakeBitmap(3 + i, 2 + i, i % 2 ? Checks : Rings));
    fromPlans("five small pages, random access", tiny, false);
  }
  // One page drawn by two regions, a page of unknown height set by two
  // stripes, and a region whose length is found from its end marker.
  const Bitmap tall = MakeBitmap(24, 32, Rings);
  auto custom = [&](const std::string& name, uint32_t height, uint16_t striping, bool stripes,
                    bool unknownLength) {
    std::vector<Segment> segs;
    uint32_t n = 0;
    auto add = [&](uint8_t type, std::vector<uint8_t> data, uint32_t len) {
      segs.push_back({n++, type, 1, std::move(data), len});
    };
    std::vector<uint8_t> info = PageInfoData(24, height, 0, 0);
    info[17] = uint8_t(striping >> 8);
    info[18] = uint8_t(striping);
    add(48, info, 19);
    for (uint32_t half = 0; half < 2; ++half) {
      std::vector<uint8_t> r =
          RegionData(Crop(tall, 0, half * 16, 24, 16), 0, half * 16, unknownLength);
      const uint32_t len = unknownLength ? 0xFFFFFFFFu : uint32_t(r.size());
      add(38, r, len);
      if (stripes) {
        std::vector<uint8_t> end;
        Put32(&end, half * 16 + 15);
        add(50, end, 4);
      }
    }
    add(49, {}, 0);
    segs.push_back({n, 51, 0, {}, 0});
    Sample smp;
    smp.name = name;
    smp.bytes = Assemble(segs, 1, true, &smp.pageEnds);
    // The page information and the first region (and its stripe end).
    smp.topEnd = Assemble({segs.begin(), segs.begin() + (stripes ? 3 : 2)}, 1, true).size();
    smp.topRows = 16;
    smp.images.push_back(tall);
    samples.push_back(smp);
  };
  custom("two regions", 32, 0, false, false);
  custom("unknown height in stripes", 0xFFFFFFFFu, 0x8000 | 16, true, false);
  custom("regions of unknown length", 32, 0, false, true);
  ASSERT_EQ(samples.size(), 10u);

  for (const Sample& smp : samples) {
    // Check the whole file first.
    {
      SCOPED_TRACE(smp.name + " whole");
      ReadResult r;
      ReadAll(kJbig2, smp.bytes, &r);
      ASSERT_EQ(r.openStatus, 0u);
      ASSERT_EQ(r.pageCount, smp.images.size());
      ASSERT_EQ(r.readStatus[0], 0u);
      for (size_t i = 0; i < smp.images.size(); ++i) ExpectPixels(r.pages[i], smp.images[i]);
    }
    for (size_t k = 0; k < 20; ++k) {
      const size_t cut = 1 + k * (smp.bytes.size() - 2) / 19;
      SCOPED_TRACE(smp.name + ", cut at " + std::to_string(cut) + " of " +
                   std::to_string(smp.bytes.size()));
      ASSERT_LT(cut, smp.bytes.size());
      ReadResult r;
      ReadAll(kJbig2, std::vector<uint8_t>(smp.bytes.begin(), smp.bytes.begin() + long(cut)), &r);
      if (StatusFailed(r.openStatus)) continue;  // nothing to read: an error
      ASSERT_FALSE(r.readStatus.empty());
      const uint32_t status = r.readStatus[0];
      EXPECT_NE(status, 0u);
      if (StatusFailed(status)) continue;
      EXPECT_EQ(status, uint32_t(FMT_W_TRUNCATED));
      if (cut >= smp.topEnd) {
        ASSERT_GE(r.pages[0]->info.header.biHeight, int32_t(smp.topRows));
        int wrong = 0;
        for (uint32_t y = 0; y < smp.topRows; ++y)
          for (uint32_t x = 0; x < smp.images[0].width; ++x)
            wrong += PagePixel(r.pages[0], x, y) == smp.images[0].At(x, y);
        EXPECT_EQ(wrong, 0) << "the first region of the cut page";
      }
      for (size_t i = 0; i < smp.images.size(); ++i) {
        if (smp.pageEnds[i] > cut) break;
        SCOPED_TRACE("page " + std::to_string(i));
        ASSERT_LT(i, r.pages.size());
        ExpectPixels(r.pages[i], smp.images[i]);
      }
    }
  }
}

TEST(Jbig2Read, AllocationFailures) {
  PagePlan pagePlan;
  pagePlan.image = MakeBitmap(30, 20, Rings);
  rstest::SweepAllocationFailures(kJbig2, MakeFile({pagePlan}));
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
    PagePlan pagePlan;
    pagePlan.image = img;
    const std::vector<uint8_t> file = MakeFile({pagePlan});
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

// Users' sizes: a page whose rows are wider than 64 KiB (600000 pixels,
// 75000 bytes), drawn at both ends, and a page above 50 megapixels
// (8000 x 7000) drawn by bands, compared byte for byte with jbig2dec's own
// tool. The regions are small so the files are quick to make.
TEST(Jbig2Reference, WideRowsAndLargePages) {
  if (!rstest::HaveTool("jbig2dec")) GTEST_SKIP() << "jbig2dec (the tool) is not installed";
  struct Band {
    uint32_t x, y, w, h;
  };
  struct Big {
    uint32_t width, height;
    std::vector<Band> bands;
  };
  const Big bigs[] = {
      {600000, 20, {{0, 0, 2048, 20}, {300000, 4, 1000, 9}, {600000 - 3000, 0, 3000, 20}}},
      {8000, 7000, {{0, 0, 8000, 40}, {1234, 3500, 4000, 64}, {0, 7000 - 48, 8000, 48}}},
  };
  const std::string dir = rstest::TempDir();
  for (const Big& b : bigs) {
    SCOPED_TRACE(std::to_string(b.width) + "x" + std::to_string(b.height));
    std::vector<Segment> segs;
    uint32_t n = 0;
    segs.push_back({n++, 48, 1, PageInfoData(b.width, b.height, 11811, 11811), 19});
    for (const Band& band : b.bands) {
      const Bitmap img = MakeBitmap(band.w, band.h, [&](uint32_t x, uint32_t y) {
        return Rings((band.x + x) % 40, (band.y + y) % 24) != ((band.x + x) / 64 % 2 == 0);
      });
      std::vector<uint8_t> region = RegionData(img, band.x, band.y);
      segs.push_back({n++, 38, 1, region, uint32_t(region.size())});
    }
    segs.push_back({n++, 49, 1, {}, 0});
    segs.push_back({n, 51, 0, {}, 0});
    const std::vector<uint8_t> file = Assemble(segs, 1, true);
    const std::string in = dir + "/big.jb2", out = dir + "/big.pbm";
    ASSERT_TRUE(rstest::WriteFile(in, file));
    ASSERT_EQ(rstest::Run("jbig2dec -t pbm -o " + out + " " + in), 0);
    const std::vector<uint8_t> pbm = rstest::ReadFile(out);
    const std::string head =
        "P4\n" + std::to_string(b.width) + " " + std::to_string(b.height) + "\n";
    const size_t rowBytes = (b.width + 7) / 8;
    ASSERT_EQ(pbm.size(), head.size() + rowBytes * b.height);
    ASSERT_EQ(std::string(pbm.begin(), pbm.begin() + long(head.size())), head);

    ReadResult r;
    ReadAll(kJbig2, file, &r);
    ASSERT_EQ(r.openStatus, 0u);
    ASSERT_EQ(r.readStatus.at(0), 0u);
    TestPage* page = r.pages[0];
    ASSERT_EQ(uint32_t(page->info.header.biWidth), b.width);
    ASSERT_EQ(uint32_t(page->info.header.biHeight), b.height);
    // Black is a 1 bit in the tool's rows and a 0 bit in the frame buffer.
    uint32_t wrongRows = 0, blackRows = 0;
    for (uint32_t y = 0; y < b.height; ++y) {
      const uint8_t* want = pbm.data() + head.size() + y * rowBytes;
      const uint8_t* got = page->fb.Row(y);
      bool same = true, black = false;
      for (size_t i = 0; i < rowBytes; ++i) {
        same = same && uint8_t(~got[i]) == want[i];
        black = black || want[i] != 0;
      }
      wrongRows += !same;
      blackRows += black;
    }
    EXPECT_EQ(wrongRows, 0u);
    EXPECT_GT(blackRows, 0u);
    // The far end of the wide rows, beyond 64 KiB, holds drawn pixels.
    if (b.width > 524288) {
      int farBlack = 0;
      for (uint32_t y = 0; y < b.height; ++y)
        for (size_t i = 70000; i < rowBytes; ++i) farBlack += page->fb.Row(y)[i] != 0xFF;
      EXPECT_GT(farBlack, 0);
    }
  }
}

// An A0 page at 600 dpi (20000 x 28000 pixels, 70 MB of rows), white but
// for three bands, coded as one page-sized generic region of a few
// kilobytes, then a small page: both decoded and compared with jbig2dec's
// own tool. (Both were refused, FMT_E_CORRUPT, while a page could take only
// 32 MiB and the page's own pixels counted against the work allowed.)
TEST(Jbig2Reference, A0PageAndASmallPage) {
  if (!rstest::HaveTool("jbig2dec")) GTEST_SKIP() << "jbig2dec (the tool) is not installed";
  constexpr uint32_t kWidth = 20000, kHeight = 28000;
  auto pattern = [](uint32_t x, uint32_t y) { return Rings(x % 40, y % 24) != (x / 64 % 2 == 0); };
  const std::vector<Band> bands = {
      {0, 40, pattern}, {14000, 64, pattern}, {kHeight - 30, 30, pattern}};
  const Bitmap small = MakeBitmap(37, 23, Rings);
  std::vector<Segment> segs;
  uint32_t n = 0;
  segs.push_back({n++, 48, 1, PageInfoData(kWidth, kHeight, 23622, 23622), 19});
  std::vector<uint8_t> region =
      CodedRegionData(kWidth, kHeight, 0, 0, EncodeSparseGeneric(kWidth, kHeight, bands));
  segs.push_back({n++, 38, 1, region, uint32_t(region.size())});
  segs.push_back({n++, 49, 1, {}, 0});
  segs.push_back({n++, 48, 2, PageInfoData(small.width, small.height, 0, 0), 19});
  region = RegionData(small);
  segs.push_back({n++, 38, 2, region, uint32_t(region.size())});
  segs.push_back({n++, 49, 2, {}, 0});
  segs.push_back({n, 51, 0, {}, 0});
  const std::vector<uint8_t> file = Assemble(segs, 2, true);
  EXPECT_LT(file.size(), 65536u);

  const std::string dir = rstest::TempDir();
  const std::string in = dir + "/a0.jb2", out = dir + "/a0.pbm";
  ASSERT_TRUE(rstest::WriteFile(in, file));
  ASSERT_EQ(rstest::Run("jbig2dec -t pbm -o " + out + " " + in), 0);
  const std::vector<uint8_t> pbm = rstest::ReadFile(out);
  // The tool writes the pages one after the other: "P4\n<w> <h>\n", then
  // the packed rows, 1 = black.
  size_t at = 0;
  auto expectHead = [&](uint32_t w, uint32_t h) {
    const std::string head = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
    const bool ok =
        pbm.size() - at >= head.size() + (w + 7) / 8 * size_t(h) &&
        std::string(pbm.begin() + long(at), pbm.begin() + long(at + head.size())) == head;
    at += head.size();
    return ok;
  };
  ASSERT_TRUE(expectHead(kWidth, kHeight));
  const size_t bigAt = at;
  at += size_t(kWidth / 8) * kHeight;
  ASSERT_TRUE(expectHead(small.width, small.height));
  const size_t smallAt = at;

  ReadResult r;
  ReadLarge(file, &r);
  ASSERT_EQ(r.openStatus, 0u);
  ASSERT_EQ(r.pageCount, 2u);
  ASSERT_EQ(r.infoStatus[0], 0u);
  ASSERT_EQ(r.readStatus[0], 0u);
  TestPage* page = r.pages[0];
  ASSERT_EQ(uint32_t(page->info.header.biWidth), kWidth);
  ASSERT_EQ(uint32_t(page->info.header.biHeight), kHeight);
  // Black is a 1 bit in the tool's rows and a 0 bit in the frame buffer; the
  // bands hold the pattern, the rest is white.
  uint32_t wrongRows = 0, patternWrong = 0;
  for (uint32_t y = 0; y < kHeight; ++y) {
    const uint8_t* want = pbm.data() + bigAt + size_t(y) * (kWidth / 8);
    const uint8_t* got = page->fb.Row(y);
    bool same = true;
    for (uint32_t i = 0; i < kWidth / 8; ++i) same = same && uint8_t(~got[i]) == want[i];
    wrongRows += !same;
    const Band* band = nullptr;
    for (const Band& b : bands)
      if (y >= b.y && y - b.y < b.h) band = &b;
    for (uint32_t x = 0; x < kWidth; x += band ? 1 : 8) {
      const bool black = (want[x / 8] >> (7 - x % 8)) & 1;
      if (band ? black != band->black(x, y) : want[x / 8] != 0) ++patternWrong;
    }
  }
  EXPECT_EQ(wrongRows, 0u);
  EXPECT_EQ(patternWrong, 0u);
  int wrong = 0;
  for (uint32_t y = 0; y < small.height; ++y)
    for (uint32_t x = 0; x < small.width; ++x) {
      const bool black = (pbm[smallAt + y * ((small.width + 7) / 8) + x / 8] >> (7 - x % 8)) & 1;
      wrong += black != small.At(x, y);
    }
  EXPECT_EQ(wrong, 0);
  ASSERT_EQ(r.readStatus[1], 0u);
  ExpectPixels(r.pages[1], small);
}

}  // namespace
}  // namespace jbig2test
