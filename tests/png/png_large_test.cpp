// Images at the sizes users have: rows far longer than the reader's 32 KiB
// buffers, and a page above 50 megapixels. The files are made at test time
// (ImageMagick, netpbm, or the test's own zlib encoder) and every pixel is
// compared with libpng's decode of the same file.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "png_util.h"

using namespace pngtest;

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Rows of pseudo-random bytes: every filter gets work, and nothing compresses away.
std::vector<Bytes> NoiseRows(uint32_t h, uint64_t rowBytes, uint32_t seed) {
  std::vector<Bytes> rows(h, Bytes(rowBytes));
  uint32_t s = seed;
  for (auto& r : rows)
    for (auto& v : r) s = s * 1103515245u + 12345u, v = uint8_t(s >> 16);
  return rows;
}

struct LibpngRows {
  png_structp p = nullptr;
  png_infop info = nullptr;
  const Bytes* file = nullptr;
  size_t pos = 0;
};

void ReadFromBytes(png_structp p, png_bytep out, png_size_t n) {
  auto* r = static_cast<LibpngRows*>(png_get_io_ptr(p));
  if (r->pos + n > r->file->size()) png_error(p, "read past end");
  std::memcpy(out, r->file->data() + r->pos, n);
  r->pos += n;
}

// Compares an 8-bit grey or palette file, row by row, with libpng's samples
// (grey values or palette indices) without holding a second copy of the
// image.
void ExpectRowsSameAsLibpng(const Bytes& file, uint32_t expectLayout) {
  rstest::ReadResult rr;
  rstest::ReadAll(kPngIndex, file, &rr);
  ASSERT_EQ(rr.openStatus, 0u);
  ASSERT_EQ(rr.pages.size(), 1u);
  ASSERT_EQ(rr.infoStatus[0], 0u);
  ASSERT_EQ(rr.readStatus[0], 0u);
  const rstest::TestPage& page = *rr.pages[0];
  ASSERT_EQ(page.info.layout, expectLayout);

  LibpngRows r;
  r.file = &file;
  r.p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  r.info = png_create_info_struct(r.p);
  Bytes row;
  uint64_t diff = 0;
  if (setjmp(png_jmpbuf(r.p))) {
    png_destroy_read_struct(&r.p, &r.info, nullptr);
    FAIL() << "libpng refused the file";
  }
  png_set_read_fn(r.p, &r, ReadFromBytes);
  png_read_info(r.p, r.info);
  const uint32_t w = png_get_image_width(r.p, r.info), h = png_get_image_height(r.p, r.info);
  ASSERT_EQ(png_get_bit_depth(r.p, r.info), 8);
  ASSERT_EQ(uint32_t(page.info.header.biWidth), w);
  ASSERT_EQ(uint32_t(page.info.header.biHeight), h);
  row.resize(png_get_rowbytes(r.p, r.info));
  for (uint32_t y = 0; y < h; ++y) {
    png_read_row(r.p, row.data(), nullptr);
    const uint8_t* ours = const_cast<rstest::TestPage&>(page).fb.Row(y);
    if (std::memcmp(ours, row.data(), w) != 0)
      for (uint32_t x = 0; x < w; ++x) diff += ours[x] != row[x];
  }
  png_destroy_read_struct(&r.p, &r.info, nullptr);
  EXPECT_EQ(diff, 0u) << "samples differing from libpng";
}

}  // namespace

