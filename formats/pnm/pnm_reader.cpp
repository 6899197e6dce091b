// PBM, PGM and PPM reader: header tokenizer, page description and the row
// decoders of the six variants.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/checked.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "platform/rows.h"
#include "pnm/pnm.h"
#include "properties/properties.h"
#include "registry/format_support.h"

namespace pnm {

namespace {

constexpr uint8_t kLF = 0x0A;
constexpr uint8_t kCR = 0x0D;

bool IsWhitespace(uint8_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// One byte; counts only when the whole result says "status 0, one byte".
bool ReadByte(DSIO* stream, uint64_t* lastResult, uint8_t* c) {
  int64_t r = stream->Read(c, 1);
  *lastResult = uint64_t(r);
  return r == 1;
}

// Having just read c: while it opens a comment, drops everything up to and
// including the next CR or LF and reads the character after it.
bool SkipComments(DSIO* stream, uint64_t* lastResult, uint8_t* c) {
  while (*c == '#') {
    do {
      if (!ReadByte(stream, lastResult, c)) return false;
    } while (*c != kLF && *c != kCR);
    if (!ReadByte(stream, lastResult, c)) return false;
  }
  return true;
}

// Number of bits needed for v (0 for 0).
uint32_t BitLength(uint32_t v) {
  uint32_t b = 0;
  while (v) {
    ++b;
    v >>= 1;
  }
  return b;
}

// Bytes per file sample for a maxval: 1 below 256, 2 below 65536, up to 4.
uint32_t SampleBytes(uint32_t maxval) { return (BitLength(maxval) + 7) / 8; }

// Rows whose byte count in the file does not fit in a signed 32-bit number
// are refused.
constexpr uint32_t kMaxRawRowBytes = 0x7FFFFFFFu;

// Bytes of one row as stored in a raw file, when it is at most
// kMaxRawRowBytes: a bit per pixel for bitmaps, else every channel's sample.
bool RawRowBytes(int32_t kind, uint32_t width, uint32_t channels, uint32_t maxval, uint32_t* out) {
  const uint32_t bits = kind == kKindBitmap ? 1 : channels * SampleBytes(maxval) * 8;
  uint32_t bytes;
  if (!checked::RowBytes(width, bits, 1, &bytes) || bytes > kMaxRawRowBytes) return false;
  *out = bytes;
  return true;
}

// Maps file samples to 0..255.
struct SampleScaler {
  uint32_t maxval;
  uint32_t bits;  // bit length of maxval
  uint8_t table[256];

  explicit SampleScaler(uint32_t m, bool identity) : maxval(m), bits(BitLength(m)) {
    for (uint32_t i = 0; i < 256; ++i) {
      if (identity || maxval >= 255) {
        table[i] = uint8_t(i);
      } else if (i <= maxval) {
        table[i] = uint8_t(i * 255 / maxval);
      } else {
        // Samples above maxval are taken as maxval, the brightest value.
        table[i] = 255;
      }
    }
  }

  uint8_t Scale(uint32_t v) const {
    if (v > maxval) v = maxval;
    if (bits <= 8) return table[v];
    return uint8_t(v >> (bits - 8));
  }
};

}  // namespace

void DescribeLayout(int32_t kind, uint32_t maxval, PageInfo* info) {
  info->layout = VariantOf(kind).layout;
  info->header.biBitCount = uint16_t(LayoutBitsPerPixel(info->layout));
  switch (kind) {
    case kKindBitmap:
      info->header.biClrUsed = 2;
      info->palette[0] = {0xFF, 0xFF, 0xFF, 0};
      info->palette[1] = {0, 0, 0, 0};
      break;
    case kKindGraymap:
      info->header.biClrUsed = (maxval < 255 ? maxval : 255) + 1;
      break;
    default:
      info->header.biClrUsed = 0;
      break;
  }
}

bool ReadPnmChar(DSIO* stream, uint64_t* lastResult, uint8_t* c) {
  return ReadByte(stream, lastResult, c) && SkipComments(stream, lastResult, c);
}

bool ReadPnmNumber(DSIO* stream, uint64_t* lastResult, int32_t* out) {
  uint8_t c;
  do {
    if (!ReadPnmChar(stream, lastResult, &c)) return false;
  } while (IsWhitespace(c));
  bool negative = c == '-';
  if (c == '-' || c == '+') {
    if (!ReadPnmChar(stream, lastResult, &c)) return false;
  }
  // A value beyond 32 bits is refused rather than wrapped, so that a long
  // run of digits cannot turn into a small plausible size; its digits are
  // still consumed so the stream stays at the number's end.
  uint64_t value = 0;
  bool tooLarge = false;
  while (IsDigit(c)) {
    if (!tooLarge) {
      value = value * 10 + uint32_t(c - '0');
      if (value > 0xFFFFFFFFu) tooLarge = true;
    }
    if (!ReadPnmChar(stream, lastResult, &c)) return false;
  }
  if (!IsWhitespace(c) || tooLarge) return false;
  uint32_t v = uint32_t(value);
  *out = int32_t(negative ? 0u - v : v);
  return true;
}

int32_t ParsePnmHeader(DSIO* stream, PnmContext* context) {
  uint64_t lastResult = 0;
  uint64_t* result = context ? &context->lastResult : &lastResult;
  uint8_t magic[2];
  int64_t r = stream->Read(magic, 2);
  *result = uint64_t(r);
  if (r != 2) return kKindNone;
  uint8_t next[2];
  r = stream->Read(next, 2);
  *result = uint64_t(r);
  if (r != 2) return kKindNone;
  uint32_t lineEndLength =
      ((next[0] == kCR && next[1] == kLF) || (next[0] == kLF && next[1] == kCR)) ? 2 : 1;
  stream->Seek(SEEK_FROM_CURRENT, -2);
  int32_t width = 0, height = 0;
  if (!ReadPnmNumber(stream, result, &width) || !ReadPnmNumber(stream, result, &height))
    return kKindNone;
  if (context) {
    context->magic = uint16_t((magic[0] << 8) | magic[1]);
    context->width = width;
    context->height = height;
    context->lineEndLength = lineEndLength;
  }
  if (magic[0] != 'P') return kKindNone;
  switch (magic[1]) {
    case '1':
    case '4':
      return kKindBitmap;
    case '2':
    case '5':
      return kKindGraymap;
    case '3':
    case '6':
      return kKindPixmap;
    default:
      return kKindNone;
  }
}

uint32_t DetectKind(DSIO* stream, int32_t kind) {
  if (!stream) return DETECT_NOMATCH;
  return ParsePnmHeader(stream, nullptr) == kind ? DETECT_MATCH : DETECT_NOMATCH;
}

uint32_t CreateContext(uint32_t mode, void** outContext) {
  return CreateContextBlockWith<PnmContext>(outContext, kNoContextIsSuccess, kContextSize,
                                            [mode](PnmContext* c) {
                                              c->mode = mode;
                                              c->kind = kKindNone;
                                            });
}

uint32_t DestroyContext(void* context) {
  return DestroyContextBlock(ContextAs<PnmContext>(context, kContextSize));
}

uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount) {
  auto* c = BeginOpenRead(ContextAs<PnmContext>(context, kContextSize), stream, outPageCount);
  if (!c) return FMT_E_INVALIDARG;
  c->kind = ParsePnmHeader(stream, c);
  if (c->kind < 0) return FMT_E_BADFORMAT;
  if (c->kind == kKindBitmap) {
    c->maxval = 1;
  } else {
    int32_t maxval = 0;
    if (!ReadPnmNumber(stream, &c->lastResult, &maxval)) {
      // A maxval that is not a number is a bad header, not a success with
      // no pages; a failing stream reports its own status.
      c->kind = kKindNone;
      uint32_t status = IoStatus(int64_t(c->lastResult));
      return StatusFailed(status) ? status : FMT_E_BADFORMAT;
    }
    c->maxval = uint32_t(maxval);
  }
  c->channels = c->kind == kKindPixmap ? 3 : 1;
  // Refused before anything is allocated: empty or negative sizes, a maxval
  // of 0 (no sample range to scale from), and rows whose byte count does
  // not fit in a signed 32-bit number.
  uint32_t rawRowBytes = 0;
  if (c->width < 1 || c->height < 1 || c->maxval == 0 ||
      !RawRowBytes(c->kind, uint32_t(c->width), c->channels, c->maxval, &rawRowBytes)) {
    c->kind = kKindNone;
    return FMT_E_BADFORMAT;
  }
  // The number reader consumed one byte after the last header number; with
  // two-byte line ends the second byte still precedes the first sample.
  if (c->lineEndLength == 2) stream->Seek(SEEK_FROM_CURRENT, 1);
  *outPageCount = 1;
  return 0;
}

uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info) {
  auto* c = NoteCall(ContextAs<PnmContext>(context, kContextSize), stream, nullptr);
  if (!c) return FMT_E_INVALIDARG;
  if (page != 0 || c->kind < 0) return FMT_E_BADPAGE;
  if (!info) return FMT_E_INVALIDARG;
  FillBitmapFrame(&info->header, c->width, c->height);
  info->header.biClrImportant = 0;
  DescribeLayout(c->kind, c->maxval, info);
  const uint32_t bpp = info->header.biBitCount;
  PropertyList* props = info->props;
  if (props) {
    SetIntProperty(props, PROP_FMT, VariantOf(c->kind).formatId);
    if (c->kind != kKindBitmap) SetIntProperty(props, PROP_MAXV, c->maxval);
    SetIntProperty(props, PROP_BPP, bpp);
    SetIntProperty(props, PROP_COMP, (c->magic & 0xFF) >= '4' ? 1 : 0);
  }
  return 0;
}

