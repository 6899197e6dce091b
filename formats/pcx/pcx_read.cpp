// PCX reader: the header check, page description and scan-line decoding.
// The page routines work on a context that says where the PCX data lies in
// the stream, so the DCX container reads its pages with them.
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host_runtime/hostlib40.h"
#include "pcx/pcx.h"
#include "platform/bgr_pack.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "properties/properties.h"
#include "registry/format_support.h"

namespace pcx {
namespace {

// Input is read in blocks of up to this many bytes (no more than the page's
// data holds, so that a small file makes a small block).
constexpr uint32_t kInputBytes = 65536;

bool BadContext(void* context) { return !ContextWritable(context, kContextBytes); }

bool KnownDepth(uint32_t bits, uint32_t planes) {
  uint32_t total = bits * planes;
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8) return false;
  if (planes != 1 && planes != 3 && planes != 4) return false;
  return total == 1 || total == 2 || total == 3 || total == 4 || total == 8 || total == 24;
}

struct LayoutRow {
  uint32_t totalBits, layout, bitCount, clrUsed, imageType;
};
constexpr LayoutRow kLayouts[] = {
    {1, LAYOUT_MONO1, 1, 2, ITYPE_MONO},          {2, LAYOUT_INDEXED8, 8, 4, ITYPE_INDEXED2},
    {3, LAYOUT_INDEXED8, 8, 8, ITYPE_INDEXED3},   {4, LAYOUT_INDEXED8, 8, 16, ITYPE_INDEXED4},
    {8, LAYOUT_INDEXED8, 8, 256, ITYPE_INDEXED8}, {24, LAYOUT_BGR24, 24, 0, ITYPE_RGB8},
};

const LayoutRow* FindLayout(uint32_t totalBits) {
  for (const LayoutRow& r : kLayouts)
    if (r.totalBits == totalBits) return &r;
  return nullptr;
}

// Reads n bytes; on a premature end the bytes that remain are read and
// IO_E_ENDOFDATA is returned with their number in *got.
uint32_t ReadSome(DSIO* stream, uint8_t* buffer, uint32_t n, uint32_t* got) {
  *got = 0;
  int64_t r = stream->Read(buffer, n);
  if (!IoFailed(r)) {
    *got = n;
    return 0;
  }
  uint32_t s = IoStatus(r);
  if (s == IO_E_ENDOFDATA && IoCount(r) != 0 && IoCount(r) < n) {
    uint32_t rest = IoCount(r);
    int64_t r2 = stream->Read(buffer, rest);
    if (IoFailed(r2)) return IoStatus(r2);
    *got = rest;
  }
  return s;
}

// Scan-line input. The run state carries over from one plane line to the
// next and from row to row: a run may continue into the next line.
struct LineDecoder {
  DSIO* stream;
  uint64_t left;    // bytes of the page's data not read yet
  uint8_t* buffer;  // capacity bytes, in the same block after the decoder
  uint32_t capacity;
  uint32_t pos;
  uint32_t held;
  uint32_t runLeft;  // copies of runValue still to write
  uint8_t runValue;
  bool valuePending;  // a run header was read, its value byte not yet
  uint32_t pendingCount;
};

// A decoder whose input block holds up to kInputBytes, no more than the
// page's data; null when memory runs out. MKfree releases it.
LineDecoder* NewLineDecoder(DSIO* stream, uint64_t left) {
  const uint32_t capacity = left < kInputBytes ? uint32_t(left ? left : 1) : kInputBytes;
  auto* d = static_cast<LineDecoder*>(MKallocI(sizeof(LineDecoder) + capacity, MK_ZERO_FILL));
  if (!d) return nullptr;
  d->stream = stream;
  d->left = left;
  d->buffer = reinterpret_cast<uint8_t*>(d + 1);
  d->capacity = capacity;
  return d;
}

// Reads the next block of input, never past the end of the page's data
// (in a DCX file the next page may follow).
bool Refill(LineDecoder& d) {
  uint32_t got = 0;
  const uint32_t n = d.left < d.capacity ? uint32_t(d.left) : d.capacity;
  if (n) ReadSome(d.stream, d.buffer, n, &got);
  d.left -= got;
  d.pos = 0;
  d.held = got;
  return got != 0;
}

// The number of bytes at p, up to n, below kRunFlag: literal pixel bytes,
// the ones that are not run headers.
inline uint32_t LiteralBytes(const uint8_t* p, uint32_t n) {
  uint32_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: a byte is a header when its top two bits are
    // set, which v & (v << 1) shows in the byte's top bit.
    for (; k + 8 <= n; k += 8) {
      uint64_t v;
      std::memcpy(&v, p + k, 8);
      const uint64_t headers = v & (v << 1) & 0x8080808080808080ull;
      if (headers) return k + uint32_t(std::countr_zero(headers) >> 3);
    }
  }
  while (k < n && p[k] < kRunFlag) ++k;
  return k;
}

