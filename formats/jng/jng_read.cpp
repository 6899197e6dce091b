// JNG reading: the chunk scan, the JHDR, and the decoding of the colour data
// and the alpha channel into the host's frame buffer.
#include <cstring>
#include <new>

#include "host_runtime/hostlib40.h"
#include "jng/jng.h"
#include "platform/byteorder.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "properties/properties.h"
#include "registry/format_support.h"

namespace jng {

// The chunk layer's names (ChunkStream, CHUNK_..., SEEN_...) and PNG's
// colour types.
using namespace png;

namespace {

// The largest side a page can describe (biWidth and biHeight are signed).
constexpr uint32_t kMaxSide = 0x7FFFFFFFu;
// A JHDR colour type byte read as colour with alpha.
constexpr uint8_t kColourAlphaAlias = 0x81;

}  // namespace

JngContext::~JngContext() = default;

JngContext* ContextOf(void* context) { return ContextAs<JngContext>(context, kContextCheckBytes); }

// ---------------------------------------------------------------------------
// The codec's hooks forward to the owner with the object's data kind.

int64_t JngJpegCodec::FlushOutput(const uint8_t* data, uint32_t count) {
  return owner_->FlushOutput(colourData_, data, count);
}
void JngJpegCodec::FetchScanlines(uint8_t* buffer, uint32_t count) {
  owner_->FetchScanlines(colourData_, buffer, count);
}
uint32_t JngJpegCodec::FillInput(uint8_t* buffer, uint32_t count) {
  return owner_->FillInput(colourData_, buffer, count);
}
void JngJpegCodec::StoreScanlines(const uint8_t* data, uint32_t count) {
  owner_->StoreScanlines(colourData_, data, count);
}

// ---------------------------------------------------------------------------
// Scan.

uint32_t JngContext::HandleJhdr() {
  if (chunkRemaining != 16) return FMT_E_CORRUPT;
  seen |= SEEN_HEADER;
  uint8_t b[16] = {};
  ReadChunkData(b, 16);
  chunkRemaining = 0;
  uint8_t crc[4];
  ReadBytes(crc, 4);
  width = byteorder::Be32(b);
  height = byteorder::Be32(b + 4);
  colourType = b[8] == kColourAlphaAlias ? uint8_t(JNG_COLOUR_ALPHA) : b[8];
  sampleDepth = b[9];
  compressionMethod = b[10];
  interlaceMethod = b[11];
  alphaDepth = b[12];
  alphaCompression = b[13];
  alphaFilter = b[14];
  alphaInterlace = b[15];
  return 0;
}

uint32_t JngContext::Scan() {
  for (;;) {
    if (!ReadChunkHeader()) return LastStatus();
    uint32_t r = 0;
    uint32_t bit = 0;
    uint64_t* first = nullptr;
    uint32_t type = chunkType;
    // iCCP and eXIf belong before the image data; after it they are passed
    // over.
    if ((type == CHUNK_iCCP || type == CHUNK_eXIf) && (seen & (SEEN_JDAT | SEEN_IDAT | SEEN_JDAA)))
      type = 0;
    if (HandleSharedChunk(type, &r)) {
      if (StatusFailed(r)) return LastStatus();
      continue;
    }
    switch (type) {
      case CHUNK_JHDR:
        r = HandleJhdr();
        break;
      case CHUNK_JDAT:
        bit = SEEN_JDAT, first = &firstJdat;
        break;
      case CHUNK_IDAT:
        bit = SEEN_IDAT, first = &firstIdat;
        break;
      case CHUNK_JDAA:
      case CHUNK_JdAA:
        bit = SEEN_JDAA, first = &firstJdaa;
        break;
      case CHUNK_IEND:
        return HandleIend();
      default:
        SkipChunk(chunkRemaining);
        chunkRemaining = 0;
        break;
    }
    if (first) {
      if (!(seen & bit)) {
        seen |= bit;
        int64_t pos = stream->GetCurPos();
        *first = pos >= 8 ? uint64_t(pos) - 8 : 0;
      }
      // Image data is passed over by seeking; it is read again by ReadPage.
      uint32_t n = chunkRemaining;
      if (n && SeekPast(n) != n) return LastStatus();
      chunkRemaining = 0;
      SkipChunk(0);
    }
    if (StatusFailed(r)) return LastStatus();
  }
}

// The signature and the scan, once; later calls answer from what they found.
// The scan's failure is returned when it found no image data (requireJdat:
// no JDAT; otherwise neither JDAT nor JDAA).
uint32_t JngContext::EnsureScanned(bool requireJdat) {
  if (!ReserveReadBuffer()) return FMT_E_OUTOFMEMORY;
  if (signatureKind == SIGNATURE_NONE && !scanned) {
    int32_t sig = ReadSignature(stream);
    signatureKind = sig;
    if (sig != SIGNATURE_JNG) return FMT_E_BADHEADER;
    scanned = true;
    scanStatus = Scan();
  } else if (signatureKind != SIGNATURE_JNG) {
    return FMT_E_BADHEADER;
  }
  bool haveData = requireJdat ? (seen & SEEN_JDAT) != 0 : (seen & (SEEN_JDAT | SEEN_JDAA)) != 0;
  if (StatusFailed(scanStatus) && !haveData) return scanStatus;
  if (!(seen & SEEN_HEADER) || width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    return FMT_E_CORRUPT;
  return 0;
}

// ---------------------------------------------------------------------------
// Decoding.

uint32_t JngContext::FillInput(uint32_t isColour, uint8_t* buffer, uint32_t n) {
  if (n == 0 || !buffer) return 0;
  uint32_t total = 0;
  while (n > 0) {
    if (inputEnded) return total;  // the data chunks have ended
    uint32_t k = chunkRemaining < n ? chunkRemaining : n;
    if (k) {
      uint32_t got = ReadChunkData(buffer + total, k);
      chunkRemaining -= got;
      total += got;
      n -= got;
      if (got < k) {
        inputEnded = true;
        return total;
      }
    }
    if (chunkRemaining > 0) continue;
    // On to the next chunk of this kind, passing over every other one.
    uint8_t crc[4];
    ReadBytes(crc, 4);
    for (;;) {
      if (!ReadChunkHeader()) {
        inputEnded = true;
        return total;
      }
      bool wanted =
          isColour ? chunkType == CHUNK_JDAT : (chunkType == CHUNK_JDAA || chunkType == CHUNK_JdAA);
      if (wanted) break;
      uint32_t skip = chunkRemaining;
      chunkRemaining = 0;
      if (SkipChunk(skip) < skip) {
        inputEnded = true;
        return total;
      }
    }
  }
  return total;
}

void JngContext::StoreScanlines(uint32_t isColour, const uint8_t* data, uint32_t n) {
  if (!page || !page->frameBuffer || !data) return;
  DFrameBuffer* fb = page->frameBuffer;
  const bool alpha = HasAlpha();
  // Samples per row as the codec delivers them, and where sample k goes.
  uint32_t perRow;
  uint32_t mode;  // 0 bytes as they are, 1 BGR into BGRA, 2 grey into grey+alpha, 3 alpha
  if (!isColour) {
    perRow = width, mode = 3;
  } else if (!alpha) {
    perRow = rowBytes, mode = 0;
  } else if (IsColour()) {
    perRow = width * 3, mode = 1;
  } else {
    perRow = width, mode = 2;
  }
  const uint32_t access = alpha ? FB_ACCESS_READWRITE : FB_ACCESS_WRITE;
  while (n > 0) {
    if (row && rowPos == perRow) {
      if (progress) progress->Tick(1);
      fb->UnlockRow(&rowLock);
      row = nullptr;
      rowPos = 0;
      ++rowCounter;
    }
    if (!row) {
      if (rowCounter >= height) {
        // The frame buffer is full: the rest of the data has nowhere to go.
        if (codec) codec->Stop();
        return;
      }
      int32_t st = 0;
      row = fb->LockRow(rowCounter, access, &rowLock, &st);
      if (!row || StatusFailed(uint32_t(st))) {
        row = nullptr;
        rowCounter = height;
        if (codec) codec->Stop();
        return;
      }
      rowPos = 0;
    }
    uint32_t k = perRow - rowPos;
    if (k > n) k = n;
    switch (mode) {
      case 0:
        std::memcpy(row + rowPos, data, k);
        break;
      case 1: {
        // Whole pixels three bytes in, four out, the alpha byte kept; a
        // pixel split between two deliveries byte by byte.
        uint32_t i = 0;
        for (; i < k && (rowPos + i) % 3 != 0; ++i) {
          uint32_t s = rowPos + i;
          row[4 * uint64_t(s / 3) + s % 3] = data[i];
        }
        uint8_t* out = row + 4 * uint64_t((rowPos + i) / 3);
        for (; i + 3 <= k; i += 3, out += 4) {
          out[0] = data[i];
          out[1] = data[i + 1];
          out[2] = data[i + 2];
        }
        for (; i < k; ++i) {
          uint32_t s = rowPos + i;
          row[4 * uint64_t(s / 3) + s % 3] = data[i];
        }
        break;
      }
      case 2:
        for (uint32_t i = 0; i < k; ++i) row[2 * uint64_t(rowPos + i)] = data[i];
        break;
      default:
        for (uint32_t i = 0; i < k; ++i) row[(uint64_t(rowPos + i) + 1) * pixelBytes - 1] = data[i];
        break;
    }
    rowPos += k;
    data += k;
    n -= k;
    if (rowPos == perRow) ++rowsFilled;
  }
}

uint32_t JngContext::DecodeJpeg(uint32_t isColour) {
  MKBlock<> mem;
  if (!mem.Allocate(sizeof(JngJpegCodec))) return FMT_E_OUTOFMEMORY;
  codec = new (mem.get()) JngJpegCodec(this, isColour);
  codec->writeBits = isColour && sampleDepth == 12 ? 12 : 8;
  inputEnded = false;
  row = nullptr;
  rowCounter = 0;
  rowPos = 0;
  rowsFilled = 0;
  uint32_t r = uint32_t(codec->ReadPageInfo(nullptr, nullptr, nullptr));
  if (!StatusFailed(r)) r = codec->Decode(1, 0xFFFFFFFFu);
  codec->~JngJpegCodec();
  mem.reset();
  codec = nullptr;
  inputEnded = false;
  if (row) page->frameBuffer->UnlockRow(&rowLock);
  row = nullptr;
  rowCounter = 0;
  rowPos = 0;

  // The decoder is stopped once every row is filled (a JPEG larger than the
  // JHDR says): that is a complete image.
  if (r == CODEC_S_COMPLETE || rowsFilled >= height) return 0;
  if (r == FMT_E_OUTOFMEMORY) return r;
  if (r == FMT_W_TRUNCATED || r == FMT_W_DECOMPRESS) return r;
  if (!StatusFailed(r)) return rowsFilled < height ? uint32_t(FMT_W_TRUNCATED) : 0u;
  // A failure after some rows: those rows are kept, the rest is missing
  // (the file is cut when the scan found no IEND).
  const bool cut = !(seen & SEEN_IEND);
  if (rowsFilled > 0) return cut ? FMT_W_TRUNCATED : FMT_W_DECOMPRESS;
  // Nothing decoded: the file ends before the first rows, or the codec
  // cannot decode the data at all.
  return cut ? FMT_E_CORRUPT : r;
}

uint32_t JngContext::DecodeAlphaIdat(PageInfo* target, bool* alphaCut) {
  int64_t r = stream->Seek(SEEK_FROM_START, int64_t(firstIdat));
  lastResult = uint64_t(r);
  uint32_t status = IoStatus(r);
  if (StatusFailed(status) || !ReadChunkHeader()) return status;
  PngContext* pc = CreatePngContext(mode);
  if (!pc) return FMT_E_OUTOFMEMORY;
  alphaDecoder = pc;
  pc->stream = stream;
  pc->progress = progress;
  pc->alphaOnly = 1;
  pc->width = width;
  pc->height = height;
  pc->bitDepth = alphaDepth;
  pc->colourType = COLOUR_GREY;
  pc->channels = 1;
  pc->pixelBits = alphaDepth;
  pc->rowBytes = uint32_t((uint64_t(alphaDepth) * width + 7) / 8);
  for (uint32_t i = 0; i < 256; ++i)
    pc->palette[i] = PaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i), 255};
  pc->paletteCount = 256;
  pc->seen = SEEN_HEADER | SEEN_IDAT;
  pc->chunkType = chunkType;
  pc->chunkRemaining = chunkRemaining;
  pc->idatFirstLength = chunkRemaining;
  pc->signatureKind = SIGNATURE_PNG;
  pc->idatStart = firstIdat + 8;
  pc->dpiX = dpiX;
  pc->dpiY = dpiY;
  ImageOpList ops = {};
  uint32_t s = png::ReadPage(pc, 0, stream, target, &ops, progress);
  ClearImageOpList(&ops);
  DestroyPngContext(pc);
  alphaDecoder = nullptr;
  // Alpha data that ends early is reported as a cut file; running out of
  // memory is reported too; damaged alpha data is not.
  if (s == FMT_E_OUTOFMEMORY) return s;
  if (s == FMT_W_TRUNCATED) *alphaCut = true;
  return status;
}

