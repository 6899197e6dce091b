// Anymaps made by netpbm and ImageMagick, plain and raw, at several sizes
// and maxvals, cut at twenty offsets inside their samples: every cut gives
// FMT_W_TRUNCATED with the rows before it (or fails to open), never plain
// success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cut_sweep.h"
#include "plugin.h"
#include "pnm_util.h"

namespace rstest {
namespace {

bool HaveTools() {
  return HaveTool("pgmnoise") && HaveTool("pgmtopbm") && HaveTool("pamdepth") &&
         HaveTool("pnmtoplainpnm") && HaveTool("pbmtext") && HaveTool("convert");
}

bool Space(uint8_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Describes a netpbm-made file (no comments): where the samples start and
// end, and the stored row size of a raw file.
CutFile Describe(const std::string& recipe, std::vector<uint8_t> bytes) {
  CutFile f;
  f.recipe = recipe;
  f.bytes = std::move(bytes);
  const std::vector<uint8_t>& b = f.bytes;
  const char kind = b.size() > 1 ? char(b[1]) : '0';
  const bool bitmap = kind == '1' || kind == '4';
  const int tokens = bitmap ? 3 : 4;
  std::vector<uint64_t> numbers;
  size_t pos = 0;
  for (int t = 0; t < tokens; ++t) {
    while (pos < b.size() && Space(b[pos])) ++pos;
    uint64_t v = 0;
    while (pos < b.size() && !Space(b[pos])) v = v * 10 + uint64_t(b[pos++] - '0');
    if (t > 0) numbers.push_back(v);
    ++pos;  // the one whitespace character that ends the header
  }
  f.dataStart = pos;
  if (kind >= '4') {
    f.dataEnd = b.size();
    const uint64_t width = numbers.at(0);
    const uint64_t maxval = bitmap ? 1 : numbers.at(2);
    const uint64_t channels = kind == '6' ? 3 : 1;
    f.rowBytes =
        bitmap ? size_t((width + 7) / 8) : size_t(channels * width * (maxval > 255 ? 2 : 1));
  } else {
    // Trailing whitespace after the last sample carries no pixels.
    size_t end = b.size();
    while (end > pos && Space(b[end - 1])) --end;
    f.dataEnd = end;
  }
  return f;
}

struct Recipe {
  uint32_t index;
  std::string command;  // writes a raw file to standard output
};

std::vector<Recipe> Recipes() {
  auto noise = [](int seed, int w, int h) {
    return "pgmnoise -randomseed=" + std::to_string(seed) + " " + std::to_string(w) + " " +
           std::to_string(h);
  };
  auto colour = [](int seed, int w, int h) {
    return "convert -seed " + std::to_string(seed) + " -size " + std::to_string(w) + "x" +
           std::to_string(h) + " xc: +noise Random -depth 8 ppm:-";
  };
  return {
      {kPbm, noise(1, 37, 23) + " | pgmtopbm -threshold"},
      {kPbm, noise(2, 64, 5) + " | pgmtopbm -threshold"},
      {kPbm, noise(3, 1, 30) + " | pgmtopbm -threshold"},
      {kPbm, noise(4, 200, 3) + " | pgmtopbm -threshold"},
      {kPbm, "pbmtext -builtin fixed Cut"},
      {kPgm, noise(5, 37, 23)},
      {kPgm, noise(6, 17, 9) + " | pamdepth 15"},
      {kPgm, noise(7, 23, 7) + " | pamdepth 65535"},
      {kPgm, noise(8, 5, 40) + " | pamdepth 1023"},
      {kPgm, noise(9, 120, 3) + " | pamdepth 3"},
      {kPpm, colour(1, 37, 23)},
      {kPpm, colour(2, 9, 11) + " | pamdepth 65535"},
      {kPpm, colour(3, 31, 4) + " | pamdepth 7"},
      {kPpm, colour(4, 3, 50) + " | pamdepth 1000"},
      {kPpm, colour(5, 100, 2) + " | pamdepth 100"},
  };
}

// Ten files per format: each recipe raw and as netpbm prints it plain.
TEST(PnmCuts, ReferenceFilesCutInTheirSamplesAreReported) {
  if (!HaveTools()) GTEST_SKIP() << "netpbm or ImageMagick missing";
  for (const Recipe& r : Recipes()) {
    for (bool plain : {false, true}) {
      const std::string command = r.command + (plain ? " | pnmtoplainpnm" : "");
      CutFile f = Describe(command, CommandBytes(command));
      ASSERT_GT(f.bytes.size(), 8u) << command;
      ASSERT_EQ(f.bytes[1], uint8_t(plain ? '0' + r.index - 2 : '3' + r.index - 2)) << command;
      CheckCuts(r.index, f);
    }
  }
}

}  // namespace
}  // namespace rstest
