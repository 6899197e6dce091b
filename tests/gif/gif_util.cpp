/*
 * Builds GIF bytes for the tests and drives the plug-in's slots to read and write files.
 * CodePacker turns LZW codes into sub-blocks, LiteralData wraps pixels with it, and GifBuilder's
 * chained calls append to b in file order without checking that the result is well formed. ReadGif
 * opens a stream, gives each page a frame buffer and calls ReadPages; WriteGif runs PrepareWrite
 * and then WritePage over the same page infos. Both leave statuses and data in the caller's struct
 * for the test to judge.
 */
#include "gif_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace giftest {

// Starts in the state that follows a clear code: the two codes after the literals, clear and end,
// are already counted as taken.
CodePacker::CodePacker(uint32_t minCodeSize)
    : min_(minCodeSize),
      clear_(1u << minCodeSize),
      width_(minCodeSize + 1),
      codesRead_((1u << minCodeSize) + 2) {}

void CodePacker::Put(uint32_t code) {
  // Nothing masks code, so it must fit in width_ bits or it spills into the next one. At most 7
  // bits wait here between calls.
  acc_ |= uint64_t(code) << bits_;
  bits_ += width_;
  while (bits_ >= 8) {
    bytes_.push_back(uint8_t(acc_));
    acc_ >>= 8;
    bits_ -= 8;
  }
  ++codesRead_;
  // The first code after a clear adds no table entry, so the count runs one ahead of the decoder's
  // table. With 8-bit pixels it starts at 258 and reaches 513 after 255 codes, just when slot 511
  // is filled, and the width goes from 9 to 10.
  if (codesRead_ > (1u << width_) && width_ < 12) ++width_;
  // Tested after packing, because the clear code itself still goes out in the old width.
  if (code == clear_) {
    width_ = min_ + 1;
    codesRead_ = clear_ + 2;
  }
}

// Works on a copy, so codes can still be added afterwards. blockSize must be 1 to 255: the length
// is one byte, and 0 would never advance the loop. 600 bytes give blocks of 255, 255 and 90.
std::vector<uint8_t> CodePacker::Blocks(uint32_t blockSize, bool terminate) const {
  std::vector<uint8_t> all = bytes_;
  // The leftover bits go out as one last byte, its high bits zero.
  if (bits_) all.push_back(uint8_t(acc_));
  std::vector<uint8_t> out;
  for (size_t i = 0; i < all.size(); i += blockSize) {
    size_t n = std::min<size_t>(blockSize, all.size() - i);
    out.push_back(uint8_t(n));
    out.insert(out.end(), all.begin() + long(i), all.begin() + long(i + n));
  }
  if (terminate) out.push_back(0);
  return out;
}

// Pixels must be below 2^minCodeSize; larger values would be read as the clear code, the end code
// or table entries.
std::vector<uint8_t> LiteralData(uint32_t minCodeSize, const std::vector<uint8_t>& pixels) {
  CodePacker p(minCodeSize);
  p.Clear();
  for (uint8_t v : pixels) p.Put(v);
  p.End();
  return p.Blocks();
}

// Takes exactly six bytes of signature. Bit 7 of flags only announces a global table; the caller
// appends it with Table, 16 entries for 0x80 | 3.
GifBuilder& GifBuilder::Header(uint16_t width, uint16_t height, uint8_t flags, uint8_t background,
                               const char* signature) {
  b.insert(b.end(), signature, signature + 6);
  b.insert(b.end(), {uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8),
                     flags, background, 0});
  return *this;
}

GifBuilder& GifBuilder::Raw(const std::vector<uint8_t>& bytes) {
  b.insert(b.end(), bytes.begin(), bytes.end());
  return *this;
}

