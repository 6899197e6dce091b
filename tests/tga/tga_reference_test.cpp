// The TGA reader and writer against ImageMagick and the public Truevision
// samples: files ImageMagick writes decode here to ImageMagick's pixels,
// files written here decode in ImageMagick to the pixels that went in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tga_util.h"

using namespace tgatest;

namespace {

using Bytes = std::vector<uint8_t>;

std::string Q(const std::string& s) { return "'" + s + "'"; }

// ImageMagick's decode of a file as 8-bit RGBA, top row first. ImageMagick
// keeps a TGA's rows in stored order and records the origin as the image's
// orientation; -auto-orient applies it.
bool ReferenceRgba(const std::string& path, uint32_t* w, uint32_t* h, Bytes* rgba) {
  std::string dims;
  if (rstest::Run("identify -format '%w %h' " + Q(path) + " 2>/dev/null", &dims) != 0) return false;
  if (std::sscanf(dims.c_str(), "%u %u", w, h) != 2) return false;
  std::string raw = rstest::TempDir() + "/reference.rgba";
  if (rstest::Run("convert " + Q(path) + " -auto-orient -depth 8 -alpha on rgba:" + Q(raw) +
                  " 2>/dev/null") != 0)
    return false;
  *rgba = rstest::ReadFile(raw);
  return rgba->size() == size_t(*w) * *h * 4;
}

bool HaveImageMagick() { return rstest::HaveTool("convert") && rstest::HaveTool("identify"); }

// A test image with smooth and noisy parts and a varying alpha.
std::string SourceImage() {
  static std::string path = [] {
    std::string p = rstest::TempDir() + "/source.png";
    rstest::Run(
        "convert -size 67x41 -seed 7 plasma:fractal \\( -size 67x41 gradient: -rotate 90 "
        "-resize 67x41! \\) -alpha off -compose copy_opacity -composite " +
        Q(p) + " 2>/dev/null");
    return p;
  }();
  return path;
}

struct Mismatch {
  size_t count = 0;
  std::string first;
  void Note(size_t i, int channel, int got, int want) {
    if (count++ == 0)
      first = "pixel " + std::to_string(i) + " channel " + "RGBA"[channel] + ": got " +
              std::to_string(got) + " want " + std::to_string(want);
  }
};

// Files ImageMagick writes, in every image type, depth and origin it can
// produce, decode here to the pixels ImageMagick decodes.
TEST(TgaReference, ImageMagickFilesDecodeAlike) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick (convert, identify) not installed";
  struct Case {
    const char* name;
    const char* options;
    uint8_t imageType, depth;
    bool fiveBit;    // 5-bit channels: compare after the same reduction
    bool alpha;      // the file's alpha reaches the page
    int patchDepth;  // rewrite the pixel depth byte (16 -> 15), -1: no
  };
  const Case cases[] = {
      {"palette", "-type Palette", 1, 8, false, false, -1},
      {"palette-rle", "-type Palette -compress RLE", 9, 8, false, false, -1},
      {"truecolor", "-type TrueColor", 2, 24, false, false, -1},
      {"truecolor-rle", "-type TrueColor -compress RLE", 10, 24, false, false, -1},
      {"truecolor-topleft", "-type TrueColor -orient TopLeft", 2, 24, false, false, -1},
      {"truecolor-rle-topleft", "-type TrueColor -compress RLE -orient TopLeft", 10, 24, false,
       false, -1},
      {"alpha", "-type TrueColorAlpha", 2, 32, false, true, -1},
      {"alpha-rle-topleft", "-type TrueColorAlpha -compress RLE -orient TopLeft", 10, 32, false,
       true, -1},
      {"gray", "-type Grayscale", 3, 8, false, false, -1},
      {"gray-rle", "-type Grayscale -compress RLE", 11, 8, false, false, -1},
      {"hicolor", "-type TrueColor -depth 5", 2, 16, true, false, -1},
      {"hicolor-rle", "-type TrueColor -depth 5 -compress RLE", 10, 16, true, false, -1},
      {"hicolor15", "-type TrueColor -depth 5", 2, 15, true, false, 15},
      {"hicolor-alpha", "-type TrueColorAlpha -depth 5", 2, 16, true, true, -1},
      {"hicolor-alpha-rle-topleft", "-type TrueColorAlpha -depth 5 -compress RLE -orient TopLeft",
       10, 16, true, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = rstest::TempDir() + "/im-" + c.name + ".tga";
    ASSERT_EQ(rstest::Run("convert " + Q(SourceImage()) + " " + c.options + " " + Q(path) +
                          " 2>/dev/null"),
              0);
    Bytes file = rstest::ReadFile(path);
    ASSERT_GE(file.size(), 18u);
    if (c.patchDepth >= 0) {
      file[16] = uint8_t(c.patchDepth);
      rstest::WriteFile(path, file);
    }
    ASSERT_EQ(file[2], c.imageType);
    ASSERT_EQ(file[16], c.depth);
    uint32_t w = 0, h = 0;
    Bytes ref;
    ASSERT_TRUE(ReferenceRgba(path, &w, &h, &ref));
    Decoded d;
    Decode(file, &d);
    ASSERT_EQ(d.read, 0u);
    ASSERT_EQ(uint32_t(d.page->info.header.biWidth), w);
    ASSERT_EQ(uint32_t(d.page->info.header.biHeight), h);
    Bytes ours = d.Rgba();
    Mismatch m;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      for (int k = 0; k < 3; ++k) {
        int got = ours[i * 4 + k], want = ref[i * 4 + k];
        // Both sides expand 5-bit channels, with different rounding (ours
        // replicates the top bits): the 5-bit values must agree.
        if (c.fiveBit ? (got >> 3) != (want >> 3) : got != want) m.Note(i, k, got, want);
      }
      int gotA = ours[i * 4 + 3], wantA = ref[i * 4 + 3];
      if (!c.alpha) wantA = 255;
      if (gotA != wantA) m.Note(i, 3, gotA, wantA);
    }
    EXPECT_EQ(m.count, 0u) << m.first;
  }
}

