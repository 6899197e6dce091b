// JBIG: the per-file context, the header parser and the format's slots.
// See README.md for the file structure.
#ifndef RSFORMATS_FORMATS_JBIG_H
#define RSFORMATS_FORMATS_JBIG_H

#include <cstddef>
#include <cstdint>

#include "codec_library/pixcore40.h"
#include "host_runtime/hostlib40.h"
#include "jbig/jbig_common.h"
#include "rsformats/rsformats.h"

namespace jbig {

// The slots check this many bytes of a context before they use it.
constexpr size_t kContextCheckBytes = 1064;

// Header parse results kept in JbigContext::kind.
enum : int32_t {
  kHeaderValid = 0,
  kHeaderUnsupported = -1,  // a valid header this reader does not decode
  kHeaderInvalid = -2,      // not JBIG (also: not parsed yet)
};

// The 20-byte bi-level image header, XD, YD and L0 in host order.
struct Bih {
  uint8_t dl;        // lowest resolution layer
  uint8_t d;         // number of differential layers
  uint8_t p;         // bit planes
  uint8_t reserved;  // 0
  uint32_t xd;       // width
  uint32_t yd;       // height
  uint32_t l0;       // lines per stripe in the lowest layer
  uint8_t mx;        // largest horizontal template offset
  uint8_t my;        // 0
  uint8_t order;     // HITOLO 0x08, SEQ 0x04, ILEAVE 0x02, SMID 0x01
  uint8_t options;   // LRLTWO 0x40, VLENGTH 0x20, TPDON 0x10, TPBON 0x08, DPON 0x04...
};

constexpr uint32_t kBihBytes = 20;

// kind: a kHeader... result, kHeaderInvalid before parsing; dataStart: the
// stream position of the header.
struct JbigContext : jbigcommon::StreamState {
  Bih bih;               // the header as parsed
  DJBIGDecoder decoder;  // started afresh for each ReadPage
};
static_assert(sizeof(JbigContext) >= kContextCheckBytes);

// Reads and checks the header at the stream's position. Returns a kHeader...
// code and, for kHeaderValid, fills *out (out may be null).
int32_t ParseHeader(DSIO* stream, uint64_t* lastResult, Bih* out);

// Lowest-layer stripes of an image: ceil(ceil(YD / 2^D) / L0) in 32 bits.
uint32_t StripeCount(const Bih& bih);

uint32_t Detect(DSIO* stream);
uint32_t CreateContext(uint32_t mode, void** outContext);
uint32_t DestroyContext(void* context);
uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount);
uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info);
uint32_t ReadPage(void* context, uint32_t page, DSIO* stream, PageInfo* target, ImageOpList* ops,
                  DCallback* progress);
uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which);

}  // namespace jbig

#endif  // RSFORMATS_FORMATS_JBIG_H
