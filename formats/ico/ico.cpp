// ICO reader. Every directory entry is a page delivered as 32-bit
// blue-green-red-alpha pixels: the colour bitmap is decoded by BMPDecodeEx,
// then the 1-bit mask that follows it clears the alpha of transparent pixels.
#include "ico/ico.h"

#include <cstring>

#include "codec_library/pixcore40.h"
#include "platform/byteorder.h"
#include "platform/mk_block.h"
#include "properties/properties.h"
#include "registry/format_support.h"
#include "registry/registry.h"

namespace ico {

namespace {

using byteorder::U16;
using byteorder::U32;

IcoContext* Context(void* context) { return ContextAs<IcoContext>(context, kContextSize); }

// Reads exactly n bytes; false (with the result kept) otherwise.
bool ReadExact(IcoContext* c, void* buffer, uint64_t n) {
  int64_t r = c->stream->Read(buffer, n);
  c->lastResult = uint64_t(r);
  return r == int64_t(n);
}

uint32_t LastStatus(const IcoContext* c) { return IoStatus(int64_t(c->lastResult)); }

uint32_t EntryCount(const IcoContext* c) { return c->directory ? U16(c->directory + 4) : 0; }

const uint8_t* Entry(const IcoContext* c, uint32_t page) {
  return c->directory + kHeaderSize + uint64_t(page) * kEntrySize;
}

// Looks at the first bytes from the current position: kKindIcon,
// kKindComment or kKindNone.
int32_t Probe(DSIO* stream) {
  uint8_t head[kProbeSize];
  if (stream->Read(head, kProbeSize) != int64_t(kProbeSize)) return kKindNone;
  if (head[0] == '/' && head[1] == '*') {
    if (stream->Seek(SEEK_FROM_START, kCommentTailAt) < 0) return kKindNone;
    uint8_t tail[5];
    if (stream->Read(tail, 5) != 5) return kKindNone;
    static const uint8_t kTail[5] = {'\n', ' ', '*', '/', '\n'};
    return std::memcmp(tail, kTail, 5) == 0 ? kKindComment : kKindNone;
  }
  return U16(head) == 0 && U16(head + 2) == 1 && head[11] == 0 ? kKindIcon : kKindNone;
}

// The bitmap header fields the reader uses.
struct Bitmap {
  int32_t width;
  int32_t height;  // twice the rows: colour bitmap and mask
  uint32_t bitCount;
  bool png;    // a PNG stream stands in place of the bitmap
  int64_t at;  // where the image data starts
};

// Seeks to the page's image data and reads its bitmap header. 0, or the
// status to return.
uint32_t SeekToBitmap(IcoContext* c, uint32_t page, Bitmap* out) {
  const int64_t at = c->baseOffset + int64_t(U32(Entry(c, page) + 12));
  if (c->stream->Seek(SEEK_FROM_START, at) != at) return FMT_E_CORRUPT;
  uint8_t h[kBitmapHeader];
  if (!ReadExact(c, h, kBitmapHeader)) {
    uint32_t s = LastStatus(c);
    return s ? s : FMT_E_CORRUPT;
  }
  // Images stored in compressed form: a PNG stream in place of the bitmap.
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out->png = std::memcmp(h, kPng, 8) == 0;
  out->at = at;
  out->width = int32_t(U32(h + 4));
  out->height = int32_t(U32(h + 8));
  out->bitCount = U16(h + 14);
  return 0;
}

// Palette entries stored after the bitmap header: the entry's colour count,
// or the full palette of the depth when that is 0; none above 8 bits.
uint32_t PaletteSize(const uint8_t* entry, uint32_t bitCount) {
  if (bitCount > 8) return 0;
  if (entry[2] != 0) return entry[2];
  switch (bitCount) {
    case 1:
      return 2;
    case 4:
      return 16;
    case 8:
      return 256;
    default:
      return 0;
  }
}

uint32_t ImageType(uint32_t bitCount) {
  switch (bitCount) {
    case 1:
      return ITYPE_INDEXED1;
    case 4:
      return ITYPE_INDEXED4;
    case 8:
      return ITYPE_INDEXED8;
    case 16:
      return ITYPE_HICOLOR_ICO;
    case 24:
      return ITYPE_RGB8;
    default:
      // 32 bits, and depths this reader cannot decode, are described as
      // the 32-bit page they are delivered in.
      return ITYPE_RGBA8;
  }
}

// A size byte of 0 stands for 256 pixels.
int32_t EntrySize(uint8_t b) { return b ? b : 256; }

const FormatParamEnumItem kTypeItems[] = {
    {ITYPE_INDEXED1, L"1 Bpp"}, {ITYPE_INDEXED4, L"4 Bpp"},     {ITYPE_INDEXED8, L"8 Bpp"},
    {ITYPE_HICOLOR, L"16 Bpp"}, {ITYPE_HICOLOR_ICO, L"16 Bpp"}, {ITYPE_RGB8, L"24 Bpp"},
    {ITYPE_RGBA8, L"32 Bpp"}};
const uint32_t kDepths[] = {1, 4, 8, 16, 24, 32};
const FormatParamEnumItem kAlphaItems[] = {{0, L"No Alpha Channel"}, {8, L"Has Alpha Channel"}};
const FormatParameter kParameters[] = {
    {PROP_ITYP, 7, PT_ENUM, nullptr, kTypeItems, L"Image Type"},
    {PROP_BPP, 6, PT_INT, nullptr, kDepths, L"Bits Per Pixel"},
    {PROP_ALFA, 2, PT_ENUM, nullptr, kAlphaItems, L"Alpha Channel"},
};

uint32_t Detect(DSIO* stream) {
  if (!stream) return DETECT_NOMATCH;
  return Probe(stream) >= 0 ? DETECT_MATCH : DETECT_NOMATCH;
}

uint32_t CreateContext(uint32_t mode, void** outContext) {
  return CreateContextBlockWith<IcoContext>(outContext, kNoContextIsSuccess, kContextSize,
                                            [mode](IcoContext* c) {
                                              c->mode = mode;
                                              c->kind = kKindNone;
                                            });
}

uint32_t DestroyContext(void* context) {
  IcoContext* c = Context(context);
  if (!c) return FMT_E_INVALIDARG;
  if (c->directory) MKfree(c->directory);
  MKfree(context);
  return 0;
}

uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount) {
  IcoContext* c = BeginOpenRead(Context(context), stream, outPageCount);
  if (!c) return FMT_E_INVALIDARG;
  // A second OpenRead on the same context starts from a clean directory.
  if (c->directory) {
    MKfree(c->directory);
    c->directory = nullptr;
  }
  c->baseOffset = stream->GetCurPos();
  const int32_t kind = Probe(stream);
  c->kind = kind < 0 ? int32_t(kKindNone) : kind;
  if (kind < 0) return FMT_E_BADFORMAT;
  int64_t r = stream->Seek(SEEK_FROM_START, c->baseOffset);
  c->lastResult = uint64_t(r);
  if (r != c->baseOffset) return IoStatus(r) ? IoStatus(r) : IO_E_SEEK;
  if (kind == kKindComment) {
    *outPageCount = 1;
    return 0;
  }
  uint8_t header[kHeaderSize];
  if (!ReadExact(c, header, kHeaderSize)) return LastStatus(c);
  const uint32_t count = U16(header + 4);
  const uint64_t entriesBytes = uint64_t(count) * kEntrySize;
  MKBlock<uint8_t> directory;
  if (!directory.Allocate(kHeaderSize + entriesBytes)) return FMT_E_OUTOFMEMORY;
  std::memcpy(directory.get(), header, kHeaderSize);
  if (entriesBytes && !ReadExact(c, directory.get() + kHeaderSize, entriesBytes)) {
    uint32_t s = LastStatus(c);
    return s ? s : FMT_E_CORRUPT;
  }
  c->directory = directory.release();
  *outPageCount = count;
  return 0;
}

uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info) {
  IcoContext* c = NoteCall(Context(context), stream, nullptr);
  if (!c) return FMT_E_INVALIDARG;
  if (c->kind == kKindComment) return FMT_E_CORRUPT;
  if (page >= EntryCount(c)) return FMT_E_BADPAGE;
  if (!stream || !info) return FMT_E_INVALIDARG;
  Bitmap bmp;
  uint32_t s = SeekToBitmap(c, page, &bmp);
  if (s) return s;
  const uint8_t* entry = Entry(c, page);
  if (bmp.png) {
    s = DescribePngEntry(stream, bmp.at, U32(entry + 8), EntrySize(entry[0]), EntrySize(entry[1]));
    if (s) return s;
    bmp.bitCount = 32;  // delivered, and described, as 32 bits with alpha
  }
  info->layout = LAYOUT_BGRA32;
  FillBitmapHeader(&info->header, EntrySize(entry[0]), EntrySize(entry[1]),
                   LayoutBitsPerPixel(LAYOUT_BGRA32), 0);
  info->header.biClrImportant = 0;
  const uint32_t colours = bmp.png ? 0 : PaletteSize(entry, bmp.bitCount);
  if (colours) {
    uint8_t palette[256 * 4];
    if (!ReadExact(c, palette, uint64_t(colours) * 4)) return FMT_E_CORRUPT;
  }
  if (info->props) {
    SetIntProperty(info->props, PROP_FMT, FMTID_ICO);
    SetIntProperty(info->props, PROP_ITYP, ImageType(bmp.bitCount));
    SetIntProperty(info->props, PROP_BPP, bmp.bitCount);
    SetIntProperty(info->props, PROP_ALFA, bmp.bitCount == 32 ? 8 : 0);
  }
  return 0;
}

