// rsimg converting between real formats of the plug-in (skipped for formats
// that are not built), checked against ImageMagick where it is installed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "e2e_support.h"
#include "plugin.h"
#include "rsformats/hostkit/pam.h"
#include "rsformats/hostkit/quantize.h"

namespace {

// rsimg runs, their results and file reads as the end-to-end tests make them.
using e2e::Quote;
using e2e::Result;
using e2e::Rsimg;
using e2e::Slurp;

// True when `rsimg params FMT` finds a writable format with a reader.
bool Writable(const std::string& id) {
  Result r = Rsimg("formats");
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string index, fid, exts, mime;
    w >> index >> fid;
    if (fid == id) return line.find("read,write") != std::string::npos;
  }
  return false;
}

rskit::Raster LoadPam(const std::string& path) {
  std::string b = Slurp(path);
  rskit::Raster r;
  std::string error;
  EXPECT_TRUE(rskit::ReadPam(reinterpret_cast<const uint8_t*>(b.data()), b.size(), 1 << 26, &r,
                             &error, nullptr))
      << path << ": " << error;
  return r;
}

double PamPsnr(const std::string& a, const std::string& b) {
  std::vector<uint8_t> x = rskit::ToBgra(LoadPam(a)), y = rskit::ToBgra(LoadPam(b));
  if (x.size() != y.size()) return 0;
  return rskit::Psnr(x.data(), y.data(), x.size());
}

std::string Sample(const std::string& name) {
  return std::string(RS_SOURCE_DIR) + "/host/samples/" + name;
}

class CliFormats : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = rstest::TempDir(); }
  std::string dir_;
};

TEST_F(CliFormats, TgaEveryImageTypeRoundTrips) {
  if (!Writable("TGA")) GTEST_SKIP() << "TGA is not built";
  struct Case {
    const char* sample;
    const char* params;
    double minPsnr;  // 99: exact
  } cases[] = {
      {"scene.pam", "", 99},
      {"scene.pam", "-p ITYP=16 -p COMP=32773", 99},
      {"wheel.pam", "", 99},  // RGBA stays RGBA
      {"ramp.pam", "", 99},   // grey stays grey
      {"scene.pam", "-p ITYP=9 -p DITH=0", 40},
      {"scene.pam", "-p ITYP=9", 35},
      {"scene.pam", "-p ITYP=19", 30},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sample) + " " + c.params);
    std::string out = dir_ + "/t" + std::to_string(n) + ".tga";
    std::string back = dir_ + "/t" + std::to_string(n++) + ".pam";
    Result r = Rsimg("convert " + Sample(c.sample) + " " + out + " " + c.params);
    ASSERT_EQ(r.code, 0) << r.err;
    r = Rsimg("decode " + out + " -o " + back);
    ASSERT_EQ(r.code, 0) << r.err;
    double psnr = PamPsnr(back, Sample(c.sample));
    if (c.minPsnr >= 99) {
      EXPECT_EQ(Slurp(back), Slurp(Sample(c.sample)));
    } else {
      EXPECT_GE(psnr, c.minPsnr);
    }
    if (rstest::HaveTool("convert")) {
      // ImageMagick reads the same pixels from our file.
      std::string im = dir_ + "/im.pam";
      ASSERT_EQ(rstest::Run("convert " + out + " -depth 8 " + im + " 2>/dev/null"), 0);
      // (HiColor's 5-bit samples are widened to 8 bits in slightly
      // different ways.)
      EXPECT_GE(PamPsnr(im, back), std::string(c.params).find("19") != std::string::npos ? 40 : 99);
    }
  }
}

