// Helpers of the 12-bit JPEG tests (JPEG and JNG): the 12-bit cjpeg and
// djpeg that the build makes beside the 12-bit coder, 16-bit source pictures
// and their PNM files, and the reduction of 12-bit samples to the bytes the
// readers deliver.
#ifndef RSFORMATS_TESTS_JPEG12_UTIL_H
#define RSFORMATS_TESTS_JPEG12_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "kit.h"

namespace jpeg12test {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<uint16_t>;

// Whether the build has the 12-bit coder, and whether it codes arithmetic-
// coded files too (cmake/Jpeg12.cmake).
bool BuiltWith12Bit();
bool BuiltWith12BitArithmetic();
// The 12-bit cjpeg and djpeg of the build, when both exist.
bool HaveCoder12();
#define REQUIRE_CODER12()         \
  if (!jpeg12test::HaveCoder12()) \
  GTEST_SKIP() << "built without the 12-bit coder or its cjpeg/djpeg (RS_JPEG12)"
// The directory of libjpeg-turbo's own test images, or "".
std::string TestImagesDir();

// The readers' byte for a 12-bit sample: v * 255 / 4095 rounded.
uint8_t Reduce(uint16_t v);
Bytes Reduce(const Samples& samples);
// The 12-bit sample the writers make of a byte: b * 4095 / 255 rounded.
uint16_t Widen(uint8_t b);

// A smooth picture with detail and sharp edges, width x height x channels
// 16-bit samples (blue, green, red or grey).
Samples TestPicture16(uint32_t width, uint32_t height, uint32_t channels);
// A binary PPM (3 channels, written red first) or PGM (1) of the samples
// (blue, green, red or grey), one byte each up to maxval 255, else two.
Bytes SamplesToPnm(const Samples& samples, uint32_t width, uint32_t height, uint32_t channels,
                   uint32_t maxval);
// A binary PPM or PGM (without comments, as the reference tools write them)
// back to samples in our order.
bool PnmToSamples(const Bytes& pnm, Samples* samples, uint32_t* width, uint32_t* height,
                  uint32_t* channels, uint32_t* maxval);
using rstest::Psnr;
// Each sample v of maxval `from` rescaled to maxval `to`, rounded.
Samples Rescale(const Samples& samples, uint32_t from, uint32_t to);

// A path quoted for the shell.
std::string Quoted(const std::string& path);

// Runs a djpeg (the program's path or name) on the file and gives its PNM
// output and messages; true when it decoded (exit status 0, or 2: with
// warnings).
bool RunDjpeg(const std::string& djpeg, const Bytes& jpeg, Bytes* pnm, std::string* messages);
// Runs the 12-bit cjpeg with the options on the PNM (its path), giving the
// file; the 12-bit djpeg's decode of a file as 12-bit samples in our order.
bool Cjpeg12(const std::string& options, const std::string& pnmPath, Bytes* jpeg);
bool Djpeg12(const Bytes& jpeg, Samples* samples, uint32_t* width, uint32_t* height,
             uint32_t* channels);

// The frame header of a JPEG stream: its marker code (0xC0 to 0xCF) and
// sample precision; false when none is found before the first scan.
bool FrameOf(const Bytes& jpeg, uint8_t* marker, uint8_t* precision);

}  // namespace jpeg12test

#endif  // RSFORMATS_TESTS_JPEG12_UTIL_H
