// Shared helpers of the PCX and DCX tests: building files byte by byte, the
// kit's reading and writing bound to the two formats, driving the DCX
// editing slots, and the check of cut files.
#ifndef RSFORMATS_TESTS_PCX_UTIL_H
#define RSFORMATS_TESTS_PCX_UTIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit.h"
#include "plugin.h"

namespace pcxtest {

constexpr uint32_t kPcxIndex = 12;
constexpr uint32_t kDcxIndex = 13;
constexpr uint32_t kDcxSignature = 0x3ADE68B1u;

// A PCX file under construction; data holds the scan lines as stored.
struct PcxFile {
  uint8_t manufacturer = 10;
  uint8_t version = 5;
  uint8_t encoding = 1;
  uint8_t bitsPerPixel = 8;
  uint16_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  uint16_t hdpi = 0, vdpi = 0;
  uint8_t headerPalette[48] = {};
  uint8_t planes = 1;
  uint16_t bytesPerLine = 1;
  std::vector<uint8_t> data;
  std::vector<uint8_t> trailer;  // bytes after the scan lines (palette block and so on)
  std::vector<uint8_t> Build() const;
};

// A 769-byte palette block: marker, then entry i = (r(i), g(i), b(i)).
std::vector<uint8_t> PaletteBlock(uint8_t marker, uint8_t (*r)(int), uint8_t (*g)(int),
                                  uint8_t (*b)(int));

using rstest::RecordingProgress;
using rstest::Written;
using Bytes = std::vector<uint8_t>;

// One page read through the slots (the kit's decode of one page).
using Page = rstest::Decoded;
// Its pixels as red, green, blue (palettes applied).
std::vector<uint8_t> Rgb(const Page& page);

// Every page of a file.
struct Decoded {
  uint32_t detect = 0;
  uint32_t open = 0;
  uint32_t pageCount = 0;
  std::vector<std::unique_ptr<Page>> pages;
  Page& First() { return *pages.at(0); }
};

// The kit's decode of every page the file opens with. The frame buffer's
// page palette is filled with {7, 7, 7, 7} before reading so untouched
// entries show; stopAfterTicks asks to stop.
void Decode(uint32_t index, const Bytes& bytes, Decoded* out,
            uint32_t stopAfterTicks = 0xFFFFFFFFu);

// A page to write, rows top first in the layout PrepareWrite asks for; the
// DPI go in as integer properties (PROP_DPIX, PROP_DPIY).
using Job = rstest::WriteJob;

// Bytes per row of the layout PrepareWrite sets for an image type.
uint32_t RowBytes(uint32_t imageType, int32_t width);

// The page of a job as the host hands it to a writer (size, properties,
// palette; FMT when formatCode is not 0), with a kit row feeder over the
// job's rows: pass &rstest::RowFeeder::Pull and &feeder.
struct Source {
  std::unique_ptr<rstest::TestPage> page = std::make_unique<rstest::TestPage>();
  rstest::RowFeeder feeder;
};
void SetUpPage(const Job& job, Source* s, uint32_t formatCode = 0);

// PrepareWrite and WritePage of PCX for one page (into stream when given).
void Encode(const Job& job, Written* out, DSIO* stream = nullptr);

// Every cut of a PCX or DCX file (every step-th) must be reported: not
// opened, opened with a warning, fewer pages than the whole file, or a page
// whose description or read gives a warning or failure; never a plain
// success. Each page read keeps the rows it completed as the whole file has
// them.
void ExpectCutsReported(uint32_t index, const Bytes& bytes, size_t step = 1);

// DCX files.
std::vector<uint8_t> MakeDcx(const std::vector<std::vector<uint8_t>>& pages);
std::vector<uint32_t> TableOf(const std::vector<uint8_t>& dcx);  // entries up to the 0
uint32_t U32At(const std::vector<uint8_t>& b, size_t at);

// Writes pages as DCX through PrepareWrite and WritePage.
uint32_t WriteDcx(const std::vector<Job>& jobs, DSIO* stream,
                  RecordingProgress* progress = nullptr);
// The editing slots on a memory stream holding bytes; bytes is updated.
uint32_t InsertDcx(std::vector<uint8_t>* bytes, int32_t position, const std::vector<Job>& jobs,
                   RecordingProgress* progress = nullptr);
uint32_t DeleteDcx(std::vector<uint8_t>* bytes, int32_t first, int32_t count);
uint32_t MoveDcx(std::vector<uint8_t>* bytes, int32_t first, int32_t count, int32_t destination);

// A simple test image: rows of width pixels in the layout of imageType.
std::vector<uint8_t> Pattern(uint32_t imageType, int32_t width, int32_t height, uint32_t seed);

}  // namespace pcxtest

#endif  // RSFORMATS_TESTS_PCX_UTIL_H
