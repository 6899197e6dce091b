// Icon entries stored as a PNG stream instead of a bitmap (the usual form of
// 256x256 images): decoded by the PNG reader from a copy of the entry's
// bytes, then converted into the page's blue-green-red-alpha pixels.
#include <cstring>

#include "ico/ico.h"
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

uint32_t LayoutBits(uint32_t layout) {
  switch (layout) {
    case LAYOUT_MONO1:
      return 1;
    case LAYOUT_INDEXED8:
    case LAYOUT_GRAY8:
      return 8;
    case LAYOUT_GRAYALPHA16:
      return 16;
    case LAYOUT_BGR24:
      return 24;
    case LAYOUT_BGRA32:
      return 32;
    default:
      return 0;
  }
}

// Copies the entry's bytes and describes its image; 0 or a status.
uint32_t OpenEntry(DSIO* stream, int64_t at, uint32_t length, int32_t width, int32_t height,
                   PngEntry* e) {
  // The entry cannot hold more than what is left of the stream.
  const int64_t size = stream->GetDataSize();
  if (size >= 0 && at <= size && uint64_t(length) > uint64_t(size - at)) {
    length = uint32_t(size - at);
    e->cut = true;
  }
  if (stream->Seek(0, at) != at) return FMT_E_CORRUPT;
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
  if (!LayoutBits(e->info.layout)) return FMT_E_UNSUPPORTED;
  return 0;
}

// One row of the decoded image as blue, green, red, alpha.
void ConvertRow(const PngEntry& e, const uint8_t* in, uint8_t* out, uint32_t n, bool swapRB) {
  const PaletteEntry* pal = e.info.palette;
  for (uint32_t x = 0; x < n; ++x) {
    uint8_t* px = out + uint64_t(x) * 4;
    switch (e.info.layout) {
      case LAYOUT_MONO1: {
        const PaletteEntry& c = pal[(in[x >> 3] >> (7 - (x & 7))) & 1];
        px[0] = c.blue, px[1] = c.green, px[2] = c.red, px[3] = 255;
        break;
      }
      case LAYOUT_INDEXED8: {
        const PaletteEntry& c = pal[in[x]];
        px[0] = c.blue, px[1] = c.green, px[2] = c.red, px[3] = 255;
        break;
      }
      case LAYOUT_GRAY8:
        px[0] = px[1] = px[2] = in[x], px[3] = 255;
        break;
      case LAYOUT_GRAYALPHA16:
        px[0] = px[1] = px[2] = in[2 * x], px[3] = in[2 * x + 1];
        break;
      case LAYOUT_BGR24:
        std::memcpy(px, in + uint64_t(x) * 3, 3);
        px[3] = 255;
        break;
      default:
        std::memcpy(px, in + uint64_t(x) * 4, 4);
        break;
    }
    if (swapRB) {
      uint8_t t = px[0];
      px[0] = px[2];
      px[2] = t;
    }
  }
}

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
  if (e.pixels.Create(uint32_t(width), uint32_t(height), LayoutBits(e.info.layout)) != 0)
    return FMT_E_OUTOFMEMORY;
  e.info.frameBuffer = &e.pixels;
  const uint32_t read = kPngSlots.ReadPage(e.context, 0, &e.data, &e.info, &e.ops, nullptr);
  if (StatusFailed(read)) return read == FMT_E_OUTOFMEMORY ? read : FMT_E_CORRUPT;
  bool swapRB = false;
  for (uint64_t i = 0; i < e.ops.count; ++i)
    if (e.ops.items[i].code == IMGOP_SWAPRB) swapRB = !swapRB;
  // Gamma is left as stored, as for the bitmap entries.
  if (progress) progress->Start(uint32_t(height), 1);
  const uint32_t frameWidth = target->GetLineByteWidth() / 4;
  const uint32_t n = uint32_t(width) < frameWidth ? uint32_t(width) : frameWidth;
  for (uint32_t y = 0; y < uint32_t(height); ++y) {
    DBitsData lock;
    std::memset(&lock, 0, sizeof(lock));
    uint8_t* row = target->LockRow(y, FB_ACCESS_WRITE, &lock, nullptr);
    if (!row) break;
    const uint32_t room = lock.width / 4 < n ? lock.width / 4 : n;
    ConvertRow(e, e.pixels.Row(y), row, room, swapRB);
    target->UnlockRow(&lock);
    if (progress) progress->Tick(1);
  }
  if (progress) progress->Finish();
  // A cut stream delivers the rows decoded and says so, also when the PNG
  // reader found nothing missing in what was left of the entry.
  if (e.cut && !(read & 0x40000000u)) return FMT_W_TRUNCATED;
  return read;
}

}  // namespace ico
