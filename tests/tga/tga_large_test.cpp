// TGA at users' sizes: 24-bit rows of 30000 pixels (90000 bytes), raw and
// run-length, and an 8-bit grey page of 51 megapixels, made by netpbm,
// decoded once each and compared with netpbm's reading of the same file.
// (ImageMagick refuses widths above 16K here, so it is not the reference.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cut_sweep.h"
#include "plugin.h"
#include "tga_format.h"

namespace {

using rstest::CommandBytes;

// Samples of a raw PPM or PGM as netpbm writes it (maxval 255, no comments),
// with its size; empty when the header is not what is expected.
struct Reference {
  uint32_t width = 0, height = 0, channels = 0;
  const uint8_t* samples = nullptr;
};
Reference Parse(const std::vector<uint8_t>& pnm) {
  Reference r;
  const std::string head(pnm.begin(),
                         pnm.begin() + std::ptrdiff_t(std::min<size_t>(40, pnm.size())));
  char kind = 0;
  int used = 0;
  if (std::sscanf(head.c_str(), "P%c %u %u 255%n", &kind, &r.width, &r.height, &used) != 3 ||
      used == 0)
    return Reference();
  r.channels = kind == '6' ? 3 : 1;
  const size_t start = size_t(used) + 1;
  if (pnm.size() != start + size_t(r.width) * r.height * r.channels) return Reference();
  r.samples = pnm.data() + start;
  return r;
}

// Whether the decoded page, after its flip (the only operation netpbm's
// bottom-up files ask for), holds the reference's pixels; reports the first
// difference.
void ExpectSame(rstest::TestPage* page, const Reference& ref, const std::string& what) {
  ASSERT_NE(ref.samples, nullptr) << what << ": no reference";
  const uint32_t w = uint32_t(page->info.header.biWidth);
  const uint32_t h = uint32_t(page->info.header.biHeight);
  ASSERT_EQ(w, ref.width) << what;
  ASSERT_EQ(h, ref.height) << what;
  bool flip = false;
  for (uint64_t i = 0; i < page->ops.count; ++i) {
    ASSERT_EQ(page->ops.items[i].code, uint32_t(IMGOP_FLIP)) << what;
    flip = !flip;
  }
  const bool grey = page->info.layout == LAYOUT_GRAY8;
  ASSERT_TRUE(grey || page->info.layout == LAYOUT_BGR24) << what;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = page->fb.Row(flip ? h - 1 - y : y);
    const uint8_t* want = ref.samples + size_t(y) * w * ref.channels;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* px = want + size_t(x) * ref.channels;
      const bool same =
          grey ? row[x] == px[0]
               : row[3 * x] == px[2] && row[3 * x + 1] == px[1] && row[3 * x + 2] == px[0];
      ASSERT_TRUE(same) << what << ": pixel " << x << " of row " << y;
    }
  }
}

TEST(TgaLarge, WideRowsAndLargePagesMatchNetpbm) {
  if (!rstest::HaveTool("pgmnoise") || !rstest::HaveTool("rgb3toppm") ||
      !rstest::HaveTool("pamtotga") || !rstest::HaveTool("tgatoppm") ||
      !rstest::HaveTool("pamchannel") || !rstest::HaveTool("pgmramp"))
    GTEST_SKIP() << "netpbm missing";
  const std::string dir = rstest::TempDir();
  std::string planes;
  for (int c = 0; c < 3; ++c) {
    const std::string p = dir + "/wide" + std::to_string(c) + ".pgm";
    CommandBytes("pgmnoise -randomseed=" + std::to_string(40 + c) + " 30000 2 > " + p);
    planes += " " + p;
  }
  struct Case {
    std::string make;  // writes the TGA to standard output
    bool grey;
  } cases[] = {
      {"rgb3toppm" + planes + " | pamtotga -rgb -norle", false},
      {"rgb3toppm" + planes + " | pamtotga -rgb", false},
      {"pgmramp -diagonal 8000 6400 | pamtotga -mono -norle", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/large" + std::to_string(n++) + ".tga";
    CommandBytes(c.make + " > " + path);
    const std::string reference =
        "tgatoppm " + path + (c.grey ? " | pamchannel -tupletype=GRAYSCALE 0 | pamtopnm" : "");
    rstest::ReadResult r;
    rstest::ReadAll(tgatest::kTgaIndex, rstest::ReadFile(path), &r);
    ASSERT_EQ(r.openStatus, 0u) << c.make;
    ASSERT_EQ(r.infoStatus.at(0), 0u) << c.make;
    ASSERT_EQ(r.readStatus.at(0), 0u) << c.make;
    ASSERT_NE(r.pages[0]->info.frameBuffer, nullptr) << c.make;
    const std::vector<uint8_t> want = CommandBytes(reference);
    ExpectSame(r.pages[0], Parse(want), c.make);
  }
}

}  // namespace
