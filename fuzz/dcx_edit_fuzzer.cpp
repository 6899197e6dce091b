// libFuzzer target for DCX page editing. Input: one byte with the number of
// edits (low two bits), four bytes per edit, then the DCX file. Each edit is
// an InsertPages, DeletePages or MovePages call with small signed indexes
// from its bytes, made on the file in memory. After each call the offset
// table must have the length the call's arguments give, a failed call must
// leave the file as it was, and the result is read through OpenRead,
// GetPageInfo and ReadPage.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver.h"
#include "fuzz_util.h"
#include "platform/byteorder.h"
#include "properties/properties.h"

namespace {

using fuzz::Finding;

constexpr uint32_t kDcxIndex = 13;
constexpr uint32_t kSignature = 0x3ADE68B1u;
constexpr uint32_t kMaxEntries = 1024;

// Entries of the offset table as the editing calls read it, or -1 when the
// table is not one they accept (signature, terminator, an entry that does
// not lie beyond the table or inside the file).
int64_t TableLength(const uint8_t* d, size_t n) {
  if (n < 4 || byteorder::U32(d) != kSignature) return -1;
  uint64_t limit = n < 0xFFFFFFFFu ? n : 0xFFFFFFFFu;
  for (uint32_t count = 0; count <= kMaxEntries; ++count) {
    size_t at = 4 + size_t(count) * 4;
    if (at + 4 > n) return -1;
    uint32_t e = byteorder::U32(d + at);
    if (e == 0) return count;
    if (e < limit) limit = e;
    if (8 + 4 * uint64_t(count + 1) > limit) return -1;
  }
  return -1;
}

// New pages for InsertPages, prepared by the DCX PrepareWrite.
struct NewPages {
  std::vector<std::unique_ptr<fuzz::WritePage>> pages;
  std::vector<PageInfo*> infos;
  std::vector<RowSource> sources;
  std::vector<void*> contexts;
};

bool MakePages(fuzz::Input& in, const fuzz::Format& f, uint32_t count, NewPages* out) {
  for (uint32_t i = 0; i < count; ++i) {
    auto p = std::make_unique<fuzz::WritePage>();
    fuzz::DescribeSourcePage(in, f, 1 + in.Below(40), 1 + in.Below(40), p.get());
    PageInfo* info = &p->info;
    ImageOpList* ops = &p->ops;
    uint64_t perPage = 0;
    uint32_t status = 0;
    if (StatusFailed(f.t.PrepareWrite(1, &perPage, &info, &ops, &status)) || StatusFailed(status))
      return false;
    fuzz::FillPreparedPage(in, status, p.get());
    out->infos.push_back(info);
    out->sources.push_back(&fuzz::NextRow);
    out->contexts.push_back(p.get());
    out->pages.push_back(std::move(p));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::Format f;
  static const bool usable = fuzz::LoadFormat(kDcxIndex, &f) && f.t.InsertPages &&
                             f.t.DeletePages && f.t.MovePages && f.t.PrepareWrite;
  if (!usable || size < 1) return 0;
  const uint32_t edits = data[0] & 3;
  const size_t head = 1 + 4 * size_t(edits);
  if (size < head) return 0;
  DSizedMemoryBlock file;
  if (file.Assign(data + head, size - head) != 0) return 0;
  fuzz::Input pixels(data, head);  // choices for inserted pages

  void* ctx = nullptr;
  if (StatusFailed(f.t.CreateContext(0, &ctx)) || !ctx) return 0;
  for (uint32_t e = 0; e < edits; ++e) {
    const uint8_t* op = data + 1 + 4 * e;
    const int32_t a = int8_t(op[1]) / 16, b = int8_t(op[2]) / 16, c = int8_t(op[3]) / 16;
    std::vector<uint8_t> before(file.Data(), file.Data() + file.Size());
    const int64_t n = TableLength(before.data(), before.size());
    int64_t expected = -1;  // table length after a successful call, when known
    uint32_t s = 0;
    switch (op[0] % 3) {
      case 0: {
        const uint32_t count = uint32_t(b) & 3;
        NewPages p;
        if (!MakePages(pixels, f, count, &p)) continue;
        DCallback progress;
        s = f.t.InsertPages(ctx, a, &file, p.infos.data(), p.sources.data(), p.contexts.data(),
                            int32_t(count), &progress);
        if (n >= 0) expected = n + count;
        for (auto& page : p.pages)
          if (page->pulledTooMany) Finding("InsertPages asked for more rows than a page has");
        break;
      }
      case 1: {
        DCallback progress;
        s = f.t.DeletePages(ctx, a, b, &file, &progress);
        if (n > 0 && b != 0 && !(a < 0 && b < 0)) {
          int64_t first = a < 0 ? n - b : a, count = b;
          if (first >= 0 && first < n) {
            if (count < 0 || first + count > n) count = n - first;
            if (count < n) expected = n - count;
          }
        }
        if (!StatusFailed(s) && n >= 0 && int64_t(s) != n)
          Finding("DeletePages(%d, %d) on %lld pages returned %u, not the former count", a, b,
                  static_cast<long long>(n), s);
        if (!StatusFailed(s) && n >= 0 && expected < 0)
          Finding(
              "DeletePages(%d, %d) on %lld pages succeeded, though it leaves no page or "
              "names none",
              a, b, static_cast<long long>(n));
        break;
      }
      default: {
        s = f.t.MovePages(ctx, a, b, c, &file);
        if (n >= 0) expected = n;
        if (!StatusFailed(s) && n >= 0 && int64_t(s) != n)
          Finding("MovePages(%d, %d, %d) on %lld pages returned %u, not the page count", a, b, c,
                  static_cast<long long>(n), s);
        break;
      }
    }
    if (StatusFailed(s)) {
      // Refused arguments or a table the call does not accept: the stream
      // is untouched (the memory stream never fails).
      if (s != FMT_E_OUTOFMEMORY &&
          (file.Size() != before.size() ||
           (!before.empty() && std::memcmp(file.Data(), before.data(), before.size()) != 0)))
        Finding("edit %u (kind %u) failed with 0x%08X and changed the file", e, op[0] % 3u, s);
      continue;
    }
    const int64_t after = TableLength(file.Data(), size_t(file.Size()));
    if (op[0] % 3 == 2 && n >= 0) {
      // Moving reorders the table and nothing else.
      std::vector<uint32_t> was, now;
      for (int64_t i = 0; i < n; ++i) was.push_back(byteorder::U32(before.data() + 4 + 4 * i));
      for (int64_t i = 0; i < after; ++i) now.push_back(byteorder::U32(file.Data() + 4 + 4 * i));
      std::sort(was.begin(), was.end());
      std::sort(now.begin(), now.end());
      if (was != now || file.Size() != before.size())
        Finding("MovePages(%d, %d, %d) changed more than the order of the table", a, b, c);
    }
    if (expected >= 0 && after != expected)
      Finding("edit %u (kind %u; %d, %d, %d) on %lld pages left %lld, expected %lld", e, op[0] % 3u,
              a, b, c, static_cast<long long>(n), static_cast<long long>(after),
              static_cast<long long>(expected));
  }
  f.t.DestroyContext(ctx);

  DriveLimits limits;
  limits.maxPixels = uint64_t(1) << 22;
  limits.maxPages = 64;
  limits.hashPixels = false;
  DriveResult r =
      DriveRead(&fmt_GetDllInfo, int(kDcxIndex), file.Data(), size_t(file.Size()), limits);
  if (r.pages > kMaxEntries) Finding("OpenRead reports %u pages", r.pages);
  return 0;
}