// Every file we write decodes in ImageMagick to the pixels that went in.
TEST(TgaReference, OurFilesDecodeInImageMagick) {
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick (convert, identify) not installed";
  const int32_t w = 150, h = 37;  // rows longer than one 128-pixel packet
  Lcg rng{99};
  for (uint32_t type : kWritableTypes) {
    for (uint32_t comp : kCompressions) {
      SCOPED_TRACE(testing::Message() << "ITYP " << type << " COMP " << comp);
      WriteJob job;
      job.imageType = type;
      job.compression = comp;
      job.width = w;
      job.height = h;
      const uint32_t bpp = InputBytes(type);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (uint32_t k = 0; k < bpp; ++k)
            job.rows.push_back(((x / 9 + y / 5) & 1) ? rng.Byte() : uint8_t(x * 3 + k * 50 + y));
      for (int i = 0; i < 256; ++i)
        job.palette.push_back({uint8_t(i * 7), uint8_t(255 - i), uint8_t(i), 0});
      Written out;
      Encode(job, &out);
      ASSERT_EQ(out.write, 0u);
      std::string path =
          rstest::TempDir() + "/ours-" + std::to_string(type) + "-" + std::to_string(comp) + ".tga";
      ASSERT_TRUE(rstest::WriteFile(path, out.bytes));
      uint32_t rw = 0, rh = 0;
      Bytes ref;
      ASSERT_TRUE(ReferenceRgba(path, &rw, &rh, &ref));
      ASSERT_EQ(rw, uint32_t(w));
      ASSERT_EQ(rh, uint32_t(h));
      Mismatch m;
      for (size_t i = 0; i < size_t(w) * h; ++i) {
        const uint8_t* in = &job.rows[i * bpp];
        int want[4];
        switch (type) {
          case ITYPE_INDEXED8: {
            const PaletteEntry& p = job.palette[in[0]];
            want[0] = p.red, want[1] = p.green, want[2] = p.blue, want[3] = 255;
            break;
          }
          case ITYPE_GRAY8:
            want[0] = want[1] = want[2] = in[0], want[3] = 255;
            break;
          default:
            want[0] = in[2], want[1] = in[1], want[2] = in[0];
            want[3] = bpp == 4 ? in[3] : 255;
            break;
        }
        const bool fiveBit = type == ITYPE_HICOLOR || type == ITYPE_HICOLOR_ALPHA;
        // One alpha bit: set above 127.
        if (type == ITYPE_HICOLOR_ALPHA) want[3] = want[3] > 127 ? 255 : 0;
        for (int k = 0; k < 4; ++k) {
          int got = ref[i * 4 + k];
          bool same = (fiveBit && k < 3) ? (got >> 3) == (want[k] >> 3) : got == want[k];
          if (!same) m.Note(i, k, got, want[k]);
        }
      }
      EXPECT_EQ(m.count, 0u) << m.first;
    }
  }
}

