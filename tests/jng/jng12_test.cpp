// 12-bit JNG. JDAT streams made by the build's 12-bit cjpeg decode to the
// 12-bit djpeg's samples reduced to bytes, whatever chunks they are cut into
// and with either kind of alpha beside them; the 12-bit types we write carry
// a 12-bit JPEG stream that the 12-bit djpeg decodes to the samples written,
// within a PSNR bound per quality, and that reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "jng_util.h"
#include "jpeg12_util.h"

using namespace jngtest;
namespace j12 = jpeg12test;

namespace {

// Two tests run in opposite directions, with the 12-bit djpeg as the reference in both. The first
// wraps a finished JPEG stream in hand-built chunks, decodes the file and compares it with what
// djpeg makes of the bare stream. The second encodes a picture, joins the JDAT data back into one
// stream, and checks both djpeg's samples and our own reading against the input. Colour must match
// djpeg byte for byte after reduction, while the distance from the source picture is bounded by
// PSNR. The first test picks its alpha by this enum, the second by the writer's alpha type number.
enum class Alpha { kNone, kPng, kJpeg };

// Colour (or grey) bytes and alpha interleaved into the pixels of a type
// with alpha.
Bytes WithAlpha(const Bytes& colour, const Bytes& alpha, uint32_t colourBytes) {
  Bytes out;
  // The length of alpha sets the pixel count, so colour must hold colourBytes times as many bytes.
  // With colourBytes 3, pixel 1 takes colour bytes 3 to 5 and then alpha[1].
  for (size_t p = 0; p < alpha.size(); ++p) {
    out.insert(out.end(), colour.begin() + long(p * colourBytes),
               colour.begin() + long((p + 1) * colourBytes));
    out.push_back(alpha[p]);
  }
  return out;
}

// The JPEG stream of a file: its JDAT data in order.
Bytes JdatStream(const Bytes& file) {
  // Only JDAT is joined: a JPEG alpha travels in JDAA chunks and would corrupt the colour stream
  // if it were mixed in.
  Bytes out;
  for (const Chunk& c : ParseChunks(file))
    if (c.type == "JDAT") out.insert(out.end(), c.data.begin(), c.data.end());
  return out;
}

TEST(Jng12, CjpegStreamsDecodeAsDjpeg12) {
  REQUIRE_CODER12();
  // Neither side is a multiple of 8 (45 = 5 * 8 + 5, 31 = 3 * 8 + 7), so the right and bottom
  // blocks are only partly used.
  const uint32_t w = 45, h = 31;
  std::string dir = rstest::TempDir();
  std::string ppm = dir + "/jng16.ppm", pgm = dir + "/jng16.pgm";
  ASSERT_TRUE(
      rstest::WriteFile(ppm, j12::SamplesToPnm(j12::TestPicture16(w, h, 3), w, h, 3, 65535)));
  ASSERT_TRUE(
      rstest::WriteFile(pgm, j12::SamplesToPnm(j12::TestPicture16(w, h, 1), w, h, 1, 65535)));
  const Bytes alpha = TestAlpha(w, h);
  struct Case {
    const char* options;
    bool grey;
    Alpha alpha;
    // 1 << 20 leaves the small stream in one chunk, while 7 is shorter than a frame header, so its
    // segments are split across chunks.
    size_t piece;      // JDAT chunk size
    bool otherChunks;  // an unknown chunk between JDAT chunks
  } cases[] = {
      {"", false, Alpha::kNone, 1 << 20, false},
      {"-progressive", false, Alpha::kPng, 200, true},
      {"-arithmetic", false, Alpha::kJpeg, 64, false},
      {"-sample 1x1 -restart 1", false, Alpha::kNone, 7, true},
      {"", true, Alpha::kNone, 50, false},
      {"-progressive -arithmetic", true, Alpha::kPng, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + (c.grey ? " grey" : " colour") + ", JDAT of " +
                 std::to_string(c.piece));
    bool arith = std::string(c.options).find("-arithmetic") != std::string::npos;
    // Only the arithmetic cases are passed over when the tools lack that coder; the rest still
    // run.
    if (arith && !j12::BuiltWith12BitArithmetic()) continue;
    Bytes jpeg;
    ASSERT_TRUE(j12::Cjpeg12(c.options, c.grey ? pgm : ppm, &jpeg));
    // 8 is grey and 10 colour, and alpha adds 4, so colour with alpha gives 14.
    uint8_t colourType = uint8_t((c.grey ? 8 : 10) + (c.alpha != Alpha::kNone ? 4 : 0));
    std::vector<Chunk> chunks = {
        {"JHDR", Jhdr(w, h, colourType, 12, c.alpha == Alpha::kNone ? 0 : 8,
                      c.alpha == Alpha::kJpeg ? 8 : 0)}};
    for (const Chunk& piece : Split("JDAT", jpeg, c.piece)) {
      chunks.push_back(piece);
      // The lower-case first letter marks the chunk as ancillary, which a reader may skip. It
      // follows the last piece too.
      if (c.otherChunks) chunks.push_back({"prVt", {1, 2, 3}});
    }
    if (c.alpha == Alpha::kPng) chunks.push_back({"IDAT", MakePngAlpha(alpha, w, h, 8)});
    if (c.alpha == Alpha::kJpeg) chunks.push_back({"JDAA", MakeJpeg(alpha, w, h, false, 95)});
    chunks.push_back({"IEND", {}});
    Decoded d;
    Decode(BuildJng(chunks), &d);
    ASSERT_EQ(d.info, 0u);
    EXPECT_EQ(d.read, 0u);
    uint32_t want = c.grey ? (c.alpha != Alpha::kNone ? ITYPE_GRAYALPHA12 : ITYPE_GRAY12)
                           : (c.alpha != Alpha::kNone ? ITYPE_RGBA12 : ITYPE_RGB12);
    EXPECT_EQ(d.Int(PROP_ITYP), want);
    EXPECT_EQ(d.Int(PROP_BPC), 12u);

    j12::Samples ref;
    uint32_t rw = 0, rh = 0, rc = 0;
    // The reference comes from the stream before it was cut, so an error in rejoining the pieces
    // shows up as a pixel difference.
    ASSERT_TRUE(j12::Djpeg12(jpeg, &ref, &rw, &rh, &rc));
    EXPECT_TRUE(d.Colour() == j12::Reduce(ref)) << "pixels differ from the 12-bit djpeg's, reduced";
    if (c.alpha == Alpha::kPng) {
      EXPECT_TRUE(d.Channel(c.grey ? 1 : 3) == alpha);
    } else if (c.alpha == Alpha::kJpeg) {
      // Channel 3 fits because the one JPEG alpha case is colour; a grey case would need channel
      // 1, as in the branch above.
      EXPECT_GT(Psnr(d.Channel(3), alpha), 35.0);
    }
  }
}

TEST(Jng12, OurFilesDecodeInDjpeg12AndReadBack) {
  REQUIRE_CODER12();
  const uint32_t w = 53, h = 37;
  const Bytes alpha = TestAlpha(w, h);
  struct Case {
    uint32_t itype;
    uint32_t atype;  // 5: JPEG alpha, else PNG of that alpha type
    uint32_t quality;
    // min12 bounds djpeg's samples against the widened input, min8 our bytes against the input
    // bytes. The 98 for grey at quality 95 leaves no room for error: one sample of the 1961 off by
    // one level gives about 81 dB by the usual formula.
    double min12, min8;  // PSNR bounds
  } cases[] = {
      {ITYPE_RGB12, 0, 95, 53, 52},       {ITYPE_RGB12, 0, 75, 50, 50},
      {ITYPE_RGB12, 0, 30, 46, 46},       {ITYPE_GRAY12, 0, 95, 64, 98},
      {ITYPE_GRAY12, 0, 30, 54, 53},      {ITYPE_RGBA12, 5, 75, 50, 50},
      {ITYPE_RGBA12, 3, 90, 52, 51},      {ITYPE_GRAYALPHA12, 3, 75, 57, 57},
      {ITYPE_GRAYALPHA12, 5, 50, 55, 54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.itype) + ", alpha type " + std::to_string(c.atype) +
                 ", quality " + std::to_string(c.quality));
    const uint32_t bpp = PixelBytesOf(c.itype);
    // Two bytes are grey with alpha and four are colour with alpha, so the colour part is one byte
    // less: 1 or 3.
    const bool hasAlpha = bpp == 2 || bpp == 4;
    const uint32_t colourBytes = hasAlpha ? bpp - 1 : bpp;
    const Bytes colour = TestPicture(w, h, colourBytes);
    WriteJob job = JobOf(c.itype, w, h);
    job.rows = hasAlpha ? WithAlpha(colour, alpha, colourBytes) : colour;
    job.ints = {{PROP_JQLT, c.quality}};
    if (hasAlpha) job.ints.push_back({PROP_ATYP, c.atype});
    Written out;
    Encode(job, &out);
    ASSERT_EQ(out.write, 0u);
    std::vector<Chunk> chunks = ParseChunks(out.bytes);
    ASSERT_FALSE(chunks.empty());
    // Byte 9 follows the width (0 to 3), the height (4 to 7) and the colour type (8).
    ASSERT_EQ(chunks[0].type, "JHDR");
    EXPECT_EQ(chunks[0].data[9], 12);  // image sample depth

    Bytes jpeg = JdatStream(out.bytes);
    uint8_t sof = 0, precision = 0;
    ASSERT_TRUE(j12::FrameOf(jpeg, &sof, &precision));
    // 0xC1 is the extended sequential frame; baseline, 0xC0, allows only 8-bit samples.
    EXPECT_EQ(sof, 0xC1);
    EXPECT_EQ(precision, 12);
    j12::Samples ref;
    uint32_t rw = 0, rh = 0, rc = 0;
    ASSERT_TRUE(j12::Djpeg12(jpeg, &ref, &rw, &rh, &rc));
    // The component count leaves alpha out, which shows that it was not coded into the colour
    // stream.
    ASSERT_EQ(rc, colourBytes);
    j12::Samples widened(colour.size());
    std::transform(colour.begin(), colour.end(), widened.begin(),
                   [](uint8_t b) { return j12::Widen(b); });
    double psnr12 = j12::Psnr(ref, widened, 4095);

    Decoded d;
    Decode(out.bytes, &d);
    ASSERT_EQ(d.read, 0u);
    EXPECT_EQ(d.Int(PROP_ITYP), c.itype);
    EXPECT_EQ(d.Int(PROP_BPC), 12u);
    EXPECT_TRUE(d.Colour() == j12::Reduce(ref)) << "our reader and the 12-bit djpeg differ";
    double psnr8 = Psnr(d.Colour(), colour);
    std::printf(
        "JNG type %2u alpha type %u quality %3u: %6zu bytes; PSNR %.1f dB (djpeg12 "
        "against the samples written), %.1f dB (read back)\n",
        c.itype, c.atype, c.quality, out.bytes.size(), psnr12, psnr8);
    EXPECT_GT(psnr12, c.min12);
    EXPECT_GT(psnr8, c.min8);
    // PNG alpha is lossless and must return exactly. A new case with another PNG alpha type would
    // fall through to the JPEG bound below.
    if (hasAlpha && c.atype == 3) {
      EXPECT_TRUE(d.Channel(bpp - 1) == alpha);
    } else if (hasAlpha) {  // an 8-bit JPEG of the alpha at quality 75
      EXPECT_GT(Psnr(d.Channel(bpp - 1), alpha), 27.0);
    }
  }
}

}  // namespace
