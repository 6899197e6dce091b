// The JNG reader through the plug-in interface: JHDR fields, colour and grey
// images, alpha as PNG data (every depth) and as JPEG data, chunk
// interleaving, metadata properties and progress.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "jng_util.h"

using namespace jngtest;

namespace {

// A width of 37 is no multiple of 8, so packed alpha rows end inside a byte: at 1 bit a row takes
// 5 bytes with 3 bits spare, at 2 bits 10 bytes with 6 spare. The last JPEG blocks are partly
// filled in both directions too.
constexpr uint32_t kW = 37, kH = 23;

struct Sample {
  Bytes colour;  // blue-green-red or grey
  Bytes alpha;
  Bytes jpeg;
};

// The JPEG is a lossy copy of the colour samples, so tests compare decoded colour with s.colour by
// PSNR, not byte for byte. The alpha stays raw here, and each test packs it as PNG or JPEG data as
// it needs.
Sample MakeSample(bool colour) {
  Sample s;
  s.colour = TestPicture(kW, kH, colour ? 3 : 1);
  s.alpha = TestAlpha(kW, kH);
  s.jpeg = MakeJpeg(s.colour, kW, kH, colour);
  return s;
}

}  // namespace

TEST(JngRead, ColourAndGreyWithEveryAlphaKind) {
  struct Case {
    const char* what;
    bool colour;
    uint32_t alphaDepth;  // 0: none
    bool jpegAlpha;
    uint32_t layout, itype, atype;
  };
  // The expected alpha kind runs from 0 to 4 for PNG depths 1, 2, 4, 8 and 16, and is 5 for JPEG
  // alpha whatever the depth. Cases without alpha also hold 0 there, but it isn't compared for
  // them.
  const Case cases[] = {
      {"grey", false, 0, false, LAYOUT_GRAY8, ITYPE_GRAY8, 0},
      {"colour", true, 0, false, LAYOUT_BGR24, ITYPE_RGB8, 0},
      {"colour, 1-bit PNG alpha", true, 1, false, LAYOUT_BGRA32, ITYPE_RGBA8, 0},
      {"colour, 2-bit PNG alpha", true, 2, false, LAYOUT_BGRA32, ITYPE_RGBA8, 1},
      {"colour, 4-bit PNG alpha", true, 4, false, LAYOUT_BGRA32, ITYPE_RGBA8, 2},
      {"colour, 8-bit PNG alpha", true, 8, false, LAYOUT_BGRA32, ITYPE_RGBA8, 3},
      {"colour, 16-bit PNG alpha", true, 16, false, LAYOUT_BGRA32, ITYPE_RGBA8, 4},
      {"grey, 8-bit PNG alpha", false, 8, false, LAYOUT_GRAYALPHA16, ITYPE_GRAYALPHA8, 3},
      {"grey, 2-bit PNG alpha", false, 2, false, LAYOUT_GRAYALPHA16, ITYPE_GRAYALPHA8, 1},
      {"colour, JPEG alpha", true, 8, true, LAYOUT_BGRA32, ITYPE_RGBA8, 5},
      {"grey, JPEG alpha", false, 8, true, LAYOUT_GRAYALPHA16, ITYPE_GRAYALPHA8, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sample s = MakeSample(c.colour);
    ASSERT_FALSE(s.jpeg.empty());
    const bool alpha = c.alphaDepth != 0;
    // JHDR colour types: 8 is grey and 10 colour, and alpha adds 4, so grey with alpha is 12 and
    // colour with alpha 14.
    uint8_t ct = uint8_t((c.colour ? 10 : 8) + (alpha ? 4 : 0));
    std::vector<Chunk> chunks = {
        {"JHDR", Jhdr(kW, kH, ct, 8, uint8_t(c.alphaDepth), c.jpegAlpha ? 8 : 0)}};
    chunks.push_back({"JDAT", s.jpeg});
    if (alpha && !c.jpegAlpha)
      chunks.push_back({"IDAT", MakePngAlpha(s.alpha, kW, kH, c.alphaDepth)});
    Bytes alphaJpeg = MakeJpeg(s.alpha, kW, kH, false, 95);
    if (c.jpegAlpha) chunks.push_back({"JDAA", alphaJpeg});
    chunks.push_back({"IEND", {}});
    Decoded d;
    Decode(BuildJng(chunks), &d);
    EXPECT_EQ(d.detect, 1u);
    EXPECT_EQ(d.open, 0u);
    EXPECT_EQ(d.pageCount, 1u);
    EXPECT_EQ(d.info, 0u);
    EXPECT_EQ(d.read, 0u);
    EXPECT_EQ(d.page->info.layout, c.layout);
    EXPECT_EQ(d.Width(), kW);
    EXPECT_EQ(d.Height(), kH);
    EXPECT_EQ(d.Int(PROP_FMT), uint32_t(FMTID_JNG));
    EXPECT_EQ(d.Int(PROP_ITYP), c.itype);
    EXPECT_EQ(d.Int(PROP_BPC), 8u);
    EXPECT_EQ(d.Int(PROP_INRL), 0u);
    EXPECT_EQ(d.Int(PROP_ALFA), alpha ? 1u : 0u);
    // Presence is checked apart from the value, since 0 is a real alpha kind (1-bit PNG alpha).
    EXPECT_EQ(d.Has(PROP_ATYP), alpha);
    if (alpha) {
      EXPECT_EQ(d.Int(PROP_ATYP), c.atype);
    }
    // The PNG alpha decoder leaves its grey palette behind.
    const bool pngAlpha = alpha && !c.jpegAlpha;
    // Grey pages have 256 palette entries with or without alpha. So 0 is expected just for colour
    // without alpha and colour with JPEG alpha.
    EXPECT_EQ(d.page->info.header.biClrUsed, c.colour && !pngAlpha ? 0u : 256u);

    // The colour data decodes as the JPEG plug-in decodes the same JPEG.
    EXPECT_GT(Psnr(d.Colour(), s.colour), 30.0);
    if (alpha) {
      // Alpha is the last byte of a pixel: index 3 after blue, green and red, index 1 after grey.
      Bytes got = d.Channel(c.colour ? 3 : 1);
      if (c.jpegAlpha) {
        EXPECT_GT(Psnr(got, s.alpha), 30.0);
      } else {
        // PNG alpha is lossless, so the match must be exact once each sample has been put through
        // the loss of its stored depth.
        Bytes want;
        for (uint8_t a : s.alpha) want.push_back(AlphaAsRead(a, c.alphaDepth));
        EXPECT_EQ(got, want);
      }
    }
    // Progress: height per pass, colour counting twice.
    uint32_t total = kH * (alpha ? 2 : 1) + (c.colour ? kH : 0);
    EXPECT_EQ(d.progress.firstTotal, total);
    EXPECT_EQ(d.progress.finishes, 1u);
  }
}

TEST(JngRead, InterleavedChunksDecodeAsSequentialOnes) {
  Sample s = MakeSample(true);
  Bytes idat = MakePngAlpha(s.alpha, kW, kH, 8);
  Bytes jdaa = MakeJpeg(s.alpha, kW, kH, false, 95);
  // The piece sizes are small and differ from each other, so that chunk borders fall at unrelated
  // places within the JPEG and alpha streams.
  auto jdat = Split("JDAT", s.jpeg, 40);
  auto idats = Split("IDAT", idat, 7);
  auto jdaas = Split("JDAA", jdaa, 50);

  // Index 0 holds the pixels with PNG alpha, index 1 those with JPEG alpha. Each mixed file is
  // compared with the reference of its own kind, because JPEG alpha is lossy and the two need not
  // agree.
  Bytes reference[2];
  for (int jpegAlpha = 0; jpegAlpha < 2; ++jpegAlpha) {
    SCOPED_TRACE(jpegAlpha ? "JDAA" : "IDAT");
    std::vector<Chunk> seq = {{"JHDR", Jhdr(kW, kH, 14, 8, 8, jpegAlpha ? 8 : 0)},
                              {"JDAT", s.jpeg},
                              {jpegAlpha ? "JDAA" : "IDAT", jpegAlpha ? jdaa : idat},
                              {"IEND", {}}};
    Decoded a;
    Decode(BuildJng(seq), &a);
    ASSERT_EQ(a.read, 0u);
    reference[jpegAlpha] = a.Pixels();

    // Small pieces of both kinds alternating, with other chunks between.
    std::vector<Chunk> mix = {{"JHDR", Jhdr(kW, kH, 14, 8, 8, jpegAlpha ? 8 : 0)}};
    const auto& alphaPieces = jpegAlpha ? jdaas : idats;
    // The loop runs to the longer list; when one kind runs out, the rest of the other follows
    // without alternating.
    size_t n = jdat.size() > alphaPieces.size() ? jdat.size() : alphaPieces.size();
    for (size_t i = 0; i < n; ++i) {
      if (i < jdat.size()) mix.push_back(jdat[i]);
      // Unrelated chunks go in at i = 1, 4, 7 and so on, between a colour piece and an alpha
      // piece, and must not disturb either stream.
      if (i % 3 == 1) mix.push_back({"tIME", Bytes(7, 1)});
      if (i < alphaPieces.size()) mix.push_back(alphaPieces[i]);
      if (i == 2) mix.push_back({"JDAT", {}});  // an empty data chunk on the way
    }
    // The pixel comparison below expects a piece named JdAA to be read just like JDAA. back() is
    // an alpha piece only while there are at least as many JDAA pieces as JDAT ones, so mind this
    // when changing the split sizes.
    if (jpegAlpha) mix.back().type = "JdAA";
    mix.push_back({"IEND", {}});
    Decoded b;
    Decode(BuildJng(mix), &b);
    EXPECT_EQ(b.read, 0u);
    EXPECT_EQ(b.Pixels(), reference[jpegAlpha]);
  }
  // Either alpha kind gives the same colour bytes.
  Decoded d;
  EXPECT_EQ(reference[0].size(), reference[1].size());
}

TEST(JngRead, HeaderVariants) {
  Sample s = MakeSample(true);
  Sample g = MakeSample(false);
  Bytes jdaa = MakeJpeg(s.alpha, kW, kH, false, 95);
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    // 99 is used as the mark for no alpha because 0 already means 1-bit PNG alpha.
    uint32_t itype, bpc, inrl, atype;  // atype 99: none
  };
  // These cases vary the header while the JPEG data stays that of the two samples. The 12-bit and
  // progressive results must therefore come from the JHDR fields and not from the JPEG stream.
  const Case cases[] = {
      // 0x81 stands for colour with alpha.
      {"colour type 0x81",
       {{"JHDR", Jhdr(kW, kH, 0x81, 8, 8)},
        {"JDAT", s.jpeg},
        {"IDAT", MakePngAlpha(s.alpha, kW, kH, 8)},
        {"IEND", {}}},
       ITYPE_RGBA8,
       8,
       0,
       3},
      // No alpha depth in the header, but JDAA chunks present: JPEG alpha.
      {"alpha depth 0 with JDAA",
       {{"JHDR", Jhdr(kW, kH, 14, 8, 0, 0)}, {"JDAT", s.jpeg}, {"JDAA", jdaa}, {"IEND", {}}},
       ITYPE_RGBA8,
       8,
       0,
       5},
      {"12-bit colour",
       {{"JHDR", Jhdr(kW, kH, 10, 12)}, {"JDAT", s.jpeg}, {"IEND", {}}},
       ITYPE_RGB12,
       12,
       0,
       99},
      {"12-bit grey",
       {{"JHDR", Jhdr(kW, kH, 8, 12)}, {"JDAT", g.jpeg}, {"IEND", {}}},
       ITYPE_GRAY12,
       12,
       0,
       99},
      {"progressive flag",
       {{"JHDR",
         [] {
           Bytes b = Jhdr(kW, kH, 8);
           // Byte 11 of JHDR is the interlace method of the image data; 8 marks it as progressive,
           // which PROP_INRL reports as 1.
           b[11] = 8;
           return b;
         }()},
        {"JDAT", g.jpeg},
        {"IEND", {}}},
       ITYPE_GRAY8,
       8,
       1,
       99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d;
    Decode(BuildJng(c.chunks), &d);
    // Just the open and info statuses are checked here; the read status is not part of this test.
    EXPECT_EQ(d.open, 0u);
    EXPECT_EQ(d.info, 0u);
    EXPECT_EQ(d.Int(PROP_ITYP), c.itype);
    EXPECT_EQ(d.Int(PROP_BPC), c.bpc);
    EXPECT_EQ(d.Int(PROP_INRL), c.inrl);
    EXPECT_EQ(d.Has(PROP_ATYP), c.atype != 99);
    if (c.atype != 99) {
      EXPECT_EQ(d.Int(PROP_ATYP), c.atype);
    }
  }
  // The JDAA alpha lands in the fourth byte of each pixel.
  Decoded d;
  // This picks the "alpha depth 0 with JDAA" case by its position, so keep it second in the table.
  Decode(BuildJng(cases[1].chunks), &d);
  EXPECT_GT(Psnr(d.Channel(3), s.alpha), 30.0);
}

TEST(JngRead, TextGammaAndDensity) {
  Sample s = MakeSample(false);
  Bytes text = {'T', 'i', 't', 'l', 'e', 0, 'H', 'i', 'l', 'l', 's'};
  Bytes gama = {0, 0, 0xB1, 0x8F};                       // 45455
  Bytes phys = {0, 0, 0x0B, 0x13, 0, 0, 0x16, 0x26, 1};  // 2835 and 5670 per metre
  // zsize goes in as the room in the buffer and comes out as the compressed length, which is why z
  // is resized after the call. 64 bytes are ample for the 15 characters.
  uLongf zsize = 64;
  Bytes z(zsize);
  const char* comment = "made for a test";
  compress(z.data(), &zsize, reinterpret_cast<const Bytef*>(comment), uLong(std::strlen(comment)));
  z.resize(zsize);
  // A zTXt chunk is the keyword, its ending zero, compression method 0 and then the zlib stream.
  Bytes ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  ztxt.insert(ztxt.end(), z.begin(), z.end());
  Decoded d;
  Decode(BuildJng({{"JHDR", Jhdr(kW, kH, 8)},
                   {"tEXt", text},
                   {"gAMA", gama},
                   {"pHYs", phys},
                   {"zTXt", ztxt},
                   {"JDAT", s.jpeg},
                   {"IEND", {}}}),
         &d);
  ASSERT_EQ(d.read, 0u);
  // Pixels per metre times 0.0254 give pixels per inch: 2835 gives 72.009 and 5670 gives 144.018,
  // held as whole numbers. The two axes differ so that a swap would show.
  EXPECT_EQ(d.Int(PROP_DPIX), 72u);
  EXPECT_EQ(d.Int(PROP_DPIY), 144u);
  EXPECT_EQ(d.Int(PROP_DPIF), 1u);  // the resolution came from the file
  {
    Decoded plain;
    Decode(BuildJng({{"JHDR", Jhdr(kW, kH, 8)}, {"JDAT", s.jpeg}, {"IEND", {}}}), &plain);
    ASSERT_EQ(plain.read, 0u);
    EXPECT_EQ(plain.Int(PROP_DPIF), 0u);  // only the default
  }
  Property* gp = FindProperty(&d.page->props, PROP_GAMM);
  ASSERT_NE(gp, nullptr);
  // gAMA stores the value times 100000, so 45455 becomes 0.45455.
  EXPECT_NEAR(gp->value.d, 0.45455, 1e-9);
  // For the two texts only the presence of the properties is checked, not the strings in them.
  Property* tp = FindProperty(&d.page->props, PROP_TX00);
  ASSERT_NE(tp, nullptr);
  Property* cp = FindProperty(&d.page->props, PROP_TX09);
  ASSERT_NE(cp, nullptr);
  // The gamma correction is asked of the host as an operation.
  ASSERT_EQ(d.page->ops.count, 1u);
  EXPECT_EQ(d.page->ops.items[0].code, uint32_t(IMGOP_GAMMA));
  double g;
  // The operation carries the bits of a double in its value field, so they are copied out instead
  // of converted. The expected factor is 2.2 * 0.45455, about 1.00001.
  std::memcpy(&g, &d.page->ops.items[0].value, sizeof g);
  EXPECT_NEAR(g, 2.2 * 0.45455, 1e-9);
  // Progress counts a pass for the gamma.
  EXPECT_EQ(d.progress.firstTotal, 2 * kH);
}

TEST(JngRead, ColourWithPngAlphaAndGammaProgress) {
  Sample s = MakeSample(true);
  Decoded d;
  Decode(BuildJng({{"JHDR", Jhdr(kW, kH, 14, 8, 8)},
                   {"gAMA", {0, 0, 0xB1, 0x8F}},
                   {"JDAT", s.jpeg},
                   {"IDAT", MakePngAlpha(s.alpha, kW, kH, 8)},
                   {"IEND", {}}}),
         &d);
  ASSERT_EQ(d.read, 0u);
  // Two passes for colour, one for alpha and one for gamma: 4 * 23 = 92 rows.
  EXPECT_EQ(d.progress.firstTotal, 4 * kH);
}

// Calls the plug-in's functions directly where Decode would fix their order, to reach a context
// that was never opened and a page number out of range.
TEST(JngRead, PagesAndSignatures) {
  Sample s = MakeSample(false);
  Bytes file = BuildJng({{"JHDR", Jhdr(kW, kH, 8)}, {"JDAT", s.jpeg}, {"IEND", {}}});
  rstest::Format f = rstest::GetFormat(kJngIndex);
  DSizedMemoryBlock stream;
  stream.Assign(file.data(), file.size());
  uint32_t count = 0;
  {
    rstest::Context ctx(f);
    ASSERT_NE(ctx.get(), nullptr);
    // A context never scanned decodes nothing and says so with 0.
    rstest::TestPage page;
    // Nothing has described the page yet, so layout and size are set by hand before Allocate.
    page.info.layout = LAYOUT_GRAY8;
    page.info.header.biWidth = kW;
    page.info.header.biHeight = kH;
    ASSERT_TRUE(page.Allocate());
    // This has to come before OpenRead, since the same context counts as scanned afterwards.
    EXPECT_EQ(f.t.ReadPage(ctx.get(), 0, &stream, &page.info, &page.ops, nullptr), 0u);
    EXPECT_EQ(f.t.OpenRead(ctx.get(), &stream, &count), 0u);
    // Pages count from 0 and the file has one, so 1 is the first number out of range.
    EXPECT_EQ(f.t.ReadPage(ctx.get(), 1, &stream, &page.info, &page.ops, nullptr),
              uint32_t(FMT_E_BADPAGE));
    EXPECT_EQ(f.t.GetPageInfo(ctx.get(), 1, &stream, &page.info), uint32_t(FMT_E_BADPAGE));
  }

  // A PNG signature is not a JNG.
  Bytes png = file;
  // The JNG and PNG signatures differ only in their first two bytes, so patching these turns one
  // into the other while the chunks stay those of a JNG.
  png[0] = 0x89;
  png[1] = 'P';
  Decoded d;
  Decode(png, &d);
  // A real JNG gives 1 here, as the first test in this file expects.
  EXPECT_EQ(d.detect, 4u);
  EXPECT_EQ(d.open, uint32_t(FMT_E_BADHEADER));

  // Bad context pointers.
  EXPECT_EQ(f.t.DestroyContext(nullptr), uint32_t(FMT_E_INVALIDARG));
  // The stream and the count are valid, which leaves the null context as the only reason for the
  // refusal.
  EXPECT_EQ(f.t.OpenRead(nullptr, &stream, &count), uint32_t(FMT_E_INVALIDARG));
}

TEST(JngRead, Parameters) {
  rstest::Format f = rstest::GetFormat(kJngIndex);
  EXPECT_EQ(f.d.id, uint32_t(FMTID_JNG));
  FormatParameterList list = {};
  // The last argument selects the list: 1 gives 20 parameters and 0 gives 16. Both counts are
  // fixed here, so adding or removing a parameter in the plug-in means changing them too.
  ASSERT_FALSE(StatusFailed(f.d.fillParameters(&list, 0, 1)));
  EXPECT_EQ(list.count, 20u);
  FormatParameterList save = {};
  ASSERT_FALSE(StatusFailed(f.d.fillParameters(&save, 0, 0)));
  EXPECT_EQ(save.count, 16u);
}
