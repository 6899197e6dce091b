// WBMP type 0 reader and writer. Pixels are stored bit for bit as in the
// file: 1 is white, 0 is black, so the page's palette has black at index 0.
#include "wbmp/wbmp.h"

#include <cstring>

#include "codec_library/pixcore40.h"
#include "platform/mk_block.h"
#include "properties/properties.h"
#include "registry/format_support.h"
#include "registry/registry.h"

namespace wbmp {

namespace {

// Reads and writes one-page, one-bit images through the slots gathered in kWbmpSlots. Detect and
// OpenRead share ParseHeader; OpenRead keeps the size in the context, GetPageInfo reports it, and
// ReadPage copies packed rows from the stream's current position, without seeking to the pixel
// data itself. For saving, PrepareWrite sets the row layout that WritePage then relies on when it
// emits the header and rows. Stream results go through the context's lastResult, from which
// LastStatus derives the status returned to the host.
WbmpContext* Context(void* context) { return ContextAs<WbmpContext>(context, kContextSize); }

// Header outcome.
enum class Header { kOk, kNotWbmp, kBadSize };

// Type and fixed-header bytes (both 0), then width and height.
Header ParseHeader(DSIO* stream, uint64_t* lastResult, uint32_t* width, uint32_t* height) {
  uint8_t head[2];
  int64_t r = stream->Read(head, 2);
  *lastResult = uint64_t(r);
  // A short read counts as a mismatch too, so a stream of fewer than two bytes is rejected before
  // the unfilled part of head is looked at.
  if (r != 2 || head[0] != 0 || head[1] != 0) return Header::kNotWbmp;
  if (!ReadMultiByte(stream, lastResult, width) || !ReadMultiByte(stream, lastResult, height))
    return Header::kNotWbmp;
  // The signed view refuses zero and everything from 0x80000000 up in one test, which lets later
  // code cast the sizes to int32_t without a sign change.
  if (int32_t(*width) < 1 || int32_t(*height) < 1) return Header::kBadSize;
  return Header::kOk;
}

// Shared by GetPageInfo and PrepareWrite so that bit value 1 means white in both directions and no
// row needs inverting.
void SetMonoPalette(PageInfo* info) {
  info->palette[0] = {0, 0, 0, 0};
  info->palette[1] = {0xFF, 0xFF, 0xFF, 0};
}

// The result is stored before it is judged, because callers that get false fetch their return
// value through LastStatus.
bool WriteAll(WbmpContext* c, const void* data, uint32_t n) {
  int64_t r = c->stream->Write(data, n);
  c->lastResult = uint64_t(r);
  return IoCount(r) == n;
}

uint32_t LastStatus(const WbmpContext* c) { return IoStatus(int64_t(c->lastResult)); }

constexpr const FormatParamEnumItem* kYesNoItems = kNoYesParamItems;
// PrepareWrite reads this choice back and takes a missing property as no dithering.
const FormatParameter kSave[] = {
    {PROP_DITH, 2, PT_ENUM, &kYesNoItems[1], kYesNoItems, L"Use Dithering"},
};

// Works on locals since no context exists yet. A stream starting with four zero bytes has a
// well-formed header with width and height 0, so it yields DETECT_POSSIBLE, not a match.
uint32_t Detect(DSIO* stream) {
  if (!stream) return DETECT_NOMATCH;
  uint64_t lastResult = 0;
  uint32_t width = 0, height = 0;
  switch (ParseHeader(stream, &lastResult, &width, &height)) {
    case Header::kOk:
      return DETECT_MATCH;
    case Header::kBadSize:
      return DETECT_POSSIBLE;
    default:
      return DETECT_NOMATCH;
  }
}

uint32_t CreateContext(uint32_t mode, void** outContext) {
  return CreateContextBlockWith<WbmpContext>(outContext, kNoContextIsSuccess, kContextSize,
                                             [mode](WbmpContext* c) { c->mode = mode; });
}

uint32_t DestroyContext(void* context) { return DestroyContextBlock(Context(context)); }

uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount) {
  WbmpContext* c = BeginOpenRead(Context(context), stream, outPageCount);
  if (!c) return FMT_E_INVALIDARG;
  uint32_t width = 0, height = 0;
  if (ParseHeader(stream, &c->lastResult, &width, &height) != Header::kOk) {
    // Clearing the size makes GetPageInfo and ReadPage answer FMT_E_BADPAGE after a failed open,
    // even if the context held an earlier image.
    c->width = c->height = 0;
    return FMT_E_BADFORMAT;
  }
  c->width = width;
  c->height = height;
  *outPageCount = 1;
  return 0;
}

uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info) {
  WbmpContext* c = NoteCall(Context(context), stream, nullptr);
  if (!c) return FMT_E_INVALIDARG;
  // Width 0 doubles as the mark for "no header parsed", as ParseHeader accepts only sizes of 1 or
  // more.
  if (page != 0 || c->width == 0) return FMT_E_BADPAGE;
  if (!info) return FMT_E_INVALIDARG;
  info->layout = LAYOUT_MONO1;
  FillBitmapHeader(&info->header, int32_t(c->width), int32_t(c->height),
                   LayoutBitsPerPixel(LAYOUT_MONO1), 2);
  info->header.biClrImportant = 0;
  SetMonoPalette(info);
  if (info->props) {
    SetIntProperty(info->props, PROP_FMT, FMTID_WBMP);
    SetIntProperty(info->props, PROP_BPP, 1);
    SetIntProperty(info->props, PROP_ITYP, ITYPE_MONO);
  }
  return 0;
}

