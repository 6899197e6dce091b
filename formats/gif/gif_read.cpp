// GIF reader: detection, the block walk of OpenRead, page descriptions and
// the composition of every image over the ones before it.
#include <bit>
#include <cstring>
#include <new>

#include "gif/gif.h"
#include "platform/byteorder.h"
#include "properties/properties.h"

namespace gif {
namespace {

// Reads up to n bytes; a read that would pass the end takes what is left.
// Returns the number of bytes read. 0x20 bytes become 0 in spacesAsZero mode.
uint32_t ReadBytes(GifContext* c, void* buffer, uint32_t n) {
  int64_t r = c->stream->Read(buffer, n);
  if (IoFailed(r) && IoStatus(r) == IO_E_ENDOFDATA && IoCount(r) != 0 && IoCount(r) < n)
    r = c->stream->Read(buffer, IoCount(r));
  uint32_t got = IoFailed(r) ? 0 : IoCount(r);
  // Fewer bytes than asked for is the end of the data, also when the rest
  // could be read.
  if (!IoFailed(r) && got < n) r = IoResult(IO_E_ENDOFDATA, got);
  c->lastResult = uint64_t(r);
  if (c->spacesAsZero) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < got; ++i)
      if (p[i] == 0x20) p[i] = 0;
  }
  return got;
}

bool ReadByte(GifContext* c, uint8_t* b) { return ReadBytes(c, b, 1) == 1; }

bool LastFailed(const GifContext* c) { return IoFailed(int64_t(c->lastResult)); }
uint32_t LastStatus(const GifContext* c) { return IoStatus(int64_t(c->lastResult)); }

// Moves n bytes forward; true when the position moved by exactly n. Streams
// may seek past their end, so a skip beyond the data is a short read: the
// end of data, as a read of those bytes would have reported.
bool Skip(GifContext* c, uint64_t n) {
  int64_t before = c->stream->GetCurPos();
  if (IoFailed(before)) {
    c->lastResult = uint64_t(before);
    return false;
  }
  int64_t size = c->stream->GetDataSize();
  if (!IoFailed(size) && uint64_t(IoCount(before)) + n > uint64_t(IoCount(size))) {
    c->lastResult = uint64_t(IoResult(IO_E_ENDOFDATA, 0));
    return false;
  }
  int64_t r = c->stream->Seek(SEEK_FROM_CURRENT, int64_t(n));
  c->lastResult = uint64_t(r);
  return !IoFailed(r) && uint64_t(IoCount(r)) == uint64_t(IoCount(before)) + n;
}

bool SeekBack(GifContext* c, int64_t n) {
  int64_t r = c->stream->Seek(SEEK_FROM_CURRENT, -n);
  c->lastResult = uint64_t(r);
  return !IoFailed(r);
}

uint64_t CurPos(GifContext* c) {
  int64_t r = c->stream->GetCurPos();
  return IoFailed(r) ? 0 : IoCount(r);
}

bool AppendFrame(GifContext* c, const GifFrame& f) {
  FrameArray& a = c->frames;
  if (a.count == a.capacity) {
    uint64_t cap = a.capacity ? a.capacity * 2 : 8;
    void* p = MKreallocI(a.items, cap * sizeof(GifFrame), 0);
    if (!p) return false;
    a.items = static_cast<GifFrame*>(p);
    a.capacity = cap;
  }
  a.items[a.count++] = f;
  return true;
}

// Skips an image's data sub-blocks after the code size byte.
bool SkipImageData(GifContext* c) {
  uint8_t s;
  if (!ReadByte(c, &s)) return false;
  for (;;) {
    if (s == 0) {
      // A second zero byte right after the terminator is taken with it.
      uint8_t b;
      if (ReadByte(c, &b) && b != 0) SeekBack(c, 1);
      break;
    }
    if (s == kExtensionIntroducer) {
      // Data that ends without its terminator, straight into an extension.
      uint8_t label;
      bool got = ReadByte(c, &label);
      SeekBack(c, got ? 1 : 0);
      if (got && (label == kGraphicControlLabel || label == 0xF1 || label == kPlainTextLabel)) {
        SeekBack(c, 1);
        break;
      }
    } else if (s == kTrailer) {
      int64_t size = c->stream->GetDataSize();
      if (!IoFailed(size) && CurPos(c) >= uint64_t(IoCount(size))) {
        c->endedEarly = 0;  // the trailer, right after data without terminator
        break;
      }
    }
    if (!Skip(c, s)) break;
    if (!ReadByte(c, &s)) return false;
  }
  return !LastFailed(c);
}

