// PC Paintbrush PCX and its multipage container DCX: shared declarations of
// the page reader, the page encoder, the container and their registration.
// See README.md for the file structures.
#ifndef RSFORMATS_FORMATS_PCX_H
#define RSFORMATS_FORMATS_PCX_H

#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"
#include "rsformats/rsformats.h"

namespace pcx {

constexpr uint32_t kHeaderBytes = 128;
constexpr uint32_t kPaletteBlockBytes = 769;  // marker byte and 256 red, green, blue entries
constexpr uint8_t kManufacturer = 10;
constexpr uint8_t kPaletteMarker8 = 12;  // components are 8-bit values
constexpr uint8_t kPaletteMarker6 = 10;  // components are 6-bit values (0..63)
constexpr uint8_t kVersionCurrent = 5;   // version byte of files written here: 3.0 or later
// Values of the COMP property: stored raw or run-length encoded.
constexpr uint32_t kCompNone = 1;
constexpr uint32_t kCompRle = 32773;

// Offsets inside the 128-byte header (numbers little-endian).
enum HeaderOffset : uint32_t {
  kManufacturerAt = 0,
  kVersion = 1,
  kEncoding = 2,  // kEncodingRle or kEncodingRaw
  kBitsPerPixel = 3,
  kXMin = 4,
  kYMin = 6,
  kXMax = 8,
  kYMax = 10,
  kHDpi = 12,
  kVDpi = 14,
  kHeaderPalette = 16,  // 16 entries of red, green, blue
  kPlanes = 65,
  kBytesPerLine = 66,
  kPaletteInfo = 68,
};

constexpr uint8_t kEncodingRaw = 0;
constexpr uint8_t kEncodingRle = 1;
// A run-length header byte has its top two bits set; the low six bits are
// the count of copies of the byte that follows (0 to 63).
constexpr uint8_t kRunFlag = 0xC0;
constexpr uint8_t kRunCountMask = 0x3F;

// Per-page state: one for a PCX file, one per page of a DCX file. Exactly
// 40 bytes: the slots check this size before they touch it.
struct Context {
  uint64_t offset;  // stream offset of the PCX header
  uint64_t size;    // bytes of PCX data from offset on
  uint32_t rle;     // encoding byte is not 0
  uint32_t bytesPerLine;
  uint32_t bitsPerPixel;
  uint32_t planes;
  uint32_t totalBits;  // bitsPerPixel * planes
  uint32_t unused;
};
static_assert(sizeof(Context) == 40);
constexpr size_t kContextBytes = 40;

using byteorder::PutU16;
using byteorder::PutU32;
using byteorder::U16;
using byteorder::U32;

// Checks the PCX header at offset: DETECT_MATCH, DETECT_NOMATCH or the
// failing read's status. size is the number of bytes available from offset
// on, -1 for the stream's data size.
uint32_t CheckHeader(DSIO* stream, uint64_t offset, int64_t size);

// The page routines on a context whose offset and size describe one page;
// formatCode goes into the FMT property.
uint32_t PageInfoAt(Context* c, DSIO* stream, PageInfo* info, uint32_t formatCode);
uint32_t ReadPageAt(const Context* c, DSIO* stream, PageInfo* target, DCallback* progress);

// Writes one PCX image at c->offset from the rows of source; sets c->size
// (on success) and c->totalBits.
uint32_t EncodePage(Context* c, DSIO* stream, PageInfo* page, RowSource source, void* sourceContext,
                    DCallback* progress);

// PCX slots.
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

// Shared by PCX and DCX.
uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which);

}  // namespace pcx

namespace dcx {

constexpr uint32_t kSignature = 0x3ADE68B1u;  // 987654321
constexpr uint64_t kOffsetLimit = 0x100000000ull;

// Reading state: one PCX context per valid page. Exactly 16 bytes.
struct Context {
  uint32_t pageCount;
  uint32_t unused;
  pcx::Context** pages;
};
static_assert(sizeof(Context) == 16);
constexpr size_t kContextBytes = 16;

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
uint32_t InsertPages(void* context, int32_t position, DSIO* stream, PageInfo** pages,
                     RowSource* sources, void** sourceContexts, int32_t count, DCallback* progress);
uint32_t DeletePages(void* context, int32_t first, int32_t count, DSIO* stream,
                     DCallback* progress);
uint32_t MovePages(void* context, int32_t first, int32_t count, int32_t destination, DSIO* stream);

}  // namespace dcx

#endif  // RSFORMATS_FORMATS_PCX_H
