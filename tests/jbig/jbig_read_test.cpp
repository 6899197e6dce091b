// JBIG through the plug-in loaded with dlopen: header checks, page
// description and properties, bi-level, layered, striped and grey images,
// hostile sizes, cut and damaged data, aborts and failing allocations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jbig_fixtures.h"
#include "jbig_util.h"
#include "kit.h"
#include "plugin.h"

namespace jbigtest {
namespace {

using rstest::Format;
using rstest::GetFormat;
using rstest::ReadAll;
using rstest::ReadResult;
using rstest::TestPage;

// A context with a stream over bytes.
struct Open {
  rstest::Context ctx{kJbig};
  DSizedMemoryBlock s;
  const FormatHandlerTable& t = ctx.format().t;
  explicit Open(const std::vector<uint8_t>& bytes) { s.Assign(bytes.data(), bytes.size()); }
  uint32_t OpenRead(uint32_t* pages) { return t.OpenRead(ctx.get(), &s, pages); }
  uint32_t Info(uint32_t page, TestPage* p) { return t.GetPageInfo(ctx.get(), page, &s, &p->info); }
  uint32_t Read(TestPage* p, DCallback* progress = nullptr, uint32_t page = 0) {
    return t.ReadPage(ctx.get(), page, &s, &p->info, &p->ops, progress);
  }
};

// Reads bytes into a small page of the caller's size through the slots,
// whatever size the header announces, so that hostile headers can be fed
// without the host allocating for them.
uint32_t ReadIntoSmallPage(const std::vector<uint8_t>& bytes, uint32_t* openStatus) {
  Open o(bytes);
  uint32_t pages = 0;
  *openStatus = o.OpenRead(&pages);
  TestPage p;
  p.info.layout = LAYOUT_MONO1;
  p.info.header.biWidth = 8;
  p.info.header.biHeight = 8;
  p.info.header.biBitCount = 1;
  EXPECT_TRUE(p.Allocate());
  return o.Read(&p);
}

TEST(JbigHeader, DetectOpenAndPageDescription) {
  struct Case {
    const char* what;
    Header h;
    uint32_t detect, open;
    uint32_t layout = LAYOUT_MONO1, clrUsed = 2, layers = 1, striped = 0;
  };
  auto with = [](auto change) {
    Header h;
    change(h);
    return h;
  };
  const Case cases[] = {
      {"plain", Header{}, 1, 0},
      {"DL 1, D 1", with([](Header& h) { h.dl = h.d = 1; }), 4, FMT_E_BADHEADER},
      {"D below DL", with([](Header& h) { h.dl = 2; }), 4, FMT_E_BADHEADER},
      {"no planes", with([](Header& h) { h.p = 0; }), 4, FMT_E_BADHEADER},
      {"reserved byte", with([](Header& h) { h.reserved = 1; }), 4, FMT_E_BADHEADER},
      {"order high bits", with([](Header& h) { h.order = 0x13; }), 4, FMT_E_BADHEADER},
      {"options bit 7", with([](Header& h) { h.options = 0x88; }), 4, FMT_E_BADHEADER},
      {"width 0", with([](Header& h) { h.xd = 0; }), 4, FMT_E_BADHEADER},
      {"height 0", with([](Header& h) { h.yd = 0; }), 4, FMT_E_BADHEADER},
      {"stripe 0", with([](Header& h) { h.l0 = 0; }), 4, FMT_E_BADHEADER},
      {"MX 128", with([](Header& h) { h.mx = 128; }), 4, FMT_E_BADHEADER},
      {"MY 1", with([](Header& h) { h.my = 1; }), 3, FMT_E_BADHEADER},
      {"unknown height", with([](Header& h) { h.yd = 0xFFFFFFFF; }), 3, FMT_E_BADHEADER},
      // The unknown height wins over a zero width.
      {"unknown height, width 0", with([](Header& h) {
         h.yd = 0xFFFFFFFF;
         h.xd = 0;
       }),
       3, FMT_E_BADHEADER},
      {"layers with SEQ", with([](Header& h) {
         h.d = 1;
         h.order = 0x04;
       }),
       3, FMT_E_BADHEADER},
      {"layers with HITOLO", with([](Header& h) {
         h.d = 1;
         h.order = 0x08;
       }),
       3, FMT_E_BADHEADER},
      {"SEQ without layers", with([](Header& h) { h.order = 0x0C; }), 1, 0},
      {"MX 33", with([](Header& h) { h.mx = 33; }), 1, 0},
      {"MX 127", with([](Header& h) { h.mx = 127; }), 1, 0},
      {"striped layers", with([](Header& h) {
         h.yd = 1000;
         h.d = 2;
         h.l0 = 100;
       }),
       1, 0, LAYOUT_MONO1, 2, 3, 1},
      {"exactly one stripe", with([](Header& h) {
         h.yd = 1000;
         h.d = 2;
         h.l0 = 250;
       }),
       1, 0, LAYOUT_MONO1, 2, 3, 0},
      {"more layers than height bits", with([](Header& h) {
         h.yd = 0xFFFFFFFE;
         h.d = 40;
         h.l0 = 1;
       }),
       1, 0, LAYOUT_MONO1, 2, 41, 0},
      {"4 planes", with([](Header& h) { h.p = 4; }), 1, 0, LAYOUT_GRAY8, 16},
      {"12 planes", with([](Header& h) { h.p = 12; }), 1, 0, LAYOUT_GRAY8, 4096},
      {"32 planes", with([](Header& h) { h.p = 32; }), 1, 0, LAYOUT_GRAY8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = c.h.Bytes();
    EXPECT_EQ(DetectBytes(kJbig, bytes), c.detect);
    Open o(bytes);
    ASSERT_EQ(o.ctx.createStatus(), 0u);
    uint32_t pages = 7;
    EXPECT_EQ(o.OpenRead(&pages), c.open);
    EXPECT_EQ(pages, c.open ? 0u : 1u);
    TestPage p;
    p.info.header.biWidth = -5;
    uint32_t info = o.Info(0, &p);
    if (c.open) {
      EXPECT_EQ(info, FMT_E_BADHEADER);
      EXPECT_EQ(p.info.header.biWidth, -5);
    } else {
      ASSERT_EQ(info, 0u);
      EXPECT_EQ(uint32_t(p.info.header.biWidth), c.h.xd);
      EXPECT_EQ(uint32_t(p.info.header.biHeight), c.h.yd);
      EXPECT_EQ(p.info.layout, c.layout);
      EXPECT_EQ(p.info.header.biClrUsed, c.clrUsed);
      EXPECT_EQ(p.info.header.biBitCount, c.layout == LAYOUT_MONO1 ? 1 : 8);
      EXPECT_EQ(GetIntProperty(&p.props, PROP_ITYP, 0),
                c.layout == LAYOUT_MONO1 ? ITYPE_MONO : ITYPE_GRAY8);
      EXPECT_EQ(GetIntProperty(&p.props, PROP_FMT, 0), FMTID_JBIG);
      EXPECT_EQ(GetIntProperty(&p.props, PROP_COMP, 0), 9u);
      EXPECT_EQ(GetIntProperty(&p.props, PROP_BPP, 0), c.h.p);
      EXPECT_EQ(GetIntProperty(&p.props, PROP_LAYE, 0), c.layers);
      EXPECT_EQ(GetIntProperty(&p.props, PROP_STRP, 7), c.striped);
      EXPECT_EQ(FindProperty(&p.props, PROP_TX09), nullptr);
      EXPECT_EQ(o.Info(1, &p), FMT_E_BADPAGE);
    }
  }
  // Nineteen bytes are not a header.
  std::vector<uint8_t> shortHeader = Header{}.Bytes();
  shortHeader.pop_back();
  EXPECT_EQ(DetectBytes(kJbig, shortHeader), 4u);
  EXPECT_EQ(DetectBytes(kJbig, {}), 4u);
}

TEST(JbigHeader, PaletteOfABiLevelPage) {
  Open o(Header{}.Bytes());
  TestPage p;
  p.info.palette[0].reserved = 0x11;
  p.info.palette[1].reserved = 0x22;
  // GetPageInfo parses the header itself when OpenRead was not called.
  ASSERT_EQ(o.Info(0, &p), 0u);
  EXPECT_EQ(p.info.palette[0].red, 0xFF);
  EXPECT_EQ(p.info.palette[0].green, 0xFF);
  EXPECT_EQ(p.info.palette[0].blue, 0xFF);
  EXPECT_EQ(p.info.palette[1].red, 0);
  EXPECT_EQ(p.info.palette[1].green, 0);
  EXPECT_EQ(p.info.palette[1].blue, 0);
  EXPECT_EQ(p.info.palette[0].reserved, 0x11);
  EXPECT_EQ(p.info.palette[1].reserved, 0x22);
}

TEST(JbigRead, BiLevelLayeredAndStripedImages) {
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    uint32_t width, height, layers, striped;
  } cases[] = {
      {"one layer", &kMono, 64, 32, 1, 0},
      {"three layers", &kLayers, 64, 32, 3, 1},
      {"five stripes", &kStripes, 64, 40, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadResult r;
    ReadAll(kJbig, *c.bytes, &r);
    ASSERT_EQ(r.openStatus, 0u);
    ASSERT_EQ(r.pageCount, 1u);
    ASSERT_EQ(r.readStatus.at(0), 0u);
    TestPage* p = r.pages[0];
    EXPECT_EQ(p->info.layout, LAYOUT_MONO1);
    EXPECT_EQ(uint32_t(p->info.header.biWidth), c.width);
    EXPECT_EQ(uint32_t(p->info.header.biHeight), c.height);
    EXPECT_EQ(GetIntProperty(&p->props, PROP_LAYE, 0), c.layers);
    EXPECT_EQ(GetIntProperty(&p->props, PROP_STRP, 7), c.striped);
    EXPECT_EQ(p->ops.count, 0u);
    int wrong = 0;
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x) wrong += BitAt(p, x, y) != MonoPattern(x, y);
    EXPECT_EQ(wrong, 0);
  }
}

TEST(JbigRead, GreyPagesAreGrayCodedLevelsScaledToTheFullRange) {
  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    uint32_t width, height, planes, clrUsed;
    uint32_t (*value)(uint32_t x, uint32_t y);
  } cases[] = {
      {"4 planes", &kGrey4, 16, 8, 4, 16, [](uint32_t x, uint32_t y) { return (x + 3 * y) & 15; }},
      {"12 planes", &kGrey12, 16, 4, 12, 4096,
       [](uint32_t x, uint32_t y) { return (x * 37 + y * 1000) & 4095; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadResult r;
    ReadAll(kJbig, *c.bytes, &r);
    ASSERT_EQ(r.readStatus.at(0), 0u);
    TestPage* p = r.pages[0];
    EXPECT_EQ(p->info.layout, LAYOUT_GRAY8);
    EXPECT_EQ(p->info.header.biClrUsed, c.clrUsed);
    EXPECT_EQ(GetIntProperty(&p->props, PROP_BPP, 0), c.planes);
    EXPECT_EQ(GetIntProperty(&p->props, PROP_ITYP, 0), ITYPE_GRAY8);
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x)
        ASSERT_EQ(p->fb.Row(y)[x], GreyOf(c.value(x, y), c.planes)) << x << "," << y;
  }
  // The ramp of row 0 as the reference decoder gives it, scaled: level 7 is
  // 119 and level 8 is 136, white is 255.
  ReadResult r;
  ReadAll(kJbig, kGrey4, &r);
  ASSERT_EQ(r.readStatus.at(0), 0u);
  const uint8_t* ramp = r.pages[0]->fb.Row(0);
  for (uint32_t x = 0; x < 16; ++x) EXPECT_EQ(ramp[x], x * 17) << x;
}

TEST(JbigRead, HugeSizesOverTinyDataAreRefusedBeforeAllocating) {
  auto hostile = [](uint32_t xd, uint32_t yd, uint8_t planes, uint8_t layers, size_t zeros = 0) {
    Header h;
    h.xd = xd;
    h.yd = yd;
    h.p = planes;
    h.d = layers;
    h.l0 = 1;
    std::vector<uint8_t> b = h.Bytes();
    b.insert(b.end(), {0x12, 0x34, 0x56, 0x78, 0xFF, 0x02});
    b.resize(b.size() + zeros);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t status;
  } cases[] = {
      {"4G x 4G", hostile(0xFFFFFFFF, 0xFFFFFFFE, 1, 0), FMT_E_TOOLARGE},
      {"2^20 square", hostile(1 << 20, 1 << 20, 1, 0), FMT_E_TOOLARGE},
      {"255 planes of 8192 x 8192", hostile(8192, 8192, 255, 0), FMT_E_TOOLARGE},
      {"many layers", hostile(1 << 16, 1 << 16, 1, 30), FMT_E_TOOLARGE},
      // Within the limit: decoded until the data runs out, then refused.
      {"4096 x 4096", hostile(4096, 4096, 1, 0), FMT_E_CORRUPT},
      {"16384 x 16384 over 64 KiB", hostile(16384, 16384, 1, 0, 65536), FMT_E_CORRUPT},
      {"8 planes of 4096 x 4096 over 64 KiB", hostile(4096, 4096, 8, 1, 65536), FMT_E_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t before = MKLiveBlocks();
    uint32_t open = 1;
    EXPECT_EQ(ReadIntoSmallPage(c.bytes, &open), c.status);
    EXPECT_EQ(open, 0u);
    EXPECT_EQ(MKLiveBlocks(), before);
  }
}

TEST(JbigRead, CutDamagedAndAborted) {
  // Data that is damaged, or ends before the first row, delivers nothing
  // and says so.
  std::vector<uint8_t> headerOnly(kMono.begin(), kMono.begin() + 20);
  std::vector<uint8_t> badMarker = kMono;
  badMarker.insert(badMarker.begin() + 20, {0xFF, 0x07});  // not a marker
  for (const auto* bytes : {&headerOnly, &badMarker}) {
    ReadResult r;
    ReadAll(kJbig, *bytes, &r);
    ASSERT_EQ(r.openStatus, 0u);
    EXPECT_EQ(r.readStatus.at(0), FMT_E_CORRUPT);
    for (uint32_t y = 0; y < 32; ++y)
      for (uint8_t b : std::vector<uint8_t>(r.pages[0]->fb.Row(y), r.pages[0]->fb.Row(y) + 8))
        ASSERT_EQ(b, 0);
  }
  // Data that ends inside the image: the rows decoded before the cut, the
  // rest as the host made it, and a warning.
  {
    std::vector<uint8_t> cut(kMono.begin(), kMono.begin() + 80);
    ReadResult r;
    ReadAll(kJbig, cut, &r);
    ASSERT_EQ(r.openStatus, 0u);
    EXPECT_EQ(r.readStatus.at(0), FMT_W_TRUNCATED);
    TestPage* p = r.pages[0];
    uint32_t y = 0;
    for (; y < 32; ++y) {
      bool same = true;
      for (uint32_t x = 0; x < 64; ++x) same = same && BitAt(p, x, y) == MonoPattern(x, y);
      if (!same) break;
    }
    EXPECT_GE(y, 8u);
    EXPECT_LT(y, 32u);
    for (; y < 32; ++y)
      for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(p->fb.Row(y)[i], 0) << y;
  }

  // Stopping from the progress callback, while decoding and while copying:
  // the decoder ticks the coded bytes it takes, the copy one a row.
  rstest::Decoded whole;
  rstest::Decode(kJbig, kMono, &whole);
  ASSERT_EQ(whole.read, 0u);
  ASSERT_GT(whole.progress.ticks, 32u);
  const uint32_t codedBytes = whole.progress.ticks - 32;
  for (uint32_t stopAfter : {1u, codedBytes + 1, codedBytes + 5}) {
    SCOPED_TRACE(stopAfter);
    Open o(kMono);
    uint32_t pages = 0;
    ASSERT_EQ(o.OpenRead(&pages), 0u);
    TestPage p;
    ASSERT_EQ(o.Info(0, &p), 0u);
    ASSERT_TRUE(p.Allocate());
    rstest::RecordingProgress stop;
    stop.stopAfter = stopAfter;
    EXPECT_EQ(o.Read(&p, &stop), FMT_E_ABORTED);
    if (stopAfter > codedBytes) {
      EXPECT_EQ(stop.ticks, stopAfter);  // stopped in the copy
    }
    EXPECT_EQ(stop.total, 32u + uint32_t(kMono.size()));
    EXPECT_EQ(stop.finishes, 1u);
    // Read again to the end with the same context: decoding starts afresh.
    rstest::RecordingProgress all;
    EXPECT_EQ(o.Read(&p, &all), 0u);
    EXPECT_EQ(all.ticks, codedBytes + 32);
    EXPECT_EQ(BitAt(&p, 32, 16), MonoPattern(32, 16));
  }
}

// Every cut of each fixture is reported, and what it delivers is the whole
// file's first rows and nothing else; every failing allocation leaves
// nothing behind.
TEST(JbigRead, TruncationAndAllocationSweeps) {
  for (const auto* bytes : {&kMono, &kLayers, &kStripes, &kGrey4}) {
    SCOPED_TRACE(bytes->size());
    ExpectCutsKeepTheirFirstRows(kJbig, *bytes, 20);
    rstest::SweepAllocationFailures(int(kJbig), *bytes);
  }
}

TEST(JbigRead, PageSmallerThanTheImageIsNotOverrun) {
  // A host that makes a smaller page than described gets the part that fits.
  Open o(kGrey4);
  uint32_t pages = 0;
  ASSERT_EQ(o.OpenRead(&pages), 0u);
  TestPage p;
  ASSERT_EQ(o.Info(0, &p), 0u);
  p.info.header.biWidth = 3;
  p.info.header.biHeight = 2;
  ASSERT_TRUE(p.Allocate());
  EXPECT_EQ(o.Read(&p), 0u);
  EXPECT_EQ(p.fb.Row(1)[2], GreyOf((2 + 3) & 15, 4));
  EXPECT_EQ(p.fb.Row(1)[3], 0);  // row padding left alone

  // A header whose height is the most negative 32-bit value (a top-down
  // page of a size no 32-bit height holds): the rows that fit the frame
  // buffer are written, with no overflow taking the height's size.
  TestPage top;
  ASSERT_EQ(o.Info(0, &top), 0u);
  ASSERT_TRUE(top.Allocate());
  top.info.header.biHeight = INT32_MIN;
  o.Read(&top);
  EXPECT_EQ(top.fb.Row(1)[2], GreyOf((2 + 3) & 15, 4));
}

TEST(JbigSlots, ContextsParametersAndDescriptor) {
  Format f = GetFormat(kJbig);
  EXPECT_EQ(f.d.id, FMTID_JBIG);
  EXPECT_NE(f.t.Detect, nullptr);
  EXPECT_NE(f.t.ReadPage, nullptr);
  EXPECT_EQ(f.t.ReadPages, nullptr);
  EXPECT_EQ(f.t.PrepareWrite, nullptr);
  EXPECT_EQ(f.t.WritePage, nullptr);
  EXPECT_EQ(f.t.InsertPages, nullptr);
  EXPECT_EQ(f.t.DeletePages, nullptr);
  EXPECT_EQ(f.t.MovePages, nullptr);

  rstest::ExpectSlotsRefuseBadContexts(kJbig);

  DSizedMemoryBlock s;
  TestPage p;
  uint32_t pages = 0;

  // Reading page 1 or with a failing stream.
  {
    rstest::Context ctx(kJbig, 0x1234);
    ASSERT_NE(ctx.get(), nullptr);
    s.Assign(kMono.data(), kMono.size());
    ASSERT_EQ(f.t.OpenRead(ctx.get(), &s, &pages), 0u);
    ASSERT_EQ(f.t.GetPageInfo(ctx.get(), 0, &s, &p.info), 0u);
    ASSERT_TRUE(p.Allocate());
    EXPECT_EQ(f.t.ReadPage(ctx.get(), 1, &s, &p.info, &p.ops, nullptr), FMT_E_BADPAGE);
    DFaultStream failing(&s, DFaultStream::kFailReads, 0);
    EXPECT_EQ(f.t.ReadPage(ctx.get(), 0, &failing, &p.info, &p.ops, nullptr), IO_E_READ);
  }

  // With a failing allocator CreateContext still returns 0, without a context.
  MKSetAllocFailure(1, 0);
  void* ctx = reinterpret_cast<void*>(1);
  EXPECT_EQ(f.t.CreateContext(0, &ctx), 0u);
  MKSetAllocFailure(0, 0);
  EXPECT_EQ(ctx, nullptr);

  // No save parameters; six page parameters.
  FormatParameterList list = {};
  list.count = 99;
  EXPECT_EQ(f.d.fillParameters(&list, 0, 0), 0u);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(f.d.fillParameters(nullptr, 0, 0), 0u);
  ASSERT_EQ(f.d.fillParameters(&list, 0, 1), 0u);
  ASSERT_EQ(list.count, 6u);
  const uint32_t ids[] = {PROP_ITYP, PROP_COMP, PROP_BPP, PROP_LAYE, PROP_STRP, PROP_TX09};
  const uint32_t kinds[] = {PT_ENUM, PT_ENUM, PT_RANGE, PT_RANGE, PT_ENUM, PT_STRING};
  const wchar_t* labels[] = {L"Image Type",        L"Compression", L"Bit Planes",
                             L"Resolution Layers", L"Striped",     L"Comment"};
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(list.entries[i].id, ids[i]);
    EXPECT_EQ(list.entries[i].kind, kinds[i]);
    const void* defaultItem = list.entries[i].defaultItem;  // a packed record
    EXPECT_EQ(defaultItem, nullptr);
    EXPECT_EQ(std::wstring(list.entries[i].label), labels[i]);
  }
  auto* comp = static_cast<const FormatParamEnumItem*>(list.entries[1].items);
  EXPECT_EQ(comp[0].value, 9u);
  EXPECT_EQ(comp[1].value, 32010u);
  EXPECT_EQ(std::wstring(comp[1].label), L"ABIC");
  auto* range = static_cast<const FormatParamRange*>(list.entries[3].items);
  EXPECT_EQ(range->min, 1u);
  EXPECT_EQ(range->max, 255u);
}

}  // namespace
}  // namespace jbigtest
