// Every format the plug-in reads, through the kit: a file made by a
// reference tool from a generated picture decodes to RGBA as the reference
// decoder decodes it, page for page. Each page is described with the size it
// decodes to and decodes again to the same pixels; the same bytes opened
// from memory give the same pages; the file cut in half is refused or read
// with a warning.
#include <gtest/gtest.h>

#include "../jbig/jbig2_fixtures.h"
#include "kit_util.h"
#include "plugin.h"

namespace kittest {
namespace {

struct ReferenceCase {
  const char* name;
  const char* format;  // the kit's id of the format that must read the file
  const char* file;    // made in the temporary directory
  const char* tools;   // needed to make and to decode the file
  // Shell command that makes {out} from the sources in {dir} (src.pam,
  // src.ppm, src.pgm, src.pbm); null for a file built by the test.
  const char* make;
  // Shell command that writes every page of {in} as raw netpbm images, one
  // after the other, to {ref}.
  const char* reference;
  uint32_t pages;
};

const ReferenceCase kCases[] = {
    {"PNG", "PNG", "a.png", "convert", "convert {dir}/src.pam png:{out}",
     "convert {in} -depth 8 pam:{ref}", 1},
    // A frame drawn over part of the first (a sub-rectangle with transparent
    // unchanged pixels), then a frame of its own colours: each page is the
    // composed picture.
    {"GIF", "GIF", "a.gif", "convert gifsicle",
     "convert -delay 10 {dir}/src.ppm -colors 128 \\( +clone -fill red -draw 'circle 40,25 50,30' "
     "\\) \\( {dir}/src.ppm -flip -colors 16 \\) -loop 0 gif:- | gifsicle -O2 > {out}",
     "convert {in} -coalesce -depth 8 pam:{ref}", 3},
    // Whole frames, each with its own colour table.
    {"GIF_local_palettes", "GIF", "local.gif", "convert",
     "convert -delay 10 {dir}/src.ppm -colors 100 \\( {dir}/src.ppm -flop -colors 64 \\) "
     "\\( {dir}/src.ppm -flip -colors 16 \\) -loop 0 gif:{out}",
     "convert {in} -coalesce -depth 8 pam:{ref}", 3},
    {"ICO", "ICO", "a.ico", "convert",
     "convert {dir}/src.pam -define icon:auto-resize=48,16 ico:{out}",
     "convert {in} -depth 8 pam:{ref}", 2},
    {"PBM", "PBM", "a.pbm", "convert pamtopam", "convert {dir}/src.pgm -threshold 50% pbm:{out}",
     "pamtopam < {in} > {ref}", 1},
    {"PGM", "PGM", "a.pgm", "convert pamtopam", "convert {dir}/src.ppm pgm:{out}",
     "pamtopam < {in} > {ref}", 1},
    {"PPM", "PPM", "a.ppm", "convert pamtopam",
     "convert {dir}/src.pam -background white -alpha remove ppm:{out}", "pamtopam < {in} > {ref}",
     1},
    {"PPM_plain", "PPM", "plain.ppm", "convert pamtopam",
     "convert {dir}/src.ppm -compress none ppm:{out}", "pamtopam < {in} > {ref}", 1},
    {"JBIG", "JBIG", "a.jbg", "pbmtojbg jbgtopbm", "pbmtojbg {dir}/src.pbm {out}",
     "jbgtopbm {in} {ref}", 1},
    {"JBIG2", "JBG2", "a.jb2", "jbig2dec", nullptr, "jbig2dec -t pbm -o {ref} {in}", 2},
    {"JPEG2000", "JP2K", "a.jp2", "opj_compress opj_decompress",
     "opj_compress -r 10 -i {dir}/src.ppm -o {out} >/dev/null 2>&1",
     "opj_decompress -i {in} -o {ref} >/dev/null 2>&1", 1},
    {"JPEG", "JPEG", "a.jpg", "cjpeg djpeg", "cjpeg -quality 80 -outfile {out} {dir}/src.ppm",
     "djpeg -pnm -outfile {ref} {in}", 1},
    {"WBMP", "WBMP", "a.wbmp", "pbmtowbmp wbmptopbm", "pbmtowbmp {dir}/src.pbm > {out}",
     "wbmptopbm {in} > {ref}", 1},
    {"JNG", "JNG", "a.jng", "convert", "convert {dir}/src.pam -quality 85 jng:{out}",
     "convert {in} -depth 8 pam:{ref}", 1},
    {"PCX", "PCX", "a.pcx", "ppmtopcx pcxtoppm", "ppmtopcx {dir}/src.ppm > {out} 2>/dev/null",
     "pcxtoppm {in} > {ref}", 1},
    // Pages of different sizes and kinds: colour, grey, bi-level.
    {"DCX", "DCX", "a.dcx", "convert",
     "convert {dir}/src.ppm \\( {dir}/src.pgm -crop 40x30+3+5 +repage \\) "
     "\\( {dir}/src.pbm -crop 33x21+0+0 +repage \\) dcx:{out}",
     "convert {in} -depth 8 pam:{ref}", 3},
    {"TGA", "TGA", "a.tga", "convert", "convert {dir}/src.pam -compress RLE tga:{out}",
     "convert {in} -auto-orient -depth 8 pam:{ref}", 1},
};

// Test names show the row's name, not its bytes.
void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

// Two JBIG2 pages of their own sizes, coded by the fixtures' encoder.
Bytes Jbig2File() {
  jbig2test::PagePlan first, second;
  first.image = jbig2test::MakeBitmap(61, 37, jbig2test::Rings);
  second.image = jbig2test::MakeBitmap(20, 9, jbig2test::Checks);
  return jbig2test::MakeFile({first, second});
}

// The generated sources, written once.
std::string SourceDir() {
  static const std::string dir = [] {
    const std::string d = rstest::TempDir();
    rstest::WriteFile(d + "/src.pam",
                      ToNetpbm(MakePicture(Kind::kColourAlpha), Kind::kColourAlpha));
    rstest::WriteFile(d + "/src.ppm", ToNetpbm(MakePicture(Kind::kColour), Kind::kColour));
    rstest::WriteFile(d + "/src.pgm", ToNetpbm(MakePicture(Kind::kGrey), Kind::kGrey));
    rstest::WriteFile(d + "/src.pbm", ToNetpbm(MakePicture(Kind::kBilevel), Kind::kBilevel));
    return d;
  }();
  return dir;
}

bool SamePages(const std::vector<rskit::Image>& a, const std::vector<rskit::Image>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].width != b[i].width || a[i].height != b[i].height || a[i].pixels != b[i].pixels)
      return false;
  return true;
}

