// Differential tests against ImageMagick, which reads and writes JNG: its
// files decode here as it decodes them, and files written here decode there
// as the pictures they came from. Colour is compared by PSNR (JPEG is lossy),
// PNG alpha exactly.
#include <gtest/gtest.h>

#include <string>

#include "jng_util.h"

using namespace jngtest;

namespace {

// Both tests bring every picture to 8-bit RGBA, so that decodings from the two programs can be
// compared whatever pixel layout each one uses. In the first, ImageMagick writes the files from a
// PNG of the source and both programs decode them. In the second, our encoder writes them and
// ImageMagick alone decodes, against the pixels expected for each type. Colour and alpha are then
// split, since they are held to different limits. Without the convert tool both tests are skipped.
constexpr uint32_t kW = 53, kH = 37;

bool HaveMagick() { return rstest::HaveTool("convert"); }

// RGBA bytes of the picture and alpha ramp.
Bytes SourceRgba() {
  Bytes colour = TestPicture(kW, kH, 3);
  Bytes alpha = TestAlpha(kW, kH);
  Bytes out;
  for (size_t i = 0; i < size_t(kW) * kH; ++i)
    out.insert(out.end(), {colour[3 * i], colour[3 * i + 1], colour[3 * i + 2], alpha[i]});
  return out;
}

// ImageMagick's decoding of a file as 8-bit RGBA.
bool MagickRgba(const std::string& path, Bytes* out) {
  // The raw output has no header, so its length is the only trace of the size: 53 * 37 * 4 = 7844
  // bytes here. If convert fails, *out is left untouched. The path is put in single quotes for the
  // shell and so must not contain one.
  std::string raw = path + ".rgba";
  if (rstest::Run("convert '" + path + "' -depth 8 rgba:'" + raw + "' 2>/dev/null") != 0)
    return false;
  *out = rstest::ReadFile(raw);
  return true;
}

// Our decoding as RGBA (alpha 255 without alpha).
Bytes OurRgba(const Decoded& d) {
  Bytes px = d.Pixels(), out;
  // Bytes per pixel, 1 to 4, stand for grey, grey with alpha, colour, and colour with alpha.
  uint32_t b = d.page->fb.BitCount() / 8;
  for (size_t i = 0; i + b <= px.size(); i += b) {
    switch (b) {
      case 1:
        out.insert(out.end(), {px[i], px[i], px[i], 255});
        break;
      case 2:
        out.insert(out.end(), {px[i], px[i], px[i], px[i + 1]});
        break;
      case 3:
        // Colour pixels are stored blue first, so bytes 0 and 2 change places on the way to RGBA.
        out.insert(out.end(), {px[i + 2], px[i + 1], px[i], 255});
        break;
      default:
        out.insert(out.end(), {px[i + 2], px[i + 1], px[i], px[i + 3]});
        break;
    }
  }
  return out;
}

// Gives one byte per pixel for alpha and three for colour, so both sides of a comparison must be
// split with the same flag.
Bytes Channels(const Bytes& rgba, bool alpha) {
  Bytes out;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    if (alpha)
      out.push_back(rgba[i + 3]);
    else
      out.insert(out.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  }
  return out;
}

}  // namespace

TEST(JngDiff, MagickFilesDecodeAlike) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick (convert) not installed";
  const std::string dir = rstest::TempDir();
  Bytes src = SourceRgba();
  ASSERT_TRUE(rstest::WriteFile(dir + "/src.rgba", src));
  std::string size = std::to_string(kW) + "x" + std::to_string(kH);
  // Raw RGBA carries neither dimensions nor depth, so both are given on the command line. The PNG
  // keeps the alpha, which the cases without it drop by -alpha off.
  ASSERT_EQ(rstest::Run("convert -size " + size + " -depth 8 rgba:'" + dir + "/src.rgba' '" + dir +
                        "/src.png'"),
            0);
  struct Case {
    const char* name;
    const char* options;
    uint32_t itype;
    bool alpha;
  };
  const Case cases[] = {
      {"colour_q90", "-alpha off -quality 90", ITYPE_RGB8, false},
      {"colour_q40", "-alpha off -quality 40", ITYPE_RGB8, false},
      {"grey", "-alpha off -colorspace Gray -quality 85", ITYPE_GRAY8, false},
      {"alpha_q85", "-quality 85", ITYPE_RGBA8, true},
      {"alpha_q30", "-quality 30", ITYPE_RGBA8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string jng = dir + "/" + c.name + ".jng";
    ASSERT_EQ(rstest::Run("convert '" + dir + "/src.png' " + c.options + " '" + jng + "'"), 0);
    Decoded d;
    Decode(rstest::ReadFile(jng), &d);
    ASSERT_EQ(d.read, 0u);
    EXPECT_EQ(d.Int(PROP_ITYP), c.itype);
    Bytes theirs;
    ASSERT_TRUE(MagickRgba(jng, &theirs));
    Bytes ours = OurRgba(d);
    // The sizes must agree before the channels are compared; a wrong width or height stops the
    // test here.
    ASSERT_EQ(ours.size(), theirs.size());
    // Same JPEG data through two decoders: close, not necessarily equal.
    EXPECT_GT(Psnr(Channels(ours, false), Channels(theirs, false)), 35.0);
    if (c.alpha) {
      EXPECT_EQ(Channels(ours, true), Channels(theirs, true));
      // Checking against the source as well catches the case where both decoders agree on a wrong
      // alpha. The quality option affects only the colour.
      EXPECT_EQ(Channels(ours, true), Channels(src, true));
    }
  }
}

