// PCX writer: save-parameter checks and the page encoder, which writes one
// run-length encoded PCX image at a given stream offset (DCX uses it for
// each of its pages).
#include <cstring>

#include "host_runtime/hostlib40.h"
#include "pcx/pcx.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "properties/properties.h"
#include "registry/format_support.h"

namespace pcx {
namespace {

constexpr uint32_t kOutputBytes = 1024;
// The largest count that fits beside the flag bits of a run header, 63; longer runs are split.
constexpr uint32_t kMaxRun = kRunCountMask;

// An integer property, or false when it is absent or not an integer.
bool IntProperty(PropertyList* props, uint32_t id, uint32_t* value) {
  // When this fails, *value is left alone, so callers that treat a property as optional set their
  // fallback first.
  Property* p = props ? FindProperty(props, id) : nullptr;
  if (!p || p->type != PT_INT) return false;
  *value = uint32_t(p->value.u);
  return true;
}

struct Encoding {
  uint32_t imageType, bitsPerPixel, planes, totalBits;
};
// Sixteen colours are stored as four 1-bit planes, not as one 4-bit plane; the reader takes such
// pages through its bit plane branch.
constexpr Encoding kEncodings[] = {
    {ITYPE_MONO, 1, 1, 1},
    {ITYPE_INDEXED4, 1, 4, 4},
    {ITYPE_INDEXED8, 8, 1, 8},
    {ITYPE_RGB8, 8, 3, 24},
};

// Null when the image type is absent or is one the writer has no form for, such as ITYPE_INDEXED2,
// which the reader can report.
const Encoding* FindEncoding(PropertyList* props) {
  uint32_t imageType = 0;
  if (!IntProperty(props, PROP_ITYP, &imageType)) return nullptr;
  for (const Encoding& e : kEncodings)
    if (e.imageType == imageType) return &e;
  return nullptr;
}

// Run-length packer. Output collects in a buffer written out whenever it
// holds kOutputBytes or more; a run adds at most two bytes.
struct Packer {
  DSIO* stream;
  // EmitRun flushes at 1024, so a run starts with at most 1023 bytes held and ends at 1025 or
  // less, inside the 1026 here.
  uint8_t buffer[kOutputBytes + 2];
  uint32_t fill;
  uint8_t value;
  // Length of the open run; 0 means that no run is open and value has no meaning.
  uint32_t count;
};

uint32_t Flush(Packer& k) {
  uint32_t s = 0;
  if (k.fill) {
    int64_t r = k.stream->Write(k.buffer, k.fill);
    if (IoFailed(r)) s = IoStatus(r);
  }
  // The buffer is emptied even when the write failed; the caller has to stop on the status, as
  // those bytes are gone.
  k.fill = 0;
  return s;
}

uint32_t EmitRun(Packer& k) {
  // A single byte can stand for itself only if it does not look like a run header. 0x41 alone is
  // written as 41, 0xC5 alone as C1 C5, and three times 0x41 as C3 41.
  if (k.count == 1 && (k.value & kRunFlag) != kRunFlag) {
    k.buffer[k.fill++] = k.value;
  } else {
    k.buffer[k.fill++] = uint8_t(kRunFlag | k.count);
    k.buffer[k.fill++] = k.value;
  }
  k.count = 0;
  return k.fill >= kOutputBytes ? Flush(k) : 0;
}

// Packs n bytes; a run open at the end stays open for the next plane line.
uint32_t Pack(Packer& k, const uint8_t* in, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = in[i];
    if (k.count == 0) {
      k.value = b;
      // A run is written only when a different byte or a full count ends it. For 100 bytes of 05
      // the 64th emits FF 05 and opens a new run, which is left open at 37 and later becomes E5
      // 05.
      k.count = 1;
    } else if (k.count == kMaxRun || b != k.value) {
      uint32_t s = EmitRun(k);
      if (s) return s;
      k.value = b;
      k.count = 1;
    } else {
      ++k.count;
    }
  }
  return 0;
}

uint32_t WriteAll(DSIO* stream, const void* data, uint32_t n) {
  int64_t r = stream->Write(data, n);
  return IoFailed(r) ? IoStatus(r) : 0;
}

}  // namespace

