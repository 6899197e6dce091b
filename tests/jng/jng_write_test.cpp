// The JNG writer through the plug-in interface: PrepareWrite, the JHDR and
// chunk order, every alpha type, quality, and failures; files are read back
// with the plug-in's reader.
#include <gtest/gtest.h>

#include <cstring>

#include "jng_util.h"
#include "jpeg12_util.h"

using namespace jngtest;

namespace {

// Neither side is a multiple of 8, so JPEG blocks are cut at the edges, and packed alpha rows of
// 41 samples end in a partial byte at 1, 2 and 4 bits.
constexpr uint32_t kW = 41, kH = 29;

// Pixels for a type: the picture's colour (or grey) and the alpha ramp.
Bytes PixelsFor(uint32_t itype, const Bytes& alpha) {
  uint32_t bpp = PixelBytesOf(itype);
  // Two and four bytes per pixel are grey and colour with a trailing alpha byte; one and three
  // have none.
  bool hasAlpha = bpp == 2 || bpp == 4;
  uint32_t colourBytes = hasAlpha ? bpp - 1 : bpp;
  Bytes colour = TestPicture(kW, kH, colourBytes);
  Bytes out(size_t(kW) * kH * bpp);
  for (size_t i = 0; i < size_t(kW) * kH; ++i) {
    std::memcpy(&out[i * bpp], &colour[i * colourBytes], colourBytes);
    if (hasAlpha) out[i * bpp + bpp - 1] = alpha[i];
  }
  return out;
}

// Strips alpha from the rows given to the writer, as Decoded::Colour does for the pixels read
// back, so the two can be compared.
Bytes ColourOf(const Bytes& px, uint32_t bpp) {
  if (bpp == 1 || bpp == 3) return px;
  Bytes out;
  for (size_t i = 0; i < px.size(); i += bpp) out.insert(out.end(), &px[i], &px[i] + bpp - 1);
  return out;
}

// Runs of one type count once, so the order can be compared however many JDAT or IDAT chunks the
// data filled. A type that comes back after another one is listed again.
std::vector<std::string> Types(const Bytes& file) {
  std::vector<std::string> out;
  for (auto& c : ParseChunks(file))
    if (out.empty() || out.back() != c.type) out.push_back(c.type);
  return out;
}

}  // namespace

TEST(JngPrepareWrite, TypesLayoutsAndStatuses) {
  rstest::Format f = rstest::GetFormat(kJngIndex);
  struct Case {
    uint32_t itype;
    uint32_t want, layout, bits, clrUsed, pageStatus;
  };
  const Case cases[] = {
      {ITYPE_GRAY8, 0, LAYOUT_GRAY8, 8, 256, 0},
      {ITYPE_GRAY12, 0, LAYOUT_GRAY8, 8, 256, 0},
      {ITYPE_GRAYALPHA8, 0, LAYOUT_GRAYALPHA16, 16, 256, IMG_S_USEFRAMEBUFFER},
      {ITYPE_GRAYALPHA12, 0, LAYOUT_GRAYALPHA16, 16, 256, IMG_S_USEFRAMEBUFFER},
      {ITYPE_RGB8, 0, LAYOUT_BGR24, 24, 0, 0},
      {ITYPE_RGB12, 0, LAYOUT_BGR24, 24, 0, 0},
      {ITYPE_RGBA8, 0, LAYOUT_BGRA32, 32, 0, IMG_S_USEFRAMEBUFFER},
      {ITYPE_RGBA12, 0, LAYOUT_BGRA32, 32, 0, IMG_S_USEFRAMEBUFFER},
      {ITYPE_GRAY16, FMT_E_UNSUPPORTED, 0, 0, 0, 0},
      {ITYPE_RGB16, FMT_E_UNSUPPORTED, 0, 0, 0, 0},
      {ITYPE_MONO, FMT_E_UNSUPPORTED, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.itype);
    rstest::TestPage page;
    // 7 is neither of the expected values, 0 and 256, so a match below shows that PrepareWrite set
    // the field.
    page.info.header.biClrUsed = 7;
    SetIntProperty(&page.props, PROP_ITYP, c.itype);
    PageInfo* pages[1] = {&page.info};
    ImageOpList* ops[1] = {&page.ops};
    uint32_t status[1] = {0};
    EXPECT_EQ(f.t.PrepareWrite(1, nullptr, pages, ops, status), c.want);
    EXPECT_EQ(page.ops.count, 0u);
    // A refused type has no layout to compare; the zeros in its table row are fillers.
    if (c.want != 0) continue;
    EXPECT_EQ(page.info.layout, c.layout);
    EXPECT_EQ(page.info.header.biBitCount, c.bits);
    EXPECT_EQ(page.info.header.biClrUsed, c.clrUsed);
    // The alpha types have to announce that their pixels are taken from the frame buffer; the
    // types without alpha leave the status at 0.
    EXPECT_EQ(status[0], c.pageStatus);
  }
  rstest::TestPage page;
  PageInfo* pages[2] = {&page.info, &page.info};
  ImageOpList* ops[2] = {&page.ops, &page.ops};
  uint32_t status[2] = {0, 0};
  // This page has no ITYP yet, and is refused like an unsupported type.
  EXPECT_EQ(f.t.PrepareWrite(1, nullptr, pages, ops, status), uint32_t(FMT_E_UNSUPPORTED));
  SetIntProperty(&page.props, PROP_ITYP, ITYPE_RGB8);
  EXPECT_EQ(f.t.PrepareWrite(0, nullptr, pages, ops, status), uint32_t(FMT_E_BADPAGE));
  // A second page is no error: the call succeeds and the surplus page gets a warning in its own
  // status.
  EXPECT_EQ(f.t.PrepareWrite(2, nullptr, pages, ops, status), 0u);
  EXPECT_EQ(status[1], uint32_t(IMG_W_EXTRAPAGES));
}

