// The JBIG2 writer through the plug-in's slots: every file written, in both
// organisations and both codings, is read back to exactly its pages by our
// reader and by jbig2dec's own tool, over a corpus made at test time (text
// rendered from fonts, scanned-like pages, dithered and halftone pictures,
// line art, empty, tiny and odd-sized pages, an A4 page at 600 dpi and
// documents of many pages, near-equal glyphs coded by refinement); then the
// parameters, PrepareWrite, the file organisation, failing streams, row
// sources and allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "codec_library/jbig2_codec.h"
#include "jbig2_write_util.h"
#include "jbig_util.h"
#include "kit.h"
#include "plugin.h"
#include "properties/properties.h"

namespace jbig2test {
namespace {

using jbigtest::kJbig2;

struct Coding {
  int64_t enc, acc;
  const char* name;
};
constexpr Coding kCodings[] = {
    {0, 0, "generic, sequential"},
    {0, 1, "generic, random access"},
    {2, 0, "symbols, sequential"},
    {2, 1, "symbols, random access"},
};

// Writes the pages with each coding and reads every file back both ways.
void ExpectRoundTrip(const std::string& name, const std::vector<Page>& pages,
                     const std::vector<Coding>& codings = {std::begin(kCodings),
                                                           std::end(kCodings)}) {
  const bool tool = rstest::HaveTool("jbig2dec");
  for (const Coding& c : codings) {
    SCOPED_TRACE(name + ", " + c.name);
    Options o;
    o.enc = c.enc;
    o.acc = c.acc;
    Written w = Write(pages, o);
    ASSERT_EQ(w.prepare, 0u);
    ASSERT_EQ(w.write, 0u);
    ReadBack ours = ReadOurs(w.bytes);
    ASSERT_EQ(ours.open, 0u);
    EXPECT_EQ(ours.read, 0u);
    ASSERT_EQ(ours.pages.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i)
      EXPECT_EQ(Difference(pages[i], ours.pages[i]), "") << "our reader, page " << i;
    if (!tool) continue;
    std::vector<Page> theirs;
    std::string why;
    ASSERT_TRUE(ReadJbig2dec(w.bytes, &theirs, &why)) << why;
    EXPECT_EQ(why, "") << "jbig2dec said something";
    ASSERT_EQ(theirs.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i)
      EXPECT_EQ(Difference(pages[i], theirs[i]), "") << "jbig2dec, page " << i;
  }
}

std::vector<Page> Pages(size_t n, const std::function<Page(size_t)>& make) {
  std::vector<Page> v;
  for (size_t i = 0; i < n; ++i) v.push_back(make(i));
  return v;
}

TEST(Jbig2Write, TextRenderedFromFonts) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick's convert is not installed";
  struct Case {
    uint32_t dpi;
    const char* font;
    bool antialias;
  };
  const Case cases[] = {
      {200, "DejaVu-Sans", true},
      {300, "DejaVu-Serif", false},
      {300, "DejaVu-Sans-Mono", true},
      {600, "DejaVu-Serif", true},
  };
  for (const Case& c : cases) {
    // Half a letter page: 30 lines of 11-point text.
    Page p = RenderText(c.dpi, c.dpi * 17 / 2, c.dpi * 11 / 2, c.font, c.antialias, c.dpi);
    ASSERT_GT(p.width, 0u) << "convert failed";
    ExpectRoundTrip(std::string(c.font) + " at " + std::to_string(c.dpi) + " dpi", {p});
  }
}

TEST(Jbig2Write, PicturesAndOddPages) {
  struct Case {
    const char* name;
    std::vector<Page> pages;
  };
  Page black = Blank(37, 23);
  for (uint8_t& b : black.bits) b = 0xFF;
  Page dot = Blank(1, 1);
  dot.Set(0, 0);
  Page corners = Blank(300, 200);
  corners.Set(0, 0);
  corners.Set(299, 199);
  // Every row twice: coded with typical prediction.
  const Page noise = Noise(301, 90, 4, 200);
  Page doubled = Blank(301, 180);
  for (uint32_t y = 0; y < 180; ++y)
    std::copy_n(noise.bits.begin() + (y / 2) * noise.RowBytes(), noise.RowBytes(),
                doubled.bits.begin() + y * doubled.RowBytes());
  const Case cases[] = {
      {"rows doubled", {doubled}},
      {"scanned-like page with specks", {Document(1700, 2200, 1, 1, 0.0004)}},
      {"dithered photo", {DitheredPhoto(640, 480)}},
      {"halftone", {Halftone(600, 400)}},
      {"line art", {LineArt(900, 700)}},
      {"empty pages", {Blank(1, 1), Blank(2480, 3508), Blank(33, 7)}},
      {"a black page and a single black pixel", {black, dot}},
      {"two corner pixels", {corners}},
      {"odd widths", Pages(12,
                           [](size_t i) {
                             const uint32_t widths[] = {1,  2,  7,  9,  15,  17,
                                                        31, 33, 63, 65, 127, 1001};
                             return Noise(widths[i], 5 + uint32_t(i), uint32_t(i), 300);
                           })},
      {"noise", {Noise(257, 129, 7, 500), Noise(64, 64, 8, 20)}},
  };
  for (const Case& c : cases) ExpectRoundTrip(c.name, c.pages);
}

TEST(Jbig2Write, A4At600Dpi) {
  Page p = rstest::HaveTool("convert") ? RenderText(600, 4960, 7016, "DejaVu-Serif", true, 9)
                                       : Document(4960, 7016, 9, 2, 0.00002);
  ASSERT_EQ(p.width, 4960u);
  ASSERT_EQ(p.height, 7016u);
  ExpectRoundTrip("A4 at 600 dpi", {p});
}

TEST(Jbig2Write, DocumentsOfManyPages) {
  for (size_t n : {1, 2, 10, 50}) {
    // Pages of one document share their glyphs; every fifth is of another.
    std::vector<Page> pages = Pages(n, [](size_t i) {
      return Document(600 + uint32_t(i % 3) * 40, 400, uint32_t(100 + i), i % 5 == 4 ? 9 : 3,
                      0.0002);
    });
    if (n == 10) pages[6] = Blank(600, 400);
    ExpectRoundTrip(std::to_string(n) + " pages", pages);
  }
}

// The bytes of a sequential file of symbol coding, through the codec, with
// refinement or with exact symbols only.
size_t SymbolBytes(const std::vector<Page>& pages, bool exactOnly) {
  DJbig2Codec codec;
  EXPECT_EQ(codec.InitEncoder(DJBIG2_ENC_FILE | DJBIG2_ENC_SYMBOLS |
                              (exactOnly ? uint32_t(DJBIG2_ENC_EXACT_SYMBOLS) : 0u)),
            0);
  for (const Page& p : pages)
    EXPECT_EQ(codec.AddPage(p.bits.data(), p.width, p.height, uint32_t(p.RowBytes()), 300, 300), 0);
  DSizedMemoryBlock out;
  EXPECT_EQ(codec.Encode(&out, DJBIG2_ENC_SEQUENTIAL | DJBIG2_ENC_END_OF_PAGE), 0);
  return out.Size();
}

TEST(Jbig2Write, NearEqualGlyphsAreRefinedAndDecodeExactly) {
  struct Case {
    std::string name;
    std::vector<Page> pages;
  };
  std::vector<Case> cases = {
      {"a document with ragged edges", {EdgeNoise(Document(1200, 900, 11, 2, 0.0002), 1, 20)}},
      // Refined from the global symbols too.
      {"three ragged pages of one document",
       Pages(3,
             [](size_t i) {
               return EdgeNoise(Document(700, 500, uint32_t(20 + i), 4, 0.0001), uint32_t(i), 20);
             })},
  };
  if (rstest::HaveTool("convert")) {
    const Page fractional = RenderText(200, 1700, 1100, "DejaVu-Serif", true, 3, Look::kFractional);
    const Page noisy = RenderText(300, 2550, 1650, "DejaVu-Sans", true, 4, Look::kNoisy);
    const Page ragged = EdgeNoise(RenderText(300, 2550, 1650, "DejaVu-Serif", false, 5), 2, 20);
    ASSERT_GT(fractional.width, 0u) << "convert failed";
    cases.push_back({"text at fractional positions", {fractional}});
    cases.push_back({"text with grey noise before the cut", {noisy}});
    cases.push_back({"text with flipped edge pixels", {ragged}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRoundTrip(c.name, c.pages);
    // Refinement is what the text regions use, and it pays.
    Options o;
    o.enc = 2;
    const std::vector<uint16_t> flags = TextRegionFlags(Write(c.pages, o).bytes);
    EXPECT_TRUE(std::any_of(flags.begin(), flags.end(), [](uint16_t f) { return f & 2; }));
    EXPECT_LT(SymbolBytes(c.pages, false) * 5, SymbolBytes(c.pages, true) * 4);
  }
}

TEST(Jbig2Write, RefinementNeverCodesLarger) {
  // Pages where it finds little or nothing to refine, or where refining
  // does not pay (glyphs with a tenth of their edges flipped at random, as
  // are their references): never more bytes than exact symbols only.
  const std::vector<std::vector<Page>> cases = {
      {Document(1700, 2200, 1, 1, 0.0004)},
      {EdgeNoise(Document(1200, 900, 11, 2, 0.0002), 1, 150)},
      {Noise(257, 129, 7, 500)},
      {DitheredPhoto(640, 480)},
      {Halftone(600, 400)},
      {LineArt(900, 700)},
      {EdgeNoise(Halftone(300, 300), 3, 300)},
      Pages(4, [](size_t i) { return Document(600, 400, uint32_t(40 + i), 3, 0.0002); }),
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_LE(SymbolBytes(cases[i], false), SymbolBytes(cases[i], true)) << i;
}

TEST(Jbig2Write, ParameterTables) {
  rstest::Format f = rstest::GetFormat(kJbig2);
  ASSERT_NE(f.d.fillParameters, nullptr);
  FormatParameterList save = {}, page = {};
  ASSERT_EQ(f.d.fillParameters(&save, 0, 0), 0u);
  ASSERT_EQ(f.d.fillParameters(&page, 0, 1), 0u);
  struct Want {
    uint32_t id, kind, def;
  };
  const Want want[] = {{PROP_DITH, PT_ENUM, 1},   {PROP_DPIX, PT_RANGE, 96},
                       {PROP_DPIY, PT_RANGE, 96}, {PROP_COMP, PT_ENUM, 9},
                       {PROP_ENC, PT_ENUM, 0},    {PROP_ACC, PT_ENUM, 0}};
  const uint32_t saveCount = save.count, pageCount = page.count;
  ASSERT_EQ(saveCount, 6u);
  for (uint32_t i = 0; i < 6; ++i) {
    // The entries are packed: copied out before gtest takes references.
    const void* def = save.entries[i].defaultItem;
    const uint32_t id = save.entries[i].id, kind = save.entries[i].kind;
    EXPECT_EQ(id, want[i].id) << i;
    EXPECT_EQ(kind, want[i].kind) << i;
    ASSERT_NE(def, nullptr) << i;
    EXPECT_EQ(*static_cast<const uint32_t*>(def), want[i].def) << i;
  }
  EXPECT_EQ(pageCount, 5u);
}

TEST(Jbig2Write, PrepareWriteAsksForBlackAndWhite) {
  rstest::Format f = rstest::GetFormat(kJbig2);
  struct Case {
    const char* name;
    int64_t type, comp, enc, dith;
    uint32_t want;
  };
  const Case cases[] = {
      {"defaults", 1, -1, -1, -1, 0},
      {"dithered, symbols, MMR asked", 1, 4, 2, 1, 0},
      {"no image type", -1, -1, -1, -1, FMT_E_UNSUPPORTED},
      {"grey image type", 9, -1, -1, -1, FMT_E_UNSUPPORTED},
      {"unknown compression", 1, 1, -1, -1, FMT_E_UNSUPPORTED},
      {"unknown encoding", 1, -1, 1, -1, FMT_E_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    rstest::TestPage p;
    p.info.layout = LAYOUT_BGR24;
    p.info.header.biBitCount = 24;
    if (c.type >= 0) SetIntProperty(&p.props, PROP_ITYP, uint32_t(c.type));
    if (c.comp >= 0) SetIntProperty(&p.props, PROP_COMP, uint32_t(c.comp));
    if (c.enc >= 0) SetIntProperty(&p.props, PROP_ENC, uint32_t(c.enc));
    if (c.dith >= 0) SetIntProperty(&p.props, PROP_DITH, uint32_t(c.dith));
    PageInfo* pages[] = {&p.info};
    ImageOpList* ops[] = {&p.ops};
    uint32_t status[1] = {0xEEEEEEEEu};
    EXPECT_EQ(f.t.PrepareWrite(1, nullptr, pages, ops, status), c.want) << c.name;
    EXPECT_EQ(status[0], 0xEEEEEEEEu) << c.name;
    if (c.want) continue;
    EXPECT_EQ(p.info.layout, uint32_t(LAYOUT_MONO1)) << c.name;
    EXPECT_EQ(p.info.header.biBitCount, 1) << c.name;
    EXPECT_EQ(p.info.header.biClrUsed, 2u) << c.name;
    EXPECT_EQ(p.info.palette[0].red | p.info.palette[0].green | p.info.palette[0].blue, 0);
    EXPECT_EQ(p.info.palette[1].red & p.info.palette[1].green & p.info.palette[1].blue, 0xFF);
    ASSERT_EQ(p.ops.count, 2u) << c.name;
    EXPECT_EQ(p.ops.items[0].code, uint32_t(IMGOP_PALETTE));
    EXPECT_EQ(p.ops.items[0].value.u, 0u);
    EXPECT_EQ(p.ops.items[1].code, uint32_t(IMGOP_DITHER));
    EXPECT_EQ(p.ops.items[1].value.u, c.dith > 0 ? 1u : 0u) << c.name;
  }
  PageInfo* none[] = {nullptr};
  EXPECT_EQ(f.t.PrepareWrite(0, nullptr, none, nullptr, nullptr), FMT_E_BADPAGE);
}

TEST(Jbig2Write, OrganisationAndResolution) {
  const Page p = Document(300, 200, 5, 1, 0.001);
  struct Case {
    int64_t acc;
    uint8_t flags;  // the file header's flags byte
  };
  // Without the property the file is random access.
  for (const Case c : {Case{0, 0x01}, Case{1, 0x00}, Case{-1, 0x00}}) {
    Options o;
    o.acc = c.acc;
    Written w = Write({p, p}, o);
    ASSERT_EQ(w.write, 0u);
    ASSERT_GE(w.bytes.size(), 13u);
    EXPECT_EQ(w.bytes[8], c.flags) << c.acc;
    EXPECT_EQ(w.bytes[12], 2) << "page count";
    // The last segment header of a random-access file is the end of the
    // file: its type byte is 13 bytes before the data.
    ReadBack r = ReadOurs(w.bytes);
    ASSERT_EQ(r.pages.size(), 2u);
  }
  for (int64_t dpi : {50, 72, 96, 150, 200, 300, 400, 600, 1200, 2400, 9600}) {
    Options o;
    o.dpix = dpi;
    o.dpiy = dpi * 2 > 9600 ? 50 : dpi * 2;
    Written w = Write({p}, o);
    ASSERT_EQ(w.write, 0u);
    ReadBack r = ReadOurs(w.bytes);
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_EQ(r.dpix[0], uint32_t(o.dpix));
    EXPECT_EQ(r.dpiy[0], uint32_t(o.dpiy));
  }
  // No resolution given: none in the file.
  Options o;
  o.dpix = o.dpiy = -1;
  ReadBack r = ReadOurs(Write({p}, o).bytes);
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.dpix[0], 0u);
}

TEST(Jbig2Write, PaddingBitsOfTheRowsAreIgnored) {
  // A host row 0x00 0xFF of a 16-pixel page reaches the encoder as
  // 0xFF 0x00 0xFF 0xFF (the stride's padding inverted too); the padding
  // must not show, here or on a page 10 pixels wide.
  for (uint32_t w : {16u, 10u}) {
    Page p = Blank(w, 3);
    for (uint32_t x = 0; x < 8; ++x) p.Set(x, 1);
    for (const Coding& c : kCodings) {
      Options o;
      o.enc = c.enc;
      o.acc = c.acc;
      ReadBack r = ReadOurs(Write({p}, o).bytes);
      ASSERT_EQ(r.pages.size(), 1u);
      EXPECT_EQ(Difference(p, r.pages[0]), "") << w << " " << c.name;
    }
  }
}

TEST(Jbig2Write, FailingStreamGivesItsStatusAndLeaksNothing) {
  const std::vector<Page> pages = {Document(400, 300, 2, 1, 0.001), Document(400, 300, 3, 1, 0)};
  for (const Coding& c : kCodings) {
    Options o;
    o.enc = c.enc;
    o.acc = c.acc;
    const size_t size = Write(pages, o).bytes.size();
    ASSERT_GT(size, 100u);
    for (uint64_t limit : {uint64_t(0), uint64_t(5), uint64_t(13), uint64_t(40), uint64_t(size / 2),
                           uint64_t(size - 1)}) {
      const int64_t live = MKLiveBlocks();
      {
        DSizedMemoryBlock inner;
        DFaultStream s(&inner, DFaultStream::kFailWrites, limit);
        Written w = Write(pages, o, &s);
        EXPECT_TRUE(StatusFailed(w.write)) << c.name << " " << limit;
      }
      EXPECT_EQ(MKLiveBlocks(), live) << c.name << " " << limit;
    }
  }
}

TEST(Jbig2Write, FailingRowSourceGivesItsStatus) {
  rstest::Format f = rstest::GetFormat(kJbig2);
  rstest::TestPage p;
  p.info.header.biWidth = 20;
  p.info.header.biHeight = 10;
  SetIntProperty(&p.props, PROP_ITYP, ITYPE_MONO);
  PageInfo* pages[] = {&p.info};
  rstest::RowFeeder failing;
  failing.failRow = 0;
  failing.failStatus = int32_t(0x82650005u);
  RowSource sources[] = {&rstest::RowFeeder::Pull};
  void* contexts[] = {&failing};
  rstest::Context ctx(f);
  ASSERT_NE(ctx.get(), nullptr);
  const int64_t live = MKLiveBlocks();
  DSizedMemoryBlock mem;
  EXPECT_EQ(f.t.WritePage(ctx.get(), &mem, pages, sources, contexts, 1, nullptr), 0x82650005u);
  EXPECT_EQ(mem.Size(), 0u);
  EXPECT_EQ(MKLiveBlocks(), live);
  // A page without pixels is refused before anything is written.
  p.info.header.biHeight = 0;
  EXPECT_EQ(f.t.WritePage(ctx.get(), &mem, pages, sources, contexts, 1, nullptr), FMT_E_INVALIDARG);
}

TEST(Jbig2Write, FailingAllocationsGiveAStatusAndLeakNothing) {
  const std::vector<Page> pages = {Document(200, 150, 2, 1, 0.001), Document(200, 150, 3, 1, 0)};
  for (const Coding& c : kCodings) {
    Options o;
    o.enc = c.enc;
    o.acc = c.acc;
    for (uint64_t nth = 1;; ++nth) {
      ASSERT_LT(nth, 10000u);
      const int64_t live = MKLiveBlocks();
      const uint64_t before = MKAllocCount();
      MKSetAllocFailure(nth, 0);
      Written w = Write(pages, o);
      MKSetAllocFailure(0, 0);
      const bool reached = MKAllocCount() - before >= nth;
      EXPECT_EQ(MKLiveBlocks(), live) << c.name << ", allocation " << nth;
      if (!reached) {
        EXPECT_EQ(w.write, 0u);
        break;
      }
      // Every failure is reported; the test page records themselves may be
      // what failed, which the writer sees as a page without properties.
      if (w.write == 0 && w.prepare == 0) {
        ReadBack r = ReadOurs(w.bytes);
        EXPECT_EQ(r.pages.size(), pages.size()) << c.name << ", allocation " << nth;
      } else {
        EXPECT_TRUE(StatusFailed(w.write) || StatusFailed(w.prepare)) << nth;
      }
    }
  }
}

TEST(Jbig2Write, ThroughRsimg) {
  if (!rstest::HaveTool("jbig2dec")) GTEST_SKIP() << "jbig2dec (the tool) is not installed";
  const std::string dir = rstest::TempDir();
  // A grey source arrives dithered to black and white.
  ASSERT_TRUE(rstest::WriteFile(dir + "/grey.pgm", rstest::PnmOfBands(300, 200, 1)));
  std::string out;
  ASSERT_EQ(rstest::Run(std::string(RS_RSIMG_PATH) + " -q convert " + dir + "/grey.pgm " + dir +
                            "/grey.jb2 2>&1",
                        &out),
            0)
      << out;
  std::vector<Page> pages;
  std::string why;
  ASSERT_TRUE(ReadJbig2dec(rstest::ReadFile(dir + "/grey.jb2"), &pages, &why)) << why;
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].width, 300u);
  // A multipage file to another with symbol coding, every page kept.
  std::vector<Page> doc = Pages(3, [](size_t i) { return Document(300, 200, uint32_t(i), 1, 0); });
  Options o;
  ASSERT_TRUE(rstest::WriteFile(dir + "/doc.jb2", Write(doc, o).bytes));
  ASSERT_EQ(rstest::Run(std::string(RS_RSIMG_PATH) + " -q convert " + dir + "/doc.jb2 " + dir +
                            "/sym.jb2 --all-pages -p ENC=2 -p ACC=1 2>&1",
                        &out),
            0)
      << out;
  ReadBack r = ReadOurs(rstest::ReadFile(dir + "/sym.jb2"));
  ASSERT_EQ(r.pages.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Difference(doc[i], r.pages[i]), "") << i;
}

// Rows handed by DecodePageRows, one string of bytes a row.
struct CollectedRows {
  std::vector<std::vector<uint8_t>> rows;
  static void Take(void* context, uint32_t y, const uint8_t* bits, uint32_t bytes) {
    auto* c = static_cast<CollectedRows*>(context);
    if (y != c->rows.size()) ADD_FAILURE() << "row " << y << " out of order";
    c->rows.emplace_back(bits, bits + bytes);
  }
};

// The rows a page's decode hands on are the page, from the decoder's image
// and from a copy kept by DecodePage alike; a page that is not there hands
// on nothing.
TEST(Jbig2Codec, DecodePageRowsHandsThePageRowByRow) {
  const std::vector<Page> pages = {Document(333, 120, 7, 3, 0.0002), Noise(77, 41, 3, 300)};
  DJbig2Codec encoder;
  ASSERT_EQ(encoder.InitEncoder(DJBIG2_ENC_FILE | DJBIG2_ENC_SYMBOLS), 0);
  for (const Page& p : pages)
    ASSERT_EQ(encoder.AddPage(p.bits.data(), p.width, p.height, uint32_t(p.RowBytes()), 0, 0), 0);
  DSizedMemoryBlock file;
  ASSERT_EQ(encoder.Encode(&file, DJBIG2_ENC_SEQUENTIAL | DJBIG2_ENC_END_OF_PAGE), 0);

  DJbig2Codec d;
  ASSERT_EQ(d.InitDecoder(DJBIG2_FILE, nullptr, nullptr, nullptr, 0), 0);
  ASSERT_EQ(d.PumpData(file.Data(), uint32_t(file.Size())), 0);
  ASSERT_EQ(d.PreDecode(), 0);
  ASSERT_EQ(d.GetPagesCount(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Page& want = pages[i];
    for (bool kept : {false, true}) {
      if (kept) {
        ASSERT_EQ(d.DecodePage(i), 0);
      }
      CollectedRows got;
      ASSERT_EQ(d.DecodePageRows(i, &CollectedRows::Take, &got), 0);
      ASSERT_EQ(got.rows.size(), size_t(want.height));
      for (uint32_t y = 0; y < want.height; ++y) {
        ASSERT_EQ(got.rows[y].size(), want.RowBytes());
        EXPECT_TRUE(std::equal(got.rows[y].begin(), got.rows[y].end(),
                               want.bits.begin() + std::ptrdiff_t(y * want.RowBytes())))
            << "row " << y << (kept ? " from the kept copy" : " from the decoder");
      }
      if (kept) d.FreePageData(i);
    }
  }
  CollectedRows none;
  EXPECT_NE(d.DecodePageRows(2, &CollectedRows::Take, &none), 0);
  EXPECT_NE(d.DecodePageRows(0, nullptr, nullptr), 0);
  EXPECT_TRUE(none.rows.empty());
}

}  // namespace
}  // namespace jbig2test
