// Shared helpers of the TGA tests: building files byte by byte, the kit's
// reading and writing bound to the TGA format, and the check of cut files.
#ifndef RSFORMATS_TESTS_TGA_UTIL_H
#define RSFORMATS_TESTS_TGA_UTIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit.h"
#include "plugin.h"
#include "tga_format.h"

namespace tgatest {

// A TGA file under construction.
struct TgaFile {
  uint8_t idLength = 0;
  uint8_t colorMapType = 0;
  uint8_t imageType = 2;
  uint16_t mapFirst = 0;
  uint16_t mapLength = 0;
  uint8_t mapBits = 0;
  uint16_t xOrigin = 0, yOrigin = 0;
  uint16_t width = 1, height = 1;
  uint8_t depth = 24;
  uint8_t descriptor = 0x20;
  std::vector<uint8_t> id;        // image ID bytes (idLength of them are written)
  std::vector<uint8_t> colorMap;  // stored entries, as bytes
  std::vector<uint8_t> pixels;    // pixel data as stored
  bool footer = false;
  bool extension = false;  // with footer: write a 495-byte extension area
  std::vector<uint8_t> ext = std::vector<uint8_t>(495, 0);  // its bytes (size field set on Build)
  int64_t extOffsetOverride = -1;                           // footer's extension offset, when set

  // Extension area helpers.
  void SetExtText(uint32_t offset, const std::string& text);
  void SetAttributesType(uint8_t t) { ext[494] = t; }
  std::vector<uint8_t> Build() const;
};

using rstest::Decoded;
using rstest::RecordingProgress;
using rstest::Written;
using Bytes = std::vector<uint8_t>;

// Reads the file through the slots (the kit's Decode on the TGA format);
// stopAfterTicks makes the progress ask to stop.
void Decode(const Bytes& bytes, Decoded* out, uint32_t stopAfterTicks = 0xFFFFFFFFu);

// The values of the COMP property: stored as they are, or run-length packed.
constexpr uint32_t kCompNone = 1, kCompRle = 32773;

// A page to write: the kit's job with the TGA compression it always states
// (the COMP property).
struct WriteJob : rstest::WriteJob {
  uint32_t compression = kCompNone;
};
void Encode(const WriteJob& job, Written* out);

// Every cut of a file inside its pixel data (PixelDataOf) must be reported:
// not detected, not opened, a failing description, or a warning or failure
// from ReadPage. Cuts after the pixel data lose only what follows them (the
// extension area, the footer), and a file without a footer is whole: they
// must read without a failure and give every row. Wherever a page is read,
// the rows it completed equal the whole file's rows. Every step-th cut from
// 0 on is read.
void ExpectCutsReported(const Bytes& bytes, size_t step = 1);

// Bytes per pixel of the layout PrepareWrite sets for an image type.
uint32_t InputBytes(uint32_t imageType);

// The image types the writer takes, and its two compressions (COMP).
inline constexpr uint32_t kWritableTypes[] = {ITYPE_INDEXED8, ITYPE_GRAY8, ITYPE_RGB8,
                                              ITYPE_HICOLOR,  ITYPE_RGBA8, ITYPE_HICOLOR_ALPHA};
inline constexpr uint32_t kCompressions[] = {kCompNone, kCompRle};

// Reproducible pseudo-random numbers for pixel content: a linear
// congruential step, of whose state Next gives bits 16 to 31.
struct Lcg {
  uint32_t state;
  uint32_t Next() {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  }
  uint8_t Byte() { return uint8_t(Next()); }
};

}  // namespace tgatest

#endif  // RSFORMATS_TESTS_TGA_UTIL_H
