/*
 * Builds PCX and DCX bytes by hand, runs the format's reader and writer on them, and supplies the
 * row data the tests compare. Jobs describe pages to write: SetUpPage turns each into a page with
 * a row feeder, and Batch does so for several DCX pages at once before WriteDcx or InsertDcx
 * passes them on. The DCX edit helpers load the caller's bytes into a memory stream, call the
 * format, and copy the stream back. Feeders point into the jobs' rows, so jobs must outlive the
 * write.
 */
#include "pcx_util.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/byteorder.h"

namespace pcxtest {

namespace {
// Writes in place: the bytes at that offset must already exist, as the vector is not grown.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) { byteorder::PutU16(b.data() + at, v); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { byteorder::PutU32(b.data() + at, v); }
}  // namespace

std::vector<uint8_t> PcxFile::Build() const {
  // Fields go in as they are set, with no check against the data, so a header that contradicts its
  // contents can be built. Bytes not written below stay 0.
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
  // One marker byte and 256 entries of three: entry 255 ends at index 768.
  std::vector<uint8_t> out(769);
  out[0] = marker;
  for (int i = 0; i < 256; ++i) {
    out[1 + 3 * i] = r(i);
    out[2 + 3 * i] = g(i);
    out[3 + 3 * i] = b(i);
  }
  return out;
}

std::vector<uint8_t> Rgb(const Page& page) {
  const Bytes rgba = page.Rgba();
  std::vector<uint8_t> out;
  out.reserve(rgba.size() / 4 * 3);
  // Copies three bytes of each four and drops the last, so 8 bytes for two pixels become 6.
  for (size_t i = 0; i < rgba.size(); i += 4) out.insert(out.end(), &rgba[i], &rgba[i] + 3);
  return out;
}

void Decode(uint32_t index, const Bytes& bytes, Decoded* out, uint32_t stopAfterTicks) {
  rstest::DecodeOptions options;
  options.stopAfterTicks = stopAfterTicks;
  // The page count is unknown until page 0 has been opened, so the first pass runs regardless.
  // That pass sets pageCount, which then bounds the loop.
  for (uint32_t i = 0; i == 0 || i < out->pageCount; ++i) {
    auto p = std::make_unique<Page>();
    // Marks palette entries the reader leaves alone.
    for (auto& e : p->page->info.palette) e = {7, 7, 7, 7};
    options.page = i;
    rstest::Decode(index, bytes, p.get(), options);
    if (i == 0) {
      out->detect = p->detect;
      out->open = p->open;
      out->pageCount = p->pageCount;
    }
    // Nothing is stored when opening fails, so pages can be empty; a page whose read fails is
    // still kept.
    if (StatusFailed(p->open)) return;
    out->pages.push_back(std::move(p));
  }
}

uint32_t RowBytes(uint32_t imageType, int32_t width) {
  // A width of zero or less gives empty rows. Rows have no padding: 9 mono pixels take 2 bytes, 9
  // true colour pixels 27.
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

void SetUpPage(const Job& job, Source* s, uint32_t formatCode) {
  PageInfo& info = s->page->info;
  info.header.biWidth = job.width;
  info.header.biHeight = job.height;
  for (size_t i = 0; i < job.palette.size() && i < 256; ++i) info.palette[i] = job.palette[i];
  SetIntProperty(&s->page->props, PROP_ITYP, job.imageType);
  for (auto& p : job.ints) SetIntProperty(&s->page->props, p.first, p.second);
  if (formatCode) SetIntProperty(&s->page->props, PROP_FMT, formatCode);
  // Only a pointer is kept, so the job must stay alive and its rows unchanged until the write is
  // done.
  s->feeder.rows = &job.rows;
  s->feeder.rowBytes = RowBytes(job.imageType, job.width);
  s->feeder.failRow = job.failRow;
  s->feeder.failStatus = job.failStatus;
  s->feeder.rowResult = job.rowResult;
}

void Encode(const Job& job, Written* out, DSIO* stream) {
  Job j = job;
  j.stream = stream;
  rstest::Encode(kPcxIndex, j, out);
}

void ExpectCutsReported(uint32_t index, const Bytes& bytes, size_t step) {
  Decoded whole;
  Decode(index, bytes, &whole);
  ASSERT_FALSE(StatusFailed(whole.open));
  for (const auto& p : whole.pages) ASSERT_EQ(p->read, 0u) << "the whole file";
  // Starts with an empty file and stops short of the full length; a step of 0 counts as 1.
  for (size_t cut = 0; cut < bytes.size(); cut += step ? step : 1) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << bytes.size());
    Decoded d;
    Decode(index, Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut)), &d);
    bool reported =
        StatusFailed(d.open) || d.open == FMT_W_TRUNCATED || d.pageCount < whole.pageCount;
    for (size_t i = 0; i < d.pages.size(); ++i) {
      const Page& p = *d.pages[i];
      // Without page info or a read there are no rows to compare, and the missing page itself
      // counts as the report.
      if (StatusFailed(p.info) || !p.readCalled) {
        reported = true;
        continue;
      }
      if (p.read != 0) reported = true;
      EXPECT_TRUE(p.read == 0 || p.read == FMT_W_TRUNCATED || StatusFailed(p.read))
          << "page " << i << ": " << std::hex << p.read;
      // The pages of a cut file are the first ones of the whole file.
      ASSERT_LT(i, whole.pages.size());
      const Page& w = *whole.pages[i];
      ASSERT_EQ(p.Width(), w.Width());
      ASSERT_EQ(p.Height(), w.Height());
      ASSERT_LE(p.progress.ticks, p.Height());
      // ticks serves as the number of rows delivered before the cut; those must equal the whole
      // file's, and later rows are not looked at.
      for (uint32_t y = 0; y < p.progress.ticks; ++y)
        ASSERT_EQ(std::memcmp(p.Row(y), w.Row(y), p.page->fb.PixelBytes()), 0)
            << "page " << i << ", row " << y;
    }
    EXPECT_TRUE(reported) << "read as a whole file";
  }
}

