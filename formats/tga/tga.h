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
constexpr uint32_t kExtShortField = 41;
constexpr uint32_t kExtCommentsField = 324;

// Per-file state shared by reader and writer. Exactly 48 bytes: the slots
// check this size before they touch the context.
struct Context {
  uint32_t hasFooter;    // 1 when the file ends in a valid TGA 2.0 footer
  uint32_t rle;          // image type & 8
  uint32_t baseType;     // image type without the 8: 1 mapped, 2 true colour, 3 grey
  uint32_t depth;        // pixel depth in bits from the header
  uint32_t dataOffset;   // file offset of the first pixel byte
  uint32_t orientation;  // (descriptor >> 4) & 3: 0 bottom-left ... 2 top-left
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
