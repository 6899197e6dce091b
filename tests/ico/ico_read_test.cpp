// The ICO reader through the plug-in's slots: pages per directory entry,
// every bit depth, the mask, and files that lie about their sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "ico_util.h"

using namespace icotest;
using rstest::TestPage;

namespace {

uint32_t Prop(const TestPage& p, uint32_t id) {
  return GetIntProperty(const_cast<PropertyList*>(&p.props), id, 0xDEAD);
}

// Checks every pixel of a decoded page against the image it was built from.
void ExpectPixels(const Image& im, TestPage& p, const std::string& what) {
  ASSERT_EQ(p.fb.Width(), uint32_t(im.width)) << what;
  ASSERT_EQ(p.fb.Height(), uint32_t(im.height)) << what;
  size_t bad = 0;
  for (int32_t y = 0; y < im.height; ++y)
    for (int32_t x = 0; x < im.width; ++x) {
      auto want = Expected(im, x, y);
      const uint8_t* got = p.fb.Row(uint32_t(y)) + 4 * x;
      if (std::memcmp(got, want.data(), 4) != 0 && bad++ == 0)
        ADD_FAILURE() << what << ": pixel " << x << "," << y << " got " << int(got[0]) << " "
                      << int(got[1]) << " " << int(got[2]) << " " << int(got[3]) << " want "
                      << int(want[0]) << " " << int(want[1]) << " " << int(want[2]) << " "
                      << int(want[3]);
    }
  EXPECT_EQ(bad, 0u) << what;
}

TEST(IcoRead, EveryDepthDecodesWithItsMask) {
  struct Case {
    uint16_t bits;
    uint32_t itype, alpha;
  };
  const Case cases[] = {{1, 2, 0}, {4, 5, 0}, {8, 9, 0}, {16, 20, 0}, {24, 16, 0}, {32, 21, 8}};
  for (const Case& c : cases) {
    // Odd widths leave padding in both the colour and the mask rows.
    for (int32_t width : {1, 13, 33}) {
      Image im = MakeImage(c.bits, width, 7, c.bits + width);
      Reader r(BuildIco({im}));
      ASSERT_EQ(r.Open(), 0u);
      ASSERT_EQ(r.pages, 1u);
      TestPage p;
      rstest::RecordingProgress progress;
      std::string what = std::to_string(c.bits) + " bits, width " + std::to_string(width);
      ASSERT_EQ(r.Read(0, &p, &progress), 0u) << what;
      EXPECT_EQ(p.info.layout, uint32_t(LAYOUT_BGRA32));
      EXPECT_EQ(p.info.header.biBitCount, 32);
      EXPECT_EQ(p.info.header.biClrUsed, 0u);
      EXPECT_EQ(Prop(p, PROP_FMT), uint32_t(FMTID_ICO));
      EXPECT_EQ(Prop(p, PROP_ITYP), c.itype) << what;
      EXPECT_EQ(Prop(p, PROP_BPP), c.bits) << what;
      EXPECT_EQ(Prop(p, PROP_ALFA), c.alpha) << what;
      ASSERT_EQ(p.props.count, 4u);
      ExpectPixels(im, p, what);
      EXPECT_EQ(p.ops.count, 0u);
      // One tick per colour row and one per mask row.
      EXPECT_EQ(progress.total, 14u);
      EXPECT_EQ(progress.ticks, 14u);
      EXPECT_EQ(progress.finishes, 1u);
    }
  }
}

TEST(IcoRead, EntriesArePagesInAnyOrder) {
  std::vector<Image> images = {MakeImage(4, 16, 16, 1), MakeImage(8, 32, 32, 2),
                               MakeImage(32, 48, 48, 3)};
  Reader r(BuildIco(images));
  ASSERT_EQ(r.Open(), 0u);
  ASSERT_EQ(r.pages, 3u);
  const uint32_t itype[] = {5, 9, 21}, alpha[] = {0, 0, 8};
  for (uint32_t page : {2u, 0u, 1u, 2u}) {
    TestPage p;
    ASSERT_EQ(r.Read(page, &p), 0u);
    EXPECT_EQ(p.info.layout, uint32_t(LAYOUT_BGRA32));
    EXPECT_EQ(Prop(p, PROP_ITYP), itype[page]);
    EXPECT_EQ(Prop(p, PROP_ALFA), alpha[page]);
    ExpectPixels(images[page], p, "page " + std::to_string(page));
  }
  TestPage p;
  EXPECT_EQ(r.Info(3, &p), uint32_t(FMT_E_BADPAGE));
  EXPECT_EQ(r.f.t.ReadPage(r.ctx, 3, &r.stream, &p.info, &p.ops, nullptr), uint32_t(FMT_E_BADPAGE));
}

// A 32x32 1-bit icon by hand: 4-byte colour rows, the mask 128 bytes after
// the colour bitmap, and its first row belonging to the bottom of the page.
TEST(IcoRead, FirstMaskRowIsTheBottomRow) {
  Bytes f;
  Put16(&f, 0);
  Put16(&f, 1);
  Put16(&f, 1);
  const uint8_t entry[] = {32, 32, 2, 0, 1, 0, 1, 0};
  f.insert(f.end(), entry, entry + 8);
  Put32(&f, 40 + 8 + 128 + 128);
  Put32(&f, 22);
  Put32(&f, 40);
  Put32(&f, 32);
  Put32(&f, 64);
  Put16(&f, 1);
  Put16(&f, 1);
  for (int i = 0; i < 6; ++i) Put32(&f, 0);
  Put32(&f, 0x00000000);  // index 0: black
  Put32(&f, 0x00FFFFFF);  // index 1: white
  for (int row = 0; row < 32; ++row)
    Put32(&f, row == 0 ? 0x000000FF : 0);  // bottom row: x 0..7 set
  for (int row = 0; row < 32; ++row) Put32(&f, row == 0 ? 0x80 : 0);
  Reader r(f);
  ASSERT_EQ(r.Open(), 0u);
  TestPage p;
  ASSERT_EQ(r.Read(0, &p), 0u);
  const uint8_t* bottom = p.fb.Row(31);
  EXPECT_EQ(bottom[0], 0xFF);  // white, index 1
  EXPECT_EQ(bottom[3], 0);     // masked
  EXPECT_EQ(bottom[4 + 3], 255);
  EXPECT_EQ(bottom[8 * 4], 0);  // x 8 is index 0
  for (uint32_t y = 0; y < 31; ++y) EXPECT_EQ(p.fb.Row(y)[3], 255) << y;
}

TEST(IcoRead, PaletteSizeFollowsTheColourCountByte) {
  for (uint8_t count : {0, 5}) {
    Image im = MakeImage(4, 9, 5, 11, count);
    EXPECT_EQ(im.palette.size(), count ? 5u : 16u);
    Reader r(BuildIco({im}));
    ASSERT_EQ(r.Open(), 0u);
    TestPage p;
    ASSERT_EQ(r.Read(0, &p), 0u);
    ExpectPixels(im, p, "colour count " + std::to_string(count));
  }
}

TEST(IcoRead, OffsetsCountFromWhereTheIconStarts) {
  Image a = MakeImage(8, 10, 6, 4), b = MakeImage(24, 5, 3, 5);
  Bytes icon = BuildIco({a, b});
  Bytes file = icon;
  file.insert(file.begin(), 1000, uint8_t(0xAB));
  Reader r(file, 1000);
  ASSERT_EQ(r.Open(), 0u);
  ASSERT_EQ(r.pages, 2u);
  TestPage pa, pb;
  ASSERT_EQ(r.Read(1, &pb), 0u);
  ASSERT_EQ(r.Read(0, &pa), 0u);
  ExpectPixels(a, pa, "first");
  ExpectPixels(b, pb, "second");
}

TEST(IcoRead, HeadersThatAreNotIcons) {
  Bytes good = BuildIco({MakeImage(1, 8, 8, 1)});
  auto patched = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case refused[] = {{"cursor type", patched(2, 2)},
                          {"reserved field", patched(0, 1)},
                          {"planes high byte", patched(11, 1)},
                          {"shorter than 24 bytes", Bytes(good.begin(), good.begin() + 23)},
                          {"empty", {}}};
  for (const Case& c : refused) {
    rstest::Format f = rstest::GetFormat(kIcoIndex);
    DSizedMemoryBlock s;
    s.Assign(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(f.t.Detect(&s), uint32_t(DETECT_NOMATCH)) << c.name;
    Reader r(c.bytes);
    EXPECT_EQ(r.Open(), 0x82650002u) << c.name;
    EXPECT_EQ(r.pages, 0u);
    TestPage p;
    EXPECT_EQ(r.f.t.ReadPage(r.ctx, 0, &r.stream, &p.info, &p.ops, nullptr),
              uint32_t(FMT_E_BADFORMAT));
  }
  {
    DSizedMemoryBlock s;
    s.Assign(good.data(), good.size());
    EXPECT_EQ(rstest::GetFormat(kIcoIndex).t.Detect(&s), uint32_t(DETECT_MATCH));
  }
  // No entries: opens with no pages.
  Bytes empty = {0, 0, 1, 0, 0, 0};
  empty.resize(40, 0);
  Reader r(empty);
  EXPECT_EQ(r.Open(), 0u);
  EXPECT_EQ(r.pages, 0u);
  TestPage p;
  EXPECT_EQ(r.Info(0, &p), uint32_t(FMT_E_BADPAGE));
}

// A text file that opens with a comment of the expected shape is accepted
// as one page that cannot be described or read.
TEST(IcoRead, CommentHeadedFileHasNoReadablePage) {
  std::string text = "/* an icon as text";
  text.resize(73, ' ');
  text += "\n */\nstatic char data[] = {0};\n";
  Bytes bytes(text.begin(), text.end());
  DSizedMemoryBlock s;
  s.Assign(bytes.data(), bytes.size());
  EXPECT_EQ(rstest::GetFormat(kIcoIndex).t.Detect(&s), uint32_t(DETECT_MATCH));
  Reader r(bytes);
  ASSERT_EQ(r.Open(), 0u);
  EXPECT_EQ(r.pages, 1u);
  TestPage p;
  EXPECT_EQ(r.Info(0, &p), uint32_t(FMT_E_CORRUPT));
  EXPECT_EQ(r.f.t.ReadPage(r.ctx, 0, &r.stream, &p.info, &p.ops, nullptr),
            uint32_t(FMT_E_BADFORMAT));
  bytes[73 + 2] = 'x';
  Reader bad(bytes);
  EXPECT_EQ(bad.Open(), uint32_t(FMT_E_BADFORMAT));
}

// Files whose directory or bitmap headers point or size beyond the data:
// clear statuses, bounded work, nothing written outside the page.
TEST(IcoRead, HostileDirectoriesAndHeaders) {
  const Image im = MakeImage(8, 16, 16, 9);
  const Bytes good = BuildIco({im});
  const size_t bmp = 22;  // bitmap header of the only entry
  auto with32 = [&](size_t at, uint32_t v) {
    Bytes b = good;
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
    return b;
  };
  auto with8 = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // The directory announces more entries than the file holds.
  {
    Bytes b = good;
    b[4] = 0xFF;
    b[5] = 0xFF;
    b.resize(200);
    Reader r(b);
    EXPECT_EQ(r.Open(), uint32_t(IO_E_ENDOFDATA));
    EXPECT_EQ(r.pages, 0u);
    TestPage p;
    EXPECT_EQ(r.Info(0, &p), uint32_t(FMT_E_BADPAGE));
  }
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t status;  // of GetPageInfo when it fails, else of ReadPage
  };
  // Sizes that ask for more data than the file holds decode what is there
  // and say the page is cut.
  const uint32_t cut = FMT_W_TRUNCATED;
  const Case cases[] = {
      // A memory stream seeks past its end; the header read then finds no data.
      {"image offset past the end", with32(18, 0x7FFFFFF0), IO_E_ENDOFDATA},
      {"image offset at the last bytes", with32(18, uint32_t(good.size() - 10)), IO_E_ENDOFDATA},
      {"image offset at 4 GB - 1", with32(18, 0xFFFFFFFF), IO_E_ENDOFDATA},
      {"palette cut short", Bytes(good.begin(), good.begin() + bmp + 40 + 100), FMT_E_CORRUPT},
      {"width 2^31-1", with32(bmp + 4, 0x7FFFFFFF), cut},
      {"width negative", with32(bmp + 4, 0x80000000), 0},
      {"height 2^31-1", with32(bmp + 8, 0x7FFFFFFF), cut},
      {"height negative", with32(bmp + 8, 0xFFFFFFE0), 0},
      // The mask is looked for half a colour row further on.
      {"height odd", with32(bmp + 8, 33), cut},
      {"header larger than the entry", with32(bmp + 4, 200), cut},
      {"header smaller than the entry", with32(bmp + 4, 3), 0},
      {"entry wider than the header", with8(6, 0), 0},
      {"bit count 0", with8(bmp + 14, 0), 0},
      {"bit count 7", with8(bmp + 14, 7), 0},
      // Not decoded; the mask behind 65535-bit pixels is not in the file.
      {"bit count 65535", with32(bmp + 12, 0xFFFF0001), cut},
      {"bit count 32 on 8-bit data", with8(bmp + 14, 32), 0},
  };
  for (const Case& c : cases) {
    Reader r(c.bytes);
    ASSERT_EQ(r.Open(), 0u) << c.name;
    TestPage p;
    uint32_t s = r.Read(0, &p);
    EXPECT_EQ(s, c.status) << c.name;
    if (!StatusFailed(c.status)) {
      EXPECT_EQ(p.info.layout, uint32_t(LAYOUT_BGRA32)) << c.name;
    }
  }
}

// A PNG stream stored in place of a bitmap: decoded when it is a whole PNG
// image of the entry's size, refused as corrupt otherwise.
TEST(IcoRead, PngEntries) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick (convert) not installed";
  const std::string png = rstest::TempDir() + "/entry.png";
  ASSERT_EQ(rstest::Run("convert -size 5x3 xc:'rgba(10,20,30,0.5)' -define png:color-type=6 "
                        "PNG32:'" +
                        png + "' 2>/dev/null"),
            0);
  const Bytes image = rstest::ReadFile(png);
  ASSERT_GT(image.size(), 8u);
  auto icon = [&](uint8_t w, uint8_t h, const Bytes& data) {
    Bytes b = {0, 0, 1, 0, 1, 0, w, h, 0, 0, 1, 0, 32, 0};
    Put32(&b, uint32_t(data.size()));
    Put32(&b, 22);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  {
    Reader r(icon(5, 3, image));
    ASSERT_EQ(r.Open(), 0u);
    TestPage p;
    rstest::RecordingProgress progress;
    ASSERT_EQ(r.Read(0, &p, &progress), 0u);
    EXPECT_EQ(Prop(p, PROP_ITYP), 21u);
    EXPECT_EQ(Prop(p, PROP_ALFA), 8u);
    EXPECT_EQ(progress.ticks, 3u);
    const uint8_t* px = p.fb.Row(2) + 4 * 4;
    EXPECT_EQ(px[0], 30);
    EXPECT_EQ(px[1], 20);
    EXPECT_EQ(px[2], 10);
    EXPECT_NEAR(px[3], 128, 1);
    ExpectCutsKeepTheirPixels(icon(5, 3, image));
    rstest::SweepAllocationFailures(int(kIcoIndex), icon(5, 3, image));
  }
  ASSERT_GT(image.size(), 60u);
  Bytes cut(image.begin(), image.begin() + 50);
  const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes garbage(sig, sig + 8);
  garbage.resize(64, 0x41);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case bad[] = {{"size differs from the entry", icon(6, 3, image)},
                      {"cut after the signature", icon(5, 3, cut)},
                      {"not PNG after the signature", icon(5, 3, garbage)}};
  for (const Case& c : bad) {
    Reader r(c.bytes);
    ASSERT_EQ(r.Open(), 0u);
    TestPage p;
    EXPECT_EQ(r.Info(0, &p), uint32_t(FMT_E_CORRUPT)) << c.name;
  }
}

// PNG entries of every layout the PNG reader delivers, whole and with their
// image data cut, come out as the PNG reader's own page converted to
// blue-green-red-alpha: palette colours and grey levels spread, alpha 255
// where the image has none, red and blue as the reader's operations say.
// Rows the image data does not reach are those of a blank image, whatever
// the page held before; the page is filled with a pattern first to show it.
TEST(IcoRead, PngEntriesOfEveryLayoutMatchThePngReader) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick (convert) not installed";
  const uint32_t w = 37, h = 9;
  const std::string png = rstest::TempDir() + "/layouts.png";
  struct Case {
    const char* name;
    const char* options;  // ImageMagick's, for the PNG written
  };
  const Case cases[] = {
      {"grey 1",
       "-colorspace gray -threshold 50% -define png:bit-depth=1 -define png:color-type=0"},
      {"grey 4", "-colorspace gray -define png:bit-depth=4 -define png:color-type=0"},
      {"grey 8", "-colorspace gray -define png:bit-depth=8 -define png:color-type=0"},
      {"grey 16", "-colorspace gray -depth 16 -define png:color-type=0"},
      {"grey+alpha 8", "-colorspace gray -define png:bit-depth=8 -define png:color-type=4"},
      {"rgb 8", "-alpha off -define png:bit-depth=8 -define png:color-type=2"},
      {"rgb 16", "-alpha off -depth 16 -define png:color-type=2"},
      {"rgba 8", "-define png:bit-depth=8 -define png:color-type=6"},
      {"rgba 16", "-depth 16 -define png:color-type=6"},
      {"palette 8", "-alpha off -colors 200 -define png:color-type=3"},
      {"palette 2", "-alpha off -colors 3 -define png:bit-depth=2 -define png:color-type=3"},
      {"palette with alpha", "-colors 60 -define png:color-type=3"},
      {"rgba interlaced", "-interlace PNG -define png:color-type=6"},
  };
  auto icon = [&](const Bytes& data) {
    Bytes b = {0, 0, 1, 0, 1, 0, uint8_t(w), uint8_t(h), 0, 0, 1, 0, 32, 0};
    Put32(&b, uint32_t(data.size()));
    Put32(&b, 22);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(rstest::Run("convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                          " gradient:'rgba(250,10,40,0.9)-rgba(5,200,120,0.2)' -swirl 90 " +
                          c.options + " '" + png + "' 2>/dev/null"),
              0);
    const Bytes whole = rstest::ReadFile(png);
    // The stream whole, then cut inside its image data (CRC and IEND kept
    // out: the file ends there).
    size_t idat = 0;
    for (size_t i = 8; i + 8 <= whole.size(); ++i)
      if (std::memcmp(whole.data() + i + 4, "IDAT", 4) == 0) {
        idat = i;
        break;
      }
    ASSERT_GT(idat, 0u);
    for (const size_t keep : {whole.size(), idat + 8 + 40}) {
      SCOPED_TRACE(keep);
      const Bytes bytes(whole.begin(), whole.begin() + keep);
      rstest::ReadResult ref;
      rstest::ReadAll(0, bytes, &ref);  // the PNG format
      ASSERT_EQ(ref.pages.size(), 1u);
      rstest::TestPage& rp = *ref.pages[0];
      bool swap = false;
      for (uint64_t i = 0; i < rp.ops.count; ++i)
        if (rp.ops.items[i].code == IMGOP_SWAPRB) swap = !swap;

      Reader r(icon(bytes));
      ASSERT_EQ(r.Open(), 0u);
      TestPage p;
      ASSERT_EQ(r.Info(0, &p), 0u);
      ASSERT_TRUE(p.Allocate());
      for (uint32_t y = 0; y < h; ++y) std::memset(p.fb.Row(y), 0xA5, p.fb.Stride());
      const uint32_t s = r.f.t.ReadPage(r.ctx, 0, &r.stream, &p.info, &p.ops, nullptr);
      EXPECT_EQ(s, ref.readStatus[0]);
      if (StatusFailed(s)) continue;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          const uint8_t* in = rp.fb.Row(y);
          uint8_t e[4];
          const PaletteEntry* pal = rp.info.palette;
          switch (rp.info.layout) {
            case LAYOUT_MONO1: {
              const PaletteEntry& q = pal[(in[x >> 3] >> (7 - (x & 7))) & 1];
              e[0] = q.blue, e[1] = q.green, e[2] = q.red, e[3] = 255;
              break;
            }
            case LAYOUT_INDEXED8:
              e[0] = pal[in[x]].blue, e[1] = pal[in[x]].green, e[2] = pal[in[x]].red, e[3] = 255;
              break;
            case LAYOUT_GRAY8:
              e[0] = e[1] = e[2] = in[x], e[3] = 255;
              break;
            case LAYOUT_GRAYALPHA16:
              e[0] = e[1] = e[2] = in[2 * x], e[3] = in[2 * x + 1];
              break;
            case LAYOUT_BGR24:
              std::memcpy(e, in + 3 * x, 3), e[3] = 255;
              break;
            default:
              std::memcpy(e, in + 4 * x, 4);
              break;
          }
          if (swap) std::swap(e[0], e[2]);
          ASSERT_EQ(0, std::memcmp(p.fb.Row(y) + 4 * x, e, 4))
              << "pixel " << x << "," << y << " of layout " << rp.info.layout;
        }
      }
    }
  }
}

