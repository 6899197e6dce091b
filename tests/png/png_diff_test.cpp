// Differential tests: files from the public conformance suite and from
// independent encoders decode to libpng's pixels; every file our writer makes
// decodes in libpng to the pixels that went in and passes pngcheck.
#include <gtest/gtest.h>

#include <filesystem>

#include "png_util.h"
#include "properties/properties.h"

using namespace pngtest;
namespace fs = std::filesystem;

namespace {

// Makes a path one word for the shell. A single quote inside s would end the quoting, so paths
// must not contain one.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The path serves only as a label in failure messages; the bytes to decode come from file.
void CompareWithLibpng(const std::string& path, const Bytes& file) {
  SCOPED_TRACE(path);
  ExpectSameAsLibpng(file);
}

}  // namespace

// Intact suite files are compared with libpng. Those whose names start with x are the suite's
// damaged ones and must be refused, except two where only a CRC is wrong. The counts at the end
// matter: a directory with missing files would otherwise pass with little or nothing compared.
TEST(PngDiff, PngSuiteMatchesLibpng) {
  std::string dir = rstest::CorporaDir();
  if (dir.empty() || !fs::is_directory(dir + "/png-pngsuite"))
    GTEST_SKIP() << "PngSuite not found (set RS_CORPORA)";
  size_t good = 0, bad = 0;
  for (auto& e : fs::directory_iterator(dir + "/png-pngsuite")) {
    std::string name = e.path().filename().string();
    if (e.path().extension() != ".png") continue;
    Bytes file = rstest::ReadFile(e.path().string());
    if (name[0] == 'x') {
      SCOPED_TRACE(name);
      PluginDecode d;
      DecodeWithPlugin(file, &d);
      if (name == "xcsn0g01.png" || name == "xhdn0g08.png") {
        // Only their CRCs are wrong, and CRCs are not checked.
        EXPECT_EQ(d.read, 0u);
      } else {
        // Damage may surface on opening, on describing the page or on reading it, so one failing
        // status is enough.
        bool refused = StatusFailed(d.open) || StatusFailed(d.info) || StatusFailed(d.read);
        EXPECT_TRUE(refused) << std::hex << d.open << " " << d.info << " " << d.read;
      }
      ++bad;
      continue;
    }
    CompareWithLibpng(name, file);
    ++good;
  }
  EXPECT_GT(good, 150u);
  EXPECT_EQ(bad, 14u);
}

// Checks that text, gamma and resolution chunks reach the page's properties. Each block has its
// own PluginDecode, so a property left from one file cannot satisfy the check for the next.
TEST(PngDiff, PngSuiteMetadata) {
  std::string dir = rstest::CorporaDir();
  if (dir.empty()) GTEST_SKIP() << "PngSuite not found (set RS_CORPORA)";
  std::string s = dir + "/png-pngsuite/";
  {
    PluginDecode d;
    DecodeWithPlugin(rstest::ReadFile(s + "ct1n0g04.png"), &d);
    ASSERT_EQ(d.read, 0u);
    Property* t = FindProperty(&d.page.props, PROP_TX00);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::wstring(t->value.text->GetText()), L"PngSuite");
  }
  {
    PluginDecode d;
    DecodeWithPlugin(rstest::ReadFile(s + "ctzn0g04.png"), &d);
    ASSERT_EQ(d.read, 0u);
    EXPECT_NE(FindProperty(&d.page.props, PROP_TX03), nullptr);  // zTXt Copyright
  }
  {
    PluginDecode d;
    DecodeWithPlugin(rstest::ReadFile(s + "g25n2c08.png"), &d);
    ASSERT_EQ(d.read, 0u);
    Property* g = FindProperty(&d.page.props, PROP_GAMM);
    ASSERT_NE(g, nullptr);
    // Compares to within 4 units in the last place, so rounding in the conversion from the file's
    // integer gamma does no harm.
    EXPECT_DOUBLE_EQ(g->value.d, 2.5);
  }
  {
    PluginDecode d;
    DecodeWithPlugin(rstest::ReadFile(s + "cdfn2c08.png"), &d);
    ASSERT_EQ(d.read, 0u);
    EXPECT_EQ(GetIntProperty(&d.page.props, PROP_DPIX, 0), 96u);  // pHYs unit 0: unchanged
  }
}