struct PendingControl {
  bool present = false;
  uint8_t packed = 0;
  uint16_t delay = 0;
  uint8_t transparent = 0;
};

// The block walk: records every image, the graphic control values before it
// and the comment text. Returns the last stream status when it is an error.
uint32_t WalkBlocks(GifContext* c) {
  PendingControl control;
  uint8_t buf[256];
  // Every way out but the trailer means the file ended (or failed) early.
  c->endedEarly = 1;
  for (;;) {
    uint8_t b;
    if (!ReadByte(c, &b)) break;
    if (b == kExtensionIntroducer) {
      uint8_t label;
      if (!ReadByte(c, &label)) break;
      if (label == kGraphicControlLabel) {
        uint8_t size;
        if (!ReadByte(c, &size)) break;
        if (ReadBytes(c, buf, 4) < 4) break;
        control.present = true;
        control.packed = buf[0];
        control.delay = byteorder::U16(buf + 1);
        control.transparent = buf[3];
      } else if (label == kCommentLabel) {
        uint8_t n;
        if (!ReadByte(c, &n)) break;
        uint32_t got = ReadBytes(c, buf, n);
        // When the text cannot be stored the comment keeps what it had.
        if (got) c->comment->Append(reinterpret_cast<const char*>(buf), long(got));
        if (got < n) break;
      } else if (label == kPlainTextLabel || label == kApplicationLabel) {
        uint8_t n;
        if (!ReadByte(c, &n)) break;
        // The looping extension: identifier NETSCAPE2.0 (or ANIMEXTS1.0),
        // then a sub-block {1, repeat count u16}.
        bool looping = false;
        if (label == kApplicationLabel && n == 11) {
          if (ReadBytes(c, buf, 11) < 11) break;
          looping =
              std::memcmp(buf, "NETSCAPE2.0", 11) == 0 || std::memcmp(buf, "ANIMEXTS1.0", 11) == 0;
        } else if (!Skip(c, n)) {
          break;
        }
        bool ok = true;
        for (;;) {
          uint8_t s;
          if (!ReadByte(c, &s)) {
            ok = false;
            break;
          }
          if (s == 0) break;
          if (looping && s >= 3) {
            if (ReadBytes(c, buf, s) < s) {
              ok = false;
              break;
            }
            if (buf[0] == 1) {
              c->hasLoop = 1;
              c->loopCount = byteorder::U16(buf + 1);
            }
            looping = false;
            continue;
          }
          if (!Skip(c, s)) {
            ok = false;
            break;
          }
        }
        if (!ok) break;
      } else {
        uint8_t n;
        if (!ReadByte(c, &n)) break;
        if (!Skip(c, n)) break;
      }
    } else if (b == kImageSeparator) {
      if (ReadBytes(c, buf, 9) < 9) break;
      GifFrame f = {};
      f.introducer = kImageSeparator;
      f.left = byteorder::U16(buf);
      f.top = byteorder::U16(buf + 2);
      f.width = byteorder::U16(buf + 4);
      f.height = byteorder::U16(buf + 6);
      f.flags = buf[8];
      f.dataPos = CurPos(c);
      uint64_t table = (f.flags & 0x80) ? 3ull << ((f.flags & 7) + 1) : 0;
      if (!Skip(c, table + 1)) break;
      if (control.present) {
        f.disposal = (control.packed >> 2) & 7;
        f.hasTransparency = control.packed & 1;
        f.transparentIndex = f.hasTransparency ? control.transparent : 0;
        f.delay = control.delay;
        control = PendingControl();
      }
      // Some writers fill the position with spaces; such an image is put at
      // the origin.
      if ((f.left > c->screenWidth || f.top > c->screenHeight) && f.left == 0x2020 &&
          f.top == 0x2020)
        f.left = f.top = 0;
      // The page size is a 16-bit sum: an image that reaches past 65535 is
      // clipped there.
      if (uint32_t(f.left) + f.width > 0xFFFF) f.width = uint16_t(0xFFFF - f.left);
      if (uint32_t(f.top) + f.height > 0xFFFF) f.height = uint16_t(0xFFFF - f.top);
      if (!AppendFrame(c, f)) return FMT_E_OUTOFMEMORY;
      if (!SkipImageData(c) || LastFailed(c)) break;
      if (!c->endedEarly) break;  // SkipImageData took the trailer
      continue;
    } else if (b == 0) {
      bool ok = true;
      do {
        if (!ReadByte(c, &b)) {
          ok = false;
          break;
        }
      } while (b == 0);
      if (!ok || !SeekBack(c, 1)) break;
    } else if (b == kTrailer) {
      c->endedEarly = 0;
      break;
    } else {
      // A stray data sub-block: skip it and the ones after it.
      uint8_t s = b;
      bool ok = true;
      while (s != 0) {
        if (!Skip(c, s) || !ReadByte(c, &s)) {
          ok = false;
          break;
        }
      }
      if (!ok) break;
    }
    if (LastFailed(c)) break;
  }
  return LastFailed(c) ? LastStatus(c) : 0;
}

