// JPEG 2000: the plug-in's codec class, which connects the codec library's
// JPEG 2000 coder to host streams and progress, and the format's slots. See
// README.md for the file structure.
#ifndef RSFORMATS_FORMATS_JPEG2000_H
#define RSFORMATS_FORMATS_JPEG2000_H

#include <cstddef>
#include <cstdint>

#include "codec_library/pixcore40.h"
#include "host_runtime/hostlib40.h"
#include "rsformats/rsformats.h"

namespace jpeg2000 {

// The per-file context: the codec itself. The slots check this many bytes of
// it before they use it; CreateContext allocates at least as much.
constexpr size_t kContextBytes = 48;

// Status of a page whose component count cannot be shown.
constexpr uint32_t kBadComponents = CODEC_E_BADHEADER;
// Status when the raster buffer cannot be made or a row cannot be locked.
constexpr uint32_t kNoRaster = CODEC_E_OUTOFMEMORY;

class Jp2Codec final : public JPEG2000 {
 public:
  explicit Jp2Codec(uint32_t createMode) : mode(createMode) {}

  uint32_t ReadSource(uint8_t* buffer, int32_t n) override;
  int32_t SeekSource(int32_t offset, uint32_t origin) override;
  int64_t WriteSink(const uint8_t* data, int32_t n) override;
  int32_t SeekSink(int32_t offset, uint32_t origin) override;
  uint8_t* SinkRow(int32_t n) override;

  uint32_t mode;           // the CreateContext argument; not interpreted
  DSIO* source = nullptr;  // compressed input
  DSIO* sink = nullptr;    // the file while encoding
  // While decoding, the rows go straight into the page's frame buffer: one
  // WriteSink call per row, from the top. A row SinkRow handed out stays
  // locked until WriteSink is given it (or ReadPage ends).
  DFrameBuffer* frame = nullptr;
  uint32_t frameRow = 0;          // the next row to fill
  uint8_t* heldRow = nullptr;     // the row SinkRow handed out, locked
  DBitsData heldLock = {};        // its lock
  uint32_t frameRows = 0;         // the page's height
  bool lockFailed = false;        // a row could not be locked
  DCallback* progress = nullptr;  // of the current ReadPage
  uint32_t tickBytes = 0;         // compressed bytes per progress tick
  uint32_t tickCount = 0;         // bytes requested since the last tick

  void ReleaseHeldRow();  // unlocks the row SinkRow handed out, if any
};

uint32_t Detect(DSIO* stream);
uint32_t CreateContext(uint32_t mode, void** outContext);
uint32_t DestroyContext(void* context);
uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount);
uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info);
uint32_t ReadPage(void* context, uint32_t page, DSIO* stream, PageInfo* target, ImageOpList* ops,
                  DCallback* progress);
uint32_t PrepareWrite(uint32_t pageCount, void* perPage, PageInfo** pages, ImageOpList** ops,
                      uint32_t* status);
uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t pageCount, DCallback* progress);
uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which);

}  // namespace jpeg2000

#endif  // RSFORMATS_FORMATS_JPEG2000_H
