// GIF container reading through the plug-in: the block walk, pages composed
// as an animation is displayed, interlacing, transparency and metadata.
#include <gtest/gtest.h>

#include "gif_util.h"

using namespace giftest;

namespace {

std::vector<uint8_t> Ramp(size_t n, uint8_t base = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(base + i);
  return v;
}

TEST(GifRead, DetectsBothSignaturesOnly) {
  rstest::Format f = rstest::GetFormat(kGifIndex);
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t level;
  } cases[] = {
      {{'G', 'I', 'F', '8', '7', 'a', 0}, DETECT_MATCH},
      {{'G', 'I', 'F', '8', '9', 'a'}, DETECT_MATCH},
      {{'G', 'I', 'F', '8', '8', 'a', 0}, DETECT_NOMATCH},
      {{'G', 'I', 'F', '8', '9'}, DETECT_NOMATCH},
      {{}, DETECT_NOMATCH},
  };
  for (const auto& c : cases) {
    DSizedMemoryBlock s;
    s.Assign(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(f.t.Detect(&s), c.level);
  }
  EXPECT_EQ(f.t.ReadPage, nullptr);
  EXPECT_NE(f.t.ReadPages, nullptr);
}

TEST(GifRead, BadSignatureAndNullContext) {
  Read r;
  ReadGif({'G', 'I', 'F', '9', '0', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B}, &r);
  EXPECT_EQ(r.open, FMT_E_BADHEADER);
  rstest::ExpectSlotsRefuseBadContexts(kGifIndex);
  // A refused OpenRead reports no pages.
  rstest::Format f = rstest::GetFormat(kGifIndex);
  uint32_t n = 7;
  EXPECT_EQ(f.t.OpenRead(nullptr, nullptr, &n), FMT_E_INVALIDARG);
  EXPECT_EQ(n, 0u);
}

TEST(GifRead, SingleFullImageDescribedAndDecoded) {
  GifBuilder g;
  g.Header(4, 3, 0x80 | 2, 5).Table(8).LiteralImage(0, 0, 4, 3, Ramp(12, 0), 0, 4).Trailer();
  Read r;
  ReadGif(g.b, &r);
  ASSERT_EQ(r.open, 0u);
  ASSERT_EQ(r.pageCount, 1u);
  EXPECT_EQ(r.read, 0u);
  const PageInfo& info = r.pages[0]->info;
  EXPECT_EQ(info.layout, LAYOUT_INDEXED8);
  EXPECT_EQ(info.header.biBitCount, 8);
  EXPECT_EQ(info.header.biClrUsed, 8u);
  EXPECT_EQ(info.readMark, 0xFFFFFFFFu);
  EXPECT_EQ(r.Int(0, PROP_FMT), FMTID_GIF);
  EXPECT_EQ(r.Int(0, PROP_ITYP), 4u);
  EXPECT_EQ(r.Int(0, PROP_BPP), 3u);
  EXPECT_EQ(r.Int(0, PROP_COMP), 5u);
  EXPECT_EQ(r.Int(0, PROP_INRL), 0u);
  EXPECT_EQ(r.Indices(0), Ramp(12, 0));
  // Palette entries come from the RGB triples of the table.
  EXPECT_EQ(info.palette[3].red, 3);
  EXPECT_EQ(info.palette[3].green, 252);
  EXPECT_EQ(info.palette[3].blue, 1);
  EXPECT_EQ(r.progress.starts, 1u);
  EXPECT_EQ(r.progress.finishes, 1u);
  EXPECT_EQ(r.progress.total, 3u);
  EXPECT_EQ(r.progress.startArg, 4u);
}

TEST(GifRead, PageIsTheCorrectedScreenAndOutsideIsBackground) {
  GifBuilder g;
  g.Header(100, 100, 0x80 | 7, 9).Table(256).LiteralImage(10, 10, 20, 20, Noise(400, 8)).Trailer();
  Read r;
  ReadGif(g.b, &r);
  ASSERT_EQ(r.pageCount, 1u);
  EXPECT_EQ(r.Width(), 30u);
  EXPECT_EQ(r.Height(), 30u);
  std::vector<uint8_t> noise = Noise(400, 8);
  for (uint32_t y = 0; y < 30; ++y)
    for (uint32_t x = 0; x < 30; ++x) {
      bool inside = x >= 10 && y >= 10;
      ASSERT_EQ(r.Pixel(0, x, y), inside ? noise[(y - 10) * 20 + (x - 10)] : 9) << x << "," << y;
    }
}

// Frames of 2x2 at (1,1) over a 4x4 screen of background 9; each frame's
// pixels hold the frame number.
std::vector<uint8_t> DisposalFile(std::vector<uint8_t> disposals) {
  GifBuilder g;
  g.Header(4, 4, 0x80 | 7, 9).Table(256);
  g.Control(0, 0).LiteralImage(0, 0, 4, 4, std::vector<uint8_t>(16, 1));
  for (size_t i = 0; i < disposals.size(); ++i) {
    g.Control(disposals[i], 0);
    uint16_t at = uint16_t(i % 2);
    g.LiteralImage(at, at, 2, 2, std::vector<uint8_t>(4, uint8_t(i + 2)));
  }
  return g.Trailer().b;
}

TEST(GifRead, DisposalOfThePreviousFrame) {
  // Frame 0 fills the screen with 1; frame 1 at (0,0), frame 2 at (1,1),
  // frame 3 at (0,0).
  struct Case {
    std::vector<uint8_t> disposals;  // of frames 1..3
    uint32_t page;
    const char* rows;  // expected page, row by row
  } cases[] = {
      {{0, 0, 0},
       3,
       "4411"
       "4431"
       "1331"
       "1111"},
      {{2, 0, 0},
       2,
       "9911"
       "9331"
       "1331"
       "1111"},  // frame 1 area restored to background
      {{3, 0, 0},
       2,
       "1111"
       "1331"
       "1331"
       "1111"},  // restored to page 0
      {{0, 3, 0},
       3,
       "4411"
       "4411"
       "1111"
       "1111"},  // frame 2 area back to page 1
      {{0, 2, 0},
       3,
       "4411"
       "4491"
       "1991"
       "1111"},
  };
  for (const auto& c : cases) {
    Read r;
    ReadGif(DisposalFile(c.disposals), &r);
    ASSERT_EQ(r.pageCount, 4u);
    ASSERT_EQ(r.read, 0u);
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 4; ++x)
        EXPECT_EQ(r.Pixel(c.page, x, y), uint8_t(c.rows[y * 4 + x] - '0'))
            << "page " << c.page << " at " << x << "," << y << " disposals " << int(c.disposals[0])
            << int(c.disposals[1]);
  }
}

