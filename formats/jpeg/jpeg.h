// JPEG: the plug-in's codec class, which connects the codec library's JPEG
// coder to host streams, frame buffers, row sources and progress, and the
// format's slots. See README.md for the file structure.
#ifndef RSFORMATS_FORMATS_JPEG_H
#define RSFORMATS_FORMATS_JPEG_H

#include <cstddef>
#include <cstdint>

#include "codec_library/pixcore40.h"
#include "host_runtime/hostlib40.h"
#include "rsformats/rsformats.h"

namespace jpeg {

// The per-file context: the codec itself. The slots check this many bytes of
// it before they use it; CreateContext allocates at least as much.
constexpr size_t kContextBytes = 9832;

class JpegCodec final : public JPEG_Core {
 public:
  explicit JpegCodec(uint32_t createMode) : mode(createMode) {}
  ~JpegCodec() override;

  int64_t FlushOutput(const uint8_t* data, uint32_t count) override;
  void FetchScanlines(uint8_t* buffer, uint32_t count) override;
  uint32_t FillInput(uint8_t* buffer, uint32_t count) override;
  void StoreScanlines(const uint8_t* data, uint32_t count) override;
  uint8_t* ScanlineTarget(uint32_t count) override;
  const uint8_t* ScanlineSource(uint32_t count) override;

  uint32_t mode;                  // the CreateContext argument; not interpreted
  DSIO* inStream = nullptr;       // read by FillInput; set by GetPageInfo
  DSIO* outStream = nullptr;      // written by FlushOutput; set by WritePage
  DCallback* progress = nullptr;  // of the current ReadPage or WritePage
  uint8_t* rowBuffer = nullptr;   // one source row (rowBytes + 3 bytes)
  uint32_t rowPos = 0;            // next unread byte of rowBuffer
  RowSource* sources = nullptr;   // the host's row sources (element 0 is used)
  void** sourceContexts = nullptr;
  uint32_t rowBytes = 0;         // bytes per source row
  uint32_t rowsFetched = 0;      // source rows requested so far
  uint8_t* lockedRow = nullptr;  // the frame-buffer row being filled, or null
  uint32_t row = 0;              // index of that row
  uint32_t outRowBytes = 0;      // bytes per frame-buffer row
  uint32_t outPos = 0;           // next byte of lockedRow
  DBitsData rowRecord = {};      // record of the locked row
  PageInfo* target = nullptr;    // the page being decoded

  PropertyList* metaProps = nullptr;  // where GetPageInfo's segments go (EXIF, ICCP, TX09)
  uint8_t* segmentBytes = nullptr;    // WritePage: the metadata segments' bytes (MKallocI)
  Segment* segmentList = nullptr;     // WritePage: writeSegments (MKallocI)

 private:
  void FetchRow();
  bool LockNextRow();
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

}  // namespace jpeg

#endif  // RSFORMATS_FORMATS_JPEG_H