// Whether LockRect refused the rectangle: a failure status, as opposed to
// a warning (bit 30) that still hands the rows over.
constexpr bool LockFailed(uint32_t s) { return (s & 0xC0000000u) == 0x80000000u; }

// Status of a mask read that came up short: the end of the data is a
// truncation, any other failure the stream's own status.
uint32_t ShortRead(int64_t r) {
  return IoFailed(r) && IoStatus(r) != IO_E_ENDOFDATA ? IoStatus(r) : uint32_t(FMT_W_TRUNCATED);
}

// Clears the alpha of every pixel whose mask bit is 1. The mask rows follow
// the colour bitmap, bottom row first; a row that cannot be read reuses the
// previous row's bits. Returns 0, the status of the first mask row that
// could not be read (FMT_W_TRUNCATED where the data ends), or
// FMT_E_OUTOFMEMORY when there is no buffer for the mask rows.
uint32_t ApplyMask(IcoContext* c, DFrameBuffer* fb, int32_t width, int32_t rows,
                   uint64_t maskStride) {
  if (width <= 0 || rows <= 0) return 0;
  // Rows longer than the rest of the stream cannot be read; the blank
  // buffer would mask nothing, so none is allocated.
  const int64_t size = c->stream->GetDataSize();
  const int64_t pos = c->stream->GetCurPos();
  if (size >= 0 && pos >= 0 && (pos > size || maskStride > uint64_t(size - pos)))
    return FMT_W_TRUNCATED;
  MKBlock<uint8_t> bits;
  if (!bits.Allocate(maskStride)) return FMT_E_OUTOFMEMORY;
  // Pixels beyond the frame's width are not there to mask.
  const uint32_t frameWidth = fb->GetLineByteWidth() / 4;
  const int32_t right = uint32_t(width) < frameWidth ? width : int32_t(frameWidth);
  uint32_t status = 0;
  for (int32_t row = rows - 1; row >= 0; --row) {
    const int64_t r = c->stream->Read(bits.get(), maskStride);
    c->lastResult = uint64_t(r);
    if (r != int64_t(maskStride) && !status) status = ShortRead(r);
    const int32_t rect[4] = {0, row, right, row + 1};
    DBitsData lock;
    std::memset(&lock, 0, sizeof(lock));
    uint32_t s = fb->LockRect(rect, FB_ACCESS_READWRITE, &lock);
    if (LockFailed(s)) break;
    auto* px = static_cast<uint8_t*>(lock.bits);
    const uint32_t n = lock.width / 4 < uint32_t(right) ? lock.width / 4 : uint32_t(right);
    for (uint32_t x = 0; x < n; ++x)
      if ((bits[x >> 3] >> (7 - (x & 7))) & 1) px[uint64_t(x) * 4 + 3] = 0;
    fb->UnlockRect(&lock);
    if (c->progress) c->progress->Tick(1);
  }
  return status;
}