// Fills or copies a rectangle of 8-bit pixels row by row.
void FillRect(DFrameBuffer* fb, uint32_t left, uint32_t top, uint32_t width, uint32_t height,
              uint8_t value) {
  for (uint32_t y = top; y < top + height; ++y) {
    DBitsData lock = {};
    uint8_t* row = fb->LockRow(y, FB_ACCESS_WRITE, &lock, nullptr);
    if (!row) return;
    std::memset(row + left, value, width);
    fb->UnlockRow(&lock);
  }
}

void CopyRect(DFrameBuffer* dst, DFrameBuffer* src, uint32_t left, uint32_t top, uint32_t width,
              uint32_t height) {
  for (uint32_t y = top; y < top + height; ++y) {
    DBitsData dl = {}, sl = {};
    uint8_t* d = dst->LockRow(y, FB_ACCESS_WRITE, &dl, nullptr);
    if (!d) return;
    uint8_t* s = src->LockRow(y, FB_ACCESS_READ, &sl, nullptr);
    if (!s) {
      dst->UnlockRow(&dl);
      return;
    }
    std::memcpy(d + left, s + left, width);
    src->UnlockRow(&sl);
    dst->UnlockRow(&dl);
  }
}

// Frames without a colour table of their own in a file without a global one
// get a grey ramp rather than a palette that was never read.
void GreyRamp(PaletteEntry* palette, uint32_t count) {
  for (uint32_t j = 0; j < count; ++j) {
    uint8_t v = uint8_t(count > 1 ? j * 255 / (count - 1) : 0);
    palette[j] = {v, v, v, 0};
  }
}

// Palette entries of count red, green, blue triples, a 4-byte load each
// (the last one by bytes, so that nothing past the table is read).
void ColourTable(const uint8_t* rgb, uint32_t count, PaletteEntry* out) {
  uint32_t j = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; j + 1 < count; ++j) {
      uint32_t v;
      std::memcpy(&v, rgb + 3 * j, 4);
      // red, green, blue in the low three bytes: blue lowest, red third.
      v = __builtin_bswap32(v) >> 8;
      std::memcpy(out + j, &v, 4);
    }
  }
  for (; j < count; ++j) out[j] = {rgb[3 * j + 2], rgb[3 * j + 1], rgb[3 * j], 0};
}

bool SameColour(const PaletteEntry& a, const PaletteEntry& b) {
  return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

}  // namespace

// ---------------------------------------------------------------------------
// PaletteMerge

uint8_t PaletteMerge::Index(uint8_t v) {
  const PaletteEntry& c = own[v];
  uint32_t e = 0;
  while (e < 256 && !(live[e] && SameColour(palette[e], c))) ++e;
  if (e == 256 && !live[v]) e = v;
  if (e == 256) {
    while (nextFree < 256 && live[nextFree]) ++nextFree;
    e = nextFree;
  }
  if (e == 256) {
    exact = false;
    uint32_t best = 0xFFFFFFFFu;
    for (uint32_t k = 0; k < 256; ++k) {
      if (!live[k]) continue;
      const int dr = int(palette[k].red) - c.red;
      const int dg = int(palette[k].green) - c.green;
      const int db = int(palette[k].blue) - c.blue;
      const uint32_t d = uint32_t(dr * dr + dg * dg + db * db);
      if (d < best) {
        best = d;
        e = k;
      }
    }
  } else if (!live[e]) {
    palette[e] = c;
    live[e] = true;
  }
  map[v] = int16_t(e);
  return uint8_t(e);
}

uint32_t PaletteMerge::Used() const {
  uint32_t used = 1;
  for (uint32_t k = 0; k < 256; ++k)
    if (live[k]) used = k + 1;
  return used;
}

// ---------------------------------------------------------------------------
// GifImageReader

GifImageReader::~GifImageReader() {
  if (rowLocked) frameBuffer->UnlockRow(&rowRecord);
}