// Files made by ImageMagick, then recompressed by pngcrush and optipng.
TEST(PngDiff, IndependentEncodersMatchLibpng) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  std::string t = rstest::TempDir() + "/tools";
  fs::create_directories(t);
  std::string src = t + "/src.ppm";
  ASSERT_EQ(
      rstest::Run("convert -size 61x37 plasma:fractal -seed 3 " + Quote(src) + " 2>/dev/null"), 0);
  struct Make {
    const char* name;
    const char* args;
  };
  // The color-type numbers are those of the PNG header: 0 grey, 2 RGB, 3 palette, 4 grey with
  // alpha, 6 RGB with alpha. A final i in a name marks an interlaced file.
  const Make makes[] = {
      {"rgb8", "-define png:color-type=2"},
      {"rgb16", "-depth 16 -define png:bit-depth=16 -define png:color-type=2"},
      {"rgba8", "-alpha set -channel A -fx 'i/w' +channel -define png:color-type=6"},
      {"rgba16", "-alpha set -channel A -fx 'j/h' +channel -depth 16 -define png:color-type=6"},
      {"grey1", "-colorspace gray -threshold 50% -define png:bit-depth=1 -define png:color-type=0"},
      {"grey2", "-colorspace gray -depth 2 -define png:bit-depth=2 -define png:color-type=0"},
      {"grey4", "-colorspace gray -depth 4 -define png:bit-depth=4 -define png:color-type=0"},
      {"grey8", "-colorspace gray -define png:color-type=0"},
      {"grey16", "-colorspace gray -depth 16 -define png:bit-depth=16 -define png:color-type=0"},
      {"greya8",
       "-colorspace gray -alpha set -channel A -fx 'i/w' +channel -define png:color-type=4"},
      {"pal2", "-colors 4 -define png:bit-depth=2 -define png:color-type=3"},
      {"pal4", "-colors 13 -define png:bit-depth=4 -define png:color-type=3"},
      {"pal8", "-colors 200 -define png:color-type=3"},
      {"paltrns", "-colors 30 -transparent-color white -fuzz 30% -transparent white PNG8:"},
      {"rgb8i", "-interlace PNG -define png:color-type=2"},
      {"pal4i", "-colors 11 -interlace PNG -define png:bit-depth=4 -define png:color-type=3"},
      {"grey2i", "-colorspace gray -depth 2 -interlace PNG -define png:bit-depth=2"},
      {"rgba16i", "-alpha set -channel A -fx 'i/w' +channel -depth 16 -interlace PNG"},
      {"meta", "-gamma 1.2 -density 300 -units PixelsPerInch -set comment 'made by test'"},
  };
  std::vector<std::string> files;
  for (const Make& m : makes) {
    std::string out = t + "/" + m.name + ".png";
    std::string args = m.args;
    std::string target = Quote(out);
    // PNG8: is a prefix of the output name, not an option, so it has to touch the path. It is cut
    // from the arguments, and the target becomes PNG8:'.../paltrns.png'. The size test keeps
    // size() - 5 from wrapping.
    if (args.size() > 5 && args.compare(args.size() - 5, 5, "PNG8:") == 0) {
      args.resize(args.size() - 5);
      target = "PNG8:" + Quote(out);
    }
    ASSERT_EQ(rstest::Run("convert " + Quote(src) + " " + args + " " + target + " 2>/dev/null"), 0)
        << m.name;
    files.push_back(out);
  }
  // Recompressed files go into a copy: growing files inside the loop over it would invalidate the
  // loop's iterators, and the outputs would be recompressed in turn.
  std::vector<std::string> all = files;
  for (auto& f : files) {
    if (rstest::HaveTool("pngcrush")) {
      std::string o = f + ".crush.png";
      // A recompressor that fails only adds no file; that is not a test failure, since the
      // plug-in's decoder is what is being tested.
      if (rstest::Run("pngcrush -q " + Quote(f) + " " + Quote(o) + " >/dev/null 2>&1") == 0)
        all.push_back(o);
    }
    if (rstest::HaveTool("optipng")) {
      std::string o = f + ".opti.png";
      if (rstest::Run("optipng -quiet -o2 -out " + Quote(o) + " " + Quote(f) +
                      " >/dev/null 2>&1") == 0)
        all.push_back(o);
    }
  }
  for (auto& f : all) CompareWithLibpng(fs::path(f).filename().string(), rstest::ReadFile(f));
  // Prints a note instead of skipping, because ImageMagick's files have already been compared by
  // now.
  if (!rstest::HaveTool("pngcrush") || !rstest::HaveTool("optipng"))
    std::printf("pngcrush or optipng missing: only ImageMagick's files were compared\n");
}

