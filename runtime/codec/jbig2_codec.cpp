// DJbig2Codec decoding over jbig2dec. The segment headers are walked here
// first, once, to count the pages, take their sizes and resolution, group
// the segments by page and refuse page sizes, region sizes and amounts of
// work beyond the limits before jbig2dec sees anything. Each page is then
// decoded on its own by a fresh jbig2dec context that is given only that
// page's segments, with the file's global dictionaries decoded once and
// shared: the cost of a page does not depend on how many pages come before
// it, and a damaged page does not stop the pages after it. Everything
// jbig2dec allocates goes through an allocator that keeps to a fixed budget.
#include "codec_library/jbig2_codec.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <jbig2.h>
}

#include "platform/byteorder.h"

namespace {

constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};

// Segment types.
constexpr uint8_t kSegSymbolDict = 0;
constexpr uint8_t kSegPatternDict = 16;
constexpr uint8_t kSegPageInfo = 48;
constexpr uint8_t kSegEndOfPage = 49;
constexpr uint8_t kSegEndOfFile = 51;
constexpr uint8_t kSegTables = 53;
constexpr uint8_t kSegImmediateGeneric = 38;

constexpr uint32_t kUnknownLength = 0xFFFFFFFFu;
constexpr uint32_t kUnknownHeight = 0xFFFFFFFFu;
// Rows jbig2dec gives a page of unknown height that is not marked striped.
constexpr uint32_t kDefaultStripeRows = 0x7FFF;
// Work charged for each symbol of a dictionary and each symbol instance of a
// text region, beyond the pixels: integers decoded, bitmaps composed, about
// half a microsecond for an instance whose data has run out.
constexpr uint64_t kWorkPerSymbol = 256;
// Bit planes of a halftone's grey-scale grid charged per grid cell: the
// most a pattern dictionary's size can ask for.
constexpr uint64_t kWorkPerGridCell = 32;
// jbig2dec decodes a generic region with the usual adaptive pixels and no
// typical prediction (or MMR-coded) about five times faster than any other
// generic or refinement region, which it reads pixel by pixel: those pixels
// count five times.
constexpr uint64_t kSlowPixelWork = 5;
// What a decode may allocate beyond the images and tables its segment
// headers announce: symbol bitmaps, whose sizes are coded, and jbig2dec's
// own buffers. Decoding 16 MiB of bitmaps pixel by pixel takes about 3 s.
constexpr uint64_t kAllocationSlack = uint64_t(16) << 20;
// Per byte of the segments a decode is given: jbig2dec's copy of them and
// what its bitmaps may take from them.
constexpr uint64_t kAllocationPerInputByte = 64;
// Per region: the adaptive-coding statistics (64 KiB for template 0).
constexpr uint64_t kAllocationPerRegion = uint64_t(80) << 10;

using byteorder::Be16;
using byteorder::Be32;