// Fills line with n decoded bytes; FMT_W_TRUNCATED when the data ends first.
uint32_t DecodeRleLine(LineDecoder& d, uint8_t* line, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    if (d.runLeft) {
      uint32_t k = n - done < d.runLeft ? n - done : d.runLeft;
      std::memset(line + done, d.runValue, k);
      done += k;
      d.runLeft -= k;
      continue;
    }
    if (d.pos == d.held && !Refill(d)) {
      // The rest of a cut line is blank, not what the line held before.
      std::memset(line + done, 0, n - done);
      return FMT_W_TRUNCATED;
    }
    if (d.valuePending) {
      d.valuePending = false;
      d.runValue = d.buffer[d.pos++];
      d.runLeft = d.pendingCount;
      continue;
    }
#if defined(__SSE2__)
    // While input and line have 32 bytes to spare: sixteen input bytes at a
    // time, their headers found at once (a byte whose top two bits are set),
    // then each literal span and run of them stored sixteen bytes at a time
    // (the bytes past a span or run are overwritten by what follows, and
    // stay inside the line). Walking the headers is work on a mask in a
    // register, not a load per header. A header's value byte is skipped
    // also when it looks like a header; a run longer than the line has room
    // for is left to the steps below.
    bool leave = false;
    uint32_t pos = d.pos;  // in a register while the loop runs
    const uint32_t held = d.held;
    while (!leave && held - pos >= 32 && n - done >= 32) {
      const uint8_t* in = d.buffer + pos;
      const __m128i top = _mm_set1_epi8(char(kRunFlag));
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      const uint32_t headers =
          uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v, top), top)));
      uint32_t at = 0;  // next byte of the sixteen to take
      while (at < 16) {
        const uint32_t ahead = headers >> at;
        const uint32_t h = ahead ? at + uint32_t(std::countr_zero(ahead)) : 16;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(line + done),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)));
        done += h - at;
        at = h;
        if (h == 16) break;
        const uint32_t count = in[h] & kRunCountMask;
        const uint8_t value = in[h + 1];
        if (count > n - done) {
          leave = true;  // the run goes on into the next line
          break;
        }
        if (count <= 16)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(line + done), _mm_set1_epi8(char(value)));
        else
          std::memset(line + done, value, count);
        done += count;
        at = h + 2;
        if (n - done < 32) {
          leave = true;
          break;
        }
      }
      pos += at;
    }
    d.pos = pos;
    if (done == n) break;
