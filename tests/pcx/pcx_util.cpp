#include "pcx_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace pcxtest {

namespace {
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
}  // namespace

std::vector<uint8_t> PcxFile::Build() const {
  std::vector<uint8_t> b(128, 0);
  b[0] = manufacturer;
  b[1] = version;
  b[2] = encoding;
  b[3] = bitsPerPixel;
  Put16(b, 4, xmin);
  Put16(b, 6, ymin);
  Put16(b, 8, xmax);
  Put16(b, 10, ymax);
  Put16(b, 12, hdpi);
  Put16(b, 14, vdpi);
  std::memcpy(&b[16], headerPalette, 48);
  b[65] = planes;
  Put16(b, 66, bytesPerLine);
  b.insert(b.end(), data.begin(), data.end());
  b.insert(b.end(), trailer.begin(), trailer.end());
  return b;
}

std::vector<uint8_t> PaletteBlock(uint8_t marker, uint8_t (*r)(int), uint8_t (*g)(int),
                                  uint8_t (*b)(int)) {
  std::vector<uint8_t> out(769);
  out[0] = marker;
  for (int i = 0; i < 256; ++i) {
    out[1 + 3 * i] = r(i);
    out[2 + 3 * i] = g(i);
    out[3 + 3 * i] = b(i);
  }
  return out;
}

uint32_t Page::Int(uint32_t id, uint32_t fallback) const {
  return GetIntProperty(&page->props, id, fallback);
}

std::vector<uint8_t> Page::Rgb() const {
  const PageInfo& info = page->info;
  const uint32_t w = uint32_t(info.header.biWidth), h = uint32_t(info.header.biHeight);
  std::vector<uint8_t> out;
  out.reserve(size_t(w) * h * 3);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = page->fb.Row(y);
    for (uint32_t x = 0; x < w; ++x) {
      PaletteEntry p = {};
      switch (info.layout) {
        case LAYOUT_MONO1:
          p = info.palette[(row[x >> 3] >> (7 - (x & 7))) & 1];
          break;
        case LAYOUT_INDEXED8:
          p = info.palette[row[x]];
          break;
        case LAYOUT_BGR24:
          p = {row[3 * x], row[3 * x + 1], row[3 * x + 2], 0};
          break;
        default:
          break;
      }
      out.push_back(p.red);
      out.push_back(p.green);
      out.push_back(p.blue);
    }
  }
  return out;
}

void Decode(uint32_t index, const std::vector<uint8_t>& bytes, Decoded* out,
            uint32_t stopAfterTicks) {
  rstest::Format f = rstest::GetFormat(index);
  DSizedMemoryBlock stream;
  ASSERT_EQ(stream.Assign(bytes.data(), bytes.size()), 0u);
  out->detect = f.t.Detect(&stream);
  void* ctx = nullptr;
  ASSERT_EQ(f.t.CreateContext(0, &ctx), 0u);
  stream.Seek(0, 0);
  out->open = f.t.OpenRead(ctx, &stream, &out->pageCount);
  if (!StatusFailed(out->open)) {
    for (uint32_t i = 0; i < out->pageCount; ++i) {
      auto p = std::make_unique<Page>();
      // Marks palette entries the reader leaves alone.
      for (auto& e : p->page->info.palette) e = {7, 7, 7, 7};
      p->info = f.t.GetPageInfo(ctx, i, &stream, &p->page->info);
      if (!StatusFailed(p->info) && p->page->Allocate()) {
        p->progress.stopAfter = stopAfterTicks;
        p->readCalled = true;
        p->read = f.t.ReadPage(ctx, i, &stream, &p->page->info, &p->page->ops, &p->progress);
      }
      out->pages.push_back(std::move(p));
    }
  }
  EXPECT_EQ(f.t.DestroyContext(ctx), 0u);
}

uint32_t RowBytes(uint32_t imageType, int32_t width) {
  uint32_t w = width > 0 ? uint32_t(width) : 0;
  switch (imageType) {
    case ITYPE_MONO:
      return (w + 7) / 8;
    case ITYPE_RGB8:
      return w * 3;
    default:
      return w;
  }
}

