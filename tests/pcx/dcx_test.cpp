// DCX container through the plug-in's slots: the offset table, detection,
// reading, writing, and the three editing slots with the file checked after
// each edit.
#include <gtest/gtest.h>

#include <cstring>

#include "pcx_util.h"

namespace {

using namespace pcxtest;

constexpr uint64_t k4G = 0x100000000ull;

std::vector<PaletteEntry> Ramp() {
  std::vector<PaletteEntry> p(256);
  for (int i = 0; i < 256; ++i) p[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), 0};
  return p;
}

// Page k of a test file: 8-bit, its own size and pixels.
Job PageJob(uint32_t k) {
  Job j;
  j.imageType = 9;
  j.width = int32_t(5 + 3 * k);
  j.height = int32_t(4 + k);
  j.rows = Pattern(9, j.width, j.height, 100 + k);
  j.palette = Ramp();
  return j;
}

std::vector<uint8_t> Written(const std::vector<Job>& jobs, uint32_t* status = nullptr) {
  DSizedMemoryBlock m;
  uint32_t s = WriteDcx(jobs, &m);
  if (status) *status = s;
  return std::vector<uint8_t>(m.Data(), m.Data() + m.Size());
}

// Checks that the file reads as exactly these pages, in this order.
void ExpectPages(const std::vector<uint8_t>& bytes, const std::vector<Job>& jobs) {
  Decoded d;
  Decode(kDcxIndex, bytes, &d);
  EXPECT_EQ(d.detect, 1u);
  ASSERT_EQ(d.open, 1u);
  ASSERT_EQ(d.pageCount, jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "page " << i);
    Page& p = *d.pages[i];
    ASSERT_EQ(p.info, 0u);
    EXPECT_EQ(p.Int(PROP_FMT), FMTID_DCX);
    ASSERT_EQ(p.page->info.header.biWidth, jobs[i].width);
    ASSERT_EQ(p.page->info.header.biHeight, jobs[i].height);
    ASSERT_EQ(p.read, 0u);
    for (int32_t y = 0; y < jobs[i].height; ++y)
      ASSERT_EQ(std::memcmp(p.Row(uint32_t(y)), jobs[i].rows.data() + size_t(y) * jobs[i].width,
                            size_t(jobs[i].width)),
                0)
          << "row " << y;
    EXPECT_EQ(p.page->info.palette[200].red, 100);
  }
}

std::vector<Job> Jobs(std::initializer_list<uint32_t> ks) {
  std::vector<Job> out;
  for (uint32_t k : ks) out.push_back(PageJob(k));
  return out;
}

TEST(DcxWrite, TableOfOffsetsThenThePages) {
  std::vector<Job> jobs = Jobs({0, 1, 2});
  DSizedMemoryBlock m;
  RecordingProgress progress;
  ASSERT_EQ(WriteDcx(jobs, &m, &progress), 0u);
  std::vector<uint8_t> b(m.Data(), m.Data() + m.Size());
  EXPECT_EQ(U32At(b, 0), kDcxSignature);
  EXPECT_EQ(U32At(b, 4), 20u);
  EXPECT_EQ(U32At(b, 16), 0u);
  std::vector<uint32_t> t = TableOf(b);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_LT(t[0], t[1]);
  EXPECT_LT(t[1], t[2]);
  // Each page is a PCX image of its own, palette block at its end.
  EXPECT_EQ(b[t[0]], 10);
  EXPECT_EQ(b[t[1] - 769], 12);
  EXPECT_EQ(b[b.size() - 769], 12);
  EXPECT_EQ(progress.total, 4u + 5u + 6u);
  EXPECT_EQ(progress.ticks, 15u);
  ExpectPages(b, jobs);

  // No pages: the signature and the terminator.
  std::vector<uint8_t> none = Written({});
  EXPECT_EQ(none, (std::vector<uint8_t>{0xB1, 0x68, 0xDE, 0x3A, 0, 0, 0, 0}));
}