#endif
    if constexpr (std::endian::native == std::endian::little) {
      // While input and line have sixteen bytes to spare, the short literal
      // spans and runs of palette images are stored eight bytes at a time:
      // bytes past a span or run are overwritten by what follows, and stay
      // inside the line.
      while (done + 16 <= n && d.held - d.pos >= 16) {
        // The literal bytes before the first header of the next eight (all
        // eight when there is none), then that header's run: both stored
        // without a branch on whether there is one, a run of none past the
        // literals when there is not.
        const uint8_t* in = d.buffer + d.pos;
        uint64_t v;
        std::memcpy(&v, in, 8);
        const uint64_t headers = v & (v << 1) & 0x8080808080808080ull;
        const uint32_t k = uint32_t(std::countr_zero(headers)) >> 3;  // 0..8
        const uint32_t run = k < 8 ? 1u : 0u;
        const uint32_t count = (in[k] & uint32_t(kRunCountMask)) & (0u - run);
        const uint8_t value = in[k + 1];
        std::memcpy(line + done, &v, 8);
        const uint64_t fill = value * 0x0101010101010101ull;
        std::memcpy(line + done + k, &fill, 8);
        d.pos += k + 2 * run;
        done += k;
        if (count > 8) [[unlikely]] {
          if (count > n - done) {
            // The run goes on into the next line.
            std::memset(line + done, value, n - done);
            d.runValue = value;
            d.runLeft = count - (n - done);
            done = n;
            break;
          }
          std::memset(line + done, value, count);
        }
        done += count;
      }
      if (done == n) break;
    }
    // The literal bytes up to the next header, the end of the line or the
    // end of the input held, copied at once.
    const uint32_t avail = d.held - d.pos < n - done ? d.held - d.pos : n - done;
    const uint32_t k = LiteralBytes(d.buffer + d.pos, avail);
    std::memcpy(line + done, d.buffer + d.pos, k);
    done += k;
    d.pos += k;
    if (k == avail) continue;
    // A run header; its value follows, also in the next block.
    d.pendingCount = d.buffer[d.pos++] & kRunCountMask;
    if (d.pos < d.held) {
      d.runValue = d.buffer[d.pos++];
      d.runLeft = d.pendingCount;
    } else {
      d.valuePending = true;
    }
  }
  return 0;
}

// A raw line; the end of the page's data counts as the end of the data.
uint32_t DecodeRawLine(DSIO* stream, uint8_t* line, uint32_t n, uint64_t* left) {
  uint32_t got = 0;
  uint32_t s = 0;
  if (*left < n) {
    const uint32_t rest = uint32_t(*left);
    s = rest ? ReadSome(stream, line, rest, &got) : 0;
    if (!s) s = IO_E_ENDOFDATA;
  } else {
    s = ReadSome(stream, line, n, &got);
  }
  *left -= got;
  if (got < n) std::memset(line + got, 0, n - got);
  return s;
}

// Blue, green, red pixels from red, green and blue lines of n bytes.
void InterleaveBgr(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint32_t n, uint8_t* out) {
  uint32_t i = 0;
#if defined(__SSE2__)
  // Sixteen pixels at a time, two pixels stored eight bytes at a time, the
  // last two bytes of each store overwritten by the next; the last group
  // keeps two pixels after it, so no store passes the row's end.
  for (; i + 18 <= n; i += 16) {
    const __m128i bb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const __m128i gg = _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + i));
    const __m128i rr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
    rs_pack::StoreBgr16(bb, gg, rr, out + 3 * uint64_t(i));
  }
#endif
  for (; i < n; ++i) {
    out[3 * uint64_t(i)] = b[i];
    out[3 * uint64_t(i) + 1] = g[i];
    out[3 * uint64_t(i) + 2] = r[i];
  }
}

// Reads one byte; false on any failure.
bool ReadByte(DSIO* stream, uint8_t* b) { return !IoFailed(stream->Read(b, 1)); }

// The 256-colour palette behind the image data, or 769 bytes before the end
// of the page's data.
uint32_t LoadPalette(const Context* c, DSIO* stream, const LineDecoder* d, PageInfo* target) {
  if (d && d->held > d->pos) {
    int64_t r = stream->Seek(SEEK_FROM_CURRENT, -int64_t(d->held - d->pos));
    if (IoFailed(r)) return FMT_W_TRUNCATED;
  }
  uint8_t marker = 0;
  if (!ReadByte(stream, &marker)) return FMT_W_TRUNCATED;
  const uint64_t end = c->offset + c->size;
  if (marker != kPaletteMarker8 && marker != kPaletteMarker6) {
    if (c->size < kPaletteBlockBytes || end - kPaletteBlockBytes <= c->offset + kHeaderBytes)
      return 0;
    int64_t r = stream->Seek(SEEK_FROM_START, int64_t(end - kPaletteBlockBytes));
    if (IoFailed(r) || !ReadByte(stream, &marker)) return FMT_W_TRUNCATED;
    if (marker != kPaletteMarker8 && marker != kPaletteMarker6) return 0;
  }
  int64_t here = stream->GetCurPos();
  if (IoFailed(here) || uint64_t(here) >= end) return FMT_W_TRUNCATED;
  uint32_t status = 0;
  uint32_t entries = target->header.biClrUsed > 256 ? 256 : target->header.biClrUsed;
  uint64_t n = uint64_t(entries) * 3;
  if (n > end - uint64_t(here)) {
    n = end - uint64_t(here);
    status = FMT_W_TRUNCATED;
  }
  uint8_t rgb[768];
  int64_t r = stream->Read(rgb, n);
  if (IoFailed(r)) return IoStatus(r);
  for (uint32_t i = 0; i < n / 3; ++i) {
    uint8_t red = rgb[3 * i], green = rgb[3 * i + 1], blue = rgb[3 * i + 2];
    if (marker == kPaletteMarker6) {
      red = uint8_t((red << 2) | (red >> 4));
      green = uint8_t((green << 2) | (green >> 4));
      blue = uint8_t((blue << 2) | (blue >> 4));
    }
    target->palette[i].blue = blue;
    target->palette[i].green = green;
    target->palette[i].red = red;
  }
  return status;
}

}  // namespace

