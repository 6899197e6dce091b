// GIF writer: every page becomes one image of a GIF89a file with its own
// colour table and graphic control extension.
#include <cstring>

#include "gif/gif.h"
#include "platform/byteorder.h"
#include "platform/mk_block.h"
#include "properties/properties.h"

namespace gif {

GifImageWriter::~GifImageWriter() = default;

uint32_t GifImageWriter::ReadInput(uint8_t* buffer, uint32_t count) {
  if (row == 0 && position == 0 && !stopped && height > 0) rowSource(rowBuffer, sourceContext);
  if (stopped || row >= height) return 0;
  uint32_t delivered = 0;
  for (;;) {
    uint32_t k = width - position;
    if (k > count) k = count;
    // Pixel values at or above the clear code would be read back as
    // control codes; the host supplies indices below 2^bits.
    for (uint32_t i = 0; i < k; ++i) buffer[delivered + i] = rowBuffer[position + i] & pixelMask;
    position += k;
    delivered += k;
    count -= k;
    if (count == 0) break;
    if (progress && progress->Tick(1) == 0) {
      // Stop: the encoder sees the end of its input and completes the image.
      stopped = true;
      return 0;
    }
    ++row;
    position = 0;
    if (row >= height) break;
    rowSource(rowBuffer, sourceContext);
  }
  return delivered;
}

int32_t GifImageWriter::WriteOutput(const uint8_t* data, uint32_t count) {
  int64_t r = stream->Write(data, count);
  lastResult = uint64_t(r);
  uint32_t s = IoFailed(r) ? IoStatus(r) : IoCount(r) != count ? uint32_t(IO_E_WRITE) : 0;
  if (s && !writeFailure) writeFailure = s;
  return int32_t(s);
}

namespace {

// 2^bits for the image types 1 to 9; 0 for any other value.
uint32_t BitsOfType(uint32_t type) {
  if (type == ITYPE_MONO) return 1;
  if (type >= ITYPE_INDEXED1 && type <= ITYPE_INDEXED8) return type - ITYPE_INDEXED1 + 1;
  return 0;
}

// Writes all n bytes; 0, the stream status, or IO_E_WRITE for a short write
// that reported no failure.
uint32_t WriteAll(GifContext* c, const void* data, uint32_t n) {
  int64_t r = c->stream->Write(data, n);
  c->lastResult = uint64_t(r);
  if (IoFailed(r)) return IoStatus(r);
  if (IoCount(r) != n) return IO_E_WRITE;
  return 0;
}

uint32_t WriteImage(GifContext* c, PageInfo* page, uint32_t bits, RowSource source,
                    void* sourceContext) {
  uint32_t pageWidth = page->header.biWidth > 0 ? uint32_t(page->header.biWidth) : 0;
  uint32_t pageHeight = page->header.biHeight > 0 ? uint32_t(page->header.biHeight) : 0;
  uint32_t width = pageWidth < c->screenWidth ? pageWidth : c->screenWidth;
  uint32_t height = pageHeight < c->screenHeight ? pageHeight : c->screenHeight;
  // The 16-bit delay holds up to 655.35 s; longer frame times are cut there.
  uint32_t delay = page->frameDelay / 10;
  if (delay > 0xFFFF) delay = 0xFFFF;
  // The graphic control extension (four bytes: packed fields, delay,
  // transparent index; each image cleared to the background once shown),
  // then the image descriptor at the origin with a local colour table of
  // 2^bits entries.
  uint8_t head[18] = {kExtensionIntroducer, kGraphicControlLabel, 4, kDisposeToBackground << 2};
  byteorder::PutU16(head + 4, delay);
  head[8] = kImageSeparator;
  byteorder::PutU16(head + 13, width);
  byteorder::PutU16(head + 15, height);
  head[17] = uint8_t((bits - 1) | 0x80);
  uint32_t s = WriteAll(c, head, 8);
  if (s) return s;
  s = WriteAll(c, head + 8, 10);
  if (s) return s;
  const uint32_t entries = 1u << bits;
  uint8_t table[3 * 256 + 1];
  const bool grey = page->layout == LAYOUT_GRAY8;
  for (uint32_t j = 0; j < entries; ++j) {
    // A grey page's pixels are grey levels; its table is the identity ramp.
    const PaletteEntry e =
        grey ? PaletteEntry{uint8_t(j), uint8_t(j), uint8_t(j), 0} : page->palette[j];
    table[3 * j] = e.red;
    table[3 * j + 1] = e.green;
    table[3 * j + 2] = e.blue;
  }
  const uint32_t codeBits = bits < 2 ? 2 : bits;
  table[3 * entries] = uint8_t(codeBits);
  s = WriteAll(c, table, 3 * entries + 1);
  if (s) return s;

  uint64_t rowBytes = (uint64_t(pageWidth) + 3) & ~uint64_t(3);
  MKBlock<uint8_t> rowBuffer;
  if (!rowBuffer.Allocate(rowBytes ? rowBytes : 4)) return FMT_E_OUTOFMEMORY;
  int32_t r;
  {
    GifImageWriter w;
    w.stream = c->stream;
    w.rowSource = source;
    w.sourceContext = sourceContext;
    w.progress = c->progress;
    w.rowBuffer = rowBuffer.get();
    w.width = width;
    w.height = width ? height : 0;
    w.pixelMask = uint8_t((1u << codeBits) - 1);
    r = w.Encode(codeBits);
    c->lastResult = w.lastResult;
    // Image data that did not reach the stream fails the file, even when
    // the smaller writes after it went through.
    if (r == 0 && w.writeFailure) r = int32_t(w.writeFailure);
  }
  return uint32_t(r);
}

// The extensions before the first image: the looping extension for an
// animation (repeat count from the first page's LOOP property, 0 = forever)
// and the comment from the first page that carries one, as one comment
// extension of as many sub-blocks as the text needs.
uint32_t WriteExtensions(GifContext* c, PageInfo** pages, uint32_t pageCount) {
  if (pageCount > 1) {
    uint32_t loop = GetIntProperty(pages[0]->props, PROP_LOOP, 0);
    if (loop > 0xFFFF) loop = 0xFFFF;
    // Identifier and authentication code (11 bytes), then the sub-block
    // {1, repeat count} and the terminator.
    uint8_t ext[19] = {kExtensionIntroducer, kApplicationLabel, 11};
    std::memcpy(ext + 3, "NETSCAPE2.0", 11);
    ext[14] = 3;  // sub-block length
    ext[15] = 1;
    byteorder::PutU16(ext + 16, loop);
    uint32_t s = WriteAll(c, ext, sizeof(ext));
    if (s) return s;
  }
  for (uint32_t i = 0; i < pageCount; ++i) {
    Property* p = FindProperty(pages[i]->props, PROP_TX09);
    if (!p || p->type != PT_STRING || !p->value.text || p->value.text->GetLength() == 0) continue;
    DString text(p->value.text);
    const char* t = text.GetText();
    uint32_t left = uint32_t(text.GetLength());
    const uint8_t label[2] = {kExtensionIntroducer, kCommentLabel};
    uint32_t s = WriteAll(c, label, 2);
    while (s == 0 && left > 0) {
      uint32_t k = left < 255 ? left : 255;
      uint8_t block[1 + 255] = {uint8_t(k)};
      std::memcpy(block + 1, t, k);
      s = WriteAll(c, block, k + 1);
      t += k;
      left -= k;
    }
    const uint8_t end = 0;
    if (s == 0) s = WriteAll(c, &end, 1);
    return s;
  }
  return 0;
}

}  // namespace

uint32_t PrepareWrite(uint32_t pageCount, void*, PageInfo** pages, ImageOpList** ops,
                      uint32_t* status) {
  if (pageCount == 0) return FMT_E_BADPAGE;
  if (!pages) return FMT_E_INVALIDARG;
  for (uint32_t i = 0; i < pageCount; ++i) {
    PageInfo* p = pages[i];
    if (!p) return FMT_E_INVALIDARG;
    Property* type = FindProperty(p->props, PROP_ITYP);
    if (!type) return FMT_E_UNSUPPORTED;
    Property* g = FindProperty(p->props, PROP_GRAY);
    Property* d = FindProperty(p->props, PROP_DITH);
    bool grey = g && uint32_t(g->value.u) != 0;
    bool dither = d && uint32_t(d->value.u) != 0;
    uint32_t bits = BitsOfType(uint32_t(type->value.u));
    if (bits == 0) {
      if (status) status[i] = FMT_E_UNSUPPORTED;
      return FMT_E_UNSUPPORTED;
    }
    if (uint32_t(type->value.u) == ITYPE_MONO) grey = true;
    const uint32_t entries = 1u << bits;
    p->layout = LAYOUT_INDEXED8;
    p->header.biBitCount = 8;
    p->header.biClrUsed = entries;
    ImageOpList* list = ops ? ops[i] : nullptr;
    if (grey) {
      if (bits == 8) {
        p->layout = LAYOUT_GRAY8;
      } else {
        for (uint32_t j = 0; j < entries; ++j) {
          uint8_t v = uint8_t(j * 255 / (entries - 1));
          p->palette[j] = {v, v, v, 0};
        }
        if (list) AppendImageOp(list, IMGOP_PALETTE, 0);
      }
    }
    if (list) AppendImageOp(list, IMGOP_DITHER, dither ? 1 : 0);
    if (status) status[i] = 0;
  }
  return 0;
}

uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t pageCount, DCallback* progress) {
  GifContext* c = NoteCall(Context(context), stream, progress);
  if (!c) return FMT_E_INVALIDARG;
  if (uint32_t s = CheckPagesGiven(stream, pages, sources, pageCount)) return s;
  uint32_t w = 0, h = 0, total = 0;
  for (uint32_t i = 0; i < pageCount; ++i) {
    uint32_t pw = pages[i]->header.biWidth > 0 ? uint32_t(pages[i]->header.biWidth) : 0;
    uint32_t ph = pages[i]->header.biHeight > 0 ? uint32_t(pages[i]->header.biHeight) : 0;
    if (pw > 0xFFFF) pw = 0xFFFF;
    if (ph > 0xFFFF) ph = 0xFFFF;
    if (pw > w) w = pw;
    if (ph > h) h = ph;
    total += ph;
  }
  c->screenWidth = uint16_t(w);
  c->screenHeight = uint16_t(h);
  // No global colour table, a colour resolution of 8 bits.
  c->screenFlags = 0x70;
  c->background = 0;
  c->aspect = 0;
  uint8_t head[13] = {'G', 'I', 'F', '8', '9', 'a'};
  byteorder::PutU16(head + 6, w);
  byteorder::PutU16(head + 8, h);
  head[10] = c->screenFlags;
  uint32_t s = WriteAll(c, head, 6);
  if (s) return s;
  s = WriteAll(c, head + 6, 7);
  if (s) return s;
  s = WriteExtensions(c, pages, pageCount);
  if (s) return s;
  if (progress) progress->Start(total, w, total);
  for (uint32_t i = 0; i < pageCount; ++i) {
    Property* type = FindProperty(pages[i]->props, PROP_ITYP);
    uint32_t bits = type ? BitsOfType(uint32_t(type->value.u)) : 0;
    if (bits == 0) {
      if (progress) progress->Finish();
      return FMT_E_UNSUPPORTED;
    }
    s = WriteImage(c, pages[i], bits, sources[i], sourceContexts ? sourceContexts[i] : nullptr);
    if (StatusFailed(s)) {
      if (progress) progress->Finish();
      return s;
    }
  }
  uint8_t trailer = kTrailer;
  s = WriteAll(c, &trailer, 1);
  if (progress) progress->Finish();
  return s;
}

}  // namespace gif