TEST(JngWrite, ColourWithoutAlphaFileLayout) {
  WriteJob job = JobOf(ITYPE_RGB8, kW, kH);
  job.rows = TestPicture(kW, kH, 3);
  job.texts = {{PROP_TX00, "A title"}, {PROP_TX05, "tests"}};
  job.ints = {{PROP_DPIX, 300}, {PROP_DPIY, 150}};
  Written w;
  Encode(job, &w);
  ASSERT_EQ(w.write, 0u);
  // Without alpha the progress total is one step per row; EveryAlphaType expects twice that.
  EXPECT_EQ(w.progress.firstTotal, kH);
  EXPECT_EQ(w.progress.finishes, 1u);
  ASSERT_GT(w.bytes.size(), 8u);
  const uint8_t sig[8] = {0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  EXPECT_EQ(std::memcmp(w.bytes.data(), sig, 8), 0);
  auto chunks = ParseChunks(w.bytes);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks[0].data, Jhdr(kW, kH, 10, 8, 0, 0));
  // Text and resolution come ahead of the image data. Both texts share one entry because Types
  // merges neighbours.
  EXPECT_EQ(Types(w.bytes), (std::vector<std::string>{"JHDR", "tEXt", "pHYs", "JDAT", "IEND"}));

  Decoded d;
  Decode(w.bytes, &d);
  ASSERT_EQ(d.read, 0u);
  EXPECT_EQ(d.Int(PROP_ITYP), uint32_t(ITYPE_RGB8));
  // pHYs holds whole pixels per metre: 300 per inch is stored as 11811, which converts back to
  // 299.9994, so the value has to be rounded on reading to give 300.
  EXPECT_EQ(d.Int(PROP_DPIX), 300u);
  EXPECT_EQ(d.Int(PROP_DPIY), 150u);
  EXPECT_TRUE(d.Has(PROP_TX00));
  EXPECT_TRUE(d.Has(PROP_TX05));
  // JPEG is lossy, so colour is held to a PSNR bound instead of equality.
  EXPECT_GT(Psnr(d.Pixels(), job.rows), 30.0);

  // Grey, and the default quality is 75 (the same file as JQLT 75).
  job.imageType = ITYPE_GRAY8;
  job.rows = TestPicture(kW, kH, 1);
  job.texts.clear();
  job.ints.clear();
  Written g, g75;
  Encode(job, &g);
  job.ints = {{PROP_JQLT, 75}};
  Encode(job, &g75);
  ASSERT_EQ(g.write, 0u);
  EXPECT_EQ(g.bytes, g75.bytes);
  EXPECT_EQ(ParseChunks(g.bytes)[0].data, Jhdr(kW, kH, 8, 8, 0, 0));
  Decoded dg;
  Decode(g.bytes, &dg);
  EXPECT_EQ(dg.page->info.layout, uint32_t(LAYOUT_GRAY8));
  EXPECT_GT(Psnr(dg.Pixels(), job.rows), 30.0);
}

