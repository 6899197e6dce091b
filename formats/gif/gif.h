// GIF: shared declarations of the container reader, the writer, the LZW
// codec family and their registration. See README.md for the file structure.
#ifndef RSFORMATS_FORMATS_GIF_H
#define RSFORMATS_FORMATS_GIF_H

#include <cstddef>
#include <cstdint>

#include "host_runtime/hostlib40.h"
#include "registry/format_support.h"
#include "rsformats/rsformats.h"

namespace gif {

constexpr uint32_t kMaxCodes = 4096;      // codes 0..4095: 12-bit codes
constexpr uint32_t kTableSlots = 4097;    // decoder tables, one spare slot
constexpr uint32_t kMaxMinCodeSize = 12;  // larger: clear code beyond the tables
constexpr uint16_t kNone = 0xFFFF;        // no code / undefined table entry

// The bytes that open each block of a file, and the labels of extensions.
constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageSeparator = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kPlainTextLabel = 0x01;
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kCommentLabel = 0xFE;
constexpr uint8_t kApplicationLabel = 0xFF;

// What becomes of an image's rectangle once it has been shown (the graphic
// control extension's disposal field): cleared to the background, or given
// back the picture it was drawn over.
constexpr uint8_t kDisposeToBackground = 2;
constexpr uint8_t kDisposeToPrevious = 3;

// The compression code pages report (PROP_COMP): LZW.
constexpr uint32_t kCompressionLzw = 5;

// One image of the file, 48 bytes.
struct GifFrame {
  uint8_t introducer;        // kImageSeparator
  uint8_t flags;             // bit 7 local colour table, bit 6 interlaced, bits 0-2 table size
  uint16_t left, top;        // position on the logical screen
  uint16_t width, height;    // size in pixels; clipped so that left + width <= 65535
  uint8_t disposal;          // 0..7 from the graphic control extension
  uint8_t transparentIndex;  // valid when hasTransparency
  uint64_t dataPos;          // stream offset after the image descriptor; 0: synthetic page
  uint32_t delay;            // hundredths of a second
  uint32_t hasTransparency;  // 0 or 1
  uint32_t colourCount;      // colour table entries used by the image (ReadPages)
  uint32_t hasLocalTable;    // 0 or 1 (ReadPages)
  uint32_t unused[2];
};
static_assert(sizeof(GifFrame) == 48);

// Growable array of frames.
struct FrameArray {
  GifFrame* items;
  uint64_t count;
  uint64_t capacity;
};

// Per-file state of reader and writer, 144 bytes: the slots check this size
// before they touch the context.
struct GifContext {
  DSIO* stream;   // stream of the current call
  uint32_t mode;  // CreateContext argument, not interpreted
  uint32_t pad0;
  DCallback* progress;  // progress object of the current ReadPages or WritePage
  int32_t version;      // -2 before the signature is read; 0 GIF87a, 1 GIF89a
  uint32_t pad1;
  uint64_t lastResult;      // last stream result: count low, status high
  uint64_t globalTablePos;  // stream offset of the global colour table, 0 when none
  FrameArray frames;        // images in file order
  uint32_t spacesAsZero;    // 1: 0x20 bytes of the file are read as 0
  uint16_t screenWidth;     // logical screen; after OpenRead the corrected page size
  uint16_t screenHeight;
  uint8_t screenFlags;  // bit 7 global colour table, bits 0-2 its size field
  uint8_t background;   // background colour index
  uint8_t aspect;       // pixel aspect byte, unused
  uint8_t pad2;
  uint32_t pad3;
  PaletteEntry* globalPalette;  // only during ReadPages
  uint32_t globalCount;         // global colour table entries
  uint32_t pad4;
  DStringW* comment;  // text of all comment extensions, in file order
  // 1 when the block walk of OpenRead ran out of data before the trailer:
  // ReadPages then reports the file as truncated.
  uint8_t endedEarly;
  uint8_t hasLoop;     // 1 when a looping application extension was read
  uint16_t loopCount;  // its repeat count; 0 repeats forever
  uint8_t reserved[28];
};
static_assert(sizeof(GifContext) == 144);
constexpr size_t kContextBytes = 144;

// Page property: how often an animation repeats (0: forever), read from and
// written as the looping application extension.
constexpr uint32_t PROP_LOOP = FourCC("LOOP");

// The context a slot was given, or null when it cannot be used.
inline GifContext* Context(void* context) { return ContextAs<GifContext>(context, kContextBytes); }

// ---------------------------------------------------------------------------
// LZW codec family: the base holds the tables and both coding loops; the
// reader and the writer supply input and output.

struct PendingCode {
  uint16_t code;
  uint8_t width;  // code width in force when the code was chosen
};

// Encoder string table node, five bytes.
#pragma pack(push, 1)
struct EncoderNode {
  uint16_t child;    // first child; while the node is free: the next free code
  uint16_t sibling;  // next sibling
  uint8_t byte;
};
#pragma pack(pop)
static_assert(sizeof(EncoderNode) == 5);

class LzwCodec {
 public:
  LzwCodec() = default;
  virtual ~LzwCodec();
  LzwCodec(const LzwCodec&) = delete;
  LzwCodec& operator=(const LzwCodec&) = delete;
  // Decodes one image's LZW data; rowLength is the image width.
  virtual int32_t Decode(uint32_t rowLength, uint32_t minCodeSize);
  // Encodes one image; 0 or FMT_E_OUTOFMEMORY.
  virtual int32_t Encode(uint32_t minCodeSize);
  // Up to count bytes of input into buffer; 0 when there is no more.
  virtual uint32_t ReadInput(uint8_t* buffer, uint32_t count);
  // Takes count bytes of output; negative stops the coding loop.
  virtual int32_t WriteOutput(const uint8_t* data, uint32_t count);

