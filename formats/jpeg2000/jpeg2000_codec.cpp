// JPEG 2000 reading and writing: Jp2Codec's stream hooks and the slots.
#include <cstring>
#include <new>

#include "jpeg2000/jpeg2000.h"
#include "platform/checked.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "properties/properties.h"
#include "registry/format_support.h"

namespace jpeg2000 {
namespace {

Jp2Codec* CodecOf(void* context) { return ContextAs<Jp2Codec>(context, kContextBytes); }

// The block must hold the whole object and also pass CodecOf's check of kContextBytes, so the
// larger size wins: a codec of 200 bytes against 48 gives 200.
constexpr size_t kAllocBytes = sizeof(Jp2Codec) > kContextBytes ? sizeof(Jp2Codec) : kContextBytes;

}  // namespace

// Returns the number of bytes delivered; 0 stands alike for the end of the data, a failed read and
// a stop requested through progress.
uint32_t Jp2Codec::ReadSource(uint8_t* buffer, int32_t n) {
  if (!source || !buffer || n <= 0) return 0;
  if (progress && tickBytes) {
    tickCount += uint32_t(n);
    // Whole ticks are reported and the remainder is kept. With tickBytes 100 and tickCount 90, a
    // request for 250 makes 340: three ticks are sent and 40 stay for the next call.
    if (tickCount > tickBytes) {
      uint32_t t = tickCount / tickBytes;
      if (progress->Tick(t) == 0) return 0;
      tickCount -= t * tickBytes;
    }
  }
  int64_t r = source->Read(buffer, uint64_t(n));
  // A read past the end fails but reports a count, which is taken as the bytes still available and
  // requested again. If 100 are left of 4096 asked for, the second read is for 100. The count is
  // limited to n so that the buffer cannot be overrun.
  if (IoStatus(r) == IO_E_ENDOFDATA) {
    uint32_t left = IoCount(r);
    if (left > uint32_t(n)) left = uint32_t(n);
    if (left == 0) return 0;
    int64_t r2 = source->Read(buffer, left);
    return IoFailed(r2) ? 0 : IoCount(r2);
  }
  if (IoFailed(r)) return 0;
  return IoCount(r);
}

// The origin goes to the host stream unchanged. Failure is -1 here but 1 in SeekSink.
int32_t Jp2Codec::SeekSource(int32_t offset, uint32_t origin) {
  if (!source) return -1;
  return IoFailed(source->Seek(int32_t(origin), offset)) ? -1 : 0;
}

// The next frame-buffer row, locked, when its line holds the n bytes of a
// decoded row; Decode writes the row there and WriteSink then only lets it go.
uint8_t* Jp2Codec::SinkRow(int32_t n) {
  // Only one row is held at a time, and frameRow stays put until WriteSink accepts the row.
  if (!frame || heldRow || n <= 0 || frameRow >= frameRows) return nullptr;
  if (frame->GetLineByteWidth() < uint32_t(n)) return nullptr;
  heldLock = DBitsData{};
  heldRow = frame->LockRow(frameRow, FB_ACCESS_WRITE, &heldLock, nullptr);
  return heldRow;  // null when the lock failed: WriteSink tries again and reports it
}

// Needs frame still set while a row is held, so ReadPage calls it before clearing frame. Repeated
// calls do nothing, as heldRow is cleared.
void Jp2Codec::ReleaseHeldRow() {
  if (heldRow) frame->UnlockRow(&heldLock);
  heldRow = nullptr;
}

// With a frame set, data is a decoded row and goes to the frame buffer; without one it is encoded
// output and goes to sink. ReadPage clears frame when it ends, so a later WritePage on the same
// context reaches the stream.
int64_t Jp2Codec::WriteSink(const uint8_t* data, int32_t n) {
  if (n < 0) return IoResult(IO_E_WRITE, 0);
  if (frame && heldRow) {
    // Compared before the release, which clears heldRow. If the data lies elsewhere, frameRow has
    // not moved, so the code below locks the same row again and copies into it.
    const bool inPlace = data == heldRow;
    ReleaseHeldRow();
    if (inPlace) {
      ++frameRow;
      if (progress) progress->Tick(1);
      return IoResult(0, uint32_t(n));
    }
  }
  if (frame) {
    if (frameRow >= frameRows) return IoResult(IO_E_WRITE, 0);
    DBitsData lock = {};
    uint8_t* row = frame->LockRow(frameRow, FB_ACCESS_WRITE, &lock, nullptr);
    if (!row) {
      // Remembered separately so that ReadPage can return kNoRaster whatever status Decode makes
      // of the failed write.
      lockFailed = true;
      return IoResult(IO_E_WRITE, 0);
    }
    // The frame buffer's row is never filled beyond its own width.
    uint64_t count = uint64_t(n);
    uint64_t line = frame->GetLineByteWidth();
    if (count > line) count = line;
    std::memcpy(row, data, count);
    frame->UnlockRow(&lock);
    ++frameRow;
    if (progress) progress->Tick(1);
    // Reports all n bytes even when the copy was cut: for a 300-byte row and a 256-byte line, 256
    // are copied and 300 reported, so the decoder does not see a short write.
    return IoResult(0, uint32_t(n));
  }
  if (!sink) return IoResult(IO_E_WRITE, 0);
  return sink->Write(data, uint64_t(n));
}

int32_t Jp2Codec::SeekSink(int32_t offset, uint32_t origin) {
  if (!sink) return 1;
  return IoFailed(sink->Seek(int32_t(origin), offset)) ? 1 : 0;
}

// Lets the codec itself recognise the format, through a temporary object that has only its source
// set, so ReadSource sends no ticks. The object is built in a raw block and therefore destroyed
// explicitly. Running out of memory counts as no match.
uint32_t Detect(DSIO* stream) {
  if (!stream) return DETECT_NOMATCH;
  MKBlock<uint8_t> block;
  if (!block.Allocate(kAllocBytes)) return DETECT_NOMATCH;
  Jp2Codec* c = new (block.get()) Jp2Codec(0);
  c->source = stream;
  int32_t format = c->GetFormat();
  c->~Jp2Codec();
  return (format == JP2_FORMAT_JP2 || format == JP2_FORMAT_CODESTREAM) ? DETECT_MATCH
                                                                       : DETECT_NOMATCH;
}

uint32_t CreateContext(uint32_t mode, void** outContext) {
  return CreateContextBlock<Jp2Codec>(outContext, kNoContextIsSuccess, kAllocBytes, mode);
}

uint32_t DestroyContext(void* context) { return DestroyContextBlock(CodecOf(context)); }

uint32_t OpenRead(void* context, DSIO* /*stream*/, uint32_t* outPageCount) {
  return OpenOnePage(CodecOf(context) != nullptr, outPageCount);
}

uint32_t GetPageInfo(void* context, uint32_t /*page*/, DSIO* stream, PageInfo* info) {
  Jp2Codec* c = CodecOf(context);
  if (!c) return FMT_E_INVALIDARG;
  if (!stream || !info) return FMT_E_INVALIDARG;
  c->source = stream;
  uint16_t components = 0;
  uint32_t height = 0, width = 0, colourSpace = 0;
  uint8_t precisionMinusOne = 0;
  int32_t format = 0;
  uint32_t r =
      c->GetPageInfo(&components, &height, &width, &precisionMinusOne, &colourSpace, &format);
  if (r != CODEC_S_COMPLETE) return r;
  // An sRGB image is presented as 8-bit colour whatever component count the codec reported, so the
  // component checks below decide only for other colour spaces.
  if (colourSpace == JP2_COLOURSPACE_SRGB) {
    components = 3;
    precisionMinusOne = 7;
  }

  uint32_t imageType, colours;
  if (components == 3) {
    info->layout = LAYOUT_BGR24;
    colours = 0;
    imageType = ITYPE_RGB8;
  } else if (components == 1 && precisionMinusOne != 0) {
    info->layout = LAYOUT_GRAY8;
    colours = 256;
    imageType = ITYPE_GRAY8;
  } else if (components == 1) {
    info->layout = LAYOUT_MONO1;
    colours = 2;
    imageType = ITYPE_MONO;
  } else {
    return kBadComponents;
  }
  FillBitmapHeader(&info->header, int32_t(width), int32_t(height), LayoutBitsPerPixel(info->layout),
                   colours);

  SetIntProperty(info->props, PROP_ITYP, imageType);
  SetIntProperty(info->props, PROP_FMT, FMTID_JP2K);
  SetIntProperty(info->props, PROP_J2ST, uint32_t(format));
  return CODEC_S_COMPLETE;
}

// Points the hooks at the stream and frame buffer, runs Decode, which calls them, and then checks
// the outcome. The size comes from the target's header, so that must be filled in beforehand.
uint32_t ReadPage(void* context, uint32_t /*page*/, DSIO* stream, PageInfo* target,
                  ImageOpList* /*ops*/, DCallback* progress) {
  Jp2Codec* c = CodecOf(context);
  if (!c) return FMT_E_INVALIDARG;
  if (!stream || !target || !target->frameBuffer) return FMT_E_INVALIDARG;
  const BitmapInfoHeader& h = target->header;
  if (h.biWidth <= 0 || h.biHeight <= 0) return FMT_E_BADHEADER;
  const uint32_t width = uint32_t(h.biWidth), height = uint32_t(h.biHeight);
  const uint32_t bits = h.biBitCount;

  c->progress = progress;
  // Half of the total is for input read and half for rows stored. A file of 1,000,000 bytes with
  // 500 rows gives 2000 bytes per tick, so about 500 ticks from ReadSource and 500 from WriteSink.
  if (progress) progress->Start(2 * height, 1);
  int64_t size = stream->GetDataSize();
  uint64_t perRow = IoFailed(size) ? 0 : uint64_t(size) / height;
  // If the size is unknown or smaller than the row count, perRow is 0 and the width is used
  // instead; it is above zero here, so ReadSource still sends ticks.
  c->tickBytes = uint32_t(perRow ? (perRow > 0xFFFFFFFFu ? 0xFFFFFFFFu : perRow) : width);
  c->tickCount = 0;
  c->source = stream;
  stream->Seek(SEEK_FROM_START, 0);

  c->frame = target->frameBuffer;
  c->frameRow = 0;
  c->frameRows = height;
  c->lockFailed = false;
  uint32_t r = c->Decode();
  // Decode may stop between SinkRow and WriteSink, which would leave a row locked.
  c->ReleaseHeldRow();
  if (c->lockFailed) r = kNoRaster;
  // A decoder that reports success after delivering too few rows still counts as a failure.
  if (r == CODEC_S_COMPLETE && c->frameRow != height) r = FMT_E_CORRUPT;
  c->frame = nullptr;
  // One-bit pages get their palette here: index 0 is black and 1 is white.
  if (r == CODEC_S_COMPLETE && bits == 1) {
    target->palette[0] = {0, 0, 0, 0};
    target->palette[1] = {0xFF, 0xFF, 0xFF, 0};
  }
  if (progress) progress->Finish();
  c->progress = nullptr;
  c->source = nullptr;
  return r;
}

// Accepts only 8-bit grey and 8-bit-per-channel colour, and sets the page to the layout WritePage
// relies on: one or three bytes per pixel.
uint32_t PrepareWrite(uint32_t pageCount, void* /*perPage*/, PageInfo** pages,
                      ImageOpList** /*ops*/, uint32_t* status) {
  if (pageCount == 0) return FMT_E_BADPAGE;
  if (!pages || !pages[0]) return FMT_E_INVALIDARG;
  if (pageCount > 1 && status) status[1] = IMG_W_EXTRAPAGES;
  PageInfo* page = pages[0];
  Property* type = FindProperty(page->props, PROP_ITYP);
  if (!type || type->type != PT_INT) return FMT_E_UNSUPPORTED;
  if (uint32_t(type->value.u) == ITYPE_GRAY8) {
    page->layout = LAYOUT_GRAY8;
    page->header.biBitCount = 8;
    page->header.biClrUsed = 256;
  } else if (uint32_t(type->value.u) == ITYPE_RGB8) {
    page->layout = LAYOUT_BGR24;
    page->header.biBitCount = 24;
    page->header.biClrUsed = 0;
  } else {
    return FMT_E_UNSUPPORTED;
  }
  return 0;
}

// Encode takes the whole image in one buffer, so every row is fetched before any coding starts.
uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t /*pageCount*/, DCallback* /*progress*/) {
  Jp2Codec* c = CodecOf(context);
  if (!c) return FMT_E_INVALIDARG;
  if (!FirstPageGiven(stream, pages, sources) || !sourceContexts) return FMT_E_INVALIDARG;
  PageInfo* page = pages[0];
  c->sink = stream;
  uint32_t imageType = GetIntProperty(page->props, PROP_ITYP, 0);
  if (imageType != ITYPE_GRAY8 && imageType != ITYPE_RGB8) return FMT_E_UNSUPPORTED;
  const bool grey = imageType == ITYPE_GRAY8;
  if (page->header.biWidth <= 0 || page->header.biHeight <= 0) return FMT_E_BADPARAM;
  const uint32_t width = uint32_t(page->header.biWidth);
  const uint32_t height = uint32_t(page->header.biHeight);
  const uint32_t channels = grey ? 1 : 3;
  uint64_t pixels = 0;
  // The pixel count is bounded before it is used to size the buffer, so huge dimensions end in
  // FMT_E_TOOLARGE rather than an allocation attempt.
  if (!checked::Product({width, height}, &pixels, JP2_MAX_SAMPLES)) return FMT_E_TOOLARGE;
  const uint64_t rowBytes = uint64_t(width) * channels;
  MKBlock<uint8_t> buffer;
  if (!buffer.Allocate(pixels * channels)) return FMT_E_OUTOFMEMORY;
  // Rows are packed without padding: for a colour image 5 pixels wide, row 2 starts at byte 30.
  for (uint32_t y = 0; y < height; ++y) sources[0](buffer.get() + y * rowBytes, sourceContexts[0]);

  Property* st = FindProperty(page->props, PROP_J2ST);
  // A missing, non-integer or zero property selects the JP2 file format; any other value selects
  // the bare codestream.
  int32_t format = st && st->type == PT_INT && uint32_t(st->value.u) != 0 ? JP2_FORMAT_CODESTREAM
                                                                          : JP2_FORMAT_JP2;
  uint32_t quality = JP2_DEFAULT_QUALITY;
  Property* q = FindProperty(page->props, PROP_JQLT);
  if (q && q->type == PT_INT) {
    // Zero means the default, and larger values end at 100: 150 becomes 100, and so does -1, since
    // it is read as unsigned.
    quality = uint32_t(q->value.u);
    if (quality == 0) quality = JP2_DEFAULT_QUALITY;
    if (quality > 100) quality = 100;
  }
  uint32_t r = c->Encode(format, width, height, 8 * channels, channels, buffer.get(), quality);
  c->sink = nullptr;
  return r;
}

}  // namespace jpeg2000
