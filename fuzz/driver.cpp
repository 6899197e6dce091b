/*
 * Runs one input through a plug-in's function tables and sums up the outcome in a DriveResult.
 * DriveRead wraps the bytes in a memory stream, lets Detect choose a format, then opens the stream
 * in a context and decodes the pages into frame buffers, in one ReadPages call if the format has
 * that slot and one by one through ReadPage otherwise. Detect and OpenRead share the stream, so it
 * is rewound before each. Allocate decides which pages are decoded, Note folds the statuses into
 * one, and Hash chains the rows into one value.
 */
#include "driver.h"

#include <cstring>
#include <vector>

#include "host_runtime/hostlib40.h"
#include "properties/properties.h"

namespace {

struct Format {
  FormatDescriptor d;
  FormatHandlerTable t;
};

bool LoadFormat(GetFormatFn getFormat, uint32_t index, Format* f) {
  std::memset(f, 0, sizeof(*f));
  f->d.size = sizeof(f->d);
  f->t.size = sizeof(f->t);
  return getFormat(index, &f->d, &f->t, 0) == 0;
}

// Keeps the first failure for good; until then a nonzero status replaces the one before, and 0
// never erases a warning.
void Note(DriveResult* r, uint32_t s) {
  if (StatusFailed(r->status)) return;
  if (s != 0) r->status = s;
}

uint64_t Fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

struct Page {
  PageInfo info;
  PropertyList props;
  DMemoryFrameBuffer fb;
  ImageOpList ops;
  // The lists start zeroed because the destructor clears them even for a page that was never
  // described. info.props points into this same object, so a Page must not be copied or moved.
  Page() {
    std::memset(&info, 0, sizeof(info));
    std::memset(&props, 0, sizeof(props));
    std::memset(&ops, 0, sizeof(ops));
    info.props = &props;
  }
  ~Page() {
    ClearPropertyList(&props);
    ClearImageOpList(&ops);
  }
};

// Pixels of a described page, or 0 when it describes nothing that a frame
// buffer can hold.
uint64_t PagePixels(const PageInfo& info) {
  int32_t w = info.header.biWidth, h = info.header.biHeight;
  if (!LayoutBitsPerPixel(info.layout) || w <= 0 || h <= 0) return 0;
  return uint64_t(w) * uint64_t(h);
}

// Gives a described page its frame buffer when it fits the limits with
// `used` pixels decoded already; false when it is not to be decoded.
bool Allocate(Page& p, uint64_t used, const DriveLimits& limits) {
  uint64_t pixels = PagePixels(p.info);
  if (!pixels || pixels > limits.maxPixels) return false;
  // Testing used first keeps the subtraction from wrapping. With a total of 16777216 and 16000000
  // used, 777216 pixels remain, so a page of 1000000 is refused.
  if (used > limits.maxTotalPixels || pixels > limits.maxTotalPixels - used) return false;
  if (p.fb.Create(uint32_t(p.info.header.biWidth), uint32_t(p.info.header.biHeight),
                  LayoutBitsPerPixel(p.info.layout)) != 0)
    return false;
  p.info.frameBuffer = &p.fb;
  return true;
}

void Hash(DriveResult* r, Page& p, const DriveLimits& limits) {
  if (!limits.hashPixels) return;
  for (uint32_t y = 0; y < p.fb.Height(); ++y)
    r->pixelHash = Fnv(r->pixelHash, p.fb.Row(y), p.fb.PixelBytes());
}

}  // namespace