TEST(GifRead, FirstFrameRestoreToPreviousUsesBackground) {
  GifBuilder g;
  g.Header(4, 1, 0x80 | 7, 9).Table(256);
  g.Control(3, 0).LiteralImage(0, 0, 2, 1, {5, 5});
  g.LiteralImage(3, 0, 1, 1, {6});
  Read r;
  ReadGif(g.Trailer().b, &r);
  ASSERT_EQ(r.pageCount, 2u);
  EXPECT_EQ(r.Indices(0), (std::vector<uint8_t>{5, 5, 9, 9}));
  EXPECT_EQ(r.Indices(1), (std::vector<uint8_t>{9, 9, 9, 6}));
}

TEST(GifRead, TransparencyFillsFirstPageAndKeepsPixelsUnder) {
  GifBuilder g;
  g.Header(3, 1, 0x80 | 7, 9).Table(256);
  g.Control(0, 0, 3).LiteralImage(0, 0, 3, 1, {3, 1, 3});
  g.LiteralImage(0, 0, 3, 1, {7, 7, 7});
  g.Control(0, 0, 3).LiteralImage(0, 0, 3, 1, {3, 2, 3});
  Read r;
  ReadGif(g.Trailer().b, &r);
  ASSERT_EQ(r.pageCount, 3u);
  EXPECT_EQ(r.Indices(0), (std::vector<uint8_t>{3, 1, 3}));
  EXPECT_EQ(r.pages[0]->info.transparentColor, 3u);
  EXPECT_EQ(r.Indices(2), (std::vector<uint8_t>{7, 2, 7}));
}