uint32_t CheckHeader(DSIO* stream, uint64_t offset, int64_t size) {
  if (size < 0) size = stream->GetDataSize();
  if (size <= int64_t(kHeaderBytes)) return DETECT_NOMATCH;
  uint8_t h[kHeaderBytes];
  int64_t r = stream->RandomRead(h, kHeaderBytes, SEEK_FROM_START, int64_t(offset));
  if (IoFailed(r)) return IoStatus(r);
  if (h[kManufacturerAt] != kManufacturer || h[kEncoding] > kEncodingRle) return DETECT_NOMATCH;
  if (U16(h + kXMin) > U16(h + kXMax) || U16(h + kYMin) > U16(h + kYMax)) return DETECT_NOMATCH;
  return KnownDepth(h[kBitsPerPixel], h[kPlanes]) ? DETECT_MATCH : DETECT_NOMATCH;
}

uint32_t PageInfoAt(Context* c, DSIO* stream, PageInfo* info, uint32_t formatCode) {
  uint8_t h[kHeaderBytes];
  int64_t r = stream->RandomRead(h, kHeaderBytes, SEEK_FROM_START, int64_t(c->offset));
  if (IoFailed(r)) return IoStatus(r);
  c->planes = h[kPlanes];
  c->rle = h[kEncoding] != kEncodingRaw;
  c->bytesPerLine = U16(h + kBytesPerLine);
  c->bitsPerPixel = h[kBitsPerPixel];
  c->totalBits = c->planes * c->bitsPerPixel;
  info->header.biClrUsed = 0;
  const LayoutRow* row =
      KnownDepth(c->bitsPerPixel, c->planes) ? FindLayout(c->totalBits) : nullptr;
  const uint32_t xmin = U16(h + kXMin), ymin = U16(h + kYMin);
  const uint32_t xmax = U16(h + kXMax), ymax = U16(h + kYMax);
  // An origin past the far edge would make a negative size.
  if (!row || xmin > xmax || ymin > ymax) {
    c->totalBits = 0;
    return FMT_E_CORRUPT;
  }
  info->layout = row->layout;
  info->header.biBitCount = uint16_t(row->bitCount);
  info->header.biClrUsed = row->clrUsed;
  if (row->totalBits == 1) {
    info->palette[0].blue = info->palette[0].green = info->palette[0].red = 0;
    info->palette[1].blue = info->palette[1].green = info->palette[1].red = 255;
  } else if (row->layout == LAYOUT_INDEXED8) {
    uint32_t n = row->clrUsed < 16 ? row->clrUsed : 16;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = h + kHeaderPalette + 3 * i;
      info->palette[i].red = e[0];
      info->palette[i].green = e[1];
      info->palette[i].blue = e[2];
    }
  }
  info->header.biWidth = int32_t(xmax - xmin + 1);
  info->header.biHeight = int32_t(ymax - ymin + 1);
  SetIntProperty(info->props, PROP_XORG, xmin);
  SetIntProperty(info->props, PROP_YORG, ymin);
  SetIntProperty(info->props, PROP_VER, h[kVersion]);
  SetIntProperty(info->props, PROP_DPIX, U16(h + kHDpi));
  SetIntProperty(info->props, PROP_DPIY, U16(h + kVDpi));
  SetIntProperty(info->props, PROP_COMP, kCompRle);
  SetIntProperty(info->props, PROP_FMT, formatCode);
  SetIntProperty(info->props, PROP_BPP, c->totalBits);
  SetIntProperty(info->props, PROP_ITYP, row->imageType);
  return 0;
}