TEST(DcxWrite, PrepareWriteWantsDcxPages) {
  rstest::Format f = rstest::GetFormat(kDcxIndex);
  rstest::TestPage a, b;
  SetIntProperty(&a.props, PROP_ITYP, 16);
  SetIntProperty(&a.props, PROP_FMT, FMTID_DCX);
  SetIntProperty(&b.props, PROP_ITYP, 9);
  PageInfo* pages[2] = {&a.info, &b.info};
  ImageOpList* ops[2] = {&a.ops, &b.ops};
  uint32_t status[2] = {5, 5};
  uint64_t per[2] = {};
  EXPECT_EQ(f.t.PrepareWrite(0, per, pages, ops, status), FMT_E_BADPAGE);
  EXPECT_EQ(f.t.PrepareWrite(2, per, pages, ops, status), FMT_E_BADPARAM);
  EXPECT_EQ(status[1], FMT_E_BADPARAM);
  SetIntProperty(&b.props, PROP_FMT, FMTID_PCX);
  EXPECT_EQ(f.t.PrepareWrite(2, per, pages, ops, status), FMT_E_BADPARAM);
  SetIntProperty(&b.props, PROP_FMT, FMTID_DCX);
  status[0] = status[1] = 5;
  ASSERT_EQ(f.t.PrepareWrite(2, per, pages, ops, status), 0u);
  EXPECT_EQ(status[0], 0u);
  EXPECT_EQ(status[1], 0u);  // every page is prepared, none is extra
  EXPECT_EQ(a.info.layout, uint32_t(LAYOUT_BGR24));
  EXPECT_EQ(b.info.layout, uint32_t(LAYOUT_INDEXED8));
  EXPECT_EQ(b.ops.count, 2u);
  SetIntProperty(&b.props, PROP_ITYP, 10);
  EXPECT_EQ(f.t.PrepareWrite(2, per, pages, ops, status), FMT_E_BADPARAM);
}

TEST(DcxWrite, AFailingPageCutsTheFileBackToTheLastGoodOne) {
  std::vector<Job> jobs = Jobs({0, 1, 2});
  jobs[1].failRow = 2;
  uint32_t s = 0;
  std::vector<uint8_t> b = Written(jobs, &s);
  EXPECT_EQ(s, uint32_t(jobs[1].failStatus));
  std::vector<uint32_t> t = TableOf(b);
  ASSERT_EQ(t.size(), 1u);
  std::vector<uint8_t> one = Written(Jobs({0}));
  // Page 0 ends where the file ends.
  EXPECT_EQ(b.size() - t[0], one.size() - TableOf(one)[0]);
  ExpectPages(b, Jobs({0}));
}

// A stream whose offsets from `gap` on are shifted up by `bias`: a small
// file in memory that looks, to the writer, as if its later bytes lay
// beyond 4 GiB. Reading or writing inside the missing range fails.
class GapStream : public DSIO {
 public:
  GapStream(uint64_t gap, uint64_t bias) : gap_(gap), bias_(bias) {}
  DSizedMemoryBlock inner;
  int64_t GetCurPos() override { return int64_t(Virtual(uint64_t(inner.GetCurPos()))); }
  int64_t GetDataSize() override { return int64_t(Virtual(uint64_t(inner.GetDataSize()))); }
  int64_t SetNewSize(int64_t length) override {
    uint64_t real = 0;
    if (!Real(uint64_t(length), &real)) return IoResult(IO_E_SEEK, 0);
    return inner.SetNewSize(int64_t(real));
  }
  int64_t Seek(int32_t origin, int64_t offset) override {
    uint64_t v = origin == 0   ? uint64_t(offset)
                 : origin == 1 ? uint64_t(GetCurPos() + offset)
                               : uint64_t(GetDataSize() + offset);
    uint64_t real = 0;
    if (!Real(v, &real)) return IoResult(IO_E_SEEK, 0);
    int64_t r = inner.Seek(SEEK_FROM_START, int64_t(real));
    return IoFailed(r) ? r : IoResult(0, uint32_t(v));
  }
  int64_t Read(void* buffer, uint64_t n) override { return inner.Read(buffer, n); }
  int64_t Write(const void* buffer, uint64_t n) override { return inner.Write(buffer, n); }

 private:
  uint64_t Virtual(uint64_t real) const { return real < gap_ ? real : real + bias_; }
  bool Real(uint64_t v, uint64_t* real) const {
    if (v <= gap_) {
      *real = v;
      return true;
    }
    if (v < gap_ + bias_) return false;
    *real = v - bias_;
    return true;
  }
  uint64_t gap_, bias_;
};