TEST(GifRead, InterlacedRowsArriveInPassOrder) {
  struct Case {
    uint16_t rows;
    std::vector<uint32_t> order;  // page rows in the order the data stores them
  } cases[] = {
      {4, {0, 2, 1, 3}},
      {3, {0, 2, 1}},
      {1, {0}},
      {10, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> pixels;
    for (uint32_t i = 0; i < c.rows; ++i) pixels.insert(pixels.end(), 2, uint8_t(i));
    GifBuilder g;
    g.Header(2, c.rows, 0x80 | 7).Table(256).LiteralImage(0, 0, 2, c.rows, pixels, 0x40);
    Read r;
    ReadGif(g.Trailer().b, &r);
    ASSERT_EQ(r.pageCount, 1u);
    EXPECT_EQ(r.Int(0, PROP_INRL), 1u);
    for (uint32_t i = 0; i < c.rows; ++i) {
      EXPECT_EQ(r.Pixel(0, 0, c.order[i]), i) << c.rows << " rows, data row " << i;
      EXPECT_EQ(r.Pixel(0, 1, c.order[i]), i);
    }
  }
}

TEST(GifRead, GraphicControlAppliesToTheNextImageOnly) {
  GifBuilder g;
  g.Header(1, 1, 0x80).Table(2);
  g.Control(0, 50).Application().Comment({"x"}).LiteralImage(0, 0, 1, 1, {1});
  g.LiteralImage(0, 0, 1, 1, {0});
  g.Control(0, 7).Control(0, 9).LiteralImage(0, 0, 1, 1, {0});
  Read r;
  ReadGif(g.Trailer().b, &r);
  ASSERT_EQ(r.pageCount, 3u);
  EXPECT_EQ(r.pages[0]->info.frameDelay, 500u);
  EXPECT_EQ(r.pages[1]->info.frameDelay, 0u);
  EXPECT_EQ(r.pages[2]->info.frameDelay, 90u);
}

TEST(GifRead, CommentsJoinedFromFirstSubBlocksOnEveryPage) {
  GifBuilder g;
  g.Header(1, 1, 0x80).Table(2).Comment({"a"});
  g.LiteralImage(0, 0, 1, 1, {1}).Comment({"b", "zz"}).Comment({"c"});
  g.LiteralImage(0, 0, 1, 1, {0});
  Read r;
  ReadGif(g.Trailer().b, &r);
  ASSERT_EQ(r.pageCount, 2u);
  EXPECT_EQ(r.Text(0, PROP_TX09), "abc");
  EXPECT_EQ(r.Text(1, PROP_TX09), "abc");
}

TEST(GifRead, StrayBytesBetweenBlocksAreSkipped) {
  GifBuilder g;
  g.Header(2, 1, 0x80).Table(2).Application().Raw({0, 0, 0});
  g.LiteralImage(0, 0, 2, 1, {1, 0}).Raw({0});        // second zero after the terminator
  g.Raw({2, 'x', 'y', 0});                            // a stray data sub-block
  g.Raw({0x21, 0x42, 1, 'q', 1, 'r', 0});             // unknown extension
  g.Raw({0x21, 0x01, 2, 0, 0, 3, 'a', 'b', 'c', 0});  // plain text, not a page
  g.LiteralImage(0, 0, 2, 1, {0, 1});
  Read r;
  ReadGif(g.Trailer().b, &r);
  ASSERT_EQ(r.open, 0u);
  ASSERT_EQ(r.pageCount, 2u);
  EXPECT_EQ(r.Indices(1), (std::vector<uint8_t>{0, 1}));
}

TEST(GifRead, ImageDataWithoutTerminatorBeforeAnExtension) {
  GifBuilder g;
  g.Header(2, 1, 0x80).Table(2);
  std::vector<uint8_t> data = LiteralData(2, {1, 1});
  data.pop_back();  // no terminator
  g.Image(0, 0, 2, 1, 0, 2, data).Control(0, 30).LiteralImage(0, 0, 2, 1, {0, 1}, 0, 2);
  Read r;
  ReadGif(g.Trailer().b, &r);
  ASSERT_EQ(r.pageCount, 2u);
  EXPECT_EQ(r.pages[1]->info.frameDelay, 300u);
  EXPECT_EQ(r.Indices(1), (std::vector<uint8_t>{0, 1}));
}

TEST(GifRead, FilesWithoutImages) {
  {
    GifBuilder g;
    g.Header(3, 2, 0x80 | 1, 2).Table(4).Trailer();
    Read r;
    ReadGif(g.b, &r);
    ASSERT_EQ(r.open, 0u);
    ASSERT_EQ(r.pageCount, 1u);
    EXPECT_EQ(r.read, 0u);
    EXPECT_EQ(r.Indices(0), std::vector<uint8_t>(6, 2));
    EXPECT_EQ(r.pages[0]->info.header.biClrUsed, 4u);
    EXPECT_EQ(r.pages[0]->info.palette[1].green, 254);
  }
  {
    // A background index past the table: the palette grows to hold it.
    GifBuilder g;
    g.Header(3, 2, 0x80 | 1, 6).Table(4).Trailer();
    Read r;
    ReadGif(g.b, &r);
    ASSERT_EQ(r.pageCount, 1u);
    EXPECT_EQ(r.Indices(0), std::vector<uint8_t>(6, 6));
    EXPECT_EQ(r.pages[0]->info.header.biClrUsed, 7u);
    EXPECT_EQ(r.Rgb(0), std::vector<uint8_t>(18, 0));
  }
  {
    GifBuilder g;
    g.Header(3, 2, 0).Trailer();
    Read r;
    ReadGif(g.b, &r);
    EXPECT_EQ(r.open, 0u);
    EXPECT_EQ(r.pageCount, 0u);
  }
}

TEST(GifRead, NoColourTableAnywhereGivesAGreyRamp) {
  GifBuilder g;
  g.Header(2, 1, 0x01).LiteralImage(0, 0, 2, 1, {0, 3}).Trailer();
  Read r;
  ReadGif(g.b, &r);
  ASSERT_EQ(r.pageCount, 1u);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.pages[0]->info.header.biClrUsed, 4u);
  EXPECT_EQ(r.pages[0]->info.palette[3].red, 255);
  EXPECT_EQ(r.pages[0]->info.palette[1].red, 85);
}