std::vector<uint8_t> MakeDcx(const std::vector<std::vector<uint8_t>>& pages) {
  // Signature, one offset per page and a closing zero: two pages need 16 bytes. The first then
  // starts at 16 and, if it is 200 bytes long, the second at 216.
  std::vector<uint8_t> out(8 + 4 * pages.size(), 0);
  Put32(out, 0, kDcxSignature);
  for (size_t i = 0; i < pages.size(); ++i) {
    Put32(out, 4 + 4 * i, uint32_t(out.size()));
    out.insert(out.end(), pages[i].begin(), pages[i].end());
  }
  return out;
}

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) { return byteorder::U32(b.data() + at); }

std::vector<uint32_t> TableOf(const std::vector<uint8_t>& dcx) {
  std::vector<uint32_t> t;
  // A table ends at its first zero or, lacking one, with the last four full bytes of the file.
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
      // These pointers reach into the heap object that s owns, so they stay valid when s moves
      // into sources and when that vector grows.
      pages.push_back(&s->page->info);
      ops.push_back(&s->page->ops);
      fns.push_back(&rstest::RowFeeder::Pull);
      contexts.push_back(&s->feeder);
      sources.push_back(std::move(s));
    }
    std::vector<uint32_t> status(jobs.size() + 1, 0);
    std::vector<uint64_t> perPage(jobs.size() + 1, 0);
    rstest::Format f = rstest::GetFormat(kDcxIndex);
    // With no jobs, prepare stays 0 and the callers go on with a count of 0.
    if (!jobs.empty())
      prepare = f.t.PrepareWrite(uint32_t(jobs.size()), perPage.data(), pages.data(), ops.data(),
                                 status.data());
    // The host maps to the palette it chose; tests give it outright.
    for (size_t i = 0; i < jobs.size(); ++i)
      for (size_t k = 0; k < jobs[i].palette.size() && k < 256; ++k)
        pages[i]->palette[k] = jobs[i].palette[k];
  }
};
}  // namespace

uint32_t WriteDcx(const std::vector<Job>& jobs, DSIO* stream, RecordingProgress* progress) {
  rstest::Format f = rstest::GetFormat(kDcxIndex);
  Batch b(jobs);
  // A refused preparation returns before the stream is touched.
  if (StatusFailed(b.prepare)) return b.prepare;
  rstest::Context ctx(f);
  RecordingProgress local;
  return f.t.WritePage(ctx.get(), stream, b.pages.data(), b.fns.data(), b.contexts.data(),
                       uint32_t(jobs.size()), progress ? progress : &local);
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
  // EXPECT, because gtest's ASSERT macros return void and cannot be used in a function with a
  // result.
  EXPECT_EQ(m.Assign(bytes->data(), bytes->size()), 0u);
  RecordingProgress local;
  uint32_t s =
      f.t.InsertPages(rstest::Context(f).get(), position, &m, b.pages.data(), b.fns.data(),
                      b.contexts.data(), int32_t(jobs.size()), progress ? progress : &local);
  // Stored whatever the status, so after a failure the caller sees what the stream holds.
  Store(m, bytes);
  return s;
}

uint32_t DeleteDcx(std::vector<uint8_t>* bytes, int32_t first, int32_t count) {
  rstest::Format f = rstest::GetFormat(kDcxIndex);
  DSizedMemoryBlock m;
  EXPECT_EQ(m.Assign(bytes->data(), bytes->size()), 0u);
  RecordingProgress progress;
  // The temporary context lives until the end of the full expression, so it outlasts the call.
  uint32_t s = f.t.DeletePages(rstest::Context(f).get(), first, count, &m, &progress);
  Store(m, bytes);
  return s;
}

uint32_t MoveDcx(std::vector<uint8_t>* bytes, int32_t first, int32_t count, int32_t destination) {
  rstest::Format f = rstest::GetFormat(kDcxIndex);
  DSizedMemoryBlock m;
  EXPECT_EQ(m.Assign(bytes->data(), bytes->size()), 0u);
  uint32_t s = f.t.MovePages(rstest::Context(f).get(), first, count, destination, &m);
  Store(m, bytes);
  return s;
}

std::vector<uint8_t> Pattern(uint32_t imageType, int32_t width, int32_t height, uint32_t seed) {
  uint32_t n = RowBytes(imageType, width);
  std::vector<uint8_t> rows(size_t(n) * uint32_t(height));
  // Unsigned arithmetic wraps by definition, so a seed gives the same rows on each run and
  // platform.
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
