// PNG reading: the chunks that describe the pixels, the header scan, the
// image-data feed and the row decoder, and the reading slots.
#include <cstring>
#include <new>
#include <utility>

#include "platform/byteorder.h"
#include "platform/checked.h"
#include "platform/platform.h"
#include "png/png_private.h"
#include "png/png_unfilter.h"
#include "properties/properties.h"
#include "registry/format_support.h"

namespace png {

using byteorder::Be16;
using byteorder::Be32;

const Adam7Pass kAdam7[7] = {
    {0, 8, 8, 0, 1, 0x80}, {4, 8, 8, 0, 5, 0x08}, {0, 4, 8, 4, 1, 0x88}, {2, 4, 4, 0, 3, 0x22},
    {0, 2, 4, 2, 1, 0xAA}, {1, 2, 2, 0, 2, 0x55}, {0, 1, 2, 1, 1, 0xFF},
};

uint32_t PassWidth(uint32_t width, uint32_t pass) {
  const Adam7Pass& p = kAdam7[pass];
  if (width <= p.firstColumn) return 0;
  return (width - p.firstColumn + p.columnStep - 1) / p.columnStep;
}

namespace {

// The largest side a page can describe (biWidth and biHeight are signed).
constexpr uint32_t kMaxSide = 0x7FFFFFFFu;

// The PNG standard's colour type and bit depth pairs; the decoder handles
// these and refuses the rest.
bool StandardDepth(uint8_t colourType, uint8_t bitDepth) {
  switch (colourType) {
    case COLOUR_GREY:
      return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
    case COLOUR_PALETTE:
      return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
    case COLOUR_RGB:
    case COLOUR_GREY_ALPHA:
    case COLOUR_RGBA:
      return bitDepth == 8 || bitDepth == 16;
    default:
      return false;
  }
}

// A grey or key sample of the given depth scaled to 8 bits.
uint8_t ScaleSample(uint32_t s, uint8_t bitDepth) {
  switch (bitDepth) {
    case 16:
      return uint8_t(s * 255 / 65535);
    case 1:
      return uint8_t(s * 255);
    case 2:
      return uint8_t(s * 85);
    case 4:
      return uint8_t(s * 17);
    default:
      return uint8_t(s);
  }
}

uint32_t Tick(DCallback* progress) { return progress ? uint32_t(progress->Tick(1)) : 1u; }

}  // namespace

// ---------------------------------------------------------------------------
// Chunks describing the pixels.

uint32_t PngContext::HandleIhdr() {
  if (chunkRemaining != 13) return FMT_E_CORRUPT;
  seen |= SEEN_HEADER;
  uint8_t b[13];
  uint32_t got = ReadChunkData(b, 13);
  chunkRemaining = 0;
  if (got < 13) return LastStatus();
  SkipChunk(0);
  width = Be32(b);
  height = Be32(b + 4);
  bitDepth = b[8];
  colourType = b[9];
  compressionMethod = b[10];
  filterMethod = b[11];
  interlace = b[12];
  // Dimensions beyond 2^31 - 1 are not PNG: the header counts as missing.
  if (width > kMaxSide || height > kMaxSide) {
    seen &= ~SEEN_HEADER;
    width = height = 0;
    return FMT_E_CORRUPT;
  }
  channels = ((colourType & COLOUR_BIT_COLOUR) && colourType != COLOUR_PALETTE) ? 3 : 1;
  if (colourType & COLOUR_BIT_ALPHA) ++channels;
  pixelBits = uint32_t(bitDepth) * channels;
  // A row beyond 32 bits is held at the largest count, which no buffer fits.
  if (!checked::RowBytes(width, pixelBits, 1, &rowBytes)) rowBytes = UINT32_MAX;
  if (colourType == COLOUR_GREY || colourType == COLOUR_GREY_ALPHA) {
    if (bitDepth == 1 && colourType == COLOUR_GREY) {
      palette[0] = {0, 0, 0, 0};
      palette[1] = {255, 255, 255, 255};
      paletteCount = 2;
    } else {
      for (uint32_t i = 0; i < 256; ++i) palette[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 255};
      paletteCount = 256;
    }
  } else {
    paletteCount = 0;
  }
  return 0;
}

uint32_t PngContext::HandlePlte() {
  if (!(seen & SEEN_HEADER)) return FMT_E_CORRUPT;
  seen |= SEEN_PLTE;
  uint32_t length = chunkRemaining;
  uint32_t entries = length / 3 < 256 ? length / 3 : 256;
  uint8_t b[768];
  uint32_t got = ReadChunkData(b, entries * 3);
  if (got < entries * 3) return LastStatus();
  chunkRemaining -= got;
  for (uint32_t i = 0; i < entries; ++i) {
    palette[i].blue = b[3 * i + 2];
    palette[i].green = b[3 * i + 1];
    palette[i].red = b[3 * i];
  }
  paletteCount = entries;
  uint32_t rest = chunkRemaining;
  uint32_t skipped = SkipChunk(rest);
  chunkRemaining = 0;
  return skipped == rest ? 0 : LastStatus();
}

uint32_t PngContext::HandleTrns() {
  uint8_t b[256];
  uint32_t status = 0;
  if (colourType == COLOUR_PALETTE) {
    std::memset(transparency, 255, sizeof(transparency));
    uint32_t n = paletteCount < chunkRemaining ? paletteCount : chunkRemaining;
    uint32_t got = ReadChunkData(transparency, n);
    chunkRemaining -= got;
    transparencyCount = n;
    if (got < n) status = LastStatus();
  } else if (colourType == COLOUR_GREY && chunkRemaining >= 2) {
    uint32_t got = ReadChunkData(b, 2);
    chunkRemaining -= got;
    if (got < 2) {
      status = LastStatus();
    } else {
      transparency[0] = ScaleSample(Be16(b), bitDepth);
      transparencyCount = 1;
    }
  } else if (colourType == COLOUR_RGB && chunkRemaining >= 6) {
    uint32_t got = ReadChunkData(b, 6);
    chunkRemaining -= got;
    if (got < 6) {
      status = LastStatus();
    } else {
      for (int i = 0; i < 3; ++i)
        transparency[i] = bitDepth == 16 ? ScaleSample(Be16(b + 2 * i), 16) : b[2 * i + 1];
      transparencyCount = 1;
    }
  }
  seen |= SEEN_TRNS;
  if (StatusFailed(status)) return status;
  SkipChunk(chunkRemaining);
  chunkRemaining = 0;
  return status;
}

uint32_t PngContext::HandleBkgd() {
  uint8_t b[6];
  uint32_t status = 0;
  if (background == kNoBackground) {
    if (colourType == COLOUR_PALETTE && chunkRemaining >= 1) {
      uint32_t got = ReadChunkData(b, 1);
      chunkRemaining -= got;
      if (got < 1) {
        status = LastStatus();
      } else {
        const PaletteEntry& e = palette[b[0]];
        background = uint32_t(e.red) | uint32_t(e.green) << 8 | uint32_t(e.blue) << 16;
      }
    } else if ((colourType == COLOUR_GREY || colourType == COLOUR_GREY_ALPHA) &&
               chunkRemaining >= 2) {
      uint32_t got = ReadChunkData(b, 2);
      chunkRemaining -= got;
      if (got < 2) {
        status = LastStatus();
      } else {
        uint32_t g = ScaleSample(Be16(b), bitDepth);
        background = g | g << 8 | g << 16;
      }
    } else if (colourType != COLOUR_GREY && colourType != COLOUR_PALETTE &&
               colourType != COLOUR_GREY_ALPHA && chunkRemaining >= 6) {
      uint32_t got = ReadChunkData(b, 6);
      chunkRemaining -= got;
      if (got < 6) {
        status = LastStatus();
      } else {
        uint32_t c[3];
        for (int i = 0; i < 3; ++i)
          c[i] = bitDepth == 16 ? ScaleSample(Be16(b + 2 * i), 16) : b[2 * i + 1];
        background = c[0] | c[1] << 8 | c[2] << 16;
      }
    }
  }
  seen |= SEEN_BKGD;
  if (StatusFailed(status)) return status;
  SkipChunk(chunkRemaining);
  chunkRemaining = 0;
  return status;
}

// ---------------------------------------------------------------------------
// Header scan and image data.

// Reads the chunks from the stream's position up to IEND. Before the first
// IDAT every chunk the decoder knows is handled; after it only texts and
// eXIf are read (the other chunks belong before the image data) and
// everything else, further IDAT chunks included, is passed over by seeking
// on its length. An iCCP after PLTE is out of place and passed over too.
uint32_t PngContext::ScanChunks(bool stopAtFirstIdat) {
  for (;;) {
    if (!ReadChunkHeader()) return LastStatus();
    uint32_t r = 0;
    uint32_t type = chunkType;
    if ((seen & SEEN_IDAT) && type != CHUNK_tEXt && type != CHUNK_zTXt && type != CHUNK_IEND &&
        type != CHUNK_IDAT && type != CHUNK_eXIf)
      type = 0;
    if (type == CHUNK_iCCP && (seen & SEEN_PLTE)) type = 0;
    if (HandleSharedChunk(type, &r)) {
      if (StatusFailed(r)) return LastStatus();
      continue;
    }
    switch (type) {
      case CHUNK_IHDR:
        r = HandleIhdr();
        break;
      case CHUNK_PLTE:
        r = HandlePlte();
        break;
      case CHUNK_tRNS:
        r = HandleTrns();
        break;
      case CHUNK_bKGD:
        r = HandleBkgd();
        break;
      case CHUNK_IDAT: {
        if (!(seen & SEEN_IDAT)) {
          seen |= SEEN_IDAT;
          idatFirstLength = chunkRemaining;
          int64_t pos = stream->GetCurPos();
          idatStart = pos < 0 ? 0 : uint64_t(pos);
        }
        uint32_t n = chunkRemaining;
        if (n && SeekPast(n) != n) return LastStatus();
        chunkRemaining = 0;
        SkipChunk(0);
        if (stopAtFirstIdat) {
          // Where a later scan of the texts after the image data starts.
          int64_t next = stream->GetCurPos();
          tailStart = next < 0 ? 0 : uint64_t(next);
          return 0;
        }
        break;
      }
      case CHUNK_IEND:
        return HandleIend();
      case CHUNK_CgBI:
        // Apple's variant: byte-swapped, premultiplied pixels in a raw
        // deflate stream. Decoded as PNG it gives garbage, so it is refused.
        diagnostics |= DIAG_APPLE_VARIANT;
        return FMT_E_UNSUPPORTED;
      default: {
        uint32_t n = chunkRemaining;
        chunkRemaining = 0;
        if (seen & SEEN_IDAT) {
          // Seeking keeps a long chunk after the image data from costing a read.
          if (n && SeekPast(n) != n) return LastStatus();
          SkipChunk(0);
        } else {
          SkipChunk(n);
        }
        break;
      }
    }
    if (StatusFailed(r)) return LastStatus();
  }
}

// Reads and drops n data bytes of the current chunk; returns the count read.
static uint32_t DiscardData(PngContext* c, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    uint32_t k = n - done < c->bufferSize ? n - done : c->bufferSize;
    uint32_t got = c->ReadChunkData(c->ioBuffer, k);
    done += got;
    if (got < k) break;
  }
  return done;
}

