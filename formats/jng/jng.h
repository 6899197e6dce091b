// JNG: the context (the PNG chunk layer plus the JHDR fields and the state of
// one decode or encode), the codec class that connects the codec library's
// JPEG coder to the chunks, and the format's slots. See README.md.
#ifndef RSFORMATS_FORMATS_JNG_H
#define RSFORMATS_FORMATS_JNG_H

#include <cstddef>
#include <cstdint>

#include "codec_library/jpeg_core.h"
#include "png/chunk_stream.h"
#include "png/png_private.h"

namespace jng {

// The slots check this many bytes of a context before they use it;
// CreateContext allocates at least as much.
constexpr size_t kContextCheckBytes = 1536;

// JHDR colour types; bit 1 says colour samples, bit 2 an alpha channel.
enum : uint8_t {
  JNG_GREY = 8,
  JNG_COLOUR = 10,
  JNG_GREY_ALPHA = 12,
  JNG_COLOUR_ALPHA = 14,
  JNG_COLOUR_BIT = 2,
  JNG_ALPHA_BIT = 4,
};

// JHDR compression methods (of the image, and of the alpha channel).
enum : uint8_t {
  JHDR_DEFLATE = 0,  // alpha only: PNG rows in IDAT chunks
  JHDR_JPEG = 8,
};

// ATYP values: PNG alpha of 1, 2, 4, 8 or 16 bits a sample, or JPEG alpha.
enum : uint32_t {
  ALPHA_PNG1 = 0,
  ALPHA_PNG2 = 1,
  ALPHA_PNG4 = 2,
  ALPHA_PNG8 = 3,
  ALPHA_PNG16 = 4,
  ALPHA_JPEG = 5,
};

class JngContext;

class JngJpegCodec final : public JPEG_Core {
 public:
  JngJpegCodec(JngContext* owner, uint32_t isColour) : owner_(owner), colourData_(isColour) {
    imageWidth = imageHeight = process = 0;
    writeBits = 8;
  }
  ~JngJpegCodec() override = default;

  int64_t FlushOutput(const uint8_t* data, uint32_t count) override;
  void FetchScanlines(uint8_t* buffer, uint32_t count) override;
  uint32_t FillInput(uint8_t* buffer, uint32_t count) override;
  void StoreScanlines(const uint8_t* data, uint32_t count) override;

  // Ends the running decode once every frame-buffer row has been filled.
  void Stop() { AbortDecode(FMT_E_ABORTED); }

 private:
  JngContext* owner_;
  uint32_t colourData_;  // 1: the colour or grey image (JDAT), 0: the alpha (JDAA)
};

class JngContext final : public png::ChunkStream {
 public:
  JngContext() = default;
  ~JngContext() override;

  // Reading.
  uint32_t EnsureScanned(bool requireJdat);
  uint32_t Scan();
  uint32_t HandleJhdr();
  uint32_t ReadImage(PageInfo* target, ImageOpList* ops);
  // Decodes the PNG alpha stream; *alphaCut tells whether it ended early.
  uint32_t DecodeAlphaIdat(PageInfo* target, bool* alphaCut);
  // Runs the JPEG decoder over the JDAT (isColour) or JDAA chunks: 0 for a
  // complete image, FMT_W_TRUNCATED or FMT_W_DECOMPRESS with the rows read,
  // or a failure when not one row could be decoded.
  uint32_t DecodeJpeg(uint32_t isColour);
  uint32_t FillInput(uint32_t isColour, uint8_t* buffer, uint32_t n);
  void StoreScanlines(uint32_t isColour, const uint8_t* data, uint32_t n);
  bool HasAlpha() const { return (colourType & JNG_ALPHA_BIT) != 0; }
  bool IsColour() const { return (colourType & JNG_COLOUR_BIT) != 0; }

  // Writing.
  uint32_t WriteImage(PageInfo* pg, RowSource source, void* context);
  uint32_t EncodeJpeg(uint32_t isColour, uint32_t colourArg, uint32_t bits, uint32_t quality);
  uint32_t WritePngAlpha(uint32_t depth, int32_t level);
  void FetchScanlines(uint32_t isColour, uint8_t* buffer, uint32_t n);
  int64_t FlushOutput(uint32_t isColour, const uint8_t* data, uint32_t n);

  uint32_t width = 0, height = 0;
  uint8_t colourType = 0;
  uint8_t sampleDepth = 0;
  uint8_t compressionMethod = 0;
  uint8_t interlaceMethod = 0;
  uint8_t alphaDepth = 0;
  uint8_t alphaCompression = 0;
  uint8_t alphaFilter = 0, alphaInterlace = 0;
  JngJpegCodec* codec = nullptr;
  png::PngContext* alphaDecoder = nullptr;
  uint64_t firstJdat = 0, firstJdaa = 0, firstIdat = 0;
  PageInfo* page = nullptr;
  uint32_t rowCounter = 0;
  uint8_t* row = nullptr;
  uint32_t rowBytes = 0;
  uint32_t rowPos = 0;  // samples of the current row taken or given so far
  uint32_t rowStride = 0;
  bool scanned = false;
  bool inputEnded = false;  // FillInput met the end of the data chunks
  uint32_t scanStatus = 0;  // result of the scan
  uint32_t pixelBytes = 0;  // bytes per frame-buffer pixel (1 to 4)
  uint32_t rowsFilled = 0;  // frame-buffer rows the running JPEG decode has completed

  // Writing.
  RowSource rowSource = nullptr;
  void* sourceContext = nullptr;
  uint8_t* rowBuffer = nullptr;  // the row the row source fills
  uint8_t* outBuffer = nullptr;
  uint32_t outFilled = 0;
  uint32_t outCapacity = png::kChunkBufferSize;
  bool fetchStarted = false;  // the encoder has asked for its first row
  uint32_t writeStatus = 0;   // a failing chunk write of an encoder run, or running out of memory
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

// The context behind a slot's argument, or null when it fails the check.
JngContext* ContextOf(void* context);

}  // namespace jng

#endif  // RSFORMATS_FORMATS_JNG_H
