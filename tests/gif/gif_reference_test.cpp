// The public GIF decoder suite and ImageMagick as references, both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gif_util.h"

using namespace giftest;

namespace {

std::string SuiteDir() {
  std::string c = rstest::CorporaDir();
  if (c.empty()) return "";
  std::string d = c + "/gif-test-suite";
  return std::filesystem::exists(d + "/NOTES.txt") ? d : "";
}

// Pixels of an image file as 8-bit samples of the given ImageMagick map
// (rgb or rgba); empty when the tool fails.
std::vector<uint8_t> Magick(const std::string& path, const char* map) {
  std::string out;
  if (rstest::Run("convert '" + path + "' -depth 8 " + map + ":-", &out) != 0) return {};
  return std::vector<uint8_t>(out.begin(), out.end());
}

std::string Size(const std::string& path) {
  std::string out;
  rstest::Run("identify -format '%wx%h' '" + path + "'", &out);
  return out;
}

// Each file's frames against the expected PNG frames of the suite, where the
// expected frame is opaque (transparent pixels are shown as the page's
// transparent or background index, which has no alpha here).
TEST(GifSuite, FramesMatchTheExpectedPictures) {
  std::string dir = SuiteDir();
  if (dir.empty()) GTEST_SKIP() << "gif-test-suite not found (set RS_CORPORA)";
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  std::ifstream notes(dir + "/NOTES.txt");
  std::string line;
  int files = 0;
  while (std::getline(notes, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string name = line.substr(0, line.find(" |"));
    std::string frames = line.substr(line.find("| ") + 2);
    frames = frames.substr(0, frames.find(" |"));
    std::vector<std::string> expected;
    std::stringstream ss(frames);
    for (std::string f; std::getline(ss, f, ',');) {
      f.erase(0, f.find_first_not_of(' '));
      expected.push_back(f);
    }
    SCOPED_TRACE(name);
    ++files;
    Read r;
    ReadGif(rstest::ReadFile(dir + "/gifs/" + name), &r);
    ASSERT_EQ(r.open, 0u);
    ASSERT_EQ(r.pageCount, expected.size());
    EXPECT_EQ(r.read, 0u);
    // This file places its first frame wholly outside the declared screen;
    // pages take the size that holds every frame, so they are larger than
    // the expected pictures, which keep the declared screen.
    bool outOfBounds = name.find("out_of_bounds") != std::string::npos;
    for (size_t i = 0; i < expected.size(); ++i) {
      std::string png = dir + "/gifs/frames/" + expected[i];
      std::string size = Size(png);
      uint32_t w = uint32_t(std::stoul(size)),
               h = uint32_t(std::stoul(size.substr(size.find('x') + 1)));
      std::vector<uint8_t> ref = Magick(png, "rgba");
      ASSERT_EQ(ref.size(), size_t(w) * h * 4);
      if (!outOfBounds) {
        EXPECT_EQ(r.Width(uint32_t(i)), w);
        EXPECT_EQ(r.Height(uint32_t(i)), h);
      }
      std::vector<uint8_t> ours = r.Rgb(uint32_t(i));
      uint32_t pw = r.Width(uint32_t(i));
      size_t mismatches = 0, compared = 0;
      for (uint32_t y = 0; y < h && y < r.Height(uint32_t(i)); ++y)
        for (uint32_t x = 0; x < w && x < pw; ++x) {
          const uint8_t* e = &ref[(size_t(y) * w + x) * 4];
          if (e[3] != 255) continue;
          const uint8_t* o = &ours[(size_t(y) * pw + x) * 3];
          ++compared;
          if (o[0] != e[0] || o[1] != e[1] || o[2] != e[2]) ++mismatches;
        }
      if (!outOfBounds) {
        EXPECT_GT(compared, 0u) << expected[i];
      }
      EXPECT_EQ(mismatches, 0u) << expected[i];
    }
  }
  EXPECT_GE(files, 13);
}

TEST(GifSuite, DelaysAndInterlacing) {
  std::string dir = SuiteDir();
  if (dir.empty()) GTEST_SKIP() << "gif-test-suite not found (set RS_CORPORA)";
  Read r;
  ReadGif(rstest::ReadFile(dir + "/gifs/animated_loop_interlaced.gif"), &r);
  ASSERT_EQ(r.pageCount, 4u);
  EXPECT_EQ(r.Int(0, PROP_INRL), 1u);
  Read v;
  ReadGif(rstest::ReadFile(dir + "/gifs/animated_loop_variable_delay.gif"), &v);
  ASSERT_EQ(v.pageCount, 4u);
  if (!rstest::HaveTool("identify"))
    GTEST_SKIP() << "ImageMagick not installed (delays not compared)";
  std::string out;
  rstest::Run("identify -format '%T,' '" + dir + "/gifs/animated_loop_variable_delay.gif'", &out);
  std::string ours;
  for (uint32_t i = 0; i < 4; ++i) ours += std::to_string(v.pages[i]->info.frameDelay / 10) + ",";
  EXPECT_EQ(ours, out);
}

// ImageMagick writes; we read and compare with ImageMagick's own decoding.
TEST(GifMagick, ReadsWhatImageMagickWrites) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  std::string dir = rstest::TempDir();
  struct Case {
    const char* name;
    const char* args;
  } cases[] = {
      {"plasma256", "-size 97x61 plasma:fractal -colors 256"},
      {"plasma16i", "-size 64x45 plasma:fractal -colors 16 -interlace GIF"},
      {"mono", "-size 33x17 gradient: -monochrome"},
      {"grey4", "-size 120x80 gradient: -colors 4"},
      {"big", "-size 400x300 plasma:fractal -colors 200"},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/" + c.name + ".gif";
    ASSERT_EQ(rstest::Run(std::string("convert ") + c.args + " '" + path + "'"), 0) << c.name;
    Read r;
    ReadGif(rstest::ReadFile(path), &r);
    ASSERT_EQ(r.pageCount, 1u) << c.name;
    EXPECT_EQ(r.read, 0u) << c.name;
    EXPECT_EQ(r.Rgb(0), Magick(path, "rgb")) << c.name;
  }
}

// Every page of a file against ImageMagick's coalesced frames. Where
// ImageMagick shows a transparent pixel (the screen before the first image,
// or an area disposed of to the background) the page holds the background
// or the first image's transparent index.
void ExpectCoalescedFrames(const std::string& path) {
  SCOPED_TRACE(path);
  std::vector<uint8_t> bytes = rstest::ReadFile(path);
  Read r;
  ReadGif(bytes, &r);
  ASSERT_EQ(r.read, 0u);
  ASSERT_GT(r.pageCount, 3u);
  uint32_t w = r.Width(), h = r.Height();
  std::string out;
  ASSERT_EQ(rstest::Run("convert '" + path + "' -coalesce -depth 8 rgba:-", &out), 0);
  std::vector<uint8_t> all(out.begin(), out.end());
  ASSERT_EQ(all.size(), size_t(w) * h * 4 * r.pageCount);
  uint8_t background = bytes[11];
  uint32_t transparent = r.pages[0]->info.transparentColor;
  for (uint32_t i = 0; i < r.pageCount; ++i) {
    std::vector<uint8_t> ours = r.Rgb(i), index = r.Indices(i);
    size_t bad = 0;
    for (size_t p = 0; p < size_t(w) * h; ++p) {
      const uint8_t* e = &all[(size_t(i) * w * h + p) * 4];
      if (e[3] == 0)
        bad += index[p] != background && index[p] != transparent;
      else
        bad += ours[p * 3] != e[0] || ours[p * 3 + 1] != e[1] || ours[p * 3 + 2] != e[2];
    }
    EXPECT_EQ(bad, 0u) << "page " << i;
  }
}

// One colour table for all frames. A frame that restores the previous
// picture after one that was itself disposed of gets back the picture with
// that disposal, not the page before it.
TEST(GifMagick, DisposalsMatchCoalescedFrames) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  std::string dir = rstest::TempDir();
  std::string magick = dir + "/disposal.gif";
  ASSERT_EQ(rstest::Run("convert -seed 3 -dispose none -size 48x32 plasma:fractal "
                        "-dispose background \\( -size 20x16 gradient:red-blue -set page +8+4 \\) "
                        "-dispose previous \\( -size 16x16 plasma:fractal -set page +20+10 \\) "
                        "-dispose previous \\( -size 14x6 xc:green -set page +22+12 \\) "
                        "-dispose none \\( -size 12x20 gradient:yellow-black -set page +30+1 \\) "
                        "+map '" +
                        magick + "'"),
            0);
  // Three restoring frames in a row over a first frame with transparency.
  GifBuilder g;
  g.Header(12, 10, 0x80 | 3, 2).Table(16);
  g.Control(0, 5, 4).LiteralImage(0, 0, 12, 10, Noise(120, 16, 3), 0, 4);
  g.Control(2, 5).LiteralImage(1, 1, 8, 6, Noise(48, 16, 4), 0, 4);
  g.Control(3, 5).LiteralImage(2, 1, 6, 6, Noise(36, 16, 5), 0x40, 4);
  g.Control(3, 5, 1).LiteralImage(4, 3, 7, 5, Noise(35, 16, 6), 0, 4);
  g.Control(3, 5).LiteralImage(3, 2, 5, 5, Noise(25, 16, 7), 0, 4);
  g.LiteralImage(9, 8, 3, 2, Noise(6, 16, 8), 0, 4);
  std::string built = dir + "/chain.gif";
  ASSERT_TRUE(rstest::WriteFile(built, g.Trailer().b));
  for (const std::string& path : {magick, built}) ExpectCoalescedFrames(path);
}