uint32_t PngContext::FetchImageData(uint32_t* count, bool draining) {
  *count = 0;
  if (idatRemaining == 0) {
    if (seen & SEEN_CONTINUATION) return FMT_E_CORRUPT;
    seen |= SEEN_CONTINUATION;
    for (;;) {
      SkipChunk(0);
      if (!ReadChunkHeader()) {
        dataEnded = true;
        uint32_t s = LastStatus();
        return StatusFailed(s) ? s : FMT_E_CORRUPT;
      }
      if (chunkType != CHUNK_IDAT) {
        // A JNG may interleave its alpha IDAT chunks with JDAT chunks.
        if (alphaOnly && !draining) {
          uint32_t n = chunkRemaining;
          if (DiscardData(this, n) < n) return FMT_E_CORRUPT;
          chunkRemaining = 0;
          continue;
        }
        return FMT_E_CORRUPT;
      }
      seen &= ~SEEN_CONTINUATION;
      idatRemaining = chunkRemaining;
      if (idatRemaining > 0) break;
      seen |= SEEN_CONTINUATION;  // a zero-length IDAT: on to the next chunk
    }
  }
  uint32_t n = idatRemaining < bufferSize ? idatRemaining : bufferSize;
  uint32_t got = ReadChunkData(ioBuffer, n);
  zip->SetInBuffer(ioBuffer, got);
  idatRemaining -= n;
  *count = got;
  // Nothing at all arrived: the stream has ended inside the image data.
  if (got < n) dataEnded = true;
  if (got == 0) {
    uint32_t s = LastStatus();
    return StatusFailed(s) ? s : FMT_E_CORRUPT;
  }
  return 0;
}

