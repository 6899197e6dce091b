// Truevision TGA: shared declarations of the reader, the writer and their
// registration. See README.md for the file structure.
#ifndef RSFORMATS_FORMATS_TGA_H
#define RSFORMATS_FORMATS_TGA_H

#include <cstddef>
#include <cstdint>

#include "platform/byteorder.h"
#include "rsformats/rsformats.h"

namespace tga {

constexpr uint32_t kHeaderBytes = 18;
constexpr uint32_t kFooterBytes = 26;
constexpr uint32_t kExtensionBytes = 495;

// Image types of the header (byte 2): the three kinds of pixels, each raw or
// with the run-length bit added.
enum ImageType : uint8_t {
  kMapped = 1,     // colour-mapped: pixels are indices into the colour map
  kTrueColor = 2,  // blue, green, red (, alpha) or 5-5-5 pixels
  kGrey = 3,       // one grey byte per pixel
  kRleBit = 8,     // added to a type: the pixels are run-length packets
  kRleMapped = kMapped | kRleBit,
  kRleTrueColor = kTrueColor | kRleBit,
  kRleGrey = kGrey | kRleBit,
};

// Values of the COMP property: stored raw or as run-length packets.
constexpr uint32_t kCompNone = 1;
constexpr uint32_t kCompRle = 32773;

// Run-length packets hold up to 128 pixels; with a header byte and pixels
// of up to four bytes the largest takes 513 bytes.
constexpr uint32_t kMaxPacketPixels = 128;
constexpr uint32_t kMaxPacketBytes = 1 + kMaxPacketPixels * 4;
// The size of the blocks in which the reader asks the stream for input and
// the writer hands it uncompressed output: eight of the largest packets and
// one byte more (4105). A stream sees its reads and writes in these sizes,
// so the number stays as it is.
constexpr uint32_t kTransferBytes = 8 * kMaxPacketBytes + 1;
static_assert(kTransferBytes == 4105);
// Bytes 8..25 of the footer.
constexpr char kFooterSignature[18] = {'T', 'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O',
                                       'N', '-', 'X', 'F', 'I', 'L', 'E', '.', '\0'};

// Offsets inside the 18-byte header.
enum HeaderOffset : uint32_t {
  kIdLength = 0,
  kColorMapType = 1,
  kImageType = 2,
  kColorMapFirst = 3,   // u16: index of the first stored colour map entry
  kColorMapLength = 5,  // u16: number of stored entries
  kColorMapBits = 7,    // bits per colour map entry: 15, 16, 24 or 32
  kXOrigin = 8,
  kYOrigin = 10,
  kWidth = 12,
  kHeight = 14,
  kPixelBits = 16,   // 8, 15, 16, 24 or 32
  kDescriptor = 17,  // bits 0-3 attribute bits, bit 4 right-to-left, bit 5 top-down
};

// Bits of the descriptor byte.
enum DescriptorBits : uint8_t {
  kAttributeBitsMask = 0x0F,   // attribute (alpha) bits per pixel
  kRightToLeft = 0x10,         // columns are stored right to left
  kTopDown = 0x20,             // rows are stored top to bottom
  kDescriptorReserved = 0xC0,  // must be 0
};
// Where the first stored pixel lies: (descriptor >> 4) & 3.
enum Orientation : uint32_t {
  kBottomLeft = 0,
  kBottomRight = 1,
  kTopLeft = 2,
  kTopRight = 3,
};

// Offsets inside the 495-byte extension area.
enum ExtensionOffset : uint32_t {
  kExtSize = 0,          // u16, 495
  kExtAuthor = 2,        // 41 bytes
  kExtComments = 43,     // 324 bytes
  kExtJobName = 379,     // 41 bytes
  kExtSoftware = 426,    // 41 bytes
  kExtKeyColor = 470,    // u32: blue, green, red, alpha
  kExtAttributes = 494,  // attributes type: 3 and 4 mean the attribute bits are alpha
};
// Attributes types: 3 (alpha) and 4 (premultiplied alpha) are the highest
// known; 0 means no alpha, and so does anything above 4.
constexpr uint8_t kAttributesAlpha = 3;
constexpr uint8_t kAttributesLast = 4;
constexpr uint32_t kExtShortField = 41;
constexpr uint32_t kExtCommentsField = 324;

// Per-file state shared by reader and writer. Exactly 48 bytes: the slots
// check this size before they touch the context.
struct Context {
  uint32_t hasFooter;    // 1 when the file ends in a valid TGA 2.0 footer
  uint32_t rle;          // image type & kRleBit
  uint32_t baseType;     // image type without kRleBit: kMapped, kTrueColor or kGrey
  uint32_t depth;        // pixel depth in bits from the header
  uint32_t dataOffset;   // file offset of the first pixel byte
  uint32_t orientation;  // an Orientation: (descriptor >> 4) & 3
  uint32_t alphaBits;    // attribute bits per pixel that count as alpha
  uint32_t unused[5];
};
static_assert(sizeof(Context) == 48);
constexpr size_t kContextBytes = 48;

using byteorder::PutU16;
using byteorder::PutU32;
using byteorder::U16;
using byteorder::U32;

// Reader slots.
uint32_t Detect(DSIO* stream);
uint32_t CreateContext(uint32_t mode, void** outContext);
uint32_t DestroyContext(void* context);
uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount);
uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info);
uint32_t ReadPage(void* context, uint32_t page, DSIO* stream, PageInfo* target, ImageOpList* ops,
                  DCallback* progress);

// Writer slots.
uint32_t PrepareWrite(uint32_t pageCount, void* perPage, PageInfo** pages, ImageOpList** ops,
                      uint32_t* status);
uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t pageCount, DCallback* progress);

uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which);

}  // namespace tga

#endif  // RSFORMATS_FORMATS_TGA_H