// An entry whose size bytes are 0 is 256 pixels in that direction.
TEST(IcoRead, ZeroSizeByteMeans256) {
  Image im = MakeImage(32, 256, 2, 3);
  Bytes b = BuildIco({im});
  ASSERT_EQ(b[6], 0);
  Reader r(b);
  ASSERT_EQ(r.Open(), 0u);
  TestPage p;
  ASSERT_EQ(r.Info(0, &p), 0u);
  EXPECT_EQ(p.info.header.biWidth, 256);
  EXPECT_EQ(p.info.header.biHeight, 2);
}

TEST(IcoRead, SlotsAndContexts) {
  rstest::Format f = rstest::GetFormat(kIcoIndex);
  EXPECT_NE(f.t.Detect, nullptr);
  EXPECT_NE(f.t.ReadPage, nullptr);
  EXPECT_EQ(f.t.ReadPages, nullptr);
  EXPECT_EQ(f.t.PrepareWrite, nullptr);
  EXPECT_EQ(f.t.WritePage, nullptr);
  EXPECT_EQ(f.t.InsertPages, nullptr);
  EXPECT_EQ(f.t.DeletePages, nullptr);
  EXPECT_EQ(f.t.MovePages, nullptr);
  rstest::ExpectSlotsRefuseBadContexts(kIcoIndex);
  DSizedMemoryBlock s;
  PageInfo info{};
  // Before OpenRead there is nothing to describe or read.
  {
    rstest::Context ctx(f, 7);
    EXPECT_EQ(f.t.GetPageInfo(ctx.get(), 0, &s, &info), uint32_t(FMT_E_BADPAGE));
    EXPECT_EQ(f.t.ReadPage(ctx.get(), 0, &s, &info, nullptr, nullptr), uint32_t(FMT_E_BADFORMAT));
  }
  // One table for both kinds of parameter list.
  for (int32_t which : {0, 1}) {
    FormatParameterList list{};
    ASSERT_EQ(f.d.fillParameters(&list, 0, which), 0u);
    ASSERT_EQ(list.count, 3u);
    EXPECT_EQ(list.entries[0].id, uint32_t(PROP_ITYP));
    EXPECT_EQ(list.entries[0].count, 7u);
    EXPECT_EQ(list.entries[1].id, uint32_t(PROP_BPP));
    EXPECT_EQ(list.entries[1].kind, uint32_t(PT_INT));
    EXPECT_EQ(list.entries[2].id, uint32_t(PROP_ALFA));
    const void* defaultItem = list.entries[2].defaultItem;  // packed record: copy first
    EXPECT_EQ(defaultItem, nullptr);
  }
}

