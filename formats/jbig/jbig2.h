// JBIG2: the per-file context and the format's slots. The coded
// data is the codec library's business; see README.md for the file header.
#ifndef RSFORMATS_FORMATS_JBIG2_H
#define RSFORMATS_FORMATS_JBIG2_H

#include <cstddef>
#include <cstdint>

#include "codec_library/pixcore40.h"
#include "host_runtime/hostlib40.h"
#include "jbig/jbig_common.h"
#include "rsformats/rsformats.h"

namespace jbig2 {

// The slots check this many bytes of a context before they use it.
constexpr size_t kContextBytes = 80;

// PROP_COMP asking for the fax (MMR) coder: PrepareWrite accepts it, and the
// pages are written with the arithmetic coder all the same.
constexpr uint32_t kCompressionMmr = 4;

// Values of Jbig2Context::kind.
enum : int32_t {
  kHeaderValid = 0,
  kHeaderUnread = -2,  // the identification has not been read (or was wrong)
};

// Identification string and flags byte.
constexpr size_t kHeaderBytes = 9;

// kind: a kHeader... value.
struct Jbig2Context : jbigcommon::StreamState {
  uint8_t header[kHeaderBytes];  // identification string and flags byte as read
  DJbig2Codec* decoder;          // holds the file once loaded, else null (owned)

  ~Jbig2Context() {
    if (decoder) {
      decoder->~DJbig2Codec();
      MKfree(decoder);
    }
  }
};
static_assert(sizeof(Jbig2Context) <= kContextBytes);

uint32_t Detect(DSIO* stream);
uint32_t CreateContext(uint32_t mode, void** outContext);
uint32_t DestroyContext(void* context);
uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount);
uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info);
uint32_t ReadPages(void* context, uint32_t count, DSIO* stream, PageInfo** targets, void* ignored,
                   DCallback* progress);
uint32_t PrepareWrite(uint32_t pageCount, void* perPage, PageInfo** pages, ImageOpList** ops,
                      uint32_t* status);
uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t pageCount, DCallback* progress);
uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which);

}  // namespace jbig2

#endif  // RSFORMATS_FORMATS_JBIG2_H