TEST(JngDiff, OurFilesDecodeThere) {
  if (!HaveMagick()) GTEST_SKIP() << "ImageMagick (convert) not installed";
  const std::string dir = rstest::TempDir();
  Bytes src = SourceRgba();
  struct Case {
    const char* name;
    uint32_t itype;
    std::vector<std::pair<uint32_t, uint32_t>> props;
    bool exactAlpha;
    // Unlike the bound of the test above, this one measures against the source, so it includes the
    // JPEG loss and drops with the quality: 32 at 90, 26 at 30.
    double psnr;
  };
  const Case cases[] = {
      {"ours_rgb", ITYPE_RGB8, {{PROP_JQLT, 90}}, false, 32},
      {"ours_rgb_q30", ITYPE_RGB8, {{PROP_JQLT, 30}}, false, 26},
      {"ours_grey", ITYPE_GRAY8, {}, false, 30},
      {"ours_rgba_png8", ITYPE_RGBA8, {{PROP_JQLT, 90}, {PROP_ATYP, 3}}, true, 32},
      {"ours_rgba_png16", ITYPE_RGBA8, {{PROP_ATYP, 4}}, true, 30},
      {"ours_rgba_jpeg", ITYPE_RGBA8, {{PROP_ATYP, 5}, {PROP_AJQV, 95}}, false, 30},
      {"ours_greyalpha", ITYPE_GRAYALPHA8, {{PROP_ATYP, 3}}, true, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteJob job = JobOf(c.itype, kW, kH);
    job.ints = c.props;
    uint32_t bpp = PixelBytesOf(c.itype);
    Bytes want;  // what the file should decode to, RGBA
    // Builds the encoder's input and the expected RGBA side by side. Grey types take the green
    // byte as their sample: source (10, 20, 30, 40) as grey with alpha is written as (20, 40) and
    // expected back as (20, 20, 20, 40). As RGBA it is written as (30, 20, 10, 40), blue first,
    // and expected unchanged.
    for (size_t i = 0; i < src.size(); i += 4) {
      uint8_t r = src[i], g = src[i + 1], b = src[i + 2], a = src[i + 3];
      switch (bpp) {
        case 1:
          job.rows.push_back(g);
          want.insert(want.end(), {g, g, g, 255});
          break;
        case 2:
          job.rows.insert(job.rows.end(), {g, a});
          want.insert(want.end(), {g, g, g, a});
          break;
        case 3:
          job.rows.insert(job.rows.end(), {b, g, r});
          want.insert(want.end(), {r, g, b, 255});
          break;
        default:
          job.rows.insert(job.rows.end(), {b, g, r, a});
          want.insert(want.end(), {r, g, b, a});
          break;
      }
    }
    Written w;
    Encode(job, &w);
    ASSERT_EQ(w.write, 0u);
    std::string path = dir + "/" + c.name + ".jng";
    ASSERT_TRUE(rstest::WriteFile(path, w.bytes));
    Bytes theirs;
    ASSERT_TRUE(MagickRgba(path, &theirs));
    ASSERT_EQ(theirs.size(), want.size());
    EXPECT_GT(Psnr(Channels(theirs, false), Channels(want, false)), c.psnr);
    // The inexact branch serves JPEG alpha and also the types without alpha, where both sides
    // should be 255 throughout.
    if (c.exactAlpha)
      EXPECT_EQ(Channels(theirs, true), Channels(want, true));
    else
      EXPECT_GT(Psnr(Channels(theirs, true), Channels(want, true)), 30.0);
  }
}
