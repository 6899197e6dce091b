// Every page of an animation against the frames giflib's decoding composes
// (gif_compose.h): files from gifsicle and ImageMagick made at test time and
// files built byte by byte, with colour tables per frame, transparency and
// every disposal.
#include "gif_compose.h"

#include <gtest/gtest.h>

#include <sstream>

#include "gif_util.h"

using namespace giftest;

namespace {

// Runs a tool that writes dir/name.gif and returns the file; empty when the
// tool fails.
std::vector<uint8_t> Made(const std::string& dir, const char* name, const std::string& command) {
  std::string path = dir + "/" + name + ".gif";
  if (rstest::Run(command + " '" + path + "'") != 0) return {};
  return rstest::ReadFile(path);
}

std::string Gifsicle(const std::string& path) {
  std::string info;
  rstest::Run("gifsicle --info '" + path + "'", &info);
  return info;
}

// Plasma pictures of different colour counts, each quantised on its own, so
// that together they hold more than 256 colours.
std::string Plasmas(const std::string& dir) {
  for (int i = 0; i < 4; ++i) {
    std::string cmd = "convert -seed " + std::to_string(i + 1) +
                      " -size 32x24 plasma:fractal -colors " + std::to_string(100 + 20 * i) + " '" +
                      dir + "/plasma" + std::to_string(i) + ".gif'";
    if (rstest::Run(cmd) != 0) return "";
  }
  auto p = [&](int i) { return " '" + dir + "/plasma" + std::to_string(i) + ".gif'"; };
  return "-D none" + p(0) + " -D background -p 4,3" + p(1) + " -D previous -p 8,6" + p(2) +
         " -D none -p 2,10" + p(3);
}

std::vector<uint8_t> GifsicleColours(const std::string& dir) {
  std::string parts = Plasmas(dir);
  if (parts.empty()) return {};
  auto bytes = Made(dir, "colours", "gifsicle -w -d 5 --colors 24 " + parts + " -o");
  EXPECT_EQ(Gifsicle(dir + "/colours.gif").find("local color table"), std::string::npos);
  return bytes;
}

// Past 256 colours gifsicle gives the later frames tables of their own.
std::vector<uint8_t> GifsicleLocal(const std::string& dir) {
  std::string parts = Plasmas(dir);
  if (parts.empty()) return {};
  auto bytes = Made(dir, "local", "gifsicle -w -d 5 " + parts + " -o");
  EXPECT_NE(Gifsicle(dir + "/local.gif").find("local color table"), std::string::npos);
  return bytes;
}

// Optimised, the frames keep only what changes, with a transparent index in
// frames with tables of their own; the screen's background index lies past
// the first frame's table.
std::vector<uint8_t> GifsicleOptimised(const std::string& dir) {
  if (GifsicleLocal(dir).empty()) return {};
  auto bytes = Made(dir, "optimised", "gifsicle -w -O2 '" + dir + "/local.gif' -o");
  std::string info = Gifsicle(dir + "/optimised.gif");
  EXPECT_NE(info.find("local color table"), std::string::npos) << info;
  EXPECT_NE(info.find("transparent"), std::string::npos) << info;
  return bytes;
}

// n colour triples of deterministic noise.
std::vector<uint8_t> Colours(uint32_t n, uint32_t seed) { return Noise(3 * n, 256, seed + 100); }

// n colours, none in GifBuilder's default table (i, 255 - i, i / 2), none
// equal to another of the same set.
std::vector<uint8_t> Fresh(uint32_t n, uint32_t set) {
  std::vector<uint8_t> rgb;
  for (uint32_t j = 0; j < n; ++j)
    rgb.insert(rgb.end(), {uint8_t(j), uint8_t(255 - j), uint8_t(j / 2 + 64 * set + 1)});
  return rgb;
}

std::vector<uint8_t> Ramp(uint32_t n, uint32_t step = 1) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = uint8_t(i * step);
  return v;
}

// Disposal 1 throughout: frames with tables of their own, transparent
// pixels over them, an interlaced one, the global table again between.
std::vector<uint8_t> HandKeep(const std::string&) {
  GifBuilder g;
  g.Header(14, 10, 0x80 | 3, 3).Table(16);
  g.Control(1, 5).LiteralImage(0, 0, 14, 10, Noise(140, 16, 11), 0, 4);
  g.Control(1, 5, 2).LocalImage(1, 1, 6, 5, Colours(4, 1), Noise(30, 4, 12), 2);
  g.Control(1, 5, 0).LocalImage(5, 2, 8, 7, Colours(8, 2), Noise(56, 8, 13), 3, 0x40);
  g.Control(0, 5, 5).LiteralImage(3, 4, 9, 6, Noise(54, 16, 14), 0, 4);
  g.Control(1, 5, 7).LocalImage(0, 6, 14, 4, Colours(32, 3), Noise(56, 32, 15), 5);
  return g.Trailer().b;
}