TEST(JngWrite, EveryAlphaType) {
  Bytes alpha = TestAlpha(kW, kH);
  struct Case {
    uint32_t itype, atype;  // atype 99: no ATYP property
    uint8_t alphaDepth, alphaCompression;
    const char* alphaChunk;
  };
  // ATYP 0 to 4 choose deflated alpha of 1, 2, 4, 8 and 16 bits, and 5 chooses JPEG alpha, marked
  // by compression 8 and JDAA chunks. A missing or unknown value falls back to 8-bit deflated
  // alpha.
  const Case cases[] = {
      {ITYPE_RGBA8, 99, 8, 0, "IDAT"},     {ITYPE_RGBA8, 0, 1, 0, "IDAT"},
      {ITYPE_RGBA8, 1, 2, 0, "IDAT"},      {ITYPE_RGBA8, 2, 4, 0, "IDAT"},
      {ITYPE_RGBA8, 3, 8, 0, "IDAT"},      {ITYPE_RGBA8, 4, 16, 0, "IDAT"},
      {ITYPE_RGBA8, 5, 8, 8, "JDAA"},      {ITYPE_GRAYALPHA8, 99, 8, 0, "IDAT"},
      {ITYPE_GRAYALPHA8, 2, 4, 0, "IDAT"}, {ITYPE_GRAYALPHA8, 5, 8, 8, "JDAA"},
      {ITYPE_RGBA8, 9, 8, 0, "IDAT"},  // out of range: 8-bit PNG alpha
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.itype) + " alpha type " + std::to_string(c.atype));
    WriteJob job = JobOf(c.itype, kW, kH);
    job.rows = PixelsFor(c.itype, alpha);
    if (c.atype != 99) job.ints.push_back({PROP_ATYP, c.atype});
    Written w;
    Encode(job, &w);
    ASSERT_EQ(w.pageStatus, uint32_t(IMG_S_USEFRAMEBUFFER));
    ASSERT_EQ(w.write, 0u);
    // Colour rows and alpha rows are counted separately: 2 * 29 = 58 steps.
    EXPECT_EQ(w.progress.firstTotal, 2 * kH);
    const bool grey = c.itype == ITYPE_GRAYALPHA8;
    EXPECT_EQ(ParseChunks(w.bytes)[0].data,
              Jhdr(kW, kH, grey ? 12 : 14, 8, c.alphaDepth, c.alphaCompression));
    EXPECT_EQ(Types(w.bytes), (std::vector<std::string>{"JHDR", "JDAT", c.alphaChunk, "IEND"}));

    Decoded d;
    Decode(w.bytes, &d);
    ASSERT_EQ(d.read, 0u);
    const uint32_t bpp = grey ? 2 : 4;
    EXPECT_GT(Psnr(d.Colour(), ColourOf(job.rows, bpp)), 30.0);
    Bytes got = d.Channel(bpp - 1);
    // JPEG alpha is lossy and gets a bound; deflated alpha must match exactly, as computed below.
    if (c.alphaCompression == 8) {
      EXPECT_GT(Psnr(got, alpha), 28.0);  // quality 75
      continue;
    }
    // Each alpha value reduced to the depth and widened again by the reader.
    Bytes want;
    for (uint8_t a : alpha) {
      uint32_t v = a;
      switch (c.alphaDepth) {
        case 1:
          v = a >= 128 ? 255 : 0;
          break;
        case 2:
          // The writer's reduction rounds down and is not the top-bit cut of AlphaAsRead: 200
          // gives 600 / 255 = 2, read back as 170, where AlphaAsRead gives 255. That helper
          // therefore cannot stand in here.
          v = (a * 3 / 255) * 85;
          break;
        case 4:
          // Rounded down likewise: 200 gives 3000 / 255 = 11, read back as 187.
          v = (a * 15 / 255) * 17;
          break;
        // Depths 8 and 16 lose nothing: the 16-bit sample repeats the byte, and the reader
        // delivers a byte again.
        default:
          break;
      }
      want.push_back(uint8_t(v));
    }
    EXPECT_EQ(got, want);
  }
}

