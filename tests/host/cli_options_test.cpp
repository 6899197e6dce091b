// rsimg convert's choice of target and save parameters: format names and
// aliases, --quality and -c, and rsimg's PNG filtering against ImageMagick.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e_support.h"

namespace {

using e2e::Result;
using e2e::Rsimg;
using e2e::Sample;
using e2e::Slurp;

std::string Params(const std::string& file) { return Rsimg("info -v " + file).out; }

class CliOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rstest::TempDir() + "/options";
    std::filesystem::create_directory(dir_);
  }
  std::string dir_;
};

// Every name and alias, by --to and as an extension, in any case, reaches
// its format; .j2k and .jpc make a bare codestream, .jp2 a JP2 file.
TEST_F(CliOptions, TargetNamesAndAliases) {
  struct Case {
    const char* name;
    const char* id;
    const char* mustHave;  // in `info -v` of the output, or ""
  } cases[] = {
      {"jpg", "JPEG", ""},
      {"JPEG", "JPEG", ""},
      {"Jpe", "JPEG", ""},
      {"jp2", "JP2K", "J2ST File format            0"},
      {"j2k", "JP2K", "J2ST File format            1"},
      {"JPC", "JP2K", "J2ST File format            1"},
      {"pbm", "PBM", ""},
      {"pgm", "PGM", ""},
      {"ppm", "PPM", ""},
      {"pnm", "PPM", ""},
      {"tga", "TGA", ""},
      {"pcx", "PCX", ""},
      {"dcx", "DCX", ""},
      {"gif", "GIF", ""},
      {"PNG", "PNG", ""},
      {"wbmp", "WBMP", ""},
      {"jb2", "JBG2", ""},
      {"jbig2", "JBG2", ""},
      {"jng", "JNG", ""},
      {"pam", "PAM", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.id) != "PAM" && !e2e::Writable(c.id)) continue;
    for (bool byExtension : {false, true}) {
      std::string out = dir_ + "/n-" + c.name + (byExtension ? "." + std::string(c.name) : ".bin");
      Result r = Rsimg("convert " + Sample("scene.pam") + " " + out +
                       (byExtension ? "" : std::string(" --to ") + c.name));
      ASSERT_EQ(r.code, 0) << r.err;
      r = Rsimg("info --json " + out);
      EXPECT_NE(r.out.find(std::string("\"format\":\"") + c.id + "\""), std::string::npos) << r.out;
      if (*c.mustHave) {
        EXPECT_NE(Params(out).find(c.mustHave), std::string::npos) << Params(out);
      }
    }
  }
  // A batch names its outputs by the extension --to gives.
  if (e2e::Writable("JP2K") && e2e::Writable("JPEG")) {
    std::string batch = dir_ + "/batch";
    std::filesystem::create_directory(batch);
    ASSERT_EQ(Rsimg("convert " + Sample("scene.pam") + " -o " + batch + " --to j2k").code, 0);
    EXPECT_NE(Params(batch + "/scene.j2k").find("J2ST File format            1"),
              std::string::npos);
    ASSERT_EQ(Rsimg("convert " + Sample("scene.pam") + " -o " + batch + " --to JPE").code, 0);
    EXPECT_GT(Slurp(batch + "/scene.jpg").size(), 0u);
  }
  // -p says otherwise than the name: -p wins.
  if (e2e::Writable("JP2K")) {
    std::string out = dir_ + "/p.j2k";
    ASSERT_EQ(Rsimg("convert " + Sample("scene.pam") + " " + out + " -p J2ST=0").code, 0);
    EXPECT_NE(Params(out).find("J2ST File format            0"), std::string::npos);
  }
}

