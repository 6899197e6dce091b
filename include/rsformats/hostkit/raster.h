// Host-side pages: pixels in one of the six page layouts, the image
// operations a reader asks for, and the conversions a writer asks for.
#ifndef RSKIT_RASTER_H
#define RSKIT_RASTER_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rsformats/hostkit/quantize.h"
#include "rsformats/rsformats.h"

#pragma GCC visibility push(default)
namespace rskit {

// Bits per pixel of a layout code; 0 for an unknown code (LayoutBitsPerPixel,
// kept as the kit's exported entry).
uint32_t LayoutBits(uint32_t layout);
// "LAYOUT_BGR24" and so on; "LAYOUT_?" for an unknown code.
const char* LayoutName(uint32_t layout);

// A zero-filled block of pixel bytes. Large blocks come from the system as
// fresh zero pages, so a page the reader never writes costs no memory and no
// time to clear; blocks of several MiB are mapped on their own, in huge
// pages where the system offers them (a fault per 2 MiB instead of per
// 4 KiB as the reader fills them).
class PixelStore {
 public:
  PixelStore() = default;
  PixelStore(const PixelStore& o) { CopyFrom(o); }
  PixelStore(PixelStore&& o) noexcept : data_(o.data_), size_(o.size_), mapped_(o.mapped_) {
    o.data_ = nullptr;
    o.size_ = 0;
    o.mapped_ = 0;
  }
  PixelStore& operator=(const PixelStore& o) {
    if (this != &o) CopyFrom(o);
    return *this;
  }
  PixelStore& operator=(PixelStore&& o) noexcept;
  ~PixelStore() { Release(); }
  // n zero bytes; throws std::bad_alloc when they cannot be had.
  void Allocate(size_t n);
  void Clear() { *this = PixelStore(); }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool operator==(const PixelStore& o) const {
    return size_ == o.size_ && (size_ == 0 || std::memcmp(data_, o.data_, size_) == 0);
  }

 private:
  void CopyFrom(const PixelStore& o);
  void Release();
  // Takes n zero bytes from the system (fresh pages), or null.
  static uint8_t* Obtain(size_t n, size_t* mapped);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;  // bytes mapped for data_ (0: from malloc)
};

// Pixels of one page, rows from the top, each row padded to a multiple of
// four bytes like the runtime's memory frame buffers.
struct Raster {
  uint32_t layout = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;  // bytes per row
  PixelStore bits;
  PaletteEntry palette[256] = {};
  uint32_t colors = 0;  // meaningful palette entries (indexed layouts)

