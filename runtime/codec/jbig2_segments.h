// The segments the JBIG2 encoder collects before it writes the file, and
// the coding of generic regions into them. Internal to the codec library.
#ifndef RSFORMATS_RUNTIME_JBIG2_SEGMENTS_H
#define RSFORMATS_RUNTIME_JBIG2_SEGMENTS_H

#include <cstdint>

#include "jbig2_coder.h"

namespace jbig2enc {

// Segment types written.
enum : uint8_t {
  kSymbolDictionary = 0,
  kImmediateTextRegion = 6,
  kImmediateGenericRegion = 38,
  kPageInformation = 48,
  kEndOfPage = 49,
  kEndOfFile = 51,
};

struct SegmentRecord {
  uint32_t page;  // page association, from 1; 0 for a segment of no page
  uint8_t type;
  uint8_t refCount;  // at most 4
  uint8_t retain;    // retention bits: bit 0 this segment, bit i + 1 refs[i]
  uint32_t refs[4];  // the referred-to segments' numbers (indices)
  uint64_t dataStart;
  uint64_t dataBytes;
};

// The segments in file order and all their data, one after the other.
struct Segments {
  Array<SegmentRecord> list;
  Bytes data;
  bool failed = false;

  // Starts a segment; its data is appended to data until End.
  uint32_t Begin(uint8_t type, uint32_t page) {
    SegmentRecord r{};
    r.page = page;
    r.type = type;
    r.dataStart = data.Size();
    if (!list.Push(r)) failed = true;
    return uint32_t(list.Size() ? list.Size() - 1 : 0);
  }
  void Refer(uint32_t seg, bool retain) {
    if (failed) return;
    SegmentRecord& r = list[list.Size() - 1];
    r.refs[r.refCount] = seg;
    if (retain) r.retain |= uint8_t(1u << (r.refCount + 1));
    ++r.refCount;
  }
  void End() {
    if (failed || data.Failed()) {
      failed = true;
      return;
    }
    SegmentRecord& r = list[list.Size() - 1];
    r.dataBytes = data.Size() - r.dataStart;
  }
  bool Failed() const { return failed || data.Failed() || list.Failed(); }
};

// Region segment information: size, place and combination operator.
enum : uint8_t { kCombineOr = 0, kCombineReplace = 4 };
void PutRegionInfo(Bytes* b, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint8_t op);

// Fills out with row y (from 0) of a region, (width + 7) / 8 bytes with
// the bits past the width zero.
typedef void (*RegionRows)(void* context, uint32_t y, uint8_t* out);

// Appends the data of an immediate lossless generic region at (x, y),
// w x h, from the rows the callback gives, with typical prediction when
// `typical`. scratch: kGenericContexts bytes (overwritten). false when
// memory ran out.
bool CodeGenericRegion(Bytes* out, uint32_t x, uint32_t y, uint32_t w, uint32_t h, bool typical,
                       RegionRows rows, void* context, uint8_t* scratch);

// Appends the data of the generic region that codes a whole page (rows of
// stride bytes, 1 = black, bits past the width ignored): the black pixels'
// bounding box. Nothing is appended for a white page. false when memory ran
// out.
bool CodeGenericPage(Bytes* out, const uint8_t* data, uint32_t width, uint32_t height,
                     size_t stride, uint8_t* scratch);

// Codes a bitmap's rows (w x h, stride bytes a row, bits past the width
// zero) with template 0, the nominal adaptive pixels and no typical
// prediction, continuing mq and the contexts: a symbol of a dictionary.
// rows: two buffers of GenericCoder::RowBytes(w) bytes (overwritten).
void CodeBitmap(MqEncoder* mq, uint8_t* contexts, const uint8_t* bits, uint32_t w, uint32_t h,
                size_t stride, uint8_t* rows);

// Copies w bits starting at bit x0 of src (srcBytes bytes) to the start of
// out ((w + 7) / 8 bytes), the bits past w zero.
void CopyBits(const uint8_t* src, size_t srcBytes, uint32_t x0, uint32_t w, uint8_t* out);

// Symbol coding: keeps the pages' connected components until Encode, then
// writes the dictionaries, text regions and generic regions of what is
// left; with refine, near-equal components are placed as refined symbols
// where that codes smaller. Defined in jbig2_symbols.cpp.
class SymbolCoder;
SymbolCoder* NewSymbolCoder(bool refine);
void DeleteSymbolCoder(SymbolCoder* s);
// 0 or DJbig2Codec::kNoMemory.
int32_t SymbolAddPage(SymbolCoder* s, const uint8_t* data, uint32_t width, uint32_t height,
                      uint32_t stride, uint32_t xres, uint32_t yres);
// Appends every page's segments, the end-of-page segments when endOfPage.
int32_t SymbolEmit(SymbolCoder* s, Segments* segs, bool endOfPage);
uint32_t SymbolPages(const SymbolCoder* s);

// Page information of page `page` (from 1): size, resolution (dots per
// inch, 0 unknown; written in pixels a metre), lossless, white by default,
// combination by OR.
void PutPageInformation(Segments* segs, uint32_t page, uint32_t width, uint32_t height,
                        uint32_t xres, uint32_t yres);
void PutEndOfPage(Segments* segs, uint32_t page);

}  // namespace jbig2enc

#endif  // RSFORMATS_RUNTIME_JBIG2_SEGMENTS_H