TEST(DcxWrite, NoPageStartsAtOrBeyond4GiB) {
  std::vector<Job> jobs = Jobs({0, 1, 2});
  std::vector<uint8_t> ref = Written(jobs);
  const uint64_t end0 = TableOf(ref)[1];  // page 0 ends here in a plain stream
  {
    // Page 1 would start at exactly 2^32: it is not written.
    GapStream g(end0, k4G - end0);
    uint32_t s = WriteDcx(jobs, &g);
    EXPECT_EQ(s, FMT_W_TOOLARGE);
    std::vector<uint8_t> b(g.inner.Data(), g.inner.Data() + g.inner.Size());
    EXPECT_EQ(TableOf(b), std::vector<uint32_t>{20});
    EXPECT_EQ(b.size(), end0);
    ExpectPages(b, Jobs({0}));
  }
  {
    // One byte lower, page 1 starts at 0xFFFFFFFF; page 2 would not fit.
    GapStream g(end0, k4G - end0 - 1);
    uint32_t s = WriteDcx(jobs, &g);
    EXPECT_EQ(s, FMT_W_TOOLARGE);
    std::vector<uint8_t> b(g.inner.Data(), g.inner.Data() + g.inner.Size());
    EXPECT_EQ(TableOf(b), (std::vector<uint32_t>{20, 0xFFFFFFFFu}));
  }
  {
    // The last page may end beyond 4 GiB: nothing follows it.
    GapStream g(end0, k4G - end0 - 1);
    uint32_t s = WriteDcx(Jobs({0, 1}), &g);
    EXPECT_EQ(s, 0u);
  }
}

TEST(DcxEdit, InsertIsRefusedWhenTheNewPagesWouldStartBeyond4GiB) {
  std::vector<uint8_t> file = Written(Jobs({0, 1}));
  for (int32_t count : {1, 2}) {
    GapStream g(file.size(), k4G - file.size() - 4 * uint64_t(count));
    g.inner.Assign(file.data(), file.size());
    rstest::Format f = rstest::GetFormat(kDcxIndex);
    std::vector<Job> jobs = Jobs({5, 6});
    jobs.resize(size_t(count));
    std::vector<std::unique_ptr<Source>> src;
    std::vector<PageInfo*> pages;
    std::vector<RowSource> fns;
    std::vector<void*> ctxs;
    for (const Job& j : jobs) {
      src.push_back(std::make_unique<Source>());
      SetUpPage(j, src.back().get(), FMTID_DCX);
      src.back()->page->info.header.biBitCount = 8;
      pages.push_back(&src.back()->page->info);
      fns.push_back(&rstest::RowFeeder::Pull);
      ctxs.push_back(&src.back()->feeder);
    }
    rstest::Context context(f);
    void* const ctx = context.get();
    RecordingProgress progress;
    EXPECT_EQ(f.t.InsertPages(ctx, 0, &g, pages.data(), fns.data(), ctxs.data(), count, &progress),
              FMT_E_TOOLARGE);
    EXPECT_EQ(std::vector<uint8_t>(g.inner.Data(), g.inner.Data() + g.inner.Size()), file);
  }
}

