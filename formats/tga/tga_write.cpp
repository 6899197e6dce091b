// TGA writer: save-parameter checks, the run-length packer, the extension
// area and the footer.
#include <cstring>

#include "host_runtime/hostlib40.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "properties/properties.h"
#include "registry/format_support.h"
#include "tga/tga.h"

namespace tga {
namespace {

// How an image type is stored.
struct Encoding {
  uint32_t imageType;  // ITYP
  uint32_t inBits;     // bit count of the rows the host delivers
  uint32_t fileType;   // TGA image type without run-length
  uint32_t depth;      // pixel depth in the file
  uint8_t descriptor;  // kTopDown: top row first; low bits: attribute bits
  uint8_t attributes;  // extension area attributes type
};

constexpr Encoding kEncodings[] = {
    {ITYPE_INDEXED8, 8, kMapped, 8, kTopDown, 0},
    {ITYPE_GRAY8, 8, kGrey, 8, kTopDown, 0},
    {ITYPE_RGB8, 24, kTrueColor, 24, kTopDown, 0},
    {ITYPE_HICOLOR, 24, kTrueColor, 15, kTopDown, 0},
    {ITYPE_RGBA8, 32, kTrueColor, 32, kTopDown | 8, kAttributesAlpha},          // 8 alpha bits
    {ITYPE_HICOLOR_ALPHA, 32, kTrueColor, 16, kTopDown | 1, kAttributesAlpha},  // 1 alpha bit
};

const Encoding* FindEncoding(uint32_t imageType) {
  for (const Encoding& e : kEncodings)
    if (e.imageType == imageType) return &e;
  return nullptr;
}

// An integer property, or false when it is absent or not an integer.
bool IntProperty(PropertyList* props, uint32_t id, uint32_t* value) {
  Property* p = props ? FindProperty(props, id) : nullptr;
  if (!p || p->type != PT_INT) return false;
  *value = uint32_t(p->value.u);
  return true;
}

// Byte to its 5-bit field in the blue, green and red position of a 5-5-5
// pixel.
struct PackTables {
  uint16_t blue[256], green[256], red[256];
  constexpr PackTables() : blue(), green(), red() {
    for (uint32_t v = 0; v < 256; ++v) {
      blue[v] = uint16_t(v >> 3);
      green[v] = uint16_t((v >> 3) << 5);
      red[v] = uint16_t((v >> 3) << 10);
    }
  }
};
constexpr PackTables kPack;

void PackCopy1(const uint8_t* in, uint8_t* out, uint32_t n) { std::memcpy(out, in, n); }
void PackCopy3(const uint8_t* in, uint8_t* out, uint32_t n) { std::memcpy(out, in, size_t(n) * 3); }
void PackCopy4(const uint8_t* in, uint8_t* out, uint32_t n) { std::memcpy(out, in, size_t(n) * 4); }
void Pack15(const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, in += 3, out += 2)
    PutU16(out, 0x8000u | kPack.red[in[2]] | kPack.green[in[1]] | kPack.blue[in[0]]);
}
void Pack16(const uint8_t* in, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, in += 4, out += 2)
    PutU16(out, (in[3] > 127 ? 0x8000u : 0u) | kPack.red[in[2]] | kPack.green[in[1]] |
                    kPack.blue[in[0]]);
}

typedef void (*PackFn)(const uint8_t* in, uint8_t* out, uint32_t n);