TEST(JngWrite, AlphaReductionsAtTheEdges) {
  // 127 -> 0 and 128 -> 1 at one bit; 255 -> 15 and 16 -> 0 at four; a as
  // a * 257 at sixteen. Checked in the inflated IDAT rows.
  const Bytes alpha = {127, 128, 255, 16, 0, 1, 200, 254};
  struct Case {
    uint32_t atype;
    Bytes row;  // filter byte and samples
  };
  const Case cases[] = {
      {0, {0, 0x63}},                    // 0110 0011
      {2, {0, 0x77, 0xF0, 0x00, 0xBE}},  // 7 7 15 0 0 0 11 14
      {4, {0, 127, 127, 128, 128, 255, 255, 16, 16, 0, 0, 1, 1, 200, 200, 254, 254}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atype);
    // One row of eight pixels fills whole bytes at one and four bits, so the expected rows need no
    // padding. The grey value is constant because alpha alone is checked.
    WriteJob job = JobOf(ITYPE_GRAYALPHA8, uint32_t(alpha.size()), 1);
    for (uint8_t a : alpha) job.rows.insert(job.rows.end(), {uint8_t(50), a});
    job.ints = {{PROP_ATYP, c.atype}};
    Written w;
    Encode(job, &w);
    ASSERT_EQ(w.write, 0u);
    // The IDAT chunks together form one zlib stream, so they are joined before inflating.
    Bytes z;
    for (auto& ch : ParseChunks(w.bytes))
      if (ch.type == "IDAT") z.insert(z.end(), ch.data.begin(), ch.data.end());
    Bytes raw(64);
    unsigned long n = raw.size();
    ASSERT_EQ(JngTestInflate(raw.data(), &n, z.data(), z.size()), 0);
    // Cutting to the inflated length makes the comparison fail on surplus bytes too; 64 leaves
    // ample room beyond the longest expected row of 17.
    raw.resize(n);
    EXPECT_EQ(raw, c.row);
  }
}

TEST(JngWrite, QualityBounds) {
  WriteJob job = JobOf(ITYPE_RGB8, kW, kH);
  job.rows = TestPicture(kW, kH, 3);
  // The lambda holds job by reference, so the change to RGBA8 further down applies to later calls.
  // It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  auto encode = [&](std::vector<std::pair<uint32_t, uint32_t>> props) {
    job.ints = props;
    Written w;
    Encode(job, &w);
    EXPECT_EQ(w.write, 0u);
    return w.bytes;
  };
  // Values above 100 count as 100, and 0 stands for the default of 75.
  EXPECT_EQ(encode({{PROP_JQLT, 150}}), encode({{PROP_JQLT, 100}}));
  EXPECT_EQ(encode({{PROP_JQLT, 0}}), encode({{PROP_JQLT, 75}}));
  // The equalities above would also hold if the quality were ignored; the size difference shows
  // that it takes effect.
  EXPECT_LT(encode({{PROP_JQLT, 10}}).size(), encode({{PROP_JQLT, 95}}).size());

  // The alpha quality: AJQV 0 is 75, above 100 is 100.
  job.imageType = ITYPE_RGBA8;
  job.rows = PixelsFor(ITYPE_RGBA8, TestAlpha(kW, kH));
  EXPECT_EQ(encode({{PROP_ATYP, 5}, {PROP_AJQV, 0}}), encode({{PROP_ATYP, 5}, {PROP_AJQV, 75}}));
  EXPECT_EQ(encode({{PROP_ATYP, 5}, {PROP_AJQV, 101}}), encode({{PROP_ATYP, 5}, {PROP_AJQV, 100}}));
  // Likewise for the alpha quality: two different values in range must give different files.
  EXPECT_NE(encode({{PROP_ATYP, 5}, {PROP_AJQV, 20}}), encode({{PROP_ATYP, 5}, {PROP_AJQV, 90}}));
  // The deflate level changes the IDAT data, not what it decodes to.
  Bytes l1 = encode({{PROP_CLEV, 1}}), l10 = encode({{PROP_CLEV, 10}});
  // No ATYP is set in these two files, so their alpha is deflated and the level applies to it.
  Decoded a, b;
  Decode(l1, &a);
  Decode(l10, &b);
  EXPECT_EQ(a.Pixels(), b.Pixels());
}

