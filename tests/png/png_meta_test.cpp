// ICC profiles (iCCP) and Exif data (eXIf): read into the ICCP and EXIF
// block properties, written from them, checked against libpng and
// ImageMagick, and the damaged and hostile forms that must leave no property.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>

#include "png_util.h"
#include "properties/properties.h"

using namespace pngtest;

namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A small but well-formed profile: header with its size and signature, a
// tag table of one 'desc' tag, and bytes that do not compress to nothing.
Bytes TestProfile(uint8_t seed = 1, size_t size = 400, const char* space = "RGB ") {
  Bytes p(size, 0);
  auto be32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (24 - 8 * i));
  };
  be32(0, uint32_t(p.size()));
  std::memcpy(&p[12], "mntr", 4);
  std::memcpy(&p[16], space, 4);
  std::memcpy(&p[20], "XYZ ", 4);
  p[8] = 2;
  p[9] = 0x10;
  std::memcpy(&p[36], "acsp", 4);
  be32(68, 0xF6D6);  // D50 illuminant
  be32(72, 0x10000);
  be32(76, 0xD32D);
  be32(128, 1);
  std::memcpy(&p[132], "desc", 4);
  be32(136, 144);
  be32(140, uint32_t(p.size()) - 144);
  std::memcpy(&p[144], "desc", 4);
  uint32_t s = seed;
  for (size_t i = 156; i < p.size(); ++i) s = s * 1103515245u + 12345u, p[i] = uint8_t(s >> 20);
  return p;
}

Bytes TestExif(bool motorola = false) {
  Bytes e = motorola ? Bytes{'M', 'M', 0, 0x2A, 0, 0, 0, 8} : Bytes{'I', 'I', 0x2A, 0, 8, 0, 0, 0};
  for (uint8_t i = 0; i < 30; ++i) e.push_back(uint8_t(i * 7));
  return e;
}

Bytes IccpData(const Bytes& profile, const char* name = "ICC profile", uint8_t method = 0) {
  Bytes d = Text(name);
  d.push_back(0);
  d.push_back(method);
  Bytes z = Zlib(profile, 9);
  d.insert(d.end(), z.begin(), z.end());
  return d;
}

std::vector<Bytes> GreyRows(uint32_t w, uint32_t h) {
  std::vector<Bytes> rows(h, Bytes(w));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) rows[y][x] = uint8_t(x * 13 + y * 5);
  return rows;
}

// A 5x3 grey PNG with the chunks before its image data and, if given, after.
Bytes GreyPng(const std::vector<Bytes>& before, const std::vector<Bytes>& after = {}) {
  Bytes f = MakePng(5, 3, 8, 0, false, GreyRows(5, 3), before);
  if (after.empty()) return f;
  Bytes iend(f.end() - 12, f.end());
  f.resize(f.size() - 12);
  for (const Bytes& c : after) f.insert(f.end(), c.begin(), c.end());
  f.insert(f.end(), iend.begin(), iend.end());
  return f;
}

Bytes Blob(PropertyList* props, uint32_t id, bool* present) {
  uint64_t n = 0;
  const uint8_t* p = static_cast<const uint8_t*>(GetBlobProperty(props, id, &n));
  *present = p != nullptr;
  return p ? Bytes(p, p + n) : Bytes();
}

// libpng's view of a file's iCCP and eXIf.
struct LibpngMeta {
  bool ok = false, hasIcc = false, hasExif = false;
  Bytes icc, exif;
};
LibpngMeta ReadWithLibpng(const Bytes& file) {
  LibpngMeta m;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  struct Reader {
    const Bytes* f;
    size_t at;
  } reader{&file, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return m;
  }
  png_set_read_fn(png, &reader, [](png_structp p, png_bytep out, size_t n) {
    Reader* r = static_cast<Reader*>(png_get_io_ptr(p));
    if (r->at + n > r->f->size()) png_error(p, "end of data");
    std::memcpy(out, r->f->data() + r->at, n);
    r->at += n;
  });
  png_read_info(png, info);
  png_charp name = nullptr;
  int method = 0;
  png_bytep profile = nullptr;
  png_uint_32 length = 0;
  if (png_get_iCCP(png, info, &name, &method, &profile, &length)) {
    m.hasIcc = true;
    m.icc.assign(profile, profile + length);
  }
  png_bytep exif = nullptr;
  png_uint_32 exifLength = 0;
  if (png_get_eXIf_1(png, info, &exifLength, &exif)) {
    m.hasExif = true;
    m.exif.assign(exif, exif + exifLength);
  }
  m.ok = true;
  png_destroy_read_struct(&png, &info, nullptr);
  return m;
}