// The caller sets c->offset and has called Start on progress; c->size is set only when the whole
// page has been written. Rows are asked of source from the top down, once each, in the layout
// PrepareWrite chose.
uint32_t EncodePage(Context* c, DSIO* stream, PageInfo* page, RowSource source, void* sourceContext,
                    DCallback* progress) {
  int64_t r = stream->Seek(SEEK_FROM_START, int64_t(c->offset));
  if (IoFailed(r)) return IoStatus(r);
  const Encoding* enc = FindEncoding(page->props);
  if (!enc) return FMT_E_BADPARAM;
  c->totalBits = enc->totalBits;
  // A page without pixels has no PCX form (xmax would wrap around).
  if (page->header.biWidth <= 0 || page->header.biHeight <= 0) return FMT_E_BADPARAM;
  const uint64_t width = uint64_t(page->header.biWidth);
  const uint64_t height = uint64_t(page->header.biHeight);
  // xmax is the last column, not the width. Indexed and mono pages are cut at 65535 pixels, so
  // that an 8-bit line's byte count still fits the header's 16-bit field.
  const uint32_t xmax =
      width <= 65535 ? uint32_t(width - 1) : (enc->imageType == ITYPE_RGB8 ? 21844u : 65534u);
  // Height may reach 65536, since its last row, 65535, still fits 16 bits. Rows below that are
  // never requested.
  const uint32_t ymax = height <= 65536 ? uint32_t(height - 1) : 65535u;
  // Bytes of one line of one plane, rounded up: 10 pixels of 1 bit give (10 + 7) / 8 = 2.
  const uint32_t bpl = ((xmax + 1) * enc->bitsPerPixel + 7) / 8;

  // The fields not set below stay zero, among them xmin and ymin, which makes xmax and ymax equal
  // to the size less one.
  uint8_t h[kHeaderBytes] = {};
  h[kManufacturerAt] = kManufacturer;
  h[kVersion] = kVersionCurrent;
  h[kEncoding] = kEncodingRle;
  h[kBitsPerPixel] = uint8_t(enc->bitsPerPixel);
  PutU16(h + kXMax, xmax);
  PutU16(h + kYMax, ymax);
  uint32_t dpi = 0;
  if (IntProperty(page->props, PROP_DPIX, &dpi)) PutU16(h + kHDpi, dpi > 65535 ? 65535 : dpi);
  dpi = 0;
  if (IntProperty(page->props, PROP_DPIY, &dpi)) PutU16(h + kVDpi, dpi > 65535 ? 65535 : dpi);
  // Written for every image type. For 4-bit images this is the only palette; 8-bit images get all
  // 256 entries again behind the image data.
  for (uint32_t i = 0; i < 16; ++i) {
    h[kHeaderPalette + 3 * i] = page->palette[i].red;
    h[kHeaderPalette + 3 * i + 1] = page->palette[i].green;
    h[kHeaderPalette + 3 * i + 2] = page->palette[i].blue;
  }
  h[kPlanes] = uint8_t(enc->planes);
  PutU16(h + kBytesPerLine, bpl);

  // Sized for the full page width even if xmax cuts it, because source is given no length and
  // fills a whole row.
  const uint64_t rowBytes = enc->totalBits == 1    ? (width + 7) / 8
                            : enc->totalBits == 24 ? width * 3
                                                   : width;
  MKBlock<uint8_t> rowBlock, planeBlock;
  MKBlock<Packer> packer;
  if (!rowBlock.Allocate(rowBytes) || !planeBlock.Allocate(bpl) || !packer.Allocate(1))
    return FMT_E_OUTOFMEMORY;
  uint8_t* const row = rowBlock.get();
  uint8_t* const plane = planeBlock.get();
  Packer* const k = packer.get();
  k->stream = stream;
  uint32_t status = WriteAll(stream, h, kHeaderBytes);
  uint32_t sourceStatus = 0;
  for (uint32_t y = 0; y <= ymax && !status; ++y) {
    int32_t rs = source(row, sourceContext);
    if (rs < 0) {
      status = uint32_t(rs);
      break;
    }
    // Overwritten by each row, so the value returned at the end is the one from the last row.
    sourceStatus = uint32_t(rs);
    k->count = 0;
    for (uint32_t p = 0; p < enc->planes && !status; ++p) {
      const uint8_t* lineBytes = row;
      // Pixels come one per byte, and plane p collects bit p of each. Pixel 9 with value 5 sets
      // 0x40 in byte 1 of planes 0 and 2.
      if (enc->imageType == ITYPE_INDEXED4) {
        // Bits are only ever set below, so the previous plane's must be cleared first.
        std::memset(plane, 0, bpl);
        const uint8_t bit = uint8_t(1u << p);
        for (uint32_t i = 0; i <= xmax; ++i)
          if (row[i] & bit) plane[i >> 3] |= uint8_t(0x80 >> (i & 7));
        lineBytes = plane;
      } else if (enc->imageType == ITYPE_RGB8) {
        // Rows are blue, green, red, while the file wants red first: plane 0 starts at offset 2,
        // plane 2 at offset 0.
        const uint8_t* in = row + (2 - p);
        for (uint32_t i = 0; i <= xmax; ++i, in += 3) plane[i] = *in;
        lineBytes = plane;
      }
      status = Pack(*k, lineBytes, bpl);
    }
    // A run may cross from plane to plane but ends with the row. The flush that follows is also
    // what empties the buffer after the last row, as none comes after the loop.
    if (!status && k->count) status = EmitRun(*k);
    if (!status) status = Flush(*k);
    if (!status && progress->Tick(1) == 0) status = FMT_E_ABORTED;
  }
  packer.reset();
  planeBlock.reset();
  rowBlock.reset();
  if (status) return status;

  // The marker must directly follow the image data, where LoadPalette looks first; it is also
  // kPaletteBlockBytes before the page's end, its second place to look.
  if (enc->totalBits == 8) {
    uint8_t block[kPaletteBlockBytes];
    block[0] = kPaletteMarker8;
    for (uint32_t i = 0; i < 256; ++i) {
      block[1 + 3 * i] = page->palette[i].red;
      block[2 + 3 * i] = page->palette[i].green;
      block[3 + 3 * i] = page->palette[i].blue;
    }
    status = WriteAll(stream, block, kPaletteBlockBytes);
    if (status) return status;
  }
  int64_t end = stream->GetCurPos();
  if (IoFailed(end)) return IoStatus(end);
  c->size = uint64_t(end) - c->offset;
  return sourceStatus;
}