int32_t Source::Pull(uint8_t* row, void* context) {
  Source* s = static_cast<Source*>(context);
  if (int(s->next) == s->job->failRow) return s->job->failStatus;
  uint32_t n = RowBytes(s->job->imageType, s->job->width);
  size_t at = size_t(s->next) * n;
  if (at + n <= s->job->rows.size()) std::memcpy(row, s->job->rows.data() + at, n);
  ++s->next;
  ++s->pulled;
  return s->job->rowResult;
}

void SetUpPage(const Job& job, Source* s, uint32_t formatCode) {
  s->job = &job;
  PageInfo& info = s->page->info;
  info.header.biWidth = job.width;
  info.header.biHeight = job.height;
  for (size_t i = 0; i < job.palette.size() && i < 256; ++i) info.palette[i] = job.palette[i];
  SetIntProperty(&s->page->props, PROP_ITYP, job.imageType);
  if (job.dpix >= 0) SetIntProperty(&s->page->props, PROP_DPIX, uint32_t(job.dpix));
  if (job.dpiy >= 0) SetIntProperty(&s->page->props, PROP_DPIY, uint32_t(job.dpiy));
  if (formatCode) SetIntProperty(&s->page->props, PROP_FMT, formatCode);
}

void Encode(const Job& job, Written* out, DSIO* stream) {
  rstest::Format f = rstest::GetFormat(kPcxIndex);
  Source src;
  SetUpPage(job, &src);
  PageInfo* pages[1] = {&src.page->info};
  ImageOpList* ops[1] = {&src.page->ops};
  uint64_t perPage = 0;
  out->prepare = f.t.PrepareWrite(1, &perPage, pages, ops, &out->pageStatus);
  out->layout = src.page->info.layout;
  out->bitCount = src.page->info.header.biBitCount;
  out->clrUsed = src.page->info.header.biClrUsed;
  for (uint64_t i = 0; i < src.page->ops.count; ++i) out->ops.push_back(src.page->ops.items[i]);
  if (StatusFailed(out->prepare)) return;
  // The host maps to the palette it chose; tests give it outright.
  for (size_t i = 0; i < job.palette.size() && i < 256; ++i)
    src.page->info.palette[i] = job.palette[i];

  DSizedMemoryBlock memory;
  DSIO* s = stream ? stream : &memory;
  void* ctx = nullptr;
  ASSERT_EQ(f.t.CreateContext(0, &ctx), 0u);
  RowSource sources[1] = {&Source::Pull};
  void* contexts[1] = {&src};
  out->progress.stopAfter = job.stopAfterTicks;
  out->write = f.t.WritePage(ctx, s, pages, sources, contexts, 1, &out->progress);
  out->rowsPulled = src.pulled;
  EXPECT_EQ(f.t.DestroyContext(ctx), 0u);
  if (!stream) out->bytes.assign(memory.Data(), memory.Data() + memory.Size());
}

std::vector<uint8_t> MakeDcx(const std::vector<std::vector<uint8_t>>& pages) {
  std::vector<uint8_t> out(8 + 4 * pages.size(), 0);
  Put32(out, 0, kDcxSignature);
  for (size_t i = 0; i < pages.size(); ++i) {
    Put32(out, 4 + 4 * i, uint32_t(out.size()));
    out.insert(out.end(), pages[i].begin(), pages[i].end());
  }
  return out;
}

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
         (uint32_t(b[at + 3]) << 24);
}

std::vector<uint32_t> TableOf(const std::vector<uint8_t>& dcx) {
  std::vector<uint32_t> t;
  for (size_t at = 4; at + 4 <= dcx.size(); at += 4) {
    uint32_t v = U32At(dcx, at);
    if (!v) break;
    t.push_back(v);
  }
  return t;
}