uint32_t ReadPage(void* context, uint32_t page, DSIO* stream, PageInfo* target,
                  ImageOpList* /*ops*/, DCallback* progress) {
  IcoContext* c = NoteCall(Context(context), stream, progress);
  if (!c) return FMT_E_INVALIDARG;
  if (c->kind != kKindIcon) return FMT_E_BADFORMAT;
  if (page >= EntryCount(c)) return FMT_E_BADPAGE;
  if (!stream || !target || !target->frameBuffer) return FMT_E_INVALIDARG;
  DFrameBuffer* fb = target->frameBuffer;
  Bitmap bmp;
  uint32_t s = SeekToBitmap(c, page, &bmp);
  if (s) return s;
  if (bmp.png) {
    const uint8_t* entry = Entry(c, page);
    return ReadPngEntry(stream, bmp.at, U32(entry + 8), EntrySize(entry[0]), EntrySize(entry[1]),
                        fb, progress);
  }

  // Strides in 64 bits: a hostile width must not wrap them.
  const int64_t width = bmp.width;
  const int64_t colourStride = ((int64_t(bmp.bitCount) * width + 31) / 32) * 4;
  const int64_t maskStride = ((width + 31) / 32) * 4;

  BmpPaletteEntry palette[256];
  std::memset(palette, 0, sizeof(palette));
  if (bmp.bitCount == 1 || bmp.bitCount == 4 || bmp.bitCount == 8) {
    const uint32_t colours = PaletteSize(Entry(c, page), bmp.bitCount);
    if (colours && !ReadExact(c, palette, uint64_t(colours) * 4)) return FMT_E_CORRUPT;
  }
  const int32_t rows = bmp.height / 2;
  const int64_t colourStart = stream->GetCurPos();

  if (progress) {
    const uint64_t total = rows > 0 ? uint64_t(rows) * 2 : 0;
    progress->Start(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(total), 1);
  }
  // A page whose data ends early, or whose stream fails, is still delivered
  // with the rows read, and says so. Sizes the decoder cannot take
  // (negative, or an unknown depth) leave the page blank without a word, as
  // do a stop request and a lock failure.
  uint32_t status = 0;
  if (colourStride >= 0 && colourStride <= 0x7FFFFFFF) {
    // Depths without alpha come out opaque; the mask clears what it hides.
    constexpr uint32_t kOpaqueBottomUp = (0xFFu << BMPDEC_ALPHA_SHIFT) | BMPDEC_BOTTOMUP;
    const uint32_t d = BMPDecodeEx(bmp.bitCount, bmp.width, rows, stream, int32_t(colourStride), fb,
                                   0, nullptr, progress, kOpaqueBottomUp, palette);
    if (d != FMT_E_INVALIDARG && d != FMT_E_ABORTED) status = d;
  } else if (colourStride > 0 && rows > 0) {
    // Rows longer than the decoder takes are not decoded; when the stream
    // does not even hold one of them, the page is cut.
    const int64_t size = stream->GetDataSize();
    if (size >= 0 && colourStart >= 0 && (colourStart > size || colourStride > size - colourStart))
      status = FMT_W_TRUNCATED;
  }

  if (!status && colourStart >= 0 && width > 0 && colourStride <= 0x7FFFFFFF) {
    const int64_t maskAt = colourStart + int64_t(bmp.height) * colourStride / 2;
    if (stream->Seek(SEEK_FROM_START, maskAt) == maskAt)
      status = ApplyMask(c, fb, bmp.width, rows, uint64_t(maskStride));
    else if (rows > 0)
      status = FMT_W_TRUNCATED;
  }
  if (progress) progress->Finish();
  return status;
}

// Saving is not offered; the table describes the pages, and a save request
// is given the same list.
uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kParameters, kParameters);
}

}  // namespace

}  // namespace ico

const FormatSlots kIcoSlots = {ico::Detect,
                               ico::CreateContext,
                               ico::DestroyContext,
                               ico::OpenRead,
                               ico::GetPageInfo,
                               ico::ReadPage,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               ico::FillParameters};