// Disposal 2 throughout; the first frame has a table of its own and a
// transparent index and does not cover the screen.
std::vector<uint8_t> HandBackground(const std::string&) {
  GifBuilder g;
  g.Header(16, 12, 0x80 | 2, 1).Table(8);
  g.Control(2, 5, 3).LocalImage(2, 2, 10, 8, Colours(16, 4), Noise(80, 16, 21), 4);
  g.Control(2, 5).LocalImage(0, 0, 16, 6, Colours(4, 5), Noise(96, 4, 22), 2);
  g.Control(2, 5, 6).LiteralImage(4, 3, 9, 9, Noise(81, 8, 23), 0, 3);
  g.Control(0, 5, 1).LocalImage(6, 1, 10, 10, Colours(2, 6), Noise(100, 2, 24), 2);
  g.Control(2, 5).LocalImage(1, 7, 5, 5, Colours(8, 7), Noise(25, 8, 25), 3);
  g.LocalImage(9, 0, 7, 12, Colours(4, 8), Noise(84, 4, 26), 2);
  return g.Trailer().b;
}

// A screen background index and a first transparent index past the end of
// the first frame's own table: the page shows the transparent index around
// the first frame and the background after a disposal 2, while later frames
// bring colours of their own.
std::vector<uint8_t> HandBackgroundPastTable(const std::string&) {
  GifBuilder g;
  g.Header(10, 8, 0x80 | 2, 6).Table(8);
  g.Control(1, 5, 3).LocalImage(2, 1, 5, 5, Colours(2, 14), Noise(25, 2, 41), 2);
  g.Control(2, 5).LocalImage(0, 4, 6, 4, Colours(8, 15), Noise(24, 8, 42), 3);
  g.Control(1, 5, 0).LocalImage(4, 0, 6, 6, Colours(4, 16), Noise(36, 4, 43), 2);
  g.LiteralImage(1, 1, 3, 3, Noise(9, 8, 44), 0, 3);
  return g.Trailer().b;
}

// Disposal 3 from the first frame on, in a row, over frames with tables of
// their own and transparent pixels.
std::vector<uint8_t> HandPrevious(const std::string&) {
  GifBuilder g;
  g.Header(12, 12, 0x80 | 3, 0).Table(16);
  g.Control(3, 5, 4).LocalImage(0, 0, 12, 12, Colours(8, 8), Noise(144, 8, 31), 3);
  g.Control(1, 5).LocalImage(2, 2, 8, 8, Colours(4, 9), Noise(64, 4, 32), 2);
  g.Control(3, 5, 1).LocalImage(1, 3, 9, 6, Colours(16, 10), Noise(54, 16, 33), 4, 0x40);
  g.Control(3, 5).LiteralImage(4, 0, 6, 10, Noise(60, 16, 34), 0, 4);
  g.Control(3, 5, 0).LocalImage(0, 6, 12, 6, Colours(2, 11), Noise(72, 2, 35), 2);
  g.Control(2, 5).LocalImage(7, 7, 5, 5, Colours(4, 12), Noise(25, 4, 36), 2);
  g.Control(3, 5, 2).LocalImage(3, 1, 8, 8, Colours(4, 13), Noise(64, 4, 37), 2);
  g.LiteralImage(0, 0, 5, 5, Noise(25, 16, 38), 0, 4);
  return g.Trailer().b;
}

// More than 256 colours in all, but each frame covers the pixels whose
// colours have no room: half the page, all of it, then 4 of 256 pixels.
std::vector<uint8_t> HandManyExact(const std::string&) {
  GifBuilder g;
  g.Header(16, 16, 0x80 | 7, 0).Table(256);
  g.Control(1, 5).LiteralImage(0, 0, 16, 16, Ramp(256), 0, 8);
  g.Control(1, 5).LocalImage(0, 8, 16, 8, Fresh(128, 1), Ramp(128), 7);
  g.Control(1, 5).LocalImage(0, 0, 16, 16, Fresh(256, 2), Ramp(256, 7), 8);
  g.Control(1, 5).LocalImage(5, 5, 2, 2, Fresh(4, 3), Ramp(4), 2);
  return g.Trailer().b;
}

