// JBIG reading: header checks here, the coded data through the codec
// library's decoder, the decoded planes copied into the host's frame buffer.
#include <cstring>

#include "jbig/jbig.h"
#include "platform/byteorder.h"
#include "platform/platform.h"
#include "properties/properties.h"

namespace jbig {
namespace {

using byteorder::Be32;
using jbigcommon::kCompressionJbig;

constexpr uint32_t kInputBytes = 8192;

// Grey levels of n planes (n = 2 to 8): level v of 2^n - 1 scaled to 0..255,
// rounded, so that white is 255 whatever the plane count.
void GreyLevels(uint32_t n, uint8_t* levels) {
  const uint32_t top = (uint32_t(1) << n) - 1;
  for (uint32_t v = 0; v <= top; ++v) levels[v] = uint8_t((v * 255 + top / 2) / top);
}

// Parses the header into the context when that has not been done yet.
// Returns 0 or FMT_E_BADHEADER.
uint32_t EnsureHeader(JbigContext* c) {
  if (c->kind == kHeaderInvalid) c->kind = ParseHeader(c->stream, &c->lastResult, &c->bih);
  return c->kind == kHeaderValid ? 0u : uint32_t(FMT_E_BADHEADER);
}

// Status of a decode that did not end with a complete image and delivered
// no rows.
uint32_t DecodeFailure(int32_t code) {
  switch (code) {
    case DJBIG_NOMEM:
      return FMT_E_TOOLARGE;
    case DJBIG_UNSUPPORTED:
      return FMT_E_UNSUPPORTED;
    default:
      return FMT_E_CORRUPT;
  }
}

// Copies the first `rows` rows of the decoded planes into the frame buffer,
// clipped to the page the host made: a decoder that shrinks the height at
// the end (a NEWLEN marker) delivers fewer rows, and nothing is written
// beyond the page.
uint32_t CopyImage(JbigContext* c, PageInfo* target, DCallback* progress, uint8_t* const* planes,
                   uint32_t width, uint32_t rows) {
  DFrameBuffer* fb = target->frameBuffer;
  const DJBIGDecoder& dec = c->decoder;
  uint32_t w = width;
  uint32_t h = rows;
  const uint32_t rowBytes = (w + 7) / 8;
  const int32_t pageWidth = target->header.biWidth;
  // The host's height may be negative for a top-down page; its size is
  // taken in 64 bits, where even the most negative height has one.
  const int64_t pageHeight = target->header.biHeight < 0 ? -int64_t(target->header.biHeight)
                                                         : int64_t(target->header.biHeight);
  if (pageWidth <= 0 || pageHeight <= 0) return FMT_E_INVALIDARG;
  const bool mono = target->header.biBitCount == 1;
  // Never more bytes than a frame-buffer row holds.
  const uint64_t lineBytes = fb->GetLineByteWidth();
  if (w > uint32_t(pageWidth)) w = uint32_t(pageWidth);
  if (!mono && w > lineBytes) w = uint32_t(lineBytes);
  if (h > pageHeight) h = uint32_t(pageHeight);
  uint32_t copyBytes = (w + 7) / 8;
  if (copyBytes > lineBytes) copyBytes = uint32_t(lineBytes);
  const uint32_t planeCount = dec.GetPlanes();
  if (!planes || planeCount == 0) return FMT_E_CORRUPT;
  // Plane 0 holds the most significant bit of a grey level; beyond eight
  // planes the eight most significant ones are used.
  const uint32_t used = planeCount < 8 ? planeCount : 8;
  uint8_t levels[256];
  if (!mono) GreyLevels(used, levels);

  uint32_t status = 0;
  for (uint32_t y = 0; y < h; ++y) {
    DBitsData lock;
    std::memset(&lock, 0, sizeof(lock));
    int32_t lockStatus = 0;
    uint8_t* row = fb->LockRow(y, mono ? FB_ACCESS_WRITE : FB_ACCESS_READWRITE, &lock, &lockStatus);
    if (!row) {
      // A 1-bit page keeps the rows copied so far; a grey row that cannot
      // be locked reports why.
      status = mono ? 0 : (lockStatus ? uint32_t(lockStatus) : FMT_E_INVALIDARG);
      break;
    }
    if (mono) {
      std::memcpy(row, planes[0] + uint64_t(y) * rowBytes, copyBytes);
    } else {
      // The planes are Gray-coded, as the reference coder writes them by
      // default: each binary bit is the plane's bit XOR the binary bit above
      // it. The level is built up in the row, the most significant bit first.
      for (uint32_t x = 0; x < w; ++x) row[x] = 0;
      for (uint32_t j = 0; j < used; ++j) {
        const uint8_t* bits = planes[j] + uint64_t(y) * rowBytes;
        for (uint32_t x = 0; x < w; ++x) {
          const uint32_t bit = (bits[x >> 3] >> (7 - (x & 7))) & 1;
          row[x] = uint8_t(row[x] << 1 | (bit ^ (row[x] & 1)));
        }
      }
      for (uint32_t x = 0; x < w; ++x) row[x] = levels[row[x]];
    }
    fb->UnlockRow(&lock);
    if (progress && progress->Tick(1) == 0) return FMT_E_ABORTED;
  }
  return status;
}

}  // namespace

int32_t ParseHeader(DSIO* stream, uint64_t* lastResult, Bih* out) {
  uint8_t b[kBihBytes];
  int64_t r = stream->Read(b, kBihBytes);
  if (lastResult) *lastResult = uint64_t(r);
  if (r != int64_t(kBihBytes)) return kHeaderInvalid;
  Bih h;
  h.dl = b[0];
  h.d = b[1];
  h.p = b[2];
  h.reserved = b[3];
  h.xd = Be32(b + 4);
  h.yd = Be32(b + 8);
  h.l0 = Be32(b + 12);
  h.mx = b[16];
  h.my = b[17];
  h.order = b[18];
  h.options = b[19];
  if (h.d < h.dl || h.reserved != 0 || (h.order & 0xF0) != 0 || (h.options & 0x80) != 0 ||
      h.dl != 0 || h.p == 0)
    return kHeaderInvalid;
  // An unknown height (written when the end is marked later) is valid but
  // not read.
  if (h.yd == 0xFFFFFFFFu) return kHeaderUnsupported;
  if (h.xd == 0 || h.yd == 0 || h.l0 == 0 || h.mx > 127) return kHeaderInvalid;
  if (h.my > 0 || (h.d != h.dl && (h.order & 0x0C) != 0)) return kHeaderUnsupported;
  if (out) *out = h;
  return kHeaderValid;
}

uint32_t StripeCount(const Bih& bih) {
  // ceil(YD / 2^D) without overflow: D can exceed 31.
  uint32_t lowest =
      bih.d >= 32 ? 1 : uint32_t((uint64_t(bih.yd) + (uint64_t(1) << bih.d) - 1) >> bih.d);
  return lowest / bih.l0 + (lowest % bih.l0 != 0);
}

uint32_t Detect(DSIO* stream) {
  if (!stream) return DETECT_NOMATCH;
  switch (ParseHeader(stream, nullptr, nullptr)) {
    case kHeaderValid:
      return DETECT_MATCH;
    case kHeaderUnsupported:
      return DETECT_POSSIBLE;
    default:
      return DETECT_NOMATCH;
  }
}

uint32_t CreateContext(uint32_t mode, void** outContext) {
  return jbigcommon::NewContext<JbigContext>(mode, kHeaderInvalid, sizeof(JbigContext), outContext);
}

uint32_t DestroyContext(void* context) {
  return jbigcommon::DeleteContext<JbigContext>(context, kContextCheckBytes);
}

uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount) {
  auto* c = jbigcommon::BeginOpen<JbigContext>(context, kContextCheckBytes, stream, outPageCount);
  if (!c) return FMT_E_INVALIDARG;
  if (uint32_t status = EnsureHeader(c)) return status;
  *outPageCount = 1;
  return 0;
}

uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info) {
  auto* c = jbigcommon::Enter<JbigContext>(context, kContextCheckBytes, stream, nullptr);
  if (!c || !stream || !info) return FMT_E_INVALIDARG;
  if (uint32_t status = EnsureHeader(c)) return status;
  if (page != 0) return FMT_E_BADPAGE;
  const Bih& b = c->bih;
  BitmapInfoHeader& h = info->header;
  // YD is at most 0xFFFFFFFE and XD any 32-bit value: both are reported
  // as the header gives them; the host refuses what it cannot hold.
  h.biWidth = int32_t(b.xd);
  h.biHeight = int32_t(b.yd);
  uint32_t imageType;
  if (b.p == 1) {
    info->layout = LAYOUT_MONO1;
    h.biBitCount = 1;
    h.biClrUsed = 2;
    jbigcommon::SetTwoGreys(info->palette, 0xFF, 0);  // 0 is white
    imageType = ITYPE_MONO;
  } else {
    info->layout = LAYOUT_GRAY8;
    h.biBitCount = 8;
    h.biClrUsed = uint32_t(1) << (b.p % 32);
    imageType = ITYPE_GRAY8;
  }
  if (PropertyList* props = info->props) {
    SetIntProperty(props, PROP_ITYP, imageType);
    SetIntProperty(props, PROP_FMT, FMTID_JBIG);
    SetIntProperty(props, PROP_COMP, kCompressionJbig);
    SetIntProperty(props, PROP_BPP, b.p);
    SetIntProperty(props, PROP_LAYE, uint32_t(b.d - b.dl) + 1);
    SetIntProperty(props, PROP_STRP, StripeCount(b) > 1 ? 1 : 0);
  }
  return 0;
}

