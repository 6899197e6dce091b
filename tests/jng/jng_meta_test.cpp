// ICC profiles (iCCP) and Exif data (eXIf) in JNG: the chunks before the
// image data give the ICCP and EXIF block properties, by the same rules as
// in PNG, and the writer puts them there.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "jng_util.h"
#include "properties/properties.h"

using namespace jngtest;

namespace {

// Both the reader and the writer test build their pictures at this one size, which is also the
// size given to Jhdr and to JobOf.
constexpr uint32_t kW = 12, kH = 8;

// Builds 300 bytes that pass for an ICC profile: the big-endian size in bytes 0 to 3 (1 * 256 +
// 44), the colour space at 16 and "acsp" at 36. The space must have four characters, hence the
// blank in "RGB ". From byte 128 on the content depends on the seed, so two profiles of one space
// differ: byte 129 is 131 for seed 3 and 133 for seed 5.
Bytes Profile(const char* space, uint8_t seed) {
  Bytes p(300, 0);
  p[2] = 1, p[3] = 44;  // 300 bytes
  std::memcpy(&p[16], space, 4);
  std::memcpy(&p[36], "acsp", 4);
  for (size_t i = 128; i < p.size(); ++i) p[i] = uint8_t(i * seed);
  return p;
}

// Lays out an iCCP chunk: the name "ICC", its ending zero, compression method 0, then the zlib
// stream. compress2 takes the buffer size in n and leaves the real length there, so only the first
// n bytes are appended.
Bytes IccpData(const Bytes& profile) {
  Bytes d = {'I', 'C', 'C', 0, 0};
  uLongf n = compressBound(uLong(profile.size()));
  Bytes z(n);
  compress2(z.data(), &n, profile.data(), uLong(profile.size()), 9);
  d.insert(d.end(), z.begin(), z.begin() + long(n));
  return d;
}

// Copies a blob property out of the page. The flag is needed because a missing property and one of
// zero length both come back as empty Bytes.
Bytes Blob(const Decoded& d, uint32_t id, bool* present) {
  uint64_t n = 0;
  const uint8_t* p = static_cast<const uint8_t*>(GetBlobProperty(&d.page->props, id, &n));
  *present = p != nullptr;
  return p ? Bytes(p, p + n) : Bytes();
}

}  // namespace

TEST(JngMeta, ReaderTakesTheFirstChunksBeforeTheImageData) {
  const Bytes jpeg = MakeJpeg(TestPicture(kW, kH, 3), kW, kH, true);
  const Bytes a = Profile("RGB ", 3), b = Profile("RGB ", 5);
  const Bytes exif = {'M', 'M', 0, 0x2A, 0, 0, 0, 8, 1, 2, 3};
  const Bytes whole = IccpData(a);
  // Losing five bytes takes the four-byte zlib checksum and the last byte of the deflate data, so
  // the stream can't reach its end.
  const Bytes cut(whole.begin(), whole.end() - 5);
  struct Case {
    const char* name;
    std::vector<Chunk> before, after;
    Bytes icc, exif;
  };
  const Case cases[] = {
      {"both", {{"iCCP", IccpData(a)}, {"eXIf", exif}}, {}, a, exif},
      {"first counts", {{"iCCP", IccpData(a)}, {"iCCP", IccpData(b)}}, {}, a, {}},
      {"after JDAT", {}, {{"iCCP", IccpData(a)}, {"eXIf", exif}}, {}, {}},
      {"cut stream", {{"iCCP", cut}}, {}, {}, {}},
      {"no byte-order mark", {{"eXIf", {'E', 'x', 'i', 'f', 0, 0}}}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chunk> chunks = {{"JHDR", Jhdr(kW, kH, 10)}};
    chunks.insert(chunks.end(), c.before.begin(), c.before.end());
    chunks.push_back({"JDAT", jpeg});
    chunks.insert(chunks.end(), c.after.begin(), c.after.end());
    chunks.push_back({"IEND", {}});
    Decoded d;
    Decode(BuildJng(chunks), &d);
    // Unusable metadata must not fail the page: the cut profile and the Exif data without a
    // byte-order mark also expect status 0, and merely lack the property.
    EXPECT_EQ(d.info, 0u);
    EXPECT_EQ(d.read, 0u);
    bool hasIcc = false, hasExif = false;
    EXPECT_EQ(Blob(d, PROP_ICCP, &hasIcc), c.icc);
    EXPECT_EQ(Blob(d, PROP_EXIF, &hasExif), c.exif);
    EXPECT_EQ(hasIcc, !c.icc.empty());
    EXPECT_EQ(hasExif, !c.exif.empty());
  }
}

// Written after JHDR and before JDAT, and read back byte for byte; a
// profile of the wrong colour space for the pixels is left out.
TEST(JngMeta, WriterRoundTrip) {
  struct Case {
    const char* name;
    uint32_t imageType;
    Bytes icc, exif;
    bool iccWritten;
  };
  const Bytes exif = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 9, 9};
  const Case cases[] = {
      {"colour", ITYPE_RGB8, Profile("RGB ", 7), exif, true},
      {"colour with alpha", ITYPE_RGBA8, Profile("RGB ", 2), {}, true},
      {"grey", ITYPE_GRAY8, Profile("GRAY", 4), exif, true},
      {"grey given an RGB profile", ITYPE_GRAY8, Profile("RGB ", 4), {}, false},
      {"none", ITYPE_RGB8, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteJob job = JobOf(c.imageType, kW, kH);
    const uint32_t bpp = PixelBytesOf(c.imageType);
    job.rows = TestPicture(kW, kH, bpp);
    if (!c.icc.empty()) job.blobs.push_back({PROP_ICCP, c.icc});
    if (!c.exif.empty()) job.blobs.push_back({PROP_EXIF, c.exif});
    Written w;
    Encode(job, &w);
    ASSERT_EQ(w.write, 0u);
    std::vector<std::string> types;
    for (const Chunk& ch : ParseChunks(w.bytes)) types.push_back(ch.type);
    // The chunks expected ahead of JDAT, in order. "colour" wants JHDR, iCCP, eXIf and so JDAT at
    // index 3; the grey picture with an RGB profile wants JDAT at index 1.
    std::vector<std::string> want = {"JHDR"};
    if (c.iccWritten) want.push_back("iCCP");
    if (!c.exif.empty()) want.push_back("eXIf");
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_LT(i, types.size());
      EXPECT_EQ(types[i], want[i]);
    }
    // Guards the index on the next line, in case the writer stopped after the metadata.
    ASSERT_GT(types.size(), want.size());
    EXPECT_EQ(types[want.size()], "JDAT");

    Decoded d;
    Decode(w.bytes, &d);
    ASSERT_EQ(d.read, 0u);
    bool hasIcc = false, hasExif = false;
    EXPECT_EQ(Blob(d, PROP_ICCP, &hasIcc), c.iccWritten ? c.icc : Bytes());
    EXPECT_EQ(Blob(d, PROP_EXIF, &hasExif), c.exif);
    EXPECT_EQ(hasIcc, c.iccWritten);
    EXPECT_EQ(hasExif, !c.exif.empty());
  }
}