// A page showing all 256 colours everywhere, then a frame of colours it
// lacks (each one step from exactly one of them) among some it has, then a
// frame of colours it has. Each colour is found 4 times on the page, so all
// entries stay in use.
std::vector<uint8_t> HandNearest(const std::string&) {
  GifBuilder g;
  g.Header(32, 32, 0x80 | 7, 0).Table(256);
  g.Control(1, 5).LiteralImage(0, 0, 32, 32, Ramp(1024), 0, 8);
  std::vector<uint8_t> near, have;
  for (uint32_t j = 0; j < 16; ++j) {
    uint32_t m = 16 * j + 3;
    near.insert(near.end(), {uint8_t(m), uint8_t(255 - m), uint8_t(m / 2 + (j & 1))});
  }
  for (uint32_t j = 0; j < 8; ++j) {
    uint32_t m = 30 * j + 1;
    have.insert(have.end(), {uint8_t(m), uint8_t(255 - m), uint8_t(m / 2)});
  }
  g.Control(1, 5).LocalImage(2, 2, 4, 4, near, Ramp(16), 4);
  g.Control(1, 5).LocalImage(20, 20, 4, 2, have, Ramp(8), 3);
  return g.Trailer().b;
}

struct Case {
  const char* name;
  const char* tool;  // the program the file is made with, nullptr for none
  // Makes the file in a directory; nullptr: the file is what command, given
  // the path of the file to write after it, writes there.
  std::vector<uint8_t> (*make)(const std::string& dir);
  const char* command;
  uint32_t status;  // of ReadPages
  // Colours missing from the page palette take the nearest colour of the
  // first page, all of whose colours stay in use.
  bool nearest;
};

const Case kCases[] = {
    {"GifsicleColours", "gifsicle", GifsicleColours, nullptr, 0, false},
    {"GifsicleLocal", "gifsicle", GifsicleLocal, nullptr, 0, false},
    {"GifsicleOptimised", "gifsicle", GifsicleOptimised, nullptr, 0, false},
    // ImageMagick gives a frame whose colours differ from the first frame's a
    // table of its own.
    {"MagickDisposals", "convert", nullptr,
     "convert -delay 10 -dispose none -seed 5 -size 40x30 plasma:fractal -colors 64 "
     "-dispose background \\( -size 16x12 gradient:yellow-green -set page +18+12 \\) "
     "-dispose previous \\( -seed 6 -size 12x12 plasma:fractal -colors 8 "
     "-set page +2+14 \\) "
     "-dispose previous \\( -size 30x4 xc:navy -set page +6+3 \\) "
     "-dispose none \\( -size 10x8 xc:white -set page +28+2 \\)",
     0, false},
    // Frames drawn with transparent pixels, restored and cleared after them.
    {"MagickTransparent", "convert", nullptr,
     "convert -delay 10 -dispose none -size 30x20 gradient:red-blue "
     "-dispose previous \\( -size 30x20 xc:none -fill green "
     "-draw 'circle 15,10 20,10' \\) "
     "\\( -size 30x20 xc:none -fill black -draw 'rectangle 2,2 8,17' \\) "
     "-dispose background \\( -size 10x10 xc:orange -set page +12+6 \\) "
     "-dispose none \\( -size 30x20 xc:none -fill white -draw 'rectangle 20,1 28,9' \\)",
     0, false},
    // Whole pictures of shapes over a plasma, left to ImageMagick to crop
    // into changed rectangles with transparency and the disposals that fit.
    {"MagickOptimised", "convert", nullptr,
     "convert -seed 7 -size 40x30 plasma:fractal -colors 32 "
     "\\( -clone 0 -fill red -draw 'rectangle 5,5 14,14' \\) "
     "\\( -clone 0 -fill blue -draw 'circle 20,15 26,15' \\) "
     "\\( -clone 0 -fill yellow -draw 'rectangle 25,2 38,12' \\) "
     "\\( -clone 3 -fill magenta -draw 'rectangle 1,20 12,28' \\) "
     "-delay 10 -layers Optimize",
     0, false},
    {"HandKeep", nullptr, HandKeep, nullptr, 0, false},
    {"HandBackground", nullptr, HandBackground, nullptr, 0, false},
    {"HandBackgroundPastTable", nullptr, HandBackgroundPastTable, nullptr, 0, false},
    {"HandPrevious", nullptr, HandPrevious, nullptr, 0, false},
    {"HandManyExact", nullptr, HandManyExact, nullptr, 0, false},
    {"HandNearest", nullptr, HandNearest, nullptr, FMT_W_TOOLARGE, true},
};

