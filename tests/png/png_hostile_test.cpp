// Hostile and damaged files: bombs, huge headers, lengths past the end,
// truncation at every byte and failing allocations.
#include <gtest/gtest.h>

#include <cstring>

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
    void* ctx = nullptr;
    f.t.CreateContext(0, &ctx);
    rstest::TestPage page;
    uint32_t n;
    EXPECT_EQ(f.t.OpenRead(ctx, &s, &n), 0u);
    EXPECT_EQ(f.t.GetPageInfo(ctx, 0, &s, &page.info), 0u);
    page.info.header.biWidth = 4, page.info.header.biHeight = 4;
    ASSERT_TRUE(page.Allocate());
    DCallback p;
    EXPECT_EQ(f.t.ReadPage(ctx, 0, &s, &page.info, &page.ops, &p), FMT_E_INVALIDARG);
    f.t.DestroyContext(ctx);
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
  auto withChunk = [&](const char* type, uint32_t claimed, size_t actual, bool beforeIdat) {
    Bytes c;
    PutBe32(&c, claimed);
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
        PluginDecode d;
        DecodeWithPlugin(f, &d);
        if (!before) {
          EXPECT_EQ(d.read, 0u);
        }
      }
      EXPECT_EQ(MKLiveBlocks(), live);
      rstest::SweepTruncations(int(kPngIndex), f, 7);
    }
  // The only IDAT chunk claims more than the file holds.
  Bytes z = Zlib(Scanlines(rows, 20, 24, false));
  Bytes c;
  PutBe32(&c, uint32_t(z.size()) + 100000);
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
    // Cut inside the image data: a warning (or an error); never success.
    // (Cuts near the end may lose only the stream's checksum, which no row
    // needs; those may succeed.)
    size_t firstIdat = 0, lastIdatEnd = 0, pos = 8;
    for (auto& c : ListChunks(f)) {
      if (c.first == "IDAT" && !firstIdat) firstIdat = pos + 8;
      if (c.first == "IDAT") lastIdatEnd = pos + 8 + c.second;
      pos += 12 + c.second;
    }
    for (size_t cut = firstIdat; cut < (firstIdat + lastIdatEnd) / 2; ++cut)
      EXPECT_NE(st[cut], 0u) << "cut at " << cut;
    rstest::SweepAllocationFailures(int(kPngIndex), f);
  }
}