// a * b, and a + b, saturating at UINT64_MAX.
uint64_t SatMul(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
uint64_t SatAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Pixels per metre to dots per inch, rounded.
uint32_t Dpi(uint32_t perMetre) { return uint32_t((uint64_t(perMetre) * 254 + 5000) / 10000); }

// An allocator that counts the bytes jbig2dec holds and refuses a request
// beyond the budget, so hostile sizes fail cleanly instead of exhausting
// memory. It also counts every byte handed out while one page (or the
// global dictionaries) is decoded and refuses more than that page's
// allowance: jbig2dec allocates each symbol bitmap and region image before
// decoding it, so this bounds the decoding of symbols, whose sizes only the
// coded data tells.
struct BudgetAllocator {
  Jbig2Allocator base;  // first, so the callbacks can cast back
  uint64_t live;
  uint64_t handedOut;  // since the decode started
  uint64_t allowance;  // for handedOut
  bool refused;        // a request was refused since the decode started
  bool oversize;       // ... and it was for more than a page may take
};

constexpr size_t kPrefix = 16;
constexpr uint64_t kBudget = DJbig2Codec::kDecoderBudget;

// Notes a refused request; a request beyond a page's limit (a page grown by
// its stripes past it) makes the page too large rather than damaged.
void Refuse(BudgetAllocator* b, size_t size) {
  b->refused = true;
  if (size > DJbig2Codec::kMaxPageBytes) b->oversize = true;
}

void* BudgetAlloc(Jbig2Allocator* a, size_t size) {
  auto* b = reinterpret_cast<BudgetAllocator*>(a);
  auto* p = size > kBudget || b->live + size > kBudget || size > b->allowance - b->handedOut
                ? nullptr
                : static_cast<uint8_t*>(std::malloc(size + kPrefix));
  if (!p) {
    Refuse(b, size);
    return nullptr;
  }
  std::memcpy(p, &size, sizeof(size));
  b->live += size;
  b->handedOut += size;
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
  // Only growth counts as handed out: a page of unknown height grows by a
  // stripe at a time, and its bytes are counted once.
  const uint64_t growth = size > old ? size - old : 0;
  auto* n = size > kBudget || b->live - old + size > kBudget || growth > b->allowance - b->handedOut
                ? nullptr
                : static_cast<uint8_t*>(std::realloc(p, size + kPrefix));
  if (!n) {
    Refuse(b, size);
    return nullptr;
  }
  std::memcpy(n, &size, sizeof(size));
  b->live = b->live - old + size;
  b->handedOut += growth;
  return n + kPrefix;
}

// Region segment types (their data starts with the region's width, height,
// place and combination): text, halftone, generic and refinement regions.
enum class Region { kNone, kText, kHalftone, kGeneric, kRefinement };

// Each kind of region has three segment types: intermediate at the kind's
// first type, immediate two past it and immediate lossless three past it.
Region RegionKind(uint8_t type) {
  struct Kind {
    uint8_t first;
    Region region;
  };
  constexpr Kind kKinds[] = {{4, Region::kText},
                             {20, Region::kHalftone},
                             {36, Region::kGeneric},
                             {40, Region::kRefinement}};
  for (const Kind& k : kKinds)
    if (type == k.first || type == k.first + 2 || type == k.first + 3) return k.region;
  return Region::kNone;
}

// Segments that other pages' segments may refer to when they belong to no
// page: they are decoded once into the shared global context.
bool IsGlobalKind(uint8_t type) {
  return type == kSegSymbolDict || type == kSegPatternDict || type == kSegTables;
}

void QuietErrors(void*, const char*, Jbig2Severity, uint32_t) {}

}  // namespace

// One segment as walked. Offsets fit 32 bits: the file is at most
// kMaxFileBytes.
struct DJbig2Codec::Segment {
  uint32_t headerStart;
  uint32_t headerBytes;
  uint32_t dataStart;
  uint32_t dataBytes;  // present in the file (less than announced when cut)
  uint8_t type;
  bool global;  // goes to the shared global context
  bool cut;     // its data (or header) runs past the end of the file
};

struct DJbig2Codec::Page {
  uint32_t width;
  uint32_t height;  // kUnknownHeight: set by the end of the last stripe
  uint32_t xres;
  uint32_t yres;
  uint32_t regionRows;  // the tallest region the page takes: its height, or its stripe size
  uint32_t firstSeg;    // the page's segments: [firstSeg, endSeg) less the global ones
  uint32_t endSeg;
  uint32_t decodedHeight;  // of a page of unknown height, once decoded; else 0
  uint64_t allowance;      // bytes its decode may allocate in all
  bool tooLarge;           // beyond kMaxPageBytes: never decoded
  bool failed;             // a decode was tried and gave nothing
  uint8_t* data;           // the rows padded to 4 bytes, while handed out
};

struct DJbig2Codec::Decoder {
  BudgetAllocator alloc;
  Jbig2GlobalCtx* globals;  // null when the file has none, or they did not decode
  bool globalsCut;          // the allocator refused part of the global dictionaries
};

