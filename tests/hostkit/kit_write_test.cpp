// Writing through the kit: pages in every writable format read back as they
// went in (lossy formats close), save parameters by value and by label,
// refused parameters and pages, and files of several pages.
#include <gtest/gtest.h>

#include <cstdint>

#include "kit_util.h"
#include "plugin.h"

namespace kittest {
namespace {

using rskit::PixelFormat;

// A name with the format's first extension, for detection ties (TGA).
std::string NameFor(const rskit::Kit& kit, const std::string& format) {
  const rskit::FormatEntry* f = kit.Find(format);
  return "written." + (f && !f->extensions.empty() ? f->extensions[0] : std::string("bin"));
}

// The pages of bytes in RGBA, or an empty list with a failure.
std::vector<rskit::Image> ReadBack(const rskit::Kit& kit, const Bytes& bytes,
                                   const std::string& format) {
  rskit::Reader reader;
  rskit::Error error;
  std::vector<rskit::Image> pages;
  if (!reader.OpenMemory(kit, bytes.data(), bytes.size(), &error, {}, NameFor(kit, format)) ||
      !reader.DecodeAll(PixelFormat::kRgba8, &pages, &error)) {
    ADD_FAILURE() << "reading back: " << error.Text();
    return {};
  }
  EXPECT_EQ(reader.FormatId(), format);
  return pages;
}

enum class Expect {
  kSame,       // the pixels that went in
  kOverWhite,  // the pixels over white: the format keeps no alpha
  kClose,      // colour at least minPsnr close, alpha exact
};

struct WriteCase {
  const char* name;
  const char* format;
  Kind kind;
  std::vector<rskit::Parameter> params;
  Expect expect;
  double minPsnr;
  std::string magic;  // the file's first bytes, when they tell the variant
};

TEST(KitWrite, EachWritableFormatReadsBack) {
  KIT_OR_FAIL(kit);
  const WriteCase cases[] = {
      {"PNG", "PNG", Kind::kColourAlpha, {}, Expect::kSame, 0, "\x89PNG"},
      {"PNG grey", "PNG", Kind::kGrey, {"ITYP=Gray (8bpp)"}, Expect::kSame, 0, ""},
      {"PNG interlaced",
       "PNG",
       Kind::kColourAlpha,
       {"INRL=Yes", "CLEV=9", "FILT=Paeth"},
       Expect::kSame,
       0,
       ""},
      {"GIF", "GIF", Kind::kFewColours, {}, Expect::kSame, 0, "GIF8"},
      {"PBM", "PBM", Kind::kBilevel, {}, Expect::kSame, 0, "P4"},
      {"PBM plain", "PBM", Kind::kBilevel, {"COMP=ASCII"}, Expect::kSame, 0, "P1"},
      {"PGM", "PGM", Kind::kGrey, {}, Expect::kSame, 0, "P5"},
      {"PGM plain", "PGM", Kind::kGrey, {"COMP=0"}, Expect::kSame, 0, "P2"},
      {"PPM", "PPM", Kind::kColour, {}, Expect::kSame, 0, "P6"},
      {"PPM plain", "PPM", Kind::kColour, {"COMP=ASCII"}, Expect::kSame, 0, "P3"},
      {"PPM of a page with alpha", "PPM", Kind::kColourAlpha, {}, Expect::kOverWhite, 0, ""},
      {"WBMP", "WBMP", Kind::kBilevel, {}, Expect::kSame, 0, ""},
      {"PCX", "PCX", Kind::kColour, {}, Expect::kSame, 0, "\x0A"},
      {"PCX 8-bit", "PCX", Kind::kFewColours, {"ITYP=9"}, Expect::kSame, 0, ""},
      {"DCX", "DCX", Kind::kColour, {}, Expect::kSame, 0, ""},
      {"TGA", "TGA", Kind::kColourAlpha, {}, Expect::kSame, 0, ""},
      {"TGA run-length", "TGA", Kind::kColourAlpha, {"COMP=Run-Length"}, Expect::kSame, 0, ""},
      {"TGA grey", "TGA", Kind::kGrey, {"ITYP=Grayscale"}, Expect::kSame, 0, ""},
      {"JPEG 2000", "JP2K", Kind::kColour, {"JQLT=100"}, Expect::kSame, 0, ""},
      {"JPEG 2000 codestream",
       "JP2K",
       Kind::kGrey,
       {"J2ST=1", "ITYP=10", "JQLT=80"},
       Expect::kClose,
       30,
       "\xFF\x4F"},
      {"JPEG", "JPEG", Kind::kColour, {"JQLT=90"}, Expect::kClose, 30, "\xFF\xD8"},
      {"JNG", "JNG", Kind::kColourAlpha, {"JQLT=90"}, Expect::kClose, 30, "\x8BJNG"},
  };
  const std::string dir = rstest::TempDir();
  int n = 0;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture source = MakePicture(c.kind);
    rskit::Error error;
    Bytes bytes;
    ASSERT_TRUE(rskit::WriteMemory(*kit, c.format, {ToImage(source)}, &bytes, &error, c.params))
        << error.Text();
    ASSERT_GE(bytes.size(), c.magic.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + long(c.magic.size())), c.magic);
    std::vector<rskit::Image> pages = ReadBack(*kit, bytes, c.format);
    ASSERT_EQ(pages.size(), 1u);
    const Picture got = FromImage(pages[0]);
    switch (c.expect) {
      case Expect::kSame:
        EXPECT_EQ(Difference(source, got), "");
        break;
      case Expect::kOverWhite:
        EXPECT_EQ(Difference(OverWhite(source), got), "");
        break;
      case Expect::kClose:
        ASSERT_EQ(got.width, source.width);
        ASSERT_EQ(got.height, source.height);
        EXPECT_GE(ColourPsnr(source, got), c.minPsnr);
        EXPECT_EQ(Alpha(got), Alpha(source));
        break;
    }
    // WriteFile makes the same bytes, and the file reads by its path.
    const std::string path = dir + "/" + std::to_string(n++) + "-" + NameFor(*kit, c.format);
    ASSERT_TRUE(rskit::WriteFile(*kit, c.format, {ToImage(source)}, path, &error, c.params))
        << error.Text();
    EXPECT_EQ(rstest::ReadFile(path), bytes);
    rskit::Reader reader;
    ASSERT_TRUE(reader.Open(*kit, path, &error)) << error.Text();
    rskit::Image image;
    ASSERT_TRUE(reader.Decode(0, PixelFormat::kRgba8, &image, &error)) << error.Text();
    EXPECT_EQ(image.pixels, pages[0].pixels);
  }
}

