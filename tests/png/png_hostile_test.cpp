// Hostile and damaged files: bombs, huge headers, lengths past the end,
// truncation at every byte and failing allocations.
#include <gtest/gtest.h>

#include <cstring>

#include "kit.h"
#include "png_util.h"
#include "properties/properties.h"

using namespace pngtest;

namespace {
Bytes Append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<Bytes> Rows(uint32_t w, uint32_t h, uint32_t bytesPerPixel) {
  std::vector<Bytes> rows(h, Bytes(uint64_t(w) * bytesPerPixel));
  uint32_t s = 9;
  for (auto& r : rows)
    for (auto& v : r) s = s * 1103515245u + 12345u, v = uint8_t(s >> 16);
  return rows;
}
}  // namespace

// Far more inflated data than the image needs: decoding stops at the
// image's end, and reading the surplus is bounded.
TEST(PngHostile, DeflateBomb) {
  const uint32_t w = 64, h = 64;
  Bytes raw(size_t(256) << 20, 0);  // 256 MiB of zeros: rows of filter 0
  Bytes z = Zlib(raw, 9);
  raw.clear();
  raw.shrink_to_fit();
  Bytes f = Append(Append(Signature(), Ihdr(w, h, 8, 0)), Chunk("IDAT", z));
  f = Append(f, Chunk("IEND", {}));
  int64_t live = MKLiveBlocks();
  {
    PluginDecode d;
    DecodeWithPlugin(f, &d);
    EXPECT_EQ(d.read, 0u);
    for (uint32_t y = 0; y < h; ++y) EXPECT_EQ(d.page.fb.Row(y)[w - 1], 0);
  }
  EXPECT_EQ(MKLiveBlocks(), live);
  // A zTXt bomb is cut off at the slot limit.
  Bytes zt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  Bytes textBomb = Zlib(Bytes(size_t(64) << 20, 'a'), 9);
  zt.insert(zt.end(), textBomb.begin(), textBomb.end());
  Bytes g = MakePng(2, 2, 8, 0, false, {Bytes{1, 2}, Bytes{3, 4}}, {Chunk("zTXt", zt)});
  PluginDecode e;
  DecodeWithPlugin(g, &e);
  EXPECT_EQ(e.read, 0u);
  Property* t = FindProperty(&e.page.props, PROP_TX09);
  ASSERT_NE(t, nullptr);
  EXPECT_LE(t->value.text->GetLength(), (1 << 22) + 1024);
}

TEST(PngHostile, HugeHeaderDimensions) {
  rstest::Format f = rstest::GetFormat(kPngIndex);
  Bytes z = Zlib(Bytes(100, 0));
  for (uint32_t dim : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(dim);
    Bytes file = Append(Append(Signature(), Ihdr(dim, dim, 16, 6)), Chunk("IDAT", z));
    file = Append(file, Chunk("IEND", {}));
    // The host-like driver refuses the page before allocating a frame buffer.
    rstest::ReadResult rr;
    rstest::ReadAll(kPngIndex, file, &rr);
    if (dim > 0x7FFFFFFFu) {
      EXPECT_EQ(rr.openStatus, FMT_E_CORRUPT);
      continue;
    }
    EXPECT_EQ(rr.openStatus, 0u);
    ASSERT_EQ(rr.pages.size(), 1u);
    EXPECT_EQ(rr.pages[0]->info.frameBuffer, nullptr);
    // A host that passes a small frame buffer anyway is refused.
    DSizedMemoryBlock s;
    s.Assign(file.data(), file.size());
    rstest::Context ctx(f);
    ASSERT_NE(ctx.get(), nullptr);
    rstest::TestPage page;
    uint32_t n;
    EXPECT_EQ(f.t.OpenRead(ctx.get(), &s, &n), 0u);
    EXPECT_EQ(f.t.GetPageInfo(ctx.get(), 0, &s, &page.info), 0u);
    page.info.header.biWidth = 4, page.info.header.biHeight = 4;
    ASSERT_TRUE(page.Allocate());
    DCallback p;
    EXPECT_EQ(f.t.ReadPage(ctx.get(), 0, &s, &page.info, &page.ops, &p), FMT_E_INVALIDARG);
  }
  // Colour types and depths outside the standard are described but not decoded.
  Bytes odd = Append(Append(Signature(), Ihdr(4, 4, 8, 7)), Chunk("IDAT", z));
  odd = Append(odd, Chunk("IEND", {}));
  PluginDecode d;
  DecodeWithPlugin(odd, &d);
  EXPECT_EQ(d.page.info.layout, LAYOUT_BGR24);
  EXPECT_EQ(d.read, FMT_E_BADHEADER);
}