DJbig2Codec::DJbig2Codec()
    : flags_(0),
      started_(false),
      checked_(false),
      pumpFailed_(false),
      truncated_(false),
      data_(nullptr),
      size_(0),
      capacity_(0),
      segs_(nullptr),
      segCount_(0),
      pages_(nullptr),
      pageCount_(0),
      globalAllowance_(0),
      decoder_(nullptr),
      encoder_(nullptr) {}

DJbig2Codec::~DJbig2Codec() {
  Clear();
  FreeEncoder();
}

void DJbig2Codec::DropTables() {
  for (uint32_t i = 0; i < pageCount_; ++i) std::free(pages_[i].data);
  delete[] pages_;
  pages_ = nullptr;
  pageCount_ = 0;
  delete[] segs_;
  segs_ = nullptr;
  segCount_ = 0;
}

void DJbig2Codec::Clear() {
  DropTables();
  if (decoder_) {
    if (decoder_->globals) jbig2_global_ctx_free(decoder_->globals);
    delete decoder_;
    decoder_ = nullptr;
  }
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  started_ = checked_ = pumpFailed_ = truncated_ = false;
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

namespace {

struct Header {
  uint32_t number;
  uint8_t type;
  uint32_t referred;  // how many segments this one refers to
  uint32_t page;
  uint32_t dataLength;  // kUnknownLength: an immediate generic region ended by a marker
};

// Reads one segment header at *pos. false when it does not fit.
bool ReadSegmentHeader(const uint8_t* d, uint64_t size, uint64_t* pos, Header* h) {
  uint64_t p = *pos;
  if (size - p < 6) return false;
  h->number = Be32(d + p);
  const uint8_t flags = d[p + 4];
  p += 5;
  h->type = flags & 0x3F;
  uint64_t referred = d[p] >> 5;
  if (referred == 7) {
    if (size - p < 4) return false;
    referred = Be32(d + p) & 0x1FFFFFFF;
    p += 4 + (referred + 8) / 8;
  } else {
    p += 1;
  }
  h->referred = uint32_t(referred);
  const uint64_t refSize = h->number <= 256 ? 1 : h->number <= 65536 ? 2 : 4;
  p += referred * refSize;  // below 2^32 * 4: no overflow
  const uint64_t pageBytes = (flags & 0x40) ? 4 : 1;
  if (p > size || size - p < pageBytes + 4) return false;
  h->page = pageBytes == 4 ? Be32(d + p) : d[p];
  p += pageBytes;
  h->dataLength = Be32(d + p);
  p += 4;
  *pos = p;
  return true;
}

// The length of an immediate generic region of unknown length whose data
// starts at `at`, found as jbig2dec finds it: the region header, then the
// coded data up to the end marker (00 00 for MMR, FF AC otherwise), then a
// four-byte row count. 0 when the data ends first.
uint64_t UnknownLength(const uint8_t* d, uint64_t size, uint64_t at) {
  if (size - at < 18) return 0;
  const bool mmr = (d[at + 17] & 1) != 0;
  const uint8_t m0 = mmr ? 0x00 : 0xFF, m1 = mmr ? 0x00 : 0xAC;
  for (uint64_t p = at + 18; size - p >= 2; ++p) {
    if (d[p] == m0 && d[p + 1] == m1) {
      if (size - (p + 2) < 4) return 0;
      return p + 2 + 4 - at;
    }
  }
  return 0;
}

// Work per pixel of a region segment whose data starts at d, n bytes.
uint64_t PixelWork(Region kind, const uint8_t* d, uint64_t n) {
  if (kind == Region::kRefinement) return kSlowPixelWork;
  if (kind != Region::kGeneric) return 1;
  if (n < 18) return kSlowPixelWork;
  const uint8_t flags = d[17];
  if (flags & 1) return 1;               // MMR
  if (flags & 8) return kSlowPixelWork;  // typical prediction
  const uint32_t tmpl = (flags >> 1) & 3;
  static const int8_t kNominal[4][8] = {{3, -1, -3, -1, 2, -2, -2, -2}, {3, -1}, {2, -1}, {2, -1}};
  const uint64_t atBytes = tmpl == 0 ? 8 : 2;
  if (n < 18 + atBytes) return kSlowPixelWork;
  return std::memcmp(d + 18, kNominal[tmpl], atBytes) == 0 ? 1 : kSlowPixelWork;
}

// Decoding work of a region or dictionary segment beyond its pixels: the
// symbols, symbol instances, halftone grid cells and pattern bitmaps its
// header asks for. d points at the segment data, n bytes of it.
uint64_t ExtraWork(Region kind, uint8_t type, const uint8_t* d, uint64_t n) {
  if (kind == Region::kText && n >= 19) {
    const uint32_t flags = Be16(d + 17);
    uint64_t at = 19;
    if (flags & 1)
      at += 2;  // Huffman table selection
    else if ((flags & 2) && !(flags & 0x8000))
      at += 4;  // refinement adaptive pixels
    if (n >= at + 4) return SatMul(Be32(d + at), kWorkPerSymbol);
  } else if (kind == Region::kHalftone && n >= 26) {
    return SatMul(SatMul(Be32(d + 18), Be32(d + 22)), kWorkPerGridCell);
  } else if (type == kSegSymbolDict && n >= 2) {
    const uint32_t flags = Be16(d);
    uint64_t at = 2;
    if (!(flags & 1)) at += ((flags >> 10) & 3) == 0 ? 8 : 2;  // adaptive pixels
    if ((flags & 2) && !((flags >> 12) & 1)) at += 4;          // refinement adaptive pixels
    if (n >= at + 8) return SatMul(SatAdd(Be32(d + at), Be32(d + at + 4)), kWorkPerSymbol);
  } else if (type == kSegPatternDict && n >= 7) {
    return SatMul(SatMul(d[1], d[2]), SatAdd(Be32(d + 3), 1));
  }
  return 0;
}

// Bytes a region or dictionary segment announces it will allocate: its
// image (twice: a page of unknown height also grows), its statistics, a
// halftone's grey-scale grid, a pattern dictionary's bitmaps, and a
// pointer and image record for each symbol.
uint64_t AllocationOf(Region kind, uint8_t type, uint64_t pixels, const uint8_t* d, uint64_t n) {
  uint64_t bytes = 0;
  if (kind != Region::kNone) bytes = SatAdd(SatMul(pixels / 8 + 1, 2), kAllocationPerRegion);
  const uint64_t extra = ExtraWork(kind, type, d, n);
  if (kind == Region::kHalftone) return SatAdd(bytes, extra / 4);  // 8 bytes a grid cell
  if (kind == Region::kText || type == kSegSymbolDict)
    return SatAdd(bytes, extra / 4);  // 64 a symbol
  if (type == kSegPatternDict) return SatAdd(bytes, SatMul(extra / 8 + 1, 2));
  return bytes;
}

}  // namespace

int32_t DJbig2Codec::PreDecode() {
  if (!started_ || checked_) return -1;
  checked_ = true;
  // Part of the file is missing: the decoder never judges a cut file whole.
  if (pumpFailed_) return -1;
  const int32_t r = Walk();
  if (r != 0) DropTables();
  return r;
}

int32_t DJbig2Codec::Walk() {
  const uint8_t* d = data_;
  uint64_t pos = 0;
  bool sequential = true;
  bool countKnown = false;
  uint32_t announced = 0;
  if (flags_ == DJBIG2_FILE) {
    if (size_ < 9 || std::memcmp(d, kFileId, 8) != 0) return -1;
    const uint8_t fileFlags = d[8];
    if (fileFlags & 0xFC) return -1;  // reserved bits, or features not read
    sequential = (fileFlags & 1) != 0;
    pos = 9;
    if (!(fileFlags & 2)) {
      if (size_ < 13) return -1;
      countKnown = true;
      announced = Be32(d + 9);
      pos = 13;
    }
  }

  // Walk the headers. A sequential file interleaves header and data; a
  // random-access file has all headers first, up to the end-of-file
  // segment, then all data in the same order.
  std::vector<Segment> segs;
  std::vector<Header> heads;
  bool cut = false;
  bool sawEnd = false;
  while (pos < size_) {
    Header h;
    const uint64_t start = pos;
    if (!ReadSegmentHeader(d, size_, &pos, &h)) {
      cut = true;
      break;
    }
    Segment s{};
    s.headerStart = uint32_t(start);
    s.headerBytes = uint32_t(pos - start);
    s.type = h.type;
    s.global = h.page == 0 && IsGlobalKind(h.type);
    if (sequential) {
      s.dataStart = uint32_t(pos);
      uint64_t len = h.dataLength;
      if (h.dataLength == kUnknownLength) {
        // Only an immediate generic region may leave its length open.
        len = h.type == kSegImmediateGeneric ? UnknownLength(d, size_, pos) : 0;
        if (len == 0) {
          s.dataBytes = uint32_t(size_ - pos);
          s.cut = cut = true;
        }
      } else if (len > size_ - pos) {
        s.dataBytes = uint32_t(size_ - pos);
        s.cut = cut = true;
      }
      if (!s.cut) s.dataBytes = uint32_t(len);
      pos += s.dataBytes;
    }
    segs.push_back(s);
    heads.push_back(h);
    if (s.cut) break;
    if (h.type == kSegEndOfFile) {
      sawEnd = true;
      break;
    }
  }
  if (!sequential) {
    // Without all the headers no segment's data can be found.
    if (!sawEnd) return -1;
    uint64_t at = pos;
    for (size_t i = 0; i < segs.size(); ++i) {
      Segment& s = segs[i];
      s.dataStart = uint32_t(at);
      uint64_t len = heads[i].dataLength;
      if (len == kUnknownLength)
        len = s.type == kSegImmediateGeneric ? UnknownLength(d, size_, at) : 0;
      if (len == 0 && heads[i].dataLength != 0) len = UINT64_MAX;
      if (len > size_ - at) {
        s.dataBytes = uint32_t(size_ - at);
        s.cut = cut = true;
      } else {
        s.dataBytes = uint32_t(len);
      }
      at += s.dataBytes;
    }
  }

  // The pages: each page-information segment starts one, and the page holds
  // every segment up to the next one (segments before the first page go
  // with it), except the global dictionaries.
  std::vector<Page> found;
  uint64_t work = 0;
  // What the pages need cleared and drawn once, up to kWorkPageCap, adds
  // to the limit as the pages are found.
  uint64_t pageWork = 0;
  auto workLimit = [&] {
    return SatAdd(SatAdd(kWorkBase, SatMul(kWorkPerByte, size_)),
                  pageWork < kWorkPageCap ? pageWork : kWorkPageCap);
  };
  bool lastHasEnd = false;
  uint64_t pending = 0;  // allocation of segments before the first page
  uint64_t globalAllowance = kAllocationSlack;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    const uint8_t* p = d + s.dataStart;
    const uint64_t n = s.dataBytes;
    const Region kind = RegionKind(s.type);
    // The segments of a page too large to decode cost nothing.
    const bool skipped = !s.global && !found.empty() && found.back().tooLarge;
    if (!skipped) {
      const uint64_t pixels = kind != Region::kNone && n >= 8 ? SatMul(Be32(p), Be32(p + 4)) : 0;
      uint64_t bytes = SatAdd(AllocationOf(kind, s.type, pixels, p, n),
                              SatMul(uint64_t(s.headerBytes) + n, kAllocationPerInputByte));
      if (s.global)
        globalAllowance = SatAdd(globalAllowance, bytes);
      else if (found.empty())
        pending = SatAdd(pending, bytes);
      else
        found.back().allowance = SatAdd(found.back().allowance, bytes);
    }
    if (kind != Region::kNone && n >= 8) {
      const uint64_t w = Be32(p), h = Be32(p + 4);
      if (!found.empty() && !found.back().tooLarge) {
        // A region larger than its page only adds pixels that are cut off,
        // yet costs the decoder time for each of them: refused. On a page
        // whose height is set by its stripes, a region lies in one stripe.
        const Page& page = found.back();
        if (w > page.width || h > page.regionRows) return -1;
      }
      uint64_t cost =
          SatAdd(SatMul(SatMul(w, h), PixelWork(kind, p, n)), ExtraWork(kind, s.type, p, n));
      // A page of unknown height is decoded twice: once to learn its height.
      if (!found.empty() && found.back().height == kUnknownHeight) cost = SatMul(cost, 2);
      if (!skipped) work = SatAdd(work, cost);
    } else if (kind == Region::kNone && !skipped) {
      work = SatAdd(work, ExtraWork(kind, s.type, p, n));
    }
    if (work > workLimit()) return -1;
    if (s.type == kSegEndOfPage && !s.cut) lastHasEnd = true;
    if (s.type != kSegPageInfo) continue;
    if (n < 19) {
      // A page information cut short describes no page; one that is short
      // though complete ends what jbig2dec would read.
      if (s.cut) cut = true;
      segs.resize(i);
      break;
    }
    Page page{};
    page.width = Be32(p);
    page.height = Be32(p + 4);
    page.xres = Dpi(Be32(p + 8));
    page.yres = Dpi(Be32(p + 12));
    page.firstSeg = found.empty() ? 0 : uint32_t(i);
    if (!found.empty()) found.back().endSeg = uint32_t(i);
    const uint64_t rowBytes = (uint64_t(page.width) + 7) / 8;
    // A page of unknown height grows by stripes; its stripe size bounds
    // the first allocation and the decoder's budget bounds the rest.
    uint64_t rows = page.height;
    if (page.height == kUnknownHeight) {
      const uint32_t striping = Be16(p + 17);
      rows = (striping & 0x8000) ? (striping & 0x7FFF) : kDefaultStripeRows;
    }
    page.regionRows = uint32_t(rows);
    if (page.width == 0) return -1;
    page.tooLarge = rowBytes * rows > kMaxPageBytes;
    if (page.tooLarge) {
      pending = 0;  // segments before the first page, never decoded either
      found.push_back(page);
      lastHasEnd = false;
      continue;
    }
    // The page's bytes are cleared and copied at least once, and a page
    // coded as one region of the usual kind costs its pixels: both are
    // allowed for, up to kWorkPageCap for the whole file.
    work = SatAdd(work, rowBytes * rows);
    pageWork = SatAdd(pageWork, SatAdd(rowBytes * rows, uint64_t(page.width) * rows));
    page.allowance = SatAdd(kAllocationSlack, rowBytes * rows * 2);
    // Segments before the first page information go with the first page.
    page.allowance = SatAdd(page.allowance, pending);
    pending = 0;
    // Its own segment, counted above before the page existed.
    page.allowance =
        SatAdd(page.allowance, SatMul(uint64_t(s.headerBytes) + n, kAllocationPerInputByte));
    found.push_back(page);
    lastHasEnd = false;
  }
  if (found.empty()) return -1;
  found.back().endSeg = uint32_t(segs.size());
  // jbig2dec finds each referred-to segment by searching the segments of
  // its context and then the global ones: a file of many segments that
  // refer to many others would cost the product.
  uint64_t globals = 0;
  for (const Segment& s : segs) globals += s.global;
  for (size_t i = 0; i < segs.size(); ++i)
    if (segs[i].global) work = SatAdd(work, SatMul(heads[i].referred, globals));
  for (const Page& page : found)
    for (uint32_t i = page.tooLarge ? page.endSeg : page.firstSeg; i < page.endSeg; ++i)
      if (!segs[i].global)
        work = SatAdd(work, SatMul(heads[i].referred, globals + (page.endSeg - page.firstSeg)));
  if (work > workLimit()) return -1;
  // Missing pages, a file without its end-of-file segment or a stream whose
  // last page has no end: the data was cut.
  if (countKnown && announced > found.size()) cut = true;
  if (!sawEnd && (flags_ == DJBIG2_FILE || !lastHasEnd)) cut = true;
  truncated_ = cut;

  segs_ = new (std::nothrow) Segment[segs.size() ? segs.size() : 1];
  pages_ = new (std::nothrow) Page[found.size()];
  if (!segs_ || !pages_) return -1;
  segCount_ = uint32_t(segs.size());
  std::memcpy(segs_, segs.data(), segs.size() * sizeof(Segment));
  pageCount_ = uint32_t(found.size());
  for (uint32_t i = 0; i < pageCount_; ++i) pages_[i] = found[i];
  globalAllowance_ = globalAllowance;
  return 0;
}

