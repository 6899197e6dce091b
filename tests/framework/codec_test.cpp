// The codec library: parameter tables, DZip, CRC-32 and PNG unfiltering.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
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

// What inflating a whole stream came to: the last result and the bytes out.
struct InflateOutcome {
  int result;
  std::vector<uint8_t> out;
};

// DZip over the stream in pieces of `step` bytes, as the PNG reader feeds
// it, until it stops making progress or ends; a buffer error after the
// input ran out is the stream being cut.
InflateOutcome InflateWithDZip(const std::vector<uint8_t>& in, size_t step, size_t room,
                               uint64_t outputBound) {
  InflateOutcome o{DZ_OK, std::vector<uint8_t>(room)};
  DZip z;
  if (z.InitDecompress(15, outputBound) != DZ_OK) return {DZ_MEM_ERROR, {}};
  z.SetOutBuffer(o.out.data(), uint32_t(room));
  size_t pos = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    if (z.GetAvailIn() == 0 && pos < in.size()) {
      uint32_t n = uint32_t(std::min(step, in.size() - pos));
      z.SetInBuffer(in.data() + pos, n);
      pos += n;
    }
    o.result = z.Decompress(DZ_PARTIAL_FLUSH);
    if (o.result == DZ_OK) continue;
    if (o.result == DZ_BUF_ERROR && pos < in.size() && z.GetAvailOut() > 0) continue;
    break;
  }
  o.out.resize(room - z.GetAvailOut());
  return o;
}

// zlib itself over the whole stream at once.
InflateOutcome InflateWithZlib(const std::vector<uint8_t>& in, size_t room) {
  InflateOutcome o{Z_OK, std::vector<uint8_t>(room)};
  z_stream s;
  std::memset(&s, 0, sizeof(s));
  if (inflateInit2(&s, 15) != Z_OK) return {Z_MEM_ERROR, {}};
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = uInt(in.size());
  s.next_out = o.out.data();
  s.avail_out = uInt(room);
  o.result = inflate(&s, Z_PARTIAL_FLUSH);
  if (o.result == Z_OK) o.result = inflate(&s, Z_PARTIAL_FLUSH);
  o.out.resize(room - s.avail_out);
  inflateEnd(&s);
  return o;
}

// Whichever back-end this build inflates with, damaged and cut streams come
// out as zlib reports them: the same kind of result (end, damaged data, a
// dictionary wanted, or a cut stream), and for a cut stream every byte zlib
// could deliver. The header check bits, the window size, the preset
// dictionary flag and the Adler-32 trailer are all checked.
TEST(DZip, DamagedAndCutStreamsAsZlibReportsThem) {
  std::vector<uint8_t> data(50000);
  std::mt19937 rng(7);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i % 5 == 0 ? rng() : i / 300);
  const std::vector<uint8_t> packed = Compress(data, 6);
  ASSERT_GT(packed.size(), 100u);
  auto changed = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> v = packed;
    v[at] = value;
    return v;
  };
  auto flipped = [&](size_t fromEnd) {
    std::vector<uint8_t> v = packed;
    v[v.size() - fromEnd] ^= 0x01;
    return v;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
  };
  std::vector<Case> cases = {
      {"whole", packed},
      {"header check bits wrong", changed(1, uint8_t(packed[1] ^ 0x01))},
      {"method 7", changed(0, 0x77)},
      // CINFO 8 (a 64 KiB window) with check bits that hold.
      {"window too large", {0x88, 0x98, 0x03, 0x00}},
      // FDICT set, the check bits fixed, and a dictionary id.
      {"preset dictionary", {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00}},
      {"Adler-32 last byte", flipped(1)},
      {"Adler-32 first byte", flipped(4)},
      {"invalid block type", {0x78, 0x9C, 0x07, 0x00}},
  };
  for (size_t cut : {size_t(0), size_t(1), size_t(2), size_t(3), packed.size() / 3,
                     packed.size() - 5, packed.size() - 4, packed.size() - 1})
    cases.push_back({"cut", std::vector<uint8_t>(packed.begin(), packed.begin() + cut)});
  auto kind = [](int r) {
    if (r == Z_STREAM_END) return "end";
    if (r == Z_DATA_ERROR) return "damaged";
    if (r == Z_NEED_DICT) return "dictionary";
    if (r == Z_OK || r == Z_BUF_ERROR) return "cut";
    return "other";
  };
  for (const Case& c : cases) {
    InflateOutcome ref = InflateWithZlib(c.stream, data.size() + 16);
    // Any stream size, and one said to be small (which an ISA-L build
    // inflates through zlib).
    for (uint64_t bound : {UINT64_MAX, kDZipSmallOutput})
      for (size_t step : {size_t(1), size_t(777), size_t(1) << 20}) {
        SCOPED_TRACE(std::string(c.what) + " (" + std::to_string(c.stream.size()) +
                     " bytes), pieces of " + std::to_string(step) + ", bound " +
                     std::to_string(bound));
        InflateOutcome got = InflateWithDZip(c.stream, step, data.size() + 16, bound);
        EXPECT_STREQ(kind(got.result), kind(ref.result));
        if (ref.result == Z_STREAM_END || std::string(kind(ref.result)) == "cut") {
          // A cut stream may hold back at most the bytes of its last symbol.
          ASSERT_LE(got.out.size(), ref.out.size());
          EXPECT_GE(got.out.size() + 258, ref.out.size());
          EXPECT_TRUE(std::equal(got.out.begin(), got.out.end(), ref.out.begin()));
        }
      }
  }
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
