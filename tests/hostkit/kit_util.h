// Helpers of the few-calls kit tests: the plug-in loaded through the kit,
// generated source pictures, netpbm files of reference decoders as RGBA, and
// comparison of decoded pages.
#ifndef RSFORMATS_TESTS_KIT_UTIL_H
#define RSFORMATS_TESTS_KIT_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "rsformats/hostkit.h"

namespace kittest {

using Bytes = std::vector<uint8_t>;

// The plug-in beside the kit's library, loaded once per test binary; null
// (with the reason in *why) when it does not load.
const rskit::Kit* TheKit(std::string* why = nullptr);
// Declares `kit`, the loaded kit, or ends the test with the reason.
#define KIT_OR_FAIL(kit)                     \
  std::string kit##Why;                      \
  const rskit::Kit* kit = TheKit(&kit##Why); \
  ASSERT_TRUE(kit) << kit##Why

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A picture as 8-bit RGBA, rows from the top, no padding.
struct Picture {
  uint32_t width = 0, height = 0;
  Bytes rgba;
};

// The generated pictures every reference file is made from (kWidth x
// kHeight): colour (red and green ramps, blue waves) with an alpha that runs
// from opaque through partial to fully transparent, the same colour opaque,
// a grey picture, a bi-level one, and one of at most 216 colours.
constexpr uint32_t kWidth = 75, kHeight = 50;
enum class Kind { kColourAlpha, kColour, kGrey, kBilevel, kFewColours };
Picture MakePicture(Kind kind, uint32_t width = kWidth, uint32_t height = kHeight);

// A netpbm file of a picture: P7 RGB_ALPHA for kColourAlpha, P6 for colour,
// P5 for grey, P4 for bi-level (any picture whose pixels are black or white).
Bytes ToNetpbm(const Picture& p, Kind kind);
// Every image of a raw netpbm stream (P4, P5, P6, P7 with a maxval up to
// 255; several may follow one another), expanded to RGBA. False with the
// reason when the stream is not one.
bool FromNetpbm(const Bytes& data, std::vector<Picture>* out, std::string* why);

// The kit image (kRgba8) as a picture, and a kit image (kRgba8) of a picture.
Picture FromImage(const rskit::Image& image);
rskit::Image ToImage(const Picture& p);

// "" when the pictures are equal, else their sizes or the first differing
// pixel and how many differ.
std::string Difference(const Picture& want, const Picture& got);
// c with alpha a over white, and Rec. 601 luma, both rounded to nearest.
inline uint8_t OnWhite(uint8_t c, uint8_t a) {
  return uint8_t((c * a + 255 * (255 - a) + 127) / 255);
}
inline uint8_t Luma601(uint8_t r, uint8_t g, uint8_t b) {
  return uint8_t((299 * r + 587 * g + 114 * b + 500) / 1000);
}
// The picture composited over white (opaque).
Picture OverWhite(const Picture& p);

// Peak signal-to-noise ratio of the red, green and blue samples (pictures
// of one size), in dB; 99 for equal ones.
double ColourPsnr(const Picture& a, const Picture& b);
// The pictures' alpha samples.
Bytes Alpha(const Picture& p);

// Single quotes around a path for the shell.
std::string Q(const std::string& s);
// text with every {key} replaced by its value.
std::string Substitute(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& values);
// The first tool of a space-separated list that is not on PATH, or "".
std::string MissingTool(const std::string& tools);

}  // namespace kittest

#endif  // RSFORMATS_TESTS_KIT_UTIL_H