TEST(DcxRead, DetectLevelsAndValidPagesOnly) {
  std::vector<uint8_t> p0 = Written(Jobs({0}));
  std::vector<uint8_t> pcx0(p0.begin() + 12, p0.end());
  std::vector<uint8_t> p1 = Written(Jobs({1}));
  std::vector<uint8_t> pcx1(p1.begin() + 12, p1.end());
  std::vector<uint8_t> junk(200, 0x42);
  {
    // The second entry is not PCX, the last is: level 1, two pages.
    std::vector<uint8_t> b = MakeDcx({pcx0, junk, pcx1});
    Decoded d;
    Decode(kDcxIndex, b, &d);
    EXPECT_EQ(d.detect, 1u);
    EXPECT_EQ(d.open, 1u);
    EXPECT_EQ(d.pageCount, 2u);
    ASSERT_EQ(d.pages.size(), 2u);
    EXPECT_EQ(d.pages[1]->page->info.header.biWidth, 8);
  }
  {
    // The last page examined is not PCX: level 2.
    std::vector<uint8_t> b = MakeDcx({pcx0, junk});
    Decoded d;
    Decode(kDcxIndex, b, &d);
    EXPECT_EQ(d.detect, 2u);
    EXPECT_EQ(d.open, 1u);
    EXPECT_EQ(d.pageCount, 1u);
    EXPECT_EQ(d.pages[0]->read, 0u);
  }
  {
    // A table without its 0 that runs to the end of the data: the page at
    // offset 8 lies inside it, and none of its 4-byte groups is 0. The page
    // found is kept, with a warning; detection says probable.
    PcxFile f;
    f.planes = 3;
    f.xmin = f.ymin = 1;
    f.xmax = 4;
    f.ymax = 2;
    f.hdpi = f.vdpi = 72;
    f.bytesPerLine = 4;
    std::memset(f.headerPalette, 0x11, sizeof(f.headerPalette));
    f.data.assign(24, 0x05);
    std::vector<uint8_t> page = f.Build();
    for (size_t i = 68; i < 128; ++i) page[i] = 1;
    std::vector<uint8_t> c = {0xB1, 0x68, 0xDE, 0x3A, 8, 0, 0, 0};
    c.insert(c.end(), page.begin(), page.end());
    Decoded d;
    Decode(kDcxIndex, c, &d);
    EXPECT_EQ(d.detect, 2u);
    EXPECT_EQ(d.open, FMT_W_TRUNCATED);
    ASSERT_EQ(d.pageCount, 1u);
    EXPECT_EQ(d.pages[0]->read, 0u);
    EXPECT_EQ(d.pages[0]->Row(0)[0], 5);
  }
}

TEST(DcxRead, OpenReadRefusals) {
  std::vector<uint8_t> p0 = Written(Jobs({0}));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t detect, open;
  };
  std::vector<Case> cases;
  std::vector<uint8_t> small(p0.begin(), p0.begin() + 140);
  cases.push_back({"140 bytes", small, 4, FMT_E_CORRUPT});
  std::vector<uint8_t> sig = p0;
  sig[0] ^= 1;
  cases.push_back({"wrong signature", sig, 4, FMT_E_BADHEADER});
  std::vector<uint8_t> nopage = p0;
  nopage[12] = 11;  // manufacturer byte of the only page
  cases.push_back({"no valid page", nopage, 4, FMT_E_CORRUPT});
  std::vector<uint8_t> past = p0;
  past[4] = 0xF0, past[5] = 0xFF, past[6] = 0xFF, past[7] = 0x7F;
  cases.push_back({"offset past the end", past, 4, FMT_E_CORRUPT});
  std::vector<uint8_t> empty = p0;
  empty[4] = empty[5] = empty[6] = empty[7] = 0;
  cases.push_back({"empty table", empty, 4, FMT_E_CORRUPT});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d;
    Decode(kDcxIndex, c.bytes, &d);
    EXPECT_EQ(d.detect, c.detect);
    EXPECT_EQ(d.open, c.open);
    EXPECT_EQ(d.pageCount, 0u);
  }
  // Pages outside the file and bad contexts.
  rstest::Format f = rstest::GetFormat(kDcxIndex);
  DSizedMemoryBlock s;
  s.Assign(p0.data(), p0.size());
  rstest::Context context(f);
  void* const ctx = context.get();
  uint32_t n = 0;
  ASSERT_EQ(f.t.OpenRead(ctx, &s, &n), 1u);
  rstest::TestPage page;
  RecordingProgress progress;
  EXPECT_EQ(f.t.GetPageInfo(ctx, 1, &s, &page.info), FMT_E_BADPAGE);
  ASSERT_EQ(f.t.GetPageInfo(ctx, 0, &s, &page.info), 0u);
  ASSERT_TRUE(page.Allocate());
  EXPECT_EQ(f.t.ReadPage(ctx, 1, &s, &page.info, &page.ops, &progress), FMT_E_BADPAGE);
  // Opening again replaces the pages.
  ASSERT_EQ(f.t.OpenRead(ctx, &s, &n), 1u);
  EXPECT_EQ(n, 1u);
  rstest::ExpectSlotsRefuseBadContexts(kDcxIndex);
}

