/*
 * Holds page images in a handful of pixel layouts, edits them in place, and converts a page row by
 * row into the layout a writer asks for. PixelStore owns the bytes and Raster adds the geometry
 * and palette; flips, gamma and orientation work directly on a Raster. RowConverter must be
 * started before it gives rows: Start settles the palette and picks one of four ways to produce a
 * row (copy, value lookup, pixel conversion, nearest-colour mapping), then NextRow or Fill carries
 * it out. Conversions without a shortcut pass through one shared row buffer of 32-bit BGRA.
 */
#include "rsformats/hostkit/raster.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "pixels.h"
#include "platform/byteorder.h"
#include "rsformats/hostkit/quantize.h"

namespace rskit {

uint32_t LayoutBits(uint32_t layout) { return LayoutBitsPerPixel(layout); }

const char* LayoutName(uint32_t layout) {
  static const char* const kNames[] = {"LAYOUT_?",     "LAYOUT_MONO1",       "LAYOUT_INDEXED8",
                                       "LAYOUT_GRAY8", "LAYOUT_GRAYALPHA16", "LAYOUT_BGR24",
                                       "LAYOUT_BGRA32"};
  // The layout code is the index itself, so the table must stay in the numeric order of the layout
  // constants; a code of 7 or more gets the placeholder at index 0.
  return layout < 7 ? kNames[layout] : kNames[0];
}

bool LayoutHasAlpha(uint32_t layout) {
  return layout == LAYOUT_GRAYALPHA16 || layout == LAYOUT_BGRA32;
}
bool LayoutIsGray(uint32_t layout) {
  return layout == LAYOUT_GRAY8 || layout == LAYOUT_GRAYALPHA16;
}

// Takes the block over instead of copying it. The source is left empty so that the block has one
// owner and is not released twice, and the self-assignment test keeps Release from dropping the
// very block that is to be kept.
PixelStore& PixelStore::operator=(PixelStore&& o) noexcept {
  if (this != &o) {
    Release();
    data_ = o.data_;
    size_ = o.size_;
    mapped_ = o.mapped_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.mapped_ = 0;
  }
  return *this;
}

// mapped_ records how the block was obtained: zero means calloc, anything else is the length of a
// mapping. All three fields are reset, so a second call only frees a null pointer.
void PixelStore::Release() {
  if (mapped_) {
#ifdef _WIN32
    // MEM_RELEASE requires a size of 0 and gives back the whole reservation; munmap, in contrast,
    // needs the exact mapped length.
    VirtualFree(data_, 0, MEM_RELEASE);
#else
    ::munmap(data_, mapped_);
#endif
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

// Returns n zero-filled bytes, or null when there is no memory. *mapped tells the caller how the
// block must be given back and has to be stored beside the pointer.
uint8_t* PixelStore::Obtain(size_t n, size_t* mapped) {
  *mapped = 0;
  const size_t kHuge = size_t(2) << 20;
  // Below 8 MiB the heap serves. A request for zero bytes still asks for one, so that null can
  // only mean failure.
  if (n < 4 * kHuge) return static_cast<uint8_t*>(std::calloc(n ? n : 1, 1));
  // A mapping of its own, aligned to 2 MiB so that it can be backed by huge
  // pages: the slack before and after the aligned block is unmapped again.
  if (n > SIZE_MAX - 2 * kHuge) return nullptr;
  // Rounds up to whole 2 MiB units: 9 MiB becomes 10 MiB. The mask works because kHuge is a power
  // of two.
  const size_t size = (n + kHuge - 1) & ~(kHuge - 1);
#ifdef _WIN32
  // Windows gives zero-filled pages on first touch too; the block is
  // released whole.
  void* block = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!block) return nullptr;
  *mapped = size;
  return static_cast<uint8_t*>(block);
#else
  void* p =
      ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not null, so it has to be translated for the
  // callers.
  if (p == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(p);
  // The mapping is 2 MiB longer than needed, so an aligned start with size bytes behind it always
  // fits. If the mapping starts 1 MiB past a boundary, 1 MiB is cut off in front and the other 1
  // MiB behind, leaving exactly size bytes for Release to unmap.
  uintptr_t aligned = (start + kHuge - 1) & ~uintptr_t(kHuge - 1);
  if (aligned > start) ::munmap(p, aligned - start);
  if (aligned + size < start + size + kHuge)
    ::munmap(reinterpret_cast<void*>(aligned + size), start + size + kHuge - (aligned + size));
  (void)::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  *mapped = size;
  return reinterpret_cast<uint8_t*>(aligned);
#endif
}

// The new block is obtained before the old one is released: if memory runs out, bad_alloc leaves
// the store as it was. The old contents are not carried over; the new bytes are all zero.
void PixelStore::Allocate(size_t n) {
  size_t mapped = 0;
  uint8_t* p = Obtain(n, &mapped);
  if (!p) throw std::bad_alloc();
  Release();
  data_ = p;
  size_ = n;
  mapped_ = mapped;
}

// The copy is complete before the old block goes, so a failed allocation changes nothing and
// copying a store onto itself still reads valid data.
void PixelStore::CopyFrom(const PixelStore& o) {
  if (o.size_ == 0) {
    Clear();
    return;
  }
  size_t mapped = 0;
  uint8_t* p = Obtain(o.size_, &mapped);
  if (!p) throw std::bad_alloc();
  std::memcpy(p, o.data_, o.size_);
  Release();
  data_ = p;
  size_ = o.size_;
  mapped_ = mapped;
}

// Returns false for an unknown layout, an empty side or a page that is too big, all before any
// field changes. Lack of memory is not a false result but a std::bad_alloc from Allocate. Pixels
// start out zero; palette and colors are left for the caller to fill.
bool Raster::Create(uint32_t layoutCode, uint32_t w, uint32_t h) {
  uint32_t bpp = LayoutBitsPerPixel(layoutCode);
  if (!bpp || !w || !h) return false;
  uint64_t rowBits = uint64_t(w) * bpp;
  // Rows are padded to a multiple of four bytes: 10 pixels of 24 bits are 240 bits, which take 8
  // words or 32 bytes.
  uint64_t rowBytes = ((rowBits + 31) / 32) * 4;
  // Caps the page at 2^40 bytes. Dividing the cap by h, rather than multiplying rowBytes by h,
  // keeps the test itself from overflowing.
  if (rowBytes > (uint64_t(1) << 40) / h) return false;
  layout = layoutCode;
  width = w;
  height = h;
  stride = size_t(rowBytes);
  bits.Allocate(stride * h);
  return true;
}

// A gamma that is zero, negative, infinite or not a number yields the identity table, so applying
// it changes nothing.
void GammaTable(double gamma, uint8_t table[256]) {
  bool usable = std::isfinite(gamma) && gamma > 0;
  for (int i = 0; i < 256; ++i) {
    if (!usable) {
      table[i] = uint8_t(i);
      continue;
    }
    // The exponent is 1/gamma, so values above 1 brighten the midtones: with gamma 2, input 64
    // becomes 255 * sqrt(64/255) = 127.75, stored as 128. 0 and 255 map to themselves.
    double v = 255.0 * std::pow(i / 255.0, 1.0 / gamma);
    table[i] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
  }
}

void FlipRows(Raster& r) {
  std::vector<uint8_t> tmp(r.stride);
  // The height test avoids 0 - 1 wrapping round to a huge row number. With an odd height the two
  // indices meet at the middle row, which stays where it is.
  for (uint32_t top = 0, bottom = r.height ? r.height - 1 : 0; top < bottom; ++top, --bottom) {
    std::memcpy(tmp.data(), r.Row(top), r.stride);
    std::memcpy(r.Row(top), r.Row(bottom), r.stride);
    std::memcpy(r.Row(bottom), tmp.data(), r.stride);
  }
}

void MirrorRows(Raster& r) {
  uint32_t bpp = LayoutBitsPerPixel(r.layout);
  for (uint32_t y = 0; y < r.height; ++y) {
    uint8_t* row = r.Row(y);
    if (bpp == 1) {
      // The leftmost pixel is the highest bit of a byte. In a row 10 wide, pixel 0 (mask 0x80 of
      // byte 0) trades places with pixel 9 (mask 0x40 of byte 1), and the padding bits after pixel
      // 9 are not touched.
      auto get = [row](uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; };
      auto put = [row](uint32_t x, int v) {
        uint8_t m = uint8_t(0x80 >> (x & 7));
        row[x >> 3] = v ? (row[x >> 3] | m) : (row[x >> 3] & ~m);
      };
      for (uint32_t a = 0, b = r.width - 1; a < b; ++a, --b) {
        // Both bits are read before either is written, since the first put destroys the old value
        // of pixel a.
        int va = get(a), vb = get(b);
        put(a, vb);
        put(b, va);
      }
      continue;
    }
    uint32_t n = bpp / 8;
    // Whole pixels are exchanged byte k for byte k, so the channel order within a pixel is kept.
    for (uint32_t a = 0, b = r.width - 1; a < b; ++a, --b)
      for (uint32_t k = 0; k < n; ++k) std::swap(row[a * n + k], row[b * n + k]);
  }
}

// For palette layouts only the palette entries change and the indices stay valid. Grey layouts
// have no red or blue and are left alone.
void SwapRedBlue(Raster& r) {
  if (r.layout == LAYOUT_BGR24 || r.layout == LAYOUT_BGRA32) {
    for (uint32_t y = 0; y < r.height; ++y) {
      uint8_t* row = r.Row(y);
      if (r.layout == LAYOUT_BGR24)
        SwapRedBlue24(row, row, r.width);
      else
        SwapRedBlue32(row, row, r.width);
    }
  } else if (r.layout == LAYOUT_INDEXED8 || r.layout == LAYOUT_MONO1) {
    for (auto& p : r.palette) std::swap(p.blue, p.red);
  }
}

// Palette layouts are corrected through their palette, the others byte by byte in the pixels.
void ApplyGamma(Raster& r, double gamma) {
  uint8_t t[256];
  GammaTable(gamma, t);
  switch (r.layout) {
    case LAYOUT_MONO1:
    case LAYOUT_INDEXED8:
      for (auto& p : r.palette) {
        p.blue = t[p.blue];
        p.green = t[p.green];
        p.red = t[p.red];
      }
      break;
    case LAYOUT_GRAY8:
    case LAYOUT_GRAYALPHA16:
    case LAYOUT_BGR24:
    case LAYOUT_BGRA32: {
      uint32_t n = LayoutBitsPerPixel(r.layout) / 8;
      // The number of leading bytes in a pixel that hold colour. Alpha comes last and must not go
      // through the table: grey with alpha changes 1 byte of 2, BGRA 3 of 4.
      uint32_t colourBytes = r.layout == LAYOUT_GRAYALPHA16 ? 1 : r.layout == LAYOUT_BGRA32 ? 3 : n;
      for (uint32_t y = 0; y < r.height; ++y) {
        uint8_t* row = r.Row(y);
        for (uint32_t x = 0; x < r.width; ++x)
          for (uint32_t k = 0; k < colourBytes; ++k) row[x * n + k] = t[row[x * n + k]];
      }
      break;
    }
  }
}

// Codes 1 to 4 keep the page's shape and are done in place; 5 to 8 exchange width and height and
// need a second raster. On false the page is unchanged.
bool Orient(Raster& r, uint32_t orientation) {
  switch (orientation) {
    case 1:
      return true;
    case 2:
      MirrorRows(r);
      return true;
    case 3:
      FlipRows(r);
      MirrorRows(r);
      return true;
    case 4:
      FlipRows(r);
      return true;
    case 5:
    case 6:
    case 7:
    case 8:
      break;
    default:
      return false;
  }
  const uint32_t bits = LayoutBitsPerPixel(r.layout);
  // The turning loop below copies whole bytes per pixel, so 1-bit pages are refused for codes 5 to
  // 8, although codes 1 to 4 accept them.
  if (bits < 8 || bits % 8 != 0 || r.width == 0 || r.height == 0) return false;
  const size_t n = bits / 8;
  Raster out;
  if (!out.Create(r.layout, r.height, r.width)) return false;
  // Create sets up only geometry and pixels, so palette and colour count have to be carried over
  // or indexed pages would lose their colours.
  std::memcpy(out.palette, r.palette, sizeof out.palette);
  out.colors = r.colors;
  const uint32_t w = r.width, h = r.height;
  // Output pixel (x, y) comes from source pixel (sx, sy).
  for (uint32_t y = 0; y < out.height; ++y) {
    uint8_t* dst = out.Row(y);
    for (uint32_t x = 0; x < out.width; ++x) {
      // Example for code 6 with a source 3 wide and 2 high: the output is 2 wide and 3 high, and
      // its pixel (0, 0) comes from source (0, 1), the bottom left corner, as a clockwise turn
      // requires.
      uint32_t sx, sy;
      switch (orientation) {
        case 5:  // transpose
          sx = y, sy = x;
          break;
        case 6:  // rotate 90 clockwise
          sx = y, sy = h - 1 - x;
          break;
        case 7:  // transverse
          sx = w - 1 - y, sy = h - 1 - x;
          break;
        default:  // 8: rotate 90 anticlockwise
          sx = w - 1 - y, sy = x;
          break;
      }
      std::memcpy(dst + size_t(x) * n, r.Row(sy) + size_t(sx) * n, n);
    }
  }
  r = std::move(out);
  return true;
}

void ApplyReadOps(Raster& r, const ImageOpList& ops, bool applyGamma,
                  std::vector<std::string>* applied, bool transform) {
  // Without transform the operations run on this throwaway raster: the page keeps its pixels,
  // while the list of applied operations is gathered just the same.
  Raster untouched;
  Raster& target = transform ? r : untouched;
  // Operations run in list order, each on the result of the one before, so two equal flips cancel
  // out yet both are recorded.
  for (uint64_t i = 0; i < ops.count; ++i) {
    const ImageOp& op = ops.items[i];
    switch (op.code) {
      case IMGOP_FLIP:
        FlipRows(target);
        if (applied) applied->push_back("flip");
        break;
      case IMGOP_MIRROR:
        MirrorRows(target);
        if (applied) applied->push_back("mirror");
        break;
      case IMGOP_ROTATE180:
        FlipRows(target);
        MirrorRows(target);
        if (applied) applied->push_back("rotate180");
        break;
      case IMGOP_SWAPRB:
        SwapRedBlue(target);
        if (applied) applied->push_back("swaprb");
        break;
      case IMGOP_GAMMA: {
        char text[64];
        if (!applyGamma) {
          std::snprintf(text, sizeof text, "gamma %.6g not applied", op.value.d);
        } else {
          ApplyGamma(target, op.value.d);
          std::snprintf(text, sizeof text, "gamma %.6g applied", op.value.d);
        }
        if (applied) applied->push_back(text);
        break;
      }
      default:
        // Palette and dither requests only concern writing.
        break;
    }
  }
}

// Writes exactly width * 4 bytes to o. Layouts without alpha come out opaque (255); the two with
// alpha pass it through uncomposited.
void RowToBgra(const Raster& r, uint32_t y, uint8_t* o) {
  const uint8_t* row = r.Row(y);
  const uint32_t w = r.width;
  switch (r.layout) {
    case LAYOUT_MONO1:
      for (uint32_t x = 0; x < w; ++x, o += 4) {
        const PaletteEntry& p = r.palette[(row[x >> 3] >> (7 - (x & 7))) & 1];
        o[0] = p.blue, o[1] = p.green, o[2] = p.red, o[3] = 255;
      }
      break;
    case LAYOUT_INDEXED8:
      for (uint32_t x = 0; x < w; ++x, o += 4) {
        const PaletteEntry& p = r.palette[row[x]];
        o[0] = p.blue, o[1] = p.green, o[2] = p.red, o[3] = 255;
      }
      break;
    case LAYOUT_GRAY8:
      for (uint32_t x = 0; x < w; ++x, o += 4) o[0] = o[1] = o[2] = row[x], o[3] = 255;
      break;
    case LAYOUT_GRAYALPHA16:
      for (uint32_t x = 0; x < w; ++x, o += 4)
        o[0] = o[1] = o[2] = row[x * 2], o[3] = row[x * 2 + 1];
      break;
    case LAYOUT_BGR24:
      for (uint32_t x = 0; x < w; ++x, o += 4)
        o[0] = row[x * 3], o[1] = row[x * 3 + 1], o[2] = row[x * 3 + 2], o[3] = 255;
      break;
    case LAYOUT_BGRA32:
      std::memcpy(o, row, size_t(w) * 4);
      break;
  }
}

std::vector<uint8_t> ToBgra(const Raster& r) {
  std::vector<uint8_t> out(size_t(r.width) * r.height * 4);
  // Output rows are packed at width * 4 bytes, without the padding the raster's own rows may have.
  for (uint32_t y = 0; y < r.height; ++y) RowToBgra(r, y, out.data() + size_t(y) * r.width * 4);
  return out;
}

WriteRequest ReadWriteOps(const PageInfo& info, const ImageOpList& ops) {
  WriteRequest req;
  req.layout = info.layout;
  req.colors = info.header.biClrUsed;
  req.palette = info.palette;
  // For palette and dither the last request in the list wins. A swap request only ever sets its
  // flag, so two of them do not cancel, unlike in ApplyReadOps.
  for (uint64_t i = 0; i < ops.count; ++i) {
    const ImageOp& op = ops.items[i];
    if (op.code == IMGOP_PALETTE) req.paletteMode = op.value.u ? 1 : 0;
    if (op.code == IMGOP_DITHER) req.dither = op.value.u != 0;
    if (op.code == IMGOP_SWAPRB) req.swapRedBlue = true;
  }
  return req;
}

bool ConvertForWrite(const Raster& src, const WriteRequest& req, Raster* out,
                     std::vector<std::string>* notes) {
  RowConverter c;
  return c.Start(src, req, notes) && c.Fill(out);
}

bool PaddingIsClear(const Raster& r) {
  const size_t used = r.PixelBytes();
  const uint32_t tailBits = r.layout == LAYOUT_MONO1 ? r.width % 8 : 0;
  // The unused low bits of a 1-bit row's last byte: a width of 10 leaves 2 pixels in that byte, so
  // the mask is 0xFF >> 2 = 0x3F.
  const uint8_t tailMask = tailBits ? uint8_t(0xFF >> tailBits) : 0;
  for (uint32_t y = 0; y < r.height; ++y) {
    const uint8_t* row = r.Row(y);
    if (tailMask && (row[used - 1] & tailMask)) return false;
    for (size_t i = used; i < r.stride; ++i)
      if (row[i]) return false;
  }
  return true;
}

RowConverter::RowConverter() = default;
// The converter owns mapper_, which Start allocates only when rows need nearest-colour mapping.
RowConverter::~RowConverter() { delete mapper_; }

namespace {

// The value of pixel x of a row of a layout of at most 256 levels.
inline uint32_t LevelAt(uint32_t layout, const uint8_t* row, uint32_t x) {
  return layout == LAYOUT_MONO1 ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
}

// Layouts whose pixels are one of at most 256 values with a fixed colour
// each and no alpha: a page of them maps to a palette value by value.
bool FewLevels(uint32_t layout) {
  return layout == LAYOUT_MONO1 || layout == LAYOUT_INDEXED8 || layout == LAYOUT_GRAY8;
}

// The colour of value v of such a layout.
PaletteEntry LevelColour(const Raster& r, uint32_t v) {
  if (r.layout == LAYOUT_GRAY8) return {uint8_t(v), uint8_t(v), uint8_t(v), 0};
  return r.palette[v & 0xFF];
}

// Which values of such a layout occur in the page.
void LevelsUsed(const Raster& r, bool used[256]) {
  std::fill(used, used + 256, false);
  if (r.layout == LAYOUT_MONO1) {
    const size_t full = r.width / 8;
    const uint32_t tail = r.width % 8;
    // any gathers the OR and all the AND of every byte: value 1 occurs if any is not zero, value 0
    // occurs if some bit was clear and all is no longer 0xFF.
    uint8_t any = 0, all = 0xFF;
    for (uint32_t y = 0; y < r.height; ++y) {
      const uint8_t* row = r.Row(y);
      for (size_t i = 0; i < full; ++i) any |= row[i], all &= row[i];
      if (tail) {
        // Only the tail's top bits are pixels. For 2 leftover pixels keep is 0xC0; padding is
        // forced to 0 for the OR and to 1 for the AND so that it counts as neither value.
        uint8_t keep = uint8_t(0xFF << (8 - tail));
        any |= row[full] & keep;
        all &= row[full] | uint8_t(~keep);
      }
      if (any && all != 0xFF) break;
    }
    used[1] = any != 0;
    used[0] = all != 0xFF;
    return;
  }
  // A set of 256 bits in four words: value 200 is bit 8 of seen[3], since 200 >> 6 is 3 and 200 &
  // 63 is 8.
  uint64_t seen[4] = {0, 0, 0, 0};
  for (uint32_t y = 0; y < r.height; ++y) {
    const uint8_t* row = r.Row(y);
    for (uint32_t x = 0; x < r.width; ++x) seen[row[x] >> 6] |= uint64_t(1) << (row[x] & 63);
  }
  for (uint32_t v = 0; v < 256; ++v) used[v] = (seen[v >> 6] >> (v & 63)) & 1;
}

inline uint32_t KeyOf(uint8_t b, uint8_t g, uint8_t r) {
  return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
}

}  // namespace

// Leaves row y in colour_, replacing the row held there before. Compositing has to come before
// luma, so that the grey is taken from the colour as seen over white.
void RowConverter::ToColour(uint32_t y) {
  uint8_t* px = colour_.data();
  RowToBgra(*src_, y, px);
  if (composite_) {
    for (size_t i = 0, n = size_t(width_) * 4; i < n; i += 4) {
      for (int k = 0; k < 3; ++k) px[i + k] = OverWhite(px[i + k], px[i + 3]);
      px[i + 3] = 255;
    }
  }
  if (luma_) {
    for (size_t i = 0, n = size_t(width_) * 4; i < n; i += 4)
      px[i] = px[i + 1] = px[i + 2] = Luma(px[i + 2], px[i + 1], px[i]);
  }
}

// Maps the page value by value when every value it uses has its colour
// (its luma grey with luma) exactly in pal: each pixel is then its own
// nearest entry, with no error to diffuse, which is what the mapping of
// colours would give.
bool RowConverter::TryLookup(const PaletteEntry* pal, uint32_t count, bool luma) {
  const Raster& src = *src_;
  if (!FewLevels(src.layout)) return false;
  bool used[256];
  LevelsUsed(src, used);
  for (uint32_t v = 0; v < 256; ++v) {
    // Values that do not occur need no match in the palette, and their lookup_ entries are not
    // set.
    if (!used[v]) continue;
    PaletteEntry c = LevelColour(src, v);
    if (luma) c.blue = c.green = c.red = Luma(c.red, c.green, c.blue);
    // count serves as "not found". The search stops at the first match, so duplicate palette
    // entries resolve to the lowest index.
    uint32_t found = count;
    for (uint32_t i = 0; i < count && found == count; ++i)
      if (pal[i].blue == c.blue && pal[i].green == c.green && pal[i].red == c.red) found = i;
    if (found == count) return false;
    lookup_[v] = uint8_t(found);
  }
  // When the layout stays the same and every used value maps to its own index, rows can be copied
  // as they are. A 1-bit page whose two colours sit the other way round in pal gets 0 -> 1 and 1
  // -> 0 and needs the lookup.
  bool identity = src.layout == layout_;
  for (uint32_t v = 0; v < 256 && identity; ++v) identity = !used[v] || lookup_[v] == v;
  kind_ = identity ? kCopy : kLookup;
  return true;
}

bool RowConverter::Start(const Raster& src, const WriteRequest& req,
                         std::vector<std::string>* notes) {
  const uint32_t bpp = LayoutBitsPerPixel(req.layout);
  if (!bpp || !src.width || !src.height) return false;
  const uint64_t rowBits = uint64_t(src.width) * bpp;
  // The same size limit as in Raster::Create, tested here because rows can also be fetched through
  // NextRow without a Raster being created.
  if (((rowBits + 31) / 32) * 4 > (uint64_t(1) << 40) / src.height) return false;
  // Only the address is kept: src must outlive the converter and stay unchanged until the last row
  // is taken.
  src_ = &src;
  layout_ = req.layout;
  width_ = src.width;
  height_ = src.height;
  next_ = 0;
  // Bytes that carry pixels, without the padding to four: a 1-bit row 10 wide has 2. NextRow's
  // output is sized by this.
  rowBytes_ = size_t((rowBits + 7) / 8);
  std::memset(palette_, 0, sizeof palette_);
  colors_ = 0;
  auto note = [notes](const std::string& s) {
    if (notes) notes->push_back(s);
  };
  const bool srcAlpha = LayoutHasAlpha(src.layout);
  const bool dstAlpha = LayoutHasAlpha(req.layout);
  composite_ = srcAlpha && !dstAlpha;
  if (composite_) note("alpha composited over white");
  // The row buffer and composite_ must be set by now, because choosing a palette below already
  // runs ToColour through CountColours.
  colour_.assign(size_t(width_) * 4, 0);
  const bool srcGray = LayoutIsGray(src.layout);

  switch (req.layout) {
    case LAYOUT_BGRA32:
    case LAYOUT_BGR24:
      swap_ = req.swapRedBlue;
      kind_ = src.layout == req.layout && !swap_ ? kCopy : kPixels;
      break;
    case LAYOUT_GRAYALPHA16:
    case LAYOUT_GRAY8: {
      if (!srcGray) note("colour to grey (Rec. 601 luma)");
      // A grey page with fewer than 256 colours carries a grey ramp whose
      // indices the writer stores: map to the nearest ramp entry.
      bool ramp = req.layout == LAYOUT_GRAY8 && req.colors >= 1 && req.colors < 256;
      if (ramp) {
        std::memcpy(palette_, req.palette, sizeof(PaletteEntry) * req.colors);
        colors_ = req.colors;
        note("mapped to a " + std::to_string(req.colors) + "-level grey ramp" +
             (req.dither ? " with dithering" : ""));
        // TryLookup sets kind_ itself when it succeeds. Otherwise luma_ makes ToColour deliver
        // grey, so that the nearest ramp entry is sought for the grey value and not for the
        // colour.
        if (!TryLookup(palette_, colors_, true)) {
          luma_ = true;
          kind_ = kMap;
          mapper_ = new RowMapper(palette_, colors_, width_, req.dither);
        }
        break;
      }
      for (uint32_t i = 0; i < 256; ++i) palette_[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
      colors_ = 256;
      kind_ = src.layout == req.layout ? kCopy : kPixels;
      break;
    }
    case LAYOUT_MONO1:
    case LAYOUT_INDEXED8: {
      uint32_t maxColors = req.layout == LAYOUT_MONO1 ? 2 : 256;
      // A colour count of zero or above the layout's maximum falls back to the maximum: 5 colours
      // for a 1-bit page become 2, while 16 for an 8-bit page stay 16.
      uint32_t n = req.colors >= 1 && req.colors <= maxColors ? req.colors : maxColors;
      PaletteEntry pal[256] = {};
      uint32_t used = n;
      if (req.paletteMode == 0) {
        std::memcpy(pal, req.palette, sizeof(PaletteEntry) * n);
        note("mapped to the writer's " + std::to_string(n) + "-colour palette");
      } else {
        std::vector<PaletteEntry> chosen = ChoosePaletteFromCounts(CountColours(), n);
        used = uint32_t(chosen.size());
        std::copy(chosen.begin(), chosen.end(), pal);
        note("palette of " + std::to_string(used) + " colours chosen (median cut, k-means)");
      }
      if (req.dither) note("Floyd-Steinberg dithering");
      std::memcpy(palette_, pal, sizeof pal);
      // The count reported is the one asked for, even if fewer colours were chosen. The entries in
      // between are zero, and no pixel refers to them because lookup and mapper are given only the
      // first used entries.
      colors_ = n;
      if (!TryLookup(pal, used, false)) {
        kind_ = kMap;
        mapper_ = new RowMapper(pal, used, width_, req.dither);
      }
      break;
    }
    default:
      return false;
  }
  if (req.swapRedBlue && (req.layout == LAYOUT_BGR24 || req.layout == LAYOUT_BGRA32))
    note("red and blue swapped");
  if (kind_ == kMap || kind_ == kLookup) indices_.assign(width_, 0);
  return true;
}

// Looks at every step-th pixel in reading order, which bounds the work on big pages. Colours are
// counted as ToColour gives them, so alpha is already composited when the target has none.
std::vector<ColourCount> RowConverter::CountColours() {
  const Raster& src = *src_;
  const size_t pixels = size_t(width_) * height_;
  const size_t step = PaletteSampleStep(pixels);
  ColourCounter counter;
  uint32_t x = 0, y = 0;
  if (FewLevels(src.layout)) {
    // Value by value, then each value's colour with its count.
    uint32_t counts[256] = {};
    for (size_t i = 0; i < pixels; i += step) {
      ++counts[LevelAt(src.layout, src.Row(y), x)];
      // Carries the step over row ends: at width 100 and step 250, x goes from 0 to 250 and then
      // to 50 while y advances by 2.
      for (x += uint32_t(step); x >= width_; x -= width_) ++y;
    }
    for (uint32_t v = 0; v < 256; ++v) {
      PaletteEntry c = LevelColour(src, v);
      counter.Add(KeyOf(c.blue, c.green, c.red), counts[v]);
    }
    return counter.Sorted();
  }
  // height_ is not a valid row number, so the first sample always converts its row; after that a
  // row is converted once, however many samples fall in it.
  uint32_t done = height_;  // row in colour_
  for (size_t i = 0; i < pixels; i += step) {
    if (done != y) ToColour(done = y);
    const uint8_t* p = colour_.data() + size_t(x) * 4;
    counter.Add(KeyOf(p[0], p[1], p[2]));
    for (x += uint32_t(step); x >= width_; x -= width_) ++y;
  }
  return counter.Sorted();
}

void RowConverter::PackIndices(const uint8_t* idx, uint8_t* out) const {
  if (layout_ == LAYOUT_MONO1) {
    // Bits are only ever set below, so the row must be cleared first; this also leaves the padding
    // bits zero.
    std::memset(out, 0, rowBytes_);
    for (uint32_t x = 0; x < width_; ++x)
      if (idx[x]) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
  } else {
    std::memcpy(out, idx, width_);
  }
}

// Row y of a conversion pixel by pixel into a 24-, 32-bit or grey layout.
void RowConverter::PixelRow(uint32_t y, uint8_t* out) {
  const Raster& src = *src_;
  const uint8_t* s = src.Row(y);
  const uint32_t w = width_;
  // The common cases without the detour through 32-bit colour.
  if (src.layout == layout_ && (layout_ == LAYOUT_BGR24 || layout_ == LAYOUT_BGRA32)) {  // swap
    if (layout_ == LAYOUT_BGR24)
      SwapRedBlue24(s, out, w);
    else
      SwapRedBlue32(s, out, w);
    return;
  }
  if ((src.layout == LAYOUT_INDEXED8 || src.layout == LAYOUT_MONO1) &&
      (layout_ == LAYOUT_BGR24 || layout_ == LAYOUT_BGRA32)) {
    // Through the palette, red and blue swapped there once.
    uint8_t colour[256][4];
    const uint32_t entries = src.layout == LAYOUT_MONO1 ? 2 : 256;
    for (uint32_t i = 0; i < entries; ++i) {
      const PaletteEntry& e = src.palette[i];
      colour[i][0] = swap_ ? e.red : e.blue, colour[i][1] = e.green;
      colour[i][2] = swap_ ? e.blue : e.red, colour[i][3] = 255;
    }
    if (src.layout == LAYOUT_MONO1) {
      const uint32_t n = layout_ == LAYOUT_BGRA32 ? 4 : 3;
      for (uint32_t x = 0; x < w; ++x)
        std::memcpy(out + size_t(x) * n, colour[LevelAt(LAYOUT_MONO1, s, x)], n);
    } else if (layout_ == LAYOUT_BGRA32) {
      for (uint32_t x = 0; x < w; ++x) std::memcpy(out + size_t(x) * 4, colour[s[x]], 4);
    } else {
      // Four bytes a pixel, each store's last byte overwritten by the next
      // pixel: one fixed-size store instead of a copy of three bytes. The
      // last pixel takes its three bytes alone, so nothing past the row is
      // written.
      for (uint32_t x = 0; x + 1 < w; ++x) std::memcpy(out + size_t(x) * 3, colour[s[x]], 4);
      std::memcpy(out + size_t(w - 1) * 3, colour[s[w - 1]], 3);
    }
    return;
  }
  if (src.layout == LAYOUT_BGR24 && layout_ == LAYOUT_BGRA32) {
    // Byte offsets of blue and red in the source pixel, exchanged for a swap so that the loop
    // needs no test per pixel.
    const int b = swap_ ? 2 : 0, r = swap_ ? 0 : 2;
    for (uint32_t x = 0; x < w; ++x) {
      out[x * 4] = s[x * 3 + b], out[x * 4 + 1] = s[x * 3 + 1], out[x * 4 + 2] = s[x * 3 + r];
      out[x * 4 + 3] = 255;
    }
    return;
  }
  if (src.layout == LAYOUT_GRAY8 && (layout_ == LAYOUT_BGR24 || layout_ == LAYOUT_BGRA32)) {
    if (layout_ == LAYOUT_BGRA32) {
      for (uint32_t x = 0; x < w; ++x) {
        // The multiplication repeats the grey in three bytes and the OR adds full alpha: 0x40
        // becomes 0x404040, then 0xFF404040.
        byteorder::PutU32(out + size_t(x) * 4, s[x] * 0x010101u | 0xFF000000u);
      }
    } else {
      // As above: four-byte stores, the last pixel's three bytes alone.
      for (uint32_t x = 0; x + 1 < w; ++x) {
        byteorder::PutU32(out + size_t(x) * 3, s[x] * 0x010101u);
      }
      uint8_t* o = out + size_t(w - 1) * 3;
      o[0] = o[1] = o[2] = s[w - 1];
    }
    return;
  }
  // Remaining pairs, such as colour to grey or BGRA to BGR, go through colour_, where alpha is
  // composited if the target has none. A source without alpha supplies 255 for a grey-alpha
  // target.
  ToColour(y);
  const uint8_t* p = colour_.data();
  switch (layout_) {
    case LAYOUT_BGRA32:
    case LAYOUT_BGR24: {
      const uint32_t n = layout_ == LAYOUT_BGRA32 ? 4 : 3;
      if (n == 4) {
        std::memcpy(out, p, size_t(w) * 4);
      } else {
        for (uint32_t x = 0; x < w; ++x)
          out[x * 3] = p[x * 4], out[x * 3 + 1] = p[x * 4 + 1], out[x * 3 + 2] = p[x * 4 + 2];
      }
      if (swap_)
        for (uint32_t x = 0; x < w; ++x) std::swap(out[x * n], out[x * n + 2]);
      break;
    }
    case LAYOUT_GRAY8:
      for (uint32_t x = 0; x < w; ++x) out[x] = Luma(p[x * 4 + 2], p[x * 4 + 1], p[x * 4]);
      break;
    case LAYOUT_GRAYALPHA16:
      for (uint32_t x = 0; x < w; ++x) {
        out[x * 2] = Luma(p[x * 4 + 2], p[x * 4 + 1], p[x * 4]);
        out[x * 2 + 1] = p[x * 4 + 3];
      }
      break;
  }
}

// Delivers the next row, rowBytes_ bytes without padding, and false after the last one or before a
// successful Start. Rows come strictly in order, which error diffusion from one row to the next
// depends on.
bool RowConverter::NextRow(uint8_t* out) {
  if (next_ >= height_ || kind_ == kNone) return false;
  const uint32_t y = next_++;
  const Raster& src = *src_;
  const uint8_t* s = src.Row(y);
  switch (kind_) {
    case kCopy:
      std::memcpy(out, s, rowBytes_);
      // Clears whatever the source held beyond the last pixel: for width 10, 0xFF00 >> 2 is
      // 0x3FC0, whose low byte 0xC0 keeps the two real pixels.
      if (layout_ == LAYOUT_MONO1 && width_ % 8)
        out[rowBytes_ - 1] &= uint8_t(0xFF00 >> (width_ % 8));
      break;
    case kPixels:
      PixelRow(y, out);
      break;
    case kLookup: {
      uint8_t* idx = indices_.data();
      if (src.layout == LAYOUT_MONO1 && layout_ == LAYOUT_MONO1) {
        // Both values to one, or each to the other.
        const uint8_t flip = lookup_[0] ? 0xFF : 0x00;
        const uint8_t ones = lookup_[1] ? 0xFF : 0x00;
        for (size_t i = 0; i < rowBytes_; ++i) out[i] = uint8_t((s[i] & ones) | (~s[i] & flip));
        if (width_ % 8) out[rowBytes_ - 1] &= uint8_t(0xFF00 >> (width_ % 8));
        break;
      }
      for (uint32_t x = 0; x < width_; ++x) idx[x] = lookup_[LevelAt(src.layout, s, x)];
      PackIndices(idx, out);
      break;
    }
    case kMap:
      ToColour(y);
      mapper_->MapRow(colour_.data(), indices_.data());
      PackIndices(indices_.data(), out);
      break;
    case kNone:
      return false;
  }
  return true;
}

bool RowConverter::Fill(Raster* out) {
  if (kind_ == kNone || !out->Create(layout_, width_, height_)) return false;
  // Starts at next_, which NextRow advances in step with y. Rows already taken through NextRow are
  // not produced again and stay zero in out.
  for (uint32_t y = next_; y < height_; ++y) NextRow(out->Row(y));
  // The palette settled by Start goes with the pixels, since the indices just written refer to it.
  std::memcpy(out->palette, palette_, sizeof palette_);
  out->colors = colors_;
  return true;
}

}  // namespace rskit