uint32_t ReadPage(void* context, uint32_t page, DSIO* stream, PageInfo* target,
                  ImageOpList* /*ops*/, DCallback* progress) {
  auto* c = jbigcommon::Enter<JbigContext>(context, kContextCheckBytes, stream, progress);
  if (!c) return FMT_E_INVALIDARG;
  if (page != 0) return FMT_E_BADPAGE;
  if (!stream || !target || !target->frameBuffer) return FMT_E_INVALIDARG;
  int64_t r = jbigcommon::SeekToData(c);
  if (IoFailed(r)) return IoStatus(r);
  // The coded data passes through a buffer on the stack: a heap block of
  // this size, zeroed, cost more than the whole decode of a small page.
  uint8_t buffer[kInputBytes];
  c->decoder.Reset();
  if (progress) {
    const int64_t size = stream->GetDataSize();
    progress->Start(uint32_t(target->header.biHeight) + uint32_t(size),
                    uint32_t(target->header.biWidth), uint32_t(target->header.biHeight));
  }

  uint32_t result = 0;
  uint32_t readFailure = 0;
  int32_t code = DJBIG_AGAIN;
  bool aborted = false;
  while (!aborted && (code == DJBIG_AGAIN || code == DJBIG_OK_INTR)) {
    r = jbigcommon::ReadSome(stream, buffer, kInputBytes);
    c->lastResult = uint64_t(r);
    if (IoFailed(r) && IoStatus(r) != IO_E_ENDOFDATA) readFailure = IoStatus(r);
    if (IoFailed(r) || IoCount(r) == 0) break;
    uint32_t left = IoCount(r);
    uint8_t* p = buffer;
    while (left > 0 && (code == DJBIG_AGAIN || code == DJBIG_OK_INTR)) {
      uint32_t consumed = 0;
      code = c->decoder.Decode_in(p, left, &consumed);
      if (consumed > left) consumed = left;
      if (progress && progress->Tick(consumed) == 0) {
        result = FMT_E_ABORTED;
        aborted = true;
        break;
      }
      // A decoder that needs more yet took nothing would loop forever.
      if (consumed == 0 && code != DJBIG_OK) {
        if (code == DJBIG_AGAIN || code == DJBIG_OK_INTR) code = DJBIG_INVALID;
        break;
      }
      p += consumed;
      left -= consumed;
    }
  }
  if (!aborted) {
    const bool incomplete = code == DJBIG_AGAIN || code == DJBIG_OK_INTR;
    if (code == DJBIG_OK) {
      result = CopyImage(c, target, progress, c->decoder.GetImage(), c->decoder.GetWidth(),
                         c->decoder.GetHeight());
    } else if (readFailure && incomplete) {
      result = readFailure;  // the stream failed before the image was complete
    } else if (incomplete && c->decoder.GetDecodedRows() > 0) {
      // The data ends early: the rows decoded before the cut are delivered,
      // the rest of the page stays as the host made it.
      uint8_t* plane = c->decoder.GetPartialImage();
      result = CopyImage(c, target, progress, &plane, c->bih.xd, c->decoder.GetDecodedRows());
      if (!StatusFailed(result)) result = FMT_W_TRUNCATED;
    } else {
      result = DecodeFailure(code);
    }
  }
  // The decoded planes are in the frame buffer now: the decoder's copy of
  // the page is let go at once, not held until the context is destroyed
  // (hosts write the page out before that).
  c->decoder.Reset();
  if (progress) progress->Finish();
  return result;
}

}  // namespace jbig
