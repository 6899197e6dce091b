// ICC profiles (iCCP) and Exif data (eXIf) in JNG: the chunks before the
// image data give the ICCP and EXIF block properties, by the same rules as
// in PNG.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "jng_util.h"
#include "properties/properties.h"

using namespace jngtest;

namespace {

constexpr uint32_t kW = 12, kH = 8;

Bytes Profile(const char* space, uint8_t seed) {
  Bytes p(300, 0);
  p[2] = 1, p[3] = 44;  // 300 bytes
  std::memcpy(&p[16], space, 4);
  std::memcpy(&p[36], "acsp", 4);
  for (size_t i = 128; i < p.size(); ++i) p[i] = uint8_t(i * seed);
  return p;
}

Bytes IccpData(const Bytes& profile) {
  Bytes d = {'I', 'C', 'C', 0, 0};
  uLongf n = compressBound(uLong(profile.size()));
  Bytes z(n);
  compress2(z.data(), &n, profile.data(), uLong(profile.size()), 9);
  d.insert(d.end(), z.begin(), z.begin() + long(n));
  return d;
}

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
  Bytes cut = IccpData(a);
  cut.resize(cut.size() - 5);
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
    EXPECT_EQ(d.info, 0u);
    EXPECT_EQ(d.read, 0u);
    bool hasIcc = false, hasExif = false;
    EXPECT_EQ(Blob(d, PROP_ICCP, &hasIcc), c.icc);
    EXPECT_EQ(Blob(d, PROP_EXIF, &hasExif), c.exif);
    EXPECT_EQ(hasIcc, !c.icc.empty());
    EXPECT_EQ(hasExif, !c.exif.empty());
  }
}