  // Sizes the pixel store (zeroed). False for an unknown layout, a zero size
  // or a size whose byte count does not fit; may throw std::bad_alloc.
  bool Create(uint32_t layoutCode, uint32_t w, uint32_t h);
  uint8_t* Row(uint32_t y) { return bits.data() + size_t(y) * stride; }
  const uint8_t* Row(uint32_t y) const { return bits.data() + size_t(y) * stride; }
  // Bytes of a row that carry pixels.
  size_t PixelBytes() const { return (size_t(width) * LayoutBitsPerPixel(layout) + 7) / 8; }
};

// Rec. 601 luma of an 8-bit colour, rounded.
inline uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
  return uint8_t((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}
// c composited with alpha a over white, rounded.
inline uint8_t OverWhite(uint8_t c, uint8_t a) {
  return uint8_t((uint32_t(c) * a + 255u * (255u - a) + 127u) / 255u);
}
// out = 255 * (in / 255) ^ (1 / gamma), as a table; identity for a gamma that
// is not a positive finite number.
void GammaTable(double gamma, uint8_t table[256]);

// Geometry and colour operations, in place.
void FlipRows(Raster& r);
void MirrorRows(Raster& r);
void SwapRedBlue(Raster& r);  // pixels of 24/32-bit layouts, palette of indexed ones
void ApplyGamma(Raster& r, double gamma);
// Turns the page as an Exif Orientation (1..8) says it was taken, so that it
// shows upright: 2 mirror, 3 rotate 180, 4 flip, 5 transpose, 6 rotate 90
// clockwise, 7 transverse, 8 rotate 90 anticlockwise. Orientations 5..8
// swap width and height and need whole-byte pixels (8 bits and more): false,
// the page unchanged, for a bit-packed layout; also false for a value
// outside 1..8. May throw std::bad_alloc.
bool Orient(Raster& r, uint32_t orientation);

// Applies the operations a reader returned, in list order. Gamma is skipped
// when applyGamma is false. Each applied operation is described in *applied
// ("flip", "gamma 1.00001", ...).
// With transform false the pixels are left as they are and only the
// descriptions are given.
void ApplyReadOps(Raster& r, const ImageOpList& ops, bool applyGamma,
                  std::vector<std::string>* applied, bool transform = true);

// Every pixel as blue, green, red, alpha (alpha 255 where the layout has
// none); palette layouts are expanded through their palette.
std::vector<uint8_t> ToBgra(const Raster& r);
// Row y of r the same way, width * 4 bytes into out.
void RowToBgra(const Raster& r, uint32_t y, uint8_t* out);
bool LayoutHasAlpha(uint32_t layout);
bool LayoutIsGray(uint32_t layout);

// What PrepareWrite asked the host to do for one page.
struct WriteRequest {
  uint32_t layout = 0;                    // target layout
  uint32_t colors = 0;                    // biClrUsed the plug-in set
  const PaletteEntry* palette = nullptr;  // the PageInfo palette (fixed colours)
  int paletteMode = -1;                   // IMGOP_PALETTE value, -1 when absent
  bool dither = false;                    // IMGOP_DITHER 1
  bool swapRedBlue = false;               // IMGOP_SWAPRB
};
WriteRequest ReadWriteOps(const PageInfo& info, const ImageOpList& ops);

// Turns src into the layout of req: colour to grey by luma, alpha kept where
// the target has it and composited over white elsewhere, palette mapping
// (nearest entry of the fixed palette, or a palette chosen here), optional
// Floyd-Steinberg dithering, and the red-blue swap last. The result's
// palette and colours are what the target page must carry. notes receives
// short descriptions of what was done.
bool ConvertForWrite(const Raster& src, const WriteRequest& req, Raster* out,
                     std::vector<std::string>* notes);

// ConvertForWrite a row at a time, for a writer that takes its page row by
// row: the converted page is never held whole. Start plans the conversion
// (choosing the palette first when the writer leaves that to the host) and
// gives the notes; each NextRow then makes the next row, from the top, byte
// for byte the row ConvertForWrite makes. The narrowest way is taken: rows
// already in the target layout are copied as they are, a page of a few
// levels (bi-level, palette, grey) whose every colour is in the target
// palette is mapped index by index, and only other pages go through
// 32-bit colour, quantizing and dithering. src must outlive the converter.
class RowConverter {
 public:
  RowConverter();
  ~RowConverter();
  RowConverter(const RowConverter&) = delete;
  RowConverter& operator=(const RowConverter&) = delete;

  // False when the target cannot be made (an unknown layout, a zero size or
  // one whose byte count does not fit), as for ConvertForWrite.
  bool Start(const Raster& src, const WriteRequest& req, std::vector<std::string>* notes);
  // True when every converted row is src's row as it is: the page can be
  // handed over without a copy (given clean row padding, see PaddingIsClear).
  bool Unchanged() const { return kind_ == kCopy; }
  uint32_t Layout() const { return layout_; }
  // Bytes of a converted row that carry pixels.
  size_t RowBytes() const { return rowBytes_; }
  // The palette (256 entries) and colour count the converted page carries.
  const PaletteEntry* Palette() const { return palette_; }
  uint32_t Colors() const { return colors_; }
  // The next converted row into out (RowBytes() bytes); false past the last.
  bool NextRow(uint8_t* out);
  // The rows not yet taken into out, made here in the target layout with the
  // palette; may throw std::bad_alloc.
  bool Fill(Raster* out);

 private:
  enum Kind { kNone, kCopy, kPixels, kLookup, kMap };
  void ToColour(uint32_t y);  // row y as blue, green, red, alpha in colour_
  bool TryLookup(const PaletteEntry* pal, uint32_t count, bool luma);
  std::vector<ColourCount> CountColours();
  void PackIndices(const uint8_t* idx, uint8_t* out) const;
  void PixelRow(uint32_t y, uint8_t* out);

  const Raster* src_ = nullptr;
  Kind kind_ = kNone;
  uint32_t layout_ = 0, width_ = 0, height_ = 0, next_ = 0;
  size_t rowBytes_ = 0;
  bool composite_ = false, luma_ = false, swap_ = false;
  PaletteEntry palette_[256] = {};
  uint32_t colors_ = 0;
  uint8_t lookup_[256] = {};
  std::vector<uint8_t> colour_, indices_;
  RowMapper* mapper_ = nullptr;
};

// True when the row padding of r (bytes past a row's pixels, and the bits
// past the last pixel of a 1-bit row) is all zero, as in a page made by
// Raster::Create and written pixel by pixel.
bool PaddingIsClear(const Raster& r);

}  // namespace rskit
#pragma GCC visibility pop

#endif  // RSKIT_RASTER_H
