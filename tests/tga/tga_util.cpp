#include "tga_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tgatest {

void TgaFile::SetExtText(uint32_t offset, const std::string& text) {
  std::memcpy(ext.data() + offset, text.data(), text.size());
}

namespace {
void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  Put16(v, x & 0xFFFF);
  Put16(v, x >> 16);
}
}  // namespace

std::vector<uint8_t> TgaFile::Build() const {
  std::vector<uint8_t> b;
  b.push_back(idLength);
  b.push_back(colorMapType);
  b.push_back(imageType);
  Put16(b, mapFirst);
  Put16(b, mapLength);
  b.push_back(mapBits);
  Put16(b, xOrigin);
  Put16(b, yOrigin);
  Put16(b, width);
  Put16(b, height);
  b.push_back(depth);
  b.push_back(descriptor);
  for (uint32_t i = 0; i < idLength; ++i) b.push_back(i < id.size() ? id[i] : uint8_t('i'));
  b.insert(b.end(), colorMap.begin(), colorMap.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  if (footer) {
    uint32_t extOffset = 0;
    if (extension) {
      extOffset = uint32_t(b.size());
      std::vector<uint8_t> e = ext;
      if (e[0] == 0 && e[1] == 0) {
        e[0] = 495 & 0xFF;
        e[1] = 495 >> 8;
      }
      b.insert(b.end(), e.begin(), e.end());
    }
    if (extOffsetOverride >= 0) extOffset = uint32_t(extOffsetOverride);
    Put32(b, extOffset);
    Put32(b, 0);
    const char sig[] = "TRUEVISION-XFILE.";
    b.insert(b.end(), sig, sig + 18);  // with the terminating zero
  }
  return b;
}

uint32_t Decoded::Int(uint32_t id, uint32_t fallback) const {
  return GetIntProperty(&page->props, id, fallback);
}

bool Decoded::Has(uint32_t id) const { return FindProperty(&page->props, id) != nullptr; }

std::string Decoded::Text(uint32_t id) const {
  Property* p = FindProperty(&page->props, id);
  if (!p || p->type != PT_STRING || !p->value.text) return "";
  DString s(p->value.text);
  return std::string(s.GetText(), size_t(s.GetLength()));
}

std::vector<uint8_t> Decoded::Rgba() const {
  const PageInfo& info = page->info;
  const uint32_t w = uint32_t(info.header.biWidth), h = uint32_t(info.header.biHeight);
  std::vector<uint8_t> out(size_t(w) * h * 4);
  bool flip = false, mirror = false;
  for (uint64_t i = 0; i < page->ops.count; ++i) {
    uint32_t code = page->ops.items[i].code;
    if (code == IMGOP_FLIP || code == IMGOP_ROTATE180) flip = !flip;
    if (code == IMGOP_MIRROR || code == IMGOP_ROTATE180) mirror = !mirror;
  }
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = page->fb.Row(flip ? h - 1 - y : y);
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t sx = mirror ? w - 1 - x : x;
      uint8_t* o = &out[(size_t(y) * w + x) * 4];
      switch (info.layout) {
        case LAYOUT_INDEXED8: {
          const PaletteEntry& p = info.palette[row[sx]];
          o[0] = p.red, o[1] = p.green, o[2] = p.blue, o[3] = 255;
          break;
        }
        case LAYOUT_GRAY8:
          o[0] = o[1] = o[2] = row[sx], o[3] = 255;
          break;
        case LAYOUT_BGR24:
          o[0] = row[sx * 3 + 2], o[1] = row[sx * 3 + 1], o[2] = row[sx * 3], o[3] = 255;
          break;
        case LAYOUT_BGRA32:
          o[0] = row[sx * 4 + 2], o[1] = row[sx * 4 + 1], o[2] = row[sx * 4];
          o[3] = row[sx * 4 + 3];
          break;
        default:
          break;
      }
    }
  }
  return out;
}