// Frames with colour tables of their own: the pixels carried over from the
// frames before keep their colours, under every disposal and through
// transparent pixels of a frame with its own table.
TEST(GifMagick, LocalColourTablesMatchCoalescedFrames) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  std::string dir = rstest::TempDir();
  std::vector<std::string> paths;
  // ImageMagick gives each frame whose colours differ from the first a
  // table of its own.
  std::string magick = dir + "/magick-local.gif";
  ASSERT_EQ(rstest::Run("convert -dispose none -size 40x30 xc:red "
                        "\\( -size 20x10 xc:blue -set page +5+5 \\) "
                        "-dispose background \\( -size 16x12 gradient:yellow-green "
                        "-set page +18+12 \\) "
                        "-dispose previous \\( -size 12x12 plasma:fractal -colors 8 "
                        "-set page +2+14 \\) "
                        "-dispose none \\( -size 10x8 xc:white -set page +28+2 \\) '" +
                        magick + "'"),
            0);
  paths.push_back(magick);
  // By hand: disposal 1, 2 and 3 after frames with their own tables, and
  // transparent pixels of such frames over the global colours.
  GifBuilder g;
  g.Header(12, 10, 0x80 | 3, 0).Table(16);
  g.Control(1, 5).LiteralImage(0, 0, 12, 10, Noise(120, 16, 3), 0, 4);
  std::vector<uint8_t> a = {250, 10, 10, 10, 250, 10, 10, 10, 250, 200, 200, 0};
  std::vector<uint8_t> b = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                            13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  std::vector<uint8_t> d = {3, 250, 3, 0, 99, 0, 200, 200, 200, 250, 250, 250};
  g.Control(1, 5, 2).LocalImage(1, 1, 6, 5, a, Noise(30, 4, 4), 2);
  g.Control(2, 5).LocalImage(4, 3, 5, 4, b, Noise(20, 8, 5), 3);
  g.Control(3, 5, 0).LocalImage(2, 2, 6, 6, d, Noise(36, 4, 6), 2, 0x40);
  g.Control(3, 5).LiteralImage(0, 5, 4, 4, Noise(16, 16, 7), 0, 4);
  g.Control(0, 5, 3).LocalImage(6, 0, 6, 6, a, Noise(36, 4, 8), 2);
  g.LiteralImage(9, 8, 3, 2, Noise(6, 16, 9), 0, 4);
  std::string built = dir + "/local.gif";
  ASSERT_TRUE(rstest::WriteFile(built, g.Trailer().b));
  paths.push_back(built);
  // gifsicle gives frames tables of their own when the colours of all
  // frames do not fit one table.
  if (rstest::HaveTool("gifsicle")) {
    const char* makes[] = {"-size 32x24 plasma:fractal -colors 120", "-size 12x8 xc:orange",
                           "-size 16x12 plasma:fractal -colors 130",
                           "-size 8x8 plasma:fractal -colors 60", "-size 10x6 xc:navy"};
    for (int i = 0; i < 5; ++i) {
      std::string part = dir + "/part" + std::to_string(i) + ".gif";
      ASSERT_EQ(rstest::Run(std::string("convert -seed ") + std::to_string(i + 1) + " " + makes[i] +
                            " '" + part + "'"),
                0);
    }
    std::string sicle = dir + "/gifsicle.gif";
    ASSERT_EQ(rstest::Run("gifsicle --no-warnings --loopcount=3 -d 5 --disposal=none '" + dir +
                          "/part0.gif' --disposal=background -p 3,2 '" + dir +
                          "/part1.gif' --disposal=previous -p 14,6 '" + dir +
                          "/part2.gif' --disposal=none -p 1,10 '" + dir + "/part3.gif' -p 18,12 '" +
                          dir + "/part4.gif' > '" + sicle + "'"),
              0);
    paths.push_back(sicle);
    std::string info;
    rstest::Run("gifsicle --info '" + sicle + "'", &info);
    EXPECT_NE(info.find("local color table"), std::string::npos) << info;
    Read r;
    ReadGif(rstest::ReadFile(sicle), &r);
    ASSERT_GT(r.pageCount, 0u);
    EXPECT_EQ(r.Int(0, PROP_LOOP), 3u);
  }
  for (const std::string& path : paths) ExpectCoalescedFrames(path);
}

