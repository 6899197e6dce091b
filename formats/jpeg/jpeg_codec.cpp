// JPEG reader and writer: the codec's four hooks bound to the host, and the
// handler slots.
#include <cstring>
#include <new>

#include "jpeg/jpeg.h"
#include "platform/platform.h"
#include "properties/properties.h"

namespace jpeg {
namespace {

constexpr uint32_t kCompressionJpeg = 7;
constexpr uint32_t kDefaultQuality = 75;
constexpr uint32_t kMaxDimension = 65500;  // the largest side a JPEG frame can hold here

static_assert(sizeof(JpegCodec) <= kContextBytes);

JpegCodec* CodecOf(void* context) {
  if (!context || IsBadReadPtr(context, kContextBytes)) return nullptr;
  return static_cast<JpegCodec*>(context);
}

bool IsGreyType(uint32_t t) { return t == ITYPE_GRAY8 || t == ITYPE_GRAY12; }
bool IsColourType(uint32_t t) { return t == ITYPE_RGB8 || t == ITYPE_RGB12; }

}  // namespace

// ---------------------------------------------------------------------------
// The codec's hooks.

JpegCodec::~JpegCodec() {
  if (rowBuffer) MKfree(rowBuffer);
  rowBuffer = nullptr;
}

int64_t JpegCodec::FlushOutput(const uint8_t* data, uint32_t count) {
  if (!outStream) return IoResult(0, count);
  return outStream->Write(data, count);
}

uint32_t JpegCodec::FillInput(uint8_t* buffer, uint32_t count) {
  if (!inStream || !buffer || count == 0) return 0;
  int64_t r = inStream->Read(buffer, count);
  if (!IoFailed(r)) return IoCount(r);
  if (IoStatus(r) != IO_E_ENDOFDATA || IoCount(r) == 0) return 0;
  uint32_t rest = IoCount(r) < count ? IoCount(r) : count;
  int64_t r2 = inStream->Read(buffer, rest);
  return IoFailed(r2) ? 0 : IoCount(r2);
}

// Makes lockedRow the frame-buffer row the next decoded byte goes to: row 0
// on the first call, the next row once the locked one is full (after a
// progress tick, which may stop the decoding). False when there is none:
// the rows are all stored, a lock failed or the decoding is stopped.
bool JpegCodec::LockNextRow() {
  DFrameBuffer* fb = target->frameBuffer;
  if (!lockedRow) {
    if (row != 0 || outPos != 0) return false;  // a lock failed: the rest is dropped
    int32_t st = 0;
    lockedRow = fb->LockRow(0, FB_ACCESS_WRITE, &rowRecord, &st);
    if (!lockedRow || st < 0) {
      lockedRow = nullptr;
      row = imageHeight;  // nothing more is stored
      return false;
    }
    return true;
  }
  if (outPos < outRowBytes) return true;
  // The row is full and more data follows.
  if (progress && progress->Tick(1) == 0) {
    AbortDecode(FMT_E_ABORTED);
    return false;
  }
  fb->UnlockRow(&rowRecord);
  ++row;
  lockedRow = nullptr;
  outPos = 0;
  if (row >= imageHeight) return false;
  int32_t st = 0;
  lockedRow = fb->LockRow(row, FB_ACCESS_WRITE, &rowRecord, &st);
  if (!lockedRow || st < 0) {
    lockedRow = nullptr;
    return false;
  }
  return true;
}

// A whole row of the frame buffer, when the decoder's rows are as wide as
// the buffer's: the decoder then writes the pixels there itself.
uint8_t* JpegCodec::ScanlineTarget(uint32_t count) {
  if (!target || !target->frameBuffer || count == 0 || count != outRowBytes) return nullptr;
  if (!LockNextRow() || outPos != 0) return nullptr;
  return lockedRow;
}

void JpegCodec::StoreScanlines(const uint8_t* data, uint32_t count) {
  if (!target || !target->frameBuffer) return;
  while (count > 0) {
    if (!LockNextRow()) return;
    uint32_t k = outRowBytes - outPos;
    if (k > count) k = count;
    // A row decoded in place (ScanlineTarget) is already there.
    if (data != lockedRow + outPos) std::memcpy(lockedRow + outPos, data, k);
    data += k;
    outPos += k;
    count -= k;
  }
}

void JpegCodec::FetchRow() {
  if (rowsFetched < imageHeight && sources && sources[0])
    sources[0](rowBuffer, sourceContexts ? sourceContexts[0] : nullptr);
  ++rowsFetched;
}

// The next source row in rowBuffer itself, when the encoder asks for whole
// rows: fetched only now (FetchScanlines fetches ahead), so that it stays
// as it is while the encoder reads it; the next call fetches the one after.
const uint8_t* JpegCodec::ScanlineSource(uint32_t count) {
  if (!rowBuffer || rowBytes == 0 || count != rowBytes) return nullptr;
  if (rowPos != 0 && rowPos != rowBytes) return nullptr;  // within a row
  if (progress) progress->Tick(1);                        // writing goes on regardless
  if (rowPos == rowBytes) FetchRow();
  rowPos = rowBytes;  // taken whole
  return rowBuffer;
}

void JpegCodec::FetchScanlines(uint8_t* buffer, uint32_t count) {
  if (progress) progress->Tick(1);  // writing goes on regardless
  if (count == 0 || !buffer) return;
  if (!rowBuffer || rowBytes == 0) {
    std::memset(buffer, 0, count);
    return;
  }
  if (rowPos >= rowBytes) {
    rowPos = rowBytes;
    FetchRow();
    rowPos = 0;
  }
  while (count > 0) {
    uint32_t k = rowBytes - rowPos;
    if (k > count) k = count;
    std::memcpy(buffer, rowBuffer + rowPos, k);
    buffer += k;
    rowPos += k;
    count -= k;
    if (rowPos == rowBytes) {
      rowPos = 0;
      FetchRow();
    }
  }
}

// ---------------------------------------------------------------------------
// Slots.

uint32_t Detect(DSIO* stream) {
  if (!stream) return 4;
  if (IoFailed(stream->Seek(0, 0))) return 4;
  uint8_t b[3];
  if (IoFailed(stream->Read(b, 3))) return 4;
  return (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) ? 1 : 4;
}

uint32_t CreateContext(uint32_t mode, void** outContext) {
  if (!outContext) return FMT_E_INVALIDARG;
  *outContext = nullptr;
  void* block = MKallocI(kContextBytes, 255);
  if (!block) return 0;
  *outContext = new (block) JpegCodec(mode);
  return 0;
}

uint32_t DestroyContext(void* context) {
  JpegCodec* c = CodecOf(context);
  if (!c) return FMT_E_INVALIDARG;
  static_cast<JPEG_Core*>(c)->~JPEG_Core();
  MKfree(context);
  return 0;
}

uint32_t OpenRead(void* context, DSIO* /*stream*/, uint32_t* outPageCount) {
  if (!CodecOf(context)) return FMT_E_INVALIDARG;
  if (outPageCount) *outPageCount = 1;
  return 0;
}

uint32_t GetPageInfo(void* context, uint32_t /*page*/, DSIO* stream, PageInfo* info) {
  JpegCodec* c = CodecOf(context);
  if (!c) return FMT_E_INVALIDARG;
  if (!stream || !info) return FMT_E_INVALIDARG;
  c->inStream = stream;
  uint32_t scratch = 0;
  int32_t r = c->ReadPageInfo(&scratch, &scratch, &scratch);
  if (r < 0) return uint32_t(r);

  const bool colour = c->colour == 1;
  const bool eightBit = c->sampleBits == 8;
  uint32_t imageType;
  BitmapInfoHeader& h = info->header;
  h.biWidth = int32_t(c->imageWidth);
  h.biHeight = int32_t(c->imageHeight);
  if (colour) {
    info->layout = LAYOUT_BGR24;
    h.biBitCount = 24;
    h.biClrUsed = 0;
    imageType = eightBit ? ITYPE_RGB8 : ITYPE_RGB12;
  } else {
    info->layout = LAYOUT_GRAY8;
    h.biBitCount = 8;
    h.biClrUsed = 256;
    imageType = eightBit ? ITYPE_GRAY8 : ITYPE_GRAY12;
  }
  h.biSize = 40;
  h.biPlanes = 1;
  h.biCompression = 0;
  h.biSizeImage = 0;
  h.biXPelsPerMeter = 0;
  h.biYPelsPerMeter = 0;

  PropertyList* props = info->props;
  SetIntProperty(props, PROP_FMT, FMTID_JPEG);
  SetIntProperty(props, PROP_ITYP, imageType);
  SetIntProperty(props, PROP_CHAN, colour ? 3 : 1);
  SetIntProperty(props, PROP_BPC, c->sampleBits);
  if (c->densityX > 1) {
    SetIntProperty(props, PROP_DPIX, c->densityX);
    SetIntProperty(props, PROP_DPIY, c->densityY);
  }
  SetIntProperty(props, PROP_COMP, kCompressionJpeg);
  SetIntProperty(props, PROP_JPDT, c->process);
  return 0;
}

uint32_t ReadPage(void* context, uint32_t /*page*/, DSIO* /*stream*/, PageInfo* target,
                  ImageOpList* /*ops*/, DCallback* progress) {
  JpegCodec* c = CodecOf(context);
  if (!c) return FMT_E_INVALIDARG;
  if (!target || !target->frameBuffer) return FMT_E_INVALIDARG;
  c->outStream = nullptr;
  c->progress = progress;
  if (progress) progress->Start(c->imageHeight, 1);

  c->lockedRow = nullptr;
  c->row = 0;
  c->outPos = 0;
  c->rowRecord = DBitsData{};
  c->target = target;
  // A frame-buffer row is never filled beyond the buffer's own row width.
  uint64_t outRow = uint64_t(target->header.biBitCount) * c->imageWidth / 8;
  uint64_t line = target->frameBuffer->GetLineByteWidth();
  c->outRowBytes = uint32_t(outRow < line ? outRow : line);

  uint32_t r = c->Decode(1, 0xFFFFFFFFu);

  if (c->lockedRow) target->frameBuffer->UnlockRow(&c->rowRecord);
  c->lockedRow = nullptr;
  c->target = nullptr;
  if (progress) progress->Finish();
  c->progress = nullptr;
  return r == CODEC_S_COMPLETE ? 0 : r;
}

uint32_t PrepareWrite(uint32_t pageCount, void* /*perPage*/, PageInfo** pages,
                      ImageOpList** /*ops*/, uint32_t* status) {
  if (pageCount == 0) return FMT_E_BADPAGE;
  if (!pages || !pages[0] || !status) return FMT_E_INVALIDARG;
  if (pageCount > 1) status[1] = IMG_W_EXTRAPAGES;
  PageInfo* page = pages[0];
  Property* type = FindProperty(page->props, PROP_ITYP);
  uint32_t imageType = type && type->type == PT_INT ? uint32_t(type->value.u) : 0;
  const bool grey = IsGreyType(imageType);
  Property* quality = FindProperty(page->props, PROP_JQLT);
  if ((!grey && !IsColourType(imageType)) || (quality && quality->type != PT_INT)) {
    status[0] = FMT_E_UNSUPPORTED;
    return FMT_E_UNSUPPORTED;
  }
  if (grey) {
    page->layout = LAYOUT_GRAY8;
    page->header.biBitCount = 8;
    page->header.biClrUsed = 256;
  } else {
    page->layout = LAYOUT_BGR24;
    page->header.biBitCount = 24;
  }
  status[0] = 0;
  return 0;
}

uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t /*pageCount*/, DCallback* progress) {
  JpegCodec* c = CodecOf(context);
  if (!c) return FMT_E_INVALIDARG;
  if (!stream || !pages || !pages[0] || !sources || !sources[0]) return FMT_E_INVALIDARG;
  c->outStream = stream;
  c->progress = progress;
  PageInfo* page = pages[0];
  PropertyList* props = page->props;

  Property* type = FindProperty(props, PROP_ITYP);
  if (!type || type->type != PT_INT) return FMT_E_BADPARAM;
  uint32_t imageType = uint32_t(type->value.u);
  if (imageType == ITYPE_GRAY8 || imageType == ITYPE_RGB8)
    c->writeBits = 8;
  else if (imageType == ITYPE_GRAY12 || imageType == ITYPE_RGB12)
    c->writeBits = 12;
  else
    return FMT_E_BADPARAM;

  Property* dpix = FindProperty(props, PROP_DPIX);
  Property* dpiy = FindProperty(props, PROP_DPIY);
  uint32_t dx = 1, dy = 1;
  if (dpix && dpix->type == PT_INT) dx = dy = uint32_t(dpix->value.u);
  if (dpiy && dpiy->type == PT_INT) {
    dy = uint32_t(dpiy->value.u);
    if (!(dpix && dpix->type == PT_INT)) dx = dy;
  }

  int32_t bw = page->header.biWidth, bh = page->header.biHeight;
  uint32_t width = bw > 0 ? uint32_t(bw) : 0, height = bh > 0 ? uint32_t(bh) : 0;
  if (width > kMaxDimension || height > kMaxDimension) return FMT_E_TOOLARGE;
  uint32_t quality = kDefaultQuality;
  uint32_t q = GetIntProperty(props, PROP_JQLT, 0);
  if (q != 0) quality = q > 100 ? 100 : q;

  const uint32_t colour = IsGreyType(imageType) ? 0 : 1;
  c->rowBytes = colour ? width * 3 : width;
  if (c->rowBuffer) MKfree(c->rowBuffer);
  c->rowBuffer = static_cast<uint8_t*>(MKallocI(uint64_t(c->rowBytes) + 3, 255));
  if (!c->rowBuffer) return FMT_E_OUTOFMEMORY;
  c->rowPos = c->rowBytes;
  c->sources = sources;
  c->sourceContexts = sourceContexts;
  c->rowsFetched = 0;

  if (progress) progress->Start(height, 1);
  c->colour = colour;
  c->imageWidth = width;
  c->imageHeight = height;
  c->densityX = dx;
  c->densityY = dy;
  uint32_t r = c->Encode(colour, width, height, uint8_t(quality));

  c->sources = nullptr;
  c->sourceContexts = nullptr;
  if (progress) progress->Finish();
  c->progress = nullptr;
  c->outStream = nullptr;
  return r;
}

}  // namespace jpeg