namespace {

// Reads one plain bitmap row: one "0" or "1" per pixel, anything else
// skipped. False when a read failed.
bool ReadAsciiBitmapRow(PnmContext* c, uint8_t* row) {
  uint8_t mask = 0x80;
  uint8_t* byte = row;
  for (int32_t x = 0; x < c->width; ++x) {
    uint8_t ch;
    do {
      if (!ReadPnmChar(c->stream, &c->lastResult, &ch)) return false;
    } while (ch != '0' && ch != '1');
    if (ch == '1') {
      *byte |= mask;
    } else {
      *byte &= uint8_t(~mask);
    }
    mask >>= 1;
    if (!mask) {
      mask = 0x80;
      ++byte;
    }
  }
  return true;
}

// Reads one plain graymap or pixmap row; ends early at a bad number.
void ReadAsciiSampleRow(PnmContext* c, const SampleScaler& scaler, uint8_t* row) {
  uint32_t n = c->channels * uint32_t(c->width);
  for (uint32_t i = 0; i < n; ++i) {
    int32_t v = 0;
    if (!ReadPnmNumber(c->stream, &c->lastResult, &v)) return;
    row[i] = scaler.Scale(uint32_t(v));
  }
}

// Converts a raw row of samples of `bytes` bytes each (big-endian) to one
// byte per sample.
void ConvertWideSamples(const uint8_t* __restrict in, uint32_t samples, uint32_t bytes,
                        const SampleScaler& scaler, uint8_t* __restrict out) {
  if (bytes == 2) {
    // Two-byte samples (maxval 256..65535), the common wide case: the top
    // eight bits of the clamped sample, sixteen samples at a time where the
    // processor has SSE2.
    const uint32_t maxval = scaler.maxval;
    const uint32_t shift = scaler.bits - 8;
    uint32_t i = 0;
#if defined(__SSE2__)
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i limit = _mm_set1_epi16(int16_t(uint16_t(maxval)));
    const __m128i count = _mm_cvtsi32_si128(int(shift));
    for (; i + 16 <= samples; i += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
      if (maxval == 0xFFFF) {
        // The high byte comes first in the file: keep every even byte.
        a = _mm_and_si128(a, lowBytes);
        b = _mm_and_si128(b, lowBytes);
      } else {
        // Big-endian to native, clamp to maxval (min(x, m) = x - sat(x - m)),
        // keep the top eight bits.
        a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
        b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
        a = _mm_srl_epi16(_mm_sub_epi16(a, _mm_subs_epu16(a, limit)), count);
        b = _mm_srl_epi16(_mm_sub_epi16(b, _mm_subs_epu16(b, limit)), count);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < samples; ++i) {
      uint32_t v = (uint32_t(in[2 * i]) << 8) | in[2 * i + 1];
      v = v < maxval ? v : maxval;
      out[i] = uint8_t(v >> shift);
    }
    return;
  }
  for (uint32_t i = 0; i < samples; ++i) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < bytes; ++k) v = (v << 8) | *in++;
    out[i] = scaler.Scale(v);
  }
}