uint32_t GifImageReader::ReadInput(uint8_t* buffer, uint32_t count) {
  int64_t r = stream->Read(buffer, count);
  if (IoFailed(r) && IoStatus(r) == IO_E_ENDOFDATA && IoCount(r) != 0 && IoCount(r) < count) {
    uint32_t rest = IoCount(r);
    r = stream->Read(buffer, rest);
    status = int32_t(IoStatus(r));
  }
  if (IoFailed(r)) {
    status = int32_t(IoStatus(r));
    return 0;
  }
  uint32_t got = IoCount(r);
  if (spacesAsZero)
    for (uint32_t i = 0; i < got; ++i)
      if (buffer[i] == 0x20) buffer[i] = 0;
  return got;
}

// Moves row to the image row that comes next in the data; false after the
// last one.
bool GifImageReader::NextRow() {
  if (!interlaced) {
    ++row;
  } else {
    static const uint32_t kFirst[4] = {0, 4, 2, 1};
    static const uint32_t kStep[4] = {8, 8, 4, 2};
    row += kStep[pass];
    while (row >= height && pass < 3) {
      ++pass;
      row = kFirst[pass];
    }
  }
  return row < height;
}

void GifImageReader::FillRest(uint8_t value) {
  if (allRowsDone) return;
  if (rowLocked) {
    std::memset(writePtr, value, left + width - column);
    frameBuffer->UnlockRow(&rowRecord);
    rowLocked = false;
  }
  while (NextRow()) {
    DBitsData lock = {};
    uint8_t* p = frameBuffer->LockRow(top + row, FB_ACCESS_WRITE, &lock, nullptr);
    if (!p) break;
    std::memset(p + left, value, width);
    frameBuffer->UnlockRow(&lock);
  }
  allRowsDone = true;
}

