// The WBMP tests' helpers for writing a page from given rows through the
// plug-in's slots, beside the helpers shared with the anymap tests.
#ifndef RSFORMATS_TESTS_PNM_CODEC_HELPERS_H
#define RSFORMATS_TESTS_PNM_CODEC_HELPERS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin.h"
#include "shared_helpers.h"

namespace rstest {

// Bytes from text, for the WBMP tests (the anymap tests, which use the
// shared kit's Bytes type, call BytesOf).
inline std::vector<uint8_t> Bytes(const std::string& s) { return BytesOf(s); }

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

}  // namespace rstest

#endif  // RSFORMATS_TESTS_PNM_CODEC_HELPERS_H
