// Helpers of the PBM, PGM and PPM tests on top of the shared kit: the image
// type and row size of each format, the value a sample is delivered as,
// reading a page that must decode, pages to write, and a parser for plain
// files as netpbm prints them.
#ifndef RSFORMATS_TESTS_PNM_PNM_UTIL_H
#define RSFORMATS_TESTS_PNM_PNM_UTIL_H

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "kit.h"
#include "plugin.h"

namespace rstest {

// GetFormat indexes.
constexpr uint32_t kPbm = 3, kPgm = 4, kPpm = 5, kWbmp = 10;

using Rows = std::vector<Bytes>;

// The image type each format writes.
inline uint32_t ImageTypeOf(uint32_t index) {
  return index == kPbm ? ITYPE_MONO : index == kPgm ? ITYPE_GRAY8 : ITYPE_RGB8;
}

// Bytes of a row of `width` pixels as the format's pages store it.
inline size_t RowBytesOf(uint32_t index, int32_t width) {
  return index == kPbm ? (size_t(width) + 7) / 8 : size_t(width) * (index == kPpm ? 3 : 1);
}

// The value 0..255 a sample of maxval m is delivered as: exact scaling for
// maxvals up to 255, the top eight bits above; samples over maxval count as
// maxval.
inline uint8_t ScaledSample(uint32_t v, uint32_t m) {
  if (v > m) v = m;
  if (m <= 255) return uint8_t(v * 255 / m);
  uint32_t bits = 0;
  while (m >> bits) ++bits;
  return uint8_t(v >> (bits - 8));
}

inline std::vector<uint8_t> RowOf(const Decoded& d, uint32_t y) { return RowOf(d.page.get(), y); }

// Reads the first page of bytes and expects it opened, described and read
// with the status `read`.
inline void DecodePage(uint32_t index, const Bytes& bytes, Decoded* d, uint32_t read = 0) {
  Decode(index, bytes, d);
  ASSERT_EQ(d->open, 0u);
  ASSERT_EQ(d->pageCount, 1u);
  ASSERT_EQ(d->info, 0u);
  ASSERT_TRUE(d->readCalled);
  ASSERT_EQ(d->read, read);
}

inline Bytes Flatten(const Rows& rows) {
  Bytes out;
  for (const Bytes& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// A page of the format's image type holding rows, written plain (comp 0) or
// raw (comp 1).
inline WriteJob PageJob(uint32_t index, int32_t width, const Rows& rows, uint32_t comp) {
  WriteJob job;
  job.imageType = ImageTypeOf(index);
  job.width = width;
  job.height = int32_t(rows.size());
  job.rows = Flatten(rows);
  job.ints = {{PROP_COMP, comp}};
  return job;
}

// Writes a page whose properties the caller has set (for what a WriteJob
// cannot carry, such as wide text): PrepareWrite, then WritePage with rows
// fed at the width of the prepared layout, into `stream` when given, else
// into out->bytes.
inline void WritePage(uint32_t index, TestPage* page, const Bytes& rows, Written* out,
                      DSIO* stream = nullptr) {
  Format f = GetFormat(index);
  PageInfo* pages[1] = {&page->info};
  ImageOpList* ops[1] = {&page->ops};
  out->prepare = f.t.PrepareWrite(1, nullptr, pages, ops, &out->pageStatus);
  out->layout = page->info.layout;
  if (StatusFailed(out->prepare)) return;
  DSizedMemoryBlock memory;
  Context ctx(f);
  RowFeeder feeder;
  feeder.rows = &rows;
  feeder.rowBytes = uint32_t(RowBytesOf(index, page->info.header.biWidth));
  RowSource sources[1] = {&RowFeeder::Pull};
  void* contexts[1] = {&feeder};
  out->write = f.t.WritePage(ctx.get(), stream ? stream : &memory, pages, sources, contexts, 1,
                             &out->progress);
  out->rowsPulled = feeder.pulled;
  if (!stream) out->bytes.assign(memory.Data(), memory.Data() + memory.Size());
}

// A page description for writing.
inline void DescribePage(TestPage* page, uint32_t index, int32_t width, int32_t height) {
  page->info.header.biSize = 40;
  page->info.header.biWidth = width;
  page->info.header.biHeight = height;
  page->info.header.biPlanes = 1;
  SetIntProperty(&page->props, PROP_ITYP, ImageTypeOf(index));
}

// A plain anymap as netpbm prints it (no comments): kind 1..3, samples.
struct PlainImage {
  int kind = 0;  // 1 bitmap, 2 graymap, 3 pixmap; 0 when unreadable
  uint32_t width = 0, height = 0, maxval = 1;
  std::vector<uint32_t> samples;  // bitmap: 1 black
};
inline PlainImage ParsePlain(const std::string& text) {
  PlainImage img;
  size_t pos = 0;
  auto token = [&]() -> std::string {
    while (pos < text.size()) {
      if (text[pos] == '#') {
        while (pos < text.size() && text[pos] != '\n') ++pos;
      } else if (isspace(uint8_t(text[pos]))) {
        ++pos;
      } else {
        break;
      }
    }
    size_t start = pos;
    while (pos < text.size() && !isspace(uint8_t(text[pos]))) ++pos;
    return text.substr(start, pos - start);
  };
  std::string magic = token();
  if (magic.size() != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '3') return img;
  int kind = magic[1] - '0';
  img.width = uint32_t(std::stoul(token()));
  img.height = uint32_t(std::stoul(token()));
  if (kind != 1) img.maxval = uint32_t(std::stoul(token()));
  size_t n = size_t(img.width) * img.height * (kind == 3 ? 3 : 1);
  for (size_t i = 0; i < n; ++i) {
    if (kind == 1) {
      // Plain bitmap digits may run together.
      while (pos < text.size() && text[pos] != '0' && text[pos] != '1') ++pos;
      if (pos >= text.size()) return img;
      img.samples.push_back(uint32_t(text[pos++] - '0'));
    } else {
      std::string t = token();
      if (t.empty()) return img;
      img.samples.push_back(uint32_t(std::stoul(t)));
    }
  }
  img.kind = kind;
  return img;
}

}  // namespace rstest

#endif  // RSFORMATS_TESTS_PNM_PNM_UTIL_H