TEST(PngHostile, ChunkLengthsPastTheEnd) {
  std::vector<Bytes> rows = Rows(20, 10, 3);
  Bytes good = MakePng(20, 10, 8, 2, false, rows);
  PluginDecode intact;
  DecodeWithPlugin(good, &intact);
  ASSERT_EQ(intact.read, 0u);
  auto withChunk = [&](const char* type, uint32_t claimed, size_t actual, bool beforeIdat) {
    Bytes c;
    AppendBe32(&c, claimed);
    c.insert(c.end(), type, type + 4);
    const char* kw = "Comment";
    for (size_t i = 0; i < actual; ++i) c.push_back(i < 7 ? uint8_t(kw[i]) : i == 7 ? 0 : 'x');
    if (beforeIdat) {
      Bytes f(good.begin(), good.begin() + 33);
      f = Append(f, c);
      return Append(f, Bytes(good.begin() + 33, good.end()));
    }
    return Append(Bytes(good.begin(), good.end() - 12), c);
  };
  for (const char* type : {"tEXt", "zTXt", "IDAT", "PLTE", "QQQQ", "gAMA", "pHYs", "tRNS"})
    for (bool before : {true, false}) {
      SCOPED_TRACE(testing::Message() << type << (before ? " before" : " after"));
      Bytes f = withChunk(type, 0xFFFFFFF0u, 40, before);
      int64_t live = MKLiveBlocks();
      {
        PluginDecode whole;
        DecodeWithPlugin(f, &whole);
        // After the image data it stands where IEND should: every row is
        // there, and the file is reported as cut.
        if (!before) {
          EXPECT_EQ(whole.read, FMT_W_TRUNCATED);
          EXPECT_TRUE(whole.rgba == intact.rgba);
        }
        // Below 8 bytes the signature is not there and nothing is read.
        rstest::ExpectCutsReported(int(kPngIndex), f, 7, 8);
        // Cut anywhere after the image data, the file still gives every row
        // of the file without the chunk.
        const size_t imageEnd = good.size() - 12;
        for (size_t cut = imageEnd; !before && cut < f.size(); cut += 7) {
          PluginDecode d;
          DecodeWithPlugin(Bytes(f.begin(), f.begin() + cut), &d);
          EXPECT_EQ(d.read, FMT_W_TRUNCATED) << "cut at " << cut;
          EXPECT_TRUE(d.rgba == intact.rgba) << "rows differ, cut at " << cut;
        }
      }
      EXPECT_EQ(MKLiveBlocks(), live);
    }
  // The only IDAT chunk claims more than the file holds.
  Bytes z = Zlib(Scanlines(rows, 20, 24, false));
  Bytes c;
  AppendBe32(&c, uint32_t(z.size()) + 100000);
  c.insert(c.end(), {'I', 'D', 'A', 'T'});
  c = Append(c, Bytes(z.begin(), z.begin() + z.size() / 2));
  PluginDecode d;
  DecodeWithPlugin(Append(Append(Signature(), Ihdr(20, 10, 8, 2)), c), &d);
  EXPECT_EQ(d.open, 0u);
  EXPECT_EQ(d.read, FMT_W_TRUNCATED);
}

TEST(PngHostile, TruncationAtEveryByte) {
  Bytes zt = {'T', 'i', 't', 'l', 'e', 0, 0};
  Bytes zz = Zlib(Bytes(300, 'q'));
  zt.insert(zt.end(), zz.begin(), zz.end());
  Bytes gama = {0, 0, 0xB1, 0x8F};
  std::vector<Bytes> fixtures = {
      MakePng(8, 8, 8, 2, false, Rows(8, 8, 3)),
      MakePng(9, 7, 8, 3, true, Rows(9, 7, 1),
              {Chunk("PLTE", Bytes(768, 3)), Chunk("tRNS", {0, 50})}),
      MakePng(5, 5, 16, 6, true, Rows(5, 5, 8), {Chunk("gAMA", gama), Chunk("zTXt", zt)}, 40),
      MakePng(17, 3, 1, 0, false, Rows(3, 3, 1),
              {Chunk("tEXt", Bytes{'U', 'R', 'L', 0, 'h'}), Chunk("bKGD", {0, 1})}, 5),
  };
  for (size_t i = 0; i < fixtures.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& f = fixtures[i];
    std::vector<uint32_t> st = rstest::SweepTruncations(int(kPngIndex), f);
    ASSERT_EQ(st.size(), f.size());
    // Every cut, up to the last byte of IEND's CRC: a warning or an error,
    // never success.
    // (Below 8 bytes the signature is not there and nothing is read.)
    for (size_t cut = 8; cut < f.size(); ++cut) EXPECT_NE(st[cut], 0u) << "cut at " << cut;
    rstest::SweepAllocationFailures(int(kPngIndex), f);
  }
}