// Raw rows stored as the frame buffer holds them, when its rows follow one
// another without padding: many rows a read straight into the buffer, as
// one copy. Leaves *y at the first row not read (0 when the frame buffer
// cannot be filled so); the rows from there on, and a data end or a failing
// read, are left to the row-by-row loop. FMT_E_ABORTED when progress asked
// to stop, else 0.
uint32_t ReadContiguousRows(PnmContext* c, DFrameBuffer* fb, uint32_t rowBytes,
                            const SampleScaler& scaler, uint32_t samples, int32_t* y) {
  DBitsData lock;
  uint8_t* bits = LockContiguousRows(fb, uint32_t(c->width), uint32_t(c->height), rowBytes, &lock);
  if (!bits) return 0;
  const uint32_t chunkRows =
      uint32_t(kContiguousReadBytes / rowBytes ? kContiguousReadBytes / rowBytes : 1);
  const bool scale = c->kind != kKindBitmap && c->maxval != 255;
  uint32_t status = 0;
  uint32_t row = 0;
  while (row < uint32_t(c->height)) {
    uint32_t n = uint32_t(c->height) - row;
    if (n > chunkRows) n = chunkRows;
    uint8_t* at = bits + uint64_t(row) * rowBytes;
    const uint32_t got = ReadWholeRows(c->stream, at, rowBytes, n);
    if (scale)
      for (uint64_t i = 0, end = uint64_t(got) * samples; i < end; ++i) at[i] = scaler.table[at[i]];
    row += got;
    bool stop = false;
    for (uint32_t k = 0; k < got && !stop; ++k) stop = c->progress && c->progress->Tick(1) == 0;
    if (stop) {
      status = FMT_E_ABORTED;
      break;
    }
    if (got < n) break;
  }
  fb->UnlockRect(&lock);
  *y = int32_t(row);
  return status;
}

}  // namespace