// Opens and reads the first page once with each of the reader's
// allocations failing in turn: a read that reports success must give the
// whole page, its mask applied; one that cannot have its memory says so.
void ExpectAllocationFailuresReported(const Bytes& bytes) {
  Reader all(bytes);
  ASSERT_EQ(all.Open(), 0u);
  TestPage whole;
  ASSERT_EQ(all.Read(0, &whole), 0u);
  const Bytes want = rstest::RgbaOf(whole);
  for (uint64_t nth = 1; nth < 10000; ++nth) {
    Reader r(bytes);
    TestPage p;
    const uint64_t before = MKAllocCount();
    MKSetAllocFailure(nth, 0);
    uint32_t s = r.Open();
    if (!StatusFailed(s)) s = r.Read(0, &p);
    MKSetAllocFailure(0, 0);
    if (MKAllocCount() - before < nth) break;  // the failure was never reached
    if (s == 0) {
      EXPECT_EQ(rstest::RgbaOf(p), want) << "success with allocation " << nth << " failing";
    }
  }
}

TEST(IcoRead, TruncationsAndAllocationFailures) {
  Bytes b = BuildIco({MakeImage(4, 16, 16, 1), MakeImage(1, 9, 9, 2), MakeImage(32, 8, 8, 3)});
  ExpectCutsKeepTheirPixels(b);
  rstest::SweepAllocationFailures(int(kIcoIndex), b);
  // Depths without alpha take their transparency from the mask alone, and
  // the mask rows need a buffer of their own.
  for (uint16_t bits : {1, 4, 8, 24, 32})
    ExpectAllocationFailuresReported(BuildIco({MakeImage(bits, 13, 7, bits)}));
  // A cut inside the colour bitmap keeps the rows read, bottom first, and
  // says the page is cut; a cut inside the mask keeps every colour row, and
  // the alpha of the rows whose mask was read in full.
  Image im = MakeImage(24, 6, 6, 8);
  Bytes whole = BuildIco({im});
  const size_t stride = 20, colourAt = 22 + 40;
  const size_t maskAt = colourAt + 6 * stride, maskStride = 4;
  struct Cut {
    const char* name;
    size_t at;
    int32_t colourFrom;  // rows from here on have their colours
    int32_t alphaFrom;   // rows from here on have their alpha
    bool maskReached;    // false: alpha is 255 where it is known
  };
  const Cut cuts[] = {
      {"inside the colour bitmap", colourAt + 2 * stride + 5, 4, 4, false},
      {"inside the mask", maskAt + 2 * maskStride + 1, 0, 4, true},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    Bytes cut(whole.begin(), whole.begin() + c.at);
    Reader r(cut);
    ASSERT_EQ(r.Open(), 0u);
    TestPage p;
    ASSERT_EQ(r.Read(0, &p), uint32_t(FMT_W_TRUNCATED));
    for (int32_t y = c.colourFrom; y < 6; ++y)
      for (int32_t x = 0; x < 6; ++x) {
        auto want = Expected(im, x, y);
        if (!c.maskReached) want[3] = 255;
        EXPECT_EQ(std::memcmp(p.fb.Row(uint32_t(y)) + 4 * x, want.data(), y >= c.alphaFrom ? 4 : 3),
                  0)
            << x << "," << y;
      }
    // The row below the first one read is not decoded: left as the host
    // gave it.
    if (c.colourFrom > 0) {
      EXPECT_EQ(p.fb.Row(uint32_t(c.colourFrom - 1))[3], 0);
    }
  }
}

}  // namespace