int32_t GifImageReader::WriteOutput(const uint8_t* data, uint32_t n) {
  if (allRowsDone) return int32_t(FMT_W_DECOMPRESS);
  while (n > 0) {
    uint32_t k = left + width - column;
    if (k > n) k = n;
    if (merge) {
      for (uint32_t i = 0; i < k; ++i) {
        const uint8_t v = data[i];
        if (hasTransparency && v == transparentIndex) continue;
        writePtr[i] = merge->map[v] >= 0 ? uint8_t(merge->map[v]) : merge->Index(v);
      }
    } else if (!hasTransparency) {
      std::memcpy(writePtr, data, k);
    } else {
      for (uint32_t i = 0; i < k; ++i)
        if (data[i] != transparentIndex) writePtr[i] = data[i];
    }
    writePtr += k;
    column += k;
    data += k;
    n -= k;
    if (n == 0) break;
    frameBuffer->UnlockRow(&rowRecord);
    rowLocked = false;
    if (progress && progress->Tick(1) == 0) return int32_t(FMT_E_ABORTED);
    if (!NextRow()) {
      allRowsDone = true;
      return int32_t(FMT_W_DECOMPRESS);
    }
    int32_t lockStatus = 0;
    rowRecord = {};
    uint8_t* p = frameBuffer->LockRow(top + row, FB_ACCESS_READWRITE, &rowRecord, &lockStatus);
    if (!p) return lockStatus ? lockStatus : int32_t(FB_E_BADROW);
    rowLocked = true;
    writePtr = p + left;
    column = left;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Slots

uint32_t Detect(DSIO* stream) {
  uint8_t sig[6];
  int64_t r = stream->Read(sig, 6);
  if (IoFailed(r) || IoCount(r) != 6) return DETECT_NOMATCH;
  if (std::memcmp(sig, "GIF87a", 6) == 0 || std::memcmp(sig, "GIF89a", 6) == 0) return DETECT_MATCH;
  return DETECT_NOMATCH;
}

uint32_t CreateContext(uint32_t mode, void** outContext) {
  if (!outContext) return FMT_E_INVALIDARG;
  *outContext = nullptr;
  auto* c = NewContextBlock<GifContext>(sizeof(GifContext));
  if (!c) return kNoContextIsSuccess;
  // The comment text lives in its own block, made with the context: without
  // it there is no context.
  c->comment = new DStringW;
  if (!c->comment) {
    MKfree(c);
    return kNoContextIsSuccess;
  }
  c->mode = mode;
  c->version = -2;
  return HandBackContext(outContext, c, kNoContextIsSuccess);
}

uint32_t DestroyContext(void* context) {
  GifContext* c = Context(context);
  if (!c) return FMT_E_INVALIDARG;
  delete c->comment;
  MKfree(c->frames.items);
  MKfree(c);
  return 0;
}

uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount) {
  if (outPageCount) *outPageCount = 0;
  GifContext* c = Context(context);
  if (!c || !stream || !outPageCount) return FMT_E_INVALIDARG;
  c->stream = stream;
  c->progress = nullptr;
  uint8_t buf[7];
  if (c->version == -2) {
    if (ReadBytes(c, buf, 6) < 6) return FMT_E_BADHEADER;
    if (std::memcmp(buf, "GIF87a", 6) == 0)
      c->version = 0;
    else if (std::memcmp(buf, "GIF89a", 6) == 0)
      c->version = 1;
    else
      return FMT_E_BADHEADER;
  }
  if (ReadBytes(c, buf, 7) < 7) return LastFailed(c) ? LastStatus(c) : IO_E_ENDOFDATA;
  c->screenFlags = buf[4];
  c->background = buf[5];
  c->globalCount = 1u << ((c->screenFlags & 7) + 1);
  bool global = (c->screenFlags & 0x80) != 0;
  // Some writers put spaces where zero bytes belong; a background of 0x20
  // with no global table (or a small one) gives them away.
  if (c->background == 0x20 && (!global || c->globalCount <= 32)) {
    c->spacesAsZero = 1;
    c->globalCount = 0;
    for (uint8_t& b : buf)
      if (b == 0x20) b = 0;
  }
  c->screenWidth = byteorder::U16(buf);
  c->screenHeight = byteorder::U16(buf + 2);
  c->screenFlags = buf[4];
  c->background = buf[5];
  c->aspect = buf[6];
  global = (c->screenFlags & 0x80) != 0;
  if (global) {
    c->globalTablePos = CurPos(c);
    c->globalCount = 1u << ((c->screenFlags & 7) + 1);
    if (!Skip(c, 3ull * c->globalCount)) return LastFailed(c) ? LastStatus(c) : IO_E_ENDOFDATA;
  }
  uint32_t walk = WalkBlocks(c);
  if (walk == FMT_E_OUTOFMEMORY) return walk;
  if (c->frames.count == 0 && walk == 0 && global) {
    GifFrame f = {};
    f.introducer = kImageSeparator;
    f.width = c->screenWidth;
    f.height = c->screenHeight;
    if (!AppendFrame(c, f)) return FMT_E_OUTOFMEMORY;
  }
  uint32_t w = 0, h = 0;
  for (uint64_t i = 0; i < c->frames.count; ++i) {
    const GifFrame& f = c->frames.items[i];
    if (uint32_t(f.left) + f.width > w) w = uint32_t(f.left) + f.width;
    if (uint32_t(f.top) + f.height > h) h = uint32_t(f.top) + f.height;
  }
  // A file cut short may have lost the images that reach furthest; its pages
  // keep at least the declared screen, so that the pages before the cut are
  // the size they have in the whole file.
  if (c->endedEarly && c->frames.count > 0) {
    if (w < c->screenWidth) w = c->screenWidth;
    if (h < c->screenHeight) h = c->screenHeight;
  }
  c->screenWidth = uint16_t(w);
  c->screenHeight = uint16_t(h);
  *outPageCount = uint32_t(c->frames.count);
  return c->frames.count > 0 ? 0 : walk;
}

uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info) {
  GifContext* c = NoteCall(Context(context), stream, nullptr);
  if (!c) return FMT_E_INVALIDARG;
  if (page >= c->frames.count) return FMT_E_BADPAGE;
  if (!info) return FMT_E_INVALIDARG;
  const GifFrame& f = c->frames.items[page];
  info->layout = LAYOUT_INDEXED8;
  // The size of the colour table that applies: the image's own, else the
  // global one (2 to the power of the table's bits plus one).
  const uint32_t bits = (f.flags & 0x80) ? (f.flags & 7) : (c->screenFlags & 7);
  FillBitmapHeader(&info->header, c->screenWidth, c->screenHeight,
                   LayoutBitsPerPixel(LAYOUT_INDEXED8), 1u << (bits + 1));
  info->frameDelay = f.delay * 10;
  if (f.hasTransparency) info->transparentColor = f.transparentIndex;
  PropertyList* props = info->props;
  if (props) {
    SetIntProperty(props, PROP_FMT, FMTID_GIF);
    SetIntProperty(props, PROP_ITYP, ITYPE_INDEXED1 + bits);
    SetIntProperty(props, PROP_BPP, bits + 1);
    SetIntProperty(props, PROP_COMP, kCompressionLzw);
    SetIntProperty(props, PROP_INRL, (f.flags >> 6) & 1);
    if (c->comment->GetLength() > 0)
      SetWideStringProperty(props, PROP_TX09, c->comment->GetText(), -1);
    if (c->hasLoop) SetIntProperty(props, PROP_LOOP, c->loopCount);
  }
  return 0;
}

