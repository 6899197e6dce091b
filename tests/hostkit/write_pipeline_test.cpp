// The write pipeline against a format made up in the test: parameter
// defaults (with sub-parameters), image types through layoutDefaults and
// typeFallbacks, the palette the host chooses, frame-buffer pages, extra
// pages of single-page formats, and rows through the row source.
#include <gtest/gtest.h>

#include <cstring>

#include "plugin.h"
#include "properties/properties.h"
#include "rsformats/hostkit/document.h"

namespace rskit {
namespace {

// What the fake writer saw.
struct Seen {
  uint32_t pageCount = 0;
  // dith starts at 99, a value outside the 0 and 1 of the choice list, so a test can tell a
  // parameter that was not set from one set to No.
  uint32_t ityp = 0, dith = 99, comp = 0, fmt = 0;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint8_t> fbRow0;
  // Kept only to compare addresses with the page's own first row; the row may be read only while
  // it is locked.
  const uint8_t* fbBits = nullptr;  // where the frame buffer's first row is
  PaletteEntry palette[4] = {};
  uint32_t delay = 0;
  // This flag and the two below are set by a test before the run and steer Prepare. The other
  // fields are filled in by Prepare and Write for the test to check.
  bool singlePage = false;
  bool useFrameBuffer = false;
  bool noSwap = false;  // 24-bit pages as they are, blue first
};
// The callbacks are plain functions with no argument for a test object, so they share this global.
// Each run must start from a new Seen, or values from an earlier one would leak in.
Seen g_seen;

const uint32_t kDitherDefault = 1;
const FormatParamEnumItem kDitherItems[] = {{0, L"No"}, {1, L"Yes"}};
// The default points at the second item, so a page that gets this parameter without a value from
// the caller is given 1.
const FormatParameter kDither[] = {
    {PROP_DITH, 2, PT_ENUM, &kDitherItems[1], kDitherItems, L"Dither"}};
// Only the indexed type carries the dither sub-parameter. A page stored as TrueColor must
// therefore not receive DITH at all.
const FormatParamTreeItem kTypes[] = {
    {ITYPE_INDEXED2, 1, kDither, L"Indexed (2bpp)"},
    {ITYPE_RGB8, 0, nullptr, L"TrueColor"},
};
const FormatParamRange kCompRange[] = {{1, 5}};
const uint32_t kCompDefault = 3;
const FormatParameter kSave[] = {
    {PROP_ITYP, 2, PT_ENUMTREE, &kTypes[1], kTypes, L"Image Type"},
    {PROP_COMP, 1, PT_RANGE, &kCompDefault, kCompRange, L"Level"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};
// Grey pages default to type 10, which this format cannot store: it falls
// back to the 2-bit indexed type.
const LayoutTypePair kDefaults[] = {{LAYOUT_GRAY8, ITYPE_GRAY8}, {LAYOUT_BGR24, ITYPE_RGB8}};
// A grey page is led from its layout to type 10 and from there to type 3, because type 10 is not
// among kTypes.
const LayoutTypePair kFallbacks[] = {{ITYPE_GRAY8, ITYPE_INDEXED2}};

// Only table 0 has parameters; other values of which get an empty list. The count must match the
// entries in kSave, and the caller's list must have room for them.
uint32_t Fill(FormatParameterList* list, uint32_t, int32_t which) {
  if (which) {
    list->count = 0;
    return 0;
  }
  list->count = 3;
  std::memcpy(list->entries, kSave, sizeof kSave);
  return 0;
}

// Reads the properties the host has put on each page, then states the layout it wants and queues
// the operations the host must carry out before Write asks for rows.
uint32_t Prepare(uint32_t count, void*, PageInfo** pages, ImageOpList** ops, uint32_t* status) {
  for (uint32_t i = 0; i < count; ++i) {
    PageInfo* p = pages[i];
    uint32_t type = GetIntProperty(p->props, PROP_ITYP, 0);
    g_seen.ityp = type;
    g_seen.dith = GetIntProperty(p->props, PROP_DITH, 99);
    g_seen.comp = GetIntProperty(p->props, PROP_COMP, 0);
    g_seen.fmt = GetIntProperty(p->props, PROP_FMT, 0);
    if (type == ITYPE_INDEXED2) {
      p->layout = LAYOUT_INDEXED8;
      p->header.biBitCount = 8;
      // Indices take a whole byte each, but only four colours are allowed, so valid row bytes are
      // 0 to 3.
      p->header.biClrUsed = 4;
      AppendImageOp(ops[i], IMGOP_DITHER, g_seen.dith);
      // Asks the host to choose the palette; Write then finds it in the page info.
      AppendImageOp(ops[i], IMGOP_PALETTE, 1);
    } else {
      p->layout = LAYOUT_BGR24;
      p->header.biBitCount = 24;
      if (!g_seen.noSwap) AppendImageOp(ops[i], IMGOP_SWAPRB, 0);
    }
    status[i] = g_seen.useFrameBuffer ? uint32_t(IMG_S_USEFRAMEBUFFER) : 0u;
  }
  // Must follow the loop, which sets every status and would overwrite this one. It marks the
  // second page as more than a single-page format can hold.
  if (g_seen.singlePage && count > 1) status[1] = IMG_W_EXTRAPAGES;
  return 0;
}

uint32_t Create(uint32_t, void** ctx) {
  static int dummy;
  *ctx = &dummy;
  return 0;
}
uint32_t Destroy(void*) { return 0; }

uint32_t Write(void*, DSIO* stream, PageInfo** pages, RowSource* sources, void** contexts,
               uint32_t count, DCallback* progress) {
  // Failing here makes every successful write in these tests also show that the host supplies a
  // progress callback, even though RunWrite passes none.
  if (!progress) return FMT_E_INVALIDARG;
  g_seen.pageCount = count;
  g_seen.rows.clear();
  PageInfo* p = pages[0];
  std::memcpy(g_seen.palette, p->palette, sizeof g_seen.palette);
  g_seen.delay = p->frameDelay;
  // Bytes of pixel data without padding, rounded up: 3 pixels take 9 bytes at 24 bits and 3 bytes
  // at 8 bits.
  uint32_t rowBytes = (uint32_t(p->header.biWidth) * p->header.biBitCount + 7) / 8;
  if (p->frameBuffer) {
    DBitsData lock = {};
    uint8_t* row = p->frameBuffer->LockRow(0, FB_ACCESS_READ, &lock, nullptr);
    // The bytes are copied before UnlockRow, as the lock is what makes the row readable.
    g_seen.fbRow0.assign(row, row + rowBytes);
    g_seen.fbBits = row;
    p->frameBuffer->UnlockRow(&lock);
  }
  for (int32_t y = 0; y < p->header.biHeight; ++y) {
    std::vector<uint8_t> row(rowBytes);
    // Each call delivers the next row from top to bottom, so the calls must be made once per row
    // and in order. A negative result ends the write with an error.
    if (sources[0](row.data(), contexts[0]) < 0) return FMT_E_BADPAGE;
    g_seen.rows.push_back(row);
  }
  uint8_t byte = 1;
  stream->Write(&byte, 1);
  return 0;
}

// The id can be changed because the host treats some formats specially; the DCX test relies on
// this.
FormatEntry FakeFormat(uint32_t id = FourCC("FAKE")) {
  FormatEntry f;
  f.id = "FAKE";
  f.d.id = id;
  f.d.fillParameters = &Fill;
  f.d.layoutDefaults = kDefaults;
  f.d.layoutDefaultCount = 2;
  f.d.typeFallbacks = kFallbacks;
  f.d.typeFallbackCount = 1;
  f.d.preferredType = ITYPE_RGB8;
  f.t.PrepareWrite = &Prepare;
  f.t.WritePage = &Write;
  f.t.CreateContext = &Create;
  f.t.DestroyContext = &Destroy;
  return f;
}

std::unique_ptr<Page> MakePage(uint32_t layout) {
  auto p = std::make_unique<Page>();
  p->raster.Create(layout, 3, 2);
  uint32_t n = LayoutBits(layout) / 8;
  // The bytes count up from 1 in the first row and from 11 in the second, so swapped or misplaced
  // bytes show. This works only for layouts of whole bytes, as n would be 0 for a 1-bit page.
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3 * n; ++x) p->raster.Row(y)[x] = uint8_t(10 * y + x + 1);
  p->info.frameDelay = 120;
  return p;
}

struct WriteRun {
  bool ok;
  std::vector<std::string> notes, warnings;
  bool single = false;
  Problem problem;
};

WriteRun RunWrite(const FormatEntry& f, std::vector<Page*> pages, WriteOptions o = {}) {
  WriteRun r;
  // The output block is thrown away; the tests look at g_seen and at the returned notes, warnings
  // and flags.
  DSizedMemoryBlock out;
  r.ok = WritePages(f, pages, o, &out, nullptr, &r.notes, &r.warnings, &r.single, &r.problem);
  return r;
}

TEST(WritePipeline, DefaultsSwapAndRows) {
  g_seen = Seen();
  auto page = MakePage(LAYOUT_BGR24);
  WriteRun r = RunWrite(FakeFormat(), {page.get()});
  ASSERT_TRUE(r.ok) << StatusText(r.problem.status) << r.problem.message;
  EXPECT_EQ(g_seen.ityp, ITYPE_RGB8);
  EXPECT_EQ(g_seen.comp, 3u);   // the range default
  EXPECT_EQ(g_seen.dith, 99u);  // sub-parameter of another type: not set
  EXPECT_EQ(g_seen.fmt, 0u);
  EXPECT_EQ(g_seen.delay, 120u);
  ASSERT_EQ(g_seen.rows.size(), 2u);
  const uint8_t want[] = {3, 2, 1, 6, 5, 4, 9, 8, 7};  // red and blue swapped
  EXPECT_EQ(std::vector<uint8_t>(want, want + 9), g_seen.rows[0]);
}

TEST(WritePipeline, FallbackTypeAndChosenPalette) {
  g_seen = Seen();
  auto page = MakePage(LAYOUT_GRAY8);
  WriteRun r = RunWrite(FakeFormat(), {page.get()});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(g_seen.ityp, ITYPE_INDEXED2);
  EXPECT_EQ(g_seen.dith, 1u);  // the sub-parameter's default
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("cannot store image type 10; using 3"), std::string::npos)
      << r.warnings[0];
  // Six greys into four colours: the palette is the host's, the rows index it.
  for (const auto& row : g_seen.rows)
    for (uint8_t v : row) EXPECT_LT(v, 4);
  // Seen starts with four equal zero entries, so a difference between the first and last shows
  // that a real palette arrived.
  EXPECT_NE(std::memcmp(&g_seen.palette[0], &g_seen.palette[3], 4), 0);
}

TEST(WritePipeline, ParametersOverridesAndDcxPages) {
  g_seen = Seen();
  auto page = MakePage(LAYOUT_BGR24);
  FormatParameterList table;
  GetParameters(FakeFormat(), 0, &table);
  WriteOptions o;
  std::string error;
  // ITYP=3 overrides the TrueColor default for this 24-bit page, which also brings DITH into play.
  // The values are parsed against the format's own table.
  for (const char* arg : {"ITYP=3", "DITH=0", "COMP=5"}) {
    ParamValue v;
    ASSERT_TRUE(ParseParam(table, arg, &v, &error)) << error;
    o.params.push_back(v);
  }
  ParamValue bad;
  // 6 lies just past the range of 1 to 5, and the message must name the permitted range.
  EXPECT_FALSE(ParseParam(table, "COMP=6", &bad, &error));
  EXPECT_NE(error.find("1..5"), std::string::npos) << error;
  // With the DCX id the writer must also find that id in the FMT property, which stays unset for
  // the made-up format.
  WriteRun r = RunWrite(FakeFormat(FMTID_DCX), {page.get()}, o);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(g_seen.ityp, ITYPE_INDEXED2);
  EXPECT_EQ(g_seen.dith, 0u);
  EXPECT_EQ(g_seen.comp, 5u);
  EXPECT_EQ(g_seen.fmt, FMTID_DCX);
}

TEST(WritePipeline, FrameBufferPagesAndExtraPages) {
  g_seen = Seen();
  g_seen.useFrameBuffer = true;
  g_seen.singlePage = true;
  auto a = MakePage(LAYOUT_BGR24), b = MakePage(LAYOUT_BGR24);
  WriteRun r = RunWrite(FakeFormat(), {a.get(), b.get()});
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.single);
  // Two pages went in, but the status on the second made the host hand over just the first and set
  // the single flag.
  EXPECT_EQ(g_seen.pageCount, 1u);
  ASSERT_EQ(g_seen.fbRow0.size(), 9u);
  EXPECT_EQ(g_seen.fbRow0, g_seen.rows[0]);
  // A probe without an output stops after PrepareWrite.
  g_seen.rows.clear();
  WriteRun probe;
  // With a null output block the host still runs PrepareWrite, so the single flag is known, but no
  // rows are fetched. The rows were cleared above so that an empty list proves it.
  EXPECT_TRUE(WritePages(FakeFormat(), {a.get(), b.get()}, WriteOptions(), nullptr, nullptr,
                         &probe.notes, &probe.warnings, &probe.single, &probe.problem));
  EXPECT_TRUE(probe.single);
  EXPECT_TRUE(g_seen.rows.empty());
}

