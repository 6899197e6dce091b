// Helpers for the JBIG2 writer's tests: packed pages, writing them through
// the plug-in's slots, reading files back through our reader and through
// jbig2dec's own tool, and the pages of the test corpus, made at test time.
#ifndef RSFORMATS_TESTS_JBIG2_WRITE_UTIL_H
#define RSFORMATS_TESTS_JBIG2_WRITE_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "host_runtime/hostlib40.h"

namespace jbig2test {

// A bi-level page, rows of (width + 7) / 8 bytes, the most significant bit
// first, 1 = black (as PBM files have it).
struct Page {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bits;
  size_t RowBytes() const { return (size_t(width) + 7) / 8; }
  bool At(uint32_t x, uint32_t y) const {
    return (bits[size_t(y) * RowBytes() + x / 8] >> (7 - x % 8)) & 1;
  }
  void Set(uint32_t x, uint32_t y) { bits[size_t(y) * RowBytes() + x / 8] |= 0x80 >> (x % 8); }
};

Page Blank(uint32_t w, uint32_t h);

// Save parameters of a write; the property is left out when a value is -1.
struct Options {
  int64_t enc = 0;
  int64_t acc = 0;
  int64_t dpix = 300;
  int64_t dpiy = 300;
  int64_t dith = -1;
};

struct Written {
  uint32_t prepare = 0;
  uint32_t write = 0;
  std::vector<uint8_t> bytes;
};
// PrepareWrite and WritePage of the pages, into memory or into stream.
Written Write(const std::vector<Page>& pages, const Options& o, DSIO* stream = nullptr);

// Our reader's pages (1 = black), with the resolutions and statuses.
struct ReadBack {
  uint32_t open = 0, read = 0;
  std::vector<Page> pages;
  std::vector<uint32_t> dpix, dpiy;
};
ReadBack ReadOurs(const std::vector<uint8_t>& bytes);
// jbig2dec's pages; false when the tool failed.
bool ReadJbig2dec(const std::vector<uint8_t>& bytes, std::vector<Page>* pages, std::string* why);

// The first pixel where two pages differ, as text; empty when they agree.
std::string Difference(const Page& want, const Page& got);

// Pages of the corpus.
Page Noise(uint32_t w, uint32_t h, uint32_t seed, uint32_t perMille);
// A scanned-like page: lines of glyph-like blobs from a small set of
// shapes (repeated exactly), specks of noise, a ruled frame.
Page Document(uint32_t w, uint32_t h, uint32_t seed, uint32_t glyphSet, double speckle);
Page DitheredPhoto(uint32_t w, uint32_t h);  // error diffusion of a smooth picture
Page Halftone(uint32_t w, uint32_t h);       // clustered dots of a grey ramp
Page LineArt(uint32_t w, uint32_t h);
// Flips each pixel of the glyphs' edges (a pixel with a 4-neighbour of the
// other colour) with the chance perMille / 1000: ragged edges as scanned.
Page EdgeNoise(const Page& p, uint32_t seed, uint32_t perMille);
// How RenderText turns its grey rendering into black and white.
enum class Look {
  kCut,         // cut at half grey
  kFractional,  // rendered 2.7 times larger, scaled down, cut: glyphs at fractional positions
  kNoisy,       // grey noise added before the cut: ragged edges
};
// Text rendered by ImageMagick; empty when convert is missing or fails.
Page RenderText(uint32_t dpi, uint32_t w, uint32_t h, const std::string& font, bool antialias,
                uint32_t seed, Look look = Look::kCut);
// The flags of the text regions of a sequential file, in file order.
std::vector<uint16_t> TextRegionFlags(const std::vector<uint8_t>& bytes);
bool ParsePbm(const std::vector<uint8_t>& bytes, size_t* at, Page* out);

}  // namespace jbig2test

#endif  // RSFORMATS_TESTS_JBIG2_WRITE_UTIL_H