uint32_t PngContext::FinishImageData() {
  if (seen & SEEN_CONTINUATION) return FMT_E_CORRUPT;
  if (seen & SEEN_ZSTREAM_END) {
    zip->Reset();
    return FindIend();
  }
  uint8_t scratch[256];
  uint64_t drained = 0;
  for (;;) {
    if (zip->GetAvailIn() == 0) {
      uint32_t got = 0;
      uint32_t s = FetchImageData(&got, true);
      // Every row is there, but a file that ends inside the rest of its
      // image data (the stream's checksum, say) has still been cut.
      if (dataEnded) diagnostics |= DIAG_IMAGE_DATA_MISSING;
      if (StatusFailed(s)) return s;
      if (got < 1) return FMT_E_CORRUPT;
    }
    zip->SetOutBuffer(scratch, sizeof(scratch));
    int32_t r = zip->Decompress(DZ_PARTIAL_FLUSH);
    if (r == DZ_STREAM_END) break;
    if (r != DZ_OK) return FMT_E_CORRUPT;
    drained += sizeof(scratch) - zip->GetAvailOut();
    // Data beyond the image is never used; a stream that keeps inflating past
    // it (a deflate bomb) is left unread instead of costing unbounded time.
    if (drained > drainLimit) return 0;
  }
  seen |= SEEN_ZSTREAM_END;
  SkipChunk(idatRemaining);
  idatRemaining = 0;
  zip->Reset();
  return FindIend();
}

// After the image data: the chunks that follow are passed over (their data
// by seeking) up to IEND, so that a file cut after its image data is still
// reported as cut. The JNG alpha stream leaves this to the JNG reader.
uint32_t PngContext::FindIend() {
  if (alphaOnly || (seen & SEEN_IEND)) return 0;
  for (;;) {
    if (!ReadChunkHeader()) break;
    uint32_t n = chunkRemaining;
    chunkRemaining = 0;
    if (n && SeekPast(n) != n) break;
    uint8_t crc[4];
    if (ReadBytes(crc, 4) < 4) break;
    if (chunkType == CHUNK_IEND) {
      seen |= SEEN_IEND;
      return 0;
    }
  }
  diagnostics |= DIAG_IMAGE_DATA_MISSING;
  return 0;
}

