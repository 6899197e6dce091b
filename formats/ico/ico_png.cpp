// Icon entries stored as a PNG stream instead of a bitmap (the usual form of
// 256x256 images): decoded by the PNG reader from a copy of the entry's
// bytes, then converted into the page's blue-green-red-alpha pixels. Where
// the page's rows are wide enough the reader writes each row into its page
// row and the row is widened there; otherwise (or for an interlaced image)
// the image is decoded into a buffer of its own first.
#include <cstring>

#include "ico/ico.h"
#include "png/png_private.h"
#include "properties/properties.h"
#include "registry/registry.h"

namespace ico {

namespace {

// The PNG reader's context, page and pixels, released together.
struct PngEntry {
  DSizedMemoryBlock data;
  void* context = nullptr;
  PropertyList props;
  ImageOpList ops;
  PageInfo info;
  DMemoryFrameBuffer pixels;
  bool cut = false;  // the entry's bytes reach past the end of the stream
  PngEntry() {
    std::memset(&props, 0, sizeof(props));
    std::memset(&ops, 0, sizeof(ops));
    std::memset(&info, 0, sizeof(info));
    info.props = &props;
  }
  ~PngEntry() {
    if (context) kPngSlots.DestroyContext(context);
    ClearPropertyList(&props);
    ClearImageOpList(&ops);
  }
  PngEntry(const PngEntry&) = delete;
  PngEntry& operator=(const PngEntry&) = delete;
};

// Copies the entry's bytes and describes its image; 0 or a status.
uint32_t OpenEntry(DSIO* stream, int64_t at, uint32_t length, int32_t width, int32_t height,
                   PngEntry* e) {
  // The entry cannot hold more than what is left of the stream.
  const int64_t size = stream->GetDataSize();
  if (size >= 0 && at <= size && uint64_t(length) > uint64_t(size - at)) {
    length = uint32_t(size - at);
    e->cut = true;
  }
  if (stream->Seek(SEEK_FROM_START, at) != at) return FMT_E_CORRUPT;
  if (e->data.Create(length, 0) != 0) return FMT_E_OUTOFMEMORY;
  if (length && stream->Read(e->data.Data(), length) != int64_t(length)) return FMT_E_CORRUPT;
  if (kPngSlots.CreateContext(0, &e->context) != 0 || !e->context) return FMT_E_OUTOFMEMORY;
  uint32_t pages = 0;
  uint32_t s = kPngSlots.OpenRead(e->context, &e->data, &pages);
  if (StatusFailed(s)) return s == FMT_E_OUTOFMEMORY ? s : FMT_E_CORRUPT;
  if (pages < 1) return FMT_E_CORRUPT;
  s = kPngSlots.GetPageInfo(e->context, 0, &e->data, &e->info);
  if (StatusFailed(s)) return s == FMT_E_OUTOFMEMORY ? s : FMT_E_CORRUPT;
  // The image must be the size the directory gives the page.
  if (e->info.header.biWidth != width || e->info.header.biHeight != height) return FMT_E_CORRUPT;
  if (!LayoutBitsPerPixel(e->info.layout)) return FMT_E_UNSUPPORTED;
  return 0;
}

// One row of the decoded image (n pixels of the given layout) as blue,
// green, red, alpha. Works from the last pixel to the first, so that `out`
// may be `in` itself: a pixel's bytes are read before any of them is
// written, and never overwritten before they are read.
void ConvertRow(uint32_t layout, const PaletteEntry* pal, const uint8_t* in, uint8_t* out,
                uint32_t n, bool swapRB) {
  auto put = [](uint8_t* px, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    px[0] = b, px[1] = g, px[2] = r, px[3] = a;
  };
  switch (layout) {
    case LAYOUT_MONO1:
      for (uint32_t x = n; x-- > 0;) {
        const PaletteEntry& c = pal[(in[x >> 3] >> (7 - (x & 7))) & 1];
        put(out + uint64_t(x) * 4, c.blue, c.green, c.red, 255);
      }
      break;
    case LAYOUT_INDEXED8:
      for (uint32_t x = n; x-- > 0;) {
        const PaletteEntry& c = pal[in[x]];
        put(out + uint64_t(x) * 4, c.blue, c.green, c.red, 255);
      }
      break;
    case LAYOUT_GRAY8:
      for (uint32_t x = n; x-- > 0;) {
        const uint8_t v = in[x];
        put(out + uint64_t(x) * 4, v, v, v, 255);
      }
      break;
    case LAYOUT_GRAYALPHA16:
      for (uint32_t x = n; x-- > 0;) {
        const uint8_t v = in[2 * uint64_t(x)], a = in[2 * uint64_t(x) + 1];
        put(out + uint64_t(x) * 4, v, v, v, a);
      }
      break;
    case LAYOUT_BGR24:
      for (uint32_t x = n; x-- > 0;) {
        const uint8_t* p = in + uint64_t(x) * 3;
        const uint8_t b = p[0], g = p[1], r = p[2];
        put(out + uint64_t(x) * 4, b, g, r, 255);
      }
      break;
    default:
      if (out != in) std::memcpy(out, in, size_t(n) * 4);
      break;
  }
  if (swapRB) {
    for (uint32_t x = 0; x < n; ++x) {
      uint8_t* px = out + uint64_t(x) * 4;
      const uint8_t t = px[0];
      px[0] = px[2];
      px[2] = t;
    }
  }
}

// The page's frame buffer as the PNG reader sees it when it writes into the
// page directly: each row it has written is widened in place to
// blue-green-red-alpha when the reader unlocks it.
class WideningFrameBuffer final : public DFrameBuffer {
 public:
  WideningFrameBuffer(DFrameBuffer* page, const png::PngContext* reader, uint32_t layout,
                      const PaletteEntry* palette, uint32_t width)
      : page_(page), reader_(reader), layout_(layout), palette_(palette), width_(width) {}
  uint8_t* LockRow(uint32_t row, uint32_t access, DBitsData* lock, int32_t* status) override {
    uint8_t* p = page_->LockRow(row, access, lock, status);
    row_ = row;
    bits_ = p;
    return p;
  }
  void UnlockRow(DBitsData* lock) override {
    // A row the reader locked but could not decode is left for the caller,
    // which fills the rows from rowsDelivered on.
    if (bits_ && reader_->rowsDelivered > row_) {
      const uint32_t room = lock->width / 4 < width_ ? lock->width / 4 : width_;
      ConvertRow(layout_, palette_, bits_, bits_, room, false);
    }
    bits_ = nullptr;
    page_->UnlockRow(lock);
  }
  uint32_t LockRect(const int32_t rect[4], uint32_t access, DBitsData* lock) override {
    return page_->LockRect(rect, access, lock);
  }
  void UnlockRect(DBitsData* lock) override { page_->UnlockRect(lock); }
  uint32_t GetLineByteWidth() override { return page_->GetLineByteWidth(); }

