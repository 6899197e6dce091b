// Shared helpers of the GIF tests: building files block by block, packing
// LZW codes by hand, reading files through ReadPages and writing pages
// through PrepareWrite and WritePage.
#ifndef RSFORMATS_TESTS_GIF_UTIL_H
#define RSFORMATS_TESTS_GIF_UTIL_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit.h"
#include "plugin.h"

namespace giftest {

constexpr uint32_t kGifIndex = 1;
// The page property of the animation's repeat count (0: forever).
constexpr uint32_t PROP_LOOP = FourCC("LOOP");

// Packs codes least significant bit first, with the code width a GIF
// decoder expects at each point (it grows after the code that fills the
// last slot of the current width; a clear code resets it).
class CodePacker {
 public:
  explicit CodePacker(uint32_t minCodeSize);
  void Put(uint32_t code);
  void Clear() { Put(clear_); }
  void End() { Put(clear_ + 1); }
  uint32_t width() const { return width_; }
  // The packed bytes as data sub-blocks of up to blockSize bytes and the
  // zero-length terminator (unless terminate is false).
  std::vector<uint8_t> Blocks(uint32_t blockSize = 255, bool terminate = true) const;

 private:
  uint32_t min_, clear_, width_, codesRead_;
  std::vector<uint8_t> bytes_;
  uint64_t acc_ = 0;
  uint32_t bits_ = 0;
};

// LZW data coding every pixel as a literal: a clear code, the pixels, the
// end code. Past the full table the codes stay 12 bits wide.
std::vector<uint8_t> LiteralData(uint32_t minCodeSize, const std::vector<uint8_t>& pixels);

// A GIF file under construction.
struct GifBuilder {
  std::vector<uint8_t> b;
  GifBuilder& Header(uint16_t width, uint16_t height, uint8_t flags = 0, uint8_t background = 0,
                     const char* signature = "GIF89a");
  GifBuilder& Raw(const std::vector<uint8_t>& bytes);
  // n colour table entries: entry i = (i, 255 - i, i / 2) unless given.
  GifBuilder& Table(uint32_t n);
  GifBuilder& Control(uint8_t disposal, uint16_t delay, int transparent = -1);
  GifBuilder& Comment(const std::vector<std::string>& subBlocks);
  GifBuilder& Application();  // a loop-count block
  // Image descriptor, local table of 2^((flags & 7) + 1) entries when flags
  // has bit 7, code size byte, data (already in sub-blocks).
  GifBuilder& Image(uint16_t left, uint16_t top, uint16_t width, uint16_t height, uint8_t flags,
                    uint8_t minCodeSize, const std::vector<uint8_t>& data);
  // The same with literal data for the given pixels.
  GifBuilder& LiteralImage(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                           const std::vector<uint8_t>& pixels, uint8_t flags = 0,
                           uint8_t minCodeSize = 8);
  // An image with a colour table of its own, given as RGB triples (a power
  // of two of them, 2 to 256), and literal data.
  GifBuilder& LocalImage(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                         const std::vector<uint8_t>& rgb, const std::vector<uint8_t>& pixels,
                         uint8_t minCodeSize = 8, uint8_t flags = 0);
  GifBuilder& Trailer();
};

// Progress that records what the reader or writer reports, can ask to
// stop, and notes the host allocator's live blocks.
struct RecordingProgress : rstest::RecordingProgress {
  RecordingProgress() { trackBlocks = true; }
};

// What reading a file through the slots gave.
struct Read {
  uint32_t open = 0;
  uint32_t pageCount = 0;
  uint32_t read = 0;
  std::vector<std::unique_ptr<rstest::TestPage>> pages;
  RecordingProgress progress;
  uint8_t Pixel(uint32_t page, uint32_t x, uint32_t y) const { return pages[page]->fb.Row(y)[x]; }
  uint32_t Width(uint32_t page = 0) const { return uint32_t(pages[page]->info.header.biWidth); }
  uint32_t Height(uint32_t page = 0) const { return uint32_t(pages[page]->info.header.biHeight); }
  uint32_t Int(uint32_t page, uint32_t id) const;  // 0xFFFFFFFF when absent
  std::string Text(uint32_t page, uint32_t id) const;
  // Rows of page as indices, width bytes each.
  std::vector<uint8_t> Indices(uint32_t page) const;
  // The page as RGB through its palette.
  std::vector<uint8_t> Rgb(uint32_t page) const;
};

// OpenRead, GetPageInfo for every page, frame buffers, one ReadPages for
// readCount pages (-1: all). Frame buffers are filled with fill first.
void ReadGif(const std::vector<uint8_t>& bytes, Read* out, int readCount = -1,
             uint32_t stopAfterTicks = 0xFFFFFFFFu, uint8_t fill = 0xEE);

// One page to write: width x height bytes in the layout PrepareWrite sets.
struct Page {
  int32_t width = 1, height = 1;
  int itype = 9;  // -1: no ITYP property
  int gray = -1, dither = -1;
  uint32_t frameDelay = 0;
  std::vector<uint8_t> pixels;
  std::vector<PaletteEntry> palette;  // default: entry i = (i, i, i) ramp
  std::string comment;                // TX09 when not empty
  int loop = -1;                      // LOOP when not negative
};

struct Written {
  uint32_t prepare = 0;
  std::vector<uint32_t> pageStatus;
  uint32_t write = 0;
  std::vector<uint32_t> layout, clrUsed;
  std::vector<std::vector<ImageOp>> ops;
  std::vector<std::vector<PaletteEntry>> palettes;  // after PrepareWrite
  std::vector<uint8_t> bytes;
  RecordingProgress progress;
};
// PrepareWrite then WritePage (unless PrepareWrite fails) into a memory
// stream, or into stream when given.
void WriteGif(const std::vector<Page>& pages, Written* out, uint32_t stopAfterTicks = 0xFFFFFFFFu,
              DSIO* stream = nullptr);

// Deterministic noise bytes below limit.
std::vector<uint8_t> Noise(size_t n, uint32_t limit = 256, uint32_t seed = 1);

// A page of w x h noise pixels below limit (Noise with seed), of image type
// itype, with the default palette.
Page NoisePage(int32_t w, int32_t h, int itype, uint32_t limit, uint32_t seed);

}  // namespace giftest

#endif  // RSFORMATS_TESTS_GIF_UTIL_H
