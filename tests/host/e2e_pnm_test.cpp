// PBM, PGM, PPM and WBMP through the rsimg command line against netpbm and
// ImageMagick: files they write decode with `rsimg decode` to the samples
// netpbm reads from them, and every file `rsimg convert` writes reads back
// through netpbm (and ImageMagick for WBMP) to the pixels that went in.
#include <gtest/gtest.h>

#include <cctype>

#include "e2e_support.h"

using namespace e2e;

namespace {

bool HaveNetpbm() {
  for (const char* t : {"pnmtoplainpnm", "pnmfile", "pamdepth", "pgmramp", "ppmpat", "pbmmake",
                        "pgmtopbm", "pamtopam", "pbmtowbmp", "wbmptopbm"})
    if (!rstest::HaveTool(t)) return false;
  return true;
}

class E2ePnm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveNetpbm()) GTEST_SKIP() << "netpbm tools not installed";
    for (const char* f : {"PBM", "PGM", "PPM", "WBMP"})
      if (!Writable(f)) GTEST_SKIP() << f << " is not built";
    dir_ = rstest::TempDir();
  }
  std::string dir_;
};

// What netpbm prints for a file with pnmtoplainpnm: the samples as read.
struct Plain {
  int channels = 0;  // 0: not parsed; 1 bitmap (1 black) or graymap; 3 pixmap
  bool bitmap = false;
  uint32_t width = 0, height = 0, maxval = 0;
  std::vector<uint32_t> samples;
};

Plain NetpbmSamples(const std::string& command) {
  std::string text;
  Plain p;
  if (rstest::Run(command + " | pnmtoplainpnm", &text) != 0 || text.size() < 2) return p;
  std::istringstream in(text);
  std::string magic;
  in >> magic >> p.width >> p.height;
  p.bitmap = magic == "P1";
  if (p.bitmap) {
    p.maxval = 1;
    // Plain bitmap digits need not be separated.
    char ch;
    while (in.get(ch))
      if (ch == '0' || ch == '1') p.samples.push_back(uint32_t(ch - '0'));
  } else {
    in >> p.maxval;
    uint32_t v;
    while (in >> v) p.samples.push_back(v);
  }
  p.channels = magic == "P3" ? 3 : magic == "P1" || magic == "P2" ? 1 : 0;
  if (p.samples.size() != size_t(p.width) * p.height * p.channels) p.channels = 0;
  return p;
}

// A sample of maxval m as rsimg delivers it: v * 255 / m rounded down for
// maxvals up to 255, the top eight bits of the sample above that. (netpbm and
// ImageMagick round to the nearest value, which differs by one here and
// there, so the netpbm samples are scaled by this rule, not by netpbm.)
uint8_t Scaled(uint32_t v, uint32_t m) {
  if (m <= 255) return uint8_t(v * 255 / m);
  uint32_t bits = 0;
  while (m >> bits) ++bits;
  return uint8_t(v >> (bits - 8));
}

Image ToImage(const Plain& p) {
  Image im;
  im.width = p.width;
  im.height = p.height;
  for (size_t i = 0; i < size_t(p.width) * p.height; ++i) {
    uint8_t r, g, b;
    if (p.bitmap) {
      r = g = b = p.samples[i] ? 0 : 255;
    } else if (p.channels == 1) {
      r = g = b = Scaled(p.samples[i], p.maxval);
    } else {
      r = Scaled(p.samples[i * 3], p.maxval);
      g = Scaled(p.samples[i * 3 + 1], p.maxval);
      b = Scaled(p.samples[i * 3 + 2], p.maxval);
    }
    im.bgra.insert(im.bgra.end(), {b, g, r, 255});
  }
  return im;
}