namespace {

// Cut offsets for a sweep: 16 spread over the file, and the four places a
// reader most easily misses: inside the stream's checksum (the last bytes of
// the last IDAT chunk), inside that chunk's CRC, inside IEND's header and
// IEND's CRC.
std::vector<size_t> CutOffsets(const Bytes& f) {
  size_t lastIdatEnd = 0, pos = 8;
  for (auto& c : ListChunks(f)) {
    if (c.first == "IDAT") lastIdatEnd = pos + 8 + c.second;
    pos += 12 + c.second;
  }
  std::vector<size_t> cuts;
  for (size_t k = 1; k <= 16; ++k) cuts.push_back(f.size() * k / 17);
  cuts.insert(cuts.end(), {lastIdatEnd - 2, lastIdatEnd + 2, f.size() - 10, f.size() - 1});
  return cuts;
}

// Rows whose filtered bytes are all in the first `cut` bytes of a
// non-interlaced file: inflates what the prefix holds of the image data.
uint32_t RowsInPrefix(const Bytes& f, size_t cut, uint64_t rowBytes) {
  Bytes z;
  size_t pos = 8;
  for (auto& c : ListChunks(f)) {
    size_t data = pos + 8;
    if (c.first == "IDAT" && data < cut)
      z.insert(z.end(), f.begin() + data, f.begin() + std::min(cut, data + c.second));
    pos += 12 + c.second;
  }
  return uint32_t(Inflate(z).size() / (rowBytes + 1));
}

}  // namespace