uint32_t ReadPageAt(const Context* c, DSIO* stream, PageInfo* target, DCallback* progress) {
  DFrameBuffer* fb = target->frameBuffer;
  const LayoutRow* lr = FindLayout(c->totalBits);
  // A page that GetPageInfo did not describe, or whose description the host
  // changed, is refused.
  if (!lr || target->header.biBitCount != lr->bitCount || target->header.biWidth <= 0 ||
      target->header.biHeight <= 0)
    return FMT_E_BADHEADER;
  const uint32_t width = uint32_t(target->header.biWidth);
  const uint32_t height = uint32_t(target->header.biHeight);
  const uint32_t bpl = c->bytesPerLine;
  const uint32_t lineWidth = fb->GetLineByteWidth();
  const uint32_t tb = c->totalBits;
  const bool copyRows = tb == 1 || (tb == 8 && c->bitsPerPixel == 8);
  // Rows that are unpacked pixel by pixel are written in full: a frame
  // buffer with shorter rows is refused instead of being overrun.
  if (!copyRows && uint64_t(lineWidth) < uint64_t(width) * (tb == 24 ? 3 : 1))
    return FMT_E_INVALIDARG;

  int64_t r = stream->Seek(SEEK_FROM_START, int64_t(c->offset + kHeaderBytes));
  if (IoFailed(r)) return IoStatus(r);
  // A 24-bit row's three plane lines are decoded one after another into
  // line, then interleaved in one pass.
  MKBlock<uint8_t> lineBlock;
  if (!lineBlock.Allocate(uint64_t(bpl ? bpl : 1) * (tb == 24 ? 3 : 1))) return FMT_E_OUTOFMEMORY;
  uint8_t* const line = lineBlock.get();
  uint64_t left = c->size > kHeaderBytes ? c->size - kHeaderBytes : 0;
  MKBlock<LineDecoder> decoder;
  if (c->rle) {
    decoder.reset(NewLineDecoder(stream, left));
    if (!decoder) return FMT_E_OUTOFMEMORY;
  }
  LineDecoder* const d = decoder.get();

  uint64_t perLine = tb == 24 ? bpl : uint64_t(bpl) * 8 / c->bitsPerPixel;
  const uint32_t pixels = perLine < width ? uint32_t(perLine) : width;
  const uint32_t copyBytes = lineWidth < bpl ? lineWidth : bpl;
  // A single plane whose line fits in the row is decoded straight into it.
  const bool direct = copyRows && lineWidth >= bpl;

  progress->Start(height, 1);
  uint32_t status = 0;
  for (uint32_t y = 0; y < height && !StatusFailed(status); ++y) {
    DBitsData lock = {};
    int32_t lockStatus = 0;
    uint8_t* row = fb->LockRow(y, FB_ACCESS_WRITE, &lock, &lockStatus);
    if (!row) {
      if (StatusFailed(uint32_t(lockStatus))) status = uint32_t(lockStatus);
      break;
    }
    if (!copyRows && tb != 24) std::memset(row, 0, width);
    bool stop = false;
    if (direct) {
      // The line is the row: decoded straight into the frame buffer.
      uint32_t s = d ? DecodeRleLine(*d, row, bpl) : DecodeRawLine(stream, row, bpl, &left);
      if (s) {
        status = s;
        stop = true;
      }
    } else if (tb == 24) {
      // Red, green and blue lines, then blue, green, red pixels. A row cut
      // short gets the planes decoded up to the cut (what was decoded of the
      // cut line included); the planes after it keep what the row held.
      uint32_t decoded = 0;
      while (decoded < 3 && !stop) {
        uint8_t* plane = line + uint64_t(decoded) * bpl;
        uint32_t s = d ? DecodeRleLine(*d, plane, bpl) : DecodeRawLine(stream, plane, bpl, &left);
        if (s) {
          status = s;
          stop = true;
        }
        ++decoded;
      }
      if (decoded == 3) {
        InterleaveBgr(line, line + bpl, line + 2 * uint64_t(bpl), pixels, row);
      } else {
        for (uint32_t p = 0; p < decoded; ++p) {
          const uint8_t* plane = line + uint64_t(p) * bpl;
          uint8_t* o = row + (2 - p);
          for (uint32_t i = 0; i < pixels; ++i, o += 3) *o = plane[i];
        }
      }
    }
    for (uint32_t p = 0; p < c->planes && !direct && tb != 24; ++p) {
      uint32_t s = d ? DecodeRleLine(*d, line, bpl) : DecodeRawLine(stream, line, bpl, &left);
      if (s) {
        status = s;
        stop = true;
      }
      // What was decoded of a cut line still goes into the row.
      if (copyRows) {
        std::memcpy(row, line, copyBytes);
      } else if (tb == 2) {
        for (uint32_t i = 0; i < pixels; ++i)
          row[i] = uint8_t((line[i >> 2] >> (6 - 2 * (i & 3))) & 3);
      } else if (c->bitsPerPixel == 4) {
        // One plane of 4-bit pixels, high nibble first.
        for (uint32_t i = 0; i < pixels; ++i)
          row[i] = uint8_t((line[i >> 1] >> ((i & 1) ? 0 : 4)) & 15);
      } else if (c->bitsPerPixel == 2) {
        // Four planes of 2-bit values: plane p gives bits 2p and 2p + 1.
        for (uint32_t i = 0; i < pixels; ++i)
          row[i] |= uint8_t(((line[i >> 2] >> (6 - 2 * (i & 3))) & 3) << (2 * p));
      } else {
        // Bit planes: plane p gives bit p of each pixel.
        const uint8_t bit = uint8_t(1u << p);
        for (uint32_t i = 0; i < pixels; ++i)
          if (line[i >> 3] & (0x80 >> (i & 7))) row[i] |= bit;
      }
      if (stop) break;
    }
    fb->UnlockRow(&lock);
    if (stop) break;
    if (progress->Tick(1) == 0) {
      status = FMT_E_ABORTED;
      break;
    }
  }
  lineBlock.reset();
  progress->Finish();

  uint32_t paletteStatus = 0;
  if (!StatusFailed(status) && target->layout == LAYOUT_INDEXED8 && target->header.biClrUsed > 16)
    paletteStatus = LoadPalette(c, stream, d, target);
  if (status) return status;
  return paletteStatus;
}

