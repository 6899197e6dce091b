// PNG writing: the save slots and the row pipeline (conversion to PNG
// samples, Adam7 pass extraction, 16-bit widening, filter choice, deflate
// into IDAT chunks).
#include <cstring>

#include "platform/byteorder.h"
#include "platform/checked.h"
#include "platform/platform.h"
#include "png/png_filter.h"
#include "png/png_private.h"
#include "properties/properties.h"
#include "registry/format_support.h"

namespace png {
namespace {

// Both PrepareWrite and WritePage gate on this list, and ShapeOf depends on it: its default branch
// treats whatever is left over as ITYPE_RGBA16. A type added here therefore needs its own case in
// ShapeOf and in PrepareWrite's switch.
bool WritableType(uint32_t t) {
  switch (t) {
    case ITYPE_MONO:
    case ITYPE_INDEXED1:
    case ITYPE_INDEXED2:
    case ITYPE_INDEXED4:
    case ITYPE_INDEXED8:
    case ITYPE_GRAY8:
    case ITYPE_GRAY16:
    case ITYPE_GRAYALPHA8:
    case ITYPE_GRAYALPHA16:
    case ITYPE_RGB8:
    case ITYPE_RGB16:
    case ITYPE_RGBA8:
    case ITYPE_RGBA16:
      return true;
    default:
      return false;
  }
}

// Grey in the sense of what the host delivers, so the grey-alpha types count too. PrepareWrite and
// WriteImage both combine this with PROP_GRAY, and the two must agree or the host's rows would not
// have the shape the writer expects.
bool GreyType(uint32_t t) {
  return t == ITYPE_GRAY8 || t == ITYPE_GRAY16 || t == ITYPE_GRAYALPHA8 || t == ITYPE_GRAYALPHA16;
}

// The FILT value that lets the writer choose a filter per row (0 to 4 name
// one filter for every row).
constexpr uint32_t kFilterAuto = 5;
// Rows of more bytes than this are refused.
constexpr uint64_t kMaxRowBytes = 0x7FFFFFF0u;

}  // namespace

// Writes the first n bytes of ioBuffer as one IDAT chunk, then hands the whole buffer back to the
// compressor. Success is n + 12 because a chunk adds four bytes each of length, type and CRC. If
// the write falls short without a failing status on record, IO_E_WRITE stands in, so the caller
// still sees a failure.
uint32_t PngContext::EmitIdat(uint32_t n) {
  if (WriteChunk(CHUNK_IDAT, n, ioBuffer) != n + 12) {
    uint32_t s = LastStatus();
    return StatusFailed(s) ? s : IO_E_WRITE;
  }
  zip->SetOutBuffer(ioBuffer, kChunkBufferSize);
  return 0;
}

// Needs filterMask, rowBytes and sourceRowBytes to be set, since they decide which buffers exist
// and how large they are. On failure the buffers already obtained stay in the members, and
// WriteImage's release frees them.
uint32_t PngContext::AllocateWriteRows() {
  // The host row is loaded into writeRow and converted there in place, so the buffer must hold the
  // larger form. Two-bit indexed rows shrink from 8 bits a pixel to 2, while 16-bit grey rows grow
  // from 8 to 16. The extra byte in front is for the filter type.
  uint32_t big = sourceRowBytes > rowBytes ? sourceRowBytes : rowBytes;
  writeRowSize = big + 1;
  writeRow = static_cast<uint8_t*>(MKallocI(writeRowSize, MK_ZERO_FILL));
  bool ok = writeRow != nullptr;
  // Only these three filters look at the row above. Without them writePrevious stays null, and
  // CompressRow then skips its swap.
  if (filterMask & (FILTER_UP | FILTER_AVERAGE | FILTER_PAETH)) {
    writePrevious = static_cast<uint8_t*>(MKallocI(writeRowSize, MK_ZERO_FILL));
    ok = ok && writePrevious != nullptr;
  }
  for (uint32_t f = 1; f <= 4; ++f) {
    if (!(filterMask & (FILTER_NONE << f))) continue;
    filterRows[f] = static_cast<uint8_t*>(MKallocI(uint64_t(rowBytes) + 1, MK_ZERO_FILL));
    // The filter type byte is stored once here. ChooseFilter writes from index 1 on, so it stays
    // valid for every row.
    if (filterRows[f]) filterRows[f][0] = uint8_t(f);
    ok = ok && filterRows[f] != nullptr;
  }
  return ok ? 0u : uint32_t(FMT_E_OUTOFMEMORY);
}

// Returns the row ready for deflate, with the filter type in byte 0 and row.rowBytes bytes after
// it. The result points into writeRow or one of filterRows, so it must be consumed before the next
// row is loaded.
const uint8_t* PngContext::ChooseFilter() {
  const uint32_t n = row.rowBytes;
  // Filters work on whole bytes, so the distance to the pixel on the left is rounded up: 48 bits
  // give 6, and 1, 2 or 4 bits give 1.
  const uint32_t bpp = (pixelBits + 7) / 8 ? (pixelBits + 7) / 8 : 1;
  const uint8_t* r = writeRow + 1;
  const uint8_t* p = writePrevious ? writePrevious + 1 : nullptr;
  writeRow[0] = 0;
  for (uint32_t f = 0; f <= 4; ++f) {
    // True only when the mask holds exactly this one filter, in which case no costs need
    // comparing.
    if (filterMask == uint8_t(FILTER_NONE << f)) {
      if (f == 0) return writeRow;
      PngFilterRow(f, r, p, filterRows[f] + 1, n, bpp);
      return filterRows[f];
    }
  }
  // Several filters: the one with the lowest sum of absolute signed bytes;
  // ties keep the earlier filter.
  uint32_t best = 0;
  // Starting from the largest value means that, when None is not allowed, the first permitted
  // filter replaces it. best can then be 0 only if None was in the mask.
  uint64_t bestCost = ~uint64_t(0);
  if (filterMask & FILTER_NONE) bestCost = PngRowCost(r, n);
  for (uint32_t f = 1; f <= 4; ++f) {
    if (!(filterMask & (FILTER_NONE << f))) continue;
    // Each candidate is built in its own buffer, so the winner can be returned without filtering
    // the row again.
    uint64_t cost = PngFilterRow(f, r, p, filterRows[f] + 1, n, bpp);
    if (cost < bestCost) {
      bestCost = cost;
      best = f;
    }
  }
  return best == 0 ? writeRow : filterRows[best];
}

// Feeds one filtered row to deflate and emits an IDAT chunk whenever the output buffer fills.
// Chunk boundaries thus follow the compressed size and not the rows.
uint32_t PngContext::CompressRow(const uint8_t* filtered) {
  zip->SetInBuffer(filtered, row.rowBytes + 1);
  do {
    if (zip->Compress(DZ_NO_FLUSH) != DZ_OK) return FMT_E_ZIPCOMPRESS;
    if (zip->GetAvailOut() == 0) {
      uint32_t s = EmitIdat(kChunkBufferSize);
      if (StatusFailed(s)) return s;
    }
  } while (zip->GetAvailIn() > 0);
  // The unfiltered row just written becomes the row above for the next one, by exchanging pointers
  // instead of copying. This has to wait until deflate has taken all input, as filtered may be
  // writeRow itself. Any pointer into writeRow held from before this call is stale afterwards.
  if (writePrevious) {
    uint8_t* t = writeRow;
    writeRow = writePrevious;
    writePrevious = t;
  }
  return AdvanceWriteRow();
}

// Counts one host row as done, whether it was compressed or skipped, and closes the deflate stream
// after the last. When interlacing, every pass counts all rows of the image, so rowsPerPass is the
// full height in each.
uint32_t PngContext::AdvanceWriteRow() {
  if (++rowNumber < rowsPerPass) return 0;
  if (interlace) {
    rowNumber = 0;
    if (++pass < 7) {
      // Each Adam7 pass is filtered as an image of its own, so its first row must see zeros above
      // it and not the last row of the pass before.
      if (writePrevious) std::memset(writePrevious, 0, writeRowSize);
      return 0;
    }
  }
  // DZ_OK from a finishing call means more output is pending, so the loop goes on, emptying the
  // buffer each time it fills, until the stream reports its end.
  int32_t r;
  for (;;) {
    r = zip->Compress(DZ_FINISH);
    if (r != DZ_OK) break;
    if (zip->GetAvailOut() == 0) {
      uint32_t s = EmitIdat(kChunkBufferSize);
      if (StatusFailed(s)) return s;
    }
  }
  if (r != DZ_STREAM_END) return FMT_E_ZIPCOMPRESS;
  uint32_t left = kChunkBufferSize - zip->GetAvailOut();
  // If the stream ended exactly on a full buffer that was already emitted, nothing is left and no
  // empty IDAT is written.
  if (left) {
    uint32_t s = EmitIdat(left);
    if (StatusFailed(s)) return s;
  }
  zip->Reset();
  return 0;
}

// Takes one host row through pass extraction, conversion to PNG samples, 16-bit widening,
// filtering and deflate, all in place in writeRow. The order matters: columns are picked while
// pixels still have their host size, and widening comes last because the grey expansion works on
// 8-bit samples.
uint32_t PngContext::WriteRow(const uint8_t* source) {
  // Rows outside the pass must still be counted, since the stream is finished in AdvanceWriteRow.
  // A one-row image has no row in the last pass, yet the stream is closed there.
  if (interlace && !RowInPass(rowNumber, pass, width)) return AdvanceWriteRow();
  uint8_t* d = writeRow + 1;
  // The sequential path has already filled writeRow directly. Interlaced rows are copied, so the
  // packing below does not alter the frame buffer's data.
  if (source != d) std::memcpy(d, source, sourceRowBytes);
  uint32_t w = width;
  uint32_t srcBits = sourcePixelBits;

  // The last pass, number 6, takes full rows and needs no column extraction.
  if (interlace && pass < 6) {
    const Adam7Pass& p = kAdam7[pass];
    uint32_t pw = PassWidth(width, pass);
    // A narrow image can have no columns in a pass: at width 1, a pass starting at column 4 is
    // empty. Such a row contributes nothing, not even a filter byte.
    if (pw == 0) return AdvanceWriteRow();
    if (srcBits < 8) {
      // Only 1-bit rows reach here: the other sub-byte depths arrive as bytes.
      for (uint32_t k = 0; k < pw; ++k) {
        // The source column is never left of the target, so packing forwards does not overwrite
        // unread pixels. With first column 4 and step 8, k = 1 reads column 12, which is bit 3 of
        // byte 1, and writes mask 0x40 of byte 0.
        uint32_t c = p.firstColumn + k * p.columnStep;
        uint32_t bit = (d[c >> 3] >> (7 - (c & 7))) & 1;
        uint8_t m = uint8_t(0x80 >> (k & 7));
        d[k >> 3] = uint8_t(bit ? (d[k >> 3] | m) : (d[k >> 3] & ~m));
      }
    } else {
      uint32_t b = srcBits / 8;
      for (uint32_t k = 0; k < pw; ++k)
        std::memmove(d + uint64_t(k) * b, d + uint64_t(p.firstColumn + k * p.columnStep) * b, b);
    }
    w = pw;
  }

  // To PNG samples.
  if ((colourType == COLOUR_RGB || colourType == COLOUR_RGBA) && greyConversion) {
    if (sourceChannels == 1) {
      // Runs from the last pixel down because the output is wider than the input. Going forwards,
      // pixel 0 would overwrite bytes 1 and 2 before they were read as pixels 1 and 2.
      for (uint32_t i = w; i-- > 0;) {
        uint8_t g = d[i];
        d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = g;
      }
    } else {
      for (uint32_t i = w; i-- > 0;) {
        uint8_t g = d[2 * i], a = d[2 * i + 1];
        d[4 * i] = d[4 * i + 1] = d[4 * i + 2] = g;
        d[4 * i + 3] = a;
      }
    }
  } else if ((colourType == COLOUR_GREY || colourType == COLOUR_PALETTE) &&
             (bitDepth == 2 || bitDepth == 4)) {
    const uint32_t perByte = 8 / bitDepth;
    const uint8_t m = uint8_t((1u << bitDepth) - 1);
    // Packs one byte a pixel into PNG's high-bits-first order, padding the last byte with zeros.
    // At depth 2, the three pixels 1, 2, 3 become 01 10 11 00, or 0x6C.
    for (uint32_t i = 0; i < w; i += perByte) {
      uint8_t out = 0;
      for (uint32_t k = 0; k < perByte; ++k)
        out = uint8_t(out << bitDepth | (i + k < w ? (d[i + k] & m) : 0));
      d[i / perByte] = out;
    }
  } else if (alphaOnly && bitDepth == 1) {
    for (uint32_t i = 0; i < w; i += 8) {
      uint8_t out = 0;
      for (uint32_t k = 0; k < 8; ++k) out = uint8_t(out << 1 | (i + k < w ? (d[i + k] & 1) : 0));
      d[i / 8] = out;
    }
  }
  if (bitDepth == 16) {
    // Repeating the byte multiplies the sample by 257, so 0 stays 0 and 255 becomes 65535, and
    // byte order does not matter. It works downwards so that unread samples are not overwritten.
    for (uint64_t i = uint64_t(w) * channels; i-- > 0;) d[2 * i] = d[2 * i + 1] = d[i];
  }
  // ChooseFilter and CompressRow take their length from here, because a pass row is shorter than
  // rowBytes. Five pixels of 4 bits give (20 + 7) / 8 = 3 bytes.
  row = {w,
         uint32_t((uint64_t(pixelBits) * w + 7) / 8),
         colourType,
         bitDepth,
         uint8_t(channels),
         uint8_t(pixelBits)};
  return CompressRow(ChooseFilter());
}

// ---------------------------------------------------------------------------

namespace {

// IHDR and host-row shape of each writable image type.
struct TypeShape {
  uint8_t colourType, bitDepth, channels;
  uint32_t sourceBits, sourceChannels;  // per host pixel
};

// The host side must match the layout PrepareWrite chose for the same type and grey flag. Host
// samples have at most 8 bits: the 16-bit types differ from their 8-bit forms only in bitDepth,
// and WriteRow does the widening.
TypeShape ShapeOf(uint32_t itype, bool grey) {
  switch (itype) {
    case ITYPE_MONO:
    case ITYPE_INDEXED1:
      return {COLOUR_PALETTE, 1, 1, 1, 1};
    case ITYPE_INDEXED2:
      return {COLOUR_PALETTE, 2, 1, 8, 1};
    case ITYPE_INDEXED4:
      return {COLOUR_PALETTE, 4, 1, 8, 1};
    case ITYPE_INDEXED8:
      return {COLOUR_PALETTE, 8, 1, 8, 1};
    case ITYPE_GRAY8:
      return {COLOUR_GREY, 8, 1, 8, 1};
    case ITYPE_GRAY16:
      return {COLOUR_GREY, 16, 1, 8, 1};
    case ITYPE_GRAYALPHA8:
      return {COLOUR_GREY_ALPHA, 8, 2, 16, 2};
    case ITYPE_GRAYALPHA16:
      return {COLOUR_GREY_ALPHA, 16, 2, 16, 2};
    case ITYPE_RGB8:
      return grey ? TypeShape{COLOUR_RGB, 8, 3, 8, 1} : TypeShape{COLOUR_RGB, 8, 3, 24, 3};
    case ITYPE_RGB16:
      return grey ? TypeShape{COLOUR_RGB, 16, 3, 8, 1} : TypeShape{COLOUR_RGB, 16, 3, 24, 3};
    case ITYPE_RGBA8:
      return grey ? TypeShape{COLOUR_RGBA, 8, 4, 16, 2} : TypeShape{COLOUR_RGBA, 8, 4, 32, 4};
    default:  // ITYPE_RGBA16
      return grey ? TypeShape{COLOUR_RGBA, 16, 4, 16, 2} : TypeShape{COLOUR_RGBA, 16, 4, 32, 4};
  }
}

}  // namespace

// Writes the whole file in chunk order: signature, IHDR, text, profile, eXIf, PLTE, pHYs, IDAT and
// IEND. Expects a page already set up by PrepareWrite, whose layout and palette it uses.
uint32_t PngContext::WriteImage(PageInfo* page, RowSource source, void* sourceContext) {
  PropertyList* props = page->props;
  uint32_t itype = GetIntProperty(props, PROP_ITYP, 0);
  greyConversion = GreyType(itype) || GetIntProperty(props, PROP_GRAY, 0) != 0;
  bool interlaced = GetIntProperty(props, PROP_INRL, 0) != 0;
  TypeShape shape = ShapeOf(itype, greyConversion);
  colourType = shape.colourType;
  bitDepth = shape.bitDepth;
  channels = shape.channels;
  compressionMethod = filterMethod = 0;
  interlace = interlaced ? 1 : 0;
  sourcePixelBits = shape.sourceBits;
  sourceChannels = shape.sourceChannels;
  // An empty image would give a file without image data: refuse it.
  if (page->header.biWidth <= 0 || page->header.biHeight <= 0) return FMT_E_BADPARAM;
  width = uint32_t(page->header.biWidth);
  height = uint32_t(page->header.biHeight);
  pixelBits = uint32_t(bitDepth) * channels;
  uint32_t rb = 0, srb = 0;
  if (!checked::RowBytes(width, pixelBits, 1, &rb) ||
      !checked::RowBytes(width, sourcePixelBits, 1, &srb) || rb > kMaxRowBytes ||
      srb > kMaxRowBytes)
    return FMT_E_BADPARAM;
  rowBytes = rb;
  sourceRowBytes = srb;
  // Interlacing reads the image seven times, which a sequential row source cannot offer, so it
  // needs the frame buffer instead.
  if (interlaced ? !page->frameBuffer : !source) return FMT_E_INVALIDARG;
  // IDAT chunks are cut at the full buffer's size.
  if (!ReserveBuffer(kChunkBufferSize)) return FMT_E_OUTOFMEMORY;

  uint64_t sourceAlloc = sourceRowBytes;
  uint32_t stride = 0;
  if (interlaced) {
    // Frame-buffer rows are padded to four bytes.
    if (!checked::RowBytes(width, LayoutBitsPerPixel(page->layout), 4, &stride))
      return FMT_E_BADPARAM;
    if (stride > sourceAlloc) sourceAlloc = stride;
  }
  uint8_t* sourceRow = static_cast<uint8_t*>(MKallocI(sourceAlloc + 1, MK_ZERO_FILL));
  if (!sourceRow) return FMT_E_OUTOFMEMORY;

  uint32_t filt = GetIntProperty(props, PROP_FILT, kFilterAuto);
  if (!FindProperty(props, PROP_FILT)) filt = kFilterAuto;
  // An explicit 0 to 4 becomes a mask with a single bit. Otherwise palette and sub-byte images get
  // None, and the rest choose among all filters for each row.
  if (filt < kFilterAuto)
    filterMask = uint8_t(FILTER_NONE << filt);
  else
    filterMask = (colourType == COLOUR_PALETTE || bitDepth < 8) ? FILTER_NONE : FILTER_ALL;

  // From here on, each way out has to run this, as the row buffers are members and would outlive
  // the call. Clearing the pointers keeps a later image from seeing freed memory.
  auto release = [&]() {
    MKfree(sourceRow);
    MKfree(writeRow);
    MKfree(writePrevious);
    writeRow = writePrevious = nullptr;
    for (auto& f : filterRows) {
      MKfree(f);
      f = nullptr;
    }
  };
  if (AllocateWriteRows() != 0) {
    release();
    return FMT_E_OUTOFMEMORY;
  }
  rowsPerPass = height;
  rowNumber = 0;
  pass = 0;

  auto streamFailure = [&]() {
    // The status is read before anything is released, and IO_E_WRITE covers a short write that
    // left no failing status.
    uint32_t s = LastStatus();
    release();
    return StatusFailed(s) ? s : IO_E_WRITE;
  };
  if (WriteRaw(kPngSignature, 8) != 8) return streamFailure();
  uint8_t ihdr[13];
  byteorder::PutBe32(ihdr, width);
  byteorder::PutBe32(ihdr + 4, height);
  ihdr[8] = bitDepth;
  ihdr[9] = colourType;
  ihdr[10] = 0;
  ihdr[11] = 0;
  ihdr[12] = interlace;
  if (WriteChunk(CHUNK_IHDR, 13, ihdr) != 25) return streamFailure();
  if (!WriteTextChunks(props)) return streamFailure();
  // The profile belongs before PLTE and the image data; so does eXIf.
  uint32_t meta = WriteIccp(props, colourType == COLOUR_GREY || colourType == COLOUR_GREY_ALPHA);
  if (!StatusFailed(meta)) meta = WriteExif(props);
  if (StatusFailed(meta)) {
    release();
    return meta;
  }
  if (colourType == COLOUR_PALETTE) {
    uint32_t entries = 1u << bitDepth;
    // PLTE may not hold more entries than the bit depth can index. With at most 256 entries of
    // three bytes, plte's 768 bytes suffice.
    uint32_t n = page->header.biClrUsed < entries ? page->header.biClrUsed : entries;
    uint8_t plte[768];
    for (uint32_t i = 0; i < n; ++i) {
      plte[3 * i] = page->palette[i].red;
      plte[3 * i + 1] = page->palette[i].green;
      plte[3 * i + 2] = page->palette[i].blue;
    }
    if (WriteChunk(CHUNK_PLTE, 3 * n, plte) != 3 * n + 12) return streamFailure();
  }
  if (!WritePhys(props)) return streamFailure();

  uint32_t clev = GetIntProperty(props, PROP_CLEV, 0);
  // The property is one higher than the deflate level, so 1 to 10 mean levels 0 to 9. That leaves
  // 0, the value when the property is absent, free to mean the default of 6.
  int32_t level = (clev >= 1 && clev <= 10) ? int32_t(clev) - 1 : 6;
  if (zip->InitCompress(level, 8, 15, 9, 0) != DZ_OK) {
    release();
    return FMT_E_ZIPINIT;
  }
  zip->SetOutBuffer(ioBuffer, kChunkBufferSize);

  uint32_t status = 0;
  if (interlaced) {
    if (progress) progress->Start(7 * height, width, 7 * height);
    fbRow = {uint32_t(sourceAlloc), 1, stride, 0, sourceRow, 0};
    // The breaks below leave only the row loop, so the status test here is what stops the
    // remaining passes after a failure.
    for (uint32_t p = 0; p < 7 && !StatusFailed(status); ++p) {
      for (uint32_t y = 0; y < height; ++y) {
        int32_t lockStatus = 0;
        uint8_t* src = page->frameBuffer->LockRow(y, FB_ACCESS_READCOPY, &fbRow, &lockStatus);
        if (!src) {
          status = StatusFailed(uint32_t(lockStatus)) ? uint32_t(lockStatus) : FB_E_BADROW;
          break;
        }
        status = WriteRow(src);
        page->frameBuffer->UnlockRow(&fbRow);
        if (StatusFailed(status)) break;
        if (progress) progress->Tick(1);
      }
    }
  } else {
    if (progress) progress->Start(height, width, height);
    for (uint32_t y = 0; y < height; ++y) {
      // The source fills the row buffer itself (it holds a source row), which
      // saves a copy per row.
      uint8_t* target = writeRow + 1;
      source(target, sourceContext);
      status = WriteRow(target);
      if (StatusFailed(status)) break;
      if (progress) progress->Tick(1);
    }
  }
  zip->End();
  if (status & 0xC0000000u) {
    if (progress) progress->Finish();
    release();
    return status;
  }
  WriteChunk(CHUNK_IEND, 0, nullptr);
  status = LastStatus();
  if (progress) progress->Finish();
  release();
  return status;
}

// ---------------------------------------------------------------------------
// Slots.

uint32_t PrepareWrite(uint32_t pageCount, void* /*perPage*/, PageInfo** pages, ImageOpList** ops,
                      uint32_t* status) {
  if (pageCount == 0) return FMT_E_BADPAGE;
  if (!pages || !pages[0] || !status) return FMT_E_INVALIDARG;
  // Only the first page is written. With several pages the call still goes ahead, and the second
  // status entry carries the warning.
  if (pageCount > 1) status[1] = IMG_W_EXTRAPAGES;
  PageInfo* page = pages[0];
  PropertyList* props = page->props;
  Property* it = FindProperty(props, PROP_ITYP);
  uint32_t itype = it ? uint32_t(it->value.u) : 0;
  if (!it || !WritableType(itype)) {
    status[0] = FMT_E_UNSUPPORTED;
    return FMT_E_UNSUPPORTED;
  }
  bool grey = GreyType(itype) || GetIntProperty(props, PROP_GRAY, 0) != 0;
  uint32_t dither = GetIntProperty(props, PROP_DITH, 0);
  uint32_t interlaced = GetIntProperty(props, PROP_INRL, 0);
  status[0] = 0;
  ImageOpList* list = ops ? ops[0] : nullptr;
  BitmapInfoHeader& h = page->header;
  // Sets the layout in which the host must deliver its rows. Sub-byte indexed types other than
  // 1-bit are requested as one byte a pixel, and WriteRow packs them.
  switch (itype) {
    case ITYPE_MONO:
    case ITYPE_INDEXED1:
      page->layout = LAYOUT_MONO1;
      h.biBitCount = 1;
      h.biClrUsed = 2;
      page->palette[0] = {0, 0, 0, 0};
      page->palette[1] = {255, 255, 255, 0};
      AppendImageOp(list, IMGOP_PALETTE, 0);
      break;
    case ITYPE_INDEXED2:
    case ITYPE_INDEXED4:
    case ITYPE_INDEXED8: {
      uint32_t bits = itype == ITYPE_INDEXED2 ? 2 : itype == ITYPE_INDEXED4 ? 4 : 8;
      uint32_t n = 1u << bits;
      h.biBitCount = 8;
      h.biClrUsed = n;
      if (grey) {
        page->layout = LAYOUT_GRAY8;
        for (uint32_t k = 0; k < n; ++k) {
          // Spreads the grey levels evenly from 0 to 255: four entries give 0, 85, 170, 255, and
          // sixteen go up in steps of 17.
          uint8_t v = uint8_t(k * 255 / (n - 1));
          page->palette[k] = {v, v, v, 0};
        }
      } else {
        page->layout = LAYOUT_INDEXED8;
      }
      break;
    }
    case ITYPE_GRAY8:
    case ITYPE_GRAY16:
      page->layout = LAYOUT_GRAY8;
      h.biBitCount = 8;
      h.biClrUsed = 256;
      break;
    case ITYPE_GRAYALPHA8:
    case ITYPE_GRAYALPHA16:
      page->layout = LAYOUT_GRAYALPHA16;
      h.biBitCount = 16;
      h.biClrUsed = 256;
      break;
    case ITYPE_RGB8:
    case ITYPE_RGB16:
      if (grey) {
        page->layout = LAYOUT_GRAY8;
        h.biBitCount = 8;
        h.biClrUsed = 256;
      } else {
        page->layout = LAYOUT_BGR24;
        h.biBitCount = 24;
        // The layout is blue first while PNG stores red first, and WriteRow does not reorder
        // channels, so the swap has to happen before rows arrive.
        AppendImageOp(list, IMGOP_SWAPRB, 0);
      }
      break;
    default:  // ITYPE_RGBA8, ITYPE_RGBA16
      if (grey) {
        page->layout = LAYOUT_GRAYALPHA16;
        h.biBitCount = 16;
        h.biClrUsed = 256;
      } else {
        page->layout = LAYOUT_BGRA32;
        h.biBitCount = 32;
        AppendImageOp(list, IMGOP_SWAPRB, 0);
      }
      break;
  }
  AppendImageOp(list, IMGOP_DITHER, dither ? 1 : 0);
  // Requests the frame buffer that WriteImage insists on for interlaced output.
  if (interlaced) status[0] = IMG_S_USEFRAMEBUFFER;
  return 0;
}

uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t /*pageCount*/, DCallback* progress) {
  PngContext* c = NoteCall(ContextOf(context), stream, progress);
  if (!c) return FMT_E_INVALIDARG;
  if (!stream || !pages || !pages[0] || !pages[0]->props) return FMT_E_INVALIDARG;
  Property* it = FindProperty(pages[0]->props, PROP_ITYP);
  if (!it) return FMT_E_BADPARAM;
  // Checked again here because the property is read afresh, and ShapeOf would silently treat an
  // unknown type as RGBA16.
  if (!WritableType(uint32_t(it->value.u))) return FMT_E_UNSUPPORTED;
  return c->WriteImage(pages[0], sources ? sources[0] : nullptr,
                       sourceContexts ? sourceContexts[0] : nullptr);
}

}  // namespace png