DriveResult DriveRead(GetDllInfoFn getDllInfo, int formatIndex, const uint8_t* data, size_t size,
                      const DriveLimits& limits) {
  DriveResult r;
  FmtDllInfo info = {};
  info.size = sizeof(info);
  if (getDllInfo(&info) != 0) {
    r.status = FMT_E_INVALIDARG;
    return r;
  }
  DSizedMemoryBlock stream;
  if (stream.Assign(data, size) != 0) {
    r.status = FMT_E_OUTOFMEMORY;
    return r;
  }

  Format f;
  std::memset(&f, 0, sizeof(f));
  bool found = false;
  uint32_t best = DETECT_NOMATCH;
  for (uint32_t i = 0; i < info.formatCount; ++i) {
    if (formatIndex >= 0 && i != uint32_t(formatIndex)) continue;
    Format cand;
    if (!LoadFormat(info.getFormat, i, &cand) || !cand.t.Detect) continue;
    stream.Seek(SEEK_FROM_START, 0);
    uint32_t level = cand.t.Detect(&stream);
    // Level 0 is ignored, and the strict comparison keeps the earlier format on a tie: levels 3,
    // 2, 2 select the second.
    if (level >= 1 && level < best) {
      best = level;
      f = cand;
      found = true;
    }
  }
  if (!found) return r;
  r.detected = true;
  if (!f.t.CreateContext || !f.t.OpenRead || !f.t.DestroyContext) return r;

  void* ctx = nullptr;
  uint32_t s = f.t.CreateContext(0, &ctx);
  if (StatusFailed(s) || !ctx) {
    Note(&r, StatusFailed(s) ? s : FMT_E_OUTOFMEMORY);
    return r;
  }
  stream.Seek(SEEK_FROM_START, 0);
  uint32_t count = 0;
  s = f.t.OpenRead(ctx, &stream, &count);
  Note(&r, s);
  r.pages = count;
  if (!StatusFailed(s)) {
    uint32_t n = count < limits.maxPages ? count : limits.maxPages;
    // 40 pages against a maxPages of 16 give n = 16 and 24 counted here.
    r.pagesOverLimit = count - n;
    if (f.t.ReadPages && n > 0) {
      // Pages 0..k-1 are decoded in one call: describe the pages, then take
      // the longest prefix that fits the limits.
      std::vector<Page> pages(n);
      uint32_t described = 0;
      for (; f.t.GetPageInfo && described < n; ++described) {
        uint32_t ps = f.t.GetPageInfo(ctx, described, &stream, &pages[described].info);
        Note(&r, ps);
        if (StatusFailed(ps)) break;
      }
      uint32_t take = 0;
      uint64_t used = 0;
      // Stops at the first page that does not fit, even if a later one would, since ReadPages is
      // given only a count from page 0.
      for (; take < described && Allocate(pages[take], used, limits); ++take)
        used += PagePixels(pages[take].info);
      r.pagesOverLimit += described - take;
      if (take > 0) {
        std::vector<PageInfo*> targets(take);
        for (uint32_t i = 0; i < take; ++i) targets[i] = &pages[i].info;
        DCallback progress;
        r.pagesRead = take;
        r.pixelsRead = used;
        Note(&r, f.t.ReadPages(ctx, take, &stream, targets.data(), nullptr, &progress));
        for (uint32_t i = 0; i < take; ++i) Hash(&r, pages[i], limits);
      }
    } else if (f.t.GetPageInfo && f.t.ReadPage) {
      for (uint32_t i = 0; i < n; ++i) {
        // One page at a time: its frame buffer is released before the next.
        Page p;
        uint32_t ps = f.t.GetPageInfo(ctx, i, &stream, &p.info);
        Note(&r, ps);
        if (StatusFailed(ps)) break;
        // Only this page is skipped; a smaller one after it may still fit, unlike in the prefix
        // case above.
        if (!Allocate(p, r.pixelsRead, limits)) {
          ++r.pagesOverLimit;
          continue;
        }
        DCallback progress;
        ++r.pagesRead;
        r.pixelsRead += PagePixels(p.info);
        ps = f.t.ReadPage(ctx, i, &stream, &p.info, &p.ops, &progress);
        Note(&r, ps);
        Hash(&r, p, limits);
        if (StatusFailed(ps)) break;
      }
    }
  }
  // Reached after a failed OpenRead as well, so the context is released on that path too.
  f.t.DestroyContext(ctx);
  return r;
}
