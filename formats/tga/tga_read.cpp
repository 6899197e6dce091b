// TGA reader: detection, page description and row decoding.
#include <cstring>

#include "host_runtime/hostlib40.h"
#include "platform/platform.h"
#include "properties/properties.h"
#include "registry/format_support.h"
#include "tga/tga.h"

namespace tga {
namespace {

// 5-bit channel to 8 bits by bit replication: (v << 3) | (v >> 2).
constexpr uint8_t kExpand5[32] = {0,   8,   16,  24,  33,  41,  49,  57,  66,  74,  82,
                                  90,  99,  107, 115, 123, 132, 140, 148, 156, 165, 173,
                                  181, 189, 198, 206, 214, 222, 231, 239, 247, 255};

bool BadContext(void* context) { return !ContextWritable(context, kContextBytes); }

// Only these six values pass. Type 0 and the bare run-length bit (8) are refused, so a type that
// gets through always has a base type of 1, 2 or 3 once kRleBit is masked off.
bool KnownImageType(uint8_t t) {
  return t == kMapped || t == kTrueColor || t == kGrey || t == kRleMapped || t == kRleTrueColor ||
         t == kRleGrey;
}
bool KnownDepth(uint8_t d) { return d == 8 || d == 15 || d == 16 || d == 24 || d == 32; }

// Reads exactly n bytes at an absolute offset (SEEK_FROM_START) or from the
// end (SEEK_FROM_END); 0 or the failing status.
uint32_t ReadAt(DSIO* stream, void* buffer, uint32_t n, int32_t origin, int64_t offset) {
  // All or nothing for the callers: any failing status, a short read included, is handed back as
  // it is, and the buffer is then not to be used.
  int64_t r = stream->RandomRead(buffer, n, origin, offset);
  if (IoFailed(r)) return IoStatus(r);
  return 0;
}

// 16-bit little-endian 5-5-5 pixel to blue, green, red.
inline void Expand16(uint32_t v, uint8_t* out) {
  // Blue sits in the lowest five bits and red in bits 10 to 14. For example 0x7C00 gives 0, 0,
  // 255. Bit 15 is ignored here; Convert16To32 and LoadPaletteEntry look at it themselves.
  out[0] = kExpand5[v & 31];
  out[1] = kExpand5[(v >> 5) & 31];
  out[2] = kExpand5[(v >> 10) & 31];
}

// ---------------------------------------------------------------------------
// Pixel conversions, n pixels from file bytes to frame-buffer bytes.

void ConvertCopy1(const uint8_t* in, uint8_t* out, uint32_t n) { std::memcpy(out, in, n); }
void ConvertCopy3(const uint8_t* in, uint8_t* out, uint32_t n) {
  std::memcpy(out, in, size_t(n) * 3);
}
void ConvertCopy4(const uint8_t* in, uint8_t* out, uint32_t n) {
  std::memcpy(out, in, size_t(n) * 4);
}
// Used when the page has no alpha: the fourth byte of each file pixel is dropped, so the output
// advances three bytes for every four read.
void Convert32To24(const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, in += 4, out += 3) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
  }
}
void Convert16To24(const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, in += 2, out += 3) Expand16(U16(in), out);
}
void Convert16To32(const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, in += 2, out += 4) {
    uint32_t v = U16(in);
    Expand16(v, out);
    // The single attribute bit becomes a full alpha byte: 0x8000 set gives 255, clear gives 0.
    // There is nothing in between.
    out[3] = (v & 0x8000) ? 255 : 0;
  }
}

// n counts pixels, not bytes. Each function fixes its own input and output stride, so inBytes and
// outBytes in RowDecoder must belong to the same conversion.
typedef void (*ConvertFn)(const uint8_t* in, uint8_t* out, uint32_t n);