uint32_t DJbig2Codec::GetPagesCount() const { return pageCount_; }

bool DJbig2Codec::IsTruncated() const { return truncated_; }

namespace {

// Feeds one segment, header and data as they are in the file, to a context
// reading a bare segment stream.
void Feed(Jbig2Ctx* ctx, const uint8_t* d, uint32_t headerStart, uint32_t headerBytes,
          uint32_t dataStart, uint32_t dataBytes) {
  jbig2_data_in(ctx, d + headerStart, headerBytes);
  if (dataBytes) jbig2_data_in(ctx, d + dataStart, dataBytes);
}

}  // namespace

// Decodes one page into pages_[page].data, or, with a row sink, hands its
// rows to the sink from the decoder's image. 0, kTooLarge, or -1 when
// nothing came out.
int32_t DJbig2Codec::Decode(uint32_t index, RowSink sink, void* sinkContext) {
  Page& page = pages_[index];
  if (page.data) {
    if (sink) {
      const uint64_t stride = ((uint64_t(page.width) + 7) / 8 + 3) / 4 * 4;
      const uint32_t h = page.height == kUnknownHeight ? page.decodedHeight : page.height;
      const uint32_t bytes = uint32_t((uint64_t(page.width) + 7) / 8);
      for (uint32_t y = 0; y < h; ++y) sink(sinkContext, y, page.data + y * stride, bytes);
    }
    return 0;
  }
  if (page.tooLarge) return kTooLarge;
  if (page.failed) return -1;
  page.failed = true;  // until the page is out
  if (!decoder_) {
    decoder_ = new (std::nothrow)
        Decoder{{{BudgetAlloc, BudgetFree, BudgetRealloc}, 0, 0, 0, false, false}, nullptr, false};
    if (!decoder_) return -1;
    decoder_->alloc.allowance = globalAllowance_;
    bool any = false;
    for (uint32_t i = 0; i < segCount_ && !any; ++i) any = segs_[i].global;
    if (any) {
      Jbig2Ctx* g = jbig2_ctx_new(&decoder_->alloc.base, JBIG2_OPTIONS_EMBEDDED, nullptr,
                                  QuietErrors, nullptr);
      if (g) {
        for (uint32_t i = 0; i < segCount_; ++i) {
          const Segment& s = segs_[i];
          if (s.global) Feed(g, data_, s.headerStart, s.headerBytes, s.dataStart, s.dataBytes);
        }
        decoder_->globals = jbig2_make_global_ctx(g);
      }
    }
    decoder_->globalsCut = decoder_->alloc.refused;
  }
  // Dictionaries the allocator cut short would draw wrong symbols.
  if (decoder_->globalsCut) return -1;
  decoder_->alloc.handedOut = 0;
  decoder_->alloc.allowance = page.allowance;
  decoder_->alloc.refused = false;
  decoder_->alloc.oversize = false;
  Jbig2Ctx* ctx = jbig2_ctx_new(&decoder_->alloc.base, JBIG2_OPTIONS_EMBEDDED, decoder_->globals,
                                QuietErrors, nullptr);
  if (!ctx) return -1;
  for (uint32_t i = page.firstSeg; i < page.endSeg; ++i) {
    const Segment& s = segs_[i];
    if (s.global || s.type == kSegEndOfFile) continue;
    Feed(ctx, data_, s.headerStart, s.headerBytes, s.dataStart, s.dataBytes);
  }
  // A page without its end-of-page segment is delivered as far as it was
  // decoded.
  jbig2_complete_page(ctx);
  Jbig2Image* img = jbig2_page_out(ctx);
  int32_t result = -1;
  // A page whose decode met the allocator's limits is not delivered: some
  // of its regions are missing.
  if (img && img->width == page.width && img->height > 0 && !decoder_->alloc.refused) {
    const uint64_t rowBytes = (uint64_t(img->width) + 7) / 8;
    const uint64_t stride = (rowBytes + 3) / 4 * 4;
    const bool heightOk = page.height == kUnknownHeight
                              ? rowBytes * img->height <= kMaxPageBytes &&
                                    (page.decodedHeight == 0 || img->height == page.decodedHeight)
                              : img->height == page.height;
    if (heightOk && sink) {
      for (uint32_t y = 0; y < img->height; ++y)
        sink(sinkContext, y, img->data + uint64_t(y) * img->stride, uint32_t(rowBytes));
      if (page.height == kUnknownHeight) page.decodedHeight = img->height;
      page.failed = false;
      result = 0;
    } else if (heightOk) {
      page.data = static_cast<uint8_t*>(std::calloc(stride * img->height, 1));
      if (page.data) {
        for (uint32_t y = 0; y < img->height; ++y)
          std::memcpy(page.data + y * stride, img->data + uint64_t(y) * img->stride, rowBytes);
        if (page.height == kUnknownHeight) page.decodedHeight = img->height;
        page.failed = false;
        result = 0;
      }
    }
  }
  // A page whose stripes grew it beyond what a page may take.
  if (result != 0 && page.height == kUnknownHeight &&
      (decoder_->alloc.oversize ||
       (img && (uint64_t(img->width) + 7) / 8 * img->height > kMaxPageBytes))) {
    page.tooLarge = true;
    result = kTooLarge;
  }
  if (img) jbig2_release_page(ctx, img);
  jbig2_ctx_free(ctx);
  return result;
}