// Rows longer than the 32 KiB staging buffer, in every shape the decoder
// treats differently: true colour and alpha at 8 and 16 bits, palette,
// Adam7 (whose pass rows are long too), and many small IDAT chunks.
TEST(PngLarge, RowsLongerThanTheStagingBuffer) {
  struct Case {
    const char* what;
    uint32_t w, h;
    uint8_t depth, colourType;
    bool interlace;
    size_t idatSize;
  };
  const Case cases[] = {
      {"65535x1 RGBA", 65535, 1, 8, 6, false, 1u << 20},
      {"10926x4 RGB", 10926, 4, 8, 2, false, 1u << 20},
      {"12000x3 RGB 16-bit", 12000, 3, 16, 2, false, 1u << 20},
      {"20000x3 grey+alpha 16-bit in 1000-byte IDATs", 20000, 3, 16, 4, false, 1000},
      {"70000x2 palette", 70000, 2, 8, 3, false, 1u << 20},
      {"9000x9 RGBA 16-bit Adam7", 9000, 9, 16, 6, true, 1u << 20},
      {"33000x2 grey", 33000, 2, 8, 0, false, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t channels = c.colourType == 6 ? 4 : c.colourType == 2 ? 3 : c.colourType == 4 ? 2 : 1;
    uint64_t rowBytes = (uint64_t(c.w) * c.depth * channels + 7) / 8;
    std::vector<Bytes> extra;
    if (c.colourType == 3) {
      Bytes plte(768);
      for (size_t i = 0; i < plte.size(); ++i) plte[i] = uint8_t(i * 7);
      extra.push_back(Chunk("PLTE", plte));
    }
    Bytes file = MakePng(c.w, c.h, c.depth, c.colourType, c.interlace,
                         NoiseRows(c.h, rowBytes, c.w), extra, c.idatSize);
    ExpectSameAsLibpng(file);
  }
}

// The same from an independent encoder, with its own filter choices.
TEST(PngLarge, WideRowsFromImageMagick) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  const std::string dir = rstest::TempDir() + "/large";
  ASSERT_EQ(rstest::Run("mkdir -p " + Quote(dir)), 0);
  struct Case {
    const char* name;
    const char* command;  // %s: the output file
  };
  // A rotated gradient varies along the row; plasma adds noise.
  const Case cases[] = {
      {"rgb16", "convert -size 3x12000 gradient:'#102030-#F0E0D0' -rotate 90 -depth 16 PNG48:%s"},
      {"rgba8",
       "convert -size 3x14000 gradient:red-blue -rotate 90 -alpha set -channel A "
       "-evaluate set 60% +channel -depth 8 PNG32:%s"},
      {"rgb8_noise", "convert -size 11000x4 xc:gray -seed 3 +noise Random -depth 8 PNG24:%s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name + ".png";
    std::string cmd = c.command;
    cmd.replace(cmd.find("%s"), 2, Quote(path));
    ASSERT_EQ(rstest::Run(cmd + " 2>&1"), 0) << cmd;
    ExpectSameAsLibpng(rstest::ReadFile(path));
  }
}

// 8000 x 6400 = 51.2 megapixels: one made by netpbm from a grey picture, one
// by our writer as an 8-bit palette image. Simple content keeps it cheap.
TEST(PngLarge, PageAboveFiftyMegapixels) {
  const uint32_t w = 8000, h = 6400;
  Bytes base(w);
  for (uint32_t x = 0; x < w; ++x) base[x] = uint8_t((x * 7) >> 3);
  auto rowOf = [&](uint32_t y, uint8_t* out) {
    uint32_t k = y % 256;
    std::memcpy(out, base.data() + k, w - k);
    std::memcpy(out + (w - k), base.data(), k);
  };
  if (rstest::HaveTool("pnmtopng")) {
    SCOPED_TRACE("grey by pnmtopng");
    const std::string dir = rstest::TempDir() + "/large";
    ASSERT_EQ(rstest::Run("mkdir -p " + Quote(dir)), 0);
    Bytes pgm;
    std::string head = "P5 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
    pgm.assign(head.begin(), head.end());
    size_t at = pgm.size();
    pgm.resize(at + uint64_t(w) * h);
    for (uint32_t y = 0; y < h; ++y) rowOf(y, pgm.data() + at + uint64_t(y) * w);
    ASSERT_TRUE(rstest::WriteFile(dir + "/big.pgm", pgm));
    pgm = Bytes();
    ASSERT_EQ(rstest::Run("pnmtopng " + Quote(dir + "/big.pgm") + " > " + Quote(dir + "/big.png") +
                          " 2>/dev/null"),
              0);
    ExpectRowsSameAsLibpng(rstest::ReadFile(dir + "/big.png"), LAYOUT_GRAY8);
  }
  {
    SCOPED_TRACE("palette by our writer");
    WriteRequest req;
    req.itype = ITYPE_INDEXED8;
    req.w = w;
    req.h = h;
    req.clrUsed = 256;
    for (uint32_t i = 0; i < 256; ++i)
      req.palette[i] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 3), 0};
    req.rows.assign(h, Bytes(w));
    for (uint32_t y = 0; y < h; ++y) rowOf(y, req.rows[y].data());
    WriteResult wr;
    WriteWithPlugin(req, &wr);
    ASSERT_EQ(wr.write, 0u);
    req.rows = {};
    ExpectRowsSameAsLibpng(wr.file, LAYOUT_INDEXED8);
  }
}
