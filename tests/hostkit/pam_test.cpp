// The host's PAM reader and writer.
#include "rsformats/hostkit/pam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace rskit {
namespace {

// Builds a whole PAM file in memory from header text and raw samples. The samples are appended as
// bytes, so zeros and odd lengths pass through unchanged; a body one byte short or long is how the
// tests make a truncated or overfull file.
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
    // The 37 step gives different values for all samples, at most 24 of them, so a swapped channel
    // or pixel cannot go unnoticed.
    for (uint32_t i = 0; i < 3 * 2 * c.depth; ++i) body.push_back(uint8_t(i * 37 + 5));
    // The fields must stand in the order and spelling that EncodePam uses, because the test ends
    // by comparing the complete file, header included, byte for byte.
    std::string head = "P7\nWIDTH 3\nHEIGHT 2\nDEPTH " + std::to_string(c.depth) +
                       "\nMAXVAL 255\nTUPLTYPE " + c.tuple + "\nENDHDR\n";
    std::vector<uint8_t> file = Bytes(head, body);
    Raster r;
    std::string error;
    ASSERT_TRUE(ReadPam(file.data(), file.size(), 100, &r, &error, nullptr)) << error;
    EXPECT_EQ(r.layout, c.layout);
    if (c.depth >= 3) {
      // The first RGB pixel is 5, 42, 79 in the file, so the row must begin with 79; RGB_ALPHA
      // pages move blue to the front in the same way.
      EXPECT_EQ(r.Row(0)[0], body[2]);  // stored blue first
    }
    EXPECT_EQ(EncodePam(r), file);
  }
}

// Samples of two bytes come high byte first and are scaled to 8 bits: 0x8000 is 32768 of 65535, or
// 127.502 of 255, and must give 128, where plain truncation would give 127. The header has no
// TUPLTYPE, so depth 1 alone has to be enough.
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
  // Three one-byte samples 1, 0, 1 are packed from the highest bit down as 101, and the five
  // unused bits stay zero: 1010 0000.
  EXPECT_EQ(r.Row(0)[0], 0xA0);
  std::vector<uint8_t> out = EncodePam(r);
  std::string text(out.begin(), out.end());
  EXPECT_NE(text.find("TUPLTYPE GRAYSCALE\n"), std::string::npos);
  // Packed pages are written back as one grey byte per pixel, a set bit as 255. The explicit
  // length of 3 keeps the zero in the middle from ending the expected string.
  EXPECT_EQ(text.substr(text.size() - 3), std::string("\xFF\x00\xFF", 3));
}

