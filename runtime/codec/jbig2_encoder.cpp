// DJbig2Codec encoding: pages coded as generic regions at once, or kept for
// symbol coding, and the file written from the collected segments in
// either organisation.
//
// Generic coding gives each page one immediate lossless generic region
// covering the black pixels' bounding box (no region at all for a white
// page), template 0 with the nominal adaptive pixels. The region's rows are
// copied out of the caller's page one at a time, so the coder holds two
// rows and the coded bytes besides the page it was handed. Typical
// prediction is used where enough rows repeat the row above.
#include <cstring>
#include <new>

#include "codec_library/jbig2_codec.h"
#include "jbig2_segments.h"
#include "rsformats/hostlib40.h"

using jbig2enc::Block;
using jbig2enc::Bytes;
using jbig2enc::Segments;

struct DJbig2Codec::Encoder {
  uint32_t flags = 0;
  uint32_t pages = 0;
  Segments segs;
  Block contexts;  // generic-region statistics, kGenericContexts bytes
  jbig2enc::SymbolCoder* symbols = nullptr;
  ~Encoder() {
    if (symbols) jbig2enc::DeleteSymbolCoder(symbols);
  }
};

namespace jbig2enc {

void PutRegionInfo(Bytes* b, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint8_t op) {
  b->Put32(w);
  b->Put32(h);
  b->Put32(x);
  b->Put32(y);
  b->Put(op);
}

void CopyBits(const uint8_t* src, size_t srcBytes, uint32_t x0, uint32_t w, uint8_t* out) {
  const size_t n = (size_t(w) + 7) / 8;
  const uint8_t* s = src + (x0 >> 3);
  const size_t avail = srcBytes - (x0 >> 3);
  const uint32_t shift = x0 & 7;
  if (shift == 0) {
    std::memcpy(out, s, n);
  } else {
    for (size_t i = 0; i < n; ++i) {
      uint32_t b = uint32_t(s[i]) << shift;
      if (i + 1 < avail) b |= s[i + 1] >> (8 - shift);
      out[i] = uint8_t(b);
    }
  }
  if (w & 7) out[n - 1] &= uint8_t(0xFF << (8 - (w & 7)));
}

bool CodeGenericRegion(Bytes* b, uint32_t x, uint32_t y, uint32_t w, uint32_t h, bool typical,
                       RegionRows rows, void* context, uint8_t* scratch) {
  Block buffers;
  const size_t rowBytes = GenericCoder::RowBytes(w);
  if (!buffers.Allocate(rowBytes * 3)) return false;
  PutRegionInfo(b, w, h, x, y, kCombineOr);
  // Arithmetic coding, template 0, typical prediction as asked.
  b->Put(typical ? 0x08 : 0x00);
  static constexpr uint8_t kNominal[8] = {3, uint8_t(-1), uint8_t(-3), uint8_t(-1),
                                          2, uint8_t(-2), uint8_t(-2), uint8_t(-2)};
  b->Append(kNominal, sizeof(kNominal));
  std::memset(scratch, 0, kGenericContexts);
  MqEncoder mq(b);
  GenericCoder coder(&mq, scratch, w, typical, buffers.get());
  uint8_t* row = buffers.get() + 2 * rowBytes;
  for (uint32_t r = 0; r < h && !b->Failed(); ++r) {
    rows(context, r, row);
    coder.Row(row);
  }
  mq.Flush();
  return !b->Failed();
}

namespace {

// A page handed to AddPage: rows of stride bytes, bits past width ignored.
struct PageRows {
  const uint8_t* data;
  uint32_t width;
  uint32_t height;
  size_t stride;
  size_t rowBytes;  // (width + 7) / 8
  uint8_t lastMask;

