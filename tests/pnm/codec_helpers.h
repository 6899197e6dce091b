// Helpers for the PBM, PGM, PPM and WBMP tests: bytes from text, reading
// through the plug-in's slots, and writing a page from given rows.
#ifndef RSFORMATS_TESTS_PNM_CODEC_HELPERS_H
#define RSFORMATS_TESTS_PNM_CODEC_HELPERS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin.h"

namespace rstest {

// GetFormat indexes.
constexpr uint32_t kPbm = 3, kPgm = 4, kPpm = 5, kWbmp = 10;

inline std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}
inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Pixel bytes of row y of a decoded page (without the row padding).
inline std::vector<uint8_t> RowOf(TestPage* p, uint32_t y) {
  const uint8_t* r = p->fb.Row(y);
  return std::vector<uint8_t>(r, r + p->fb.PixelBytes());
}

// Runs Detect of a format over bytes.
inline uint32_t DetectBytes(uint32_t index, const std::vector<uint8_t>& bytes) {
  Format f = GetFormat(index);
  DSizedMemoryBlock s;
  s.Assign(bytes.data(), bytes.size());
  return f.t.Detect(&s);
}

// A frame buffer of any announced size that hands out one small scratch row,
// so that a page of billions of pixels can be read without the host's memory.
struct ScratchFrameBuffer final : DFrameBuffer {
  uint8_t scratch[64] = {};
  int locks = 0;
  uint8_t* LockRow(uint32_t, uint32_t, DBitsData*, int32_t*) override {
    ++locks;
    return scratch;
  }
  void UnlockRow(DBitsData*) override {}
  uint32_t LockRect(const int32_t[4], uint32_t, DBitsData*) override { return FB_E_BADACCESS; }
  void UnlockRect(DBitsData*) override {}
  uint32_t GetLineByteWidth() override { return sizeof(scratch); }
};

// Feeds stored rows to a writer.
struct RowFeed {
  const std::vector<std::vector<uint8_t>>* rows = nullptr;
  size_t next = 0;
  static int32_t Next(uint8_t* buffer, void* context) {
    auto* feed = static_cast<RowFeed*>(context);
    const auto& row = (*feed->rows)[feed->next < feed->rows->size() ? feed->next++ : 0];
    std::memcpy(buffer, row.data(), row.size());
    return 0;
  }
};

struct WriteOutcome {
  uint32_t prepareStatus = 0;
  uint32_t extraStatus = 0;  // status[1] after PrepareWrite
  uint32_t writeStatus = 0;
  std::vector<uint8_t> bytes;
};

// Prepares page (whose props, width and height the caller has set) for the
// format, then writes it with rows in the layout the writer asks for, into
// `stream` when given, else into a memory stream whose bytes are returned.
inline WriteOutcome WritePageWith(uint32_t index, TestPage* page,
                                  const std::vector<std::vector<uint8_t>>& rows,
                                  DSIO* stream = nullptr) {
  WriteOutcome out;
  Format f = GetFormat(index);
  PageInfo* pages[1] = {&page->info};
  ImageOpList* ops[1] = {&page->ops};
  uint32_t status[2] = {0, 0};
  out.prepareStatus = f.t.PrepareWrite(1, nullptr, pages, ops, status);
  out.extraStatus = status[1];
  if (StatusFailed(out.prepareStatus)) return out;
  DSizedMemoryBlock memory;
  DSIO* target = stream ? stream : &memory;
  void* ctx = nullptr;
  f.t.CreateContext(0, &ctx);
  RowFeed feed;
  feed.rows = &rows;
  RowSource sources[1] = {&RowFeed::Next};
  void* contexts[1] = {&feed};
  DCallback progress;
  out.writeStatus = f.t.WritePage(ctx, target, pages, sources, contexts, 1, &progress);
  f.t.DestroyContext(ctx);
  if (!stream) out.bytes.assign(memory.Data(), memory.Data() + memory.Size());
  return out;
}

// A page description for writing.
inline void DescribePage(TestPage* page, int32_t width, int32_t height, uint32_t itype) {
  page->info.header.biSize = 40;
  page->info.header.biWidth = width;
  page->info.header.biHeight = height;
  page->info.header.biPlanes = 1;
  SetIntProperty(&page->props, PROP_ITYP, itype);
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

#endif  // RSFORMATS_TESTS_PNM_CODEC_HELPERS_H