TEST(GifRead, SpacesReadAsZeroWhenBackgroundIsASpace) {
  // Every zero byte of the file written as 0x20; the image data holds
  // literal 0x20 codes that must be read as zero too.
  GifBuilder g;
  g.Header(2, 1, 0x00, 0x20).LiteralImage(0, 0, 2, 1, {1, 1}, 0, 8);
  g.Trailer();
  std::vector<uint8_t> b = g.b;
  for (size_t i = 6; i < b.size(); ++i)
    if (b[i] == 0) b[i] = 0x20;
  Read r;
  ReadGif(b, &r);
  ASSERT_EQ(r.open, 0u);
  ASSERT_EQ(r.pageCount, 1u);
  EXPECT_EQ(r.Width(), 2u);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.Indices(0), (std::vector<uint8_t>{1, 1}));
}

TEST(GifRead, SpacePositionBeyondTheScreenGoesToOrigin) {
  GifBuilder g;
  g.Header(2, 1, 0x80).Table(2).LiteralImage(0x2020, 0x2020, 2, 1, {1, 0}).Trailer();
  Read r;
  ReadGif(g.b, &r);
  ASSERT_EQ(r.pageCount, 1u);
  EXPECT_EQ(r.Width(), 2u);
  EXPECT_EQ(r.Indices(0), (std::vector<uint8_t>{1, 0}));
}

TEST(GifRead, ReadPagesCounts) {
  GifBuilder g;
  g.Header(1, 1, 0x80).Table(2).LiteralImage(0, 0, 1, 1, {1}).LiteralImage(0, 0, 1, 1, {0});
  g.Trailer();
  {
    Read r;
    ReadGif(g.b, &r, 0);
    EXPECT_EQ(r.read, 0u);
    EXPECT_EQ(r.progress.starts, 1u);
    EXPECT_EQ(r.progress.finishes, 1u);
    EXPECT_EQ(r.progress.total, 0u);
    EXPECT_EQ(r.pages[0]->info.readMark, 0u);
  }
  {
    Read r;
    ReadGif(g.b, &r, 9);
    EXPECT_EQ(r.read, 0u);
    EXPECT_EQ(r.Pixel(1, 0, 0), 0);
    EXPECT_EQ(r.pages[1]->info.readMark, 0xFFFFFFFFu);
  }
}