// ---------------------------------------------------------------------------
// Row decoding.

uint32_t PngContext::AllocateReadRows() {
  if (interlace) {
    passWidth = PassWidth(width, pass);
  } else {
    passWidth = width;
  }
  uint64_t passBytes = (uint64_t(pixelBits) * passWidth + 7) / 8;
  passRowSize = uint32_t(passBytes + 1);
  uint32_t e = pixelBits;
  // Sub-byte grey samples are widened to bytes in the row buffer; 16-bit
  // alpha-only rows keep their two bytes a sample until they are reduced.
  if (colourType == COLOUR_GREY && (bitDepth == 2 || bitDepth == 4 || (alphaOnly && bitDepth < 8)))
    e = 8;
  if (colourType == COLOUR_PALETTE) {
    if (seen & SEEN_TRNS)
      e = 32;
    else if (bitDepth == 2 || bitDepth == 4)
      e = 8;
  }
  uint64_t rounded = (uint64_t(width) + 7) & ~uint64_t(7);
  uint64_t block = (e + 7) / 8 + (rounded * e + 7) / 8 + 65;
  // The row fields are 32-bit: a row that large cannot be decoded here.
  if (block > 0xFFFFFFF0ull || uint64_t(rowBytes) + 1 > 0xFFFFFFF0ull) return FMT_E_OUTOFMEMORY;
  rowBlock = static_cast<uint8_t*>(MKallocI(block, MK_ZERO_FILL));
  // The two row blocks trade places after each row, so they are the same size.
  previousBlock = static_cast<uint8_t*>(MKallocI(block, MK_ZERO_FILL));
  filteredRow = static_cast<uint8_t*>(MKallocI(uint64_t(rowBytes) + 1, MK_ZERO_FILL));
  // The stage holds no more than the image's data (or one row): a small
  // image does not pay for zeroing a large buffer.
  uint64_t stageBytes =
      imageBytesLeft > uint64_t(rowBytes) + 1 ? imageBytesLeft : uint64_t(rowBytes) + 1;
  stageCapacity = uint32_t(stageBytes < kStageSize ? stageBytes : kStageSize);
  stage = static_cast<uint8_t*>(MKallocI(stageCapacity, MK_ZERO_FILL));
  if (!rowBlock || !previousBlock || !filteredRow || !stage) {
    ReleaseRows();
    return FMT_E_OUTOFMEMORY;
  }
  rowBuffer = rowBlock + 32;
  previousRow = previousBlock + 32;
  return 0;
}

void PngContext::ReleaseRows() {
  MKfree(rowBlock);
  MKfree(previousBlock);
  MKfree(filteredRow);
  MKfree(stage);
  rowBlock = rowBuffer = previousBlock = previousRow = filteredRow = stage = nullptr;
}

uint32_t PngContext::AdvanceReadRow() {
  if (++rowNumber < rowsPerPass) return 0;
  if (interlace && pass < 6) {
    rowNumber = 0;
    std::memset(previousRow, 0, size_t(rowBytes) + 1);
    ++pass;
    passWidth = PassWidth(width, pass);
    passRowSize = uint32_t((uint64_t(pixelBits) * passWidth + 7) / 8 + 1);
    return 0;
  }
  return FinishImageData();
}

uint32_t PngContext::InflateInto(uint8_t* out, uint32_t n, uint32_t* fetchFailure) {
  zip->SetOutBuffer(out, n);
  for (;;) {
    int32_t r = zip->Decompress(DZ_FULL_FLUSH);
    if (r == DZ_OK) {
      if (zip->GetAvailOut() == 0) break;
      continue;
    }
    if (r == DZ_STREAM_END) {
      seen |= SEEN_ZSTREAM_END;
      SkipChunk(idatRemaining);
      idatRemaining = 0;
      break;
    }
    if (r == DZ_STREAM_ERROR || r == DZ_BUF_ERROR) {
      uint32_t got = 0;
      uint32_t s = FetchImageData(&got, false);
      if (StatusFailed(s)) {
        diagnostics |= DIAG_IMAGE_DATA_MISSING;
        *fetchFailure = s;
        break;
      }
      if (got > 0) continue;
      break;
    }
    // Damaged data: what was inflated is used, and decoding ends at the
    // first row it cannot complete.
    diagnostics |= DIAG_IMAGE_DATA_DAMAGED;
    break;
  }
  return n - zip->GetAvailOut();
}

namespace {

// Unpacks sub-byte samples to one byte each, from the last to the first, with
// an optional scale (1 for indices).
void Unpack(uint8_t* d, uint32_t width, uint32_t bitDepth, uint32_t scale) {
  uint32_t maskBits = (1u << bitDepth) - 1;
  for (uint32_t i = width; i-- > 0;) {
    uint64_t bit = uint64_t(i) * bitDepth;
    uint32_t v = (d[bit >> 3] >> (8 - bitDepth - (bit & 7))) & maskBits;
    d[i] = uint8_t(v * scale);
  }
}

}  // namespace