GifBuilder& GifBuilder::Table(uint32_t n) {
  for (uint32_t i = 0; i < n; ++i)
    b.insert(b.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
  return *this;
}

GifBuilder& GifBuilder::Control(uint8_t disposal, uint16_t delay, int transparent) {
  // Disposal sits above the transparency and user input bits: disposal 3 with a transparent index
  // gives 0x0D.
  uint8_t packed = uint8_t((disposal << 2) | (transparent >= 0 ? 1 : 0));
  b.insert(b.end(), {0x21, 0xF9, 4, packed, uint8_t(delay), uint8_t(delay >> 8),
                     uint8_t(transparent >= 0 ? transparent : 0), 0});
  return *this;
}

// Each string should hold 1 to 255 bytes, since an empty one writes the zero length that ends the
// extension.
GifBuilder& GifBuilder::Comment(const std::vector<std::string>& subBlocks) {
  b.insert(b.end(), {0x21, 0xFE});
  for (const auto& s : subBlocks) {
    b.push_back(uint8_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  b.push_back(0);
  return *this;
}

GifBuilder& GifBuilder::Application() {
  const char* id = "NETSCAPE2.0";
  b.insert(b.end(), {0x21, 0xFF, 11});
  b.insert(b.end(), id, id + 11);
  // A 3-byte sub-block: id 1 and a 16-bit repeat count of 0, then the terminator.
  b.insert(b.end(), {3, 1, 0, 0, 0});
  return *this;
}

GifBuilder& GifBuilder::Image(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                              uint8_t flags, uint8_t minCodeSize,
                              const std::vector<uint8_t>& data) {
  b.insert(b.end(),
           {0x2C, uint8_t(left), uint8_t(left >> 8), uint8_t(top), uint8_t(top >> 8),
            uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), flags});
  if (flags & 0x80) Table(1u << ((flags & 7) + 1));
  b.push_back(minCodeSize);
  // No terminator is added here; data must bring its own.
  return Raw(data);
}

GifBuilder& GifBuilder::LiteralImage(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                                     const std::vector<uint8_t>& pixels, uint8_t flags,
                                     uint8_t minCodeSize) {
  return Image(left, top, width, height, flags, minCodeSize, LiteralData(minCodeSize, pixels));
}

GifBuilder& GifBuilder::LocalImage(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                                   const std::vector<uint8_t>& rgb,
                                   const std::vector<uint8_t>& pixels, uint8_t minCodeSize,
                                   uint8_t flags) {
  // The descriptor stores the table size as 2^(bits + 1): 4 triples give bits 1, 256 give bits 7.
  uint32_t n = uint32_t(rgb.size() / 3), bits = 0;
  while ((2u << bits) < n) ++bits;
  // Written by hand because Image would insert Table's ramp instead of rgb. The low three bits of
  // flags must be clear, as the size is OR'ed into them.
  Raw({0x2C, uint8_t(left), uint8_t(left >> 8), uint8_t(top), uint8_t(top >> 8), uint8_t(width),
       uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8), uint8_t(flags | 0x80 | bits)});
  Raw(rgb).Raw({minCodeSize});
  return Raw(LiteralData(minCodeSize, pixels));
}

GifBuilder& GifBuilder::Trailer() {
  b.push_back(0x3B);
  return *this;
}

uint32_t Read::Int(uint32_t page, uint32_t id) const {
  return GetIntProperty(&pages[page]->props, id, 0xFFFFFFFFu);
}

// An absent property, one of another type and a null text all read as the empty string.
std::string Read::Text(uint32_t page, uint32_t id) const {
  Property* p = FindProperty(&pages[page]->props, id);
  if (!p || p->type != PT_STRING || !p->value.text) return "";
  DString s(p->value.text);
  return s.GetText();
}

std::vector<uint8_t> Read::Indices(uint32_t page) const {
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < Height(page); ++y) {
    // Copied row by row, since the stride may exceed the width.
    const uint8_t* r = pages[page]->fb.Row(y);
    out.insert(out.end(), r, r + Width(page));
  }
  return out;
}

std::vector<uint8_t> Read::Rgb(uint32_t page) const {
  std::vector<uint8_t> out;
  const PageInfo& info = pages[page]->info;
  for (uint8_t v : Indices(page)) {
    const PaletteEntry& e = info.palette[v];
    out.insert(out.end(), {e.red, e.green, e.blue});
  }
  return out;
}

// A failed ASSERT returns from this function only, and the caller carries on with what out holds.
// Pass a fresh Read, because pages are appended.
void ReadGif(const std::vector<uint8_t>& bytes, Read* out, int readCount, uint32_t stopAfterTicks,
             uint8_t fill) {
  rstest::Format f = rstest::GetFormat(kGifIndex);
  ASSERT_NE(f.t.ReadPages, nullptr);
  DSizedMemoryBlock stream;
  ASSERT_EQ(stream.Assign(bytes.data(), bytes.size()), 0u);
  rstest::Context context(f);
  void* ctx = context.get();
  ASSERT_NE(ctx, nullptr);
  out->open = f.t.OpenRead(ctx, &stream, &out->pageCount);
  // After a failed open, pages stays empty and read keeps its 0, so tests must look at open first.
  if (!StatusFailed(out->open)) {
    std::vector<PageInfo*> targets;
    for (uint32_t i = 0; i < out->pageCount; ++i) {
      out->pages.push_back(std::make_unique<rstest::TestPage>());
      rstest::TestPage* p = out->pages.back().get();
      EXPECT_EQ(f.t.GetPageInfo(ctx, i, &stream, &p->info), 0u);
      // The fill makes pixels that the reader leaves unwritten show up in comparisons.
      if (p->Allocate())
        for (uint32_t y = 0; y < p->fb.Height(); ++y)
          std::memset(p->fb.Row(y), fill, p->fb.Stride());
      targets.push_back(&p->info);
    }
    out->progress.stopAfter = stopAfterTicks;
    uint32_t n = readCount < 0 ? out->pageCount : uint32_t(readCount);
    out->read = f.t.ReadPages(ctx, n, &stream, targets.data(), nullptr, &out->progress);
  }
}