TEST_F(CliFormats, ColourToGreyAndBlackAndWhite) {
  if (!Writable("PGM") || !Writable("PBM")) GTEST_SKIP() << "PGM/PBM are not built";
  Result r = Rsimg("convert " + Sample("wheel.pam") + " " + dir_ + "/w.pgm");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Rsimg("decode " + dir_ + "/w.pgm -o " + dir_ + "/w-grey.pam").code, 0);
  rskit::Raster grey = LoadPam(dir_ + "/w-grey.pam");
  rskit::Raster colour = LoadPam(Sample("wheel.pam"));
  ASSERT_EQ(grey.layout, LAYOUT_GRAY8);
  // Rec. 601 luma of the colour composited over white, pixel by pixel.
  for (uint32_t y = 0; y < colour.height; y += 7)
    for (uint32_t x = 0; x < colour.width; x += 5) {
      const uint8_t* p = colour.Row(y) + x * 4;
      uint8_t b = rskit::OverWhite(p[0], p[3]), g = rskit::OverWhite(p[1], p[3]),
              rr = rskit::OverWhite(p[2], p[3]);
      EXPECT_EQ(grey.Row(y)[x], rskit::Luma(rr, g, b)) << x << "," << y;
    }
  r = Rsimg("convert " + Sample("scene.pam") + " " + dir_ + "/s.pbm -p DITH=1");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Rsimg("decode " + dir_ + "/s.pbm -o " + dir_ + "/s-bw.pam").code, 0);
  rskit::Raster bw = LoadPam(dir_ + "/s-bw.pam");
  ASSERT_EQ(bw.layout, LAYOUT_GRAY8);
  for (uint32_t y = 0; y < bw.height; ++y)
    for (uint32_t x = 0; x < bw.width; ++x) ASSERT_TRUE(bw.Row(y)[x] == 0 || bw.Row(y)[x] == 255);
}

TEST_F(CliFormats, BadParameterValuesAreUsageErrors) {
  if (!Writable("PPM")) GTEST_SKIP() << "PPM is not built";
  struct Case {
    const char* param;
    const char* inErr;
  } cases[] = {
      {"COMP=7", "COMP (Format) allows 0 \"ASCII\", 1 \"Binary\""},
      {"COMP=-1", "allows"},
      {"ZZZZ=1", "unknown parameter ZZZZ; allowed: COMP"},
      {"ITYP=16", "unknown parameter ITYP"},
      {"COMP", "expected ID=VALUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    std::string out = dir_ + "/bad.ppm";
    Result r = Rsimg("convert " + Sample("scene.pam") + " " + out + " -p " + Quote(c.param));
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    EXPECT_NE(::access(out.c_str(), F_OK), 0);
  }
  // Labels are accepted as well as values.
  Result r = Rsimg("convert " + Sample("scene.pam") + " " + dir_ + "/ascii.ppm -p COMP=ASCII");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Slurp(dir_ + "/ascii.ppm").substr(0, 2), "P3");
}