TEST(DcxEdit, DeletePages) {
  const std::vector<Job> all = Jobs({0, 1, 2});
  const std::vector<uint8_t> file = Written(all);
  const std::vector<uint32_t> t = TableOf(file);
  const uint64_t extents[3] = {t[1] - t[0], t[2] - t[1], file.size() - t[2]};
  struct Case {
    int32_t first, count;
    uint32_t status;
    std::vector<uint32_t> left;  // pages that stay, in order
  };
  const Case cases[] = {
      {-1, 1, 3, {0, 1}},
      {0, 1, 3, {1, 2}},
      {1, 1, 3, {0, 2}},
      {1, 5, 3, {0}},
      {1, -1, 3, {0}},
      {-2, 2, 3, {0}},
      {0, 2, 3, {2}},
      {0, -1, FMT_E_INVALIDARG, {}},
      {0, 3, FMT_E_INVALIDARG, {}},
      {0, 0, FMT_E_INVALIDARG, {}},
      {-1, -1, FMT_E_INVALIDARG, {}},
      {3, 1, FMT_E_BADPAGE, {}},
      {-1, 4, FMT_E_BADPAGE, {}},
      {-9, 1, 3, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first " << c.first << " count " << c.count);
    std::vector<uint8_t> b = file;
    EXPECT_EQ(DeleteDcx(&b, c.first, c.count), c.status);
    if (StatusFailed(c.status)) {
      EXPECT_EQ(b, file);
      continue;
    }
    std::vector<Job> left;
    uint64_t kept = 0;
    for (uint32_t k : c.left) {
      left.push_back(all[k]);
      kept += extents[k];
    }
    ExpectPages(b, left);
    // Shorter by the deleted pages and their table entries.
    EXPECT_EQ(b.size(), 8 + 4 * left.size() + kept);
    EXPECT_EQ(TableOf(b)[0], 8 + 4 * left.size());
  }
}

TEST(DcxEdit, MovePagesRewritesOnlyTheTable) {
  const std::vector<Job> all = Jobs({0, 1, 2, 3});
  const std::vector<uint8_t> file = Written(all);
  struct Case {
    int32_t first, count, destination;
    uint32_t status;
    std::vector<uint32_t> order;
  };
  const Case cases[] = {
      {0, 1, -1, 4, {1, 2, 3, 0}},       {3, 1, 0, 4, {3, 0, 1, 2}},
      {2, 1, 0, 4, {2, 0, 1, 3}},        {0, 2, 4, 4, {2, 3, 0, 1}},
      {-2, 2, 0, 4, {2, 3, 0, 1}},       {1, -1, 0, 4, {1, 2, 3, 0}},
      {0, 2, 1, FMT_E_BADPAGE, {}},      {0, 2, 2, FMT_E_BADPAGE, {}},
      {1, 1, 1, FMT_E_BADPAGE, {}},      {0, 1, 5, FMT_E_BADPAGE, {}},
      {4, 1, 0, FMT_E_BADPAGE, {}},      {0, 0, 2, FMT_E_INVALIDARG, {}},
      {-1, -1, 0, FMT_E_INVALIDARG, {}}, {-1, 1, -1, FMT_E_INVALIDARG, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.count << " " << c.destination);
    std::vector<uint8_t> b = file;
    EXPECT_EQ(MoveDcx(&b, c.first, c.count, c.destination), c.status);
    if (StatusFailed(c.status)) {
      EXPECT_EQ(b, file);
      continue;
    }
    std::vector<Job> order;
    for (uint32_t k : c.order) order.push_back(all[k]);
    ExpectPages(b, order);
    ASSERT_EQ(b.size(), file.size());
    EXPECT_EQ(std::memcmp(b.data() + 24, file.data() + 24, file.size() - 24), 0);
  }
  // Three pages as described: first 0 count 1 to the end; 2 to the front;
  // a block onto itself.
  const std::vector<Job> three = Jobs({0, 1, 2});
  std::vector<uint8_t> b = Written(three);
  EXPECT_EQ(MoveDcx(&b, 0, 1, -1), 3u);
  ExpectPages(b, {three[1], three[2], three[0]});
  b = Written(three);
  EXPECT_EQ(MoveDcx(&b, 2, 1, 0), 3u);
  ExpectPages(b, {three[2], three[0], three[1]});
  EXPECT_EQ(MoveDcx(&b, 0, 2, 1), 0x82650004u);
}

TEST(DcxEdit, InsertPages) {
  const std::vector<Job> old = Jobs({0, 1, 2});
  const std::vector<uint8_t> file = Written(old);
  const std::vector<uint32_t> t = TableOf(file);
  {
    std::vector<uint8_t> b = file;
    RecordingProgress progress;
    EXPECT_FALSE(StatusFailed(InsertDcx(&b, -1, Jobs({7}), &progress)));
    ExpectPages(b, {old[0], old[1], old[2], PageJob(7)});
    EXPECT_EQ(TableOf(b)[0], 8u + 4 * 4);
    EXPECT_EQ(progress.total, 1u + 11u);  // one buffer of old data, 11 new rows
    EXPECT_EQ(progress.ticks, 1u + 11u);
    EXPECT_EQ(progress.finishes, 1u);
  }
  {
    std::vector<uint8_t> b = file;
    EXPECT_FALSE(StatusFailed(InsertDcx(&b, 0, Jobs({7, 8}))));
    ExpectPages(b, {PageJob(7), PageJob(8), old[0], old[1], old[2]});
    std::vector<uint32_t> nt = TableOf(b);
    // Old data moved by the two new entries; new pages lie after it.
    EXPECT_EQ(nt[2], 8u + 4 * (3 + 2));
    EXPECT_EQ(nt[2], t[0] + 8);
    EXPECT_EQ(nt[0], file.size() + 8);
    EXPECT_GT(nt[1], nt[4]);
  }
  {
    std::vector<uint8_t> b = file;
    EXPECT_FALSE(StatusFailed(InsertDcx(&b, 2, Jobs({9}))));
    ExpectPages(b, {old[0], old[1], PageJob(9), old[2]});
    // And take it out again: the original file comes back.
    EXPECT_EQ(DeleteDcx(&b, 2, 1), 4u);
    EXPECT_EQ(b, file);
  }
  {
    std::vector<uint8_t> b = file;
    EXPECT_EQ(InsertDcx(&b, 4, Jobs({9})), FMT_E_BADPAGE);
    EXPECT_EQ(b, file);
  }
  {
    // A failing new page leaves the file as it was.
    std::vector<Job> bad = Jobs({7, 8});
    bad[1].failRow = 3;
    std::vector<uint8_t> b = file;
    EXPECT_EQ(InsertDcx(&b, 1, bad), uint32_t(bad[1].failStatus));
    EXPECT_EQ(b, file);
  }
  {
    // A stop while old data moves is reported.
    std::vector<uint8_t> b = file;
    RecordingProgress progress;
    progress.stopAfter = 1;
    std::vector<Job> one = Jobs({7});
    one[0].height = 1;
    one[0].rows.resize(size_t(one[0].width));
    // The one tick of the new page's row stops already: the new page fails.
    EXPECT_EQ(InsertDcx(&b, 0, one, &progress), FMT_E_ABORTED);
    EXPECT_EQ(b, file);
    // A stop after the new page, while the old data moves, is reported too;
    // the table is then not rewritten.
    b = file;
    RecordingProgress later;
    later.stopAfter = 2;
    EXPECT_EQ(InsertDcx(&b, 0, one, &later), FMT_E_ABORTED);
    EXPECT_EQ(later.ticks, 2u);
    EXPECT_EQ(TableOf(b), t);
  }
  {
    // Out of memory for the table or the copy buffer: the file is as before.
    rstest::Format f = rstest::GetFormat(kDcxIndex);
    std::vector<Job> jobs = Jobs({7});
    for (uint64_t nth = 1; nth <= 6; ++nth) {
      SCOPED_TRACE(nth);
      Source src;
      SetUpPage(jobs[0], &src, FMTID_DCX);
      src.page->info.header.biBitCount = 8;
      PageInfo* pages[1] = {&src.page->info};
      RowSource fns[1] = {&rstest::RowFeeder::Pull};
      void* ctxs[1] = {&src.feeder};
      DSizedMemoryBlock m;
      ASSERT_EQ(m.Assign(file.data(), file.size()), 0u);
      rstest::Context context(f);
      void* const ctx = context.get();
      RecordingProgress progress;
      int64_t live = MKLiveBlocks();
      MKSetAllocFailure(nth, 1);
      uint32_t st = f.t.InsertPages(ctx, 0, &m, pages, fns, ctxs, 1, &progress);
      MKSetAllocFailure(0, 0);
      EXPECT_EQ(MKLiveBlocks(), live);
      // Later failures are the memory stream's own, which cannot grow.
      EXPECT_TRUE(st == FMT_E_OUTOFMEMORY || st == IO_E_WRITE) << std::hex << st;
      EXPECT_EQ(std::vector<uint8_t>(m.Data(), m.Data() + m.Size()), file);
    }
  }
}

TEST(DcxEdit, TablesThatCannotBeTrusted) {
  const std::vector<uint8_t> file = Written(Jobs({0, 1}));
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    uint32_t status;
  };
  const Case cases[] = {
      {"wrong signature", 0, 0x12345678u, FMT_E_BADFORMAT},
      {"page inside the table", 8, 12, FMT_E_CORRUPT},
      {"page where the terminator is", 4, 12, FMT_E_CORRUPT},
      {"page past the end", 8, 0x7FFFFFF0u, FMT_E_CORRUPT},
      {"page just past the end", 8, uint32_t(file.size() + 1), FMT_E_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = file;
    for (int i = 0; i < 4; ++i) b[c.at + i] = uint8_t(c.value >> (8 * i));
    std::vector<uint8_t> before = b;
    EXPECT_EQ(DeleteDcx(&b, 0, 1), c.status);
    EXPECT_EQ(MoveDcx(&b, 0, 1, -1), c.status);
    EXPECT_EQ(InsertDcx(&b, 0, Jobs({3})), c.status);
    EXPECT_EQ(b, before);
  }
  // A table without its terminator runs into the data: refused.
  std::vector<uint8_t> b = {0xB1, 0x68, 0xDE, 0x3A};
  for (int i = 0; i < 50; ++i) b.push_back(uint8_t(i + 1));
  EXPECT_EQ(DeleteDcx(&b, 0, 1), FMT_E_CORRUPT);
}

TEST(DcxEdit, FilesFromElsewhereWithGapsAndSharedPages) {
  // A longer table than needed (as other writers make), pages out of order
  // and one page listed twice.
  std::vector<uint8_t> p = Written(Jobs({0, 1, 2}));
  std::vector<uint32_t> t = TableOf(p);
  std::vector<uint8_t> pages(p.begin() + 20, p.end());
  std::vector<uint8_t> b(4 + 4 * 64, 0);
  b[0] = 0xB1, b[1] = 0x68, b[2] = 0xDE, b[3] = 0x3A;
  const uint32_t base = uint32_t(b.size());
  b.insert(b.end(), pages.begin(), pages.end());
  auto entry = [&](int i, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[4 + 4 * i + k] = uint8_t(v >> (8 * k));
  };
  entry(0, base + t[2] - 20);
  entry(1, base + t[0] - 20);
  entry(2, base + t[1] - 20);
  entry(3, base + t[0] - 20);
  std::vector<Job> all = Jobs({0, 1, 2});
  ExpectPages(b, {all[2], all[0], all[1], all[0]});
  std::vector<uint8_t> c = b;
  EXPECT_EQ(DeleteDcx(&c, 1, 1), 4u);
  ExpectPages(c, {all[2], all[1], all[0]});
  EXPECT_EQ(c.size(), 8 + 4 * 3 + pages.size());
  c = b;
  EXPECT_EQ(DeleteDcx(&c, 0, 1), 4u);
  ExpectPages(c, {all[0], all[1], all[0]});
  c = b;
  EXPECT_FALSE(StatusFailed(InsertDcx(&c, 1, Jobs({5}))));
  ExpectPages(c, {all[2], PageJob(5), all[0], all[1], all[0]});
  c = b;
  EXPECT_EQ(MoveDcx(&c, 0, 1, -1), 4u);
  ExpectPages(c, {all[0], all[1], all[0], all[2]});
}

TEST(DcxEdit, StreamFailuresAreReported) {
  const std::vector<uint8_t> file = Written(Jobs({0, 1, 2}));
  rstest::Format f = rstest::GetFormat(kDcxIndex);
  for (uint64_t limit : {0ull, 2ull, 10ull, 30ull, 200ull}) {
    SCOPED_TRACE(limit);
    DSizedMemoryBlock inner;
    inner.Assign(file.data(), file.size());
    DFaultStream s(&inner, DFaultStream::kFailReads, limit);
    rstest::Context context(f);
    void* const ctx = context.get();
    RecordingProgress progress;
    EXPECT_TRUE(StatusFailed(f.t.DeletePages(ctx, 0, 1, &s, &progress)));
    DSizedMemoryBlock inner2;
    inner2.Assign(file.data(), file.size());
    DFaultStream w(&inner2, DFaultStream::kFailWrites, 0);
    EXPECT_EQ(f.t.MovePages(ctx, 0, 1, -1, &w), IO_E_WRITE);
  }
}

TEST(DcxRead, TruncationAndAllocationSweeps) {
  std::vector<uint8_t> file = Written(Jobs({0, 1}));
  ExpectCutsReported(kDcxIndex, file);
  rstest::SweepAllocationFailures(int(kDcxIndex), file);
}

TEST(DcxEdit, AllocationFailuresLeaveTheFileAndNoBlocks) {
  const std::vector<uint8_t> file = Written(Jobs({0, 1, 2}));
  rstest::Format f = rstest::GetFormat(kDcxIndex);
  for (uint64_t nth = 1; nth <= 12; ++nth) {
    SCOPED_TRACE(nth);
    DSizedMemoryBlock m;
    ASSERT_EQ(m.Assign(file.data(), file.size()), 0u);
    rstest::Context context(f);
    void* const ctx = context.get();
    RecordingProgress progress;
    int64_t live = MKLiveBlocks();
    // Every allocation from the nth on fails, so the copy buffer cannot
    // fall back to a smaller size either.
    MKSetAllocFailure(nth, 1);
    uint32_t d = f.t.DeletePages(ctx, 0, 1, &m, &progress);
    uint32_t mv = f.t.MovePages(ctx, 0, 1, -1, &m);
    MKSetAllocFailure(0, 0);
    EXPECT_EQ(MKLiveBlocks(), live);
    EXPECT_TRUE(d == 3u || d == FMT_E_OUTOFMEMORY) << std::hex << d;
    EXPECT_TRUE(mv == 2u || mv == 3u || mv == FMT_E_OUTOFMEMORY) << std::hex << mv;
    if (d == FMT_E_OUTOFMEMORY && mv == FMT_E_OUTOFMEMORY) {
      EXPECT_EQ(std::vector<uint8_t>(m.Data(), m.Data() + m.Size()), file);
    }
  }
}

TEST(DcxEdit, MangledTablesGiveAStatusNotACrash) {
  // Table entries overwritten with values near the page offsets, the table
  // end and the file end, in a fixed pseudo-random sequence; the sanitizers
  // watch the copies.
  const std::vector<uint8_t> file = Written(Jobs({0, 1, 2}));
  const uint32_t size = uint32_t(file.size());
  const uint32_t candidates[] = {0,   1,        8,    12,       16,       20,          24,
                                 100, size - 1, size, size + 1, size / 2, 0xFFFFFFFFu, 0x80000000u};
  uint32_t x = 12345;
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> b = file;
    for (int k = 0; k < 2; ++k) {
      x = x * 1103515245u + 12345u;
      uint32_t slot = 1 + (x >> 8) % 4;
      x = x * 1103515245u + 12345u;
      uint32_t v = candidates[(x >> 8) % (sizeof(candidates) / sizeof(candidates[0]))];
      for (int i = 0; i < 4; ++i) b[4 * slot + i] = uint8_t(v >> (8 * i));
    }
    SCOPED_TRACE(round);
    std::vector<uint8_t> c = b;
    uint32_t s = DeleteDcx(&c, 0, 1);
    if (StatusFailed(s)) {
      EXPECT_EQ(c, b);
    }
    c = b;
    s = MoveDcx(&c, 0, 1, -1);
    if (StatusFailed(s)) {
      EXPECT_EQ(c, b);
    }
    c = b;
    s = InsertDcx(&c, 1, Jobs({4}));
    if (StatusFailed(s)) {
      EXPECT_EQ(c, b);
    }
    Decoded d;
    Decode(kDcxIndex, c, &d);
  }
}

}  // namespace