PackFn ChoosePacking(uint32_t inBytes, uint32_t depth) {
  if (inBytes == 1 && depth == 8) return PackCopy1;
  if (inBytes == 3 && depth == 24) return PackCopy3;
  if (inBytes == 3 && depth == 15) return Pack15;
  if (inBytes == 4 && depth == 32) return PackCopy4;
  if (inBytes == 4 && depth == 16) return Pack16;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Encoder: one per WritePage.

constexpr uint32_t kFlushRaw = kTransferBytes;   // uncompressed data is written from this fill on
constexpr uint32_t kFlushRle = kMaxPacketBytes;  // run-length data from this fill on
constexpr uint32_t kMaxPacket = kMaxPacketPixels;
// Raw pixels are added up to the first that reaches kFlushRaw, so up to
// three bytes (of a four-byte pixel) lie past it.
constexpr uint32_t kOutputBytes = 4112;
static_assert(kOutputBytes >= kFlushRaw + 3);

// Packets are built whole, so between rows and after each packet the
// buffer holds finished bytes only. fill < kFlushRle before a packet is
// added and a packet takes at most kMaxPacketBytes, so it always fits.
static_assert(kOutputBytes >= 2 * kMaxPacketBytes);
struct Encoder {
  DSIO* stream;
  uint8_t buffer[kOutputBytes];
  uint32_t fill;  // finished bytes at the start of buffer
  uint32_t inBytes;
  uint32_t outBytes;
  uint32_t width;
  bool rle;
  PackFn pack;
  uint8_t* packed;  // width pixels in file form, for depths that are converted
};

// Writes the finished bytes.
uint32_t Flush(Encoder& e) {
  uint32_t status = 0;
  if (e.fill) {
    int64_t r = e.stream->Write(e.buffer, e.fill);
    if (IoFailed(r)) status = IoStatus(r);
  }
  e.fill = 0;
  return status;
}

template <uint32_t PS>
inline bool Same(const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a, b, PS) == 0;
}

// Run-length encodes one row of n packed pixels. A packet of one pixel is a
// run; a raw packet ends where two equal pixels follow each other, and the
// first of them starts the run; no packet spans rows. Finished bytes are
// written whenever 513 or more wait after a packet that is not the row's
// last, which is where a pixel-by-pixel packer closing packets would write.
template <uint32_t PS>
uint32_t EncodeRleRow(Encoder& e, const uint8_t* px, uint32_t n) {
  uint32_t i = 0;
  while (i < n) {
    const uint8_t* p = px + size_t(i) * PS;
    uint32_t limit = n - i < kMaxPacket ? n - i : kMaxPacket;
    uint32_t run = 1;
    while (run < limit && Same<PS>(p + size_t(run) * PS, p)) ++run;
    uint8_t* out = e.buffer + e.fill;
    if (run >= 2 || i + 1 == n) {
      out[0] = uint8_t(0x80 | (run - 1));
      std::memcpy(out + 1, p, PS);
      e.fill += 1 + PS;
      i += run;
    } else {
      // Raw: pixels i and i + 1 differ; extend while neighbours differ.
      uint32_t count = 2;
      while (count < limit && !Same<PS>(p + size_t(count) * PS, p + size_t(count - 1) * PS))
        ++count;
      // Stopped by an equal pair: its first pixel belongs to the next run.
      if (i + count < n && Same<PS>(p + size_t(count) * PS, p + size_t(count - 1) * PS)) --count;
      out[0] = uint8_t(count - 1);
      std::memcpy(out + 1, p, size_t(count) * PS);
      e.fill += 1 + count * PS;
      i += count;
    }
    if (i < n && e.fill >= kFlushRle) {
      uint32_t s = Flush(e);
      if (s) return s;
    }
  }
  return 0;
}

uint32_t EncodeRow(Encoder& e, const uint8_t* row) {
  uint32_t s = 0;
  if (e.fill >= kFlushRle && (s = Flush(e)) != 0) return s;
  const uint32_t ps = e.outBytes;
  if (!e.rle) {
    uint32_t done = 0;
    while (done < e.width) {
      // Pixels up to the one that brings the buffer to the flush mark.
      uint32_t room = (kFlushRaw - e.fill + ps - 1) / ps;
      uint32_t n = e.width - done;
      if (n > room) n = room;
      e.pack(row + size_t(done) * e.inBytes, e.buffer + e.fill, n);
      e.fill += n * ps;
      done += n;
      if (e.fill >= kFlushRaw && (s = Flush(e)) != 0) return s;
    }
    return 0;
  }
  const uint8_t* px = row;
  if (e.packed) {
    e.pack(row, e.packed, e.width);
    px = e.packed;
  }
  switch (ps) {
    case 1:
      return EncodeRleRow<1>(e, px, e.width);
    case 2:
      return EncodeRleRow<2>(e, px, e.width);
    case 3:
      return EncodeRleRow<3>(e, px, e.width);
    default:
      return EncodeRleRow<4>(e, px, e.width);
  }
}