void Decode(const std::vector<uint8_t>& bytes, Decoded* out, uint32_t stopAfterTicks) {
  rstest::Format f = rstest::GetFormat(kTgaIndex);
  DSizedMemoryBlock stream;
  ASSERT_EQ(stream.Assign(bytes.data(), bytes.size()), 0u);
  out->detect = f.t.Detect(&stream);
  void* ctx = nullptr;
  ASSERT_EQ(f.t.CreateContext(0, &ctx), 0u);
  stream.Seek(0, 0);
  out->open = f.t.OpenRead(ctx, &stream, &out->pageCount);
  if (!StatusFailed(out->open)) {
    out->info = f.t.GetPageInfo(ctx, 0, &stream, &out->page->info);
    if (!StatusFailed(out->info) && out->page->Allocate()) {
      out->progress.stopAfter = stopAfterTicks;
      out->readCalled = true;
      out->read = f.t.ReadPage(ctx, 0, &stream, &out->page->info, &out->page->ops, &out->progress);
    }
  }
  EXPECT_EQ(f.t.DestroyContext(ctx), 0u);
}

uint32_t InputBytes(uint32_t imageType) {
  switch (imageType) {
    case ITYPE_INDEXED8:
    case ITYPE_GRAY8:
      return 1;
    case ITYPE_RGB8:
    case ITYPE_HICOLOR:
      return 3;
    default:
      return 4;
  }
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
  if (int(s->next) == s->job->failRow) return s->job->failStatus;
  size_t at = size_t(s->next) * s->rowBytes;
  if (at + s->rowBytes <= s->job->rows.size())
    std::memcpy(row, s->job->rows.data() + at, s->rowBytes);
  ++s->next;
  ++*s->pulled;
  return 0;
}
}  // namespace

void Encode(const WriteJob& job, Written* out) {
  rstest::Format f = rstest::GetFormat(kTgaIndex);
  rstest::TestPage page;
  page.info.header.biWidth = job.width;
  page.info.header.biHeight = job.height;
  page.info.keyColor = job.keyColor;
  for (size_t i = 0; i < job.palette.size() && i < 256; ++i) page.info.palette[i] = job.palette[i];
  SetIntProperty(&page.props, PROP_ITYP, job.imageType);
  SetIntProperty(&page.props, PROP_COMP, job.compression);
  for (auto& t : job.texts) SetStringProperty(&page.props, t.first, t.second.c_str(), -1);
  PageInfo* pages[1] = {&page.info};
  ImageOpList* ops[1] = {&page.ops};
  uint64_t perPage = 0;
  out->prepare = f.t.PrepareWrite(1, &perPage, pages, ops, &out->pageStatus);
  out->layout = page.info.layout;
  out->bitCount = page.info.header.biBitCount;
  out->clrUsed = page.info.header.biClrUsed;
  for (uint64_t i = 0; i < page.ops.count; ++i) out->ops.push_back(page.ops.items[i]);
  if (StatusFailed(out->prepare)) return;
  if (!job.palette.empty()) page.info.header.biClrUsed = uint32_t(job.palette.size());

  DSizedMemoryBlock memory;
  DSIO* stream = job.stream ? job.stream : &memory;
  void* ctx = nullptr;
  ASSERT_EQ(f.t.CreateContext(0, &ctx), 0u);
  Source src{&job, 0, uint32_t(job.width > 0 ? job.width : 0) * InputBytes(job.imageType),
             &out->rowsPulled};
  RowSource sources[1] = {&PullRow};
  void* contexts[1] = {&src};
  out->progress.stopAfter = job.stopAfterTicks;
  out->write = f.t.WritePage(ctx, stream, pages, sources, contexts, 1, &out->progress);
  EXPECT_EQ(f.t.DestroyContext(ctx), 0u);
  if (!job.stream) out->bytes.assign(memory.Data(), memory.Data() + memory.Size());
}

}  // namespace tgatest
