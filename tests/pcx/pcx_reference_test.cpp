// PCX and DCX against reference tools: files written by ImageMagick and
// netpbm read here, files written here read by them. Skipped when the
// tools are absent.
#include <gtest/gtest.h>

#include <cstring>

#include "pcx_util.h"

namespace {

using namespace pcxtest;

std::string Path(const std::string& name) { return rstest::TempDir() + "/" + name; }

bool Tool(const char* name) { return rstest::HaveTool(name); }

// ImageMagick's decode of one image (or frame) as 8-bit red, green, blue.
std::vector<uint8_t> MagickRgb(const std::string& file) {
  // One output name serves each call, so the old file goes first: pixels left by an earlier image
  // cannot pass for this one's. A failed conversion comes back as an empty vector, which cannot
  // match real pixels.
  std::string out = Path("magick.rgb");
  std::remove(out.c_str());
  if (rstest::Run("convert '" + file + "' -depth 8 rgb:'" + out + "' 2>/dev/null") != 0) return {};
  return rstest::ReadFile(out);
}

// netpbm's decode as red, green, blue (the PPM's pixel bytes).
std::vector<uint8_t> NetpbmRgb(const std::string& file, size_t pixels) {
  std::string out = Path("netpbm.ppm");
  if (rstest::Run("pcxtoppm '" + file + "' > '" + out + "' 2>/dev/null") != 0) return {};
  std::vector<uint8_t> b = rstest::ReadFile(out);
  if (b.size() < pixels * 3) return {};
  // The pixels are the tail of the file, so counting back pixels * 3 bytes steps over the PPM's
  // text header whatever its length. For the 21x9 checkerboard that is the last 567 bytes. This
  // needs one byte per sample and the exact pixel count.
  return std::vector<uint8_t>(b.end() - long(pixels * 3), b.end());
}

// Decodes into d and hands back the raw bytes as well, since callers check header fields in them.
// Decode appends its pages, so d must be fresh.
std::vector<uint8_t> ReadPcx(const std::string& file, Decoded* d, uint32_t index = kPcxIndex) {
  std::vector<uint8_t> bytes = rstest::ReadFile(file);
  Decode(index, bytes, d);
  return bytes;
}

TEST(PcxReference, ReadsWhatImageMagickWrites) {
  if (!Tool("convert")) GTEST_SKIP() << "ImageMagick convert not installed";
  struct Case {
    const char* name;
    const char* make;  // convert arguments before the output file
    uint32_t layout;
  };
  const Case cases[] = {
      {"true colour", "-size 37x23 gradient:red-blue", LAYOUT_BGR24},
      {"odd width plasma", "-size 33x17 plasma:fractal -seed 4", LAYOUT_BGR24},
      {"256 colours", "-size 41x19 gradient:yellow-navy -colors 200", LAYOUT_INDEXED8},
      {"few colours", "-size 20x9 plasma:fractal -seed 9 -colors 5 -type palette", LAYOUT_INDEXED8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Path("im.pcx");
    ASSERT_EQ(rstest::Run(std::string("convert ") + c.make + " '" + file + "' 2>/dev/null"), 0);
    Decoded d;
    ReadPcx(file, &d);
    ASSERT_EQ(d.open, 1u);
    Page& p = d.First();
    ASSERT_EQ(p.read, 0u) << std::hex << p.read;
    // A reader that widened palette images to true colour would still give the right pixels, so
    // the layout is checked apart from them.
    EXPECT_EQ(p.page->info.layout, c.layout);
    std::vector<uint8_t> want = MagickRgb(file);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Rgb(p), want);
  }
  // ImageMagick writes 1-bit files from 1-bit sources. Its own reader takes
  // their bits against the header palette's order; netpbm and this reader
  // take a set bit as white, so netpbm is the reference here.
  if (!Tool("pcxtoppm")) GTEST_SKIP() << "netpbm not installed";
  std::string bmp = Path("mono.bmp"), file = Path("mono.pcx");
  ASSERT_EQ(rstest::Run("convert -size 21x9 pattern:checkerboard -type bilevel '" + bmp +
                        "' 2>/dev/null && convert '" + bmp + "' '" + file + "' 2>/dev/null"),
            0);
  Decoded d;
  std::vector<uint8_t> bytes = ReadPcx(file, &d);
  // Byte 3 holds the bits per pixel of a plane and byte 65 the number of planes; a product of 1
  // means both are 1. This settles that the file really is 1-bit before the reader is judged on
  // it.
  ASSERT_EQ(bytes[3] * bytes[65], 1);
  ASSERT_EQ(d.First().read, 0u);
  EXPECT_EQ(d.First().page->info.layout, uint32_t(LAYOUT_MONO1));
  EXPECT_EQ(Rgb(d.First()), NetpbmRgb(file, 21 * 9));
}

TEST(PcxReference, ReadsWhatNetpbmWrites) {
  if (!Tool("ppmtopcx") || !Tool("pcxtoppm") || !Tool("convert"))
    GTEST_SKIP() << "netpbm or ImageMagick not installed";
  struct Case {
    const char* name;
    const char* make;  // convert arguments making the PPM
    const char* options;
    uint32_t bits, planes;
  };
  const Case cases[] = {
      {"black and white", "-size 21x7 pattern:gray50 -colors 2", "-packed", 1, 1},
      {"four colours packed", "-size 13x5 plasma:fractal -seed 2 -colors 4", "-packed", 2, 1},
      {"sixteen colours packed", "-size 15x6 plasma:fractal -seed 3 -colors 14", "-packed", 4, 1},
      {"eight colours in three planes", "-size 9x5 plasma:fractal -seed 5 -colors 7", "", 1, 3},
      {"sixteen colours in four planes", "-size 19x5 plasma:fractal -seed 6 -colors 16", "", 1, 4},
      {"256 colours", "-size 23x9 plasma:fractal -seed 7", "-8bit", 8, 1},
      {"true colour", "-size 23x9 plasma:fractal -seed 8", "-24bit", 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ppm = Path("src.ppm"), file = Path("netpbm.pcx");
    ASSERT_EQ(rstest::Run(std::string("convert ") + c.make + " '" + ppm + "' 2>/dev/null"), 0);
    ASSERT_EQ(rstest::Run(std::string("ppmtopcx ") + c.options + " '" + ppm + "' > '" + file +
                          "' 2>/dev/null"),
              0);
    Decoded d;
    std::vector<uint8_t> bytes = ReadPcx(file, &d);
    ASSERT_GE(bytes.size(), 128u);
    // These two bytes show which mix of bits and planes ppmtopcx chose, so a case cannot quietly
    // test another depth than it names: sixteen colours must come as 4 bits in 1 plane with
    // -packed, and as 1 bit in 4 planes without it.
    EXPECT_EQ(bytes[3], c.bits);
    EXPECT_EQ(bytes[65], c.planes);
    ASSERT_EQ(d.open, 1u);
    Page& p = d.First();
    // Statuses that are not failures pass here, while the ImageMagick cases above demand 0.
    ASSERT_FALSE(StatusFailed(p.read)) << std::hex << p.read;
    size_t pixels = size_t(p.page->info.header.biWidth) * p.page->info.header.biHeight;
    std::vector<uint8_t> want = NetpbmRgb(file, pixels);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(Rgb(p), want);
  }
}

std::vector<PaletteEntry> Colours(int n) {
  std::vector<PaletteEntry> p(static_cast<size_t>(n));
  // The values wrap at 256: entry 7 starts with 7 * 37 + 5 = 264, stored as 8. Because 37 is odd,
  // the first component differs in each of 256 entries, so a wrong index shows as a wrong colour.
  for (int i = 0; i < n; ++i)
    p[size_t(i)] = {uint8_t(i * 37 + 5), uint8_t(255 - i * 11), uint8_t(i * 3), 0};
  return p;
}

// What a written page shows: red, green, blue per pixel.
std::vector<uint8_t> Expected(const Job& j) {
  // Works from the job's rows and palette alone, without encoder or decoder, so a mistake shared
  // by those two cannot hide.
  std::vector<uint8_t> out;
  uint32_t n = RowBytes(j.imageType, j.width);
  for (int32_t y = 0; y < j.height; ++y) {
    const uint8_t* row = j.rows.data() + size_t(y) * n;
    for (int32_t x = 0; x < j.width; ++x) {
      PaletteEntry e = {};
      if (j.imageType == ITYPE_RGB8) {
        // The row's bytes fill the entry in its member order and are pushed by field name below,
        // so the reordering to red, green, blue depends on how PaletteEntry is laid out.
        e = {row[3 * x], row[3 * x + 1], row[3 * x + 2], 0};
      } else if (j.imageType == ITYPE_MONO) {
        // The highest bit is the leftmost pixel: x = 10 reads byte 1 shifted right by 5. A set bit
        // is white.
        uint8_t v = ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255 : 0;
        e = {v, v, v, 0};
      } else {
        // Both palette types keep one index per byte, 16-colour rows too, so x needs no unpacking.
        e = j.palette[row[x]];
      }
      out.push_back(e.red);
      out.push_back(e.green);
      out.push_back(e.blue);
    }
  }
  return out;
}

TEST(PcxReference, ReferenceToolsReadWhatWeWrite) {
  if (!Tool("convert") || !Tool("pcxtoppm")) GTEST_SKIP() << "ImageMagick or netpbm not installed";
  for (uint32_t t : {1u, 5u, 9u, 16u}) {
    SCOPED_TRACE(t);
    Job j;
    j.imageType = t;
    // 45 is no multiple of 8: a mono row takes 6 bytes, and the last has 5 pixels and 3 spare
    // bits. Pattern fills the spare bits too, so they would show if they leaked into the picture.
    j.width = 45;
    j.height = 13;
    j.rows = Pattern(t, j.width, j.height, t + 40);
    if (t == 5 || t == 9) j.palette = Colours(t == 5 ? 16 : 256);
    j.ints = {{PROP_DPIX, 300}, {PROP_DPIY, 150}};
    Written w;
    Encode(j, &w);
    ASSERT_EQ(w.write, 0u);
    std::string file = Path("ours.pcx");
    ASSERT_TRUE(rstest::WriteFile(file, w.bytes));
    std::vector<uint8_t> want = Expected(j);
    EXPECT_EQ(NetpbmRgb(file, want.size() / 3), want) << "netpbm";
    // ImageMagick 6 shows set bits of single-plane 1-bit images as palette
    // entry 0; the other depths it reads as they are meant.
    if (t != 1) {
      EXPECT_EQ(MagickRgb(file), want) << "ImageMagick";
    }
    std::string res;
    rstest::Run("identify -format '%x %y' '" + file + "' 2>/dev/null", &res);
    // Looked for as a substring, which leaves room for decimals or units in what identify prints.
    EXPECT_NE(res.find("300"), std::string::npos) << res;
  }
}

TEST(DcxReference, ImageMagickMultipageFilesBothWays) {
  if (!Tool("convert") || !Tool("identify")) GTEST_SKIP() << "ImageMagick not installed";
  // ImageMagick writes DCX with a long fixed table; each page must read as
  // ImageMagick reads it.
  std::string file = Path("im.dcx");
  ASSERT_EQ(rstest::Run("convert -size 17x9 gradient:red-blue \\( -size 11x6 plasma:fractal -seed "
                        "3 -colors 40 \\) \\( -size 8x8 xc:gray \\) '" +
                        file + "' 2>/dev/null"),
            0);
  Decoded d;
  std::vector<uint8_t> bytes = ReadPcx(file, &d, kDcxIndex);
  EXPECT_EQ(d.detect, 1u);
  ASSERT_EQ(d.open, 1u);
  ASSERT_EQ(d.pageCount, 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(StatusFailed(d.pages[i]->read));
    // The bracketed number picks one frame, counted from 0 like d.pages.
    EXPECT_EQ(Rgb(*d.pages[i]), MagickRgb(file + "[" + std::to_string(i) + "]"));
  }
  // Edited in place, the file still reads in ImageMagick.
  std::vector<uint8_t> moved = bytes;
  // Destination -1 puts the page last: 17x9, 11x6, 8x8 becomes 11x6, 8x8, 17x9.
  ASSERT_EQ(MoveDcx(&moved, 0, 1, -1), 3u);
  std::vector<uint8_t> edited = moved;
  // Index 1 is now the 8x8 page, which leaves 11x6 and 17x9. The call returns 3 although two pages
  // remain, so the result is not the number left.
  ASSERT_EQ(DeleteDcx(&edited, 1, 1), 3u);
  // The page's data must go, not just its table entry.
  ASSERT_LT(edited.size(), bytes.size());
  std::string editedFile = Path("edited.dcx");
  ASSERT_TRUE(rstest::WriteFile(editedFile, edited));
  std::string out;
  rstest::Run("identify -format '%wx%h\\n' '" + editedFile + "' 2>/dev/null", &out);
  EXPECT_EQ(out, "11x6\n17x9\n");
  // The first page of the original is the second one now, and its pixels must have survived both
  // edits.
  EXPECT_EQ(MagickRgb(editedFile + "[1]"), Rgb(*d.pages[0]));

  // Ours, three pages of different kinds.
  std::vector<Job> jobs(3);
  jobs[0].imageType = 16;
  jobs[0].width = 19;
  jobs[0].height = 7;
  jobs[1].imageType = 9;
  jobs[1].width = 10;
  jobs[1].height = 12;
  jobs[1].palette = Colours(256);
  jobs[2].imageType = 5;
  jobs[2].width = 33;
  jobs[2].height = 3;
  jobs[2].palette = Colours(16);
  // The width doubles as the seed, so the three pages hold different data and a mix-up between
  // them shows.
  for (Job& j : jobs) j.rows = Pattern(j.imageType, j.width, j.height, uint32_t(j.width));
  DSizedMemoryBlock m;
  ASSERT_EQ(WriteDcx(jobs, &m), 0u);
  std::string ours = Path("ours.dcx");
  ASSERT_TRUE(rstest::WriteFile(ours, std::vector<uint8_t>(m.Data(), m.Data() + m.Size())));
  out.clear();
  rstest::Run("identify -format '%wx%h\\n' '" + ours + "' 2>/dev/null", &out);
  EXPECT_EQ(out, "19x7\n10x12\n33x3\n");
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(MagickRgb(ours + "[" + std::to_string(i) + "]"), Expected(jobs[i])) << i;
}

}  // namespace