uint32_t ReadPage(void* context, uint32_t /*page*/, DSIO* stream, PageInfo* target,
                  ImageOpList* /*ops*/, DCallback* progress) {
  WbmpContext* c = NoteCall(Context(context), stream, progress);
  if (!c) return FMT_E_INVALIDARG;
  if (c->width == 0) return FMT_E_BADPAGE;
  if (!stream || !target || !target->frameBuffer) return FMT_E_INVALIDARG;
  DFrameBuffer* fb = target->frameBuffer;
  // Rows start on a byte boundary, so the width is rounded up: 9 pixels take (9 + 7) / 8 = 2
  // bytes.
  const uint32_t rowBytes = uint32_t((uint64_t(c->width) + 7) / 8);
  if (progress) progress->Start(c->height, c->width, c->height);
  // Cleared so that the status check after the loop judges row reads alone, not a result left from
  // an earlier call.
  c->lastResult = 0;
  for (uint32_t y = 0; y < c->height; ++y) {
    DBitsData lock;
    std::memset(&lock, 0, sizeof(lock));
    uint8_t* row = fb->LockRow(y, FB_ACCESS_WRITE, &lock, nullptr);
    if (!row) break;
    // The bytes land in the frame row unconverted, which works because GetPageInfo announced the
    // file's own one-bit layout.
    c->lastResult = uint64_t(stream->Read(row, rowBytes));
    // Unlocking comes before the abort and failure checks, so neither exit leaves a row locked.
    fb->UnlockRow(&lock);
    if (progress && progress->Tick(1) == 0) return FMT_E_ABORTED;
    if (StatusFailed(LastStatus(c))) break;
  }
  if (progress) progress->Finish();
  // The rows read are delivered; a cut file is reported as such.
  if (StatusFailed(LastStatus(c))) return FMT_W_TRUNCATED;
  return 0;
}

uint32_t PrepareWrite(uint32_t pageCount, void* /*perPage*/, PageInfo** pages, ImageOpList** ops,
                      uint32_t* status) {
  if (pageCount == 0) return FMT_E_BADPAGE;
  // Set ahead of the argument checks, so the extra-page warning is stored even when the call is
  // then refused. Only the first page is used.
  if (pageCount > 1 && status) status[1] = IMG_W_EXTRAPAGES;
  if (!pages || !pages[0] || !pages[0]->props) return FMT_E_INVALIDARG;
  PageInfo* page = pages[0];
  if (GetIntProperty(page->props, PROP_ITYP, 0) != ITYPE_MONO) return FMT_E_UNSUPPORTED;
  const bool dither = GetIntProperty(page->props, PROP_DITH, 0) != 0;
  // WritePage does not check the layout again; it writes row bytes as delivered, so these fields
  // must describe one-bit rows by then.
  page->layout = LAYOUT_MONO1;
  page->header.biBitCount = 1;
  page->header.biClrUsed = 2;
  SetMonoPalette(page);
  if (ops && ops[0]) {
    AppendImageOp(ops[0], IMGOP_DITHER, dither ? 1 : 0);
    AppendImageOp(ops[0], IMGOP_PALETTE, 0);
  }
  return 0;
}

uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t /*pageCount*/, DCallback* progress) {
  WbmpContext* c = NoteCall(Context(context), stream, progress);
  if (!c) return FMT_E_INVALIDARG;
  if (!FirstPageGiven(stream, pages, sources)) return FMT_E_INVALIDARG;
  // A page without pixels, or with a negative size, would give a file no
  // reader accepts; refused before any byte goes out.
  if (pages[0]->header.biWidth < 1 || pages[0]->header.biHeight < 1) return FMT_E_INVALIDARG;
  c->width = uint32_t(pages[0]->header.biWidth);
  c->height = uint32_t(pages[0]->header.biHeight);

  static const uint8_t kHead[2] = {0, 0};
  if (!WriteAll(c, kHead, 2)) return LastStatus(c);
  // Five bytes hold the longest form of a 32-bit value, at seven bits each.
  uint8_t number[5];
  uint32_t n = EncodeMultiByte(c->width, number);
  if (!WriteAll(c, number, n)) return LastStatus(c);
  n = EncodeMultiByte(c->height, number);
  if (!WriteAll(c, number, n)) return LastStatus(c);

  const uint32_t rowBytes = (c->width + 7) / 8;
  // The row source is handed a buffer of whole 32-bit words.
  MKBlock<uint8_t> buffer;
  // Only rowBytes of each row are written, so the padding stays out of the file: a width of 9
  // gives a 4-byte buffer and 2 bytes per row on disk.
  if (!buffer.Allocate((uint64_t(rowBytes) + 3) & ~uint64_t(3))) return FMT_E_OUTOFMEMORY;
  void* sourceContext = sourceContexts ? sourceContexts[0] : nullptr;
  if (progress) progress->Start(c->height, c->width, c->height);
  for (uint32_t y = 0; y < c->height; ++y) {
    sources[0](buffer.get(), sourceContext);
    // Leaving by break still frees the buffer and finishes progress, and the result of the failed
    // write remains in lastResult for the return.
    if (!WriteAll(c, buffer.get(), rowBytes)) break;
    if (progress) progress->Tick(1);
  }
  buffer.reset();
  if (progress) progress->Finish();
  return LastStatus(c);
}

// Pages report nothing beyond their size.
uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kSave);
}

}  // namespace

// Example: 300 splits into the groups 2 and 44 and is stored as 0x82 0x2C.
uint32_t EncodeMultiByte(uint32_t v, uint8_t out[5]) {
  static const int kShifts[5] = {28, 21, 14, 7, 0};
  uint32_t n = 0;
  for (int shift : kShifts) {
    uint8_t group = uint8_t((v >> shift) & 0x7F);
    // Skips leading zero groups only. Once a byte is out, zero groups are kept, so 16384 becomes
    // 0x81 0x80 0x00; the last group is exempt, so 0 still yields one byte.
    if (n == 0 && group == 0 && shift != 0) continue;
    out[n++] = group | (shift != 0 ? 0x80 : 0);
  }
  return n;
}

bool ReadMultiByte(DSIO* stream, uint64_t* lastResult, uint32_t* out) {
  uint32_t value = 0;
  uint8_t b;
  do {
    int64_t r = stream->Read(&b, 1);
    *lastResult = uint64_t(r);
    // The output is left untouched on failure, while lastResult already holds the failing read's
    // result.
    if (r != 1) return false;
    // Undoes EncodeMultiByte: 0x82 gives 2 and sets the continuation bit, then 0x2C gives (2 << 7)
    // | 44 = 300 and ends the loop.
    value = (value << 7) | (b & 0x7F);
  } while (b & 0x80);
  *out = value;
  return true;
}

}  // namespace wbmp

// Filled by position like the other formats' tables, so the order must follow FormatSlots.
const FormatSlots kWbmpSlots = {wbmp::Detect,
                                wbmp::CreateContext,
                                wbmp::DestroyContext,
                                wbmp::OpenRead,
                                wbmp::GetPageInfo,
                                wbmp::ReadPage,
                                nullptr,
                                wbmp::PrepareWrite,
                                wbmp::WritePage,
                                nullptr,
                                nullptr,
                                nullptr,
                                wbmp::FillParameters};