 private:
  DFrameBuffer* page_;
  const png::PngContext* reader_;
  uint32_t layout_;
  const PaletteEntry* palette_;
  uint32_t width_;
  uint32_t row_ = 0;
  uint8_t* bits_ = nullptr;
};

}  // namespace

uint32_t DescribePngEntry(DSIO* stream, int64_t at, uint32_t length, int32_t width,
                          int32_t height) {
  PngEntry e;
  return OpenEntry(stream, at, length, width, height, &e);
}

uint32_t ReadPngEntry(DSIO* stream, int64_t at, uint32_t length, int32_t width, int32_t height,
                      DFrameBuffer* target, DCallback* progress) {
  PngEntry e;
  uint32_t s = OpenEntry(stream, at, length, width, height, &e);
  if (s) return s;
  png::PngContext* reader = static_cast<png::PngContext*>(e.context);
  const uint32_t layout = e.info.layout;
  const uint32_t frameWidth = target->GetLineByteWidth() / 4;
  const uint32_t n = uint32_t(width) < frameWidth ? uint32_t(width) : frameWidth;
  // Straight into the page when each page row holds a whole image row at
  // four bytes a pixel, and the image is not interlaced (whose rows the
  // reader comes back to).
  const bool direct = !reader->interlace && frameWidth >= uint32_t(width);
  // The palette as ReadPage hands it over: the entries in use, the rest zero.
  PaletteEntry palette[256];
  std::memset(palette, 0, sizeof(palette));
  std::memcpy(palette, reader->palette, sizeof(PaletteEntry) * reader->paletteCount);
  WideningFrameBuffer widening(target, reader, layout, palette, n);
  if (direct) {
    reader->deliverBgr = true;
    e.info.frameBuffer = &widening;
  } else {
    if (e.pixels.Create(uint32_t(width), uint32_t(height), LayoutBitsPerPixel(layout)) != 0)
      return FMT_E_OUTOFMEMORY;
    e.info.frameBuffer = &e.pixels;
  }
  const uint32_t read = kPngSlots.ReadPage(e.context, 0, &e.data, &e.info, &e.ops, nullptr);
  if (StatusFailed(read)) return read == FMT_E_OUTOFMEMORY ? read : FMT_E_CORRUPT;
  bool swapRB = false;
  for (uint64_t i = 0; i < e.ops.count; ++i)
    if (e.ops.items[i].code == IMGOP_SWAPRB) swapRB = !swapRB;
  // Gamma is left as stored, as for the bitmap entries.
  if (progress) progress->Start(uint32_t(height), 1);
  // Rows the reader did not write are those of a blank image. A tick for
  // each page row that could be locked, as the rows are finished.
  const uint32_t first = direct ? reader->rowsDelivered : 0;
  if (progress)
    for (uint32_t y = 0; y < first; ++y) progress->Tick(1);
  for (uint32_t y = first; y < uint32_t(height); ++y) {
    DBitsData lock;
    std::memset(&lock, 0, sizeof(lock));
    uint8_t* row = target->LockRow(y, FB_ACCESS_WRITE, &lock, nullptr);
    if (!row) break;
    const uint32_t room = lock.width / 4 < n ? lock.width / 4 : n;
    if (direct) {
      std::memset(row, 0, size_t(room) * 4);
      ConvertRow(layout, palette, row, row, room, false);
    } else {
      ConvertRow(layout, e.info.palette, e.pixels.Row(y), row, room, swapRB);
    }
    target->UnlockRow(&lock);
    if (progress) progress->Tick(1);
  }
  if (progress) progress->Finish();
  // A cut stream delivers the rows decoded and says so, also when the PNG
  // reader found nothing missing in what was left of the entry.
  if (e.cut && !StatusIsWarning(read)) return FMT_W_TRUNCATED;
  return read;
}

}  // namespace ico
