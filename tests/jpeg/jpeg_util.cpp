#include "jpeg_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "jpeg12_util.h"

namespace jpegtest {

Bytes Sample(const std::string& name) {
  return rstest::ReadFile(std::string(RS_SOURCE_DIR) + "/fuzz/corpus/jpeg/" + name);
}

size_t FindMarker(const Bytes& f, uint8_t code) {
  size_t i = 2;
  while (i + 4 <= f.size()) {
    if (f[i] != 0xFF) return std::string::npos;
    uint8_t m = f[i + 1];
    if (m == code) return i;
    if (m == 0xDA) return std::string::npos;
    i += 2 + ((size_t(f[i + 2]) << 8) | f[i + 3]);
  }
  return std::string::npos;
}

void SetJfifDensity(Bytes* f, uint8_t unit, uint16_t x, uint16_t y) {
  size_t at = FindMarker(*f, 0xE0);
  ASSERT_NE(at, std::string::npos);
  Bytes& b = *f;
  b[at + 11] = unit;
  b[at + 12] = uint8_t(x >> 8), b[at + 13] = uint8_t(x);
  b[at + 14] = uint8_t(y >> 8), b[at + 15] = uint8_t(y);
}

void SetFrame(Bytes* f, uint8_t precision, uint16_t height, uint16_t width) {
  size_t at = std::string::npos;
  for (uint8_t code : {0xC0, 0xC1, 0xC2, 0xC9, 0xCA}) {
    at = FindMarker(*f, code);
    if (at != std::string::npos) break;
  }
  ASSERT_NE(at, std::string::npos);
  Bytes& b = *f;
  b[at + 4] = precision;
  b[at + 5] = uint8_t(height >> 8), b[at + 6] = uint8_t(height);
  b[at + 7] = uint8_t(width >> 8), b[at + 8] = uint8_t(width);
}

uint32_t Decoded::Int(uint32_t id, uint32_t fallback) const {
  return GetIntProperty(&page->props, id, fallback);
}
bool Decoded::Has(uint32_t id) const { return FindProperty(&page->props, id) != nullptr; }

Bytes Decoded::Pixels() const {
  const uint32_t bpp = page->info.header.biBitCount / 8;
  Bytes out;
  if (!page->fb.Height()) return out;
  for (uint32_t y = 0; y < Height(); ++y) {
    const uint8_t* r = page->fb.Row(y);
    out.insert(out.end(), r, r + size_t(Width()) * bpp);
  }
  return out;
}

void Decode(const Bytes& bytes, Decoded* out, uint32_t stopAfterTicks) {
  rstest::Format f = rstest::GetFormat(kJpegIndex);
  DSizedMemoryBlock stream;
  ASSERT_EQ(stream.Assign(bytes.data(), bytes.size()), 0u);
  out->detect = f.t.Detect(&stream);
  void* ctx = nullptr;
  ASSERT_EQ(f.t.CreateContext(0, &ctx), 0u);
  ASSERT_NE(ctx, nullptr);
  uint32_t pages = 0;
  EXPECT_EQ(f.t.OpenRead(ctx, &stream, &pages), 0u);
  EXPECT_EQ(pages, 1u);
  stream.Seek(0, 0);
  out->info = f.t.GetPageInfo(ctx, 0, &stream, &out->page->info);
  if (!StatusFailed(out->info) && out->page->Allocate()) {
    out->progress.stopAfter = stopAfterTicks;
    out->readCalled = true;
    out->read = f.t.ReadPage(ctx, 0, &stream, &out->page->info, &out->page->ops, &out->progress);
  }
  EXPECT_EQ(f.t.DestroyContext(ctx), 0u);
}

namespace {
struct Source {
  const WriteJob* job;
  uint32_t next = 0;
  uint32_t rowBytes = 0;
  uint32_t* pulled;
};
int32_t PullRow(uint8_t* row, void* context) {
  Source* s = static_cast<Source*>(context);
  size_t at = size_t(s->next) * s->rowBytes;
  if (at + s->rowBytes <= s->job->rows.size())
    std::memcpy(row, s->job->rows.data() + at, s->rowBytes);
  ++s->next;
  ++*s->pulled;
  return 0;
}
}  // namespace

void Encode(const WriteJob& job, Written* out) {
  rstest::Format f = rstest::GetFormat(kJpegIndex);
  rstest::TestPage page;
  page.info.header.biWidth = job.width;
  page.info.header.biHeight = job.height;
  SetIntProperty(&page.props, PROP_ITYP, job.imageType);
  for (auto& p : job.props) SetIntProperty(&page.props, p.first, p.second);
  for (auto& b : job.blobs) SetBlobProperty(&page.props, b.first, b.second.data(), b.second.size());
  for (auto& t : job.texts)
    SetStringProperty(&page.props, t.first, t.second.data(), int32_t(t.second.size()));
  PageInfo* pages[1] = {&page.info};
  ImageOpList* ops[1] = {&page.ops};
  uint64_t perPage = 0;
  out->prepare = f.t.PrepareWrite(1, &perPage, pages, ops, &out->pageStatus);
  out->layout = page.info.layout;
  out->bitCount = page.info.header.biBitCount;
  out->clrUsed = page.info.header.biClrUsed;
  out->opCount = page.ops.count;
  if (StatusFailed(out->prepare)) return;

  DSizedMemoryBlock memory;
  DSIO* stream = job.stream ? job.stream : &memory;
  void* ctx = nullptr;
  ASSERT_EQ(f.t.CreateContext(0, &ctx), 0u);
  if (!ctx) {  // out of memory: CreateContext gives no context and status 0
    out->write = 0xFFFFFFFFu;
    return;
  }
  uint32_t channels = out->bitCount / 8;
  Source src{&job, 0, uint32_t(job.width > 0 ? job.width : 0) * channels, &out->rowsPulled};
  RowSource sources[1] = {&PullRow};
  void* contexts[1] = {&src};
  out->progress.stopAfter = job.stopAfterTicks;
  out->write = f.t.WritePage(ctx, stream, pages, sources, contexts, 1, &out->progress);
  EXPECT_EQ(f.t.DestroyContext(ctx), 0u);
  if (!job.stream) out->bytes.assign(memory.Data(), memory.Data() + memory.Size());
}

Bytes TestPicture(uint32_t w, uint32_t h, uint32_t channels) {
  Bytes out(size_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        double v = 128 + 60 * std::sin((x + 3.0 * c) / 9.0) * std::cos((y + 5.0 * c) / 13.0) +
                   40 * std::sin((x + y) / 31.0 + c);
        if (((x / 16) + (y / 16)) % 5 == 0) v = 255 - v;  // a few sharp edges
        out[(size_t(y) * w + x) * channels + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  return out;
}

double Psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / double(a.size())));
}

Bytes ToPnm(const Bytes& px, uint32_t w, uint32_t h, uint32_t channels) {
  return jpeg12test::SamplesToPnm(jpeg12test::Samples(px.begin(), px.end()), w, h, channels, 255);
}

bool FromPnm(const Bytes& pnm, Bytes* px, uint32_t* w, uint32_t* h, uint32_t* channels) {
  jpeg12test::Samples s;
  uint32_t maxval = 0;
  if (!jpeg12test::PnmToSamples(pnm, &s, w, h, channels, &maxval) || maxval != 255) return false;
  px->assign(s.begin(), s.end());
  return true;
}

bool HaveReferenceCoder() { return rstest::HaveTool("cjpeg") && rstest::HaveTool("djpeg"); }

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

bool Djpeg(const Bytes& jpeg, Bytes* px, uint32_t* w, uint32_t* h, uint32_t* ch,
           std::string* messages) {
  Bytes pnm;
  return jpeg12test::RunDjpeg("djpeg", jpeg, &pnm, messages) && FromPnm(pnm, px, w, h, ch);
}

}  // namespace jpegtest
