// JBIG2 reading: the identification checked here, the whole file pumped into
// the codec library's decoder (which counts the pages without decoding
// them), each page decoded in turn and copied into the host's frame buffer
// with the bits inverted (1 = black in the decoder, 0 = black in the frame
// buffer).
#include <cstdint>
#include <cstring>
#include <new>

#include "jbig/jbig2.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "properties/properties.h"

namespace jbig2 {
namespace {

using jbigcommon::kCompressionJbig;

constexpr uint8_t kFileId[8] = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A};
static_assert(sizeof(kFileId) < kHeaderBytes);
constexpr uint32_t kInputBytes = 16384;
constexpr uint32_t kFirstRead = 13;  // identification, flags and page count

// Reads the identification and flags byte into b; true when they are there
// and the identification is this format's. The read's result in *result.
bool ReadIdentification(DSIO* stream, uint8_t (&b)[kHeaderBytes], int64_t* result) {
  *result = stream->Read(b, kHeaderBytes);
  return *result == int64_t(kHeaderBytes) && std::memcmp(b, kFileId, sizeof(kFileId)) == 0;
}

// Pumps the file from dataStart into a new decoder. 0 or a failure status.
uint32_t LoadFile(Jbig2Context* c) {
  DSIO* s = c->stream;
  int64_t r = jbigcommon::SeekToData(c);
  if (IoFailed(r)) return IoStatus(r);
  MKBlock<uint8_t> buffer;
  if (!buffer.Allocate(kInputBytes)) return FMT_E_OUTOFMEMORY;
  // The decoder is the context's from here on: DestroyContext releases it.
  void* block = MKallocI(sizeof(DJbig2Codec), MK_ZERO_FILL);
  if (!block) return FMT_E_OUTOFMEMORY;
  c->decoder = new (block) DJbig2Codec();
  c->decoder->InitDecoder(DJBIG2_FILE, nullptr, nullptr, nullptr, 0);
  uint32_t want = kFirstRead;
  uint32_t status = 0;
  for (;;) {
    r = jbigcommon::ReadSome(s, buffer.get(), want);
    c->lastResult = uint64_t(r);
    if (IoFailed(r) && IoStatus(r) != IO_E_ENDOFDATA) {
      status = IoStatus(r);
      break;
    }
    const uint32_t n = IoFailed(r) ? 0 : IoCount(r);
    if (n == 0) break;
    if (c->decoder->PumpData(buffer.get(), n) != 0) break;
    want = kInputBytes;
  }
  buffer.reset();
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
  uint8_t b[kHeaderBytes];
  int64_t r;
  return ReadIdentification(stream, b, &r) ? DETECT_MATCH : DETECT_NOMATCH;
}

uint32_t CreateContext(uint32_t mode, void** outContext) {
  return jbigcommon::NewContext<Jbig2Context>(mode, kHeaderUnread, kContextBytes, outContext);
}

uint32_t DestroyContext(void* context) {
  return jbigcommon::DeleteContext<Jbig2Context>(context, kContextBytes);
}

uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount) {
  auto* c = jbigcommon::BeginOpen<Jbig2Context>(context, kContextBytes, stream, outPageCount);
  if (!c) return FMT_E_INVALIDARG;
  if (c->kind == kHeaderUnread) {
    uint8_t b[kHeaderBytes];
    int64_t r;
    const bool ours = ReadIdentification(stream, b, &r);
    c->lastResult = uint64_t(r);
    if (!ours) return FMT_E_BADHEADER;
    std::memcpy(c->header, b, sizeof(b));
    c->kind = kHeaderValid;
  }
  const uint32_t status = EnsureLoaded(c);
  if (c->decoder) *outPageCount = c->decoder->GetPagesCount();
  return status;
}

uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info) {
  auto* c = jbigcommon::Enter<Jbig2Context>(context, kContextBytes, stream, nullptr);
  if (!c || !info) return FMT_E_INVALIDARG;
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
  jbigcommon::SetTwoGreys(info->palette, 0, 0xFF);  // 0 is black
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
  auto* c = jbigcommon::Enter<Jbig2Context>(context, kContextBytes, stream, progress);
  if (!c) return FMT_E_INVALIDARG;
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
    // A negative (top-down) height is taken in 64 bits, where even the
    // most negative one has a size.
    const int64_t th = target->header.biHeight < 0 ? -int64_t(target->header.biHeight)
                                                   : int64_t(target->header.biHeight);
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
