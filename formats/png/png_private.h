// PNG context and the entry points that JNG reuses: the decoder in its
// alpha-only mode and the writer's row pipeline.
#ifndef RSFORMATS_PNG_PRIVATE_H
#define RSFORMATS_PNG_PRIVATE_H

#include <cstdint>

#include "png/chunk_stream.h"

namespace png {

// IHDR colour types. Bit 1 says colour samples, bit 2 an alpha sample;
// palette images are 3.
enum : uint8_t {
  COLOUR_GREY = 0,
  COLOUR_RGB = 2,
  COLOUR_PALETTE = 3,
  COLOUR_GREY_ALPHA = 4,
  COLOUR_RGBA = 6,
  COLOUR_BIT_COLOUR = 2,
  COLOUR_BIT_ALPHA = 4,
};

// The COMP value of PNG pages: deflate, the one compression method.
constexpr uint32_t kCompressionDeflate = 8;

// How a row stands at each step of its conversion.
struct PngRowInfo {
  uint32_t width;     // pixels
  uint32_t rowBytes;  // bytes of pixel data (no filter byte)
  uint8_t colourType;
  uint8_t bitDepth;
  uint8_t channels;
  uint8_t pixelBits;
};

// The Adam7 passes.
struct Adam7Pass {
  uint8_t firstColumn;
  uint8_t columnStep;
  uint8_t rowModulus;  // the pass takes rows r with r % rowModulus == rowOffset
  uint8_t rowOffset;
  uint8_t minWidth;  // the pass exists only from this image width on
  uint8_t mask;      // bit (0x80 >> (c % 8)) set for the columns c it supplies
};
extern const Adam7Pass kAdam7[7];

// Pixels of a pass row: ceil((width - first) / step), 0 below the first column.
uint32_t PassWidth(uint32_t width, uint32_t pass);

// Whether image row y has pixels in the pass, for an image `width` wide.
inline bool RowInPass(uint32_t y, uint32_t pass, uint32_t width) {
  const Adam7Pass& p = kAdam7[pass];
  return y % p.rowModulus == p.rowOffset && width >= p.minWidth;
}

class PngContext final : public ChunkStream {
 public:
  PngContext();
  ~PngContext() override;

  // Reading.
  uint32_t ScanChunks(bool stopAtFirstIdat);
  uint32_t HandleIhdr();
  uint32_t HandlePlte();
  uint32_t HandleTrns();
  uint32_t HandleBkgd();
  uint32_t FetchImageData(uint32_t* count, bool draining);
  uint32_t FinishImageData();
  // Passes over the chunks after the image data up to IEND; a file that
  // ends first gets the image-data-missing flag.
  uint32_t FindIend();
  // The ReadPage slot body; also drives the alpha-only mode for JNG.
  uint32_t ReadImage(PageInfo* target, ImageOpList* ops);
  // Signature and header scan when not done yet; FMT_E_BADHEADER for a file
  // that is not PNG, the scan's negative status when it found no image data.
  uint32_t EnsureScanned(bool stopAtFirstIdat);
  uint32_t AllocateReadRows();
  uint32_t DecodeRow(uint8_t* target, const PageInfo* page);
  bool ChangesRowInPlace() const;
  // Inflates up to n bytes into out, fetching image data as needed; returns
  // the count produced. A failed fetch sets the image-data-missing flag and
  // leaves its status in *fetchFailure.
  uint32_t InflateInto(uint8_t* out, uint32_t n, uint32_t* fetchFailure);
  uint32_t AdvanceReadRow();
  void ReleaseRows();

  // Writing.
  uint32_t WriteImage(PageInfo* page, RowSource source, void* sourceContext);
  uint32_t AllocateWriteRows();
  uint32_t WriteRow(const uint8_t* source);
  const uint8_t* ChooseFilter();
  uint32_t CompressRow(const uint8_t* row);
  uint32_t AdvanceWriteRow();
  uint32_t EmitIdat(uint32_t n);