void WriteGif(const std::vector<Page>& pages, Written* out, uint32_t stopAfterTicks, DSIO* stream) {
  rstest::Format f = rstest::GetFormat(kGifIndex);
  // Held by pointer so that the addresses kept in infos and ops survive the vector's growth.
  std::vector<std::unique_ptr<rstest::TestPage>> tp;
  std::vector<PageInfo*> infos;
  std::vector<ImageOpList*> ops;
  for (const Page& p : pages) {
    tp.push_back(std::make_unique<rstest::TestPage>());
    PageInfo& info = tp.back()->info;
    info.header.biWidth = p.width;
    info.header.biHeight = p.height;
    info.frameDelay = p.frameDelay;
    for (uint32_t i = 0; i < 256; ++i)
      info.palette[i] =
          i < p.palette.size() ? p.palette[i] : PaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    // Negative values leave the property out altogether, which differs from setting it to 0.
    if (p.itype >= 0) SetIntProperty(info.props, PROP_ITYP, uint32_t(p.itype));
    if (p.gray >= 0) SetIntProperty(info.props, PROP_GRAY, uint32_t(p.gray));
    if (p.dither >= 0) SetIntProperty(info.props, PROP_DITH, uint32_t(p.dither));
    if (!p.comment.empty())
      SetStringProperty(info.props, PROP_TX09, p.comment.c_str(), int32_t(p.comment.size()));
    if (p.loop >= 0) SetIntProperty(info.props, PROP_LOOP, uint32_t(p.loop));
    infos.push_back(&info);
    ops.push_back(&tp.back()->ops);
  }
  // A preset value shows which statuses PrepareWrite did not set.
  out->pageStatus.assign(pages.size(), 0xFFFFFFFFu);
  out->prepare = f.t.PrepareWrite(uint32_t(pages.size()), nullptr, infos.data(), ops.data(),
                                  out->pageStatus.data());
  // Recorded before the status check, so refused pages can be inspected too.
  for (auto& p : tp) {
    out->layout.push_back(p->info.layout);
    out->clrUsed.push_back(p->info.header.biClrUsed);
    out->ops.emplace_back(p->ops.items, p->ops.items + p->ops.count);
    out->palettes.emplace_back(p->info.palette, p->info.palette + 256);
  }
  // write stays 0 here although nothing was written; check prepare first.
  if (StatusFailed(out->prepare)) return;
  // One byte a pixel, width bytes a row.
  std::vector<rstest::RowFeeder> sources(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    sources[i].rows = &pages[i].pixels;
    sources[i].rowBytes = uint32_t(pages[i].width);
  }
  std::vector<RowSource> fns(pages.size(), &rstest::RowFeeder::Pull);
  std::vector<void*> ctxs;
  // Taken by reference: the contexts must point at the elements of sources, which no longer grows.
  for (auto& s : sources) ctxs.push_back(&s);
  // Under an injected allocation failure the context may be null: WritePage
  // must refuse it.
  rstest::Context context(f);
  DSizedMemoryBlock memory;
  DSIO* target = stream ? stream : &memory;
  out->progress.stopAfter = stopAfterTicks;
  out->write = f.t.WritePage(context.get(), target, infos.data(), fns.data(), ctxs.data(),
                             uint32_t(pages.size()), &out->progress);
  // Copied whatever the write status was; with a caller's stream bytes stays empty.
  if (!stream) out->bytes.assign(memory.Data(), memory.Data() + memory.Size());
}

// A 32-bit xorshift generator, so the same seed gives the same bytes on every platform. limit must
// be 1 to 256 for the values to fit a byte.
std::vector<uint8_t> Noise(size_t n, uint32_t limit, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // A zero state would stay zero for good; the added constant keeps seed 0 away from it.
  uint32_t x = seed * 2654435761u + 12345;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x % limit);
  }
  return v;
}

Page NoisePage(int32_t w, int32_t h, int itype, uint32_t limit, uint32_t seed) {
  Page p;
  p.width = w;
  p.height = h;
  p.itype = itype;
  p.pixels = Noise(size_t(w) * size_t(h), limit, seed);
  return p;
}

}  // namespace giftest