// Whether DecodeRow changes an unfiltered row before delivering it: sub-byte
// samples unpacked, palette indices looked up with their alphas, 16-bit
// samples reduced, red and blue swapped. The conditions are those of the
// steps in DecodeRow.
bool PngContext::ChangesRowInPlace() const {
  if (bitDepth == 16) return true;
  if (deliverBgr && (colourType == COLOUR_RGB || colourType == COLOUR_RGBA)) return true;
  if (colourType == COLOUR_PALETTE)
    return bitDepth == 2 || bitDepth == 4 || (seen & SEEN_TRNS) != 0;
  if (colourType == COLOUR_GREY)
    return bitDepth == 2 || bitDepth == 4 || (alphaOnly && bitDepth < 8);
  return false;
}

uint32_t PngContext::DecodeRow(uint8_t* target, const PageInfo* page) {
  if (interlace && !RowInPass(rowNumber, pass, width)) return AdvanceReadRow();

  // The row is filled from a staging buffer that the inflater fills in
  // larger pieces (never past the image's own data), which keeps zlib on
  // its fast path even for narrow rows. A row at least as long as the
  // staging buffer is inflated straight into the row buffer.
  // A row wholly in the stage is unfiltered from there; other rows are
  // gathered into filteredRow first.
  uint32_t fetchFailure = 0;
  uint32_t got = 0;
  const uint8_t* filtered = filteredRow;
  while (got < passRowSize) {
    if (stageLength == 0) {
      if (seen & SEEN_ZSTREAM_END) break;
      const uint32_t need = passRowSize - got;
      if (need >= kStageSize) {
        uint32_t produced = InflateInto(filteredRow + got, need, &fetchFailure);
        got += produced;
        imageBytesLeft -= produced < imageBytesLeft ? produced : imageBytesLeft;
        if (produced < need) break;
        continue;
      }
      uint64_t want = imageBytesLeft < kStageSize ? imageBytesLeft : kStageSize;
      if (want < need) want = need;
      if (want > stageCapacity) want = stageCapacity;
      uint32_t produced = InflateInto(stage, uint32_t(want), &fetchFailure);
      stagePosition = 0;
      stageLength = produced;
      imageBytesLeft -= produced < imageBytesLeft ? produced : imageBytesLeft;
      if (produced == 0) break;
    }
    if (got == 0 && stageLength >= passRowSize) {
      filtered = stage + stagePosition;
      stagePosition += passRowSize;
      stageLength -= passRowSize;
      got = passRowSize;
      break;
    }
    uint32_t k = passRowSize - got < stageLength ? passRowSize - got : stageLength;
    std::memcpy(filteredRow + got, stage + stagePosition, k);
    got += k;
    stagePosition += k;
    stageLength -= k;
    if (got < passRowSize && stageLength == 0 && fetchFailure) break;
  }
  if (got < passRowSize) {
    // A deflate stream that ends before the image does is image data
    // missing, as is a file that ends inside it.
    if (seen & SEEN_ZSTREAM_END) diagnostics |= DIAG_IMAGE_DATA_MISSING;
    if (diagnostics & (DIAG_IMAGE_DATA_MISSING | DIAG_IMAGE_DATA_DAMAGED)) {
      // Nothing of this row: decoding ends here and the rows below stay as
      // the host left them.
      if (got == 0) return fetchFailure ? fetchFailure : FMT_E_CORRUPT;
    }
    // What did not arrive is zeros, not what the buffer held before.
    std::memset(filteredRow + got, 0, passRowSize - got);
  }

  row = {passWidth, passRowSize - 1, colourType, bitDepth, uint8_t(channels), uint8_t(pixelBits)};
  PngUnfilterRow(filtered[0], filtered + 1, previousRow + 1, rowBuffer + 1, row.rowBytes,
                 pixelBits < 8 ? 1 : pixelBits / 8);
  // The row just unfiltered is the next row's previous row. A row delivered
  // as it is goes out from there; one that is widened, reduced or reordered
  // below is copied back to rowBuffer for that first.
  std::swap(rowBlock, previousBlock);
  std::swap(rowBuffer, previousRow);
  uint8_t* d = previousRow + 1;
  if (ChangesRowInPlace()) {
    std::memcpy(rowBuffer + 1, d, row.rowBytes);
    d = rowBuffer + 1;
  }

  // Expand.
  const uint32_t w = row.width;
  if (colourType == COLOUR_PALETTE) {
    bool trns = (seen & SEEN_TRNS) != 0;
    if (row.bitDepth == 2 || row.bitDepth == 4 || (trns && row.bitDepth == 1)) {
      Unpack(d, w, row.bitDepth, 1);
      row.bitDepth = 8;
      row.pixelBits = 8;
      row.rowBytes = w;
    }
    if (trns && row.bitDepth == 8) {
      for (uint32_t i = w; i-- > 0;) {
        uint8_t idx = d[i];
        const PaletteEntry& e = palette[idx];
        uint8_t* o = d + 4 * uint64_t(i);
        o[3] = transparency[idx];
        o[2] = e.red;
        o[1] = e.green;
        o[0] = e.blue;
      }
      row.channels = 4;
      row.pixelBits = 32;
      row.rowBytes = 4 * w;
    }
  } else if (colourType == COLOUR_GREY) {
    if (row.bitDepth == 2 || row.bitDepth == 4 || (alphaOnly && row.bitDepth < 8)) {
      static const uint32_t kScale[5] = {0, 255, 85, 0, 17};
      Unpack(d, w, row.bitDepth, kScale[row.bitDepth]);
      row.bitDepth = 8;
      row.pixelBits = 8;
      row.rowBytes = w;
    }
  }
  // Reduce 16-bit samples to 8 bits, rounding to the nearest value.
  if (row.bitDepth == 16) {
    uint32_t n = row.channels * w;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t v = (uint32_t(d[2 * i]) << 8 | d[2 * i + 1]) + 128;
      d[i] = uint8_t((v - (v >> 8)) >> 8);
    }
    row.bitDepth = 8;
    row.pixelBits = uint8_t(8 * row.channels);
    row.rowBytes = n;
  }

  if (deliverBgr && (colourType == COLOUR_RGB || colourType == COLOUR_RGBA)) {
    const uint32_t bpp = row.channels;
    for (uint32_t i = 0; i < w; ++i) {
      uint8_t* px = d + uint64_t(i) * bpp;
      const uint8_t red = px[0];
      px[0] = px[2];
      px[2] = red;
    }
  }

  // Combine into the target row. Pass pixel k belongs in column
  // first + k * step, which is where spreading the pass row and masking its
  // columns puts it.
  if (target) {
    uint32_t first = interlace ? kAdam7[pass].firstColumn : 0;
    uint32_t step = interlace ? kAdam7[pass].columnStep : 1;
    if (step == 1) {
      std::memcpy(target, d, size_t((uint64_t(row.pixelBits) * width + 7) / 8));
    } else if (row.pixelBits == 1) {
      for (uint32_t k = 0, c = first; k < w && c < width; ++k, c += step) {
        uint32_t bit = (d[k >> 3] >> (7 - (k & 7))) & 1;
        uint8_t m = uint8_t(0x80 >> (c & 7));
        target[c >> 3] = uint8_t(bit ? (target[c >> 3] | m) : (target[c >> 3] & ~m));
      }
    } else {
      uint32_t bpp = row.pixelBits / 8;
      for (uint32_t k = 0, c = first; k < w && c < width; ++k, c += step)
        std::memcpy(target + uint64_t(c) * bpp, d + uint64_t(k) * bpp, bpp);
    }
    if (alphaOnly) {
      bool two = page && page->header.biBitCount == 16;
      for (uint32_t i = width; i-- > 0;)
        target[two ? 2 * uint64_t(i) + 1 : 4 * uint64_t(i) + 3] = target[i];
    }
    ++rowsDelivered;
  }
  return AdvanceReadRow();
}