size_t ChunkIndex(const std::vector<std::pair<std::string, uint32_t>>& chunks, const char* type) {
  for (size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].first == type) return i;
  return chunks.size();
}

}  // namespace

// What the writer is given comes back from the reader byte for byte, and
// libpng sees the same profile and Exif block; iCCP comes before PLTE and
// IDAT. Without the properties the file has neither chunk.
TEST(PngMeta, RoundTripThroughWriterAndReader) {
  struct Case {
    const char* name;
    uint32_t itype, bytesPerPixel;
    Bytes icc, exif;
  };
  const Case cases[] = {
      {"none", ITYPE_RGB8, 3, {}, {}},
      {"profile", ITYPE_RGB8, 3, TestProfile(), {}},
      {"exif-intel", ITYPE_RGB8, 3, {}, TestExif(false)},
      {"both-motorola", ITYPE_RGB8, 3, TestProfile(3), TestExif(true)},
      {"both-palette", ITYPE_INDEXED8, 1, TestProfile(5), TestExif()},
      {"grey-large-profile", ITYPE_GRAY8, 1, TestProfile(2, 3u << 20, "GRAY"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRequest req;
    req.itype = c.itype;
    req.w = 7;
    req.h = 4;
    req.icc = c.icc;
    req.exif = c.exif;
    req.rows.assign(req.h, Bytes(req.w * c.bytesPerPixel));
    for (uint32_t y = 0; y < req.h; ++y)
      for (size_t i = 0; i < req.rows[y].size(); ++i) req.rows[y][i] = uint8_t((i * 3 + y) & 15);
    req.clrUsed = 16;
    for (uint32_t i = 0; i < 16; ++i)
      req.palette[i] = {uint8_t(i * 16), uint8_t(255 - i), uint8_t(i * 3), 0};
    WriteResult res;
    WriteWithPlugin(req, &res);
    ASSERT_EQ(res.write, 0u);
    auto chunks = ListChunks(res.file);
    size_t iccp = ChunkIndex(chunks, "iCCP"), exif = ChunkIndex(chunks, "eXIf");
    size_t plte = ChunkIndex(chunks, "PLTE"), idat = ChunkIndex(chunks, "IDAT");
    EXPECT_EQ(iccp < chunks.size(), !c.icc.empty());
    EXPECT_EQ(exif < chunks.size(), !c.exif.empty());
    if (!c.icc.empty()) {
      EXPECT_LT(iccp, plte < idat ? plte : idat);
    }
    if (!c.exif.empty()) {
      EXPECT_LT(exif, idat);
    }

    PluginDecode d;
    DecodeWithPlugin(res.file, &d);
    ASSERT_EQ(d.read, 0u);
    bool hasIcc = false, hasExif = false;
    EXPECT_EQ(Blob(&d.page.props, PROP_ICCP, &hasIcc), c.icc);
    EXPECT_EQ(Blob(&d.page.props, PROP_EXIF, &hasExif), c.exif);
    EXPECT_EQ(hasIcc, !c.icc.empty());
    EXPECT_EQ(hasExif, !c.exif.empty());

    LibpngMeta m = ReadWithLibpng(res.file);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.hasIcc, !c.icc.empty());
    EXPECT_EQ(m.icc, c.icc);
    EXPECT_EQ(m.hasExif, !c.exif.empty());
    EXPECT_EQ(m.exif, c.exif);
  }
}

// Blocks the writer leaves out: an Exif block without a byte-order mark (a
// reader would refuse it), blocks beyond the 16 MiB bound and profiles that
// do not fit the pixels.
TEST(PngMeta, WriterLeavesOutBlocksReadersRefuse) {
  WriteRequest req;
  req.itype = ITYPE_GRAY8;
  req.w = 3;
  req.h = 2;
  req.rows.assign(2, Bytes(3, 9));
  req.exif = Concat({Text("Exif"), Bytes{0, 0}, TestExif()});
  // Too large, too short for a header, or of another colour space than the
  // grey pixels written.
  for (const Bytes& icc : {TestProfile(1, (16u << 20) + 1, "GRAY"), Text("GRAY"), TestProfile()}) {
    req.icc = icc;
    WriteResult res;
    WriteWithPlugin(req, &res);
    ASSERT_EQ(res.write, 0u);
    auto chunks = ListChunks(res.file);
    EXPECT_EQ(ChunkIndex(chunks, "iCCP"), chunks.size()) << icc.size();
    EXPECT_EQ(ChunkIndex(chunks, "eXIf"), chunks.size());
  }
}

// Files built chunk by chunk: which iCCP and eXIf count, and the damaged and
// hostile ones that leave no property while the page still reads.
TEST(PngMeta, ReaderRules) {
  const Bytes profile = TestProfile(), other = TestProfile(9);
  const Bytes exif = TestExif(), exifMm = TestExif(true);
  Bytes cutStream = IccpData(profile);
  cutStream.resize(cutStream.size() - 6);  // the chunk is whole; its zlib stream is not
  Bytes badAdler = IccpData(profile);
  badAdler.back() ^= 1;
  Bytes bombProfile((16u << 20) + 1, 0);
  Bytes atBound(16u << 20, 0);
  atBound[0] = 7;
  Bytes longName(80, 'n');
  longName.push_back(0);
  struct Case {
    const char* name;
    std::vector<Bytes> before, after;
    bool wantIcc;
    Bytes icc;
    bool wantExif;
    Bytes exif;
  };
  const Case cases[] = {
      {"plain",
       {Chunk("iCCP", IccpData(profile)), Chunk("eXIf", exif)},
       {},
       true,
       profile,
       true,
       exif},
      {"other profile name",
       {Chunk("iCCP", IccpData(profile, "sRGB built-in"))},
       {},
       true,
       profile,
       false,
       {}},
      {"first of repeated chunks",
       {Chunk("iCCP", IccpData(profile)), Chunk("iCCP", IccpData(other)), Chunk("eXIf", exifMm),
        Chunk("eXIf", exif)},
       {},
       true,
       profile,
       true,
       exifMm},
      {"damaged first iCCP, good second",
       {Chunk("iCCP", cutStream), Chunk("iCCP", IccpData(other))},
       {},
       false,
       {},
       false,
       {}},
      {"iCCP after PLTE",
       {Chunk("PLTE", Bytes(9, 1)), Chunk("iCCP", IccpData(profile))},
       {},
       false,
       {},
       false,
       {}},
      {"iCCP after IDAT, eXIf after IDAT",
       {},
       {Chunk("iCCP", IccpData(profile)), Chunk("eXIf", exif)},
       false,
       {},
       true,
       exif},
      {"cut zlib stream", {Chunk("iCCP", cutStream)}, {}, false, {}, false, {}},
      {"wrong adler", {Chunk("iCCP", badAdler)}, {}, false, {}, false, {}},
      {"method 1", {Chunk("iCCP", IccpData(profile, "x", 1))}, {}, false, {}, false, {}},
      {"empty name", {Chunk("iCCP", IccpData(profile, ""))}, {}, false, {}, false, {}},
      {"80-byte name",
       {Chunk("iCCP", Concat({longName, Bytes{0}, Zlib(profile)}))},
       {},
       false,
       {},
       false,
       {}},
      {"no data after the name", {Chunk("iCCP", Text("ICC"))}, {}, false, {}, false, {}},
      {"inflates past 16 MiB", {Chunk("iCCP", IccpData(bombProfile))}, {}, false, {}, false, {}},
      {"inflates to 16 MiB", {Chunk("iCCP", IccpData(atBound))}, {}, true, atBound, false, {}},
      {"eXIf without byte-order mark",
       {Chunk("eXIf", Concat({Text("Exif"), Bytes{0, 0}, exif}))},
       {},
       false,
       {},
       false,
       {}},
      {"eXIf of 3 bytes", {Chunk("eXIf", Text("II*"))}, {}, false, {}, false, {}},
      {"eXIf MM*", {Chunk("eXIf", Concat({Text("MM*"), Bytes{0}}))}, {}, false, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t live = MKLiveBlocks();
    {
      PluginDecode d;
      DecodeWithPlugin(GreyPng(c.before, c.after), &d);
      EXPECT_EQ(d.open, 0u);
      EXPECT_EQ(d.info, 0u);
      EXPECT_EQ(d.read, 0u);
      bool hasIcc = false, hasExif = false;
      Bytes icc = Blob(&d.page.props, PROP_ICCP, &hasIcc);
      Bytes ex = Blob(&d.page.props, PROP_EXIF, &hasExif);
      EXPECT_EQ(hasIcc, c.wantIcc);
      EXPECT_TRUE(icc == c.icc) << icc.size() << " bytes";
      EXPECT_EQ(hasExif, c.wantExif);
      EXPECT_EQ(ex, c.exif);
    }
    EXPECT_EQ(MKLiveBlocks(), live);
  }
}

// An eXIf length that claims more than the file holds: nothing is allocated
// for the claim and no property results. A file cut inside the iCCP data
// before the image data has no page, and is refused without a fault.
TEST(PngMeta, LengthsPastTheEnd) {
  Bytes f = GreyPng({});
  Bytes chunk = Chunk("eXIf", TestExif());
  f.resize(f.size() - 12);  // after the image data, with no IEND
  chunk[0] = 0x7F, chunk[1] = 0xFF, chunk[2] = 0xFF, chunk[3] = 0xF0;
  f.insert(f.end(), chunk.begin(), chunk.end());
  {
    PluginDecode d;
    DecodeWithPlugin(f, &d);
    EXPECT_EQ(d.info, 0u);
    EXPECT_FALSE(StatusFailed(d.read));
    EXPECT_EQ(FindProperty(&d.page.props, PROP_EXIF), nullptr);
  }
  Bytes cut = GreyPng({Chunk("iCCP", IccpData(TestProfile()))});
  cut.resize(8 + 25 + 8 + 20);
  PluginDecode d;
  DecodeWithPlugin(cut, &d);
  EXPECT_TRUE(StatusFailed(d.open));
}

// ImageMagick's files carry the profile it was given; ours are what
// ImageMagick extracts again, and pngcheck accepts them.
TEST(PngMeta, ImageMagickAndPngcheck) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  namespace fs = std::filesystem;
  std::string t = rstest::TempDir() + "/pngmeta";
  fs::create_directories(t);
  const Bytes profile = TestProfile(4);
  ASSERT_TRUE(rstest::WriteFile(t + "/in.icc", profile));
  ASSERT_EQ(rstest::Run("convert -size 9x6 gradient:red-blue '" + t + "/in.ppm' 2>/dev/null"), 0);
  ASSERT_EQ(rstest::Run("convert '" + t + "/in.ppm' -profile '" + t + "/in.icc' '" + t +
                        "/im.png' 2>/dev/null"),
            0);
  PluginDecode d;
  DecodeWithPlugin(rstest::ReadFile(t + "/im.png"), &d);
  ASSERT_EQ(d.read, 0u);
  bool has = false;
  EXPECT_EQ(Blob(&d.page.props, PROP_ICCP, &has), profile);
  EXPECT_TRUE(has);

  WriteRequest req;
  req.itype = ITYPE_RGB8;
  req.w = 6;
  req.h = 5;
  req.rows.assign(5, Bytes(18, 100));
  req.icc = profile;
  req.exif = TestExif();
  WriteResult res;
  WriteWithPlugin(req, &res);
  ASSERT_EQ(res.write, 0u);
  ASSERT_TRUE(rstest::WriteFile(t + "/ours.png", res.file));
  ASSERT_EQ(rstest::Run("convert '" + t + "/ours.png' '" + t + "/ours.icc' 2>/dev/null"), 0);
  EXPECT_EQ(rstest::ReadFile(t + "/ours.icc"), profile);
  if (rstest::HaveTool("pngcheck")) {
    std::string out;
    EXPECT_EQ(rstest::Run("pngcheck -v '" + t + "/ours.png' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("iCCP"), std::string::npos) << out;
    EXPECT_NE(out.find("eXIf"), std::string::npos) << out;
  }
}