// ---------------------------------------------------------------------------
// Slots.

uint32_t PrepareWrite(uint32_t pageCount, void* /*perPage*/, PageInfo** pages, ImageOpList** ops,
                      uint32_t* status) {
  if (pageCount == 0) return FMT_E_BADPAGE;
  if (!pages || !pages[0] || !ops || !ops[0] || !status) return FMT_E_INVALIDARG;
  // Only the first page is prepared; the warning goes to the second page's status entry.
  if (pageCount > 1) status[1] = IMG_W_EXTRAPAGES;
  PageInfo* page = pages[0];
  const Encoding* enc = FindEncoding(page->props);
  if (!enc) return FMT_E_BADPARAM;
  uint32_t dither = 0;
  // Reduced to 0 or 1; without the property it stays 0.
  if (IntProperty(page->props, PROP_DITH, &dither)) dither = dither != 0;

  page->header.biClrUsed = 0;
  status[0] = 0;
  switch (enc->imageType) {
    case ITYPE_RGB8:
      page->layout = LAYOUT_BGR24;
      page->header.biBitCount = 24;
      break;
    case ITYPE_INDEXED4:
    case ITYPE_INDEXED8:
      // 4-bit images also use a byte per pixel here; EncodePage splits them into planes, and
      // relies on the limit of 16 colours set below.
      page->layout = LAYOUT_INDEXED8;
      page->header.biBitCount = 8;
      AppendImageOp(ops[0], IMGOP_DITHER, dither);
      AppendImageOp(ops[0], IMGOP_PALETTE, 1);
      page->header.biClrUsed = enc->imageType == ITYPE_INDEXED4 ? 16 : 256;
      break;
    default:  // ITYPE_MONO
      page->layout = LAYOUT_MONO1;
      page->header.biBitCount = 1;
      AppendImageOp(ops[0], IMGOP_DITHER, dither);
      AppendImageOp(ops[0], IMGOP_PALETTE, 0);
      // Index 0 is black and 1 is white, the same pair PageInfoAt gives a 1-bit page.
      page->palette[0].blue = page->palette[0].green = page->palette[0].red = 0;
      page->palette[1].blue = page->palette[1].green = page->palette[1].red = 255;
      page->header.biClrUsed = 2;
      break;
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
  int32_t height = page->header.biHeight;
  // The same limit as ymax in EncodePage, so that the total matches its one Tick per row.
  progress->Start(height <= 0 ? 0u : height > 65536 ? 65536u : uint32_t(height), 1);
  c->offset = 0;
  uint32_t s = EncodePage(c, stream, page, sources[0], sourceContexts[0], progress);
  progress->Finish();
  if (!StatusFailed(s)) {
    // Drops whatever an earlier, longer content left behind the page. Since the offset is 0, the
    // page's size is also the file's.
    int64_t r = stream->SetNewSize(int64_t(c->size));
    if (IoFailed(r)) return IoStatus(r);
  }
  return s;
}

}  // namespace pcx