// We write; ImageMagick reads every frame back.
TEST(GifMagick, ImageMagickReadsWhatWeWrite) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  std::string dir = rstest::TempDir();
  std::vector<Page> pages;
  struct Shape {
    int32_t w, h;
    int itype;
    uint32_t limit;
  } shapes[] = {{150, 120, 9, 256}, {150, 120, 5, 16}, {150, 120, 2, 2}, {150, 120, 9, 5}};
  for (const auto& s : shapes) {
    Page p = NoisePage(s.w, s.h, s.itype, s.limit, s.limit);
    for (uint32_t i = 0; i < 256; ++i)
      p.palette.push_back({uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3), 0});
    p.frameDelay = 40;
    pages.push_back(p);
  }
  Written w;
  WriteGif(pages, &w);
  ASSERT_EQ(w.write, 0u);
  std::string path = dir + "/ours.gif";
  ASSERT_TRUE(rstest::WriteFile(path, w.bytes));
  std::string delays;
  rstest::Run("identify -format '%T,' '" + path + "'", &delays);
  EXPECT_EQ(delays, "4,4,4,4,");
  for (size_t i = 0; i < pages.size(); ++i) {
    std::vector<uint8_t> want;
    for (uint8_t v : pages[i].pixels) {
      const PaletteEntry& e = pages[i].palette[v];
      want.insert(want.end(), {e.red, e.green, e.blue});
    }
    EXPECT_EQ(Magick(path + "[" + std::to_string(i) + "]", "rgb"), want) << "frame " << i;
  }
}

}  // namespace
