// WBMP files made by netpbm and ImageMagick: ten of them cut at twenty
// offsets inside their rows (every cut reported with the rows before it),
// and images at users' sizes - rows wider than 64 KiB, pages above 50
// megapixels - decoded to the pixels netpbm reads from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cut_sweep.h"
#include "kit.h"
#include "wbmp_util.h"

namespace rstest {
namespace {

bool HaveTools() {
  return HaveTool("pgmnoise") && HaveTool("pgmtopbm") && HaveTool("pbmtowbmp") &&
         HaveTool("wbmptopbm") && HaveTool("convert");
}

// Where the rows of a WBMP start, and their size, from its header.
CutFile Describe(const std::string& recipe, std::vector<uint8_t> bytes) {
  CutFile f;
  f.recipe = recipe;
  f.bytes = std::move(bytes);
  size_t pos = 2;
  uint32_t numbers[2] = {0, 0};
  for (uint32_t& v : numbers) {
    while (pos < f.bytes.size()) {
      uint8_t b = f.bytes[pos++];
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
  }
  f.dataStart = pos;
  f.dataEnd = f.bytes.size();
  f.rowBytes = (size_t(numbers[0]) + 7) / 8;
  return f;
}

TEST(WbmpCuts, ReferenceFilesCutInTheirRowsAreReported) {
  if (!HaveTools()) GTEST_SKIP() << "netpbm or ImageMagick missing";
  const std::string dir = TempDir();
  int n = 0;
  struct Size {
    int w, h;
  };
  for (Size s : {Size{1, 30}, Size{7, 9}, Size{8, 8}, Size{9, 5}, Size{37, 23}, Size{130, 4},
                 Size{200, 2}, Size{1000, 3}}) {
    const std::string pbm = "pgmnoise -randomseed=" + std::to_string(11 + n) + " " +
                            std::to_string(s.w) + " " + std::to_string(s.h) +
                            " | pgmtopbm -threshold";
    const std::string command = pbm + " | pbmtowbmp";
    CheckCuts(kWbmpIndex, Describe(command, CommandBytes(command)));
    // ImageMagick's writer for the second maker of the same kind of file.
    if (n++ % 4 == 0) {
      const std::string path = dir + "/cut" + std::to_string(n) + ".wbmp";
      const std::string im = pbm + " | convert pbm:- " + path;
      CommandBytes(im);
      CheckCuts(kWbmpIndex, Describe(im, ReadFile(path)));
    }
  }
}

// Whether a decoded 1-bit page (1 white) holds the pixels of a raw PBM
// (1 black) as netpbm writes it; the bits after a row's last pixel are not
// compared.
bool SameBits(TestPage* p, const std::vector<uint8_t>& pbm) {
  const uint32_t w = uint32_t(p->info.header.biWidth);
  const uint32_t h = uint32_t(p->info.header.biHeight);
  const std::string head = "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n";
  const size_t rowBytes = (size_t(w) + 7) / 8;
  if (pbm.size() != head.size() + rowBytes * h ||
      Text({pbm.begin(), pbm.begin() + std::ptrdiff_t(head.size())}) != head)
    return false;
  const uint8_t lastMask = uint8_t(0xFF << ((8 - w % 8) % 8));
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* ours = p->fb.Row(y);
    const uint8_t* ref = pbm.data() + head.size() + rowBytes * y;
    for (size_t i = 0; i < rowBytes; ++i) {
      const uint8_t mask = i + 1 == rowBytes ? lastMask : 0xFF;
      if (((ours[i] ^ 0xFF) & mask) != (ref[i] & mask)) return false;
    }
  }
  return true;
}

// A row of 600000 pixels (75000 bytes) and a page of 56 megapixels, each
// made by netpbm, decoded once and compared with netpbm's reading of the
// file. wbmptopbm stops at widths of three multi-byte digits (16384 and up),
// and ImageMagick's width limit is lower still, so the wide file is compared
// with the bitmap netpbm encoded instead.
TEST(WbmpLarge, WideRowsAndLargePagesMatchNetpbm) {
  if (!HaveTools()) GTEST_SKIP() << "netpbm or ImageMagick missing";
  const std::string dir = TempDir();
  int n = 0;
  for (const char* pbm :
       {"pgmnoise -randomseed=5 600000 2 | pgmtopbm -threshold", "pbmmake -g 8000 7000"}) {
    const std::string base = dir + "/big" + std::to_string(n++);
    CommandBytes(std::string(pbm) + " > " + base + ".pbm");
    CommandBytes("pbmtowbmp " + base + ".pbm > " + base + ".wbmp");
    ReadResult r;
    ReadAll(kWbmpIndex, ReadFile(base + ".wbmp"), &r);
    ASSERT_EQ(r.openStatus, 0u) << pbm;
    ASSERT_EQ(r.readStatus.at(0), 0u) << pbm;
    ASSERT_NE(r.pages[0]->info.frameBuffer, nullptr) << pbm;
    const bool netpbmReads = r.pages[0]->info.header.biWidth < 16384;
    const std::vector<uint8_t> want =
        netpbmReads ? CommandBytes("wbmptopbm " + base + ".wbmp") : ReadFile(base + ".pbm");
    EXPECT_TRUE(SameBits(r.pages[0], want)) << pbm;
  }
}

}  // namespace
}  // namespace rstest
