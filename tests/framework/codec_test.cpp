// The codec library: parameter tables, DZip, CRC-32 and PNG unfiltering.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec_library/pixcore40.h"

namespace {

TEST(Crc32, CheckValues) {
  EXPECT_EQ(DS_crc32(0, nullptr, 0), 0u);
  const uint8_t digits[] = "123456789";
  EXPECT_EQ(DS_crc32(0, digits, 9), 0xCBF43926u);
  // Continued over two pieces.
  EXPECT_EQ(DS_crc32(DS_crc32(0, digits, 4), digits + 4, 5), 0xCBF43926u);
  const uint8_t iend[] = {'I', 'E', 'N', 'D'};
  EXPECT_EQ(DS_crc32(0, iend, 4), 0xAE426082u);
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& in, int level) {
  DZip z;
  EXPECT_EQ(z.InitCompress(level, 8, 15, 9, 0), DZ_OK);
  std::vector<uint8_t> out(in.size() + 1024);
  z.SetInBuffer(in.data(), uint32_t(in.size()));
  z.SetOutBuffer(out.data(), uint32_t(out.size()));
  EXPECT_EQ(z.Compress(DZ_FINISH), DZ_STREAM_END);
  EXPECT_EQ(z.GetAvailIn(), 0u);
  out.resize(out.size() - z.GetAvailOut());
  z.End();
  return out;
}

TEST(DZip, RoundTripInSmallPieces) {
  std::vector<uint8_t> data(100000);
  std::mt19937 rng(1);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i % 7 == 0 ? rng() : i / 100);
  for (int level : {0, 1, 6, 9}) {
    std::vector<uint8_t> packed = Compress(data, level);
    // zlib itself reads our stream.
    std::vector<uint8_t> check(data.size());
    uLongf n = uLongf(check.size());
    ASSERT_EQ(uncompress(check.data(), &n, packed.data(), uLong(packed.size())), Z_OK);
    EXPECT_EQ(check, data);

    DZip z;
    ASSERT_EQ(z.InitDecompress(15), DZ_OK);
    std::vector<uint8_t> out(data.size());
    size_t inPos = 0, outPos = 0;
    int r = DZ_OK;
    while (r == DZ_OK) {
      uint32_t inStep = uint32_t(std::min<size_t>(777, packed.size() - inPos));
      z.SetInBuffer(packed.data() + inPos, inStep);
      z.SetOutBuffer(out.data() + outPos, uint32_t(std::min<size_t>(1000, out.size() - outPos)));
      uint32_t outRoom = uint32_t(std::min<size_t>(1000, out.size() - outPos));
      r = z.Decompress(DZ_NO_FLUSH);
      inPos += inStep - z.GetAvailIn();
      outPos += outRoom - z.GetAvailOut();
      if (r == DZ_BUF_ERROR) r = DZ_OK;
      ASSERT_LT(inPos + outPos, packed.size() + out.size() + 1);
      if (inPos == packed.size() && outPos == out.size()) {
        z.SetOutBuffer(out.data() + outPos, 0);
        r = z.Decompress(DZ_NO_FLUSH);
        break;
      }
    }
    EXPECT_EQ(r, DZ_STREAM_END);
    EXPECT_EQ(out, data);
  }
}

TEST(DZip, DamagedDataGivesZlibErrors) {
  std::vector<uint8_t> data(4096, 'a');
  std::vector<uint8_t> packed = Compress(data, 6);
  std::vector<uint8_t> out(8192);

  std::vector<uint8_t> badHeader = packed;
  badHeader[0] = 0x00;
  DZip z;
  ASSERT_EQ(z.InitDecompress(15), DZ_OK);
  z.SetInBuffer(badHeader.data(), uint32_t(badHeader.size()));
  z.SetOutBuffer(out.data(), uint32_t(out.size()));
  EXPECT_EQ(z.Decompress(DZ_NO_FLUSH), DZ_DATA_ERROR);

  std::vector<uint8_t> badChecksum = packed;
  badChecksum.back() ^= 0xFF;
  ASSERT_EQ(z.InitDecompress(15), DZ_OK);
  z.SetInBuffer(badChecksum.data(), uint32_t(badChecksum.size()));
  z.SetOutBuffer(out.data(), uint32_t(out.size()));
  EXPECT_EQ(z.Decompress(DZ_NO_FLUSH), DZ_DATA_ERROR);

  // Cut short: no error, just no end of stream; a further call with nothing
  // new reports a buffer error.
  ASSERT_EQ(z.Reset(), DZ_OK);
  z.SetInBuffer(packed.data(), uint32_t(packed.size() / 2));
  z.SetOutBuffer(out.data(), uint32_t(out.size()));
  EXPECT_EQ(z.Decompress(DZ_NO_FLUSH), DZ_OK);
  EXPECT_EQ(z.Decompress(DZ_NO_FLUSH), DZ_BUF_ERROR);

  DZip never;
  EXPECT_EQ(never.Decompress(DZ_NO_FLUSH), DZ_STREAM_ERROR);
  EXPECT_EQ(never.Compress(DZ_FINISH), DZ_STREAM_ERROR);
}