int32_t DJbig2Codec::GetPageInfo(uint32_t index, uint32_t* width, uint32_t* height, uint32_t* xres,
                                 uint32_t* yres) {
  if (index >= pageCount_) return -1;
  Page& p = pages_[index];
  if (p.tooLarge) return kTooLarge;
  uint32_t h = p.height;
  if (h == kUnknownHeight) {
    // Only decoding tells where the last stripe ends; the rows are not kept,
    // so the pages wait for their turn in the same little memory.
    if (p.decodedHeight == 0) {
      const bool had = p.data != nullptr;
      if (const int32_t r = Decode(index); r != 0) return r;
      if (!had) FreePageData(index);
    }
    h = p.decodedHeight;
  }
  if (width) *width = p.width;
  if (height) *height = h;
  if (xres) *xres = p.xres;
  if (yres) *yres = p.yres;
  return 0;
}

int32_t DJbig2Codec::DecodePage(uint32_t index) {
  if (index >= pageCount_) return -1;
  return Decode(index);
}

int32_t DJbig2Codec::DecodePageRows(uint32_t index, RowSink row, void* context) {
  if (index >= pageCount_ || !row) return -1;
  return Decode(index, row, context);
}

uint8_t* DJbig2Codec::GetPageData(uint32_t index) {
  if (index >= pageCount_) return nullptr;
  return pages_[index].data;
}

void DJbig2Codec::FreePageData(uint32_t index) {
  if (index >= pageCount_) return;
  std::free(pages_[index].data);
  pages_[index].data = nullptr;
}