TEST(JngWrite, LargeImagesUseFullChunks) {
  const uint32_t w = 300, h = 200;
  WriteJob job = JobOf(ITYPE_RGBA8, w, h);
  Bytes noise(size_t(w) * h * 4);
  uint32_t x = 12345;
  for (auto& b : noise) {
    // The unsigned product wraps by design. Bits 16 to 23 are taken because the low bits of such a
    // generator repeat after short periods. Noise compresses badly, which is what makes the data
    // fill several chunks.
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  job.rows = noise;
  job.ints = {{PROP_JQLT, 100}, {PROP_ATYP, 5}, {PROP_AJQV, 100}};
  Written out;
  Encode(job, &out);
  ASSERT_EQ(out.write, 0u);
  size_t jdat = 0, jdaa = 0;
  auto chunks = ParseChunks(out.bytes);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    if (c.type != "JDAT" && c.type != "JDAA") continue;
    (c.type == "JDAT" ? jdat : jdaa)++;
    // A chunk is last when the next one has another type. Chunks before it must be filled to
    // exactly 32768 bytes, while the last may be shorter.
    bool last = i + 1 == chunks.size() || chunks[i + 1].type != c.type;
    if (last) {
      EXPECT_LE(c.data.size(), 32768u);
    } else {
      EXPECT_EQ(c.data.size(), 32768u);
    }
  }
  // More than two JDAT chunks mean at least two full ones were checked above, and more than one
  // JDAA at least one.
  EXPECT_GT(jdat, 2u);
  EXPECT_GT(jdaa, 1u);
  Decoded d;
  Decode(out.bytes, &d);
  EXPECT_EQ(d.read, 0u);
  EXPECT_EQ(d.Pixels().size(), noise.size());
}

TEST(JngWrite, TwelveBitAndUnlistedTypes) {
  // 12-bit types are announced as such (jng12_test.cpp checks their data). A
  // build without the 12-bit coder fails such a page without image data.
  const bool on = jpeg12test::BuiltWith12Bit();
  WriteJob job = JobOf(ITYPE_RGB12, 8, 8);
  job.rows = TestPicture(8, 8, 3);
  Written w;
  Encode(job, &w);
  // Encode hands back WritePage's status, so a build without the coder reports the refusal here
  // even though a file was started.
  EXPECT_EQ(w.write, on ? 0u : uint32_t(FMT_E_UNSUPPORTED));
  // The header announces 12 bits in either build; without the coder, JHDR and IEND are still
  // written around the absent image data.
  EXPECT_EQ(ParseChunks(w.bytes)[0].data, Jhdr(8, 8, 10, 12, 0, 0));
  EXPECT_EQ(Types(w.bytes), on ? (std::vector<std::string>{"JHDR", "JDAT", "IEND"})
                               : (std::vector<std::string>{"JHDR", "IEND"}));
  // With alpha too, a missing image is not hidden by a good alpha channel.
  job.imageType = ITYPE_RGBA12;
  // 12-bit types take one byte per sample in the rows, so RGBA8 pixels fit RGBA12 as they are.
  job.rows = PixelsFor(ITYPE_RGBA8, TestAlpha(kW, kH));
  job.width = kW;
  job.height = kH;
  Encode(job, &w);
  EXPECT_EQ(w.write, on ? 0u : uint32_t(FMT_E_UNSUPPORTED));

  // A type PrepareWrite refuses is written by WritePage as 8-bit colour.
  job.imageType = ITYPE_GRAY16;
  // Three bytes per pixel, since the refused grey type is written as colour; the JHDR below has
  // colour type 10 accordingly.
  job.rows = TestPicture(kW, kH, 3);
  Written u;
  Encode(job, &u);
  EXPECT_EQ(u.prepare, uint32_t(FMT_E_UNSUPPORTED));
  EXPECT_EQ(u.write, 0u);
  EXPECT_EQ(ParseChunks(u.bytes)[0].data, Jhdr(kW, kH, 10, 8, 0, 0));
}