TEST(Pam, PalettePagesExpand) {
  Raster r;
  ASSERT_TRUE(r.Create(LAYOUT_INDEXED8, 2, 1));
  r.Row(0)[1] = 1;
  // Palette entries hold blue first, so 1, 2, 3 must come out as red 3, green 2, blue 1. The
  // fourth member does not turn the page into RGB_ALPHA.
  r.palette[1] = {1, 2, 3, 0};
  std::vector<uint8_t> out = EncodePam(r);
  std::string text(out.begin(), out.end());
  EXPECT_NE(text.find("TUPLTYPE RGB\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "\x03\x02\x01");
}

TEST(Pam, BadFilesAreRefused) {
  // Apart from tooLarge, a refusal is told only by the message. The first case needs 2 x 2 x 3 =
  // 12 sample bytes and has 11. A width of 99999999999 does not fit 32 bits and counts as a bad
  // header, while 2000000000 does fit and so gets as far as the pixel limit.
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

// ReadPamStream and ReadPam against one another: the same page (or the same
// message) for good and bad files, headers longer than the first read, 8-
// and 16-bit samples, several blocks of rows.
TEST(Pam, ReadFromAStreamAsFromMemory) {
  std::string longComment = "# " + std::string(5000, 'c') + "\n";
  std::vector<uint8_t> wide;
  // The i / 977 term shifts the pattern as it goes, so it does not simply repeat every 256 bytes
  // and a block of rows put in the wrong place shows up.
  for (uint32_t i = 0; i < 700 * 600 * 3; ++i) wide.push_back(uint8_t(i * 7 + i / 977));
  // In the MAXVAL 1000 case the pair 3, 232 is 1000, the full value, and 1, 244 is 500. The pair
  // 9, 9 is 2313, above the maximum, and both readers must still treat it alike.
  struct Case {
    std::string head;
    std::vector<uint8_t> body;
  } cases[] = {
      {"P7\nWIDTH 700\nHEIGHT 600\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", wide},
      {"P7\n" + longComment + "WIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR\n",
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"P7\r\nWIDTH 3\r\nHEIGHT 1\r\nDEPTH 2\r\nMAXVAL 1000\r\nENDHDR\r\n",
       {0, 1, 3, 232, 1, 244, 0, 0, 9, 9, 0, 7}},
      {"P7\nWIDTH 9\nHEIGHT 2\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n",
       std::vector<uint8_t>(18, 1)},
      {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nENDHDR\n", std::vector<uint8_t>(11, 1)},
      {"P7\n" + longComment + "WIDTH 2\nHEIGHT 2\nBAD 3\nENDHDR\n", {}},
      {"P7\n" + longComment + longComment + "WIDTH 2\nHEIGHT 2\n", {}},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR", {}},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n", {42}},
      {"P7", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 30));
    std::vector<uint8_t> file = Bytes(c.head, c.body);
    Raster want, got;
    std::string wantError, gotError;
    bool wantOk = ReadPam(file.data(), file.size(), 1 << 20, &want, &wantError, nullptr);
    DSizedMemoryBlock in;
    ASSERT_EQ(in.Assign(file.data(), file.size()), 0u);
    bool gotOk = ReadPamStream(&in, file.size(), 1 << 20, &got, &gotError, nullptr);
    EXPECT_EQ(gotOk, wantOk);
    EXPECT_EQ(gotError, wantError);
    // These comparisons run for refused files too, so both readers must also leave the raster in
    // the same state after a failure.
    EXPECT_EQ(got.layout, want.layout);
    EXPECT_EQ(got.bits, want.bits);
    EXPECT_EQ(got.colors, want.colors);
  }
  // A read that fails on the way drops the page.
  std::vector<uint8_t> file =
      Bytes("P7\nWIDTH 700\nHEIGHT 600\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", wide);
  DSizedMemoryBlock in;
  ASSERT_EQ(in.Assign(file.data(), file.size()), 0u);
  DFaultStream failing(&in, DFaultStream::kFailReads, 600000);
  Raster r;
  std::string error;
  // The size passed is still that of the complete file, so the failure can come only from the
  // stream and not from a length that is too small.
  EXPECT_FALSE(ReadPamStream(&failing, file.size(), 1 << 20, &r, &error, nullptr));
  EXPECT_EQ(error, "cannot read the input");
  EXPECT_TRUE(r.bits.empty());
}

// ReadPamOnce, for data that comes once (a pipe), against ReadPam: the same
// page or message whatever the first read held and however the rest comes.
TEST(Pam, ReadOnceFromAPipeAsFromMemory) {
  std::string comment = "# " + std::string(9000, 'c') + "\n";
  std::vector<uint8_t> rgb;
  for (uint32_t i = 0; i < 300 * 200 * 3; ++i) rgb.push_back(uint8_t(i * 11 + i / 613));
  std::vector<std::vector<uint8_t>> files = {
      Bytes("P7\nWIDTH 300\nHEIGHT 200\nDEPTH 3\nMAXVAL 255\nENDHDR\n", rgb),
      Bytes("P7\n" + comment + "WIDTH 300\nHEIGHT 200\nDEPTH 3\nMAXVAL 255\nENDHDR\n", rgb),
      Bytes("P7\nWIDTH 300\nHEIGHT 200\nDEPTH 3\nMAXVAL 255\nENDHDR\n",
            std::vector<uint8_t>(rgb.begin(), rgb.end() - 5)),
      Bytes("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 65535\nENDHDR\n", {1, 2, 3, 4, 5}),
      Bytes("P7\n" + comment + "WIDTH 2\nBAD\n", {}),
      Bytes("P7\nWIDTH 2\nHEIGHT 2\n", {}),
  };
  // A first read of 2 bytes holds just the magic, 100 bytes hold the 50-byte header of the first
  // file and 50 bytes of samples, and 1 << 20 holds each file whole.
  for (size_t f = 0; f < files.size(); ++f)
    for (size_t first : {size_t(2), size_t(100), size_t(1) << 20})
      for (size_t step : {size_t(1), size_t(7000), size_t(1) << 20}) {
        const std::vector<uint8_t>& file = files[f];
        // One byte per call is kept for the small files; the three with 300 x 200 pixels would
        // need up to about 180000 calls per run.
        if (step == 1 && file.size() > 20000) continue;
        SCOPED_TRACE("file " + std::to_string(f) + ", first " + std::to_string(first) + ", step " +
                     std::to_string(step));
        Raster want, got;
        std::string wantError, gotError;
        bool wantOk = ReadPam(file.data(), file.size(), 1 << 20, &want, &wantError, nullptr);
        size_t n = std::min(first, file.size()), pos = n;
        // Hands out at most step bytes however many are asked for, so the reader must cope with
        // short reads. A return of 0 means the data has ended, and a negative one means a read
        // error.
        PamMore more = [&](uint8_t* b, size_t k) -> int64_t {
          size_t m = std::min({k, step, file.size() - pos});
          std::memcpy(b, file.data() + pos, m);
          pos += m;
          return int64_t(m);
        };
        PamOnceFailure failure;
        bool gotOk = ReadPamOnce(file.data(), n, n == file.size(), more, 1 << 30, 1 << 20, &got,
                                 &gotError, nullptr, &failure);
        EXPECT_EQ(gotOk, wantOk);
        EXPECT_EQ(gotError, wantError);
        // A malformed or cut-short file is reported through the return value and the message
        // alone, so kNone does not mean that a page was read.
        EXPECT_EQ(failure, PamOnceFailure::kNone);
        EXPECT_EQ(got.bits, want.bits);
        EXPECT_EQ(got.layout, want.layout);
      }
  // A header that does not end within the bytes allowed, and a read error.
  std::vector<uint8_t> endless = Bytes("P7\n" + comment + comment, {});
  PamMore nothing = [](uint8_t*, size_t) -> int64_t { return -1; };
  // Blank lines never finish a header, and each call fills the whole request, so the reader runs
  // on from the 18009 bytes it was given until the limit of 100000 stops it.
  PamMore comments = [](uint8_t* b, size_t k) -> int64_t {
    std::memset(b, '\n', k);
    return int64_t(k);
  };
  Raster r;
  std::string error;
  PamOnceFailure failure;
  EXPECT_FALSE(ReadPamOnce(endless.data(), endless.size(), false, comments, 100000, 1 << 20, &r,
                           &error, nullptr, &failure));
  EXPECT_EQ(failure, PamOnceFailure::kTooLong);
  EXPECT_FALSE(ReadPamOnce(endless.data(), endless.size(), false, nothing, 100000, 1 << 20, &r,
                           &error, nullptr, &failure));
  EXPECT_EQ(failure, PamOnceFailure::kReadError);
  EXPECT_TRUE(r.bits.empty());
}

// WritePam writes EncodePam's bytes, in blocks, and tells a failed write.
TEST(Pam, WrittenToAStreamAsEncoded) {
  // A width of 333 is not a multiple of 8, so each LAYOUT_MONO1 row ends in a byte with only 5
  // pixels in it.
  for (uint32_t layout : {LAYOUT_MONO1, LAYOUT_INDEXED8, LAYOUT_GRAY8, LAYOUT_GRAYALPHA16,
                          LAYOUT_BGR24, LAYOUT_BGRA32}) {
    SCOPED_TRACE(LayoutName(layout));
    Raster r;
    ASSERT_TRUE(r.Create(layout, 333, 701));
    for (size_t i = 0; i < r.bits.size(); ++i) r.bits.data()[i] = uint8_t(i * 31 + i / 4093);
    for (uint32_t i = 0; i < 256; ++i) r.palette[i] = {uint8_t(i), uint8_t(255 - i), 7, 0};
    DSizedMemoryBlock out;
    ASSERT_EQ(WritePam(r, &out), 0u);
    std::vector<uint8_t> want = EncodePam(r);
    ASSERT_EQ(out.Size(), want.size());
    EXPECT_EQ(0, std::memcmp(out.Data(), want.data(), want.size()));
  }
  Raster r;
  ASSERT_TRUE(r.Create(LAYOUT_BGR24, 1000, 1000));
  DSizedMemoryBlock out;
  DFaultStream failing(&out, DFaultStream::kFailWrites, 500000);
  // The stream's own error code must come back unchanged; the page has 3000000 bytes of samples,
  // far more than the 500000 given to the failing stream.
  EXPECT_EQ(WritePam(r, &failing), uint32_t(IO_E_WRITE));
}

}  // namespace
}  // namespace rskit