 protected:
  // Encoder.
  EncoderNode* table = nullptr;
  uint32_t freeCode = 0;
  // Decoder.
  uint32_t codeSize = 0;  // current code width, 1..13
  uint32_t maxCode = 0;
  uint32_t clearCode = 0, endCode = 0, firstFree = 0, minCodeSize = 0;
  uint32_t bitCount = 0;
  uint32_t blockPos = 0, blockLen = 0;
  uint32_t rowLength = 0;
  uint32_t outCount = 0;
  uint32_t bitBuffer = 0;
  uint8_t* inBuffer = nullptr;
  uint8_t* outBuffer = nullptr;
  // Decoder string table. A code's string is held in pieces of up to eight
  // bytes: tail[c] holds its last ((length - 1) % 8) + 1 bytes (first byte
  // lowest), head[c] the code whose string is all the bytes before them, a
  // multiple of eight. Emitting a string writes eight bytes at a time, back
  // to front. Only the root codes are set up; a code is defined when it is
  // below nextCode.
  uint64_t tail[kMaxCodes];
  uint16_t head[kMaxCodes];
  uint16_t lengthLess1[kMaxCodes];
  // Decoded pixels before they go to WriteOutput: whole rows are passed on,
  // kStageBytes at a time, plus room for one more string and the eight-byte
  // overhang of its last piece. Rows longer than that use a heap buffer.
  static constexpr uint32_t kStageBytes = 16384;
  static constexpr uint32_t kStageSlack = kMaxCodes + 16;
  uint8_t stage[kStageBytes + kStageSlack];
  // The decoder's sub-block buffer: a length byte, then up to 255 bytes.
  uint8_t block[256];
  PendingCode* pending = nullptr;
  uint32_t pendingCount = 0;

 public:
  int32_t status = 0;  // last failing input read (reader)
  // Decoder: the input ended before the data's terminator (ReadInput gave
  // fewer bytes than asked for), so the image was cut, not merely short.
  bool inputCut = false;