namespace {

// Expected RGBA of rows in the layout PrepareWrite asked for.
Rgba Expected(const WriteRequest& req, uint32_t layout) {
  Rgba r;
  r.w = req.w, r.h = req.h;
  r.px.resize(uint64_t(r.w) * r.h * 4);
  for (uint32_t y = 0; y < r.h; ++y)
    for (uint32_t x = 0; x < r.w; ++x) {
      const Bytes& s = req.rows[y];
      uint8_t* d = &r.px[(uint64_t(y) * r.w + x) * 4];
      d[3] = 255;
      switch (layout) {
        case LAYOUT_MONO1: {
          // The leftmost pixel is the top bit: x = 9 reads byte 1 shifted right by 6. A set bit is
          // white.
          uint8_t v = ((s[x / 8] >> (7 - x % 8)) & 1) ? 255 : 0;
          d[0] = d[1] = d[2] = v;
          break;
        }
        case LAYOUT_INDEXED8: {
          const PaletteEntry& e = req.palette[s[x]];
          d[0] = e.red, d[1] = e.green, d[2] = e.blue;
          break;
        }
        case LAYOUT_GRAY8:
          // Image types 3, 5 and 9 hold palette indices even in the grey layout, so the byte is
          // looked up; for other types it is the grey level itself.
          if (req.itype == 3 || req.itype == 5 || req.itype == 9) {
            const PaletteEntry& e = req.palette[s[x]];
            d[0] = e.red, d[1] = e.green, d[2] = e.blue;
          } else {
            d[0] = d[1] = d[2] = s[x];
          }
          break;
        case LAYOUT_GRAYALPHA16:
          d[0] = d[1] = d[2] = s[2 * x], d[3] = s[2 * x + 1];
          break;
        case LAYOUT_BGR24:  // the host swapped to red, green, blue
          d[0] = s[3 * x], d[1] = s[3 * x + 1], d[2] = s[3 * x + 2];
          break;
        default:
          d[0] = s[4 * x], d[1] = s[4 * x + 1], d[2] = s[4 * x + 2], d[3] = s[4 * x + 3];
          break;
      }
    }
  return r;
}

}  // namespace