// Ten files of different kinds, each cut at 20 offsets: every cut file gets
// a warning or an error, never plain success, and the rows before the cut
// are the ones libpng decodes from the whole file.
TEST(PngHostile, CutFilesAreNeverSuccess) {
  struct Case {
    const char* what;
    uint32_t w, h;
    uint8_t depth, colourType;
    bool interlace;
    std::vector<Bytes> extra;
    size_t idatSize;
    std::vector<Bytes> after;  // chunks between the image data and IEND
  };
  Bytes zt = {'T', 'i', 't', 'l', 'e', 0, 0};
  Bytes zz = Zlib(Bytes(300, 'q'));
  zt.insert(zt.end(), zz.begin(), zz.end());
  Bytes plte(768);
  for (size_t i = 0; i < plte.size(); ++i) plte[i] = uint8_t(i * 5);
  const Case cases[] = {
      {"RGB 8", 40, 30, 8, 2, false, {}, 1u << 20, {}},
      {"RGBA 16 in 100-byte IDATs", 33, 20, 16, 6, false, {}, 100, {}},
      {"grey 1", 70, 20, 1, 0, false, {}, 1u << 20, {}},
      {"grey 4, text after the image",
       31,
       17,
       4,
       0,
       false,
       {},
       1u << 20,
       {Chunk("tEXt", Bytes{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'x', 'y'})}},
      {"palette 8 with tRNS",
       25,
       25,
       8,
       3,
       false,
       {Chunk("PLTE", plte), Chunk("tRNS", {9, 80})},
       1u << 20,
       {}},
      {"palette 2 Adam7", 29, 23, 2, 3, true, {Chunk("PLTE", plte)}, 1u << 20, {}},
      {"grey+alpha 8 Adam7", 21, 19, 8, 4, true, {}, 64, {}},
      {"grey 16 with zTXt and gAMA",
       18,
       30,
       16,
       0,
       false,
       {Chunk("zTXt", zt), Chunk("gAMA", {0, 0, 0xB1, 0x8F})},
       1u << 20,
       {}},
      {"RGB 16, rows longer than 32 KiB", 12000, 2, 16, 2, false, {}, 20000, {}},
      {"RGB 8, one row", 300, 1, 8, 2, false, {}, 1u << 20, {Chunk("tIME", Bytes(7, 1))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t ch = c.colourType == 6 ? 4 : c.colourType == 2 ? 3 : c.colourType == 4 ? 2 : 1;
    uint64_t rowBytes = (uint64_t(c.w) * c.depth * ch + 7) / 8;
    Bytes f = MakePng(c.w, c.h, c.depth, c.colourType, c.interlace,
                      Rows(c.w, c.h, uint32_t(rowBytes / c.w + 1)), c.extra, c.idatSize);
    if (!c.after.empty()) {
      Bytes iend = Chunk("IEND", {});
      f.erase(f.end() - 12, f.end());
      for (auto& a : c.after) f = Append(f, a);
      f = Append(f, iend);
    }
    Rgba ref;
    ASSERT_TRUE(DecodeWithLibpng(f, &ref));
    for (size_t cut : CutOffsets(f)) {
      SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << f.size());
      Bytes prefix(f.begin(), f.begin() + cut);
      PluginDecode d;
      DecodeWithPlugin(prefix, &d);
      bool refused = StatusFailed(d.open) || StatusFailed(d.info);
      if (!refused) {
        EXPECT_NE(d.read, 0u);
      }
      if (refused || StatusFailed(d.read) || c.interlace) continue;
      uint32_t rows = RowsInPrefix(f, cut, rowBytes);
      size_t n = size_t(rows) * c.w * 4;
      ASSERT_EQ(d.rgba.px.size(), ref.px.size());
      EXPECT_TRUE(std::equal(ref.px.begin(), ref.px.begin() + n, d.rgba.px.begin()))
          << rows << " rows before the cut differ";
    }
  }
}

namespace {

// An 8-bit colour picture of random rows whose image data a test replaces
// by a deflate stream of its own: the file around such a stream, and the
// check that reading it keeps the rows libpng decodes from the picture's
// own file.
struct StreamFixture {
  uint32_t w, h;
  uint8_t colourType;  // 2 or 6
  std::vector<Bytes> rows;
  Rgba ref;

  StreamFixture(uint32_t width, uint32_t height, uint8_t ct, uint32_t rowBytesPerPixel)
      : w(width), h(height), colourType(ct), rows(Rows(width, height, rowBytesPerPixel)) {}
  bool DecodeReference() {
    return DecodeWithLibpng(MakePng(w, h, 8, colourType, false, rows), &ref);
  }
  // The first n rows as unfiltered scanlines.
  Bytes Raw(uint32_t n) const {
    std::vector<Bytes> part(rows.begin(), rows.begin() + n);
    return Scanlines(part, w, colourType == 6 ? 32 : 24, false);
  }
  Bytes File(const Bytes& stream) const {
    return Append(Append(Append(Signature(), Ihdr(w, h, 8, colourType)), Chunk("IDAT", stream)),
                  Chunk("IEND", {}));
  }
  // The page opens, ReadPage gives `status` and the first `kept` rows are
  // libpng's.
  void ExpectRead(const Bytes& stream, uint32_t status, uint32_t kept) const {
    PluginDecode d;
    DecodeWithPlugin(File(stream), &d);
    ASSERT_EQ(d.open, 0u);
    EXPECT_EQ(d.read, status);
    ASSERT_EQ(d.rgba.px.size(), ref.px.size());
    EXPECT_TRUE(
        std::equal(ref.px.begin(), ref.px.begin() + size_t(kept) * w * 4, d.rgba.px.begin()))
        << "the first " << kept << " rows differ";
  }
};

}  // namespace

// A deflate stream that ends (properly, with its checksum) before the last
// row: the rows it holds are delivered and the file is reported as cut.
TEST(PngHostile, DeflateStreamEndingBeforeTheLastRow) {
  StreamFixture fx(16, 10, 2, 3);
  ASSERT_TRUE(fx.DecodeReference());
  for (uint32_t kept : {0u, 1u, 6u}) {
    SCOPED_TRACE(kept);
    fx.ExpectRead(Zlib(fx.Raw(kept)), FMT_W_TRUNCATED, kept);
  }
}

// Deflate data that is invalid (not cut) ends decoding at the first row it
// cannot complete, with a warning: the rows before it are intact.
TEST(PngHostile, DamagedDeflateDataIsAWarning) {
  const uint32_t w = 64, h = 40;
  StreamFixture fx(w, h, 2, 3);
  ASSERT_TRUE(fx.DecodeReference());
  // Stored (uncompressed) deflate blocks put each row at a known place;
  // the block header of the second block is made invalid (type 3).
  Bytes raw = fx.Raw(h);
  const size_t rowBytes = 1 + w * 3;
  Bytes z = {0x78, 0x01};
  for (uint32_t y = 0; y < h; ++y) {
    z.push_back(y + 1 == h ? 1 : 0);
    z.push_back(uint8_t(rowBytes));
    z.push_back(uint8_t(rowBytes >> 8));
    z.push_back(uint8_t(~rowBytes));
    z.push_back(uint8_t(~rowBytes >> 8));
    z.insert(z.end(), raw.begin() + y * rowBytes, raw.begin() + (y + 1) * rowBytes);
  }
  uint32_t a = 1, b = 0;  // Adler-32 of the scanlines
  for (uint8_t c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
  for (int shift : {24, 16, 8, 0}) z.push_back(uint8_t(((b << 16) | a) >> shift));
  fx.ExpectRead(z, 0u, h);
  for (uint32_t bad : {0u, 1u, 17u}) {
    SCOPED_TRACE(bad);
    Bytes damaged = z;
    damaged[2 + bad * (5 + rowBytes)] = 0x07;  // BFINAL 1, BTYPE 3: invalid
    fx.ExpectRead(damaged, FMT_W_DECOMPRESS, bad);
  }
}

// Faults of the deflate stream's wrapper give the same statuses and rows
// whichever inflate back-end the build has: a header zlib refuses is damaged
// data before the first row; a wrong Adler-32 keeps every row and is damaged
// data too. A stream whose checksum is cut short inside a file that goes on
// to IEND has every row and passes.
TEST(PngHostile, DeflateHeaderAndChecksumFaults) {
  const uint32_t h = 12;
  StreamFixture fx(32, h, 6, 6);
  ASSERT_TRUE(fx.DecodeReference());
  const Bytes z = Zlib(fx.Raw(h));
  auto with = [&](size_t at, uint8_t value) {
    Bytes v = z;
    v[at] = value;
    return v;
  };
  // The stream under another first header byte, its check bits made right.
  auto headed = [&](uint8_t first) {
    Bytes v = z;
    v[0] = first;
    v[1] = uint8_t(v[1] & 0xC0);
    v[1] = uint8_t(v[1] + (31 - ((uint32_t(first) << 8) | v[1]) % 31) % 31);
    return v;
  };
  struct Case {
    const char* what;
    Bytes stream;
    uint32_t read;      // ReadPage's status
    uint32_t rowsKept;  // rows equal to libpng's
  };
  const Case cases[] = {
      {"whole", z, 0u, h},
      {"Adler-32 wrong", with(z.size() - 1, uint8_t(z.back() ^ 0x10)), FMT_W_DECOMPRESS, h},
      {"Adler-32 cut", Bytes(z.begin(), z.end() - 2), 0u, h},
      {"header check bits wrong", with(1, uint8_t(z[1] ^ 0x01)), FMT_W_DECOMPRESS, 0},
      {"window too large", headed(0x88), FMT_W_DECOMPRESS, 0},
      {"smaller window", headed(0x28), 0u, h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx.ExpectRead(c.stream, c.read, c.rowsKept);
  }
}

// Apple's CgBI variant (a CgBI chunk before IHDR, raw deflate data and
// premultiplied blue-green-red pixels) is refused instead of decoded as
// garbage, whichever slot comes first.
TEST(PngHostile, AppleCgbiIsRefused) {
  std::vector<Bytes> rows = Rows(4, 4, 4);
  Bytes png = MakePng(4, 4, 8, 6, false, rows);
  Bytes cgbi = Signature();
  cgbi = Append(cgbi, Chunk("CgBI", {0x50, 0x00, 0x20, 0x06}));
  cgbi.insert(cgbi.end(), png.begin() + 8, png.end());
  PluginDecode d;
  DecodeWithPlugin(cgbi, &d);
  EXPECT_EQ(d.open, FMT_E_UNSUPPORTED);

  rstest::Format f = rstest::GetFormat(kPngIndex);
  DSizedMemoryBlock s;
  s.Assign(cgbi.data(), cgbi.size());
  for (int first = 0; first < 2; ++first) {
    SCOPED_TRACE(first ? "ReadPage first" : "GetPageInfo first");
    rstest::Context ctx(f);
    ASSERT_NE(ctx.get(), nullptr);
    s.Seek(SEEK_FROM_START, 0);
    rstest::TestPage page;
    page.info.header.biWidth = page.info.header.biHeight = 4;
    page.info.layout = LAYOUT_BGRA32;
    ASSERT_TRUE(page.Allocate());
    DCallback p;
    if (first) {
      EXPECT_EQ(f.t.ReadPage(ctx.get(), 0, &s, &page.info, &page.ops, &p), FMT_E_UNSUPPORTED);
    } else {
      EXPECT_EQ(f.t.GetPageInfo(ctx.get(), 0, &s, &page.info), FMT_E_UNSUPPORTED);
      EXPECT_EQ(f.t.ReadPage(ctx.get(), 0, &s, &page.info, &page.ops, &p), FMT_E_UNSUPPORTED);
    }
  }
}
