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
#include "tga_format.h"

namespace {

using rstest::CommandBytes;
using rstest::CutFile;

CutFile Describe(const std::string& recipe, std::vector<uint8_t> bytes) {
  CutFile f;
  f.recipe = recipe;
  // Moved before the parse, which must therefore read f.bytes; the parameter no longer holds the
  // file.
  f.bytes = std::move(bytes);
  const tgatest::PixelData d = tgatest::PixelDataOf(f.bytes);
  f.dataStart = d.start;
  f.dataEnd = d.end;
  f.rowBytes = d.rowBytes;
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
      // Seeds 3 * seed + c never overlap: seed 1 uses 3, 4 and 5, seed 2 uses 6, 7 and 8.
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
  // For the colour maps, pamdepth cuts the number of distinct colours: a maximum of 3 leaves four
  // levels per channel, at most 64 colours, and a maximum of 1 leaves at most 8. Fewer levels also
  // make equal neighbours, and so runs, more likely.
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
    // An empty pixel range would leave nothing to cut, so it ends the test here and names the
    // recipe.
    ASSERT_GT(f.dataEnd, f.dataStart) << recipe;
    rstest::CheckCuts(tgatest::kTgaIndex, f);
  }
}

}  // namespace
