// Helpers for the PNG tests: a small PNG builder, decoding through the
// plug-in into RGBA, libpng's decode of the same file, and the writer driven
// as a host drives it.
#ifndef RSFORMATS_TESTS_PNG_UTIL_H
#define RSFORMATS_TESTS_PNG_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "kit.h"
#include "plugin.h"

namespace pngtest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPngIndex = 0;

using rstest::AppendBe32;

// One chunk with its CRC (or a wrong CRC when badCrc).
Bytes Chunk(const char* type, const Bytes& data, bool badCrc = false);
Bytes Signature();
Bytes Ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colourType, uint8_t interlace = 0);
Bytes Zlib(const Bytes& raw, int level = 6);
Bytes Inflate(const Bytes& z);
// Raw (filter byte + row) scanlines of an image given as packed PNG rows,
// every row with filter type 0; Adam7 when interlace.
Bytes Scanlines(const std::vector<Bytes>& rows, uint32_t w, uint32_t pixelBits, bool interlace);
// A complete file: signature, IHDR, the extra chunks, the image data in
// IDAT chunks of at most idatSize bytes, IEND.
Bytes MakePng(uint32_t w, uint32_t h, uint8_t depth, uint8_t colourType, bool interlace,
              const std::vector<Bytes>& rows, const std::vector<Bytes>& extra = {},
              size_t idatSize = 1u << 20);

// Decoded pixels as RGBA, 8 bits a sample.
struct Rgba {
  uint32_t w = 0, h = 0;
  Bytes px;
  bool operator==(const Rgba& o) const { return w == o.w && h == o.h && px == o.px; }
};

// Decodes through the plug-in (OpenRead, GetPageInfo, ReadPage) and turns
// the frame buffer into RGBA using the page's layout, palette and
// operations. Statuses in *open, *info, *read.
struct PluginDecode {
  uint32_t open = 0, info = 0, read = 0;
  rstest::TestPage page;
  Rgba rgba;
  std::vector<ImageOp> ops;
};
void DecodeWithPlugin(const Bytes& file, PluginDecode* out);

// libpng's decode: palette expanded with its tRNS alpha, grey expanded to
// 8 bits, 16-bit samples rounded to 8 bits; the tRNS key of grey and colour
// images is not applied (alpha 255). Returns false when libpng refuses it.
bool DecodeWithLibpng(const Bytes& file, Rgba* out, std::string* error = nullptr);
// Decodes the file with libpng and through the plug-in, expecting success
// from every slot and the same samples (gtest assertions).
void ExpectSameAsLibpng(const Bytes& file);
// libpng's texts (tEXt, zTXt) as keyword and text: those before the image
// data, then those after it, each group in file order.
bool LibpngTexts(const Bytes& file, std::vector<std::pair<std::string, std::string>>* out);

// The writer driven as a host would: properties set, PrepareWrite, the
// pixels given in the layout it asked for (rows from a row source, or the
// frame buffer when interlaced), WritePage into memory.
struct WriteRequest {
  uint32_t itype = ITYPE_RGB8;
  int32_t filter = -1;  // FILT, -1 absent
  int32_t level = -1;   // CLEV, -1 absent
  bool interlace = false;
  bool grey = false;
  uint32_t w = 0, h = 0;
  // Pixels in the layout PrepareWrite gives, top row first, each row
  // (w * bits + 7) / 8 bytes; filled by the caller after Prepare.
  std::vector<Bytes> rows;
  std::vector<std::pair<uint32_t, std::string>> texts;
  int32_t dpiX = -1, dpiY = -1;
  // ICCP and EXIF block properties, set when not empty.
  Bytes icc, exif;
  uint32_t clrUsed = 0;  // palette entries for indexed types
  PaletteEntry palette[256] = {};
};
struct WriteResult {
  uint32_t prepare = 0, pageStatus = 0, write = 0;
  uint32_t layout = 0;
  std::vector<ImageOp> ops;
  Bytes file;
  uint32_t progressTotal = 0;
};
void WriteWithPlugin(const WriteRequest& req, WriteResult* out);
// The layout PrepareWrite assigns to a type, without writing.
uint32_t PreparedLayout(uint32_t itype, bool grey);

// Chunk list of a file: type and data length, in order.
std::vector<std::pair<std::string, uint32_t>> ListChunks(const Bytes& file);

}  // namespace pngtest

#endif  // RSFORMATS_TESTS_PNG_UTIL_H