// Every image type (with and without grey conversion), filter, level and
// interlace choice.
TEST(PngDiff, EveryWrittenFileDecodesInLibpngAndPassesPngcheck) {
  struct Type {
    uint32_t itype;
    bool grey;
  };
  // 18 types x 6 filters x 11 levels x 2 interlace settings make 2376 files.
  const Type types[] = {{1, false},  {2, false},  {3, false},  {5, false},  {9, false},
                        {5, true},   {10, false}, {12, false}, {13, false}, {15, false},
                        {16, false}, {18, false}, {21, false}, {23, false}, {16, true},
                        {18, true},  {21, true},  {23, true}};
  bool pngcheck = rstest::HaveTool("pngcheck");
  std::string dir = rstest::TempDir() + "/written";
  fs::create_directories(dir);
  std::vector<std::string> written;
  // One generator, never reseeded, drives both the page sizes and the row bytes, so each run makes
  // the same pages and a failure can be repeated.
  uint32_t seed = 1;
  for (const Type& t : types)
    for (int filter = 0; filter <= 5; ++filter)
      for (int level = 0; level <= 10; ++level)
        for (int inrl = 0; inrl <= 1; ++inrl) {
          SCOPED_TRACE(testing::Message()
                       << "type " << t.itype << (t.grey ? " grey" : "") << " filter " << filter
                       << " level " << level << " interlace " << inrl);
          WriteRequest req;
          req.itype = t.itype, req.grey = t.grey, req.filter = filter, req.level = level;
          req.interlace = inrl != 0;
          // Widths run from 11 to 23 and heights from 3 to 13; the first page is 12 x 4. Heights
          // of 3 and 4 leave the third Adam7 pass, which starts at row 4, without rows.
          req.w = 11 + (seed % 13), req.h = 3 + (seed % 11);
          // The rows have to be built in the layout the plug-in will ask for, which grey
          // conversion can change; Expected reads them back by the same value.
          uint32_t layout = PreparedLayout(t.itype, t.grey);
          uint32_t bits = LayoutBitsPerPixel(layout);
          uint32_t colours = t.itype == 3 ? 4 : t.itype == 5 ? 16 : 256;
          if (t.itype == 3 || t.itype == 5 || t.itype == 9) {
            // The palette's channels follow different formulas, so a swapped channel or a wrong
            // index changes the pixels.
            req.clrUsed = colours;
            for (uint32_t i = 0; i < colours; ++i)
              req.palette[i] = {uint8_t(i * 7), uint8_t(i * 3 + 1), uint8_t(255 - i), 0};
          }
          for (uint32_t y = 0; y < req.h; ++y) {
            Bytes row((uint64_t(req.w) * bits + 7) / 8);
            for (auto& v : row) {
              seed = seed * 1664525u + 1013904223u;
              v = uint8_t(seed >> 24);
              // Indices must stay below the palette size: for type 3 that is v % 4, so 171 becomes
              // 3.
              if (layout == LAYOUT_INDEXED8 || (layout == LAYOUT_GRAY8 && req.clrUsed))
                v = uint8_t(v % colours);
            }
            // Smooth rows too, so the filters have something to find.
            if (y % 2)
              for (size_t i = 0; i < row.size(); ++i)
                row[i] = layout == LAYOUT_INDEXED8 || req.clrUsed ? uint8_t(i % colours)
                                                                  : uint8_t(i * 3 + y);
            req.rows.push_back(row);
          }
          WriteResult r;
          WriteWithPlugin(req, &r);
          ASSERT_EQ(r.prepare, 0u);
          ASSERT_EQ(r.write, 0u);
          EXPECT_EQ(r.pageStatus, inrl ? IMG_S_USEFRAMEBUFFER : 0u);
          // An interlaced write counts the rows once per Adam7 pass: 4 rows give a total of 28,
          // against 4 without interlace.
          EXPECT_EQ(r.progressTotal, inrl ? 7 * req.h : req.h);
          Rgba ref;
          std::string err;
          ASSERT_TRUE(DecodeWithLibpng(r.file, &ref, &err)) << err;
          // Fatal, so the first mismatch ends the test instead of being repeated for the remaining
          // combinations.
          ASSERT_TRUE(ref == Expected(req, layout));
          if (pngcheck) {
            std::string path = dir + "/w" + std::to_string(written.size()) + ".png";
            ASSERT_TRUE(rstest::WriteFile(path, r.file));
            written.push_back(path);
          }
        }
  // Skips only here, after the loops, so that the libpng comparison has run in full.
  if (!pngcheck) GTEST_SKIP() << "pngcheck not installed; libpng decodes checked only";
  // Files go 200 to a command, which keeps the command line bounded; 2376 files take 12 runs, the
  // last with 176.
  for (size_t i = 0; i < written.size(); i += 200) {
    std::string cmd = "pngcheck -q";
    for (size_t k = i; k < written.size() && k < i + 200; ++k) cmd += " " + Quote(written[k]);
    // Error output is folded into the captured text, so a failure shows what pngcheck complained
    // about.
    std::string out;
    EXPECT_EQ(rstest::Run(cmd + " 2>&1", &out), 0) << out;
  }
}