TEST(GifRead, ReadPagesKeepsNoMemoryPerPage) {
  // The host holds every page; the reader composes each one from the page
  // before, so what it allocates while decoding does not grow with the pages:
  // per image an input and a row buffer, and one buffer for the rectangle
  // under a frame that restores the previous picture.
  GifBuilder g;
  g.Header(64, 48, 0x80 | 7).Table(256);
  for (int i = 0; i < 300; ++i) {
    g.Control(uint8_t(i % 4), 1, i % 3 == 0 ? 7 : -1);
    g.LiteralImage(uint16_t(i % 20), uint16_t(i % 10), 40, 30, Noise(1200, 256, uint32_t(i)),
                   i % 5 == 0 ? 0x40 : 0);
  }
  Read r;
  ReadGif(g.Trailer().b, &r);
  ASSERT_EQ(r.pageCount, 300u);
  EXPECT_EQ(r.read, 0u);
  EXPECT_LE(r.progress.maxLive - r.progress.liveAtStart, 3);
}

TEST(GifRead, ProgressStopAbortsAfterTheFirstRow) {
  GifBuilder g;
  g.Header(3, 3, 0x80 | 7).Table(256).LiteralImage(0, 0, 3, 3, Ramp(9, 1)).Trailer();
  Read r;
  ReadGif(g.b, &r, -1, 1, 0xEE);
  EXPECT_EQ(r.read, FMT_E_ABORTED);
  EXPECT_EQ(r.progress.finishes, 1u);
  EXPECT_EQ(r.Pixel(0, 2, 0), 3);
  EXPECT_EQ(r.Pixel(0, 0, 1), 0xEE);
}

TEST(GifRead, ImagesReachingPast65535AreClipped) {
  GifBuilder g;
  g.Header(10, 1, 0x80).Table(2).LiteralImage(65530, 0, 10, 1, std::vector<uint8_t>(10, 1));
  Read r;
  ReadGif(g.Trailer().b, &r);
  ASSERT_EQ(r.pageCount, 1u);
  EXPECT_EQ(r.Width(), 65535u);
  EXPECT_EQ(r.read, 0u);
  EXPECT_EQ(r.Pixel(0, 65534, 0), 1);
  EXPECT_EQ(r.Pixel(0, 65529, 0), 0);
}

}  // namespace

namespace {

std::vector<uint8_t> Colour(const Read& r, uint32_t page, uint32_t x, uint32_t y) {
  std::vector<uint8_t> rgb = r.Rgb(page);
  const uint8_t* p = &rgb[(size_t(y) * r.Width(page) + x) * 3];
  return {p[0], p[1], p[2]};
}

// 256 distinct colours: entry i = (i, seed, 255 - i).
std::vector<uint8_t> DistinctTable(uint8_t seed) {
  std::vector<uint8_t> t;
  for (uint32_t i = 0; i < 256; ++i) t.insert(t.end(), {uint8_t(i), seed, uint8_t(255 - i)});
  return t;
}

}  // namespace

// Pixels carried over from earlier frames keep their colours when a later
// frame brings its own colour table; the frame's pixels show its own.
TEST(GifRead, CarriedOverPixelsKeepTheirColoursUnderLocalTables) {
  const std::vector<uint8_t> red = {255, 0, 0}, green = {0, 255, 0}, blue = {0, 0, 255};
  GifBuilder g;
  g.Header(4, 2, 0x80 | 0, 0).Raw({255, 0, 0, 0, 255, 0});  // global: red, green
  g.LiteralImage(0, 0, 4, 2, {0, 0, 1, 1, 0, 0, 1, 1}, 0, 2);
  // Blue and white over the left half; index 0 transparent.
  g.Control(1, 0, 0);
  g.LocalImage(0, 0, 2, 1, {9, 9, 9, 0, 0, 255, 255, 255, 255, 0, 0, 0}, {0, 1}, 2);
  // The global table again, one pixel.
  g.LiteralImage(3, 1, 1, 1, {0}, 0, 2);
  Read r;
  ReadGif(g.Trailer().b, &r);
  ASSERT_EQ(r.read, 0u);
  ASSERT_EQ(r.pageCount, 3u);
  EXPECT_EQ(Colour(r, 1, 0, 0), red);  // transparent pixel of the local image
  EXPECT_EQ(Colour(r, 1, 1, 0), blue);
  EXPECT_EQ(Colour(r, 1, 2, 0), green);
  EXPECT_EQ(Colour(r, 1, 0, 1), red);
  EXPECT_EQ(Colour(r, 2, 1, 0), blue);  // carried over from the local image
  EXPECT_EQ(Colour(r, 2, 3, 1), red);
  EXPECT_EQ(Colour(r, 2, 2, 1), green);
  // The first image's indices keep their values on the later pages.
  EXPECT_EQ(r.Pixel(1, 2, 0), 1);
  EXPECT_EQ(r.Pixel(2, 0, 1), 0);
}