uint32_t JngContext::ReadImage(PageInfo* target, ImageOpList* ops) {
  // Before any scan there is nothing to decode; after one that found no
  // image data (a file cut before it), the page cannot be read.
  if (!(seen & SEEN_HEADER) || !(seen & (SEEN_JDAT | SEEN_JDAA | SEEN_IDAT)))
    return scanned ? uint32_t(FMT_E_CORRUPT) : 0u;
  if (!target || !target->frameBuffer) return FMT_E_INVALIDARG;
  if (!ReserveReadBuffer()) return FMT_E_OUTOFMEMORY;
  page = target;
  pixelBytes = 1 + (IsColour() ? 2 : 0) + (HasAlpha() ? 1 : 0);
  uint64_t rb = uint64_t(width) * pixelBytes;
  if (rb > target->frameBuffer->GetLineByteWidth()) return FMT_E_INVALIDARG;
  rowBytes = uint32_t(rb);
  rowStride = uint32_t((rb + 3) & ~uint64_t(3));
  rowPos = 0;
  rowCounter = 0;
  row = nullptr;
  writeStatus = 0;

  uint64_t total = uint64_t(height) * (HasAlpha() ? 2 : 1);
  if (IsColour()) total += height;
  if (seen & SEEN_GAMA) total += height;
  if (progress) progress->Start(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(total), width, height);

  uint32_t kept = 0;
  bool alphaCut = false;
  if (HasAlpha() && (seen & SEEN_IDAT)) kept = DecodeAlphaIdat(target, &alphaCut);

  uint32_t colourStatus = 0, alphaStatus = 0;
  if (seen & SEEN_JDAT) {
    int64_t r = stream->Seek(SEEK_FROM_START, int64_t(firstJdat));
    lastResult = uint64_t(r);
    if (StatusFailed(IoStatus(r))) {
      if (progress) progress->Finish();
      page = nullptr;
      return IoStatus(r);
    }
    colourStatus = ReadChunkHeader() ? DecodeJpeg(1) : FMT_E_CORRUPT;
  }
  if (HasAlpha() && (seen & SEEN_JDAA)) {
    int64_t r = stream->Seek(SEEK_FROM_START, int64_t(firstJdaa));
    lastResult = uint64_t(r);
    if (StatusFailed(IoStatus(r)))
      kept = IoStatus(r);
    else
      alphaStatus = ReadChunkHeader() ? DecodeJpeg(0) : FMT_W_TRUNCATED;
  }
  if ((seen & SEEN_GAMA) && ops) AppendImageOpDouble(ops, IMGOP_GAMMA, displayGamma * fileGamma);
  if (progress) progress->Finish();
  page = nullptr;
  if (StatusFailed(kept)) return kept;
  if (colourStatus == FMT_E_OUTOFMEMORY || alphaStatus == FMT_E_OUTOFMEMORY)
    return FMT_E_OUTOFMEMORY;
  if (StatusFailed(colourStatus)) return colourStatus;
  // A cut file: the scan never reached IEND, or a part of the image data
  // ended early. The rows read are in the frame buffer.
  if (!(seen & SEEN_IEND) || alphaCut || colourStatus == FMT_W_TRUNCATED ||
      alphaStatus == FMT_W_TRUNCATED)
    return FMT_W_TRUNCATED;
  // Damaged data somewhere (colour, or JPEG alpha that could not be decoded).
  if (colourStatus != 0 || alphaStatus != 0) return FMT_W_DECOMPRESS;
  return 0;
}