TEST(JngWrite, FailuresAreStatuses) {
  rstest::Format f = rstest::GetFormat(kJngIndex);
  // A stream failing at every point of the file.
  WriteJob job = JobOf(ITYPE_RGBA8, kW, kH);
  job.rows = PixelsFor(ITYPE_RGBA8, TestAlpha(kW, kH));
  job.texts = {{PROP_TX00, "t"}};
  job.ints = {{PROP_DPIX, 72}};
  Written full;
  Encode(job, &full);
  ASSERT_EQ(full.write, 0u);
  // The limit moves in steps of 13 bytes and stays below the full size, so some write has to fail
  // in each run. The failure must reach the returned status, and no more than cut bytes may arrive
  // in memory.
  for (size_t cut = 0; cut < full.bytes.size(); cut += 13) {
    DSizedMemoryBlock memory;
    DFaultStream failing(&memory, DFaultStream::kFailWrites, cut);
    job.stream = &failing;
    Written w;
    Encode(job, &w);
    EXPECT_TRUE(StatusFailed(w.write)) << "cut at " << cut;
    EXPECT_LE(memory.Size(), cut);
  }
  // The last failing stream is gone with its loop body, so job must not keep pointing to it.
  job.stream = nullptr;

  // Missing ITYP, an empty page, a bad context.
  rstest::TestPage page;
  page.info.header.biWidth = 4;
  page.info.header.biHeight = 4;
  page.info.header.biBitCount = 32;
  PageInfo* pages[1] = {&page.info};
  // One output serves all the refused calls, so its size at the end shows that none of them wrote
  // anything.
  DSizedMemoryBlock out;
  {
    rstest::Context ctx(f);
    ASSERT_NE(ctx.get(), nullptr);
    EXPECT_EQ(f.t.WritePage(ctx.get(), &out, pages, nullptr, nullptr, 1, nullptr),
              uint32_t(FMT_E_UNSUPPORTED));
    // The type is now accepted, but the page was never given a frame buffer, which alpha needs.
    SetIntProperty(&page.props, PROP_ITYP, ITYPE_RGBA8);
    EXPECT_EQ(f.t.WritePage(ctx.get(), &out, pages, nullptr, nullptr, 1, nullptr),
              uint32_t(FMT_E_INVALIDARG));  // alpha needs the frame buffer
    // The frame buffer is still absent, so getting BADPARAM shows that the size is checked before
    // it.
    page.info.header.biWidth = 0;
    EXPECT_EQ(f.t.WritePage(ctx.get(), &out, pages, nullptr, nullptr, 1, nullptr),
              uint32_t(FMT_E_BADPARAM));
    EXPECT_EQ(out.Size(), 0u);
  }
  // The width is still 0 here, so INVALIDARG shows that the context is checked ahead of the size.
  EXPECT_EQ(f.t.WritePage(nullptr, &out, pages, nullptr, nullptr, 1, nullptr),
            uint32_t(FMT_E_INVALIDARG));
}

TEST(JngWrite, AllocationFailures) {
  for (uint32_t itype : {ITYPE_RGB8, ITYPE_RGBA8}) {
    for (uint32_t atype : {3u, 5u}) {
      uint64_t nth = 1;
      // Fails the first allocation, then the second and so on, until a run ends without reaching
      // the chosen one. The limit of 10000 keeps the loop finite.
      for (; nth < 10000; ++nth) {
        rstest::Format f = rstest::GetFormat(kJngIndex);
        rstest::TestPage page;
        page.info.header.biWidth = 16;
        page.info.header.biHeight = 8;
        page.info.layout = itype == ITYPE_RGB8 ? LAYOUT_BGR24 : LAYOUT_BGRA32;
        page.info.header.biBitCount = itype == ITYPE_RGB8 ? 24 : 32;
        ASSERT_TRUE(page.Allocate());
        SetIntProperty(&page.props, PROP_ITYP, itype);
        SetIntProperty(&page.props, PROP_ATYP, atype);
        // Counted after the page is set up, so its blocks belong to the baseline. The inner scope
        // destroys the stream and the context before the comparison, and whatever is left over is
        // a leak.
        int64_t live = MKLiveBlocks();
        uint64_t made = 0;
        {
          DSizedMemoryBlock out;
          rstest::Context ctx(f);
          ASSERT_NE(ctx.get(), nullptr);
          PageInfo* pages[1] = {&page.info};
          // Static, so that the lambda can use it without a capture; a capturing lambda would not
          // convert to a plain function pointer. It holds one row of 16 BGR pixels.
          static uint8_t grey[16 * 3];
          RowSource sources[1] = {[](uint8_t* b, void*) {
            std::memcpy(b, grey, sizeof grey);
            return 0;
          }};
          void* contexts[1] = {nullptr};
          uint64_t before = MKAllocCount();
          // Armed after the context exists, so the count starts with WritePage's own allocations,
          // and disarmed right after the call so that cleanup and test code are unaffected.
          MKSetAllocFailure(nth, 0);
          uint32_t s = f.t.WritePage(ctx.get(), &out, pages, sources, contexts, 1, nullptr);
          MKSetAllocFailure(0, 0);
          (void)s;
          made = MKAllocCount() - before;
        }
        EXPECT_EQ(MKLiveBlocks(), live) << "allocation " << nth << " failing";
        // If the writer makes five allocations, the run with nth = 6 counts 5 and ends the loop.
        if (made < nth) break;  // the failure was never reached
      }
      // The final nth is one more than the allocations made, so this asks for at least three and
      // catches a loop that ended without testing much.
      EXPECT_GT(nth, 3u) << "the writer made almost no allocations";
    }
  }
}
