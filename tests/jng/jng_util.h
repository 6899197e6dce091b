// Shared helpers of the JNG tests: building files chunk by chunk (JPEG data
// from the plug-in's own JPEG writer, alpha as deflated PNG rows), reading
// through the plug-in's slots and writing pages through PrepareWrite and
// WritePage.
#ifndef RSFORMATS_TESTS_JNG_UTIL_H
#define RSFORMATS_TESTS_JNG_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "kit.h"
#include "plugin.h"

namespace jngtest {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kJngIndex = 11;
constexpr uint32_t kJpegIndex = 9;

// A smooth picture with some detail: width x height x channels bytes.
Bytes TestPicture(uint32_t width, uint32_t height, uint32_t channels);
// An alpha ramp with both ends and the values around 128 present.
Bytes TestAlpha(uint32_t width, uint32_t height);
using rstest::Psnr;

// A JPEG of the pixels (blue-green-red or grey) made by the plug-in's JPEG writer.
Bytes MakeJpeg(const Bytes& pixels, uint32_t width, uint32_t height, bool colour,
               uint32_t quality = 90);
// zlib's uncompress, for looking into written IDAT data.
int JngTestInflate(uint8_t* out, unsigned long* n, const uint8_t* in, unsigned long size);
// A zlib stream of unfiltered PNG grey rows of the alpha samples at the depth.
Bytes MakePngAlpha(const Bytes& alpha, uint32_t width, uint32_t height, uint32_t depth);
// The value the reader delivers for an alpha byte stored at the depth.
uint8_t AlphaAsRead(uint8_t a, uint32_t depth);

struct Chunk {
  std::string type;
  Bytes data;
};
// JHDR data bytes.
Bytes Jhdr(uint32_t width, uint32_t height, uint8_t colourType, uint8_t depth = 8,
           uint8_t alphaDepth = 0, uint8_t alphaCompression = 0);
// Signature and chunks with their CRCs.
Bytes BuildJng(const std::vector<Chunk>& chunks);
// Splits data into chunks of the type, each at most piece bytes.
std::vector<Chunk> Split(const std::string& type, const Bytes& data, size_t piece);
// The chunks of a file (type, data); stops at the first malformed one.
std::vector<Chunk> ParseChunks(const Bytes& file);

// The kit's record of reading the first page, with the stored pixels split
// into channels.
struct Decoded : rstest::Decoded {
  // One channel of the stored pixels (byte c of each pixel).
  Bytes Channel(uint32_t c) const;
  // Colour bytes without alpha (3 or 1 per pixel).
  Bytes Colour() const;
};
// rstest::Decode of a JNG file. The statuses of the slots it did not reach
// are set to 0xFFFFFFFF, so that read == 0 says the page was read.
void Decode(const Bytes& bytes, Decoded* out);

// A page to write: rows in the frame buffer's order, blue, green, red
// (alpha), or grey (alpha), bytes per pixel by the image type.
using rstest::WriteJob;
using rstest::Written;
// A job for a page of the type and size, without rows or properties.
WriteJob JobOf(uint32_t imageType, uint32_t width, uint32_t height);
// Writes the page as rstest::Encode does, with what JNG needs beyond it:
// the rows are also in the page's frame buffer (the writer reads pixels
// with alpha from there), and a page PrepareWrite refuses is still given
// to WritePage as 8-bit colour.
void Encode(const WriteJob& job, Written* out);
// Bytes per pixel of a writable image type.
uint32_t PixelBytesOf(uint32_t imageType);

}  // namespace jngtest

#endif  // RSFORMATS_TESTS_JNG_UTIL_H