namespace {

// Read errors at every point of a file: each slot answers with a status,
// and a page whose pixels meet the error is still delivered.
TEST(IcoRead, ReadErrorsAtEveryOffset) {
  Bytes b = BuildIco({MakeImage(8, 5, 4, 1), MakeImage(32, 3, 3, 2)});
  rstest::Format f = rstest::GetFormat(kIcoIndex);
  for (uint64_t limit = 0; limit <= b.size(); ++limit) {
    DSizedMemoryBlock inner;
    ASSERT_EQ(inner.Assign(b.data(), b.size()), 0u);
    DFaultStream s(&inner, DFaultStream::kFailReads, limit);
    rstest::Context context(f);
    void* ctx = context.get();
    uint32_t pages = 0;
    uint32_t open = f.t.OpenRead(ctx, &s, &pages);
    if (StatusFailed(open)) {
      EXPECT_EQ(pages, 0u) << limit;
    }
    for (uint32_t i = 0; i < pages; ++i) {
      TestPage p;
      uint32_t info = f.t.GetPageInfo(ctx, i, &s, &p.info);
      if (StatusFailed(info) || !p.Allocate()) continue;
      // The bitmap header and palette are read again: their failure is
      // reported, as is one inside the pixels or the mask (with the rows
      // read before it delivered).
      uint32_t read = f.t.ReadPage(ctx, i, &s, &p.info, &p.ops, nullptr);
      EXPECT_TRUE(read == 0 || read == IO_E_READ || read == FMT_E_CORRUPT) << limit;
    }
  }
}

// A stop request ends the colour rows early; the page is still delivered.
TEST(IcoRead, StopRequestEndsTheColourRows) {
  rstest::RecordingProgress stop;
  stop.stopAfter = 1;
  Image im = MakeImage(24, 4, 4, 6);
  Reader r(BuildIco({im}));
  ASSERT_EQ(r.Open(), 0u);
  TestPage p;
  EXPECT_EQ(r.Read(0, &p, &stop), 0u);
  auto bottom = Expected(im, 0, 3);
  EXPECT_EQ(std::memcmp(p.fb.Row(3), bottom.data(), 4), 0);  // the first row stored
  EXPECT_EQ(p.fb.Row(2)[3], 0);                              // the rest not decoded
}

}  // namespace
