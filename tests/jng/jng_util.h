// Shared helpers of the JNG tests: building files chunk by chunk (JPEG data
// from the plug-in's own JPEG writer, alpha as deflated PNG rows), reading
// through the plug-in's slots and writing pages through PrepareWrite and
// WritePage.
#ifndef RSFORMATS_TESTS_JNG_UTIL_H
#define RSFORMATS_TESTS_JNG_UTIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin.h"

namespace jngtest {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kJngIndex = 11;
constexpr uint32_t kJpegIndex = 9;

// A smooth picture with some detail: width x height x channels bytes.
Bytes TestPicture(uint32_t width, uint32_t height, uint32_t channels);
// An alpha ramp with both ends and the values around 128 present.
Bytes TestAlpha(uint32_t width, uint32_t height);
double Psnr(const Bytes& a, const Bytes& b);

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

// Progress that records what it was told.
class RecordingProgress : public DCallback {
 public:
  uint32_t total = 0, ticks = 0, starts = 0, finishes = 0;
  uint32_t firstTotal = 0;  // total of the first Start
  void Start(uint32_t t, uint32_t) override { Started(t); }
  void Start(uint32_t t, uint32_t, uint32_t) override { Started(t); }
  void Started(uint32_t t) {
    if (starts++ == 0) firstTotal = t;
    total = t;
  }
  int32_t Tick(uint32_t n) override {
    ticks += n;
    return 1;
  }
  void Finish() override { ++finishes; }
};

struct Decoded {
  uint32_t detect = 0, open = 0, info = 0, read = 0;
  uint32_t pageCount = 0;
  std::unique_ptr<rstest::TestPage> page = std::make_unique<rstest::TestPage>();
  RecordingProgress progress;  // of the first ReadPage
  uint32_t Int(uint32_t id, uint32_t fallback = 0xFFFFFFFFu) const;
  bool Has(uint32_t id) const;
  uint32_t Width() const { return uint32_t(page->info.header.biWidth); }
  uint32_t Height() const { return uint32_t(page->info.header.biHeight); }
  // Pixels as stored, width x bytes per pixel per row.
  Bytes Pixels() const;
  // One channel of the stored pixels (byte c of each pixel).
  Bytes Channel(uint32_t c) const;
  // Colour bytes without alpha (3 or 1 per pixel).
  Bytes Colour() const;
};
void Decode(const Bytes& bytes, Decoded* out);

// A page to write. Pixels in the frame buffer's order: blue, green, red
// (alpha), or grey (alpha), bytes per pixel by the image type.
struct WriteJob {
  uint32_t imageType = ITYPE_RGB8;
  uint32_t width = 1, height = 1;
  Bytes pixels;
  std::vector<std::pair<uint32_t, uint32_t>> props;
  std::vector<std::pair<uint32_t, std::string>> texts;
  Bytes icc, exif;         // ICCP and EXIF block properties, set when not empty
  DSIO* stream = nullptr;  // default: a memory stream
};
struct Written {
  uint32_t prepare = 0, pageStatus = 0, write = 0;
  uint32_t layout = 0, bitCount = 0;
  RecordingProgress progress;
  Bytes bytes;
};
void Encode(const WriteJob& job, Written* out);
// Bytes per pixel of a writable image type.
uint32_t PixelBytesOf(uint32_t imageType);

}  // namespace jngtest

#endif  // RSFORMATS_TESTS_JNG_UTIL_H
