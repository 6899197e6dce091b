// Shared helpers of the JPEG tests: the small committed sample files, byte
// surgery on marker segments, reading through the plug-in's slots and
// writing pages through PrepareWrite and WritePage.
#ifndef RSFORMATS_TESTS_JPEG_UTIL_H
#define RSFORMATS_TESTS_JPEG_UTIL_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Progress that records what it was told and can ask to stop.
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

struct Decoded {
  uint32_t detect = 0;
  uint32_t info = 0;
  uint32_t read = 0;
  bool readCalled = false;
  std::unique_ptr<rstest::TestPage> page = std::make_unique<rstest::TestPage>();
  RecordingProgress progress;
  uint32_t Int(uint32_t id, uint32_t fallback = 0xFFFFFFFFu) const;
  bool Has(uint32_t id) const;
  uint32_t Width() const { return uint32_t(page->info.header.biWidth); }
  uint32_t Height() const { return uint32_t(page->info.header.biHeight); }
  // The pixels as stored: rows of width x (1 or 3) bytes, top first.
  Bytes Pixels() const;
};
void Decode(const Bytes& bytes, Decoded* out, uint32_t stopAfterTicks = 0xFFFFFFFFu);

// A page to write.
struct WriteJob {
  uint32_t imageType = ITYPE_RGB8;
  int32_t width = 1, height = 1;
  Bytes rows;  // height rows of width pixels, blue-green-red or grey
  std::vector<std::pair<uint32_t, uint32_t>> props;     // further integer properties
  std::vector<std::pair<uint32_t, Bytes>> blobs;        // block properties (EXIF, ICCP)
  std::vector<std::pair<uint32_t, std::string>> texts;  // string properties (8-bit text)
  uint32_t stopAfterTicks = 0xFFFFFFFFu;
  DSIO* stream = nullptr;  // default: a memory stream
};
struct Written {
  uint32_t prepare = 0, pageStatus = 0, write = 0;
  uint32_t layout = 0, bitCount = 0, clrUsed = 0;
  uint64_t opCount = 0;
  Bytes bytes;
  RecordingProgress progress;
  uint32_t rowsPulled = 0;
};
void Encode(const WriteJob& job, Written* out);

// A smooth test picture with some detail, width x height, 3 or 1 bytes per pixel.
Bytes TestPicture(uint32_t width, uint32_t height, uint32_t channels);
// Peak signal-to-noise ratio of two equally long sample arrays, in dB.
double Psnr(const Bytes& a, const Bytes& b);
// A binary PPM (3 channels, RGB) or PGM (1) from blue-green-red / grey rows, and back.
Bytes ToPnm(const Bytes& pixels, uint32_t width, uint32_t height, uint32_t channels);
bool FromPnm(const Bytes& pnm, Bytes* pixels, uint32_t* width, uint32_t* height,
             uint32_t* channels);

// The reference decoder (djpeg) and encoder (cjpeg), run on files in the
// test binary's temporary directory.
bool HaveReferenceCoder();
// A path quoted for the shell.
std::string Quoted(const std::string& path);
// djpeg's decode of a file with its default settings, as pixels in our
// order; messages (optional) receives what it printed on stderr.
bool Djpeg(const Bytes& jpeg, Bytes* pixels, uint32_t* width, uint32_t* height, uint32_t* channels,
           std::string* messages = nullptr);

}  // namespace jpegtest

#endif  // RSFORMATS_TESTS_JPEG_UTIL_H
