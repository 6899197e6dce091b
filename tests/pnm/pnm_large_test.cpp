// Anymaps at users' sizes, all six magics: rows wider than 64 KiB (a
// 600000-pixel bitmap row, 70000-pixel grey rows, 16-bit grey rows of 80000
// bytes, 30000-pixel colour rows) and pages above 50 megapixels (grey
// 8000 x 6400, bitmap 8000 x 7000), made by netpbm, decoded once each and
// compared with the samples netpbm reads from the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cut_sweep.h"
#include "plugin.h"
#include "pnm_util.h"

namespace rstest {
namespace {

// A raw anymap as netpbm writes it (no comments).
struct RawImage {
  char kind = 0;  // '4', '5' or '6'
  uint32_t width = 0, height = 0, maxval = 1;
  size_t start = 0;  // offset of the first sample
};
bool ParseRaw(const std::vector<uint8_t>& b, RawImage* img) {
  const std::string head(b.begin(), b.begin() + std::ptrdiff_t(std::min<size_t>(64, b.size())));
  int used = 0;
  if (std::sscanf(head.c_str(), "P%c %u %u%n", &img->kind, &img->width, &img->height, &used) != 3)
    return false;
  if (img->kind != '4') {
    int more = 0;
    if (std::sscanf(head.c_str() + used, " %u%n", &img->maxval, &more) != 1) return false;
    used += more;
  }
  img->start = size_t(used) + 1;
  return true;
}

// Whether a decoded page holds the samples of netpbm's raw reading of the
// same file; reports the first difference.
void ExpectSame(TestPage* p, const std::vector<uint8_t>& raw, const std::string& what) {
  RawImage ref;
  ASSERT_TRUE(ParseRaw(raw, &ref)) << what << ": no reference";
  const uint32_t w = uint32_t(p->info.header.biWidth), h = uint32_t(p->info.header.biHeight);
  ASSERT_EQ(w, ref.width) << what;
  ASSERT_EQ(h, ref.height) << what;
  const uint8_t* s = raw.data() + ref.start;
  if (ref.kind == '4') {
    // Both hold 1 for black, most significant bit first; the bits after the
    // last pixel of a row are not compared.
    const size_t rowBytes = (size_t(w) + 7) / 8;
    ASSERT_EQ(raw.size(), ref.start + rowBytes * h) << what;
    const uint8_t lastMask = uint8_t(0xFF << ((8 - w % 8) % 8));
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* row = p->fb.Row(y);
      for (size_t i = 0; i < rowBytes; ++i) {
        const uint8_t mask = i + 1 == rowBytes ? lastMask : 0xFF;
        ASSERT_EQ(row[i] & mask, s[rowBytes * y + i] & mask)
            << what << ": row " << y << " byte " << i;
      }
    }
    return;
  }
  const uint32_t channels = ref.kind == '6' ? 3 : 1;
  const uint32_t bytes = ref.maxval > 255 ? 2 : 1;
  const size_t samples = size_t(w) * channels;
  ASSERT_EQ(raw.size(), ref.start + samples * bytes * h) << what;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = p->fb.Row(y);
    for (size_t i = 0; i < samples; ++i) {
      const uint8_t* at = s + (size_t(y) * samples + i) * bytes;
      const uint32_t v = bytes == 2 ? uint32_t(at[0] << 8 | at[1]) : at[0];
      ASSERT_EQ(row[i], ScaledSample(v, ref.maxval)) << what << ": row " << y << " sample " << i;
    }
  }
}

TEST(PnmLarge, WideRowsAndLargePagesMatchNetpbm) {
  if (!HaveTool("pgmnoise") || !HaveTool("rgb3toppm") || !HaveTool("pgmramp") ||
      !HaveTool("pbmmake") || !HaveTool("pamtopnm") || !HaveTool("pnmtoplainpnm") ||
      !HaveTool("pamdepth") || !HaveTool("pgmtopbm"))
    GTEST_SKIP() << "netpbm missing";
  const std::string dir = TempDir();
  std::string planes;
  for (int c = 0; c < 3; ++c) {
    const std::string p = dir + "/plane" + std::to_string(c) + ".pgm";
    CommandBytes("pgmnoise -randomseed=" + std::to_string(60 + c) + " 30000 3 > " + p);
    planes += " " + p;
  }
  struct Case {
    uint32_t index;
    std::string make;  // writes the file to standard output
  } cases[] = {
      {kPbm, "pgmnoise -randomseed=70 600000 2 | pgmtopbm -threshold"},
      {kPbm, "pgmnoise -randomseed=70 600000 2 | pgmtopbm -threshold | pnmtoplainpnm"},
      {kPgm, "pgmnoise -randomseed=71 70000 2"},
      {kPgm, "pgmnoise -randomseed=71 70000 2 | pnmtoplainpnm"},
      {kPgm, "pgmnoise -randomseed=72 40000 2 | pamdepth 65535"},
      {kPpm, "rgb3toppm" + planes},
      {kPpm, "rgb3toppm" + planes + " | pnmtoplainpnm"},
      {kPgm, "pgmramp -diagonal 8000 6400"},
      {kPbm, "pbmmake -g 8000 7000"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir + "/large" + std::to_string(n++) + ".pnm";
    CommandBytes(c.make + " > " + path);
    ReadResult r;
    ReadAll(c.index, ReadFile(path), &r);
    ASSERT_EQ(r.openStatus, 0u) << c.make;
    ASSERT_EQ(r.readStatus.at(0), 0u) << c.make;
    ASSERT_NE(r.pages[0]->info.frameBuffer, nullptr) << c.make;
    ExpectSame(r.pages[0], CommandBytes("pamtopnm " + path), c.make);
  }
}

}  // namespace
}  // namespace rstest