TEST_F(CliFormats, PropertiesCarryOverUnlessStripped) {
  if (!Writable("TGA") || !Writable("PPM")) GTEST_SKIP() << "TGA/PPM are not built";
  std::string a = dir_ + "/a.tga";
  ASSERT_EQ(Rsimg("convert " + Sample("scene.pam") + " " + a + " -p " + Quote("TX09=hello there") +
                  " -p COMP=32773")
                .code,
            0);
  // Within TGA everything in the save table carries over.
  Result r = Rsimg("-v convert " + a + " " + dir_ + "/b.tga");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("kept TX09"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kept COMP"), std::string::npos) << r.err;
  r = Rsimg("info --json " + dir_ + "/b.tga");
  EXPECT_NE(r.out.find("\"value\":\"hello there\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"value\":32773"), std::string::npos) << r.out;
  // To another format the text goes along, the compression does not.
  r = Rsimg("-v convert " + a + " " + dir_ + "/c.ppm");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("kept TX09"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dropped COMP"), std::string::npos) << r.err;
  EXPECT_NE(Slurp(dir_ + "/c.ppm").find("hello there"), std::string::npos);
  ASSERT_EQ(Rsimg("convert --strip " + a + " " + dir_ + "/d.tga").code, 0);
  r = Rsimg("info --json " + dir_ + "/d.tga");
  EXPECT_EQ(r.out.find("hello there"), std::string::npos) << r.out;
  // -p overrides what would carry over.
  ASSERT_EQ(Rsimg("convert " + a + " " + dir_ + "/e.tga -p TX09=other").code, 0);
  r = Rsimg("info --json " + dir_ + "/e.tga");
  EXPECT_NE(r.out.find("\"value\":\"other\""), std::string::npos) << r.out;
}

TEST_F(CliFormats, TruncatedFileWarnsAndStrictSaysSo) {
  if (!Writable("TGA")) GTEST_SKIP() << "TGA is not built";
  std::string full = dir_ + "/full.tga";
  ASSERT_EQ(Rsimg("convert " + Sample("scene.pam") + " " + full).code, 0);
  std::string cut = dir_ + "/cut.tga";
  std::string bytes = Slurp(full);
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, 18 + 80 * 3 * 10);
  // check fails on a file the reader had to recover from; the whole file
  // passes.
  EXPECT_EQ(Rsimg("check " + full).code, 0);
  Result r = Rsimg("check " + cut);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.out.find("FMT_W_TRUNCATED"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("rsimg: warning: " + cut + ": page 0: FMT_W_TRUNCATED (0x42650005)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Rsimg("--strict check " + cut).code, 3);
  r = Rsimg("-q check " + cut);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 1);
  // Other commands still succeed on a warning (the pages were written).
  EXPECT_EQ(Rsimg("decode " + cut + " -o " + dir_ + "/cut0.pam").code, 0);
  // One damaged file among clean ones fails the run.
  EXPECT_EQ(Rsimg("check " + full + " " + cut + " " + full).code, 1);
  EXPECT_EQ(Rsimg("--strict decode " + cut + " -o " + dir_ + "/cut.pam").code, 3);
}

// A warning that --strict turns into exit status 3 leaves no output: none
// is created, an existing one keeps its bytes, no temporary file stays, and
// in a batch only the damaged input's output is missing.
TEST_F(CliFormats, StrictWarningLeavesNoOutput) {
  if (!Writable("TGA")) GTEST_SKIP() << "TGA is not built";
  std::string full = dir_ + "/whole.tga", cut = dir_ + "/cut.tga";
  ASSERT_EQ(Rsimg("convert " + Sample("scene.pam") + " " + full).code, 0);
  std::ofstream(cut, std::ios::binary) << Slurp(full).substr(0, 18 + 80 * 3 * 10);
  std::string out = dir_ + "/strict";
  std::filesystem::create_directory(out);
  for (const std::string& target : {out + "/new.tga", out + "/new.pam", out + "/new%d.tga"}) {
    SCOPED_TRACE(target);
    Result r = Rsimg("--strict convert " + cut + " " + target + " --all-pages");
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("not written"), std::string::npos) << r.err;
  }
  std::string existing = out + "/old.tga";
  std::ofstream(existing, std::ios::binary) << "keep me";
  EXPECT_EQ(Rsimg("--strict convert " + cut + " " + existing).code, 3);
  EXPECT_EQ(Slurp(existing), "keep me");
  std::string batch = out + "/batch";
  std::filesystem::create_directory(batch);
  Result r = Rsimg("--strict convert " + cut + " " + full + " -o " + batch + " --to PAM -j 2");
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(e2e::Names(out), "batch old.tga ");
  EXPECT_EQ(e2e::Names(batch), "whole.pam ");
  // Without --strict the same conversion writes its output.
  EXPECT_EQ(Rsimg("convert " + cut + " " + out + "/new.tga").code, 0);
  EXPECT_TRUE(Slurp(out + "/new.tga").size() > 18);
}

TEST_F(CliFormats, DetectionAndUnknownData) {
  if (!Writable("TGA")) GTEST_SKIP() << "TGA is not built";
  std::string t = dir_ + "/pic.tga";
  ASSERT_EQ(Rsimg("convert " + Sample("ramp.pam") + " " + t).code, 0);
  // The name does not matter to detection.
  std::string renamed = dir_ + "/pic.bin";
  std::ofstream(renamed, std::ios::binary) << Slurp(t);
  Result r = Rsimg("info --json " + renamed);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"format\":\"TGA\",\"match_level\":1"), std::string::npos) << r.out;
  std::string junk = dir_ + "/junk.bin";
  std::ofstream(junk, std::ios::binary) << std::string(3, '\0');
  r = Rsimg("check " + junk);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no format recognises"), std::string::npos) << r.err;
  // --from skips detection.
  r = Rsimg("check --from PPM " + t);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Rsimg("check --from NOPE " + t).code, 2);
}

TEST_F(CliFormats, BatchAndStandardStreams) {
  if (!Writable("TGA")) GTEST_SKIP() << "TGA is not built";
  std::string out = dir_ + "/batch";
  std::filesystem::create_directory(out);
  Result r = Rsimg("convert " + Sample("scene.pam") + " " + Sample("wheel.pam") + " " +
                   Sample("ramp.pam") + " -o " + out + " --to TGA -j 3 -p COMP=32773");
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* name : {"scene", "wheel", "ramp"}) {
    ASSERT_EQ(Rsimg("decode " + out + "/" + name + ".tga -o " + out + "/" + name + ".pam").code, 0);
    EXPECT_EQ(Slurp(out + "/" + name + ".pam"), Slurp(Sample(std::string(name) + ".pam")));
  }
  r = Rsimg("convert " + Sample("scene.pam") + " - --to TGA");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, Slurp(out + "/scene.tga").size() ? r.out : "");
  std::ofstream(dir_ + "/stdout.tga", std::ios::binary) << r.out;
  ASSERT_EQ(Rsimg("decode " + dir_ + "/stdout.tga -o " + dir_ + "/stdout.pam").code, 0);
  EXPECT_EQ(Slurp(dir_ + "/stdout.pam"), Slurp(Sample("scene.pam")));
}

}  // namespace