uint32_t WriteAll(DSIO* stream, const void* data, uint32_t n) {
  int64_t r = stream->Write(data, n);
  return IoFailed(r) ? IoStatus(r) : 0;
}

// Copies a text property into a zero-filled field of fieldBytes bytes,
// keeping room for the terminating zero.
void PutText(PropertyList* props, uint32_t id, uint8_t* field, uint32_t fieldBytes) {
  Property* p = props ? FindProperty(props, id) : nullptr;
  if (!p || p->type != PT_STRING || !p->value.text) return;
  DString text(p->value.text);
  uint32_t n = uint32_t(text.GetLength() > 0 ? text.GetLength() : 0);
  if (n > fieldBytes - 1) n = fieldBytes - 1;
  std::memcpy(field, text.GetText(), n);
  field[n] = 0;
}

uint32_t Clamp16(int32_t v) {
  if (v < 0) return 0;
  return v > 65535 ? 65535u : uint32_t(v);
}

}  // namespace

uint32_t PrepareWrite(uint32_t pageCount, void* /*perPage*/, PageInfo** pages, ImageOpList** ops,
                      uint32_t* status) {
  if (pageCount == 0) return FMT_E_BADPAGE;
  if (!pages || !pages[0] || !ops || !ops[0] || !status) return FMT_E_INVALIDARG;
  if (pageCount > 1) status[1] = IMG_W_EXTRAPAGES;
  PageInfo* page = pages[0];
  uint32_t imageType = 0, comp = 0, dither = 0;
  if (!IntProperty(page->props, PROP_ITYP, &imageType)) return FMT_E_BADPARAM;
  if (IntProperty(page->props, PROP_DITH, &dither)) dither = dither != 0;
  if (!IntProperty(page->props, PROP_COMP, &comp) || (comp != kCompNone && comp != kCompRle))
    return FMT_E_BADPARAM;

  page->header.biClrUsed = 0;
  status[0] = 0;
  switch (imageType) {
    case ITYPE_INDEXED8:
      page->layout = LAYOUT_INDEXED8;
      page->header.biBitCount = 8;
      AppendImageOp(ops[0], IMGOP_DITHER, dither);
      AppendImageOp(ops[0], IMGOP_PALETTE, 1);
      page->header.biClrUsed = 256;
      break;
    case ITYPE_GRAY8:
      page->layout = LAYOUT_GRAY8;
      page->header.biBitCount = 8;
      page->header.biClrUsed = 256;
      break;
    case ITYPE_RGB8:
    case ITYPE_HICOLOR:
      page->layout = LAYOUT_BGR24;
      page->header.biBitCount = 24;
      break;
    case ITYPE_RGBA8:
    case ITYPE_HICOLOR_ALPHA:
      page->layout = LAYOUT_BGRA32;
      page->header.biBitCount = 32;
      break;
    default:
      status[0] = FMT_E_BADPARAM;
      return FMT_E_UNSUPPORTED;
  }
  return 0;
}

uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t pageCount, DCallback* progress) {
  if (uint32_t s = CheckOnePageWrite(context, kContextBytes, stream, pages, sources, sourceContexts,
                                     pageCount, progress))
    return s;
  Context* c = static_cast<Context*>(context);
  PageInfo* page = pages[0];

  uint32_t imageType = 0, comp = 0;
  if (!IntProperty(page->props, PROP_ITYP, &imageType)) return FMT_E_BADPARAM;
  if (!IntProperty(page->props, PROP_COMP, &comp)) return FMT_E_BADPARAM;
  const Encoding* enc = FindEncoding(imageType);
  if (!enc) return FMT_E_BADPARAM;
  c->rle = comp == kCompRle;
  c->depth = enc->depth;
  // Rows must arrive in a layout the packer knows for this depth.
  const uint32_t inBits = page->header.biBitCount;
  PackFn pack = (inBits % 8) ? nullptr : ChoosePacking(inBits / 8, enc->depth);
  if (!pack) return FMT_E_BADPARAM;

  const uint32_t width = Clamp16(page->header.biWidth);
  const uint32_t height = Clamp16(page->header.biHeight);
  const bool mapped = imageType == ITYPE_INDEXED8;
  // The page holds at most 256 palette entries.
  const uint32_t mapLength =
      mapped ? (page->header.biClrUsed > 256 ? 256 : page->header.biClrUsed) : 0;

  uint8_t h[kHeaderBytes] = {};
  h[kColorMapType] = mapped ? 1 : 0;
  h[kImageType] = uint8_t(enc->fileType | (c->rle ? kRleBit : 0));
  PutU16(h + kColorMapLength, mapLength);
  h[kColorMapBits] = 24;  // blue, green, red entries
  PutU16(h + kWidth, width);
  PutU16(h + kHeight, height);
  h[kPixelBits] = uint8_t(enc->depth);
  h[kDescriptor] = enc->descriptor;

  uint8_t ext[kExtensionBytes] = {};
  PutU16(ext + kExtSize, kExtensionBytes);
  PutText(page->props, PROP_TX01, ext + kExtAuthor, kExtShortField);
  PutText(page->props, PROP_TX09, ext + kExtComments, kExtCommentsField);
  PutText(page->props, PROP_TX00, ext + kExtJobName, kExtShortField);
  PutText(page->props, PROP_TX05, ext + kExtSoftware, kExtShortField);
  PutU32(ext + kExtKeyColor, page->keyColor);
  ext[kExtAttributes] = enc->attributes;

  int64_t r = stream->Seek(SEEK_FROM_START, 0);
  if (IoFailed(r)) return IoStatus(r);
  uint32_t s = WriteAll(stream, h, kHeaderBytes);
  if (s) return s;
  for (uint32_t i = 0; i < mapLength; ++i) {
    const PaletteEntry& p = page->palette[i];
    const uint8_t entry[3] = {p.blue, p.green, p.red};
    if ((s = WriteAll(stream, entry, 3)) != 0) return s;
  }

  // The host fills whole rows of the page's own width, which may exceed
  // what the header can hold.
  const uint64_t pageWidth = page->header.biWidth > 0 ? uint64_t(page->header.biWidth) : 0;
  const uint64_t rowBytes = pageWidth * inBits / 8;
  const uint32_t outBytes = (enc->depth + 7) / 8;
  // Run-length encoding of converted depths compares packed pixels: room for
  // one packed row behind the host's row, in the same block.
  const bool packFirst = c->rle && outBytes != inBits / 8;
  const uint64_t packedBytes = packFirst ? uint64_t(width) * outBytes : 0;
  const uint64_t blockBytes = rowBytes + packedBytes;
  MKBlock<uint8_t> block;
  if (!block.Allocate(blockBytes)) return FMT_E_OUTOFMEMORY;
  uint8_t* row = block.get();

  Encoder e;
  e.stream = stream;
  e.fill = 0;
  e.inBytes = inBits / 8;
  e.outBytes = outBytes;
  e.width = width;
  e.rle = c->rle != 0;
  e.pack = pack;
  e.packed = packFirst ? row + rowBytes : nullptr;

  progress->Start(height, 1);
  uint32_t status = 0;
  for (uint32_t y = 0; y < height; ++y) {
    int32_t got = sources[0](row, sourceContexts[0]);
    if (got < 0) {
      status = uint32_t(got);
      break;
    }
    if ((status = EncodeRow(e, row)) != 0) break;
    if (progress->Tick(1) == 0) {
      status = FMT_E_ABORTED;
      break;
    }
  }
  block.reset();

  if (status == 0) status = Flush(e);
  if (status == 0) {
    int64_t pos = stream->GetCurPos();
    uint32_t extOffset = pos < 0 ? 0u : (pos > int64_t(0xFFFFFFFF) ? 0xFFFFFFFFu : uint32_t(pos));
    uint8_t f[kFooterBytes] = {};
    PutU32(f, extOffset);
    std::memcpy(f + 8, kFooterSignature, sizeof(kFooterSignature));
    status = WriteAll(stream, ext, kExtensionBytes);
    if (status == 0) status = WriteAll(stream, f, kFooterBytes);
    if (status == 0) {
      r = stream->SetNewSize(stream->GetCurPos());
      if (IoFailed(r)) status = IoStatus(r);
    }
  }
  progress->Finish();
  return status;
}

}  // namespace tga