class KitReference : public testing::TestWithParam<ReferenceCase> {};

TEST_P(KitReference, DecodesAsTheReferenceDecoder) {
  const ReferenceCase& c = GetParam();
  KIT_OR_FAIL(kit);
  if (!kit->Find(c.format)) GTEST_SKIP() << c.format << " is not built into the plug-in";
  const std::string missing = MissingTool(c.tools);
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed";

  const std::string dir = SourceDir();
  const std::string path = dir + "/" + c.file, ref = path + ".ref.pnm";
  const std::vector<std::pair<std::string, std::string>> names = {
      {"dir", Q(dir)}, {"out", Q(path)}, {"in", Q(path)}, {"ref", Q(ref)}};
  if (c.make) {
    const std::string make = Substitute(c.make, names);
    ASSERT_EQ(rstest::Run(make), 0) << make;
  } else {
    ASSERT_TRUE(rstest::WriteFile(path, Jbig2File()));
  }
  const std::string reference = Substitute(c.reference, names);
  std::string why;
  ASSERT_EQ(rstest::Run(reference), 0) << reference;
  std::vector<Picture> want;
  ASSERT_TRUE(FromNetpbm(rstest::ReadFile(ref), &want, &why)) << why;

  rskit::Reader reader;
  rskit::Error error;
  ASSERT_TRUE(reader.Open(*kit, path, &error)) << error.Text();
  EXPECT_EQ(reader.FormatId(), c.format);
  ASSERT_EQ(reader.PageCount(), c.pages);
  ASSERT_EQ(want.size(), c.pages) << "pages the reference decoder wrote";
  std::vector<rskit::Image> pages;
  ASSERT_TRUE(reader.DecodeAll(rskit::PixelFormat::kRgba8, &pages, &error)) << error.Text();
  ASSERT_EQ(pages.size(), c.pages);
  for (uint32_t i = 0; i < c.pages; ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    const rskit::Image& image = pages[i];
    EXPECT_EQ(image.format, rskit::PixelFormat::kRgba8);
    EXPECT_EQ(image.stride, size_t(image.width) * 4);
    ASSERT_EQ(image.pixels.size(), image.stride * image.height);
    EXPECT_EQ(Difference(want[i], FromImage(image)), "");
    rskit::PageDescription d;
    ASSERT_TRUE(reader.Describe(i, &d, &error)) << error.Text();
    EXPECT_EQ(d.width, image.width);
    EXPECT_EQ(d.height, image.height);
    EXPECT_EQ(d.xdpi, image.xdpi);
    EXPECT_EQ(d.ydpi, image.ydpi);
  }

  // Every page decoded again is the same.
  for (uint32_t i = 0; i < c.pages; ++i) {
    rskit::Image again;
    ASSERT_TRUE(reader.Decode(i, rskit::PixelFormat::kRgba8, &again, &error)) << error.Text();
    EXPECT_EQ(Difference(FromImage(pages[i]), FromImage(again)), "") << "page " << i << " again";
  }

  // The same bytes from memory (named as the file, which breaks the tie
  // between TGA and formats whose header check a TGA header passes as well):
  // the same format and pages.
  const Bytes bytes = rstest::ReadFile(path);
  rskit::Reader fromMemory;
  ASSERT_TRUE(fromMemory.OpenMemory(*kit, bytes.data(), bytes.size(), &error, {}, c.file))
      << error.Text();
  EXPECT_EQ(fromMemory.FormatId(), c.format);
  std::vector<rskit::Image> memoryPages;
  ASSERT_TRUE(fromMemory.DecodeAll(rskit::PixelFormat::kRgba8, &memoryPages, &error))
      << error.Text();
  EXPECT_TRUE(SamePages(pages, memoryPages));

  // Cut in half: refused with words, or read with a warning on a page.
  const Bytes cut(bytes.begin(), bytes.begin() + long(bytes.size() / 2));
  rskit::Reader cutReader;
  rskit::Error cutError;
  std::vector<rskit::Image> cutPages;
  if (!cutReader.OpenMemory(*kit, cut.data(), cut.size(), &cutError, {}, c.file) ||
      !cutReader.DecodeAll(rskit::PixelFormat::kRgba8, &cutPages, &cutError)) {
    EXPECT_FALSE(cutError.message.empty()) << cutError.Text();
  } else {
    bool warned = false;
    for (uint32_t i = 0; i < cutReader.PageCount(); ++i) warned |= cutPages[i].warning != 0;
    EXPECT_TRUE(warned) << "half the file reads without a warning";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, KitReference, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ReferenceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kittest