uint32_t Distance(const uint8_t* a, const uint8_t* b) {
  int dr = int(a[0]) - b[0], dg = int(a[1]) - b[1], db = int(a[2]) - b[2];
  return uint32_t(dr * dr + dg * dg + db * db);
}

// The colour of set (RGB triples) nearest to c.
const uint8_t* Nearest(const std::vector<uint8_t>& set, const uint8_t* c) {
  const uint8_t* best = c;
  uint32_t d = 0xFFFFFFFFu;
  for (size_t k = 0; k < set.size(); k += 3)
    if (Distance(&set[k], c) < d) {
      d = Distance(&set[k], c);
      best = &set[k];
    }
  return best;
}

std::string Hex(const uint8_t* rgb) {
  char s[8];
  std::snprintf(s, sizeof s, "%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return s;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class GifCompose : public testing::TestWithParam<Case> {};

// Pixels drawn by a frame show its colour. Background pixels show what the
// reader fills the first page with and disposal 2 puts back: the screen's
// background index, or the first frame's transparent index; its colour is
// the one that index has on the first page, which stays on later pages. Every
// page index lies inside the page's palette.
TEST_P(GifCompose, PagesAreGiflibsComposedFrames) {
  const Case& c = GetParam();
  if (!HaveGiflibComposer()) GTEST_SKIP() << "libgif-dev not found at configure time";
  if (c.tool && !rstest::HaveTool(c.tool)) GTEST_SKIP() << c.tool << " not installed";
  const std::string dir = rstest::TempDir();
  std::vector<uint8_t> bytes = c.make ? c.make(dir) : Made(dir, c.name, c.command);
  ASSERT_FALSE(bytes.empty());
  Composed want = ComposeWithGiflib(bytes);
  ASSERT_EQ(want.error, "");
  Read r;
  ReadGif(bytes, &r);
  ASSERT_EQ(r.open, 0u);
  EXPECT_EQ(r.read, c.status);
  ASSERT_EQ(r.pageCount, want.frames.size());
  ASSERT_EQ(r.Width(), want.width);
  ASSERT_EQ(r.Height(), want.height);

  std::vector<uint8_t> firstColours;
  for (size_t p = 0; p < size_t(want.width) * want.height; ++p)
    if (want.frames[0][p * 4 + 3])
      firstColours.insert(firstColours.end(), &want.frames[0][p * 4], &want.frames[0][p * 4] + 3);
  const PaletteEntry* first = r.pages[0]->info.palette;
  for (uint32_t i = 0; i < r.pageCount; ++i) {
    const std::vector<uint8_t> ours = r.Rgb(i), index = r.Indices(i);
    const uint32_t used = r.pages[i]->info.header.biClrUsed;
    size_t bad = 0;
    std::ostringstream firstBad;
    for (size_t p = 0; p < size_t(want.width) * want.height; ++p) {
      const uint8_t* e = &want.frames[i][p * 4];
      const uint8_t* o = &ours[p * 3];
      std::string why;
      if (index[p] >= used) {
        why = "index " + std::to_string(index[p]) + " beyond " + std::to_string(used) + " colours";
      } else if (e[3]) {
        const uint8_t* w = c.nearest ? Nearest(firstColours, e) : e;
        if (Distance(o, w) != 0) why = "colour " + Hex(o) + ", giflib " + Hex(w);
      } else {
        const PaletteEntry& b = first[index[p]];
        const uint8_t was[3] = {b.red, b.green, b.blue};
        if (index[p] != want.background && int(index[p]) != want.firstTransparent)
          why = "background shown as index " + std::to_string(index[p]);
        else if (Distance(o, was) != 0)
          why = "background colour " + Hex(o) + ", first page " + Hex(was);
      }
      if (!why.empty() && bad++ == 0)
        firstBad << "first at " << p % want.width << "," << p / want.width << ": " << why;
    }
    EXPECT_EQ(bad, 0u) << "page " << i << ", " << firstBad.str();
  }
}

INSTANTIATE_TEST_SUITE_P(Files, GifCompose, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