  // Reading fields.
  uint32_t alphaOnly = 0;  // 1: decodes or encodes the alpha channel of a JNG
  uint32_t width = 0, height = 0;
  uint8_t bitDepth = 0;
  uint8_t colourType = 0;  // COLOUR_...
  uint8_t compressionMethod = 0, filterMethod = 0;
  uint8_t interlace = 0;  // not 0: Adam7
  uint32_t channels = 0;
  uint32_t pixelBits = 0;            // bitDepth * channels
  uint32_t rowBytes = 0;             // (pixelBits * width + 7) / 8
  DZip* zip = nullptr;               // inflater, and deflater when writing
  uint32_t passRowSize = 0;          // bytes of the current pass row + filter byte
  uint8_t* rowBlock = nullptr;       // allocation holding rowBuffer
  uint8_t* rowBuffer = nullptr;      // a byte, then the unfiltered row, widened in place
  uint8_t* previousBlock = nullptr;  // allocation holding previousRow, the size of rowBlock
  uint8_t* previousRow = nullptr;    // a byte, then the unfiltered previous row of the pass
  uint8_t* filteredRow = nullptr;    // filter-type byte and row gathered from pieces
  uint32_t idatRemaining = 0;        // unread data of the current IDAT chunk
  uint64_t idatStart = 0;            // position of the first IDAT data byte
  uint32_t idatFirstLength = 0;      // data length of the first IDAT chunk
  uint64_t tailStart = 0;            // position of the chunk after the first IDAT
  PngRowInfo row = {};
  uint32_t rowNumber = 0;  // row within the pass, over all image rows
  uint32_t pass = 0;       // 0..6 for Adam7, else 0
  uint32_t rowsPerPass = 0;
  uint32_t passWidth = 0;
  uint8_t transparency[256] = {};  // palette alphas, or the 8-bit key colour
  uint32_t transparencyCount = 0;
  uint64_t drainLimit = 0;      // bytes the drain after the last row may inflate
  uint8_t* stage = nullptr;     // inflated image data not yet given to rows
  uint32_t stagePosition = 0;   // first unused byte in stage
  uint32_t stageLength = 0;     // unused bytes in stage
  uint64_t imageBytesLeft = 0;  // image data (filter bytes included) not yet inflated
  uint32_t stageCapacity = 0;   // bytes of stage, at most kStageSize
  bool dataEnded = false;       // the stream ended inside the image data
  // Set by a caller that wants colour rows blue first: ReadImage then swaps
  // red and blue itself instead of asking for IMGOP_SWAPRB.
  bool deliverBgr = false;
  uint32_t rowsDelivered = 0;  // frame-buffer rows ReadImage has written (not interlaced)

  // Writing fields.
  uint32_t sourceRowBytes = 0;
  uint32_t sourcePixelBits = 0;
  uint32_t sourceChannels = 0;
  uint8_t filterMask = 0;  // 0x08 None, 0x10 Sub, 0x20 Up, 0x40 Average, 0x80 Paeth
  bool greyConversion = false;
  uint8_t* writeRow = nullptr;  // filter byte 0, then the row
  uint8_t* writePrevious = nullptr;
  uint8_t* filterRows[5] = {};  // [1..4]: Sub, Up, Average, Paeth candidates
  uint32_t writeRowSize = 0;    // bytes of each of writeRow and writePrevious
  DBitsData fbRow = {};         // frame-buffer row record for interlaced writing
  uint8_t reserved[64] = {};
};

// Filter masks.
enum : uint8_t {
  FILTER_NONE = 0x08,
  FILTER_SUB = 0x10,
  FILTER_UP = 0x20,
  FILTER_AVERAGE = 0x40,
  FILTER_PAETH = 0x80,
  FILTER_ALL = 0xF8,
};

// The context size the slots check before touching a context.
constexpr size_t kPngContextCheckSize = 1864;
// Inflated image data is staged in pieces of this size.
constexpr uint32_t kStageSize = 32768;

// Allocates and constructs a context in host memory; null when any part of
// it cannot be had. Destroy with DestroyPngContext.
PngContext* CreatePngContext(uint32_t mode);
void DestroyPngContext(PngContext* ctx);

// The context behind a slot's argument, or null when it fails the check.
PngContext* ContextOf(void* context);

// Handler slots.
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

}  // namespace png

#endif  // RSFORMATS_PNG_PRIVATE_H
