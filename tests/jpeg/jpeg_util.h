// Shared helpers of the JPEG tests: the small committed sample files, byte
// surgery on marker segments, reading through the plug-in's slots and
// writing pages through PrepareWrite and WritePage.
#ifndef RSFORMATS_TESTS_JPEG_UTIL_H
#define RSFORMATS_TESTS_JPEG_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "jpeg12_util.h"
#include "kit.h"
#include "plugin.h"

namespace jpegtest {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kJpegIndex = 9;

// A sample from the committed seed files (fuzz/corpus/jpeg), 37x23 pixels.
Bytes Sample(const std::string& name);

// Offset of the first marker code `code` (the 0xFF before it) found by
// walking the marker segments from SOI, or npos. Stops at the first scan
// unless code is the scan marker itself.
size_t FindMarker(const Bytes& file, uint8_t code);
// Patches the JFIF APP0 segment: unit, x density, y density.
void SetJfifDensity(Bytes* file, uint8_t unit, uint16_t x, uint16_t y);
// Patches the frame header: precision, height, width.
void SetFrame(Bytes* file, uint8_t precision, uint16_t height, uint16_t width);

// Reading and writing through the JPEG slots, with the kit's records.
using rstest::Decoded;
using rstest::RecordingProgress;
using rstest::WriteJob;
using rstest::Written;
inline void Decode(const Bytes& bytes, Decoded* out, uint32_t stopAfterTicks = 0xFFFFFFFFu) {
  rstest::Decode(kJpegIndex, bytes, out, {.stopAfterTicks = stopAfterTicks});
}
inline void Encode(const WriteJob& job, Written* out) { rstest::Encode(kJpegIndex, job, out); }

// A smooth test picture with some detail, width x height, 3 or 1 bytes per pixel.
Bytes TestPicture(uint32_t width, uint32_t height, uint32_t channels);
using rstest::Psnr;
// A binary PPM (3 channels, RGB) or PGM (1) from blue-green-red / grey rows, and back.
Bytes ToPnm(const Bytes& pixels, uint32_t width, uint32_t height, uint32_t channels);
bool FromPnm(const Bytes& pnm, Bytes* pixels, uint32_t* width, uint32_t* height,
             uint32_t* channels);

// The reference decoder (djpeg) and encoder (cjpeg), run on files in the
// test binary's temporary directory.
bool HaveReferenceCoder();
using jpeg12test::Quoted;
// djpeg's decode of a file with its default settings, as pixels in our
// order; messages (optional) receives what it printed on stderr.
bool Djpeg(const Bytes& jpeg, Bytes* pixels, uint32_t* width, uint32_t* height, uint32_t* channels,
           std::string* messages = nullptr);

}  // namespace jpegtest

#endif  // RSFORMATS_TESTS_JPEG_UTIL_H
