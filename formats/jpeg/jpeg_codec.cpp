// JPEG reader and writer: the codec's four hooks bound to the host, and the
// handler slots.
#include <cstring>
#include <new>
#include <optional>

#include "jpeg/jpeg.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "properties/properties.h"
#include "registry/format_support.h"

namespace jpeg {
namespace {

constexpr uint32_t kCompressionJpeg = 7;
constexpr uint32_t kMaxDimension = 65500;  // the largest side a JPEG frame can hold here

static_assert(sizeof(JpegCodec) <= kContextBytes);

JpegCodec* CodecOf(void* context) { return ContextAs<JpegCodec>(context, kContextBytes); }

bool IsGreyType(uint32_t t) { return t == ITYPE_GRAY8 || t == ITYPE_GRAY12; }
bool IsColourType(uint32_t t) { return t == ITYPE_RGB8 || t == ITYPE_RGB12; }

constexpr uint32_t kMarkerCom = 0xFE;
constexpr uint32_t kMarkerApp1 = 0xE1;
constexpr uint32_t kMarkerApp2 = 0xE2;
constexpr uint8_t kExifTag[6] = {'E', 'x', 'i', 'f', 0, 0};
constexpr uint8_t kIccTag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
constexpr uint32_t kIccSequence = sizeof(kIccTag);  // the chunk's number, from 1
constexpr uint32_t kIccCount = kIccSequence + 1;    // the number of chunks
constexpr uint32_t kIccHeader = kIccCount + 1;      // the tag, sequence number and count
// Profile bytes per APP2 segment written, and the most chunks a profile has
// (their count is a byte).
constexpr uint32_t kIccChunk = JPEG_MAX_SEGMENT_BYTES - kIccHeader;
constexpr uint32_t kMaxIccChunks = 255;
constexpr uint64_t kMaxBlock = 16u << 20;  // larger profiles and Exif blocks are passed over

bool HasTag(const JPEG_Core::Segment& s, const uint8_t* tag, uint32_t n) {
  return s.size >= n && std::memcmp(s.data, tag, n) == 0;
}

bool IsTiffStart(const uint8_t* p, uint64_t n) {
  if (n < 8) return false;
  return (p[0] == 'I' && p[1] == 'I' && p[2] == 42 && p[3] == 0) ||
         (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && p[3] == 42);
}

// The ICC profile of the APP2 chunks: every sequence number 1..count once,
// all chunks agreeing on count, joined in sequence order. False (no profile)
// for anything else.
bool JoinIcc(const JPEG_Core::Segment* segs, uint32_t n, PropertyList* props) {
  const JPEG_Core::Segment* chunk[kMaxIccChunks + 1] = {};
  uint32_t count = 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const JPEG_Core::Segment& s = segs[i];
    if (s.marker != kMarkerApp2 || !HasTag(s, kIccTag, sizeof(kIccTag))) continue;
    if (s.size < kIccHeader) return false;
    uint32_t seq = s.data[kIccSequence], cnt = s.data[kIccCount];
    if (cnt == 0 || seq == 0 || seq > cnt) return false;
    if (count != 0 && cnt != count) return false;
    count = cnt;
    if (chunk[seq]) return false;  // repeated
    chunk[seq] = &s;
    total += s.size - kIccHeader;
  }
  if (count == 0) return false;
  for (uint32_t k = 1; k <= count; ++k)
    if (!chunk[k]) return false;  // missing
  if (total == 0 || total > kMaxBlock) return false;
  MKBlock<uint8_t> joined;
  if (!joined.Allocate(total)) return false;
  uint64_t at = 0;
  for (uint32_t k = 1; k <= count; ++k) {
    uint32_t len = chunk[k]->size - kIccHeader;
    std::memcpy(joined.get() + at, chunk[k]->data + kIccHeader, len);
    at += len;
  }
  return SetBlobProperty(props, PROP_ICCP, joined.get(), total) != 0;
}

// The sink GetPageInfo sets: EXIF from the first Exif APP1, ICCP from the
// ICC_PROFILE APP2 chunks, TX09 from the first COM (its bytes as Latin-1).
void TakeSegments(JPEG_Core* core, const JPEG_Core::Segment* segs, uint32_t n) {
  auto* c = static_cast<JpegCodec*>(core);
  PropertyList* props = c->metaProps;
  if (!props) return;
  bool exif = false, comment = false;
  for (uint32_t i = 0; i < n; ++i) {
    const JPEG_Core::Segment& s = segs[i];
    if (!exif && s.marker == kMarkerApp1 && HasTag(s, kExifTag, sizeof(kExifTag)) &&
        IsTiffStart(s.data + sizeof(kExifTag), s.size - sizeof(kExifTag))) {
      exif = SetBlobProperty(props, PROP_EXIF, s.data + sizeof(kExifTag),
                             s.size - sizeof(kExifTag)) != 0;
    } else if (!comment && s.marker == kMarkerCom && s.size > 0) {
      MKBlock<wchar_t> wide;
      if (!wide.Allocate(s.size)) continue;
      for (uint32_t k = 0; k < s.size; ++k) wide[k] = wchar_t(s.data[k]);
      comment = SetWideStringProperty(props, PROP_TX09, wide.get(), int32_t(s.size)) != 0;
    }
  }
  JoinIcc(segs, n, props);
}

void FreeSegments(JpegCodec* c) {
  MKfree(c->segmentBytes);
  MKfree(c->segmentList);
  c->segmentBytes = nullptr;
  c->segmentList = nullptr;
  c->writeSegments = nullptr;
  c->writeSegmentCount = 0;
}

// The segments WritePage writes for the host's EXIF, ICCP and TX09, in
// that order; false when memory ran out. Blocks too large for the format
// (Exif beyond one segment, a profile beyond kMaxIccChunks chunks) are left
// out.
bool MakeSegments(JpegCodec* c, PropertyList* props) {
  FreeSegments(c);
  uint64_t exifSize = 0, iccSize = 0;
  const void* exif = GetBlobProperty(props, PROP_EXIF, &exifSize);
  const void* icc = GetBlobProperty(props, PROP_ICCP, &iccSize);
  if (!exif || exifSize == 0 || exifSize + sizeof(kExifTag) > JPEG_MAX_SEGMENT_BYTES)
    exif = nullptr, exifSize = 0;
  uint64_t chunks = icc ? (iccSize + kIccChunk - 1) / kIccChunk : 0;
  if (!icc || iccSize == 0 || chunks > kMaxIccChunks) icc = nullptr, iccSize = 0, chunks = 0;
  Property* text = FindProperty(props, PROP_TX09);
  std::optional<DString> comment;
  if (text && text->type == PT_STRING && text->value.text) comment.emplace(text->value.text);
  uint64_t commentSize = comment ? uint64_t(comment->GetLength()) : 0;
  if (commentSize > JPEG_MAX_SEGMENT_BYTES) commentSize = JPEG_MAX_SEGMENT_BYTES;
  uint32_t count = (exif ? 1 : 0) + uint32_t(chunks) + (commentSize ? 1 : 0);
  bool ok = true;
  if (count != 0) {
    uint64_t bytes =
        (exif ? exifSize + sizeof(kExifTag) : 0) + iccSize + chunks * kIccHeader + commentSize;
    c->segmentBytes = static_cast<uint8_t*>(MKallocI(bytes, MK_ZERO_FILL));
    c->segmentList = static_cast<JPEG_Core::Segment*>(
        MKallocI(uint64_t(count) * sizeof(JPEG_Core::Segment), MK_ZERO_FILL));
    ok = c->segmentBytes && c->segmentList;
  }
  if (ok && count != 0) {
    uint8_t* at = c->segmentBytes;
    uint32_t k = 0;
    if (exif) {
      std::memcpy(at, kExifTag, sizeof(kExifTag));
      std::memcpy(at + sizeof(kExifTag), exif, exifSize);
      c->segmentList[k++] = {kMarkerApp1, at, uint32_t(exifSize + sizeof(kExifTag))};
      at += exifSize + sizeof(kExifTag);
    }
    const auto* profile = static_cast<const uint8_t*>(icc);
    for (uint64_t i = 0; i < chunks; ++i) {
      uint64_t off = i * kIccChunk;
      uint32_t len = uint32_t(iccSize - off < kIccChunk ? iccSize - off : kIccChunk);
      std::memcpy(at, kIccTag, sizeof(kIccTag));
      at[kIccSequence] = uint8_t(i + 1);
      at[kIccCount] = uint8_t(chunks);
      std::memcpy(at + kIccHeader, profile + off, len);
      c->segmentList[k++] = {kMarkerApp2, at, len + kIccHeader};
      at += len + kIccHeader;
    }
    if (commentSize) {
      std::memcpy(at, comment->GetText(), commentSize);
      c->segmentList[k++] = {kMarkerCom, at, uint32_t(commentSize)};
    }
    c->writeSegments = c->segmentList;
    c->writeSegmentCount = k;
  }
  if (!ok) FreeSegments(c);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// The codec's hooks.

JpegCodec::~JpegCodec() {
  if (rowBuffer) MKfree(rowBuffer);
  rowBuffer = nullptr;
  FreeSegments(this);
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
  if (!stream) return DETECT_NOMATCH;
  if (IoFailed(stream->Seek(SEEK_FROM_START, 0))) return DETECT_NOMATCH;
  uint8_t b[3];
  if (IoFailed(stream->Read(b, 3))) return DETECT_NOMATCH;
  // The start-of-image marker and the 0xFF of the marker after it.
  return (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) ? DETECT_MATCH : DETECT_NOMATCH;
}

uint32_t CreateContext(uint32_t mode, void** outContext) {
  return CreateContextBlock<JpegCodec>(outContext, kNoContextIsSuccess, kContextBytes, mode);
}

uint32_t DestroyContext(void* context) { return DestroyContextBlock(CodecOf(context)); }

uint32_t OpenRead(void* context, DSIO* /*stream*/, uint32_t* outPageCount) {
  return OpenOnePage(CodecOf(context) != nullptr, outPageCount);
}

uint32_t GetPageInfo(void* context, uint32_t /*page*/, DSIO* stream, PageInfo* info) {
  JpegCodec* c = CodecOf(context);
  if (!c) return FMT_E_INVALIDARG;
  if (!stream || !info) return FMT_E_INVALIDARG;
  c->inStream = stream;
  uint32_t scratch = 0;
  c->metaProps = info->props;
  c->segmentSink = info->props ? TakeSegments : nullptr;
  int32_t r = c->ReadPageInfo(&scratch, &scratch, &scratch);
  c->segmentSink = nullptr;
  c->metaProps = nullptr;
  if (r < 0) return uint32_t(r);

  const bool colour = c->colour == JPEG_COLOUR;
  const bool eightBit = c->sampleBits == 8;
  uint32_t imageType;
  if (colour) {
    info->layout = LAYOUT_BGR24;
    imageType = eightBit ? ITYPE_RGB8 : ITYPE_RGB12;
  } else {
    info->layout = LAYOUT_GRAY8;
    imageType = eightBit ? ITYPE_GRAY8 : ITYPE_GRAY12;
  }
  FillBitmapHeader(&info->header, int32_t(c->imageWidth), int32_t(c->imageHeight),
                   LayoutBitsPerPixel(info->layout), colour ? 0 : 256);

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

  uint32_t r = c->Decode(1, JPEG_ALL_ROWS);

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
  if (!FirstPageGiven(stream, pages, sources)) return FMT_E_INVALIDARG;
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
  uint32_t quality = JPEG_DEFAULT_QUALITY;
  uint32_t q = GetIntProperty(props, PROP_JQLT, 0);
  if (q != 0) quality = q > 100 ? 100 : q;

  const uint32_t colour = IsGreyType(imageType) ? JPEG_GREY : JPEG_COLOUR;
  c->rowBytes = colour ? width * 3 : width;
  if (c->rowBuffer) MKfree(c->rowBuffer);
  c->rowBuffer = static_cast<uint8_t*>(MKallocI(uint64_t(c->rowBytes) + 3, MK_ZERO_FILL));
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
  if (!MakeSegments(c, props)) return FMT_E_OUTOFMEMORY;
  uint32_t r = c->Encode(colour, width, height, uint8_t(quality));
  FreeSegments(c);

  c->sources = nullptr;
  c->sourceContexts = nullptr;
  if (progress) progress->Finish();
  c->progress = nullptr;
  c->outStream = nullptr;
  return r;
}

}  // namespace jpeg
