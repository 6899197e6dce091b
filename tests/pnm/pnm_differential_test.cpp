// PBM, PGM and PPM against netpbm and ImageMagick: files made by netpbm in
// plain and raw form at several maxvals decode to the samples netpbm itself
// reads from them, and every file our writer makes reads back through netpbm
// and ImageMagick to the pixels it was given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "plugin.h"
#include "pnm_util.h"

namespace rstest {
namespace {

// Every tool that the pipelines of all three tests rely on must be found, or the tests skip.
// ImageMagick's convert and pamtopam are looked up separately, so their absence drops only the
// checks that use them.
bool HaveNetpbm() {
  return HaveTool("pgmramp") && HaveTool("ppmpat") && HaveTool("pbmmake") && HaveTool("pamdepth") &&
         HaveTool("pnmtoplainpnm") && HaveTool("pnmfile");
}

// Runs a command and returns its standard output. A gtest ASSERT cannot be used in a function that
// returns a value, so a failing command is recorded and the caller carries on with whatever output
// there was.
std::string Shell(const std::string& cmd) {
  std::string out;
  int rc = Run(cmd, &out);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

// The samples of a decoded page, one byte per sample (bitmaps: 1 black).
std::vector<uint32_t> OurSamples(TestPage* p) {
  std::vector<uint32_t> s;
  const uint32_t w = uint32_t(p->info.header.biWidth);
  // The height is cast to unsigned, so it must be positive; a negative one would turn into a huge
  // row count.
  for (uint32_t y = 0; y < uint32_t(p->info.header.biHeight); ++y) {
    const uint8_t* row = p->fb.Row(y);
    if (p->info.layout == LAYOUT_MONO1) {
      for (uint32_t x = 0; x < w; ++x) s.push_back((row[x / 8] >> (7 - x % 8)) & 1);
    } else {
      const uint32_t n = w * (p->info.layout == LAYOUT_BGR24 ? 3 : 1);
      for (uint32_t x = 0; x < n; ++x) s.push_back(row[x]);
    }
  }
  return s;
}

struct Generated {
  const char* name;
  uint32_t index;
  // Must stay raw, because the tests append pnmtoplainpnm themselves when they want the plain
  // form.
  std::string command;  // netpbm pipeline writing a raw file to stdout
  uint32_t maxval;
};

std::vector<Generated> NetpbmFiles() {
  std::vector<Generated> files;
  files.push_back({"pbm_gray", kPbm, "pbmmake -g 37 23", 1});
  files.push_back({"pbm_ramp", kPbm, "pgmramp -diagonal 61 9 | pgmtopbm -threshold", 1});
  // The values fall on both sides of 255, above which a raw sample takes two bytes, and include
  // both ends, 1 and 65535.
  for (uint32_t m : {1u, 2u, 15u, 100u, 255u, 1023u, 65535u}) {
    files.push_back({"pgm", kPgm, "pgmramp -diagonal 37 23 | pamdepth " + std::to_string(m), m});
  }
  for (uint32_t m : {15u, 100u, 255u, 1000u, 65535u}) {
    files.push_back({"ppm", kPpm, "ppmpat -g3 37 23 | pamdepth " + std::to_string(m), m});
  }
  return files;
}

// Has netpbm generate each file, then print that same file as plain text for reference, and
// compares the reader's samples with that text after scaling them to eight bits.
TEST(PnmDifferential, NetpbmFilesDecodeToNetpbmsSamples) {
  if (!HaveNetpbm()) GTEST_SKIP() << "netpbm tools not installed";
  const std::string dir = TempDir();
  int n = 0;
  for (const Generated& g : NetpbmFiles()) {
    for (bool plain : {false, true}) {
      // netpbm writes a plain graymap of maxval 1 as a plain bitmap.
      if (plain && g.index == kPgm && g.maxval == 1) continue;
      const std::string path = dir + "/np" + std::to_string(n++) + ".pnm";
      Shell(g.command + (plain ? " | pnmtoplainpnm" : "") + " > " + path);
      PlainImage ref = ParsePlain(Shell("pnmtoplainpnm " + path));
      ASSERT_NE(ref.kind, 0) << g.command;
      if (g.index == kPgm && ref.kind == 1) {
        // netpbm prints a graymap of maxval 1 as a bitmap, where 1 is black.
        for (auto& v : ref.samples) v = 1 - v;
        ref.maxval = 1;
      }
      std::vector<uint8_t> bytes = ReadFile(path);
      EXPECT_EQ(DetectBytes(g.index, bytes), DETECT_MATCH) << g.command;
      ReadResult r;
      ReadAll(g.index, bytes, &r);
      ASSERT_EQ(r.openStatus, 0u) << g.command;
      ASSERT_EQ(r.readStatus.at(0), 0u);
      TestPage* p = r.pages[0];
      EXPECT_EQ(uint32_t(p->info.header.biWidth), ref.width);
      EXPECT_EQ(uint32_t(p->info.header.biHeight), ref.height);
      // The fallback 9 matches neither form, so a missing property fails the check too.
      EXPECT_EQ(GetIntProperty(&p->props, PROP_COMP, 9), plain ? 0u : 1u);
      if (g.index != kPbm) {
        // Together these two checks tie the reader's maxval to netpbm's, and netpbm's to the one
        // the recipe asked for.
        EXPECT_EQ(GetIntProperty(&p->props, PROP_MAXV, 0), ref.maxval);
        EXPECT_EQ(ref.maxval, g.maxval);
      }
      std::vector<uint32_t> ours = OurSamples(p);
      ASSERT_EQ(ours.size(), ref.samples.size()) << g.command;
      size_t bad = 0;
      for (size_t i = 0; i < ours.size(); ++i) {
        uint32_t want = g.index == kPbm ? ref.samples[i] : ScaledSample(ref.samples[i], ref.maxval);
        // The counter moves only on a mismatch, so a file reports at most five bad samples instead
        // of thousands.
        if (ours[i] != want && bad++ < 5)
          ADD_FAILURE() << g.command << (plain ? " plain" : " raw") << " sample " << i << ": "
                        << ours[i] << " want " << want;
      }
    }
  }
}

TEST(PnmDifferential, NetpbmFilesMatchImageMagick) {
  if (!HaveNetpbm() || !HaveTool("convert")) GTEST_SKIP() << "netpbm or ImageMagick missing";
  const std::string dir = TempDir();
  int n = 0;
  for (const Generated& g : NetpbmFiles()) {
    const std::string path = dir + "/im" + std::to_string(n++) + ".pnm";
    Shell(g.command + " > " + path);
    // Both raw outputs hold one byte per sample with no header, so a 37 by 23 page gives 851 bytes
    // in gray and 2553 in rgb.
    const char* map = g.index == kPpm ? "rgb" : "gray";
    std::string im = Shell("convert " + path + " -depth 8 " + map + ":-");
    ReadResult r;
    ReadAll(g.index, ReadFile(path), &r);
    ASSERT_EQ(r.openStatus, 0u);
    std::vector<uint32_t> ours = OurSamples(r.pages[0]);
    ASSERT_EQ(ours.size(), im.size()) << g.command;
    // ImageMagick rounds where the reader truncates; they agree within one.
    // Above 255 the reader keeps the top eight bits, which falls short of
    // exact scaling by as much as the maxval falls short of a power of two.
    const int slack = 1 + (g.index == kPbm ? 0 : 255 - ScaledSample(g.maxval, g.maxval));
    size_t bad = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      // The cast comes first because char may be signed, which would turn 255 into -1.
      int want = uint8_t(im[i]);
      // A set bitmap bit is black, which ImageMagick's gray output shows as 0.
      int got = g.index == kPbm ? (ours[i] ? 0 : 255) : int(ours[i]);
      if (std::abs(got - want) > slack && bad++ < 5)
        ADD_FAILURE() << g.command << " sample " << i << ": " << got << " want " << want;
    }
  }
}

TEST(PnmDifferential, OurFilesReadBackThroughNetpbmAndImageMagick) {
  if (!HaveNetpbm()) GTEST_SKIP() << "netpbm tools not installed";
  const bool haveIm = HaveTool("convert");
  const std::string dir = TempDir();
  // The fixed seed makes each run write the same pixels, so a failure can be repeated.
  std::mt19937 rng(66);
  int n = 0;
  for (uint32_t index : {kPbm, kPgm, kPpm}) {
    for (uint32_t comp : {0u, 1u}) {
      // Widths 1, 13 and 150 end a bitmap row inside a byte, while 64 fills its bytes exactly. At
      // 13, the last three bits of the second byte are random padding that must not affect the
      // result.
      for (int32_t width : {1, 13, 64, 150}) {
        const int32_t height = 7;
        Rows rows(height, std::vector<uint8_t>(RowBytesOf(index, width)));
        for (auto& r : rows)
          for (auto& b : r) b = uint8_t(rng());
        WriteJob job = PageJob(index, width, rows, comp);
        job.texts = {{PROP_TX09, "written for netpbm"}};
        Written out;
        Encode(index, job, &out);
        ASSERT_EQ(out.write, 0u);
        const std::string path = dir + "/ours" + std::to_string(n++) + ".pnm";
        ASSERT_TRUE(WriteFile(path, out.bytes));

        static const char* kNames[] = {"PBM", "PGM", "PPM"};
        std::string info = Shell("pnmfile " + path);
        // Indexing by the difference needs kPbm, kPgm and kPpm to be consecutive, as does the kind
        // check below. A raw 13 pixel wide graymap looks for "PGM raw, 13 by 7".
        std::string want = std::string(kNames[index - kPbm]) + (comp ? " raw, " : " plain, ") +
                           std::to_string(width) + " by " + std::to_string(height);
        EXPECT_NE(info.find(want), std::string::npos) << info << " / " << want;
        // The output is thrown away; only the exit status checked in Shell counts.
        if (HaveTool("pamtopam")) Shell("pamtopam < " + path + " > /dev/null");

        // The samples the page was given, in file order (red first).
        std::vector<uint32_t> given;
        for (const auto& r : rows) {
          if (index == kPbm) {
            for (int32_t x = 0; x < width; ++x)
              given.push_back((r[size_t(x) / 8] >> (7 - x % 8)) & 1);
          } else if (index == kPpm && comp == 0) {
            // Rows for a plain pixmap hold blue first, so bytes 10 20 30 are expected in the file
            // as 30 20 10. Rows for a raw one are already in file order and take the branch below.
            for (size_t x = 0; x < r.size(); x += 3)
              given.insert(given.end(), {r[x + 2], r[x + 1], r[x]});
          } else {
            given.insert(given.end(), r.begin(), r.end());
          }
        }
        PlainImage ref = ParsePlain(Shell("pnmtoplainpnm " + path));
        ASSERT_EQ(ref.kind, int(index - kPbm + 1));
        // Values are compared without scaling, so the file has to keep the full 0 to 255 range of
        // the random bytes.
        EXPECT_EQ(ref.samples, given) << path;
        if (haveIm) {
          std::string im =
              Shell("convert " + path + " -depth 8 " + (index == kPpm ? "rgb" : "gray") + ":-");
          ASSERT_EQ(im.size(), given.size());
          for (size_t i = 0; i < given.size(); ++i) {
            uint32_t w = index == kPbm ? (given[i] ? 0 : 255) : given[i];
            if (uint8_t(im[i]) != w) {
              ADD_FAILURE() << path << " ImageMagick sample " << i;
              break;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace rstest
