// The host's PAM reader and writer.
#include "rsformats/hostkit/pam.h"

#include <gtest/gtest.h>

#include <cstring>

namespace rskit {
namespace {

std::vector<uint8_t> Bytes(const std::string& head, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Pam, EveryDepthRoundTrips) {
  struct Case {
    const char* tuple;
    uint32_t depth, layout;
  } cases[] = {{"GRAYSCALE", 1, LAYOUT_GRAY8},
               {"GRAYSCALE_ALPHA", 2, LAYOUT_GRAYALPHA16},
               {"RGB", 3, LAYOUT_BGR24},
               {"RGB_ALPHA", 4, LAYOUT_BGRA32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tuple);
    std::vector<uint8_t> body;
    for (uint32_t i = 0; i < 3 * 2 * c.depth; ++i) body.push_back(uint8_t(i * 37 + 5));
    std::string head = "P7\nWIDTH 3\nHEIGHT 2\nDEPTH " + std::to_string(c.depth) +
                       "\nMAXVAL 255\nTUPLTYPE " + c.tuple + "\nENDHDR\n";
    std::vector<uint8_t> file = Bytes(head, body);
    Raster r;
    std::string error;
    ASSERT_TRUE(ReadPam(file.data(), file.size(), 100, &r, &error, nullptr)) << error;
    EXPECT_EQ(r.layout, c.layout);
    if (c.depth >= 3) {
      EXPECT_EQ(r.Row(0)[0], body[2]);  // stored blue first
    }
    EXPECT_EQ(EncodePam(r), file);
  }
}

TEST(Pam, SixteenBitSamplesBlackAndWhiteAndComments) {
  std::vector<uint8_t> file =
      Bytes("P7\n# made by hand\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 65535\nENDHDR\n",
            {0xFF, 0xFF, 0x80, 0x00});
  Raster r;
  std::string error;
  ASSERT_TRUE(ReadPam(file.data(), file.size(), 100, &r, &error, nullptr)) << error;
  EXPECT_EQ(r.Row(0)[0], 255);
  EXPECT_EQ(r.Row(0)[1], 128);
  file = Bytes("P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n",
               {1, 0, 1});
  ASSERT_TRUE(ReadPam(file.data(), file.size(), 100, &r, &error, nullptr)) << error;
  EXPECT_EQ(r.layout, LAYOUT_MONO1);
  EXPECT_EQ(r.Row(0)[0], 0xA0);
  std::vector<uint8_t> out = EncodePam(r);
  std::string text(out.begin(), out.end());
  EXPECT_NE(text.find("TUPLTYPE GRAYSCALE\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), std::string("\xFF\x00\xFF", 3));
}

TEST(Pam, PalettePagesExpand) {
  Raster r;
  ASSERT_TRUE(r.Create(LAYOUT_INDEXED8, 2, 1));
  r.Row(0)[1] = 1;
  r.palette[1] = {1, 2, 3, 0};
  std::vector<uint8_t> out = EncodePam(r);
  std::string text(out.begin(), out.end());
  EXPECT_NE(text.find("TUPLTYPE RGB\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "\x03\x02\x01");
}

TEST(Pam, BadFilesAreRefused) {
  struct Case {
    std::string file;
    bool tooLarge;
  } cases[] = {
      {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nENDHDR\n" + std::string(11, 'x'), false},
      {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\n", false},
      {"P7\nWIDTH 0\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nENDHDR\n", false},
      {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 5\nMAXVAL 255\nENDHDR\n", false},
      {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 65536\nENDHDR\n", false},
      {"P7\nWIDTH 99999999999\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nENDHDR\n", false},
      {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nFOO 1\nENDHDR\n", false},
      // Huge but well-formed: refused by the pixel limit before any allocation.
      {"P7\nWIDTH 2000000000\nHEIGHT 2000000000\nDEPTH 4\nMAXVAL 255\nENDHDR\n", true},
      {"P6\n2 2\n255\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 40));
    Raster r;
    std::string error;
    bool tooLarge = false;
    EXPECT_FALSE(ReadPam(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size(), 1 << 20,
                         &r, &error, &tooLarge));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(tooLarge, c.tooLarge);
    EXPECT_TRUE(r.bits.empty());
  }
}

}  // namespace
}  // namespace rskit