// Bits per pixel of what the decoder stores into a frame-buffer row.
static uint32_t DeliveredBits(const PngContext* c, const PageInfo* page) {
  if (c->alphaOnly) return page->header.biBitCount == 16 ? 16 : 32;
  switch (c->colourType) {
    case COLOUR_GREY:
      return c->bitDepth == 1 ? 1 : 8;
    case COLOUR_PALETTE:
      return (c->seen & SEEN_TRNS) ? 32 : (c->bitDepth == 1 ? 1 : 8);
    case COLOUR_GREY_ALPHA:
      return 16;
    case COLOUR_RGB:
      return 24;
    default:
      return 32;
  }
}

uint32_t PngContext::ReadImage(PageInfo* target, ImageOpList* ops) {
  if (!(seen & SEEN_HEADER) || !(seen & SEEN_IDAT) || idatFirstLength == 0) return FMT_E_CORRUPT;
  if (!StandardDepth(colourType, bitDepth) || width == 0 || height == 0) return FMT_E_BADHEADER;
  if (!target || !target->frameBuffer) return FMT_E_INVALIDARG;
  DFrameBuffer* fb = target->frameBuffer;
  uint64_t needed = (uint64_t(DeliveredBits(this, target)) * width + 7) / 8;
  if (fb->GetLineByteWidth() < needed) return FMT_E_INVALIDARG;
  if (!ReserveReadBuffer()) return FMT_E_OUTOFMEMORY;

  int64_t r = stream->Seek(SEEK_FROM_START, int64_t(idatStart));
  lastResult = uint64_t(r);
  if (IoFailed(r) || IoCount(r) != uint32_t(idatStart)) {
    uint32_t s = IoStatus(r);
    return StatusFailed(s) ? s : FMT_E_CORRUPT;
  }
  idatRemaining = idatFirstLength;
  dataEnded = false;
  seen &= ~(SEEN_ZSTREAM_END | SEEN_CONTINUATION);
  diagnostics &= ~(DIAG_IMAGE_DATA_MISSING | DIAG_IMAGE_DATA_DAMAGED);
  drainLimit = uint64_t(1) << 20;
  rowNumber = 0;
  pass = 0;
  uint32_t passes = interlace ? 7 : 1;
  stagePosition = stageLength = 0;
  imageBytesLeft = 0;
  for (uint32_t p = 0; p < passes; ++p) {
    uint32_t pw = interlace ? PassWidth(width, p) : width;
    uint64_t rows = 0;
    if (!interlace) {
      rows = height;
    } else if (pw > 0) {
      const Adam7Pass& a = kAdam7[p];
      rows = height > a.rowOffset ? (height - a.rowOffset + a.rowModulus - 1) / a.rowModulus : 0;
    }
    imageBytesLeft += rows * ((uint64_t(pixelBits) * pw + 7) / 8 + 1);
  }
  // What is inflated past the image is only checked for its end.
  if (zip->InitDecompress(15, imageBytesLeft) < 0) return FMT_E_ZIPINIT;
  if (!rowBlock) {
    uint32_t s = AllocateReadRows();
    if (StatusFailed(s)) {
      zip->End();
      return s;
    }
  }
  uint32_t total = height * passes;
  if ((colourType == COLOUR_RGB || colourType == COLOUR_RGBA) && !deliverBgr) {
    AppendImageOp(ops, IMGOP_SWAPRB, 0);
    total += height;
  }
  rowsDelivered = 0;
  if (progress) progress->Start(total, interlace ? height : 1);
  rowsPerPass = height;

  bool aborted = false, stop = false;
  uint32_t access = interlace ? FB_ACCESS_READWRITE : FB_ACCESS_WRITE;
  for (uint32_t p = 0; p < passes && !stop; ++p) {
    for (uint32_t y = 0; y < height; ++y) {
      int32_t lockStatus = 0;
      uint8_t* dst = fb->LockRow(y, access, &rowLock, &lockStatus);
      if (!dst) {
        stop = true;
        break;
      }
      if (Tick(progress) == 0) {
        fb->UnlockRow(&rowLock);
        aborted = stop = true;
        break;
      }
      uint32_t s = DecodeRow(dst, target);
      fb->UnlockRow(&rowLock);
      if (StatusFailed(s)) {
        stop = true;
        break;
      }
    }
  }
  zip->End();
  ReleaseRows();
  if (paletteCount) {
    std::memcpy(target->palette, palette, sizeof(PaletteEntry) * paletteCount);
    target->header.biClrUsed = paletteCount;
  }
  if (seen & SEEN_GAMA) AppendImageOpDouble(ops, IMGOP_GAMMA, displayGamma * fileGamma);
  SetIntProperty(target->props, PROP_DPIX, dpiX);
  SetIntProperty(target->props, PROP_DPIY, dpiY);
  if (!alphaOnly) SetIntProperty(target->props, PROP_DPIF, dpiStored ? 1 : 0);
  if (!alphaOnly && progress) progress->Finish();
  if (aborted) return FMT_E_ABORTED;
  if (diagnostics & DIAG_IMAGE_DATA_DAMAGED) return FMT_W_DECOMPRESS;
  if (diagnostics & DIAG_IMAGE_DATA_MISSING) return FMT_W_TRUNCATED;
  return 0;
}