// ---------------------------------------------------------------------------
// Slots.

uint32_t Detect(DSIO* stream) {
  if (!stream) return FMT_E_INVALIDARG;
  return CheckHeader(stream, 0, -1);
}

uint32_t CreateContext(uint32_t /*mode*/, void** outContext) {
  return CreateContextBlock<Context>(outContext, FMT_E_OUTOFMEMORY, kContextBytes);
}

uint32_t DestroyContext(void* context) {
  return DestroyContextBlock(WritableContextAs<Context>(context, kContextBytes));
}

uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream || !outPageCount) return FMT_E_INVALIDARG;
  Context* c = static_cast<Context*>(context);
  *outPageCount = 0;
  uint32_t s = CheckHeader(stream, 0, -1);
  if (StatusFailed(s)) return s;
  if (s != DETECT_MATCH) return FMT_E_BADFORMAT;
  int64_t size = stream->GetDataSize();
  if (IoFailed(size)) return IoStatus(size);
  *outPageCount = 1;
  c->offset = 0;
  c->size = uint64_t(size);
  return s;
}

uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream || !info || !info->props) return FMT_E_INVALIDARG;
  if (page != 0) return FMT_E_BADPAGE;
  return PageInfoAt(static_cast<Context*>(context), stream, info, FMTID_PCX);
}

uint32_t ReadPage(void* context, uint32_t page, DSIO* stream, PageInfo* target,
                  ImageOpList* /*ops*/, DCallback* progress) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream || !target || !target->frameBuffer || !progress) return FMT_E_INVALIDARG;
  if (page != 0) return FMT_E_BADPAGE;
  return ReadPageAt(static_cast<Context*>(context), stream, target, progress);
}

}  // namespace pcx