// The conversion for a file depth (bytes per pixel) and a page bit count;
// null for a pairing the reader does not produce.
ConvertFn ChooseConversion(uint32_t inBytes, uint32_t outBits) {
  // Depths 15 and 16 both arrive here as 2 bytes. Whether 2 or 4 byte pixels keep their alpha is
  // decided by outBits alone, which GetPageInfo took from ChooseLayout.
  if (inBytes == 1 && outBits == 8) return ConvertCopy1;
  if (inBytes == 2 && outBits == 24) return Convert16To24;
  if (inBytes == 3 && outBits == 24) return ConvertCopy3;
  if (inBytes == 4 && outBits == 24) return Convert32To24;
  if (inBytes == 2 && outBits == 32) return Convert16To32;
  if (inBytes == 4 && outBits == 32) return ConvertCopy4;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Row decoder: one per ReadPage.

constexpr uint32_t kInputBytes = kTransferBytes;

// Input state that lives across rows. The unread bytes are buffer[pos] to buffer[pos + held - 1],
// and whoever consumes input must move pos up and held down by the same amount. ReadRow bypasses
// the buffer and uses only stream, width, inBytes and status.
struct RowDecoder {
  DSIO* stream;
  uint8_t buffer[kInputBytes];
  uint32_t pos;   // next unread byte
  uint32_t held;  // bytes held from pos on
  uint32_t inBytes;
  uint32_t outBytes;
  uint32_t width;
  ConvertFn convert;
  bool rle;
  // Carried from one row to the next, because a packet may cross a row end. With a width of 60, a
  // packet of 100 pixels fills one row and leaves 40 here for the next call.
  uint32_t packetLeft;  // pixels left in the open packet, 0 when none is open
  bool packetIsRun;
  // Four bytes cover the widest page pixel. Converting once when the packet is opened lets
  // DecodeRow repeat the result by plain copying.
  uint8_t runPixel[4];  // the run's pixel, already converted
  uint32_t status;      // last failing stream status, 0 when none
};

// Makes at least k bytes available; false when the data ends first.
bool Refill(RowDecoder& d, uint32_t k) {
  if (d.held >= k) return true;
  // The unread tail moves to the front so that a pixel or packet header split by the block end
  // becomes contiguous. Source and target can overlap, hence memmove.
  if (d.held) std::memmove(d.buffer, d.buffer + d.pos, d.held);
  d.pos = 0;
  uint32_t want = kInputBytes - d.held;
  int64_t r = d.stream->Read(d.buffer + d.held, want);
  if (!IoFailed(r)) {
    // A read that succeeds is taken to have delivered all the bytes asked for, which fills the
    // buffer to its end.
    d.held += want;
  } else if (IoStatus(r) == IO_E_ENDOFDATA && IoCount(r) != 0 && IoCount(r) < want) {
    // Near the end of the data a full block cannot be had, but the failing result tells how many
    // bytes there are. Exactly that many are asked for again, into the same place. When this
    // succeeds, status stays 0, since the rows they hold are still good.
    uint32_t rest = IoCount(r);
    int64_t r2 = d.stream->Read(d.buffer + d.held, rest);
    if (IoFailed(r2)) {
      d.status = IoStatus(r2);
    } else {
      d.held += rest;
    }
  } else {
    d.status = IoStatus(r);
  }
  // A failed read can still leave enough bytes, so the answer depends on held and not on status.
  return d.held >= k;
}

// Decodes one row into out; false when the row cannot be completed.
bool DecodeRow(RowDecoder& d, uint8_t* out) {
  uint32_t done = 0;
  const uint32_t in = d.inBytes, ob = d.outBytes;
  if (!d.rle) {
    while (done < d.width) {
      // Only whole pixels count. A full buffer of 4105 bytes holds 1026 four-byte pixels; the one
      // byte left over is kept, and Refill joins it to the bytes that follow.
      uint32_t avail = d.held / in;
      if (avail == 0) {
        Refill(d, in);
        avail = d.held / in;
      }
      uint32_t n = d.width - done;
      if (n > avail) n = avail;
      // Nothing could be added, so the data has ended, perhaps inside a pixel. The pixels
      // converted so far stay in the row.
      if (n == 0) return false;
      d.convert(d.buffer + d.pos, out + size_t(done) * ob, n);
      d.pos += n * in;
      d.held -= n * in;
      done += n;
    }
    return true;
  }
  while (done < d.width) {
    if (d.packetLeft) {
      uint32_t n = d.width - done;
      if (n > d.packetLeft) n = d.packetLeft;
      uint8_t* o = out + size_t(done) * ob;
      if (d.packetIsRun) {
        switch (ob) {
          case 1:
            std::memset(o, d.runPixel[0], n);
            break;
          case 3:
            for (uint32_t i = 0; i < n; ++i, o += 3) std::memcpy(o, d.runPixel, 3);
            break;
          default:
            for (uint32_t i = 0; i < n; ++i, o += 4) std::memcpy(o, d.runPixel, 4);
            break;
        }
      } else {
        uint32_t avail = d.held / in;
        // A literal packet need not be in the buffer as a whole. Each pass converts what is held,
        // and the outer loop returns for the rest while packetLeft is not 0.
        if (avail == 0) {
          Refill(d, in);
          avail = d.held / in;
        }
        if (n > avail) n = avail;
        d.convert(d.buffer + d.pos, o, n);
        d.pos += n * in;
        d.held -= n * in;
      }
      // Only a literal packet with no input left gets here with 0, as a run always has at least
      // one pixel to give. Without this exit the loop would never end.
      if (n == 0) return false;
      d.packetLeft -= n;
      done += n;
    } else {
      // A packet header and its first pixel are always read together.
      if (!Refill(d, in + 1)) return false;
      uint8_t h = d.buffer[d.pos];
      d.pos += 1;
      d.held -= 1;
      // The low seven bits hold the count less one, and the top bit marks a run. So 0x83 is a run
      // of 4 pixels and 0x02 is 3 literal pixels; a packet is never empty.
      d.packetLeft = uint32_t(h & 0x7F) + 1;
      d.packetIsRun = (h & 0x80) != 0;
      if (d.packetIsRun) {
        d.convert(d.buffer + d.pos, d.runPixel, 1);
        // Only a run consumes its pixel here. The first pixel of a literal packet stays in the
        // buffer for the copying branch above.
        d.pos += in;
        d.held -= in;
      }
    }
  }
  return true;
}

// Reads one uncompressed row of file pixels into out; false when the data
// ends first, after the whole pixels there were.
bool ReadRow(RowDecoder& d, uint8_t* out) {
  // File and page pixels have the same size on this path, so this is also the number of bytes the
  // row takes in the frame buffer, which ReadPage has checked.
  const uint32_t bytes = d.width * d.inBytes;
  int64_t r = d.stream->Read(out, bytes);
  if (!IoFailed(r)) return true;
  if (IoStatus(r) == IO_E_ENDOFDATA && IoCount(r) != 0 && IoCount(r) < bytes) {
    // Rounds down to whole pixels: with 100 bytes left and 3-byte pixels, 99 are read. The row
    // still counts as incomplete, and status stays 0 if this second read works.
    const uint32_t whole = IoCount(r) / d.inBytes * d.inBytes;
    if (whole) {
      int64_t r2 = d.stream->Read(out, whole);
      if (IoFailed(r2)) d.status = IoStatus(r2);
    }
  } else {
    d.status = IoStatus(r);
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Slots.

uint32_t Detect(DSIO* stream) {
  if (!stream) return FMT_E_INVALIDARG;
  int64_t size = stream->GetDataSize();
  // A header and at least one byte more.
  if (size <= int64_t(kHeaderBytes)) return DETECT_NOMATCH;
  uint8_t h[kHeaderBytes];
  uint32_t s = ReadAt(stream, h, kHeaderBytes, SEEK_FROM_START, 0);
  if (s) return s;
  // The format has no signature at its start, so the header is judged by plausibility: a known
  // type, a known depth and clear reserved bits.
  if (!KnownImageType(h[kImageType]) || !KnownDepth(h[kPixelBits]) ||
      (h[kDescriptor] & kDescriptorReserved))
    return DETECT_NOMATCH;
  // The least number of bytes before the pixels: header, identification field and colour map. A
  // map of 256 entries of 24 bits and no identification field gives 18 + 768 = 786, and the file
  // must be longer than that.
  int64_t needed = kHeaderBytes + h[kIdLength];
  if (h[kColorMapType] != 0)
    needed += int64_t(U16(h + kColorMapLength)) * ((h[kColorMapBits] + 7) / 8);
  if (size <= needed) return DETECT_NOMATCH;
  if (size < needed + kFooterBytes) return DETECT_POSSIBLE;
  uint8_t f[kFooterBytes];
  // Only the signature turns a possible match into a certain one. A file without it may still be a
  // valid older TGA, so it stays DETECT_POSSIBLE.
  s = ReadAt(stream, f, kFooterBytes, SEEK_FROM_END, -int64_t(kFooterBytes));
  if (s) return s;
  return std::memcmp(f + 8, kFooterSignature, sizeof(kFooterSignature)) == 0 ? DETECT_MATCH
                                                                             : DETECT_POSSIBLE;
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
  // Cleared first, so that a context used before does not carry over the answer for another file.
  // GetPageInfo relies on this flag to decide whether to read the footer.
  c->hasFooter = 0;
  *outPageCount = 0;
  uint32_t level = Detect(stream);
  if (level == DETECT_MATCH) c->hasFooter = 1;
  if (level == DETECT_MATCH || level == DETECT_POSSIBLE) {
    *outPageCount = 1;
    return 0;
  }
  // Detect returns match levels and failing statuses through one value. A read failure is passed
  // on, and a plain mismatch becomes FMT_E_BADFORMAT.
  if (StatusFailed(level)) return level;
  return FMT_E_BADFORMAT;
}

namespace {

// Sets a text property from a fixed-size field of 8-bit text: up to the
// first zero byte, never beyond the field.
void SetFieldText(PropertyList* props, uint32_t id, const uint8_t* field, uint32_t fieldBytes) {
  // A field filled to its last byte has no terminator. The search is bounded by the field, and the
  // length is then the full 41 or 324 bytes.
  const void* zero = std::memchr(field, 0, fieldBytes);
  int32_t length = zero ? int32_t(static_cast<const uint8_t*>(zero) - field) : int32_t(fieldBytes);
  SetStringProperty(props, id, reinterpret_cast<const char*>(field), length);
}

// One colour map entry of entryBits bits into a palette entry.
void LoadPaletteEntry(const uint8_t* e, uint32_t entryBits, PaletteEntry* p) {
  p->blue = p->green = p->red = 0;
  // Entries are opaque unless the file says otherwise: only a 16-bit entry with its top bit clear
  // or the fourth byte of a 32-bit entry changes this. An unknown entry size leaves opaque black.
  p->reserved = 255;
  switch (entryBits) {
    case 15:
    case 16: {
      uint32_t v = U16(e);
      uint8_t bgr[3];
      Expand16(v, bgr);
      p->blue = bgr[0];
      p->green = bgr[1];
      p->red = bgr[2];
      if (entryBits == 16 && !(v & 0x8000)) p->reserved = 0;
      break;
    }
    case 24:
      p->blue = e[0];
      p->green = e[1];
      p->red = e[2];
      break;
    case 32:
      p->blue = e[0];
      p->green = e[1];
      p->red = e[2];
      p->reserved = e[3];
      break;
    default:
      break;
  }
}

struct LayoutRow {
  uint32_t layout, bitCount, clrUsed, imageType;
};

// The page layout for the header's type and depth; false for a combination
// the reader does not handle.
bool ChooseLayout(uint32_t baseType, uint32_t depth, uint32_t alphaBits, LayoutRow* row) {
  // Detect checks type and depth separately, so pairs such as colour-mapped with 16 bits can reach
  // this point. They match no branch, and GetPageInfo refuses the page.
  if (baseType == kMapped && depth <= 8) {
    *row = {LAYOUT_INDEXED8, 8, 256, ITYPE_INDEXED8};
  } else if (baseType == kGrey && depth <= 8) {
    *row = {LAYOUT_GRAY8, 8, 256, ITYPE_GRAY8};
  } else if (baseType == kTrueColor && depth == 15) {
    *row = {LAYOUT_BGR24, 24, 0, ITYPE_HICOLOR};
  } else if (baseType == kTrueColor && depth == 16) {
    *row = alphaBits ? LayoutRow{LAYOUT_BGRA32, 32, 0, ITYPE_HICOLOR_ALPHA}
                     : LayoutRow{LAYOUT_BGR24, 24, 0, ITYPE_HICOLOR};
  } else if (baseType == kTrueColor && depth == 24) {
    *row = {LAYOUT_BGR24, 24, 0, ITYPE_RGB8};
  } else if (baseType == kTrueColor && depth == 32) {
    *row = alphaBits ? LayoutRow{LAYOUT_BGRA32, 32, 0, ITYPE_RGBA8}
                     : LayoutRow{LAYOUT_BGR24, 24, 0, ITYPE_RGB8};
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Fills both the page description for the host and the context fields ReadPage depends on, so it
// has to run after OpenRead and before ReadPage.
uint32_t GetPageInfo(void* context, uint32_t /*page*/, DSIO* stream, PageInfo* info) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream || !info || !info->props) return FMT_E_INVALIDARG;
  Context* c = static_cast<Context*>(context);

  uint8_t h[kHeaderBytes];
  uint32_t s = ReadAt(stream, h, kHeaderBytes, SEEK_FROM_START, 0);
  if (s) return s;
  uint8_t f[kFooterBytes];
  if (c->hasFooter) {
    s = ReadAt(stream, f, kFooterBytes, SEEK_FROM_END, -int64_t(kFooterBytes));
    if (s) return s;
    // The stream is read afresh, so the footer is verified again. If it no longer matches, the
    // file is treated as one without an extension area, and f is not used below.
    if (std::memcmp(f + 8, kFooterSignature, sizeof(kFooterSignature)) != 0) c->hasFooter = 0;
  }
  uint32_t status = 0;

  const uint32_t imageType = h[kImageType];
  c->rle = imageType & kRleBit;
  c->baseType = imageType & ~uint32_t(kRleBit);
  c->depth = h[kPixelBits];
  // A first value only: the extension area may clear it, which is why the layout is chosen after
  // that area has been read.
  c->alphaBits = h[kDescriptor] & kAttributeBitsMask;
  info->header.biClrUsed = 0;

  if (c->hasFooter && U32(f) != 0) {
    uint8_t ext[kExtensionBytes];
    uint32_t extSize = 0;
    if (ReadAt(stream, ext, kExtensionBytes, SEEK_FROM_START, int64_t(U32(f))) == 0)
      extSize = U16(ext + kExtSize);
    // A failed read leaves extSize at 0 and ends up here too. A bad extension area costs only its
    // texts and key colour; the page is still described, with a warning.
    if (extSize != kExtensionBytes) {
      status = FMT_W_TRUNCATED;
    } else {
      info->keyColor = U32(ext + kExtKeyColor);
      SetFieldText(info->props, PROP_TX05, ext + kExtSoftware, kExtShortField);
      SetFieldText(info->props, PROP_TX00, ext + kExtJobName, kExtShortField);
      SetFieldText(info->props, PROP_TX09, ext + kExtComments, kExtCommentsField);
      SetFieldText(info->props, PROP_TX01, ext + kExtAuthor, kExtShortField);
      uint8_t attributes = ext[kExtAttributes];
      // Overrides the descriptor. A 32-bit file with 8 attribute bits but attributes type 0
      // becomes a 24-bit page, and its fourth bytes are dropped.
      if (attributes == 0 || attributes > kAttributesLast) c->alphaBits = 0;
    }
  }

  LayoutRow row;
  if (!ChooseLayout(c->baseType, c->depth, c->alphaBits, &row)) return FMT_E_BADHEADER;
  info->layout = row.layout;
  info->header.biBitCount = uint16_t(row.bitCount);
  info->header.biClrUsed = row.clrUsed;

  const uint32_t entryBits = h[kColorMapBits];
  const uint32_t entryBytes = (entryBits + 7) / 8;
  const uint32_t first = U16(h + kColorMapFirst);
  const uint32_t length = U16(h + kColorMapLength);
  c->dataOffset = kHeaderBytes + h[kIdLength];

  if (row.layout == LAYOUT_INDEXED8) {
    int64_t r = stream->Seek(SEEK_FROM_START, int64_t(c->dataOffset) + int64_t(first) * entryBytes);
    if (IoFailed(r)) {
      status = FMT_W_TRUNCATED;
    } else {
      // Large enough for any header: entryBits is one byte, so entryBytes is at most (255 + 7) / 8
      // = 32.
      uint8_t entry[32];
      for (uint32_t i = 0; first + i < length && i < 256; ++i) {
        r = stream->Read(entry, entryBytes);
        if (IoFailed(r)) {
          // The entries loaded so far are kept, and the page is still described.
          status = FMT_W_TRUNCATED;
          break;
        }
        LoadPaletteEntry(entry, entryBits, &info->palette[i]);
      }
    }
  }
  // Up to here dataOffset pointed at the colour map, as the seek above needs; now it points at the
  // first pixel byte, which is where ReadPage starts.
  c->dataOffset += length * entryBytes;

  info->header.biWidth = int32_t(U16(h + kWidth));
  info->header.biHeight = int32_t(U16(h + kHeight));
  SetIntProperty(info->props, PROP_XORG, U16(h + kXOrigin));
  SetIntProperty(info->props, PROP_YORG, U16(h + kYOrigin));
  SetIntProperty(info->props, PROP_VER, c->hasFooter ? 2 : 1);
  SetIntProperty(info->props, PROP_COMP, c->rle ? kCompRle : kCompNone);
  SetIntProperty(info->props, PROP_FMT, FMTID_TGA);
  SetIntProperty(info->props, PROP_BPP, c->depth);
  SetIntProperty(info->props, PROP_ITYP, row.imageType);
  c->orientation = (h[kDescriptor] >> 4) & 3;
  return status;
}

uint32_t ReadPage(void* context, uint32_t /*page*/, DSIO* stream, PageInfo* target,
                  ImageOpList* ops, DCallback* progress) {
  if (BadContext(context)) return FMT_E_INVALIDARG;
  if (!stream || !target || !target->frameBuffer || !ops || !progress) return FMT_E_INVALIDARG;
  Context* c = static_cast<Context*>(context);
  DFrameBuffer* fb = target->frameBuffer;

  const uint32_t inBytes = (c->depth + 7) / 8;
  const uint32_t outBits = target->header.biBitCount;
  ConvertFn convert = ChooseConversion(inBytes, outBits);
  // A page that GetPageInfo did not describe, or whose description the host
  // changed, has no conversion.
  if (!convert || target->header.biWidth < 0 || target->header.biHeight < 0) return FMT_E_BADHEADER;
  const uint32_t width = uint32_t(target->header.biWidth);
  const uint32_t height = uint32_t(target->header.biHeight);
  // Rows are written in full: a frame buffer with shorter rows is refused
  // instead of being overrun.
  if (height && uint64_t(fb->GetLineByteWidth()) < uint64_t(width) * (outBits / 8))
    return FMT_E_INVALIDARG;

  int64_t r = stream->Seek(SEEK_FROM_START, c->dataOffset);
  if (IoFailed(r)) return IoStatus(r);

  // Rows are stored into the frame buffer in file order, and the turning is left to operations
  // appended for the host. A descriptor of 0, for instance, means bottom-left and adds a flip;
  // top-left needs nothing.
  switch (c->orientation) {
    case kBottomLeft:
      AppendImageOp(ops, IMGOP_FLIP, 0);
      break;
    case kBottomRight:
      AppendImageOp(ops, IMGOP_ROTATE180, 0);
      break;
    case kTopRight:
      AppendImageOp(ops, IMGOP_MIRROR, 0);
      break;
    default:
      break;
  }
  // Any operation in the list, also one that was there before this call, doubles the announced
  // total. The loop below ticks once per finished row, so it accounts for height of it.
  progress->Start(ops->count ? height * 2 : height, 1);

  RowDecoder d;
  d.stream = stream;
  // An empty buffer makes the first DecodeRow call Refill, so the buffer itself needs no
  // initialisation.
  d.pos = d.held = 0;
  d.inBytes = inBytes;
  d.outBytes = outBits / 8;
  d.width = width;
  d.convert = convert;
  d.rle = c->rle != 0;
  d.packetLeft = 0;
  d.packetIsRun = false;
  std::memset(d.runPixel, 0, sizeof(d.runPixel));
  d.status = 0;

  // Uncompressed rows whose pixels the frame buffer holds as the file does
  // are read straight into it.
  const bool direct =
      !d.rle && (convert == ConvertCopy1 || convert == ConvertCopy3 || convert == ConvertCopy4);
  int32_t status = 0;
  for (uint32_t y = 0; y < height; ++y) {
    DBitsData lock = {};
    uint8_t* row = fb->LockRow(y, FB_ACCESS_WRITE, &lock, &status);
    if (!row) break;
    if (direct ? !ReadRow(d, row) : !DecodeRow(d, row)) {
      fb->UnlockRow(&lock);
      // Data that ends inside a pixel leaves no failing read behind; it is
      // the same premature end of data.
      status = int32_t(StatusFailed(d.status) ? d.status : IO_E_ENDOFDATA);
      break;
    }
    fb->UnlockRow(&lock);
    if (StatusFailed(uint32_t(status))) break;
    // A tick that returns 0 asks to stop. The row just finished is already unlocked, so leaving
    // the loop here holds no lock.
    if (progress->Tick(1) == 0) {
      status = int32_t(FMT_E_ABORTED);
      break;
    }
  }
  progress->Finish();
  // Data that ends early is reported as a warning and not a failure, so the rows decoded before
  // the end remain usable.
  if (uint32_t(status) == IO_E_ENDOFDATA) return FMT_W_TRUNCATED;
  return uint32_t(status);
}

}  // namespace tga