TEST(WritePipeline, FrameBufferWritersGetThePageItselfWhenItIsWhatTheyAsk) {
  // Already in the writer's layout, with clear padding: the page's own
  // pixels, no copy. Asked to swap, or with bytes in the row padding that a
  // converted page would not have: a converted copy.
  struct Case {
    bool swap, dirtyPadding, itself;
  };
  for (const Case& c :
       {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(std::string(c.swap ? "swapped" : "as it is") +
                 (c.dirtyPadding ? ", padding" : ""));
    g_seen = Seen();
    g_seen.useFrameBuffer = true;
    g_seen.noSwap = !c.swap;
    auto page = MakePage(LAYOUT_BGR24);
    // Pixels fill bytes 0 to 8 of the row, so byte 9 is the first of the padding. It is dirtied in
    // the second row, so checking only the first row would not be enough.
    if (c.dirtyPadding) page->raster.Row(1)[9] = 7;
    WriteRun r = RunWrite(FakeFormat(), {page.get()});
    ASSERT_TRUE(r.ok);
    // The page is still alive here, so an equal address means the writer was given the page's own
    // pixels and not a copy.
    EXPECT_EQ(g_seen.fbBits == page->raster.Row(0), c.itself);
    ASSERT_EQ(g_seen.rows.size(), 2u);
    EXPECT_EQ(g_seen.fbRow0, g_seen.rows[0]);
    const uint8_t plain[] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, swapped[] = {3, 2, 1, 6, 5, 4, 9, 8, 7};
    EXPECT_EQ(std::vector<uint8_t>(c.swap ? swapped : plain, (c.swap ? swapped : plain) + 9),
              g_seen.rows[0]);
  }
}

}  // namespace
}  // namespace rskit
