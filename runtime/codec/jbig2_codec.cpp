// DJbig2Codec decoding over jbig2dec. The segment headers are walked here
// first, to count the pages, take their resolution and refuse page sizes
// beyond the limit before jbig2dec allocates anything; jbig2dec then decodes
// the whole file with an allocator that keeps to a fixed budget.
#include "codec_library/jbig2_codec.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <jbig2.h>
}

namespace {

constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kSegPageInfo = 48;
constexpr uint8_t kSegEndOfFile = 51;
// Everything jbig2dec holds at once: the pages plus its working images.
constexpr uint64_t kDecoderBudget = uint64_t(768) << 20;

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Pixels per metre to dots per inch, rounded.
uint32_t Dpi(uint32_t perMetre) { return uint32_t((uint64_t(perMetre) * 254 + 5000) / 10000); }

// An allocator that counts the bytes jbig2dec holds and refuses a request
// beyond the budget, so hostile sizes fail cleanly instead of exhausting
// memory.
struct BudgetAllocator {
  Jbig2Allocator base;  // first, so the callbacks can cast back
  uint64_t live;
};

constexpr size_t kPrefix = 16;

void* BudgetAlloc(Jbig2Allocator* a, size_t size) {
  auto* b = reinterpret_cast<BudgetAllocator*>(a);
  if (size > kDecoderBudget || b->live + size > kDecoderBudget) return nullptr;
  auto* p = static_cast<uint8_t*>(std::malloc(size + kPrefix));
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof(size));
  b->live += size;
  return p + kPrefix;
}

void BudgetFree(Jbig2Allocator* a, void* q) {
  if (!q) return;
  auto* b = reinterpret_cast<BudgetAllocator*>(a);
  uint8_t* p = static_cast<uint8_t*>(q) - kPrefix;
  size_t size;
  std::memcpy(&size, p, sizeof(size));
  b->live -= size;
  std::free(p);
}

void* BudgetRealloc(Jbig2Allocator* a, void* q, size_t size) {
  if (!q) return BudgetAlloc(a, size);
  auto* b = reinterpret_cast<BudgetAllocator*>(a);
  uint8_t* p = static_cast<uint8_t*>(q) - kPrefix;
  size_t old;
  std::memcpy(&old, p, sizeof(old));
  if (size > kDecoderBudget || b->live - old + size > kDecoderBudget) return nullptr;
  auto* n = static_cast<uint8_t*>(std::realloc(p, size + kPrefix));
  if (!n) return nullptr;
  std::memcpy(n, &size, sizeof(size));
  b->live = b->live - old + size;
  return n + kPrefix;
}

// Segment types whose data starts with a region's width and height: text,
// halftone, generic and refinement regions, intermediate and immediate.
bool IsRegion(uint8_t type) {
  switch (type) {
    case 4:
    case 6:
    case 7:
    case 20:
    case 22:
    case 23:
    case 36:
    case 38:
    case 39:
    case 40:
    case 42:
    case 43:
      return true;
    default:
      return false;
  }
}

void QuietErrors(void*, const char*, Jbig2Severity, uint32_t) {}

// One segment header as walked.
struct Segment {
  uint8_t type;
  uint32_t dataLength;  // 0xFFFFFFFF: unknown (an immediate generic region)
  uint64_t dataStart;   // offset of the data in the file, sequential files only
};

// Reads one segment header at *pos. false when it does not fit.
bool ReadSegmentHeader(const uint8_t* d, uint64_t size, uint64_t* pos, Segment* seg) {
  uint64_t p = *pos;
  if (size - p < 6) return false;
  const uint32_t number = Be32(d + p);
  const uint8_t flags = d[p + 4];
  p += 5;
  seg->type = flags & 0x3F;
  uint64_t referred = d[p] >> 5;
  if (referred == 7) {
    if (size - p < 4) return false;
    referred = Be32(d + p) & 0x1FFFFFFF;
    p += 4 + (referred + 8) / 8;
  } else {
    p += 1;
  }
  const uint64_t refSize = number <= 256 ? 1 : number <= 65536 ? 2 : 4;
  p += referred * refSize;  // below 2^32 * 4: no overflow
  p += (flags & 0x40) ? 4 : 1;
  if (p > size || size - p < 4) return false;
  seg->dataLength = Be32(d + p);
  p += 4;
  *pos = p;
  return true;
}

}  // namespace