// The public Truevision samples decode to their reference images.
TEST(TgaReference, TruevisionSamples) {
  std::string dir = rstest::CorporaDir();
  if (dir.empty()) GTEST_SKIP() << "public corpora not found (set RS_CORPORA)";
  dir += "/tga-truevision";
  if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick (convert, identify) not installed";
  // How the alpha of a sample is checked.
  enum Alpha {
    kReference,  // equal to the reference image's
    // The sample stores 0 in every attribute field and marks it with
    // attributes type 2 ("undefined, retain"). The reader keeps attribute
    // bits as alpha for attributes types 1 to 4, so the page is all
    // transparent where the reference shows it opaque.
    kStoredZero,
    // A 32-bit colour map: the page is indexed and the entries' fourth
    // byte carries the reference's alpha.
    kPaletteReserved,
  };
  struct Case {
    const char* tga;
    const char* png;  // null: the reader refuses the file
    Alpha alpha;
  };
  const Case cases[] = {
      {"cbw8.tga", "bw.png", kReference},
      {"ubw8.tga", "bw.png", kReference},
      {"ccm8.tga", "color.png", kReference},
      {"ucm8.tga", "color.png", kReference},
      {"ctc16.tga", "color.png", kStoredZero},
      {"utc16.tga", "color.png", kStoredZero},
      {"ctc24.tga", "color.png", kReference},
      {"utc24.tga", "color.png", kReference},
      {"ctc32.tga", "color.png", kStoredZero},
      {"utc32.tga", "color.png", kStoredZero},
      {"monochrome8_bottom_left.tga", "monochrome8.png", kReference},
      {"monochrome8_bottom_left_rle.tga", "monochrome8.png", kReference},
      {"rgb24_top_left.tga", "rgb24.0.png", kReference},
      {"rgb24_bottom_left_rle.tga", "rgb24.0.png", kReference},
      {"rgb24_top_left_colormap.tga", "rgb24.1.png", kReference},
      {"rgb32_bottom_left.tga", "rgb32.0.png", kReference},
      {"rgb32_top_left_rle.tga", "rgb32.0.png", kReference},
      {"rgb32_top_left_rle_colormap.tga", "rgb32.1.png", kPaletteReserved},
      // 16-bit grey with alpha is not a page layout this reader offers.
      {"monochrome16_top_left.tga", nullptr, kReference},
      {"monochrome16_top_left_rle.tga", nullptr, kReference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tga);
    Bytes file = rstest::ReadFile(dir + "/" + c.tga);
    ASSERT_FALSE(file.empty());
    Decoded d;
    Decode(file, &d);
    if (!c.png) {
      EXPECT_EQ(d.info, FMT_E_BADHEADER);
      continue;
    }
    ASSERT_FALSE(StatusFailed(d.info));
    ASSERT_EQ(d.read, 0u);
    uint32_t w = 0, h = 0;
    Bytes ref;
    ASSERT_TRUE(ReferenceRgba(dir + "/" + c.png, &w, &h, &ref));
    ASSERT_EQ(uint32_t(d.page->info.header.biWidth), w);
    ASSERT_EQ(uint32_t(d.page->info.header.biHeight), h);
    Bytes ours = d.Rgba();
    if (c.alpha == kPaletteReserved) {
      ASSERT_EQ(d.page->info.layout, LAYOUT_INDEXED8);
      ASSERT_EQ(d.page->ops.count, 0u);  // stored top row first
      // Rgba() reports indexed pages opaque; take alpha from the entries.
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          ours[(size_t(y) * w + x) * 4 + 3] = d.page->info.palette[d.Row(y)[x]].reserved;
    }
    Mismatch m;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      for (int k = 0; k < 4; ++k) {
        int want = ref[i * 4 + k];
        if (k == 3 && c.alpha == kStoredZero) want = 0;
        if (ours[i * 4 + k] != want) m.Note(i, k, ours[i * 4 + k], want);
      }
    }
    EXPECT_EQ(m.count, 0u) << m.first;
    ExpectCutsReported(file, file.size() > 20000 ? 7 : 1);
  }
}

}  // namespace
