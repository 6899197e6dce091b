// WBMP type 0: the uncompressed black-and-white wireless bitmap. Private to
// formats/wbmp.
#ifndef RSFORMATS_FORMATS_WBMP_WBMP_H
#define RSFORMATS_FORMATS_WBMP_WBMP_H

#include <cstdint>

#include "host_runtime/hostlib40.h"
#include "rsformats/rsformats.h"

namespace wbmp {

// Size of the context block handed to the host and checked on every slot.
constexpr uint32_t kContextSize = 56;

// Per-file context; owns nothing.
struct WbmpContext {
  DSIO* stream;         // stream of the current call
  uint32_t mode;        // CreateContext mode, kept, not interpreted
  DCallback* progress;  // progress of the current ReadPage/WritePage, else null
  uint64_t lastResult;  // last DSIO result: byte count low, status high
  uint32_t width;       // pixels per row: 1..0x7FFFFFFF once a header is parsed
  uint32_t height;      // rows: 1..0x7FFFFFFF once a header is parsed
};
static_assert(sizeof(WbmpContext) <= kContextSize);

// Multi-byte integer: 7 value bits per byte, most significant group first,
// bit 7 set on every byte but the last.
// Encodes v in its shortest form (1 to 5 bytes) into out; returns the length.
uint32_t EncodeMultiByte(uint32_t v, uint8_t out[5]);
// Reads one integer a byte per Read call; bits pushed beyond bit 31 are
// lost. False when a read fails.
bool ReadMultiByte(DSIO* stream, uint64_t* lastResult, uint32_t* out);

}  // namespace wbmp

#endif  // RSFORMATS_FORMATS_WBMP_WBMP_H