  const uint8_t* Row(uint32_t y) const { return data + size_t(y) * stride; }
  bool RowWhite(uint32_t y) const {
    const uint8_t* r = Row(y);
    for (size_t i = 0; i + 1 < rowBytes; ++i)
      if (r[i]) return false;
    return (r[rowBytes - 1] & lastMask) == 0;
  }
  bool SameRows(uint32_t a, uint32_t b) const {
    const uint8_t* p = Row(a);
    const uint8_t* q = Row(b);
    if (std::memcmp(p, q, rowBytes - 1) != 0) return false;
    return ((p[rowBytes - 1] ^ q[rowBytes - 1]) & lastMask) == 0;
  }
};

// A region of a page for CodeGenericRegion.
struct RegionOfPage {
  const PageRows* page;
  uint32_t x0, y0, w;
};

void RowOfPage(void* context, uint32_t y, uint8_t* out) {
  auto* r = static_cast<RegionOfPage*>(context);
  CopyBits(r->page->Row(r->y0 + y), r->page->rowBytes, r->x0, r->w, out);
}

// Typical prediction skips rows that repeat the row above for one coded
// decision each, and decoders read a region with it about five times
// slower: it is used where at least half the rows repeat their predecessor
// (clean text, whose stems give equal rows, rules, scaled-up pictures). On
// 300 dpi text it saves about 0.3%.
bool WantTypical(uint32_t repeats, uint32_t rows) { return uint64_t(repeats) * 2 >= rows; }

}  // namespace

bool CodeGenericPage(Bytes* out, const uint8_t* data, uint32_t width, uint32_t height,
                     size_t stride, uint8_t* scratch) {
  PageRows p{data,
             width,
             height,
             stride,
             (size_t(width) + 7) / 8,
             uint8_t(0xFF << ((8 - (width & 7)) & 7))};
  // The black pixels' bounding box: the rows that hold any, and the columns
  // of the OR of those rows.
  Block columns;
  if (!columns.Allocate(p.rowBytes)) return false;
  uint8_t* any = columns.get();
  uint32_t top = height, bottom = 0;
  for (uint32_t y = 0; y < height; ++y) {
    if (p.RowWhite(y)) continue;
    if (top == height) top = y;
    bottom = y;
    const uint8_t* r = p.Row(y);
    for (size_t i = 0; i < p.rowBytes; ++i) any[i] |= r[i];
  }
  if (top == height) return true;
  any[p.rowBytes - 1] &= p.lastMask;
  uint32_t left = 0, right = width - 1;
  while (!((any[left >> 3] >> (7 - (left & 7))) & 1)) ++left;
  while (!((any[right >> 3] >> (7 - (right & 7))) & 1)) --right;
  // Rows that repeat the row above (columns outside the box are white in
  // every row, so whole rows can be compared).
  uint32_t repeats = 0;
  for (uint32_t y = top + 1; y <= bottom; ++y) repeats += p.SameRows(y, y - 1);
  RegionOfPage region{&p, left, top, right - left + 1};
  return CodeGenericRegion(out, left, top, right - left + 1, bottom - top + 1,
                           WantTypical(repeats, bottom - top + 1), RowOfPage, &region, scratch);
}

void CodeBitmap(MqEncoder* mq, uint8_t* contexts, const uint8_t* bits, uint32_t w, uint32_t h,
                size_t stride, uint8_t* rows) {
  std::memset(rows, 0, 2 * GenericCoder::RowBytes(w));
  GenericCoder coder(mq, contexts, w, false, rows);
  for (uint32_t r = 0; r < h; ++r) coder.Row(bits + r * stride);
}

void PutPageInformation(Segments* segs, uint32_t page, uint32_t width, uint32_t height,
                        uint32_t xres, uint32_t yres) {
  segs->Begin(kPageInformation, page);
  Bytes* b = &segs->data;
  b->Put32(width);
  b->Put32(height);
  // Dots per inch to pixels a metre, rounded.
  b->Put32(uint32_t((uint64_t(xres) * 10000 + 127) / 254));
  b->Put32(uint32_t((uint64_t(yres) * 10000 + 127) / 254));
  b->Put(0x01);  // eventually lossless, white by default, OR
  b->Put16(0);   // not striped: the height is known
  segs->End();
}

void PutEndOfPage(Segments* segs, uint32_t page) {
  segs->Begin(kEndOfPage, page);
  segs->End();
}

}  // namespace jbig2enc

namespace {

constexpr uint32_t kMaxSide = 0x7FFFFFFFu;
constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};

// Writes n bytes; 0 or the failing stream's status.
int32_t WriteOut(DSIO* s, const uint8_t* p, uint64_t n) {
  while (n) {
    const uint32_t chunk = n > (uint64_t(1) << 30) ? uint32_t(1) << 30 : uint32_t(n);
    const int64_t r = s->Write(p, chunk);
    if (IoFailed(r)) return int32_t(IoStatus(r));
    if (IoCount(r) != chunk) return int32_t(IO_E_WRITE);
    p += chunk;
    n -= chunk;
  }
  return 0;
}

void PutHeader(Bytes* b, uint32_t number, const jbig2enc::SegmentRecord& r) {
  b->Put32(number);
  b->Put(uint8_t(r.type | (r.page > 255 ? 0x40 : 0)));
  b->Put(uint8_t(r.refCount << 5 | r.retain));
  for (uint32_t i = 0; i < r.refCount; ++i) {
    if (number <= 256)
      b->Put(uint8_t(r.refs[i]));
    else if (number <= 65536)
      b->Put16(r.refs[i]);
    else
      b->Put32(r.refs[i]);
  }
  if (r.page > 255)
    b->Put32(r.page);
  else
    b->Put(uint8_t(r.page));
  b->Put32(uint32_t(r.dataBytes));
}

}  // namespace

void DJbig2Codec::FreeEncoder() {
  if (!encoder_) return;
  encoder_->~Encoder();
  MKfree(encoder_);
  encoder_ = nullptr;
}

int32_t DJbig2Codec::InitEncoder(uint32_t flags) {
  FreeEncoder();
  const uint32_t coding = flags & 0x30;
  if (coding != 0 && coding != DJBIG2_ENC_SYMBOLS) return kBadArgument;
  void* block = MKallocI(sizeof(Encoder), MK_ZERO_FILL);
  if (!block) return kNoMemory;
  encoder_ = new (block) Encoder();
  encoder_->flags = flags;
  if (!encoder_->contexts.Allocate(jbig2enc::kGenericContexts)) {
    FreeEncoder();
    return kNoMemory;
  }
  if (coding == DJBIG2_ENC_SYMBOLS) {
    encoder_->symbols = jbig2enc::NewSymbolCoder((flags & DJBIG2_ENC_EXACT_SYMBOLS) == 0);
    if (!encoder_->symbols) {
      FreeEncoder();
      return kNoMemory;
    }
  }
  return 0;
}

