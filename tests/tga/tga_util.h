// Shared helpers of the TGA tests: building files byte by byte, reading
// them through the plug-in's slots, and writing pages through PrepareWrite
// and WritePage.
#ifndef RSFORMATS_TESTS_TGA_UTIL_H
#define RSFORMATS_TESTS_TGA_UTIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin.h"

namespace tgatest {

constexpr uint32_t kTgaIndex = 14;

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

// Progress that records what the reader or writer reports and can ask to
// stop after a number of ticks.
class RecordingProgress : public DCallback {
 public:
  uint32_t total = 0, startArg = 0, ticks = 0, starts = 0, finishes = 0;
  uint32_t stopAfter = 0xFFFFFFFFu;  // Tick returns 0 once this many ticks have been seen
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

// What reading one file through the slots gave.
struct Decoded {
  uint32_t detect = 0;
  uint32_t open = 0;
  uint32_t pageCount = 0;
  uint32_t info = 0;
  uint32_t read = 0;
  bool readCalled = false;
  std::unique_ptr<rstest::TestPage> page = std::make_unique<rstest::TestPage>();
  RecordingProgress progress;

  uint32_t Int(uint32_t id, uint32_t fallback = 0xFFFFFFFFu) const;
  std::string Text(uint32_t id) const;  // empty when absent
  bool Has(uint32_t id) const;
  const uint8_t* Row(uint32_t y) const { return page->fb.Row(y); }
  // The image in top-left order after the returned operations, as RGBA
  // (grey and palette expanded; alpha 255 where the layout has none).
  std::vector<uint8_t> Rgba() const;
};

// Detect, CreateContext, OpenRead, GetPageInfo, frame buffer, ReadPage.
// stopAfterTicks makes the progress ask to stop.
void Decode(const std::vector<uint8_t>& bytes, Decoded* out, uint32_t stopAfterTicks = 0xFFFFFFFFu);

// A page to write: rows top first in the layout PrepareWrite asks for.
struct WriteJob {
  uint32_t imageType = 16;
  uint32_t compression = 1;
  int32_t width = 1, height = 1;
  std::vector<uint8_t> rows;  // height rows of width pixels in the prepared layout
  std::vector<PaletteEntry> palette;
  uint32_t keyColor = 0;
  std::vector<std::pair<uint32_t, std::string>> texts;
  int failRow = -1;  // the row source returns failStatus for this row
  int32_t failStatus = int32_t(0x82AB0001u);
  uint32_t stopAfterTicks = 0xFFFFFFFFu;
  DSIO* stream = nullptr;  // default: a memory stream
};

struct Written {
  uint32_t prepare = 0;
  uint32_t pageStatus = 0;
  uint32_t write = 0;
  uint32_t layout = 0, bitCount = 0, clrUsed = 0;
  std::vector<ImageOp> ops;
  std::vector<uint8_t> bytes;
  RecordingProgress progress;
  uint32_t rowsPulled = 0;
};
void Encode(const WriteJob& job, Written* out);

// Bytes per pixel of the layout PrepareWrite sets for an image type.
uint32_t InputBytes(uint32_t imageType);

}  // namespace tgatest

#endif  // RSFORMATS_TESTS_TGA_UTIL_H