// ---------------------------------------------------------------------------
// Slots.

PngContext* ContextOf(void* context) {
  return ContextAs<PngContext>(context, kPngContextCheckSize);
}

uint32_t PngContext::EnsureScanned(bool stopAtFirstIdat) {
  if (!ReserveReadBuffer()) return FMT_E_OUTOFMEMORY;
  if (signatureKind == SIGNATURE_NONE) {
    int32_t sig = ReadSignature(stream);
    signatureKind = sig;
    if (sig != SIGNATURE_PNG) return FMT_E_BADHEADER;
    if (!stopAtFirstIdat) seen |= SEEN_TAIL;
    uint32_t s = ScanChunks(stopAtFirstIdat);
    if (StatusFailed(s) && !(seen & SEEN_IDAT) && !(diagnostics & DIAG_APPLE_VARIANT)) return s;
  }
  if (signatureKind != SIGNATURE_PNG) return FMT_E_BADHEADER;  // a JNG signature
  if (diagnostics & DIAG_APPLE_VARIANT) return FMT_E_UNSUPPORTED;
  if (!stopAtFirstIdat && (seen & SEEN_IDAT) && !(seen & SEEN_TAIL)) {
    // The texts after the image data, read once. A file that is cut or
    // damaged there keeps the texts found before the fault.
    seen |= SEEN_TAIL;
    int64_t r = stream->Seek(SEEK_FROM_START, int64_t(tailStart));
    lastResult = uint64_t(r);
    if (!IoFailed(r)) ScanChunks(false);
  }
  return 0;
}

uint32_t Detect(DSIO* stream) {
  if (!stream) return DETECT_NOMATCH;
  return ReadStreamSignature(stream, nullptr) == SIGNATURE_PNG ? DETECT_MATCH : DETECT_NOMATCH;
}

uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount) {
  PngContext* c = NoteCall(ContextOf(context), stream, nullptr);
  if (!c) return FMT_E_INVALIDARG;
  if (outPageCount) *outPageCount = 0;
  if (!stream) return FMT_E_INVALIDARG;
  uint32_t s = c->EnsureScanned(true);
  if (StatusFailed(s)) return s;
  if (!(c->seen & SEEN_HEADER) || !(c->seen & SEEN_IDAT) || c->width == 0 || c->height == 0)
    return FMT_E_CORRUPT;
  if (outPageCount) *outPageCount = 1;
  return 0;
}

uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info) {
  PngContext* c = NoteCall(ContextOf(context), stream, nullptr);
  if (!c) return FMT_E_INVALIDARG;
  if (page != 0) return FMT_E_BADPAGE;
  if (!stream || !info) return FMT_E_INVALIDARG;
  uint32_t s = c->EnsureScanned(false);
  if (StatusFailed(s)) return s;

  uint32_t layout, bits, used, itype;
  const uint8_t bd = c->bitDepth;
  switch (c->colourType) {
    case COLOUR_GREY:
      if (bd == 1) {
        layout = LAYOUT_MONO1, bits = 1, used = 2, itype = ITYPE_GRAY8;
      } else {
        layout = LAYOUT_GRAY8, bits = 8, used = 256;
        itype = bd == 16 ? ITYPE_GRAY16 : ITYPE_GRAY8;
      }
      break;
    case COLOUR_PALETTE:
      // ITYPE_INDEXEDn is n + 1 for n bits an index.
      if ((c->seen & SEEN_TRNS) && c->transparencyCount > 0) {
        layout = LAYOUT_BGRA32, bits = 32, used = 0, itype = bd + 1u;
      } else {
        // Indices, not colours, when no alpha entry was read.
        c->seen &= ~SEEN_TRNS;
        if (bd == 1) {
          layout = LAYOUT_MONO1, bits = 1, used = 2, itype = ITYPE_INDEXED1;
        } else {
          layout = LAYOUT_INDEXED8, bits = 8;
          used = c->paletteCount < 256 ? c->paletteCount : 256;
          itype = bd + 1u;
        }
      }
      break;
    case COLOUR_GREY_ALPHA:
      layout = LAYOUT_GRAYALPHA16, bits = 16, used = 256;
      itype = bd == 16 ? ITYPE_GRAYALPHA16 : ITYPE_GRAYALPHA8;
      break;
    case COLOUR_RGBA:
      layout = LAYOUT_BGRA32, bits = 32, used = 0;
      itype = bd == 16 ? ITYPE_RGBA16 : ITYPE_RGBA8;
      break;
    default:
      layout = LAYOUT_BGR24, bits = 24, used = 0;
      itype = bd == 16 ? ITYPE_RGB16 : ITYPE_RGB8;
      break;
  }
  info->layout = layout;
  FillBitmapHeader(&info->header, int32_t(c->width), int32_t(c->height), bits, used);
  if (c->seen & SEEN_BKGD) info->keyColor = c->background;
  if (c->seen & SEEN_TRNS) {
    const uint8_t* t = c->transparency;
    if (c->colourType == COLOUR_GREY || c->colourType == COLOUR_GREY_ALPHA)
      info->transparentColor = uint32_t(t[0]) | uint32_t(t[0]) << 8 | uint32_t(t[0]) << 16;
    else if (c->colourType != COLOUR_PALETTE)
      info->transparentColor = uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16;
  }
  uint32_t chan = 1;
  switch (c->colourType) {
    case COLOUR_RGB:
      chan = 3;
      break;
    case COLOUR_GREY_ALPHA:
      chan = 2;
      break;
    case COLOUR_RGBA:
      chan = 4;
      break;
    default:
      chan = 1;
      break;
  }
  PropertyList* props = info->props;
  SetIntProperty(props, PROP_ITYP, itype);
  SetIntProperty(props, PROP_FMT, FMTID_PNG);
  SetIntProperty(props, PROP_COMP, kCompressionDeflate);
  SetIntProperty(props, PROP_DPIX, c->dpiX);
  SetIntProperty(props, PROP_DPIY, c->dpiY);
  SetIntProperty(props, PROP_DPIF, c->dpiStored ? 1 : 0);
  SetIntProperty(props, PROP_BPC, bd);
  SetIntProperty(props, PROP_CHAN, chan);
  SetIntProperty(props, PROP_BPP, bd * chan);
  SetIntProperty(props, PROP_INRL, c->interlace ? 1 : 0);
  SetIntProperty(props, PROP_ALFA, (c->colourType & COLOUR_BIT_ALPHA) ? bd : 0);
  if (c->seen & SEEN_GAMA) SetDoubleProperty(props, PROP_GAMM, c->fileGamma);
  c->PutTextProperties(props);
  c->PutMetadataProperties(props);
  return 0;
}

uint32_t ReadPage(void* context, uint32_t /*page*/, DSIO* stream, PageInfo* target,
                  ImageOpList* ops, DCallback* progress) {
  PngContext* c = NoteCall(ContextOf(context), stream, progress);
  if (!c) return FMT_E_INVALIDARG;
  if (!stream) return FMT_E_INVALIDARG;
  uint32_t s = c->EnsureScanned(true);
  if (StatusFailed(s)) return s;
  return c->ReadImage(target, ops);
}

}  // namespace png