// Names of formats rsimg does not write are refused with the list of what
// it does write, and nothing is written.
TEST_F(CliOptions, UnknownAndReadOnlyTargetsAreRefused) {
  dir_ += "/refused";
  std::filesystem::create_directory(dir_);
  for (const std::string& args :
       {std::string("x.tif"), std::string("x.webp"), std::string("x --to tiff"),
        std::string("x --to BMP"), std::string("x.ico"), std::string("x --to jbig")}) {
    SCOPED_TRACE(args);
    Result r = Rsimg("convert " + Sample("scene.pam") + " " + dir_ + "/" + args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("PAM, PNG, GIF"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("jpg, jpeg"), std::string::npos) << r.err;
  }
  Result r = Rsimg("convert " + Sample("scene.pam") + " " + dir_ + "/x --to webp");
  EXPECT_NE(r.err.find("unknown format webp; rsimg writes PAM"), std::string::npos) << r.err;
  EXPECT_EQ(e2e::Names(dir_), "");
}

// --quality and -c set each format's own parameter; a format without one
// refuses the shorthand; an explicit -p wins over it.
TEST_F(CliOptions, QualityAndCompressionShorthands) {
  if (!e2e::Writable("JPEG") || !e2e::Writable("PNG")) GTEST_SKIP() << "JPEG or PNG not built";
  std::string in = Sample("scene.pam");
  auto size = [&](const std::string& name, const std::string& args) {
    std::string out = dir_ + "/" + name;
    Result r = Rsimg("convert " + in + " " + out + " " + args);
    EXPECT_EQ(r.code, 0) << args << ": " << r.err;
    return Slurp(out).size();
  };
  EXPECT_LT(size("q10.jpg", "--quality 10"), size("q95.jpg", "--quality 95"));
  EXPECT_EQ(Slurp(dir_ + "/q10.jpg"), (size("p10.jpg", "-p JQLT=10"), Slurp(dir_ + "/p10.jpg")));
  EXPECT_EQ(size("win.jpg", "--quality 10 -p JQLT=95"), Slurp(dir_ + "/q95.jpg").size());
  EXPECT_LT(size("c9.png", "-c 9"), size("c0.png", "--compression 0"));
  EXPECT_EQ(Slurp(dir_ + "/c9.png"), (size("l9.png", "-p CLEV=10"), Slurp(dir_ + "/l9.png")));
  if (e2e::Writable("JP2K")) {
    EXPECT_LT(size("q5.jp2", "--quality 5"), size("q100.jp2", "--quality 100"));
  }
  if (e2e::Writable("JNG")) {
    EXPECT_LT(size("q5.jng", "--quality 5"), size("q99.jng", "--quality 99"));
  }
  struct Refused {
    std::string args, inErr;
  } refused[] = {
      {dir_ + "/r.png --quality 50", "--quality does not apply to PNG"},
      {dir_ + "/r.tga -c 9", "-c does not apply to TGA"},
      {dir_ + "/r.jpg -c 9", "-c does not apply to JPEG"},
      {dir_ + "/r.pam --quality 50", "PAM output takes no --quality"},
      {dir_ + "/r.jpg --quality 0", "from 1 to 100"},
      {dir_ + "/r.jpg --quality 101", "from 1 to 100"},
      {dir_ + "/r.png -c 10", "from 0 (none) to 9"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.args);
    Result r = Rsimg("convert " + in + " " + c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
  }
  Result r = Rsimg("-v convert " + in + " " + dir_ + "/v.jpg --quality 10 -p JQLT=95");
  EXPECT_NE(r.err.find("-p JQLT wins over --quality"), std::string::npos) << r.err;
}

// rsimg's PNG files are about as small as ImageMagick's for a photograph and
// a drawing of many colours (both kept 24-bit): rows get adaptive filters,
// unless -p FILT chooses one.
TEST_F(CliOptions, PngSizesMatchImageMagick) {
  if (!e2e::Writable("PNG")) GTEST_SKIP() << "PNG is not built";
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  std::string photo = dir_ + "/rose.ppm", drawing = dir_ + "/drawing.ppm";
  ASSERT_EQ(rstest::Run("convert rose: -depth 8 " + photo), 0);
  ASSERT_EQ(rstest::Run("convert -size 240x160 xc:white -fill '#c03020' -draw 'circle 120,80 "
                        "120,20' -fill '#2040a0' -draw 'rectangle 10,10 80,60' -fill black "
                        "-draw 'line 0,150 239,100' -depth 8 " +
                        drawing),
            0);
  for (const std::string& in : {photo, drawing}) {
    SCOPED_TRACE(in);
    std::string ours = in + ".png", theirs = in + ".im.png", none = in + ".f0.png";
    ASSERT_EQ(rstest::Run("convert " + in + " " + theirs), 0);
    ASSERT_EQ(Rsimg("convert " + in + " " + ours).code, 0);
    ASSERT_EQ(Rsimg("convert " + in + " " + none + " -p FILT=0").code, 0);
    size_t a = Slurp(ours).size(), b = Slurp(theirs).size();
    EXPECT_LE(a, b + b / 20) << "rsimg " << a << " bytes, ImageMagick " << b;
    EXPECT_NE(Slurp(ours), Slurp(none));
    if (rstest::HaveTool("pngcheck")) {
      EXPECT_EQ(rstest::Run("pngcheck -q " + ours), 0);
    }
    // The same pixels.
    e2e::Image got, want;
    ASSERT_TRUE(e2e::MagickDecode(ours, &got));
    ASSERT_TRUE(e2e::MagickDecode(in, &want));
    EXPECT_EQ(got.bgra, want.bgra);
  }
}

}  // namespace

namespace {

// decode writes what OUT's extension names; an extension of no format it
// writes is refused and writes nothing.
TEST_F(CliOptions, DecodeWritesTheFormatItsExtensionNames) {
  std::string in = Sample("scene.pam");
  struct Case {
    const char* name;
    const char* id;     // must be writable, "" for rsimg's own PAM
    const char* magic;  // the output's first bytes
  } cases[] = {
      {"d.pam", "", "P7\n"},         {"d", "", "P7\n"},
      {"d.PPM", "PPM", "P6"},        {"d.pgm", "PGM", "P5"},
      {"d.pbm", "PBM", "P4"},        {"d.png", "PNG", "\x89PNG"},
      {"d.jpg", "JPEG", "\xff\xd8"}, {"d.bin --to pgm", "PGM", "P5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.id && !e2e::Writable(c.id)) continue;
    std::string args = c.name, file = dir_ + "/" + args.substr(0, args.find(' '));
    Result r = Rsimg("decode " + in + " -o " + dir_ + "/" + args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Slurp(file).rfind(c.magic, 0), 0u) << Slurp(file).substr(0, 16);
  }
  // Lossless ones hold the same pixels as the PAM.
  if (e2e::Writable("PPM")) {
    ASSERT_EQ(Rsimg("decode " + dir_ + "/d.PPM -o " + dir_ + "/back.pam").code, 0);
    EXPECT_EQ(Slurp(dir_ + "/back.pam"), Slurp(dir_ + "/d.pam"));
  }
  Result r = Rsimg("decode " + in + " -o " + dir_ + "/d.tif");
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("decode: unknown output extension \".tif\"; use --to with one of PAM"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(e2e::Slurp(dir_ + "/d.tif").size());
  struct stat st;
  EXPECT_NE(::stat((dir_ + "/d.tif").c_str(), &st), 0);
  EXPECT_EQ(Rsimg("decode " + in + " -o " + dir_ + "/e.jpg --quality 5").code, 2);
}

}  // namespace

namespace {

// info prints a line a page by default, the detailed listing with -v (ids
// without padding, names and labels beside numbers) and valid JSON.
TEST_F(CliOptions, InfoLinesDetailAndJson) {
  if (!e2e::Writable("GIF") || !e2e::Writable("JPEG")) GTEST_SKIP() << "GIF or JPEG not built";
  std::string gif = dir_ + "/two.gif", jpg = dir_ + "/one.jpg";
  ASSERT_EQ(Rsimg("convert " + Sample("scene.pam") + " " + Sample("scene.pam") + " " + gif).code,
            0);
  ASSERT_EQ(Rsimg("convert " + Sample("ramp.pam") + " " + jpg).code, 0);
  std::string gifSize = std::to_string(Slurp(gif).size()) + "B";
  Result r = Rsimg("info " + gif + " " + jpg);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, gif + "[0] GIF 80x48 8-bit indexed 2 pages " + gifSize + "\n" + gif +
                       "[1] GIF 80x48 8-bit indexed 2 pages " + gifSize + "\n" + jpg +
                       " JPEG 64x32 8-bit grey 1 page " + std::to_string(Slurp(jpg).size()) +
                       "B\n");
  r = Rsimg("-v info " + jpg);
  for (const char* line : {"    COMP Compression            7 \"JPEG\"\n",
                           "    FMT  Format                 \"JPEG\" (0x4A504547)\n",
                           "  page 0: LAYOUT_GRAY8 (grey) 64x32"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  r = Rsimg("--json info " + gif + " " + jpg);
  std::string path = dir_ + "/info.json", out;
  std::ofstream(path) << r.out;
  if (rstest::HaveTool("python3")) {
    e2e::Command parse("python3", "-m json.tool " + e2e::Quote(path));
    parse.out = e2e::NullDevice();
    EXPECT_EQ(parse.Run(), 0) << r.out;
  }
  EXPECT_EQ(r.out.find(" \""), std::string::npos) << r.out;  // no id ends in a space
  EXPECT_NE(r.out.find("{\"id\":\"FMT\",\"label\":\"Format\",\"kind\":\"int\",\"value\":"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(",\"value_label\":\"JPEG\"}"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// Evaluates a Python expression on a JSON text (as d); "" when it is not
// JSON.
std::string JsonEval(const std::string& dir, const std::string& json, const std::string& expr) {
  std::string path = dir + "/report.json", out;
  std::ofstream(path) << json;
  if (rstest::Run(
          "python3 -c " +
              e2e::Quote("import json,sys\nd=json.load(open(sys.argv[1]))\nprint(" + expr + ")") +
              " " + path + " 2>/dev/null",
          &out) != 0)
    return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// convert --json reports what it wrote: inputs, OUT, format, pages, size,
// bytes of each file and the warnings, also for a batch, one file a page and
// standard output (the report then goes to standard error).
TEST_F(CliOptions, ConvertJsonReport) {
  if (!rstest::HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  if (!e2e::Writable("TGA") || !e2e::Writable("GIF")) GTEST_SKIP() << "TGA or GIF not built";
  std::string full = dir_ + "/j-full.tga", cut = dir_ + "/j-cut.tga";
  ASSERT_EQ(Rsimg("convert " + Sample("scene.pam") + " " + full).code, 0);
  std::ofstream(cut, std::ios::binary) << Slurp(full).substr(0, 18 + 80 * 3 * 10);

  std::string out = dir_ + "/j-out.gif";
  Result r = Rsimg("--json convert " + cut + " " + out);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      JsonEval(dir_, r.out,
               "d['schema'], d['inputs'] == [" + e2e::Quote(cut) +
                   "], d['output'] == " + e2e::Quote(out) +
                   ", d['format'], d['ok'], d['pages'], d['width'], d['height'], "
                   "d['bytes'], [w['status'] for w in d['warnings']]"),
      "1 True True GIF True 1 80 48 " + std::to_string(Slurp(out).size()) + " ['FMT_W_TRUNCATED']");

  // Several inputs into one file; one file a page.
  std::string anim = dir_ + "/j-anim.gif";
  r = Rsimg("--json convert " + full + " " + Sample("wheel.pam") + " " + anim);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(JsonEval(dir_, r.out, "len(d['inputs']), d['pages'], len(d['files']), d['warnings']"),
            "2 2 1 []");
  r = Rsimg("--json convert " + anim + " " + dir_ + "/j-frame%d.tga --all-pages");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(JsonEval(dir_, r.out,
                     "d['pages'], [f['path'].rsplit('/',1)[1] for f in d['files']], "
                     "d['bytes'] == sum(f['bytes'] for f in d['files'])"),
            "2 ['j-frame0.tga', 'j-frame1.tga'] True");

  // A batch: one record an input, in the order given, a failed one too.
  std::string batch = dir_ + "/j-batch";
  std::filesystem::create_directory(batch);
  std::string junk = dir_ + "/j-junk.tga";
  std::ofstream(junk) << "not an image";
  r = Rsimg("--json convert " + full + " " + junk + " " + cut + " -o " + batch + " --to gif -j 3");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(JsonEval(dir_, r.out,
                     "[(f['ok'], f['pages'], len(f['warnings'])) for f in d['files']], "
                     "d['files'][0]['output'].endswith('/j-full.gif')"),
            "[(True, 1, 0), (False, 0, 0), (True, 1, 1)] True");

  // Standard output carries the image; the report goes to standard error.
  std::string image = dir_ + "/j-stdout.gif";
  r = Rsimg("--json convert " + full + " - --to gif", "", image);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Slurp(image).rfind("GIF89a", 0), 0u);
  EXPECT_EQ(JsonEval(dir_, r.err, "d['output'], d['bytes'], d['pages']"), "- None 1");
}

}  // namespace

namespace {

std::string Dpi(const std::string& dir, const std::string& file) {
  Result r = Rsimg("info --json " + file);
  return JsonEval(dir, r.out,
                  "[(p['id'], p['value']) for p in d['files'][0]['page_info'][0]['properties'] "
                  "if p['id'] in ('DPIX', 'DPIY')]");
}

// A stored resolution the target cannot hold is clamped into its range with
// a warning (not replaced by the target's default in silence); -p and
// --strip still decide, and one that fits is kept as it is.
TEST_F(CliOptions, OutOfRangeResolutionIsClampedWithAWarning) {
  if (!rstest::HaveTool("python3")) GTEST_SKIP() << "python3 not installed";
  if (!e2e::Writable("PCX") || !e2e::Writable("JPEG")) GTEST_SKIP() << "PCX or JPEG not built";
  std::string high = dir_ + "/dpi-high.pcx", fits = dir_ + "/dpi-fits.pcx";
  ASSERT_EQ(
      Rsimg("convert " + Sample("scene.pam") + " " + high + " -p DPIX=19200 -p DPIY=12000").code,
      0);
  ASSERT_EQ(Rsimg("convert " + Sample("scene.pam") + " " + fits + " -p DPIX=600 -p DPIY=300").code,
            0);
  std::string out = dir_ + "/dpi.jpg";
  Result r = Rsimg("convert " + high + " " + out);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("rsimg: warning: " + out +
                       ": horizontal resolution 19200 dpi is outside what JPEG stores (50 to "
                       "9600); written as 9600\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("vertical resolution 12000 dpi"), std::string::npos) << r.err;
  EXPECT_EQ(Dpi(dir_, out), "[('DPIX', 9600), ('DPIY', 9600)]");
  EXPECT_EQ(Rsimg("--strict convert " + high + " " + dir_ + "/dpi-strict.jpg").code, 3);

  r = Rsimg("convert " + high + " " + out + " -p DPIX=200 -p DPIY=100");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Dpi(dir_, out), "[('DPIX', 200), ('DPIY', 100)]");
  r = Rsimg("convert " + fits + " " + out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Dpi(dir_, out), "[('DPIX', 600), ('DPIY', 300)]");
  r = Rsimg("convert --strip " + high + " " + out);
  EXPECT_EQ(r.err, "");
}

}  // namespace

namespace {

class CliFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = rstest::TempDir() + "/frames";
    std::filesystem::create_directory(dir_);
  }
  std::string Magick(const std::string& args) {
    std::string out;
    EXPECT_EQ(rstest::Run("convert " + args, &out), 0) << args;
    return out;
  }
  std::string Identify(const std::string& format, const std::string& file) {
    std::string out;
    EXPECT_EQ(rstest::Run("identify -format '" + format + "' " + file, &out), 0) << file;
    return out;
  }
  std::string dir_;
};

// An animation stays one in a target that holds several pages, with its
// frames, delays and loop count; a single-page target takes the first frame
// and says so; --delay sets every frame's time, also for joined inputs.
TEST_F(CliFrames, AnimationsKeepEveryFrame) {
  if (!e2e::Writable("GIF")) GTEST_SKIP() << "GIF is not built";
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick is not installed";
  std::string anim = dir_ + "/anim.gif";
  Magick(
      "-delay 20 -size 24x16 xc:red -delay 40 xc:'#20c040' -delay 60 gradient:blue-yellow "
      "-loop 0 " +
      anim);
  const std::string frames = Magick(anim + " -coalesce ppm:-");
  ASSERT_FALSE(frames.empty());

  std::string out = dir_ + "/copy.gif";
  Result r = Rsimg("convert " + anim + " " + out);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Identify("%T ", out), "20 40 60 ");
  EXPECT_EQ(Magick(out + " -coalesce ppm:-"), frames);
  EXPECT_NE(Rsimg("info -v " + out).out.find("LOOP Loop Count             0"), std::string::npos);

  if (e2e::Writable("DCX")) {
    ASSERT_EQ(Rsimg("convert " + anim + " " + dir_ + "/pages.dcx").code, 0);
    EXPECT_EQ(Rsimg("info " + dir_ + "/pages.dcx").out.find("3 pages") != std::string::npos, true);
  }

  // One page of three into PNG: the first, told once (not under -q).
  if (e2e::Writable("PNG")) {
    std::string png = dir_ + "/first.png";
    r = Rsimg("convert " + anim + " " + png);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("3 pages; PNG holds one: page 0 written"), std::string::npos) << r.err;
    EXPECT_EQ(Magick(png + " ppm:-"), Magick(anim + "[0] ppm:-"));
    r = Rsimg("-q convert " + anim + " " + png);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
  }

  r = Rsimg("convert " + anim + " " + dir_ + "/fast.gif --delay 7");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Identify("%T ", dir_ + "/fast.gif"), "7 7 7 ");
  r = Rsimg("convert " + anim + " " + anim + " " + dir_ + "/joined.gif --delay 80");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Identify("%T ", dir_ + "/joined.gif"), "80 80 80 80 80 80 ");
  EXPECT_EQ(Rsimg("convert " + anim + " " + dir_ + "/x.gif --delay -1").code, 2);
}

}  // namespace