// The filters as the PNG standard writes them, for the reference below.
uint8_t PaethRef(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

void FilterRef(int filter, size_t bpp, const std::vector<uint8_t>& raw,
               const std::vector<uint8_t>& prevRaw, std::vector<uint8_t>& out) {
  for (size_t i = 0; i < raw.size(); ++i) {
    int a = i >= bpp ? raw[i - bpp] : 0, b = prevRaw[i], c = i >= bpp ? prevRaw[i - bpp] : 0;
    int pred = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : PaethRef(a, b, c);
    out[i] = uint8_t(raw[i] - pred);
  }
}

TEST(UnPredict, EveryFilterAndPixelSizeMatchesReference) {
  std::mt19937 rng(7);
  for (int bits : {1, 2, 4, 8, 16, 24, 32, 48, 64}) {
    size_t bpp = bits < 8 ? 1 : size_t(bits / 8);
    for (size_t rowBytes : {size_t(1), bpp, bpp * 3 + (bits < 8 ? 2 : 0), size_t(257) * bpp}) {
      std::vector<uint8_t> prev(rowBytes), raw(rowBytes), filtered(rowBytes);
      for (auto& v : prev) v = uint8_t(rng());
      for (auto& v : raw) v = uint8_t(rng());
      for (int filter = 1; filter <= 4; ++filter) {
        SCOPED_TRACE(testing::Message()
                     << "bits " << bits << " bytes " << rowBytes << " filter " << filter);
        FilterRef(filter, bpp, raw, prev, filtered);
        std::vector<uint8_t> row = filtered;
        UnPredict_PNG_row(uint32_t(rowBytes), uint8_t(bits), row.data(), prev.data(),
                          uint8_t(filter));
        EXPECT_EQ(row, raw);
        // First row: no row above means zeros.
        std::vector<uint8_t> zeros(rowBytes, 0);
        FilterRef(filter, bpp, raw, zeros, filtered);
        row = filtered;
        UnPredict_PNG_row(uint32_t(rowBytes), uint8_t(bits), row.data(), nullptr, uint8_t(filter));
        EXPECT_EQ(row, raw);
      }
      std::vector<uint8_t> row = raw;
      UnPredict_PNG_row(uint32_t(rowBytes), uint8_t(bits), row.data(), prev.data(), 0);
      EXPECT_EQ(row, raw);
      UnPredict_PNG_row(uint32_t(rowBytes), uint8_t(bits), row.data(), prev.data(), 9);
      EXPECT_EQ(row, raw);
    }
  }
}

TEST(FillParameters, CopiesRecordsAndRefusesOversizedTables) {
  static const uint32_t kDefault = 1;
  static const FormatParamEnumItem kItems[] = {{0, L"No"}, {1, L"Yes"}};
  static const FormatParameter kTable[] = {
      {PROP_DITH, 2, PT_ENUM, &kItems[1], kItems, L"Dither"},
      {PROP_CLEV, 0, PT_INT, &kDefault, nullptr, L"Level"},
  };
  FormatParameterList list = {};
  ASSERT_EQ(Fill_FormatParameters(&list, kTable, 2, 0), 0u);
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(list.entries[0].id, uint32_t(PROP_DITH));
  EXPECT_STREQ(static_cast<const FormatParamEnumItem*>(list.entries[0].items)[1].label, L"Yes");
  EXPECT_STREQ(list.entries[1].label, L"Level");
  EXPECT_EQ(Fill_FormatParameters(nullptr, kTable, 2, 0), FMT_E_INVALIDARG);
  EXPECT_EQ(Fill_FormatParameters(&list, kTable, FORMAT_PARAMLIST_MAX + 1, 0), FMT_E_INVALIDARG);
  EXPECT_EQ(list.count, 0u);
}

}  // namespace