namespace {

// Saves or restores a rectangle of a page: the picture under an image that
// restores to the previous picture after it is shown.
bool SaveRect(DFrameBuffer* fb, uint8_t* saved, const GifFrame& f) {
  for (uint32_t y = 0; y < f.height; ++y) {
    DBitsData lock = {};
    uint8_t* row = fb->LockRow(f.top + y, FB_ACCESS_READ, &lock, nullptr);
    if (!row) return false;
    std::memcpy(saved + size_t(y) * f.width, row + f.left, f.width);
    fb->UnlockRow(&lock);
  }
  return true;
}

void RestoreRect(DFrameBuffer* fb, const uint8_t* saved, const GifFrame& f) {
  for (uint32_t y = 0; y < f.height; ++y) {
    DBitsData lock = {};
    uint8_t* row = fb->LockRow(f.top + y, FB_ACCESS_WRITE, &lock, nullptr);
    if (!row) return;
    std::memcpy(row + f.left, saved + size_t(y) * f.width, f.width);
    fb->UnlockRow(&lock);
  }
}

// Gives page t a palette that shows both the picture carried over from the
// page before (indices into prev's palette, which keep their values) and
// the colours of the image drawn over it (m->own). Mostly the previous
// palette holds the image's colours at the same indices already, or has room
// for the ones it lacks; then every image index gets its page index here.
// Otherwise only the entries the carried-over picture still shows are kept
// (the pixels the image covers opaquely need none) and each image index
// takes an entry when it first occurs: one of the same colour, its own
// index when that entry is free, another free entry, or, with none left, the
// nearest colour in use. Returns whether the page needs the mapping at all.
bool MergePalette(const PageInfo& prev, PageInfo* t, const GifFrame& f, uint32_t w, uint32_t h,
                  PaletteMerge* m) {
  std::memcpy(t->palette, prev.palette, sizeof(t->palette));
  m->palette = t->palette;
  for (uint32_t j = 0; j < 256; ++j) m->map[j] = int16_t(j);
  const uint32_t ownCount = m->ownCount;
  const PaletteEntry* own = m->own;
  auto skipped = [&](uint32_t j) { return f.hasTransparency && j == f.transparentIndex; };

  uint32_t count = prev.header.biClrUsed < 256 ? prev.header.biClrUsed : 256;
  bool fits = true, mapped = false;
  for (uint32_t j = 0; j < ownCount; ++j) {
    if (skipped(j) || (j < count && SameColour(t->palette[j], own[j]))) continue;
    uint32_t e = 0;
    while (e < count && !SameColour(t->palette[e], own[j])) ++e;
    if (e == count) {
      if (count == 256) {
        fits = false;
        break;
      }
      t->palette[count++] = own[j];
    }
    m->map[j] = int16_t(e);
    if (e != j) mapped = true;
  }
  if (fits) {
    t->header.biClrUsed = count;
    return mapped;
  }

  std::memcpy(t->palette, prev.palette, sizeof(t->palette));
  for (uint32_t j = 0; j < 256; ++j) m->map[j] = j < ownCount ? int16_t(-1) : int16_t(j);
  const bool covers = !f.hasTransparency;
  for (uint32_t y = 0; y < h; ++y) {
    DBitsData lock = {};
    const uint8_t* row = t->frameBuffer->LockRow(y, FB_ACCESS_READ, &lock, nullptr);
    if (!row) {
      // Unknown pixels: keep every entry.
      for (bool& l : m->live) l = true;
      break;
    }
    const bool inRows = y >= f.top && y < uint32_t(f.top) + f.height;
    for (uint32_t x = 0; x < w; ++x)
      if (!(covers && inRows && x >= f.left && x < uint32_t(f.left) + f.width))
        m->live[row[x]] = true;
    t->frameBuffer->UnlockRow(&lock);
  }
  m->lazy = true;
  t->header.biClrUsed = m->Used();
  return true;
}

// The first page shows an index of its own where no image has drawn: the
// background (also wherever a later disposal clears back to it) or the first
// image's transparent index. When the colour table is shorter than that, the
// palette grows to hold the index, the new entries taking the global table's
// colours (black past it), so that the index names a colour the page has and
// later pages, which add colours past the palette's end, keep it.
void CoverIndex(PageInfo* t, uint32_t index, const GifContext* c) {
  for (uint32_t j = t->header.biClrUsed; j <= index && j < 256; ++j)
    t->palette[j] =
        c->globalPalette && j < c->globalCount ? c->globalPalette[j] : PaletteEntry{0, 0, 0, 0};
  if (index >= t->header.biClrUsed) t->header.biClrUsed = index + 1;
}

// Decodes pages 0..n-1; the caller releases the global palette and finishes
// the progress. A frame whose data the end of the file cuts short keeps the
// pixels decoded before the cut over the picture it is drawn on, and the
// result is FMT_W_TRUNCATED, as it is for a file that ends before its
// trailer.
uint32_t ReadFramesInto(GifContext* c, uint32_t n, PageInfo** targets, uint8_t** saved) {
  bool cut = false;
  bool approximated = false;
  for (uint32_t i = 0; i < n; ++i) {
    PageInfo* t = targets[i];
    GifFrame& f = c->frames.items[i];
    DFrameBuffer* fb = t->frameBuffer;
    if (f.dataPos == 0) {
      FillRect(fb, 0, 0, c->screenWidth, c->screenHeight, c->background);
      if (c->globalPalette) {
        std::memcpy(t->palette, c->globalPalette, c->globalCount * sizeof(PaletteEntry));
        t->header.biClrUsed = c->globalCount;
        CoverIndex(t, c->background, c);
      }
      if (c->progress) c->progress->Tick(1);
      t->readMark = 0xFFFFFFFFu;
      continue;
    }
    int64_t r = c->stream->Seek(SEEK_FROM_START, int64_t(f.dataPos));
    c->lastResult = uint64_t(r);
    if (IoFailed(r)) return IoStatus(r);
    if (IoCount(r) != f.dataPos) return FMT_E_CORRUPT;
    f.hasLocalTable = (f.flags & 0x80) ? 1 : 0;
    // The image's own colour table: the page's palette for the first page,
    // merged with the carried-over picture's colours for the others.
    PaletteMerge merge;
    PaletteEntry* own = merge.own;
    if (f.hasLocalTable) {
      f.colourCount = 1u << ((f.flags & 7) + 1);
      uint8_t rgb[768];
      if (ReadBytes(c, rgb, 3 * f.colourCount) < 3 * f.colourCount)
        return LastFailed(c) ? LastStatus(c) : IO_E_ENDOFDATA;
      ColourTable(rgb, f.colourCount, own);
    } else if (c->globalPalette) {
      f.colourCount = c->globalCount;
      std::memcpy(own, c->globalPalette, c->globalCount * sizeof(PaletteEntry));
    } else {
      f.colourCount = 1u << ((c->screenFlags & 7) + 1);
      GreyRamp(own, f.colourCount);
    }
    merge.ownCount = f.colourCount < 256 ? f.colourCount : 256;
    if (i == 0) {
      std::memcpy(t->palette, own, f.colourCount * sizeof(PaletteEntry));
      t->header.biClrUsed = f.colourCount;
      CoverIndex(t, c->background, c);
      if (f.hasTransparency) CoverIndex(t, f.transparentIndex, c);
    }
    // OpenRead saw the code size byte; a stream that ends before it now
    // holds no pixels of this image.
    uint8_t codeBits = 0;
    bool haveData = ReadByte(c, &codeBits);
    if (!haveData) {
      if (!LastFailed(c) || LastStatus(c) != IO_E_ENDOFDATA)
        return LastFailed(c) ? LastStatus(c) : IO_E_ENDOFDATA;
      cut = true;
    }

    // The picture this image is drawn over. The first image is drawn over
    // its transparent index, or the background when it has none. When it
    // covers the page it is drawn over nothing: what it leaves undrawn is
    // filled afterwards. Its transparent pixels then need no test: they
    // leave the index the page shows there anyway.
    const uint32_t w = c->screenWidth, h = c->screenHeight;
    const uint8_t under = f.hasTransparency ? f.transparentIndex : c->background;
    bool drawnOverNothing = false;
    bool mapped = false;
    if (i == 0) {
      if (f.width != w || f.height != h)
        FillRect(fb, 0, 0, w, h, under);
      else
        drawnOverNothing = true;
    } else {
      CopyRect(fb, targets[i - 1]->frameBuffer, 0, 0, w, h);
      const GifFrame& p = c->frames.items[i - 1];
      if (p.disposal == kDisposeToBackground || (p.disposal == kDisposeToPrevious && i == 1))
        FillRect(fb, p.left, p.top, p.width, p.height, c->background);
      else if (p.disposal == kDisposeToPrevious)
        RestoreRect(fb, *saved, p);
      mapped = MergePalette(*targets[i - 1], t, f, w, h, &merge);
    }
    // An image that restores the previous picture after it is shown keeps
    // that picture's rectangle: the page before may not hold it, when the
    // image before that one was disposed of itself.
    if (f.disposal == kDisposeToPrevious && i > 0 && i + 1 < n) {
      uint8_t* p = static_cast<uint8_t*>(MKreallocI(*saved, size_t(f.width) * f.height + 1, 0));
      if (!p) return FMT_E_OUTOFMEMORY;
      *saved = p;
      if (!SaveRect(fb, p, f)) return FB_E_BADROW;
    }

    // Images without pixels, and code sizes whose clear code lies beyond the
    // tables, leave the composed picture as it is.
    if (haveData && f.width > 0 && f.height > 0 && codeBits <= kMaxMinCodeSize) {
      int32_t s;
      bool ended;
      {
        GifImageReader reader;
        reader.stream = c->stream;
        reader.width = f.width;
        reader.height = f.height;
        reader.interlaced = (f.flags >> 6) & 1;
        reader.spacesAsZero = c->spacesAsZero;
        reader.frameBuffer = fb;
        reader.progress = c->progress;
        reader.left = f.left;
        reader.top = f.top;
        reader.hasTransparency = i > 0 && f.hasTransparency;
        reader.transparentIndex = f.transparentIndex;
        reader.merge = mapped ? &merge : nullptr;
        int32_t lockStatus = 0;
        uint8_t* row = fb->LockRow(f.top, FB_ACCESS_READWRITE, &reader.rowRecord, &lockStatus);
        if (!row) return lockStatus ? uint32_t(lockStatus) : FB_E_BADROW;
        reader.rowLocked = true;
        reader.writePtr = row + f.left;
        reader.column = f.left;
        s = reader.Decode(f.width, codeBits);
        // The end of the file inside the data is a cut; any other failing
        // read is the stream's error.
        ended =
            reader.inputCut && (reader.status == 0 || uint32_t(reader.status) == IO_E_ENDOFDATA);
        if (s < 0 && !(ended && s == reader.status)) return uint32_t(s);
        if (reader.inputCut && !ended) return uint32_t(reader.status);
        if (drawnOverNothing) reader.FillRest(under);
      }
      if (ended) cut = true;
    } else if (drawnOverNothing) {
      FillRect(fb, 0, 0, w, h, under);
    }
    if (merge.lazy) {
      t->header.biClrUsed = merge.Used();
      if (!merge.exact) approximated = true;
    }
    t->readMark = 0xFFFFFFFFu;
  }
  if (cut || (c->endedEarly && n == c->frames.count)) return FMT_W_TRUNCATED;
  return approximated ? uint32_t(FMT_W_TOOLARGE) : 0u;
}

uint32_t ReadFrames(GifContext* c, uint32_t n, PageInfo** targets) {
  uint8_t* saved = nullptr;
  uint32_t s = ReadFramesInto(c, n, targets, &saved);
  MKfree(saved);
  return s;
}

}  // namespace