namespace {
// Prepared DCX pages with their row sources.
struct Batch {
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<PageInfo*> pages;
  std::vector<ImageOpList*> ops;
  std::vector<RowSource> fns;
  std::vector<void*> contexts;
  uint32_t prepare = 0;
  explicit Batch(const std::vector<Job>& jobs) {
    for (const Job& j : jobs) {
      auto s = std::make_unique<Source>();
      SetUpPage(j, s.get(), FMTID_DCX);
      pages.push_back(&s->page->info);
      ops.push_back(&s->page->ops);
      fns.push_back(&Source::Pull);
      contexts.push_back(s.get());
      sources.push_back(std::move(s));
    }
    std::vector<uint32_t> status(jobs.size() + 1, 0);
    std::vector<uint64_t> perPage(jobs.size() + 1, 0);
    rstest::Format f = rstest::GetFormat(kDcxIndex);
    if (!jobs.empty())
      prepare = f.t.PrepareWrite(uint32_t(jobs.size()), perPage.data(), pages.data(), ops.data(),
                                 status.data());
    for (size_t i = 0; i < jobs.size(); ++i)
      for (size_t k = 0; k < jobs[i].palette.size() && k < 256; ++k)
        pages[i]->palette[k] = jobs[i].palette[k];
  }
};
}  // namespace

uint32_t WriteDcx(const std::vector<Job>& jobs, DSIO* stream, RecordingProgress* progress) {
  rstest::Format f = rstest::GetFormat(kDcxIndex);
  Batch b(jobs);
  if (StatusFailed(b.prepare)) return b.prepare;
  void* ctx = nullptr;
  EXPECT_EQ(f.t.CreateContext(0, &ctx), 0u);
  RecordingProgress local;
  uint32_t s = f.t.WritePage(ctx, stream, b.pages.data(), b.fns.data(), b.contexts.data(),
                             uint32_t(jobs.size()), progress ? progress : &local);
  f.t.DestroyContext(ctx);
  return s;
}

namespace {
void Store(DSizedMemoryBlock& m, std::vector<uint8_t>* bytes) {
  bytes->assign(m.Data(), m.Data() + m.Size());
}
}  // namespace

uint32_t InsertDcx(std::vector<uint8_t>* bytes, int32_t position, const std::vector<Job>& jobs,
                   RecordingProgress* progress) {
  rstest::Format f = rstest::GetFormat(kDcxIndex);
  Batch b(jobs);
  if (StatusFailed(b.prepare)) return b.prepare;
  DSizedMemoryBlock m;
  EXPECT_EQ(m.Assign(bytes->data(), bytes->size()), 0u);
  void* ctx = nullptr;
  EXPECT_EQ(f.t.CreateContext(0, &ctx), 0u);
  RecordingProgress local;
  uint32_t s = f.t.InsertPages(ctx, position, &m, b.pages.data(), b.fns.data(), b.contexts.data(),
                               int32_t(jobs.size()), progress ? progress : &local);
  f.t.DestroyContext(ctx);
  Store(m, bytes);
  return s;
}

uint32_t DeleteDcx(std::vector<uint8_t>* bytes, int32_t first, int32_t count) {
  rstest::Format f = rstest::GetFormat(kDcxIndex);
  DSizedMemoryBlock m;
  EXPECT_EQ(m.Assign(bytes->data(), bytes->size()), 0u);
  void* ctx = nullptr;
  EXPECT_EQ(f.t.CreateContext(0, &ctx), 0u);
  RecordingProgress progress;
  uint32_t s = f.t.DeletePages(ctx, first, count, &m, &progress);
  f.t.DestroyContext(ctx);
  Store(m, bytes);
  return s;
}

uint32_t MoveDcx(std::vector<uint8_t>* bytes, int32_t first, int32_t count, int32_t destination) {
  rstest::Format f = rstest::GetFormat(kDcxIndex);
  DSizedMemoryBlock m;
  EXPECT_EQ(m.Assign(bytes->data(), bytes->size()), 0u);
  void* ctx = nullptr;
  EXPECT_EQ(f.t.CreateContext(0, &ctx), 0u);
  uint32_t s = f.t.MovePages(ctx, first, count, destination, &m);
  f.t.DestroyContext(ctx);
  Store(m, bytes);
  return s;
}

std::vector<uint8_t> Pattern(uint32_t imageType, int32_t width, int32_t height, uint32_t seed) {
  uint32_t n = RowBytes(imageType, width);
  std::vector<uint8_t> rows(size_t(n) * uint32_t(height));
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Mostly runs, some noise: both run and literal codes appear.
    if (i % 7 == 0) x = x * 1103515245u + 12345u;
    uint8_t v = uint8_t(x >> 16);
    if (imageType == ITYPE_INDEXED4) v &= 15;
    rows[i] = v;
  }
  return rows;
}

}  // namespace pcxtest