TEST_F(E2ePnm, ReferenceFilesDecodeToNetpbmsSamples) {
  struct Case {
    std::string make;  // writes the file to standard output
    const char* ext;
    std::string read;  // prints it for pnmtoplainpnm, reading standard input
  };
  std::vector<Case> cases = {
      {"pbmmake -g 37 23", "pbm", "cat"},
      {"pgmramp -diagonal 61 9 | pgmtopbm -threshold", "pbm", "cat"},
      {"pbmmake -g 37 23 | pbmtowbmp", "wbmp", "wbmptopbm"},
  };
  for (uint32_t m : {15u, 100u, 255u, 1023u, 65535u})
    cases.push_back({"pgmramp -diagonal 37 23 | pamdepth " + std::to_string(m), "pgm", "cat"});
  for (uint32_t m : {15u, 255u, 1000u, 65535u})
    cases.push_back({"ppmpat -g3 37 23 | pamdepth " + std::to_string(m), "ppm", "cat"});
  int n = 0;
  for (const Case& c : cases) {
    bool isPnm = std::string(c.ext) != "wbmp";
    for (bool plain : {false, true}) {
      if (plain && !isPnm) continue;
      SCOPED_TRACE(c.make + (plain ? " | pnmtoplainpnm" : ""));
      std::string path = dir_ + "/ref" + std::to_string(n++) + "." + c.ext;
      ASSERT_EQ(rstest::Run(c.make + (plain ? " | pnmtoplainpnm" : "") + " > " + path), 0);
      Plain p = NetpbmSamples(c.read + " < " + path);
      ASSERT_NE(p.channels, 0) << "netpbm cannot read " << path;
      Image ours;
      ASSERT_TRUE(RsimgDecode(path, &ours));
      EXPECT_EQ(CountDiffs(ours, ToImage(p), Exact), 0u);
    }
  }
  // A WBMP written by ImageMagick, against ImageMagick's decode.
  std::string wbmp = dir_ + "/magick.wbmp";
  ASSERT_EQ(rstest::Run("convert " + Sample("ramp.pam") + " -threshold 50% " + wbmp), 0);
  Image ours, ref;
  ASSERT_TRUE(RsimgDecode(wbmp, &ours));
  ASSERT_TRUE(MagickDecode(wbmp, &ref));
  EXPECT_EQ(CountDiffs(ours, ref, Exact), 0u);
}

TEST_F(E2ePnm, RsimgFilesReadBackThroughNetpbm) {
  // A black-and-white source: netpbm's bitmap of a ramp as a PAM.
  std::string bw = dir_ + "/bw.pam";
  ASSERT_EQ(rstest::Run("pgmramp -diagonal 61 9 | pgmtopbm -threshold | pamtopam > " + bw), 0);
  struct Case {
    std::string input;
    const char* to;
    const char* params;
    std::string magic;  // first bytes of the file
    bool pipe = false;
  } cases[] = {
      {bw, "PBM", "-p COMP=0", "P1"},
      {bw, "PBM", "-p COMP=1 -p 'TX09=made by rsimg'", "P4"},
      {Sample("ramp.pam"), "PGM", "-p COMP=0", "P2"},
      {Sample("ramp.pam"), "PGM", "-p COMP=1", "P5", true},
      {Sample("scene.pam"), "PPM", "-p COMP=0 -p 'TX09=a comment'", "P3"},
      {Sample("scene.pam"), "PPM", "-p COMP=1", "P6"},
      {Sample("scene.pam"), "PPM", "-p COMP=1", "P6", true},
      {bw, "WBMP", "", std::string(2, '\0')},
      {bw, "WBMP", "", std::string(2, '\0'), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.to + " " + c.params + (c.pipe ? " (pipe)" : ""));
    std::string ext = c.to;
    for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    std::string out = dir_ + "/ours" + std::to_string(n++) + "." + ext;
    std::string args = std::string(" --to ") + c.to + " " + c.params;
    Result r = c.pipe ? Rsimg("convert - -" + args, c.input, out)
                      : Rsimg("convert " + c.input + " " + out + args);
    ASSERT_EQ(r.code, 0) << r.err;
    bool wbmp = std::string(c.to) == "WBMP";
    EXPECT_EQ(Slurp(out).substr(0, 2), c.magic);
    if (!wbmp) {
      EXPECT_EQ(rstest::Run("pnmfile " + out + " >/dev/null 2>&1"), 0);
    }
    Plain p = NetpbmSamples((wbmp ? "wbmptopbm < " : "cat ") + out);
    ASSERT_NE(p.channels, 0) << "netpbm cannot read " << out;
    Image in;
    ASSERT_TRUE(LoadPam(c.input, &in));
    EXPECT_EQ(CountDiffs(ToImage(p), in, Exact), 0u);
    if (wbmp) {
      Image ref;
      ASSERT_TRUE(MagickDecode(out, &ref));
      EXPECT_EQ(CountDiffs(ref, in, Exact), 0u);
    }
  }
}

}  // namespace
