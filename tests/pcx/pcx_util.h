// Shared helpers of the PCX and DCX tests: building files byte by byte,
// reading them through the plug-in's slots, writing pages through
// PrepareWrite and WritePage, and driving the DCX editing slots.
#ifndef RSFORMATS_TESTS_PCX_UTIL_H
#define RSFORMATS_TESTS_PCX_UTIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Progress that records what it is told and can ask to stop.
class RecordingProgress : public DCallback {
 public:
  uint32_t total = 0, startArg = 0, ticks = 0, starts = 0, finishes = 0;
  uint32_t stopAfter = 0xFFFFFFFFu;
  void Start(uint32_t t, uint32_t a) override {
    total = t;
    startArg = a;
    ++starts;
  }
  int32_t Tick(uint32_t n) override {
    ticks += n;
    return ticks >= stopAfter ? 0 : 1;
  }
  void Finish() override { ++finishes; }
};

// One page read through the slots.
struct Page {
  uint32_t info = 0;
  uint32_t read = 0;
  bool readCalled = false;
  std::unique_ptr<rstest::TestPage> page = std::make_unique<rstest::TestPage>();
  RecordingProgress progress;
  uint32_t Int(uint32_t id, uint32_t fallback = 0xFFFFFFFFu) const;
  const uint8_t* Row(uint32_t y) const { return page->fb.Row(y); }
  const PageInfo& Info() const { return page->info; }
  // Pixels as red, green, blue (palettes applied).
  std::vector<uint8_t> Rgb() const;
};

struct Decoded {
  uint32_t detect = 0;
  uint32_t open = 0;
  uint32_t pageCount = 0;
  std::vector<std::unique_ptr<Page>> pages;
  Page& First() { return *pages.at(0); }
};

// Detect, CreateContext, OpenRead, then GetPageInfo and ReadPage for every
// page. presetPalette fills the frame buffer's page palette with a marker
// before reading so untouched entries show; stopAfterTicks asks to stop.
void Decode(uint32_t index, const std::vector<uint8_t>& bytes, Decoded* out,
            uint32_t stopAfterTicks = 0xFFFFFFFFu);

// A page to write, rows top first in the layout PrepareWrite asks for.
struct Job {
  uint32_t imageType = 16;
  int32_t width = 1, height = 1;
  std::vector<uint8_t> rows;  // filled up to what is there, the rest of a row is left
  std::vector<PaletteEntry> palette;
  int32_t dpix = -1, dpiy = -1;  // -1: property absent
  int failRow = -1;
  int32_t failStatus = int32_t(0x82AB0001u);
  int32_t rowResult = 0;  // what the row source returns for good rows
  uint32_t stopAfterTicks = 0xFFFFFFFFu;
};

// Bytes per row of the layout PrepareWrite sets for an image type.
uint32_t RowBytes(uint32_t imageType, int32_t width);

// A prepared page with its row source, for one or several pages.
struct Source {
  std::unique_ptr<rstest::TestPage> page = std::make_unique<rstest::TestPage>();
  const Job* job = nullptr;
  uint32_t next = 0;
  uint32_t pulled = 0;
  uint32_t prepare = 0, status = 0;
  static int32_t Pull(uint8_t* row, void* context);
};
// Builds the page of job (props, size, palette); formatCode is stored as FMT
// when not 0.
void SetUpPage(const Job& job, Source* s, uint32_t formatCode = 0);

struct Written {
  uint32_t prepare = 0, pageStatus = 0, write = 0;
  uint32_t layout = 0, bitCount = 0, clrUsed = 0;
  std::vector<ImageOp> ops;
  std::vector<uint8_t> bytes;
  RecordingProgress progress;
  uint32_t rowsPulled = 0;
};
// PrepareWrite and WritePage of PCX for one page (into stream when given).
void Encode(const Job& job, Written* out, DSIO* stream = nullptr);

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