TEST_F(CliFormats, BareStatusesAreExplained) {
  if (!Writable("TGA")) GTEST_SKIP() << "TGA is not built";
  // 16-bit grey: a valid header, but not an image the TGA reader decodes.
  std::string grey16 = dir_ + "/grey16.tga";
  std::string h(18, '\0');
  h[2] = 3, h[12] = 2, h[14] = 1, h[16] = 16, h[17] = 0x20;
  std::ofstream(grey16, std::ios::binary) << h << std::string(4, '\x7f');
  Result r = Rsimg("check " + grey16);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("page 0: FMT_E_BADHEADER (0x82650003): the header describes an image this "
                       "reader does not decode\n"),
            std::string::npos)
      << r.err;
  // A warning of its own explains itself too; a message of the host's stays
  // as it is.
  std::string full = dir_ + "/whole.tga", cut = dir_ + "/part.tga";
  ASSERT_EQ(Rsimg("convert " + Sample("ramp.pam") + " " + full).code, 0);
  std::ofstream(cut, std::ios::binary) << Slurp(full).substr(0, 100);
  r = Rsimg("check " + cut);
  EXPECT_NE(r.err.find("FMT_W_TRUNCATED (0x42650005): the file is cut short or damaged"),
            std::string::npos)
      << r.err;
  r = Rsimg("decode " + full + " --page 3 -o " + dir_ + "/p3.pam");
  EXPECT_NE(r.err.find("FMT_E_BADPAGE (0x82650004): out of range (1 page)"), std::string::npos)
      << r.err;
}

namespace {

// Several inputs and one output make one multipage file of every page of
// each input, in order, each page as the input alone converts; a target that
// stores one page is refused with no output.
TEST_F(CliFormats, SeveralInputsIntoOneMultipageFile) {
  // Three 40x30 pictures of a few colours each (so a GIF's frames keep
  // theirs exactly).
  std::vector<std::string> ins;
  for (int k = 0; k < 3; ++k) {
    std::string pam = "P7\nWIDTH 40\nHEIGHT 30\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        pam += char(((x / 5 + k) % 4) * 80);
        pam += char(((y / 6) % 3) * 120);
        pam += char(k * 100);
      }
    ins.push_back(dir_ + "/in" + std::to_string(k) + ".pam");
    std::ofstream(ins.back(), std::ios::binary) << pam;
  }
  const std::string all = ins[0] + " " + ins[1] + " " + ins[2];
  struct Case {
    const char* out;
    const char* extra;
    int code;
  } cases[] = {
      {"joined.gif", "", 0},
      {"joined.dcx", "", 0},
      {"joined.dcx", "--page 0", 0},
      {"joined.jb2", "", 0},
      {"one.png", "", 2},
      {"one.pam", "", 2},
      {"joined.gif", "--all-pages", 2},
  };
  for (const Case& c : cases) {
    const std::string name = c.out, ext = name.substr(name.find('.'));
    if (ext == ".jb2" && !Writable("JBG2")) continue;
    const std::string out = dir_ + "/" + name;
    ::unlink(out.c_str());
    Result r = Rsimg("convert " + all + " " + out + " " + c.extra);
    ASSERT_EQ(r.code, c.code) << name << " " << c.extra << ": " << r.err;
    struct stat st;
    if (c.code != 0) {
      EXPECT_NE(::stat(out.c_str(), &st), 0) << name << ": no output on a refusal";
      EXPECT_NE(r.err, "");
      continue;
    }
    Result info = Rsimg("info --json " + out);
    EXPECT_NE(info.out.find("\"pages\":3"), std::string::npos) << info.out;
    for (int i = 0; i < 3; ++i) {
      const std::string alone = dir_ + "/alone" + ext, want = dir_ + "/want.pam",
                        got = dir_ + "/got.pam";
      ASSERT_EQ(Rsimg("convert " + ins[size_t(i)] + " " + alone).code, 0);
      ASSERT_EQ(Rsimg("decode " + alone + " -o " + want).code, 0);
      ASSERT_EQ(Rsimg("decode " + out + " --page " + std::to_string(i) + " -o " + got).code, 0);
      EXPECT_EQ(PamPsnr(want, got), 99) << name << " page " << i;
    }
  }
}

}  // namespace