// A parameter's value given by number and by its item's label (in any case)
// writes the same file; another value writes a different one.
TEST(KitWrite, ParameterValuesByNumberAndByLabel) {
  KIT_OR_FAIL(kit);
  const struct {
    const char* format;
    Kind kind;
    std::vector<rskit::Parameter> byNumber, byLabel, other;
  } cases[] = {
      {"TGA", Kind::kColourAlpha, {"COMP=32773"}, {"COMP=run-length"}, {"COMP=No compression"}},
      {"PNG",
       Kind::kColourAlpha,
       {"ITYP=21", "FILT=4"},
       {"ITYP=True Color with Alpha (32bpp)", "FILT=Paeth"},
       {"ITYP=16"}},
      {"GIF", Kind::kFewColours, {"ITYP=9", "DITH=0"}, {"ITYP=8 Bpp", "DITH=No"}, {"ITYP=5"}},
      {"PGM", Kind::kGrey, {"COMP=0"}, {"COMP=ascii"}, {"COMP=Binary"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::vector<rskit::Image> pages = {ToImage(MakePicture(c.kind))};
    Bytes byNumber, byLabel, other;
    rskit::Error error;
    ASSERT_TRUE(rskit::WriteMemory(*kit, c.format, pages, &byNumber, &error, c.byNumber))
        << error.Text();
    ASSERT_TRUE(rskit::WriteMemory(*kit, c.format, pages, &byLabel, &error, c.byLabel))
        << error.Text();
    ASSERT_TRUE(rskit::WriteMemory(*kit, c.format, pages, &other, &error, c.other)) << error.Text();
    EXPECT_EQ(byNumber, byLabel);
    EXPECT_NE(byNumber, other);
  }
}

// Text and resolution parameters reach the file: read back, the page is
// described with them (text given in UTF-8, stored in Latin-1).
TEST(KitWrite, TextAndResolutionParameters) {
  KIT_OR_FAIL(kit);
  Bytes bytes;
  rskit::Error error;
  ASSERT_TRUE(
      rskit::WriteMemory(*kit, "PNG", {ToImage(MakePicture(Kind::kColour))}, &bytes, &error,
                         {"TX00=Kit title", "TX09=caf\xC3\xA9 = 1", "DPIX=200", "DPIY=300"}))
      << error.Text();
  rskit::Reader reader;
  ASSERT_TRUE(reader.OpenMemory(*kit, bytes.data(), bytes.size(), &error)) << error.Text();
  rskit::PageDescription d;
  ASSERT_TRUE(reader.Describe(0, &d, &error)) << error.Text();
  EXPECT_EQ(d.xdpi, 200u);
  EXPECT_EQ(d.ydpi, 300u);
  std::string title, comment;
  for (const rskit::Property& p : d.properties) {
    if (p.name == "TX00") title = p.text;
    if (p.name == "TX09") comment = p.text;
  }
  EXPECT_EQ(title, "Kit title");
  EXPECT_EQ(comment, "caf\xC3\xA9 = 1");
}

TEST(KitWrite, RefusedParametersNameThemselves) {
  KIT_OR_FAIL(kit);
  const struct {
    const char* format;
    rskit::Parameter param;
    const char* named;
  } cases[] = {
      {"TGA", "ZZZZ=1", "ZZZZ"},          // no such parameter
      {"TGA", "COMP=7", "COMP"},          // not one of its values
      {"TGA", "COMP=Fast", "COMP"},       // not one of its labels
      {"TGA", "COMP", "COMP"},            // no value
      {"PNG", "CLEV=11", "CLEV"},         // above its range
      {"PNG", "DPIX=many", "DPIX"},       // not a number
      {"PNG", "TOOLONG=1", "TOOLONG=1"},  // not a four-character id
  };
  const std::string path = rstest::TempDir() + "/kept.tga";
  const Bytes kept = {'k', 'e', 'p', 't'};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    const std::vector<rskit::Image> pages = {ToImage(MakePicture(Kind::kColour))};
    Bytes bytes;
    rskit::Error error;
    EXPECT_FALSE(rskit::WriteMemory(*kit, c.format, pages, &bytes, &error, {c.param}));
    EXPECT_TRUE(Contains(error.Text(), c.named)) << error.Text();
    // A file that was there stays as it was.
    ASSERT_TRUE(rstest::WriteFile(path, kept));
    error = {};
    EXPECT_FALSE(rskit::WriteFile(*kit, c.format, pages, path, &error, {c.param}));
    EXPECT_TRUE(Contains(error.Text(), c.named)) << error.Text();
    EXPECT_EQ(rstest::ReadFile(path), kept);
  }
}

TEST(KitWrite, RefusedFormatsAndPages) {
  KIT_OR_FAIL(kit);
  const rskit::Image good = ToImage(MakePicture(Kind::kColour));
  rskit::Image shortPixels = good;
  shortPixels.pixels.resize(good.pixels.size() - 1);
  rskit::Image narrowStride = good;
  narrowStride.stride = good.stride - 1;
  rskit::Image empty;
  // A stride whose product with the rows overflows: refused, never read.
  rskit::Image hugeStride;
  hugeStride.width = 1;
  hugeStride.height = 3;
  hugeStride.format = PixelFormat::kGray8;
  hugeStride.stride = SIZE_MAX / 2 + 1;
  hugeStride.pixels.assign(4, 0);
  const struct {
    const char* what;
    const char* format;
    std::vector<rskit::Image> pages;
    const char* says;
  } cases[] = {
      {"unknown format", "XYZ", {good}, "XYZ"},
      {"format without a writer", "ICO", {good}, "ICO"},
      {"no pages", "PNG", {}, "no pages"},
      {"pixels short of the size", "PNG", {good, shortPixels}, "page 1"},
      {"stride narrower than a row", "PNG", {narrowStride}, "stride"},
      {"no size", "PNG", {empty}, "0x0"},
      {"stride overflowing the rows", "PGM", {hugeStride}, "stride"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes;
    rskit::Error error;
    EXPECT_FALSE(rskit::WriteMemory(*kit, c.format, c.pages, &bytes, &error));
    EXPECT_TRUE(Contains(error.Text(), c.says)) << error.Text();
  }
  rskit::Error error;
  const std::string nowhere = rstest::TempDir() + "/no/such/dir/x.png";
  EXPECT_FALSE(rskit::WriteFile(*kit, "PNG", {good}, nowhere, &error));
  EXPECT_TRUE(Contains(error.Text(), nowhere)) << error.Text();
  // Every format the kit lists as writable writes, every other refuses.
  for (const rskit::FormatInfo& f : kit->Formats()) {
    Bytes bytes;
    EXPECT_EQ(rskit::WriteMemory(*kit, f.id, {good}, &bytes, &error), f.canWrite)
        << f.id << ": " << error.Text();
  }
}

// Multipage formats keep every page with its own size and kind; a format
// of one page keeps the first.
TEST(KitWrite, PagesOfAMultipageWrite) {
  KIT_OR_FAIL(kit);
  const struct {
    const char* format;
    std::vector<Picture> pages;
    size_t kept;
  } cases[] = {
      {"GIF",
       {MakePicture(Kind::kFewColours), MakePicture(Kind::kBilevel), MakePicture(Kind::kGrey)},
       3},
      {"DCX",
       {MakePicture(Kind::kColour), MakePicture(Kind::kGrey, 40, 30),
        MakePicture(Kind::kBilevel, 33, 21)},
       3},
      {"PNG", {MakePicture(Kind::kColourAlpha), MakePicture(Kind::kGrey, 40, 30)}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<rskit::Image> images;
    for (const Picture& p : c.pages) images.push_back(ToImage(p));
    Bytes bytes;
    rskit::Error error;
    ASSERT_TRUE(rskit::WriteMemory(*kit, c.format, images, &bytes, &error)) << error.Text();
    const std::vector<rskit::Image> back = ReadBack(*kit, bytes, c.format);
    ASSERT_EQ(back.size(), c.kept);
    for (size_t i = 0; i < c.kept; ++i)
      EXPECT_EQ(Difference(c.pages[i], FromImage(back[i])), "") << "page " << i;
  }
}

}  // namespace
}  // namespace kittest