struct DJbig2Codec::Page {
  uint32_t width;
  uint32_t height;  // 0xFFFFFFFF: set by the end of the last stripe
  uint32_t xres;
  uint32_t yres;
  Jbig2Image* image;  // decoded, or null
  uint8_t* data;      // the rows padded to 4 bytes, while handed out
};

DJbig2Codec::DJbig2Codec()
    : flags_(0),
      started_(false),
      checked_(false),
      pumpFailed_(false),
      data_(nullptr),
      size_(0),
      capacity_(0),
      pages_(nullptr),
      pageCount_(0) {}

DJbig2Codec::~DJbig2Codec() { Clear(); }

void DJbig2Codec::Clear() {
  for (uint32_t i = 0; i < pageCount_; ++i) {
    std::free(pages_[i].data);
    std::free(pages_[i].image ? pages_[i].image->data : nullptr);
    delete pages_[i].image;
  }
  delete[] pages_;
  pages_ = nullptr;
  pageCount_ = 0;
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  started_ = checked_ = pumpFailed_ = false;
}

int32_t DJbig2Codec::InitDecoder(uint32_t flags, const void* globals, const void* reserved1,
                                 void* reserved2, uint32_t globalsSize) {
  Clear();
  if (globals || reserved1 || reserved2 || globalsSize) return -1;
  if (flags != DJBIG2_FILE && flags != DJBIG2_EMBEDDED) return -1;
  flags_ = flags;
  started_ = true;
  return 0;
}

int32_t DJbig2Codec::PumpData(const uint8_t* data, uint32_t n) {
  if (!started_ || checked_) return -1;
  if (n == 0) return 0;
  if (!data || n > kMaxFileBytes - size_) {
    pumpFailed_ = true;
    return -1;
  }
  if (size_ + n > capacity_) {
    uint64_t cap = capacity_ ? capacity_ * 2 : 65536;
    while (cap < size_ + n) cap *= 2;
    if (cap > kMaxFileBytes) cap = kMaxFileBytes;
    auto* grown = static_cast<uint8_t*>(std::realloc(data_, cap));
    if (!grown) {
      pumpFailed_ = true;
      return -1;
    }
    data_ = grown;
    capacity_ = cap;
  }
  std::memcpy(data_ + size_, data, n);
  size_ += n;
  return 0;
}

