// TGA files made by netpbm and ImageMagick - colour-mapped, grey, 24 and 32
// bits, raw and run-length - cut at twenty offsets inside their pixel data:
// every cut gives FMT_W_TRUNCATED with the rows before it (or fails to
// open), never plain success.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cut_sweep.h"
#include "plugin.h"
#include "tga_util.h"

namespace {

using rstest::CommandBytes;
using rstest::CutFile;

// Where the pixel data of a TGA starts and ends, and the stored row size of
// a raw one, from its header and footer.
CutFile Describe(const std::string& recipe, std::vector<uint8_t> bytes) {
  CutFile f;
  f.recipe = recipe;
  f.bytes = std::move(bytes);
  const std::vector<uint8_t>& b = f.bytes;
  if (b.size() < 18) return f;
  auto u16 = [&](size_t at) { return size_t(b[at] | (b[at + 1] << 8)); };
  auto u32 = [&](size_t at) { return size_t(u16(at) | (u16(at + 2) << 16)); };
  const size_t mapBytes = b[1] ? u16(5) * ((size_t(b[7]) + 7) / 8) : 0;
  f.dataStart = 18 + b[0] + mapBytes;
  f.dataEnd = b.size();
  static const char kSignature[] = "TRUEVISION-XFILE.";
  if (b.size() >= 26 + 18 && std::memcmp(&b[b.size() - 18], kSignature, 18) == 0) {
    // The extension and developer areas follow the pixels.
    f.dataEnd = b.size() - 26;
    for (size_t at : {u32(b.size() - 26), u32(b.size() - 22)})
      if (at > f.dataStart && at < f.dataEnd) f.dataEnd = at;
  }
  if (!(b[2] & 8)) f.rowBytes = u16(12) * ((size_t(b[16]) + 7) / 8);
  return f;
}

bool HaveTools() {
  return rstest::HaveTool("pgmnoise") && rstest::HaveTool("rgb3toppm") &&
         rstest::HaveTool("pamtotga") && rstest::HaveTool("pamdepth") &&
         rstest::HaveTool("convert");
}

TEST(TgaCuts, ReferenceFilesCutInTheirPixelsAreReported) {
  if (!HaveTools()) GTEST_SKIP() << "netpbm or ImageMagick missing";
  const std::string dir = rstest::TempDir();
  // Colour noise from three grey noise planes.
  auto colour = [&](int seed, int w, int h) {
    std::string planes;
    for (int c = 0; c < 3; ++c) {
      const std::string p =
          dir + "/plane" + std::to_string(seed) + "_" + std::to_string(c) + ".pgm";
      CommandBytes("pgmnoise -randomseed=" + std::to_string(seed * 3 + c) + " " +
                   std::to_string(w) + " " + std::to_string(h) + " > " + p);
      planes += " " + p;
    }
    return "rgb3toppm" + planes;
  };
  auto grey = [](int seed, int w, int h) {
    return "pgmnoise -randomseed=" + std::to_string(seed) + " " + std::to_string(w) + " " +
           std::to_string(h);
  };
  auto magick = [](int seed, int w, int h, const std::string& options) {
    return "convert -seed " + std::to_string(seed) + " -size " + std::to_string(w) + "x" +
           std::to_string(h) + " xc: +noise Random -depth 8 " + options;
  };
  const std::vector<std::string> recipes = {
      colour(1, 37, 23) + " | pamtotga -rgb -norle",
      colour(2, 29, 11) + " | pamtotga -rgb",
      colour(3, 17, 9) + " | pamdepth 3 | pamtotga -cmap -norle",
      colour(4, 40, 6) + " | pamdepth 1 | pamtotga -cmap",
      grey(5, 33, 17) + " | pamtotga -mono -norle",
      grey(6, 50, 8) + " | pamdepth 3 | pamtotga -mono",
      magick(7, 31, 13, "tga:-"),
      magick(8, 23, 19, "-compress RLE tga:-"),
      magick(9, 19, 7, "-alpha set -channel A -fx 'i/w' +channel tga:-"),
      magick(10, 27, 5, "-colorspace Gray -compress RLE tga:-"),
  };
  for (const std::string& recipe : recipes) {
    CutFile f = Describe(recipe, CommandBytes(recipe));
    ASSERT_GT(f.dataEnd, f.dataStart) << recipe;
    rstest::CheckCuts(tgatest::kTgaIndex, f);
  }
}

}  // namespace