uint32_t ReadPages(void* context, uint32_t count, DSIO* stream, PageInfo** targets, void*,
                   DCallback* progress) {
  GifContext* c = NoteCall(Context(context), stream, progress);
  if (!c) return FMT_E_INVALIDARG;
  uint32_t n = count < c->frames.count ? count : uint32_t(c->frames.count);
  if (n > 0 && !targets) return FMT_E_INVALIDARG;
  for (uint32_t i = 0; i < n; ++i)
    if (!targets[i] || !targets[i]->frameBuffer) return FMT_E_INVALIDARG;
  // The global colour table, at most 256 entries, lives for this call only.
  PaletteEntry globalPalette[256];
  if (c->globalTablePos != 0) {
    int64_t r = stream->Seek(SEEK_FROM_START, int64_t(c->globalTablePos));
    c->lastResult = uint64_t(r);
    if (IoFailed(r)) return IoStatus(r);
    if (IoCount(r) != c->globalTablePos) return FMT_E_CORRUPT;
    if (c->globalCount > 256) return FMT_E_CORRUPT;
    uint8_t rgb[768];
    if (ReadBytes(c, rgb, 3 * c->globalCount) < 3 * c->globalCount)
      return LastFailed(c) ? LastStatus(c) : IO_E_ENDOFDATA;
    ColourTable(rgb, c->globalCount, globalPalette);
    c->globalPalette = globalPalette;
  }
  uint32_t heights = 0, widths = 0;
  for (uint32_t i = 0; i < n; ++i) {
    heights += c->frames.items[i].height;
    widths += c->frames.items[i].width;
  }
  if (progress) progress->Start(heights, widths, heights);
  uint32_t s = ReadFrames(c, n, targets);
  c->globalPalette = nullptr;
  if (progress) progress->Finish();
  return s;
}

}  // namespace gif