// ---------------------------------------------------------------------------
// Reading slots.

uint32_t Detect(DSIO* stream) {
  if (!stream) return DETECT_NOMATCH;
  return ReadStreamSignature(stream, nullptr) == SIGNATURE_JNG ? DETECT_MATCH : DETECT_NOMATCH;
}

uint32_t CreateContext(uint32_t mode, void** outContext) {
  return CreateContextBlockWith<JngContext>(outContext, kNoContextIsSuccess, kContextCheckBytes,
                                            [mode](JngContext* c) { c->mode = mode; });
}

uint32_t DestroyContext(void* context) { return DestroyContextBlock(ContextOf(context)); }

uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount) {
  JngContext* c = ContextOf(context);
  if (!c) return FMT_E_INVALIDARG;
  if (outPageCount) *outPageCount = 0;
  c->stream = stream;
  if (!stream) return FMT_E_INVALIDARG;
  uint32_t s = c->EnsureScanned(false);
  if (StatusFailed(s)) return s;
  if (outPageCount) *outPageCount = 1;
  return 0;
}

uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info) {
  JngContext* c = ContextOf(context);
  if (!c) return FMT_E_INVALIDARG;
  c->stream = stream;
  if (page != 0) return FMT_E_BADPAGE;
  if (!stream || !info) return FMT_E_INVALIDARG;
  uint32_t s = c->EnsureScanned(true);
  if (StatusFailed(s)) return s;

  if (c->alphaDepth == 0 && (c->seen & SEEN_JDAA)) {
    c->alphaDepth = 8;
    c->alphaCompression = JHDR_JPEG;
  }
  const bool colour = c->IsColour(), alpha = c->HasAlpha(), twelve = c->sampleDepth == 12;
  uint32_t itype;
  if (colour) {
    info->layout = alpha ? LAYOUT_BGRA32 : LAYOUT_BGR24;
    itype = alpha ? (twelve ? ITYPE_RGBA12 : ITYPE_RGBA8) : (twelve ? ITYPE_RGB12 : ITYPE_RGB8);
  } else {
    info->layout = alpha ? LAYOUT_GRAYALPHA16 : LAYOUT_GRAY8;
    itype = alpha ? (twelve ? ITYPE_GRAYALPHA12 : ITYPE_GRAYALPHA8)
                  : (twelve ? ITYPE_GRAY12 : ITYPE_GRAY8);
  }
  FillBitmapHeader(&info->header, int32_t(c->width), int32_t(c->height),
                   LayoutBitsPerPixel(info->layout), colour ? 0 : 256);
  PropertyList* props = info->props;
  SetIntProperty(props, PROP_FMT, FMTID_JNG);
  SetIntProperty(props, PROP_ITYP, itype);
  SetIntProperty(props, PROP_BPC, twelve ? 12 : 8);
  SetIntProperty(props, PROP_INRL, c->interlaceMethod != 0 ? 1 : 0);
  if (c->dpiX) SetIntProperty(props, PROP_DPIX, c->dpiX);
  if (c->dpiY) SetIntProperty(props, PROP_DPIY, c->dpiY);
  // Whether the resolution was stored (pHYs in metres) or is the default.
  SetIntProperty(props, PROP_DPIF, c->dpiStored ? 1 : 0);
  SetIntProperty(props, PROP_ALFA, alpha ? 1 : 0);
  if (alpha) {
    uint32_t atype = ALPHA_PNG1;
    if (c->alphaCompression != JHDR_DEFLATE) {
      atype = ALPHA_JPEG;
    } else {
      switch (c->alphaDepth) {
        case 2:
          atype = ALPHA_PNG2;
          break;
        case 4:
          atype = ALPHA_PNG4;
          break;
        case 8:
          atype = ALPHA_PNG8;
          break;
        case 16:
          atype = ALPHA_PNG16;
          break;
        default:
          atype = ALPHA_PNG1;
          break;
      }
    }
    SetIntProperty(props, PROP_ATYP, atype);
  }
  if (c->seen & SEEN_GAMA) SetDoubleProperty(props, PROP_GAMM, c->fileGamma);
  c->PutTextProperties(props);
  c->PutMetadataProperties(props);
  return 0;
}

uint32_t ReadPage(void* context, uint32_t page, DSIO* stream, PageInfo* target, ImageOpList* ops,
                  DCallback* progress) {
  JngContext* c = NoteCall(ContextOf(context), stream, progress);
  if (!c) return FMT_E_INVALIDARG;
  if (page != 0) return FMT_E_BADPAGE;
  if (!stream) return FMT_E_INVALIDARG;
  uint32_t s = c->ReadImage(target, ops);
  c->progress = nullptr;
  return s;
}

}  // namespace jng