// A frame with colours of its own over a picture that shows 256 others:
// what the frame covers opaquely needs no entry, so 128 colours fit over
// three quarters of the page, exactly; 256 colours over a quarter do not,
// and take the nearest entry in use with a warning.
TEST(GifRead, LocalTablesBeyond256ColoursTakeTheNearestColour) {
  struct Case {
    uint16_t w, h;  // of the second image on a 32 x 16 page
    uint32_t colours;
    uint32_t status;
  } cases[] = {{32, 12, 128, 0u}, {8, 8, 256, uint32_t(FMT_W_TOOLARGE)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colours);
    GifBuilder g;
    std::vector<uint8_t> first(32 * 16);
    for (size_t i = 0; i < first.size(); ++i) first[i] = uint8_t(i);
    g.Header(32, 16, 0x80 | 7, 0).Raw(DistinctTable(0)).LiteralImage(0, 0, 32, 16, first);
    std::vector<uint8_t> second(size_t(c.w) * c.h);
    for (size_t i = 0; i < second.size(); ++i) second[i] = uint8_t((255 - i) % c.colours);
    std::vector<uint8_t> table = DistinctTable(1);
    table.resize(3 * c.colours);
    g.LocalImage(0, 0, c.w, c.h, table, second);
    Read r;
    ReadGif(g.Trailer().b, &r);
    ASSERT_EQ(r.pageCount, 2u);
    EXPECT_EQ(r.read, c.status);
    size_t nearest = 0;
    for (uint32_t y = 0; y < 16; ++y)
      for (uint32_t x = 0; x < 32; ++x) {
        bool drawn = x < c.w && y < c.h;
        uint8_t v = drawn ? second[y * c.w + x] : first[y * 32 + x];
        std::vector<uint8_t> want = {v, uint8_t(drawn ? 1 : 0), uint8_t(255 - v)};
        std::vector<uint8_t> got = Colour(r, 1, x, y);
        // The nearest colour in use: the same red and blue, green 0.
        if (drawn && c.status != 0 && got[1] == 0) {
          want[1] = 0;
          ++nearest;
        }
        ASSERT_EQ(got, want) << x << "," << y;
      }
    EXPECT_EQ(nearest > 0, c.status != 0);
  }
}

TEST(GifRead, LoopCountBecomesAPageProperty) {
  GifBuilder g;
  g.Header(1, 1, 0x80).Table(2);
  const char* id = "NETSCAPE2.0";
  g.Raw({0x21, 0xFF, 11}).Raw(std::vector<uint8_t>(id, id + 11)).Raw({3, 1, 7, 1, 0});
  g.LiteralImage(0, 0, 1, 1, {1}).LiteralImage(0, 0, 1, 1, {0});
  Read r;
  ReadGif(g.Trailer().b, &r);
  ASSERT_EQ(r.pageCount, 2u);
  EXPECT_EQ(r.Int(0, PROP_LOOP), 263u);
  EXPECT_EQ(r.Int(1, PROP_LOOP), 263u);
  Read none;
  ReadGif(GifBuilder().Header(1, 1, 0x80).Table(2).LiteralImage(0, 0, 1, 1, {1}).Trailer().b,
          &none);
  EXPECT_EQ(none.Int(0, PROP_LOOP), 0xFFFFFFFFu);
}