int32_t DJbig2Codec::AddPage(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride,
                             uint32_t xres, uint32_t yres) {
  Encoder* e = encoder_;
  if (!e || !data || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      stride < (uint64_t(width) + 7) / 8)
    return kBadArgument;
  if (e->symbols)
    return jbig2enc::SymbolAddPage(e->symbols, data, width, height, stride, xres, yres);
  const uint32_t page = ++e->pages;
  Segments* segs = &e->segs;
  jbig2enc::PutPageInformation(segs, page, width, height, xres, yres);
  const size_t before = segs->data.Size();
  segs->Begin(jbig2enc::kImmediateGenericRegion, page);
  if (!jbig2enc::CodeGenericPage(&segs->data, data, width, height, stride, e->contexts.get())) {
    segs->failed = true;  // the encoder is spent
    return kNoMemory;
  }
  segs->End();
  // A white page has no region.
  if (segs->data.Size() == before) segs->list.Resize(segs->list.Size() - 1);
  // Written or not as Encode is told.
  jbig2enc::PutEndOfPage(segs, page);
  return segs->Failed() ? kNoMemory : 0;
}

int32_t DJbig2Codec::Encode(DSIO* stream, uint32_t flags) {
  Encoder* e = encoder_;
  if (!e || !stream) return kBadArgument;
  Segments* segs = &e->segs;
  const bool endOfPage = (flags & DJBIG2_ENC_END_OF_PAGE) != 0;
  if (e->symbols) {
    e->pages = jbig2enc::SymbolPages(e->symbols);
    if (e->pages) {
      if (const int32_t r = jbig2enc::SymbolEmit(e->symbols, segs, true)) {
        FreeEncoder();
        return r;
      }
    }
  }
  if (e->pages == 0 || segs->Failed()) {
    const int32_t r = e->pages == 0 ? kBadArgument : kNoMemory;
    FreeEncoder();
    return r;
  }
  const bool file = (e->flags & DJBIG2_ENC_FILE) != 0;
  const bool sequential = !file || (flags & DJBIG2_ENC_SEQUENTIAL) != 0;
  const bool endOfFile = file && (!sequential || (flags & DJBIG2_ENC_END_OF_FILE) != 0);

  // Segment numbers: the segments written, in order (end-of-page segments
  // are left out unless asked for).
  const size_t count = segs->list.Size();
  jbig2enc::Array<uint32_t> numbers;
  if (!numbers.Resize(count)) {
    FreeEncoder();
    return kNoMemory;
  }
  uint32_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    const bool kept = endOfPage || segs->list[i].type != jbig2enc::kEndOfPage;
    numbers[i] = kept ? next++ : 0xFFFFFFFFu;
  }
  auto header = [&](Bytes* b, size_t i) {
    jbig2enc::SegmentRecord r = segs->list[i];
    for (uint32_t k = 0; k < r.refCount; ++k) r.refs[k] = numbers[r.refs[k]];
    PutHeader(b, numbers[i], r);
  };
  auto endOfFileHeader = [&](Bytes* b) {
    jbig2enc::SegmentRecord r{};
    r.type = jbig2enc::kEndOfFile;
    PutHeader(b, next, r);
  };

  Bytes head;
  if (file) {
    head.Append(kFileId, sizeof(kFileId));
    head.Put(sequential ? 0x01 : 0x00);  // the page count follows
    head.Put32(e->pages);
  }
  int32_t result = 0;
  const uint8_t* data = segs->data.Data();
  if (sequential) {
    for (size_t i = 0; i < count && result == 0; ++i) {
      if (numbers[i] == 0xFFFFFFFFu) continue;
      header(&head, i);
      if (head.Failed()) break;
      result = WriteOut(stream, head.Data(), head.Size());
      head.Truncate(0);
      if (result == 0)
        result = WriteOut(stream, data + segs->list[i].dataStart, segs->list[i].dataBytes);
    }
    if (endOfFile) endOfFileHeader(&head);
  } else {
    for (size_t i = 0; i < count; ++i)
      if (numbers[i] != 0xFFFFFFFFu) header(&head, i);
    endOfFileHeader(&head);
    if (!head.Failed()) result = WriteOut(stream, head.Data(), head.Size());
    head.Truncate(0);
    for (size_t i = 0; i < count && result == 0; ++i)
      if (numbers[i] != 0xFFFFFFFFu)
        result = WriteOut(stream, data + segs->list[i].dataStart, segs->list[i].dataBytes);
  }
  if (result == 0 && head.Failed()) result = kNoMemory;
  if (result == 0 && head.Size()) result = WriteOut(stream, head.Data(), head.Size());
  FreeEncoder();
  return result;
}
