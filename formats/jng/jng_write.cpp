// JNG writing: JHDR and metadata chunks, the image as JPEG data in JDAT
// chunks, and the alpha channel as PNG data in IDAT chunks or as JPEG data in
// JDAA chunks.
#include <cstring>
#include <new>

#include "jng/jng.h"
#include "platform/byteorder.h"
#include "platform/checked.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "properties/properties.h"
#include "registry/format_support.h"

namespace jng {

// The chunk layer's names (ChunkStream, CHUNK_..., kChunkBufferSize) and
// PNG's colour types and filter masks.
using namespace png;

namespace {

// Writes one page as a JNG stream. PrepareWrite picks the pixel layout for the requested image
// type and asks for a frame buffer when there is alpha; WritePage then runs WriteImage, which
// writes the signature, header, metadata, image, alpha and end chunk in that order. EncodeJpeg
// serves the image and JPEG alpha, with FetchScanlines supplying pixel bytes and FlushOutput
// collecting compressed bytes into chunks, while WritePngAlpha handles the other alpha types
// through a PNG context. The row and output fields of JngContext are shared by the passes, so
// EncodeJpeg resets them each time.
bool ListedType(uint32_t t) {
  switch (t) {
    case ITYPE_GRAY8:
    case ITYPE_GRAY12:
    case ITYPE_GRAYALPHA8:
    case ITYPE_GRAYALPHA12:
    case ITYPE_RGB8:
    case ITYPE_RGB12:
    case ITYPE_RGBA8:
    case ITYPE_RGBA12:
      return true;
    default:
      return false;
  }
}
bool GreyType(uint32_t t) {
  return t == ITYPE_GRAY8 || t == ITYPE_GRAY12 || t == ITYPE_GRAYALPHA8 || t == ITYPE_GRAYALPHA12;
}
bool AlphaType(uint32_t t) {
  return t == ITYPE_GRAYALPHA8 || t == ITYPE_GRAYALPHA12 || t == ITYPE_RGBA8 || t == ITYPE_RGBA12;
}
bool TwelveBitType(uint32_t t) {
  return t == ITYPE_GRAY12 || t == ITYPE_GRAYALPHA12 || t == ITYPE_RGB12 || t == ITYPE_RGBA12;
}

// The alpha type of the save table (ATYP, ALPHA_...) to the JHDR alpha depth.
constexpr uint8_t kAlphaDepth[ALPHA_JPEG + 1] = {1, 2, 4, 8, 16, 8};
// Rows of more bytes than this are refused.
constexpr uint64_t kMaxRowBytes = 0x7FFFFFF0u;

// Zero becomes 75, the default of the save table, and 150 becomes 100, so the narrowing to uint8_t
// in EncodeJpeg loses nothing.
uint32_t Quality(PropertyList* props, uint32_t id) {
  uint32_t q = GetIntProperty(props, id, 0);
  if (q == 0) return 75;
  return q > 100 ? 100 : q;
}

// A status for a write that did not complete: the stream's, or a write error
// when the stream reported none.
uint32_t WriteFailure(uint32_t last) { return StatusFailed(last) ? last : IO_E_WRITE; }

}  // namespace

// ---------------------------------------------------------------------------
// The encoder's hooks.

// Rows for the encoder: from the row source (no alpha) or the frame buffer.
void JngContext::FetchScanlines(uint32_t isColour, uint8_t* buffer, uint32_t n) {
  if (!buffer || n == 0) return;
  DFrameBuffer* fb = page->frameBuffer;
  const uint32_t bits = page->header.biBitCount;
  // WriteImage sets rowSource only for images without alpha, so a null one means the pixels are in
  // the frame buffer.
  const bool fromFrameBuffer = rowSource == nullptr;
  // Moves to the row numbered rowCounter. The previous frame buffer row is unlocked first, because
  // rowLock can describe only one lock at a time. Past the last row, or when the lock fails, row
  // stays null and the caller gets zeros.
  auto nextRow = [&]() {
    if (fromFrameBuffer) {
      if (row) fb->UnlockRow(&rowLock);
      row = nullptr;
      if (rowCounter >= height) return;
      int32_t st = 0;
      row = fb->LockRow(rowCounter, FB_ACCESS_READWRITE, &rowLock, &st);
      if (row && StatusFailed(uint32_t(st))) row = nullptr;
    } else {
      row = nullptr;
      if (rowCounter >= height) return;
      // The source is given no row number, so it must be called exactly once per row and in order.
      rowSource(rowBuffer, sourceContext);
      row = rowBuffer;
    }
  };
  // The first row is loaded on the first request of a pass; EncodeJpeg clears the flag before each
  // pass.
  if (!fetchStarted) {
    fetchStarted = true;
    rowPos = 0;
    nextRow();
  }
  uint32_t perRow, how;  // how: 0 bytes as they are, 1 BGR of BGRA, 2 grey of grey+alpha, 3 alpha
  if (!isColour) {
    perRow = width, how = 3;
  } else if (bits == 16) {
    perRow = width, how = 2;
  } else if (bits == 32) {
    // This can't overflow: WriteImage has already limited the row at four bytes per pixel to
    // kMaxRowBytes.
    perRow = width * 3, how = 1;
  } else {
    perRow = rowBytes, how = 0;
  }
  while (n > 0) {
    if (perRow == 0) break;
    // A request may end inside a row or span several. With 15 bytes per row, a request for 20
    // takes 15 from this row and 5 from the next, leaving rowPos at 5. A used-up row is left only
    // when more bytes are wanted, so the last one stays locked until EncodeJpeg releases it.
    if (rowPos == perRow) {
      if (progress) progress->Tick(1);
      ++rowCounter;
      rowPos = 0;
      nextRow();
    }
    if (!row) break;
    uint32_t k = perRow - rowPos;
    if (k > n) k = n;
    switch (how) {
      case 0:
        std::memcpy(buffer, row + rowPos, k);
        break;
      case 1:
        for (uint32_t i = 0; i < k; ++i) {
          // Output position s counts three bytes per pixel, the source four. For s = 7 that is
          // pixel 2, channel 1, read from row[9].
          uint32_t s = rowPos + i;
          buffer[i] = row[4 * uint64_t(s / 3) + s % 3];
        }
        break;
      case 2:
        for (uint32_t i = 0; i < k; ++i) buffer[i] = row[2 * uint64_t(rowPos + i)];
        break;
      default:
        // Takes the last byte of each pixel, which is the alpha. With four bytes per pixel,
        // position 2 reads row[11].
        for (uint32_t i = 0; i < k; ++i)
          buffer[i] = row[(uint64_t(rowPos + i) + 1) * pixelBytes - 1];
        break;
    }
    rowPos += k;
    buffer += k;
    n -= k;
  }
  // Whatever could not be had is given as zeros.
  if (n > 0) std::memset(buffer, 0, n);
}

// Gathers the encoder's output in outBuffer and writes a chunk each time it is full. With 100
// bytes of room left and 250 arriving, 100 complete one chunk and 150 start the next. What remains
// at the end of the pass is written by EncodeJpeg. A failed chunk is kept in writeStatus and
// reported with a count of 0.
int64_t JngContext::FlushOutput(uint32_t isColour, const uint8_t* data, uint32_t n) {
  const uint32_t type = isColour ? CHUNK_JDAT : CHUNK_JDAA;
  uint32_t done = 0;
  while (done < n) {
    uint32_t k = outCapacity - outFilled;
    if (k > n - done) k = n - done;
    std::memcpy(outBuffer + outFilled, data + done, k);
    outFilled += k;
    done += k;
    if (outFilled == outCapacity) {
      // A chunk adds 12 bytes to its data, four each for length, type and CRC, so any other total
      // means that it wasn't written whole.
      if (WriteChunk(type, outFilled, outBuffer) != outFilled + 12) {
        writeStatus = WriteFailure(LastStatus());
        return IoResult(writeStatus, 0);
      }
      outFilled = 0;
    }
  }
  return IoResult(0, n);
}

// ---------------------------------------------------------------------------
// Writing.

uint32_t JngContext::EncodeJpeg(uint32_t isColour, uint32_t colourArg, uint32_t bits,
                                uint32_t quality) {
  // Colour and alpha passes use the same fields, so nothing from the first pass may carry over
  // into the second.
  outBuffer = ioBuffer;
  outFilled = 0;
  outCapacity = kChunkBufferSize;
  writeStatus = 0;
  rowCounter = 0;
  rowPos = 0;
  row = nullptr;
  fetchStarted = false;
  MKBlock<> mem;
  if (!mem.Allocate(sizeof(JngJpegCodec))) return FMT_E_OUTOFMEMORY;
  // The codec is built in memory from MKBlock, so its destructor has to be called by hand before
  // that memory is released.
  codec = new (mem.get()) JngJpegCodec(this, isColour);
  codec->writeBits = bits;
  uint32_t status = codec->Encode(colourArg, width, height, uint8_t(quality));
  codec->~JngJpegCodec();
  mem.reset();
  codec = nullptr;
  // Writes the last, partly filled chunk. There is none if the data ended exactly on a full
  // buffer, since FlushOutput has then set outFilled to 0.
  if (!(status & 0xC0000000u) && outFilled > 0) {
    uint32_t type = isColour ? CHUNK_JDAT : CHUNK_JDAA;
    if (WriteChunk(type, outFilled, outBuffer) != outFilled + 12)
      status = WriteFailure(LastStatus());
    else
      status = LastStatus();
  }
  outFilled = 0;
  outBuffer = nullptr;
  // Only a frame buffer row holds a lock. The test relies on rowSource, so WriteImage must not
  // clear that until this method has returned.
  if (row && !rowSource) page->frameBuffer->UnlockRow(&rowLock);
  row = nullptr;
  rowCounter = 0;
  rowPos = 0;
  return status;
}

// Writes the alpha channel as a one-channel grey PNG image into the same stream. The PNG context
// is filled in by hand from this context's size, and each row is reduced to one byte per pixel
// before WriteRow gets it.
uint32_t JngContext::WritePngAlpha(uint32_t depth, int32_t level) {
  PngContext* pc = CreatePngContext(mode);
  if (!pc) return FMT_E_OUTOFMEMORY;
  MKBlock<> buffer;
  if (!buffer.Allocate(rowStride ? rowStride : 4)) {
    DestroyPngContext(pc);
    return FMT_E_OUTOFMEMORY;
  }
  pc->stream = stream;
  pc->progress = progress;
  pc->alphaOnly = 1;
  pc->width = width;
  pc->height = height;
  pc->bitDepth = uint8_t(depth);
  pc->colourType = COLOUR_GREY;
  pc->compressionMethod = pc->filterMethod = pc->interlace = 0;
  pc->channels = 1;
  pc->pixelBits = depth;
  // Packed size of an output row, rounded up to whole bytes: 10 pixels at depth 2 are 20 bits, so
  // 3 bytes. The sum is done in 64 bits to keep a wide row from overflowing.
  pc->rowBytes = uint32_t((uint64_t(depth) * width + 7) / 8);
  pc->sourceRowBytes = width;
  pc->sourcePixelBits = 8;
  pc->sourceChannels = 1;
  pc->filterMask = FILTER_NONE;
  pc->greyConversion = false;
  pc->rowsPerPass = height;
  pc->rowNumber = 0;
  pc->pass = 0;
  // Once the PNG context is set up, every return goes through here, so that its last result is
  // copied before the context is destroyed.
  auto finish = [&](uint32_t s) {
    lastResult = pc->lastResult;
    DestroyPngContext(pc);
    return s;
  };
  uint32_t status = pc->AllocateWriteRows();
  if (StatusFailed(status)) return finish(status);
  if (!pc->ReserveBuffer(kChunkBufferSize)) return finish(FMT_E_OUTOFMEMORY);
  if (pc->zip->InitCompress(level, 8, 15, 9, 0) != DZ_OK) return finish(FMT_E_ZIPINIT);
  pc->zip->SetOutBuffer(pc->ioBuffer, kChunkBufferSize);

  const uint32_t bits = page->header.biBitCount;
  // The copy lock fills the buffer with up to its first field's bytes of the
  // row: the whole row, rounded to four bytes.
  uint32_t lineBytes = 0;
  checked::RowBytes(width, bits, 4, &lineBytes);
  rowLock = {rowStride, 1, lineBytes, 0, buffer.get(), 0};
  DFrameBuffer* fb = page->frameBuffer;
  for (uint32_t y = 0; y < height; ++y) {
    int32_t lockStatus = 0;
    uint8_t* src = fb->LockRow(y, FB_ACCESS_READCOPY, &rowLock, &lockStatus);
    if (!src || StatusFailed(uint32_t(lockStatus))) {
      status = StatusFailed(uint32_t(lockStatus)) ? uint32_t(lockStatus) : FB_E_BADROW;
      break;
    }
    for (uint32_t i = 0; i < width; ++i) {
      // WriteImage lets only 16 and 32 bits through with alpha, so alpha is either the second of
      // two bytes or the fourth of four.
      uint32_t a = bits == 16 ? src[2 * uint64_t(i) + 1] : src[4 * uint64_t(i) + 3];
      // Scales 0 to 255 down to the depth, rounding towards zero. An alpha of 128 gives 1 at depth
      // 1, 1 at depth 2 and 7 at depth 4; at depths 2 and 4 only 255 reaches the top value. For 8
      // and 16 the byte is passed on as it is.
      switch (depth) {
        case 1:
          a = a >= 128 ? 1 : 0;
          break;
        case 2:
          a = a * 3 / 255;
          break;
        case 4:
          a = a * 15 / 255;
          break;
        default:
          break;
      }
      // The copy lock was given this same buffer, so src may point into it. Overwriting in place
      // works because the read index, 2i+1 or 4i+3, is always ahead of the write index i.
      buffer[i] = uint8_t(a);
    }
    status = pc->WriteRow(buffer.get());
    // Unlocking comes before the status test, so a failed write doesn't leave the row locked.
    fb->UnlockRow(&rowLock);
    if (StatusFailed(status)) break;
    if (progress) progress->Tick(1);
  }
  pc->zip->End();
  return finish(status);
}

// Checks the page and sets the header fields before anything is written, so bad parameters are
// refused with the stream untouched. After that the order of the chunks is fixed by the order of
// the calls.
uint32_t JngContext::WriteImage(PageInfo* pg, RowSource source, void* sourceCtx) {
  PropertyList* props = pg->props;
  Property* typeProp = FindProperty(props, PROP_ITYP);
  if (!typeProp) return FMT_E_UNSUPPORTED;
  uint32_t itype = GetIntProperty(props, PROP_ITYP, 0);
  if (!ListedType(itype)) itype = ITYPE_RGB8;
  const bool grey = GreyType(itype), alpha = AlphaType(itype);
  uint32_t alphaType = ALPHA_PNG8;
  if (alpha) {
    Property* a = FindProperty(props, PROP_ATYP);
    // Larger values would index past the end of kAlphaDepth, so they leave the choice at 8-bit
    // PNG.
    if (a && a->value.u <= ALPHA_JPEG) alphaType = uint32_t(a->value.u);
  }
  if (pg->header.biWidth <= 0 || pg->header.biHeight <= 0) return FMT_E_BADPARAM;
  width = uint32_t(pg->header.biWidth);
  height = uint32_t(pg->header.biHeight);
  colourType = grey ? (alpha ? JNG_GREY_ALPHA : JNG_GREY) : (alpha ? JNG_COLOUR_ALPHA : JNG_COLOUR);
  sampleDepth = TwelveBitType(itype) ? 12 : 8;
  compressionMethod = JHDR_JPEG;
  interlaceMethod = 0;
  alphaDepth = alpha ? kAlphaDepth[alphaType] : 0;
  // Without alpha the header still names deflate as the alpha method, together with an alpha depth
  // of 0.
  alphaCompression = alpha && alphaType == ALPHA_JPEG ? JHDR_JPEG : JHDR_DEFLATE;
  alphaFilter = alphaInterlace = 0;

  const uint32_t bits = pg->header.biBitCount;
  uint32_t rb = 0;
  if (!checked::RowBytes(width, bits, 1, &rb) || rb == 0 || rb > kMaxRowBytes)
    return FMT_E_BADPARAM;
  rowBytes = rb;
  // Rounds up to a multiple of four, 15 giving 16. The limit on rb keeps the addition from
  // wrapping.
  rowStride = (rb + 3) & ~3u;
  rowCounter = 0;
  row = nullptr;
  if (!ReserveBuffer(kChunkBufferSize)) return FMT_E_OUTOFMEMORY;
  page = pg;
  pixelBytes = bits / 8;
  rowSource = nullptr;
  sourceContext = nullptr;
  rowBuffer = nullptr;
  if (alpha) {
    // Both passes read the frame buffer, which must hold pixels with alpha.
    if (!pg->frameBuffer || (bits != 16 && bits != 32) ||
        pg->frameBuffer->GetLineByteWidth() < rowBytes)
      return FMT_E_INVALIDARG;
  } else {
    // Without alpha the pixels are needed only once, so rows can come straight from the source
    // through a one-row buffer.
    if (!source) return FMT_E_INVALIDARG;
    rowSource = source;
    sourceContext = sourceCtx;
    rowBuffer = static_cast<uint8_t*>(MKallocI(rowStride, MK_ZERO_FILL));
    if (!rowBuffer) return FMT_E_OUTOFMEMORY;
  }
  auto releaseRow = [&]() {
    MKfree(rowBuffer);
    rowBuffer = nullptr;
    rowSource = nullptr;
  };

  uint8_t jhdr[16];
  byteorder::PutBe32(jhdr, width);
  byteorder::PutBe32(jhdr + 4, height);
  jhdr[8] = colourType;
  jhdr[9] = sampleDepth;
  jhdr[10] = compressionMethod;
  jhdr[11] = interlaceMethod;
  jhdr[12] = alphaDepth;
  jhdr[13] = alphaCompression;
  jhdr[14] = alphaFilter;
  jhdr[15] = alphaInterlace;
  // The conditions run left to right and stop at the first failure, which keeps the chunk order.
  // The expected 28 is the 16 bytes of JHDR plus the 12 that each chunk adds.
  if (WriteRaw(kJngSignature, 8) != 8 || WriteChunk(CHUNK_JHDR, 16, jhdr) != 28 ||
      !WriteTextChunks(props) || !WritePhys(props)) {
    releaseRow();
    page = nullptr;
    return WriteFailure(LastStatus());
  }
  // The profile and Exif block go before the image data.
  uint32_t meta = WriteIccp(props, grey);
  if (!StatusFailed(meta)) meta = WriteExif(props);
  if (StatusFailed(meta)) {
    releaseRow();
    page = nullptr;
    return meta;
  }

  // Alpha means a second pass over the rows, so an image of 100 rows is announced as 200 steps.
  if (progress) progress->Start(alpha ? 2 * height : height, width, height);
  const uint32_t imageStatus = EncodeJpeg(1, grey ? 0 : 1, sampleDepth, Quality(props, PROP_JQLT));
  releaseRow();
  uint32_t status = imageStatus;
  // Alpha is written even if the image failed, and its status replaces the earlier one;
  // imageStatus keeps the first failure so it can be restored below.
  if (alpha) {
    if (alphaType != ALPHA_JPEG) {
      uint32_t clev = GetIntProperty(props, PROP_CLEV, 0);
      // Settings 1 to 10 stand for levels 0 to 9, so 1 gives 0 and 10 gives 9. Zero and anything
      // out of range give level 6.
      int32_t level = clev >= 1 && clev <= 10 ? int32_t(clev) - 1 : 6;
      status = WritePngAlpha(alphaDepth, level);
    } else {
      status = EncodeJpeg(0, 0, 8, Quality(props, PROP_AJQV));
    }
  }
  // The end chunk is attempted even after a failed pass. It has no data, so 12 bytes is its full
  // size, and a failure here takes the place of any earlier status.
  if (WriteChunk(CHUNK_IEND, 0, nullptr) != 12) status = WriteFailure(LastStatus());
  // A file without its image is not a success, whatever followed it.
  if (!StatusFailed(status) && StatusFailed(imageStatus)) status = imageStatus;
  if (progress) progress->Finish();
  page = nullptr;
  return status;
}

// ---------------------------------------------------------------------------
// Writing slots.

uint32_t PrepareWrite(uint32_t pageCount, void* /*perPage*/, PageInfo** pages,
                      ImageOpList** /*ops*/, uint32_t* status) {
  if (pageCount == 0) return FMT_E_BADPAGE;
  if (!pages || !pages[0] || !status) return FMT_E_INVALIDARG;
  // Only the first page is written. The warning goes into the second page's status, which exists
  // only when there is more than one page.
  if (pageCount > 1) status[1] = IMG_W_EXTRAPAGES;
  PageInfo* pg = pages[0];
  Property* typeProp = FindProperty(pg->props, PROP_ITYP);
  uint32_t itype = typeProp ? GetIntProperty(pg->props, PROP_ITYP, 0) : 0;
  // An unlisted type is refused here, while WriteImage would replace it with 8-bit true colour.
  if (!typeProp || !ListedType(itype)) return FMT_E_UNSUPPORTED;
  BitmapInfoHeader& h = pg->header;
  if (GreyType(itype)) {
    const bool alpha = AlphaType(itype);
    // The layout depends on grey and alpha but not on depth: ITYPE_GRAY12 also gets 8 bits per
    // pixel, and its 12 bits appear only in the header and the encoder's settings.
    pg->layout = alpha ? LAYOUT_GRAYALPHA16 : LAYOUT_GRAY8;
    h.biBitCount = alpha ? 16 : 8;
    h.biClrUsed = 256;
  } else {
    const bool alpha = AlphaType(itype);
    pg->layout = alpha ? LAYOUT_BGRA32 : LAYOUT_BGR24;
    h.biBitCount = alpha ? 32 : 24;
    h.biClrUsed = 0;
  }
  // Image and alpha are separate passes over the same pixels, which a source read once in order
  // can't serve. WriteImage refuses alpha without a frame buffer.
  if (AlphaType(itype)) status[0] = IMG_S_USEFRAMEBUFFER;
  return 0;
}

uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t /*pageCount*/, DCallback* progress) {
  JngContext* c = NoteCall(ContextOf(context), stream, progress);
  if (!c) return FMT_E_INVALIDARG;
  if (!stream || !pages || !pages[0]) return FMT_E_INVALIDARG;
  // A missing source array is passed on as a null source. WriteImage accepts that for images with
  // alpha and refuses it for the rest.
  uint32_t s = c->WriteImage(pages[0], sources ? sources[0] : nullptr,
                             sourceContexts ? sourceContexts[0] : nullptr);
  // The callback belongs to this call, so the context must not hold on to it afterwards.
  c->progress = nullptr;
  return s;
}

}  // namespace jng