 private:
  bool NextBlock();
  int32_t DecodeLoop(uint8_t* out, uint32_t limit);
  void ResetEncoder();
  void PutCode(uint32_t code, uint32_t width, bool grow);
  void Pend(uint32_t code);
  void EncodeLoop();
  uint32_t inPos = 0, inLen = 0;
};

// The palette of a page whose image is drawn over a picture carried over
// from the page before: the carried-over pixels keep their indices and
// colours, the image's indices are given page indices as they first occur.
struct PaletteMerge {
  PaletteEntry* palette = nullptr;  // the page's 256 entries
  PaletteEntry own[256];            // the image's colour table
  uint32_t ownCount = 0;            // its entries, 2..256
  bool live[256] = {};              // entries the page shows or an image index took
  int16_t map[256];                 // page index of each image index; -1: not yet chosen
  uint32_t nextFree = 0;            // no free entry below this
  bool lazy = false;                // indices are chosen as they occur
  bool exact = true;                // false once an image colour took the nearest entry
  // The page index of image index v, chosen at its first use.
  uint8_t Index(uint8_t v);
  // Entries up to the highest one in use.
  uint32_t Used() const;
};

// Decodes one image into the rows of a page.
class GifImageReader final : public LzwCodec {
 public:
  GifImageReader() = default;
  ~GifImageReader() override;
  uint32_t ReadInput(uint8_t* buffer, uint32_t count) override;
  int32_t WriteOutput(const uint8_t* data, uint32_t count) override;
  // Sets every pixel of the image that the data did not reach to value.
  void FillRest(uint8_t value);

  DSIO* stream = nullptr;
  uint32_t width = 0, height = 0;
  uint32_t interlaced = 0;
  uint32_t spacesAsZero = 0;
  DBitsData rowRecord = {};
  bool rowLocked = false;
  DFrameBuffer* frameBuffer = nullptr;
  DCallback* progress = nullptr;
  uint8_t* writePtr = nullptr;
  uint32_t row = 0;
  uint32_t left = 0, top = 0;
  uint32_t pass = 0;
  uint32_t column = 0;
  uint32_t hasTransparency = 0;
  uint8_t transparentIndex = 0;
  // Page palette index of each index of the image's colour table; null when
  // they are the same.
  struct PaletteMerge* merge = nullptr;
  bool allRowsDone = false;

 private:
  bool NextRow();
};

// Encodes one page from the host's row source.
class GifImageWriter final : public LzwCodec {
 public:
  GifImageWriter() = default;
  ~GifImageWriter() override;
  uint32_t ReadInput(uint8_t* buffer, uint32_t count) override;
  int32_t WriteOutput(const uint8_t* data, uint32_t count) override;

  DSIO* stream = nullptr;
  RowSource rowSource = nullptr;
  void* sourceContext = nullptr;
  uint64_t lastResult = 0;
  DCallback* progress = nullptr;
  uint8_t* rowBuffer = nullptr;
  uint32_t width = 0, height = 0;
  uint32_t position = 0;
  uint32_t row = 0;
  uint8_t pixelMask = 0xFF;  // keeps pixel values below the clear code
  bool stopped = false;
  uint32_t writeFailure = 0;  // first failing write of the image data, 0 when none
};

// Reader slots.
uint32_t Detect(DSIO* stream);
uint32_t CreateContext(uint32_t mode, void** outContext);
uint32_t DestroyContext(void* context);
uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount);
uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info);
uint32_t ReadPages(void* context, uint32_t count, DSIO* stream, PageInfo** targets, void* ignored,
                   DCallback* progress);

// Writer slots.
uint32_t PrepareWrite(uint32_t pageCount, void* perPage, PageInfo** pages, ImageOpList** ops,
                      uint32_t* status);
uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t pageCount, DCallback* progress);

uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which);

}  // namespace gif

#endif  // RSFORMATS_FORMATS_GIF_H