uint32_t ReadPage(void* context, uint32_t /*page*/, DSIO* stream, PageInfo* target,
                  ImageOpList* ops, DCallback* progress) {
  auto* c = NoteCall(ContextAs<PnmContext>(context, kContextSize), stream, progress);
  if (!c) return FMT_E_INVALIDARG;
  if (c->kind < 0) return FMT_E_BADPAGE;
  if (!stream || !target || !target->frameBuffer) return FMT_E_INVALIDARG;
  DFrameBuffer* fb = target->frameBuffer;

  const bool binary = (c->magic & 0xFF) >= '4';
  const SampleScaler scaler(c->maxval, c->kind == kKindBitmap);
  const uint32_t sampleBytes = SampleBytes(c->maxval);
  const uint32_t samples = c->channels * uint32_t(c->width);
  // OpenRead made sure the row fits.
  uint32_t rawRowBytes = 0;
  RawRowBytes(c->kind, uint32_t(c->width), c->channels, c->maxval, &rawRowBytes);

  // Wide raw samples go through a row buffer; all other rows are read in
  // place. A buffer is only made when the stream still holds a whole row, so
  // a huge header over a few bytes of data allocates nothing.
  bool noFullRow = false;
  MKBlock<uint8_t> rowBuffer;
  if (binary && c->kind != kKindBitmap && sampleBytes > 1) {
    int64_t size = stream->GetDataSize();
    int64_t pos = stream->GetCurPos();
    if (!IoFailed(size) && !IoFailed(pos) && size - pos < int64_t(rawRowBytes)) {
      noFullRow = true;
    } else {
      if (!rowBuffer.Allocate(rawRowBytes)) return FMT_E_OUTOFMEMORY;
    }
  }
  uint8_t* const buffer = rowBuffer.get();

  if (progress) progress->Start(uint32_t(c->height), uint32_t(c->width), uint32_t(c->height));
  c->lastResult = 0;
  int32_t y = 0;
  if (binary && !buffer && !noFullRow) {
    uint32_t s = ReadContiguousRows(c, fb, rawRowBytes, scaler, samples, &y);
    if (s == FMT_E_ABORTED) return s;
  }
  for (; y < c->height && !noFullRow; ++y) {
    DBitsData lock;
    std::memset(&lock, 0, sizeof(lock));
    uint8_t* row = fb->LockRow(uint32_t(y), FB_ACCESS_WRITE, &lock, nullptr);
    if (!row) break;
    if (binary) {
      uint8_t* into = buffer ? buffer : row;
      int64_t r = stream->Read(into, rawRowBytes);
      c->lastResult = uint64_t(r);
      if (IoFailed(r)) {
        fb->UnlockRow(&lock);
        break;
      }
      if (c->kind != kKindBitmap) {
        if (buffer) {
          ConvertWideSamples(buffer, samples, sampleBytes, scaler, row);
        } else if (c->maxval != 255) {
          for (uint32_t i = 0; i < samples; ++i) row[i] = scaler.table[row[i]];
        }
      }
    } else if (c->kind == kKindBitmap) {
      ReadAsciiBitmapRow(c, row);
    } else {
      ReadAsciiSampleRow(c, scaler, row);
    }
    fb->UnlockRow(&lock);
    if (progress && progress->Tick(1) == 0) return FMT_E_ABORTED;
    if (StatusFailed(IoStatus(int64_t(c->lastResult)))) break;
  }
  rowBuffer.reset();
  if (progress) progress->Finish();
  // Rows are stored red, green, blue as in the file.
  if (c->kind == kKindPixmap && ops) AppendImageOp(ops, IMGOP_SWAPRB, 0);
  // Data that ends (or fails) before the last sample still delivers the rows
  // read, but is reported, so that a cut file does not pass for a whole one.
  if (noFullRow || StatusFailed(IoStatus(int64_t(c->lastResult)))) return FMT_W_TRUNCATED;
  return 0;
}

}  // namespace pnm