int32_t DJbig2Codec::PreDecode() {
  if (!started_ || checked_) return -1;
  checked_ = true;
  // Part of the file is missing: the decoder never judges a cut file whole.
  if (pumpFailed_) return -1;
  const uint8_t* d = data_;
  uint64_t pos = 0;
  bool sequential = true;
  if (flags_ == DJBIG2_FILE) {
    if (size_ < 9 || std::memcmp(d, kFileId, 8) != 0) return -1;
    const uint8_t fileFlags = d[8];
    if (fileFlags & 0xFC) return -1;  // reserved bits, or features not read
    sequential = (fileFlags & 1) != 0;
    pos = 9;
    if (!(fileFlags & 2)) pos += 4;  // the page count, recounted below
    if (pos > size_) return -1;
  }

  // Walk the headers. A sequential file interleaves header and data; a
  // random-access file has all headers first, then all data in order.
  std::vector<Segment> segs;
  while (pos < size_) {
    Segment s;
    if (!ReadSegmentHeader(d, size_, &pos, &s)) break;
    s.dataStart = 0;
    if (sequential) {
      s.dataStart = pos;
      if (s.dataLength == 0xFFFFFFFFu) {
        segs.push_back(s);
        break;  // its end is found only by decoding it; jbig2dec sees the rest
      }
      if (s.dataLength > size_ - pos) {
        segs.push_back(s);
        break;
      }
      pos += s.dataLength;
    }
    segs.push_back(s);
    if (s.type == kSegEndOfFile) break;
  }
  if (!sequential) {
    uint64_t at = pos;
    for (Segment& s : segs) {
      s.dataStart = at;
      if (s.dataLength == 0xFFFFFFFFu) break;
      at += s.dataLength;
    }
  }

  std::vector<Page> found;
  uint64_t total = 0;
  for (const Segment& s : segs) {
    if (IsRegion(s.type) && !found.empty() && s.dataStart <= size_ && size_ - s.dataStart >= 8 &&
        s.dataLength >= 8) {
      // A region larger than its page only adds pixels that are cut off,
      // yet costs the decoder time for each of them: refused.
      const Page& page = found.back();
      const uint32_t w = Be32(d + s.dataStart);
      const uint32_t h = Be32(d + s.dataStart + 4);
      if (w > page.width || (page.height != 0xFFFFFFFFu && h > page.height)) return -1;
    }
    if (s.type != kSegPageInfo) continue;
    if (s.dataStart > size_ || size_ - s.dataStart < 19 || s.dataLength < 19) break;
    const uint8_t* p = d + s.dataStart;
    Page page{};
    page.width = Be32(p);
    page.height = Be32(p + 4);
    page.xres = Dpi(Be32(p + 8));
    page.yres = Dpi(Be32(p + 12));
    const uint64_t rowBytes = (uint64_t(page.width) + 7) / 8;
    // A page of unknown height grows by stripes; its stripe size bounds
    // the first allocation and the decoder's budget bounds the rest.
    const uint64_t rows =
        page.height == 0xFFFFFFFFu ? ((uint32_t(p[17]) << 8 | p[18]) & 0x7FFF) : page.height;
    if (page.width == 0 || rowBytes * rows > kMaxPageBytes) return -1;
    total += rowBytes * rows;
    if (total > kMaxTotalPageBytes) return -1;
    found.push_back(page);
  }
  if (found.empty()) return -1;

  pages_ = new (std::nothrow) Page[found.size()];
  if (!pages_) return -1;
  pageCount_ = uint32_t(found.size());
  for (uint32_t i = 0; i < pageCount_; ++i) pages_[i] = found[i];

  BudgetAllocator alloc{{BudgetAlloc, BudgetFree, BudgetRealloc}, 0};
  Jbig2Ctx* ctx = jbig2_ctx_new(
      &alloc.base, flags_ == DJBIG2_EMBEDDED ? JBIG2_OPTIONS_EMBEDDED : Jbig2Options(0), nullptr,
      QuietErrors, nullptr);
  if (!ctx) return 0;  // no page decodes; each DecodePage reports it
  jbig2_data_in(ctx, d, size_t(size_));
  // A last page without its end-of-page segment is delivered as far as it
  // was decoded.
  jbig2_complete_page(ctx);
  uint32_t next = 0;
  while (Jbig2Image* img = jbig2_page_out(ctx)) {
    if (next < pageCount_ && img->width == pages_[next].width) {
      // Keep a copy outside the decoder so the context can go now.
      auto* copy = new (std::nothrow) Jbig2Image(*img);
      const size_t bytes = size_t(img->stride) * img->height;
      uint8_t* bits = copy ? static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1)) : nullptr;
      if (bits) {
        std::memcpy(bits, img->data, bytes);
        copy->data = bits;
        copy->refcount = 1;
        pages_[next].image = copy;
        if (pages_[next].height == 0xFFFFFFFFu) pages_[next].height = img->height;
      } else {
        delete copy;
      }
    }
    jbig2_release_page(ctx, img);
    ++next;
  }
  jbig2_ctx_free(ctx);
  return 0;
}

uint32_t DJbig2Codec::GetPagesCount() const { return pageCount_; }

int32_t DJbig2Codec::GetPageInfo(uint32_t page, uint32_t* width, uint32_t* height, uint32_t* xres,
                                 uint32_t* yres) const {
  if (page >= pageCount_) return -1;
  const Page& p = pages_[page];
  if (p.height == 0xFFFFFFFFu) return -1;
  if (width) *width = p.width;
  if (height) *height = p.height;
  if (xres) *xres = p.xres;
  if (yres) *yres = p.yres;
  return 0;
}

int32_t DJbig2Codec::DecodePage(uint32_t page) {
  if (page >= pageCount_ || !pages_[page].image) return -1;
  // A page whose decoded height differs from its header is not delivered:
  // the caller sized its buffer from the header.
  const Jbig2Image* img = pages_[page].image;
  return img->height == pages_[page].height ? 0 : -1;
}

uint8_t* DJbig2Codec::GetPageData(uint32_t page) {
  if (DecodePage(page) != 0) return nullptr;
  Page& p = pages_[page];
  if (p.data) return p.data;
  const Jbig2Image* img = p.image;
  const uint64_t rowBytes = (uint64_t(img->width) + 7) / 8;
  const uint64_t stride = (rowBytes + 3) / 4 * 4;
  const uint64_t bytes = stride * img->height;
  p.data = static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1));
  if (!p.data) return nullptr;
  for (uint32_t y = 0; y < img->height; ++y)
    std::memcpy(p.data + y * stride, img->data + uint64_t(y) * img->stride, rowBytes);
  return p.data;
}

void DJbig2Codec::FreePageData(uint32_t page) {
  if (page >= pageCount_) return;
  std::free(pages_[page].data);
  pages_[page].data = nullptr;
}
