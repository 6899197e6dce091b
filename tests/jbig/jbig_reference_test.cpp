// Files written by the jbigkit encoder with many of its options decode to
// the planes its own decoder gives (one plane at a time, as PBM).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jbig_util.h"
#include "plugin.h"

namespace jbigtest {
namespace {

using rstest::ReadAll;
using rstest::ReadResult;
using rstest::TestPage;

bool HaveTools() { return rstest::HaveTool("pbmtojbg") && rstest::HaveTool("jbgtopbm"); }

// A picture with runs, edges and noise, so that templates, typical
// prediction and adaptive pixels all have work.
uint32_t PictureValue(uint32_t x, uint32_t y, uint32_t maxval, std::mt19937* rng) {
  uint32_t v = ((x / 5) * 7 + (y / 3) * 11) % (maxval + 1);
  if ((x + y) % 13 == 0) v = maxval - v;
  if ((*rng)() % 17 == 0) v = (*rng)() % (maxval + 1);
  if (y % 9 == 4) v = 0;  // whole white lines
  return v;
}

std::vector<uint8_t> MakeAnymap(uint32_t w, uint32_t h, uint32_t maxval, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string head = maxval == 1 ? "P4\n" + std::to_string(w) + " " + std::to_string(h) + "\n"
                                 : "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
                                       std::to_string(maxval) + "\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  const uint32_t rowBytes = (w + 7) / 8;
  for (uint32_t y = 0; y < h; ++y) {
    std::vector<uint8_t> row(maxval == 1 ? rowBytes : 0);
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t v = PictureValue(x, y, maxval, &rng);
      if (maxval == 1) {
        if (v) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
      } else if (maxval > 255) {
        row.push_back(uint8_t(v >> 8));
        row.push_back(uint8_t(v));
      } else {
        row.push_back(uint8_t(v));
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Rows of a binary PBM file (header skipped), or empty.
std::vector<uint8_t> PbmBits(const std::vector<uint8_t>& file, uint32_t* w, uint32_t* h) {
  std::string text(file.begin(), file.begin() + std::min<size_t>(file.size(), 64));
  unsigned width = 0, height = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "P4 %u %u%n", &width, &height, &used) != 2) return {};
  *w = width;
  *h = height;
  return std::vector<uint8_t>(file.begin() + used + 1, file.end());
}

// Samples of a binary PGM file, one or two bytes each, or empty.
std::vector<uint32_t> PgmLevels(const std::vector<uint8_t>& file, uint32_t* w, uint32_t* h,
                                uint32_t* maxval) {
  std::string text(file.begin(), file.begin() + std::min<size_t>(file.size(), 64));
  unsigned width = 0, height = 0, top = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "P5 %u %u %u%n", &width, &height, &top, &used) != 3) return {};
  *w = width;
  *h = height;
  *maxval = top;
  const size_t bytes = top > 255 ? 2 : 1;
  std::vector<uint32_t> out;
  for (size_t i = size_t(used) + 1; i + bytes <= file.size(); i += bytes)
    out.push_back(bytes == 2 ? uint32_t(file[i]) << 8 | file[i + 1] : file[i]);
  return out;
}

struct Case {
  const char* options;
  uint32_t width, height, maxval;
};

// Encodes the picture of the case, reads it, and compares the page with the
// reference decoder's image: a bi-level page bit for bit, a grey page level
// for level (jbgtopbm run with `decoderOptions`, its levels scaled to 8 bits
// as GreyOf does). Returns the reference's levels of a grey image.
std::vector<uint32_t> CheckAgainstReference(const Case& c, const std::string& encoder = "pbmtojbg",
                                            const std::string& decoderOptions = "") {
  SCOPED_TRACE(std::string(encoder) + " " + c.options + " " + std::to_string(c.width) + "x" +
               std::to_string(c.height) + " maxval " + std::to_string(c.maxval));
  const std::string dir = rstest::TempDir();
  const std::string in = dir + "/in." + (c.maxval == 1 ? "pbm" : "pgm");
  const std::string jbg = dir + "/out.jbg";
  const std::string out = dir + "/ref.pnm";
  std::vector<uint32_t> levels;
  EXPECT_TRUE(
      rstest::WriteFile(in, MakeAnymap(c.width, c.height, c.maxval, c.width * 31 + c.height)));
  std::string log;
  EXPECT_EQ(rstest::Run(encoder + " " + c.options + " " + in + " " + jbg + " 2>&1", &log), 0)
      << log;
  std::vector<uint8_t> bytes = rstest::ReadFile(jbg);
  ReadResult r;
  ReadAll(kJbig, bytes, &r);
  EXPECT_EQ(r.openStatus, 0u);
  if (r.readStatus.empty() || r.readStatus[0] != 0u) {
    ADD_FAILURE() << "read status " << (r.readStatus.empty() ? 0u : r.readStatus[0]);
    return levels;
  }
  TestPage* page = r.pages[0];
  uint32_t planes = 0;
  while ((uint32_t(1) << planes) <= c.maxval) ++planes;
  EXPECT_EQ(GetIntProperty(&page->props, PROP_BPP, 0), planes);

  EXPECT_EQ(rstest::Run("jbgtopbm " + decoderOptions + " " + jbg + " " + out + " 2>&1", &log), 0)
      << log;
  const std::vector<uint8_t> ref = rstest::ReadFile(out);
  uint32_t rw = 0, rh = 0, maxval = 1;
  std::vector<uint8_t> bits;
  if (planes == 1)
    bits = PbmBits(ref, &rw, &rh);
  else
    levels = PgmLevels(ref, &rw, &rh, &maxval);
  EXPECT_EQ(rw, c.width);
  EXPECT_EQ(maxval, c.maxval);
  EXPECT_LE(rh, uint32_t(page->info.header.biHeight));
  const uint32_t rowBytes = (rw + 7) / 8;
  if (planes == 1 ? bits.size() < size_t(rowBytes) * rh : levels.size() < size_t(rw) * rh) {
    ADD_FAILURE() << "the reference image is short";
    return levels;
  }
  int wrong = 0;
  for (uint32_t y = 0; y < rh; ++y) {
    const uint8_t* row = page->fb.Row(y);
    for (uint32_t x = 0; x < rw; ++x) {
      if (planes == 1)
        wrong += BitAt(page, x, y) != bool((bits[y * rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1);
      else
        wrong += row[x] != GreyOf(levels[size_t(y) * rw + x], planes);
    }
  }
  EXPECT_EQ(wrong, 0);
  return levels;
}

TEST(JbigReference, BiLevelFilesOfManyEncoderOptions) {
  if (!HaveTools()) GTEST_SKIP() << "pbmtojbg or jbgtopbm (jbigkit-bin) not installed";
  const Case cases[] = {
      {"-q", 200, 150, 1},
      {"-q", 1, 1, 1},
      {"-q", 9, 3, 1},
      {"-d 1", 123, 77, 1},
      {"-d 3", 300, 200, 1},
      {"-d 6", 64, 64, 1},
      {"-q -s 7", 100, 60, 1},
      {"-d 2 -s 3", 160, 120, 1},
      {"-q -p 0", 120, 90, 1},     // no typical or deterministic prediction
      {"-q -p 64", 120, 90, 1},    // two-line template
      {"-d 2 -p 4", 120, 90, 1},   // deterministic prediction only
      {"-d 2 -p 16", 120, 90, 1},  // differential typical prediction only
      {"-q -o 0", 100, 50, 1},
      {"-q -o 4", 100, 50, 1},   // SEQ
      {"-q -o 12", 100, 50, 1},  // SEQ and HITOLO
      {"-d 2 -o 0", 100, 50, 1},
      {"-d 2 -o 2", 100, 50, 1},
      {"-q -m 0", 100, 50, 1},
      {"-q -m 32", 150, 50, 1},
      {"-q -c -s 4", 100, 50, 1},     // template changes delayed
      {"-q -r -s 4", 100, 50, 1},     // stripes end with SDRST
      {"-q -C comment", 100, 50, 1},  // comment marker segment
      {"-q -Y 120", 100, 50, 1},      // height announced larger, corrected by NEWLEN
  };
  for (const Case& c : cases) CheckAgainstReference(c);
}

TEST(JbigReference, GreyFilesOfSeveralPlanes) {
  if (!HaveTools()) GTEST_SKIP() << "pbmtojbg or jbgtopbm (jbigkit-bin) not installed";
  // Gray-coded planes, the encoder's default: 2 to 10 planes, read as the
  // reference decoder reads them by default.
  const Case cases[] = {
      {"-q", 40, 30, 3},         {"-q", 40, 30, 7},        {"-q -s 5", 33, 20, 15},
      {"-q", 40, 30, 31},        {"-q -o 2", 40, 30, 63},  {"-q", 40, 30, 127},
      {"-d 2", 64, 48, 255},     {"-q -o 2", 20, 10, 511}, {"-q", 20, 10, 1023},
      {"-q -o 2", 20, 10, 4095},  // 12 planes interleaved: the top eight used
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> levels = CheckAgainstReference(c);
    // The reference gives back the picture that was encoded.
    std::vector<uint8_t> pgm = MakeAnymap(c.width, c.height, c.maxval, c.width * 31 + c.height);
    uint32_t w = 0, h = 0, maxval = 0;
    EXPECT_EQ(PgmLevels(pgm, &w, &h, &maxval), levels) << c.maxval;
  }
}

// Grey pages at users' sizes: a row of 70000 levels (over 64 KiB of frame
// buffer row) and a page above 50 megapixels.
TEST(JbigReference, GreyRowsWiderThan64KiBAndLargeGreyPages) {
  if (!HaveTools()) GTEST_SKIP() << "pbmtojbg or jbgtopbm (jbigkit-bin) not installed";
  for (const Case& c : {Case{"-q", 70000, 4, 15}, Case{"-q", 8000, 6400, 3}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    CheckAgainstReference(c);
  }
}

TEST(JbigReference, BinaryCodedGreyFilesReadAsGrayCode) {
  if (!HaveTools()) GTEST_SKIP() << "pbmtojbg or jbgtopbm (jbigkit-bin) not installed";
  // Nothing in a file tells binary-coded planes (pbmtojbg -b) from Gray-coded
  // ones: such a file needs jbgtopbm -b for its picture, and is read here
  // as jbgtopbm reads it without the flag.
  for (const Case& c : {Case{"-q -b", 40, 30, 15}, Case{"-q -b -s 5", 33, 20, 127}}) {
    std::vector<uint8_t> pgm = MakeAnymap(c.width, c.height, c.maxval, c.width * 31 + c.height);
    uint32_t w = 0, h = 0, maxval = 0;
    const std::vector<uint32_t> picture = PgmLevels(pgm, &w, &h, &maxval);
    EXPECT_NE(CheckAgainstReference(c), picture);
    const std::string dir = rstest::TempDir();
    ASSERT_EQ(rstest::Run("jbgtopbm -b " + dir + "/out.jbg " + dir + "/b.pgm"), 0);
    EXPECT_EQ(PgmLevels(rstest::ReadFile(dir + "/b.pgm"), &w, &h, &maxval), picture);
  }
}

// Ten files of different options, each cut at twenty places: never plain
// success. A cut single-layer bi-level file delivers the rows decoded
// before the cut, exactly as the reference decoder gives them, with
// FMT_W_TRUNCATED, and leaves the rest of the page as the host made it;
// other files, or cuts before the first row, fail with FMT_E_CORRUPT.
TEST(JbigReference, CutFilesKeepTheRowsBeforeTheCut) {
  if (!HaveTools()) GTEST_SKIP() << "pbmtojbg or jbgtopbm (jbigkit-bin) not installed";
  struct CutCase {
    Case c;
    bool rowsKept;  // one layer, one plane
  };
  const CutCase cases[] = {
      {{"-q", 200, 150, 1}, true},        {{"-q -s 7", 100, 60, 1}, true},
      {{"-q -p 0", 120, 90, 1}, true},    {{"-q -p 64", 120, 90, 1}, true},
      {{"-q -o 4", 100, 50, 1}, true},    {{"-q -c -s 4", 100, 50, 1}, true},
      {{"-q -r -s 4", 100, 50, 1}, true}, {{"-q -Y 120", 100, 50, 1}, true},
      {{"-d 2", 160, 120, 1}, false},     {{"-q -b", 40, 30, 15}, false},
  };
  const std::string dir = rstest::TempDir();
  for (const CutCase& cc : cases) {
    const Case& c = cc.c;
    SCOPED_TRACE(std::string(c.options) + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    const std::string in = dir + "/cut." + (c.maxval == 1 ? "pbm" : "pgm");
    const std::string jbg = dir + "/cut.jbg", pbm = dir + "/cut-ref.pbm";
    ASSERT_TRUE(rstest::WriteFile(in, MakeAnymap(c.width, c.height, c.maxval, c.width + 7)));
    ASSERT_EQ(rstest::Run(std::string("pbmtojbg ") + c.options + " " + in + " " + jbg), 0);
    const std::vector<uint8_t> bytes = rstest::ReadFile(jbg);
    uint32_t rw = 0, rh = 0;
    std::vector<uint8_t> ref;
    if (cc.rowsKept) {
      ASSERT_EQ(rstest::Run("jbgtopbm " + jbg + " " + pbm), 0);
      ref = PbmBits(rstest::ReadFile(pbm), &rw, &rh);
      ASSERT_EQ(rw, c.width);
    }
    const uint32_t rowBytes = (c.width + 7) / 8;
    for (size_t k = 0; k < 20; ++k) {
      const size_t cut = 1 + k * (bytes.size() - 2) / 19;
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
      ReadResult r;
      ReadAll(kJbig, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)), &r);
      if (cut < 20) {
        EXPECT_EQ(r.openStatus, FMT_E_BADHEADER);
        continue;
      }
      ASSERT_EQ(r.openStatus, 0u);
      const uint32_t status = r.readStatus.at(0);
      if (!cc.rowsKept) {
        EXPECT_EQ(status, FMT_E_CORRUPT);
        continue;
      }
      // Past the middle of the file some rows are always decoded.
      if (cut > bytes.size() / 2) {
        EXPECT_EQ(status, FMT_W_TRUNCATED);
      } else {
        EXPECT_TRUE(status == FMT_W_TRUNCATED || status == FMT_E_CORRUPT) << status;
      }
      TestPage* page = r.pages[0];
      uint32_t y = 0;
      for (; y < rh && y < uint32_t(page->info.header.biHeight); ++y) {
        bool same = true;
        for (uint32_t x = 0; x < c.width; ++x)
          same = same &&
                 BitAt(page, x, y) == bool((ref[y * rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1);
        if (!same) break;
      }
      if (status == FMT_W_TRUNCATED) {
        EXPECT_GT(y, 0u);
      }
      for (uint32_t rest = y; rest < uint32_t(page->info.header.biHeight); ++rest)
        for (uint32_t i = 0; i < rowBytes; ++i)
          ASSERT_EQ(page->fb.Row(rest)[i], 0) << "row " << rest << " is neither decoded nor left";
    }
  }
}

// Users' sizes: rows wider than 64 KiB (600000 pixels, 75000 bytes) and a
// page above 50 megapixels (8000 x 7000), made here with the encoder and
// compared byte for byte with the reference decoder's rows. The content is
// cheap to make: bands and runs computed per byte.
TEST(JbigReference, WideRowsAndLargePages) {
  if (!HaveTools()) GTEST_SKIP() << "pbmtojbg or jbgtopbm (jbigkit-bin) not installed";
  struct Big {
    uint32_t width, height;
    const char* options;
  };
  const std::string dir = rstest::TempDir();
  for (const Big& b : {Big{600000, 24, "-q"}, Big{600000, 12, "-d 3"}, Big{8000, 7000, "-q"}}) {
    SCOPED_TRACE(std::to_string(b.width) + "x" + std::to_string(b.height) + " " + b.options);
    const uint32_t rowBytes = b.width / 8;
    std::string head = "P4\n" + std::to_string(b.width) + " " + std::to_string(b.height) + "\n";
    std::vector<uint8_t> pbm(head.begin(), head.end());
    pbm.reserve(pbm.size() + size_t(rowBytes) * b.height);
    for (uint32_t y = 0; y < b.height; ++y)
      for (uint32_t i = 0; i < rowBytes; ++i) {
        const uint32_t band = (i / 97 + y / 5) % 3;
        pbm.push_back(band == 0 ? 0 : band == 1 ? uint8_t(i * 7 + y * 3) : 0xFF);
      }
    const std::string in = dir + "/big.pbm", jbg = dir + "/big.jbg", ref = dir + "/big-ref.pbm";
    ASSERT_TRUE(rstest::WriteFile(in, pbm));
    ASSERT_EQ(rstest::Run(std::string("pbmtojbg ") + b.options + " " + in + " " + jbg), 0);
    ASSERT_EQ(rstest::Run("jbgtopbm " + jbg + " " + ref), 0);
    uint32_t rw = 0, rh = 0;
    const std::vector<uint8_t> bits = PbmBits(rstest::ReadFile(ref), &rw, &rh);
    ASSERT_EQ(rw, b.width);
    ASSERT_EQ(rh, b.height);
    ASSERT_EQ(bits.size(), size_t(rowBytes) * b.height);

    ReadResult r;
    ReadAll(kJbig, rstest::ReadFile(jbg), &r);
    ASSERT_EQ(r.openStatus, 0u);
    ASSERT_EQ(r.readStatus.at(0), 0u);
    TestPage* page = r.pages[0];
    ASSERT_EQ(uint32_t(page->info.header.biWidth), b.width);
    ASSERT_EQ(uint32_t(page->info.header.biHeight), b.height);
    uint32_t wrongRows = 0;
    for (uint32_t y = 0; y < b.height; ++y)
      wrongRows += std::memcmp(page->fb.Row(y), bits.data() + size_t(y) * rowBytes, rowBytes) != 0;
    EXPECT_EQ(wrongRows, 0u);
  }
}

TEST(JbigReference, FaxProfileFiles) {
  if (!rstest::HaveTool("pbmtojbg85") || !rstest::HaveTool("jbgtopbm"))
    GTEST_SKIP() << "pbmtojbg85 or jbgtopbm (jbigkit-bin) not installed";
  // Templates that may move up to 127 pixels, the fax profile's default.
  for (const Case& c :
       {Case{"", 200, 100, 1}, Case{"-m 8", 200, 100, 1}, Case{"-m 0 -s 16", 90, 70, 1},
        Case{"-m 8 -p 64", 90, 70, 1}, Case{"-m 8 -C note", 90, 70, 1}})
    CheckAgainstReference(c, "pbmtojbg85");
  const std::string dir = rstest::TempDir();
  ASSERT_TRUE(rstest::WriteFile(dir + "/fax.pbm", MakeAnymap(40, 20, 1, 5)));
  ASSERT_EQ(rstest::Run("pbmtojbg85 " + dir + "/fax.pbm " + dir + "/fax.jbg"), 0);
  std::vector<uint8_t> bytes = rstest::ReadFile(dir + "/fax.jbg");
  ASSERT_GE(bytes.size(), 20u);
  EXPECT_EQ(bytes[16], 127);
  // The same profile from the full encoder.
  CheckAgainstReference(Case{"-f", 300, 120, 1});
  CheckAgainstReference(Case{"-f -s 16", 700, 120, 1});
}

}  // namespace
}  // namespace jbigtest
