// JBIG2 reading: the identification checked here, the whole file pumped into
// the codec library's decoder (which counts the pages without decoding
// them), each page decoded in turn and copied into the host's frame buffer
// with the bits inverted (1 = black in the decoder, 0 = black in the frame
// buffer).
#include <cstdint>
#include <cstring>
#include <new>

#include "jbig/jbig2.h"
#include "platform/platform.h"
#include "properties/properties.h"

namespace jbig2 {
namespace {

constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint32_t kInputBytes = 16384;
constexpr uint32_t kFirstRead = 13;  // identification, flags and page count
constexpr uint32_t kCompressionJbig = 9;

bool BadContext(void* context) { return !context || IsBadReadPtr(context, kContextBytes); }

// Reads up to n bytes; at the end of the data, reads exactly what is left.
int64_t ReadSome(DSIO* stream, uint8_t* buffer, uint32_t n) {
  int64_t r = stream->Read(buffer, n);
  if (IoFailed(r) && IoStatus(r) == IO_E_ENDOFDATA && IoCount(r) != 0)
    r = stream->Read(buffer, IoCount(r));
  return r;
}

// Pumps the file from dataStart into a new decoder. 0 or a failure status.
uint32_t LoadFile(Jbig2Context* c) {
  DSIO* s = c->stream;
  int64_t r = s->Seek(0, c->dataStart);
  c->lastResult = uint64_t(r);
  if (IoFailed(r)) return IoStatus(r);
  auto* buffer = static_cast<uint8_t*>(MKallocI(kInputBytes, 255));
  if (!buffer) return FMT_E_OUTOFMEMORY;
  void* block = MKallocI(sizeof(DJbig2Codec), 255);
  if (!block) {
    MKfree(buffer);
    return FMT_E_OUTOFMEMORY;
  }
  c->decoder = new (block) DJbig2Codec();
  c->decoder->InitDecoder(DJBIG2_FILE, nullptr, nullptr, nullptr, 0);
  uint32_t want = kFirstRead;
  uint32_t status = 0;
  for (;;) {
    r = ReadSome(s, buffer, want);
    c->lastResult = uint64_t(r);
    if (IoFailed(r) && IoStatus(r) != IO_E_ENDOFDATA) {
      status = IoStatus(r);
      break;
    }
    const uint32_t n = IoFailed(r) ? 0 : IoCount(r);
    if (n == 0) break;
    if (c->decoder->PumpData(buffer, n) != 0) break;
    want = kInputBytes;
  }
  MKfree(buffer);
  if (status) return status;
  return c->decoder->PreDecode() != 0 ? uint32_t(FMT_E_CORRUPT) : 0u;
}

uint32_t EnsureLoaded(Jbig2Context* c) { return c->decoder ? 0u : LoadFile(c); }

// Decoded rows into the host's frame buffer, each byte inverted (1 = black
// in the decoder, 0 = black in the frame buffer), clipped to the page the
// host made. The first row that cannot be locked stops the copy.
struct RowCopy {
  DFrameBuffer* fb = nullptr;
  uint32_t height = 0;    // rows the host's page has
  uint64_t rowBytes = 0;  // bytes a frame-buffer row takes of the page
  int32_t lockStatus = 0;
  bool stopped = false;

  static void Row(void* context, uint32_t y, const uint8_t* bits, uint32_t bytes) {
    auto* c = static_cast<RowCopy*>(context);
    if (c->stopped || y >= c->height) return;
    DBitsData lock;
    std::memset(&lock, 0, sizeof(lock));
    uint8_t* row = c->fb->LockRow(y, FB_ACCESS_WRITE, &lock, &c->lockStatus);
    if (!row) {
      c->stopped = true;
      return;
    }
    const uint64_t n = bytes < c->rowBytes ? bytes : c->rowBytes;
    for (uint64_t x = 0; x < n; ++x) row[x] = uint8_t(~bits[x]);
    c->fb->UnlockRow(&lock);
  }
};

}  // namespace

uint32_t Detect(DSIO* stream) {
  if (!stream) return DETECT_NOMATCH;
  uint8_t b[9];
  const int64_t r = stream->Read(b, sizeof(b));
  if (r != int64_t(sizeof(b)) || std::memcmp(b, kFileId, sizeof(kFileId)) != 0)
    return DETECT_NOMATCH;
  return DETECT_MATCH;
}

uint32_t CreateContext(uint32_t mode, void** outContext) {
  if (!outContext) return FMT_E_INVALIDARG;
  void* block = MKallocI(kContextBytes, 255);
  Jbig2Context* c = nullptr;
  if (block) {
    std::memset(block, 0, kContextBytes);
    c = new (block) Jbig2Context{};
    c->mode = mode;
    c->kind = kHeaderUnread;
  }
  *outContext = c;
  return 0;
}

uint32_t DestroyContext(void* context) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  auto* c = static_cast<Jbig2Context*>(context);
  if (c->decoder) {
    c->decoder->~DJbig2Codec();
    MKfree(c->decoder);
  }
  MKfree(c);
  return 0;
}

uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream || !outPageCount) return FMT_E_INVALIDARG;
  auto* c = static_cast<Jbig2Context*>(context);
  c->stream = stream;
  c->progress = nullptr;
  *outPageCount = 0;
  c->dataStart = stream->GetCurPos();
  if (c->kind == kHeaderUnread) {
    uint8_t b[9];
    const int64_t r = stream->Read(b, sizeof(b));
    c->lastResult = uint64_t(r);
    if (r != int64_t(sizeof(b)) || std::memcmp(b, kFileId, sizeof(kFileId)) != 0)
      return FMT_E_BADHEADER;
    std::memcpy(c->header, b, sizeof(b));
    c->kind = kHeaderValid;
  }
  const uint32_t status = EnsureLoaded(c);
  if (c->decoder) *outPageCount = c->decoder->GetPagesCount();
  return status;
}

uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  auto* c = static_cast<Jbig2Context*>(context);
  c->stream = stream;
  c->progress = nullptr;
  if (!info) return FMT_E_INVALIDARG;
  if (!c->decoder) {
    if (!stream) return FMT_E_INVALIDARG;
    if (uint32_t status = LoadFile(c)) return status;
  }
  DJbig2Codec* d = c->decoder;
  if (page >= d->GetPagesCount()) return FMT_E_BADPAGE;
  uint32_t w = 0, h = 0, xres = 0, yres = 0;
  // A page too large for the decoder is refused on its own; the other
  // pages of the file stay readable.
  const int32_t r = d->GetPageInfo(page, &w, &h, &xres, &yres);
  if (r == DJbig2Codec::kTooLarge) return FMT_E_TOOLARGE;
  if (r < 0) return FMT_E_BADPAGE;
  // Sizes beyond what the page record holds cannot be described.
  if (w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return FMT_E_BADPAGE;
  info->layout = LAYOUT_MONO1;
  info->header.biWidth = int32_t(w);
  info->header.biHeight = int32_t(h);
  info->header.biBitCount = 1;
  info->header.biClrUsed = 2;
  info->palette[0].blue = info->palette[0].green = info->palette[0].red = 0;
  info->palette[1].blue = info->palette[1].green = info->palette[1].red = 0xFF;
  if (PropertyList* props = info->props) {
    SetIntProperty(props, PROP_BPP, 1);
    SetIntProperty(props, PROP_FMT, FMTID_JBG2);
    SetIntProperty(props, PROP_GRAY, 1);
    SetIntProperty(props, PROP_COMP, kCompressionJbig);
    SetIntProperty(props, PROP_DPIX, xres);
    SetIntProperty(props, PROP_DPIY, yres);
  }
  return 0;
}

uint32_t ReadPages(void* context, uint32_t count, DSIO* stream, PageInfo** targets,
                   void* /*ignored*/, DCallback* progress) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  auto* c = static_cast<Jbig2Context*>(context);
  c->stream = stream;
  c->progress = progress;
  // Without OpenRead there is no file to decode.
  if (!c->decoder) return FMT_E_CORRUPT;
  if (count && !targets) return FMT_E_INVALIDARG;
  DJbig2Codec* d = c->decoder;
  const uint32_t pages = d->GetPagesCount();
  if (pages == 0) return FMT_E_CORRUPT;

  uint32_t status = FMT_E_CORRUPT;
  bool anyGood = false;
  for (uint32_t i = 0; i < pages && i < count; ++i) {
    // A page the host has no frame for (one it could not describe) is not
    // decoded.
    PageInfo* target = targets[i];
    if (!target || !target->frameBuffer) continue;
    // The rows go from the decoder's image straight into the frame buffer,
    // the bits inverted, no more than the host's page holds: no copy of
    // the page in between.
    RowCopy copy;
    copy.fb = target->frameBuffer;
    const int32_t tw = target->header.biWidth;
    const int32_t th =
        target->header.biHeight < 0 ? -target->header.biHeight : target->header.biHeight;
    copy.height = th > 0 ? uint32_t(th) : 0;
    copy.rowBytes = tw > 0 ? (uint64_t(tw) + 7) / 8 : UINT64_MAX;
    const uint64_t lineBytes = copy.fb->GetLineByteWidth();
    if (copy.rowBytes > lineBytes) copy.rowBytes = lineBytes;
    if (d->DecodePageRows(i, &RowCopy::Row, &copy) != 0) continue;
    if (copy.lockStatus < 0)
      status = uint32_t(copy.lockStatus);
    else
      anyGood = true;
  }
  if (!anyGood) return status;
  // The file ends early: the pages before the cut are whole, the page that
  // was cut holds what its complete segments draw.
  return d->IsTruncated() ? uint32_t(FMT_W_TRUNCATED) : 0u;
}

}  // namespace jbig2
