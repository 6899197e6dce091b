// Helpers for the JBIG and JBIG2 tests: the formats' indices, header bytes,
// the fixture patterns, the grey levels, detecting and opening bytes, the
// bits of a 1-bit page, and a cut sweep that checks the rows each cut of a
// file delivers.
#ifndef RSFORMATS_TESTS_JBIG_UTIL_H
#define RSFORMATS_TESTS_JBIG_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kit.h"
#include "plugin.h"

namespace jbigtest {

constexpr uint32_t kJbig = 6;
constexpr uint32_t kJbig2 = 7;

struct Header {
  uint8_t dl = 0, d = 0, p = 1, reserved = 0;
  uint32_t xd = 64, yd = 32, l0 = 128;
  uint8_t mx = 8, my = 0, order = 0x03, options = 0x08;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> b = {dl, d, p, reserved};
    for (uint32_t v : {xd, yd, l0})
      for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    b.insert(b.end(), {mx, my, order, options});
    return b;
  }
};

// The bi-level pattern of the mono fixtures: true = black.
inline bool MonoPattern(uint32_t x, uint32_t y) {
  int dx = int(x) - 32, dy = int(y) - 16;
  return (x * y + x + 2 * y) % 7 == 0 || dx * dx + dy * dy < 100;
}

// The grey byte the reader gives level v of a P-plane image: the eight most
// significant bits when P is above 8, scaled from 0..2^n - 1 to 0..255 and
// rounded.
inline uint8_t GreyOf(uint32_t v, uint32_t planes) {
  const uint32_t n = planes < 8 ? planes : 8;
  const uint32_t top = (uint32_t(1) << n) - 1;
  return uint8_t(((v >> (planes - n)) * 255 + top / 2) / top);
}

// Bit (x, y) of a 1-bit page as stored, the most significant bit first.
inline bool BitAt(const rstest::TestPage* p, uint32_t x, uint32_t y) {
  const uint8_t* row = const_cast<rstest::TestPage*>(p)->fb.Row(y);
  return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// What Detect of a format says of bytes.
inline uint32_t DetectBytes(uint32_t formatIndex, const std::vector<uint8_t>& bytes) {
  rstest::Format f = rstest::GetFormat(formatIndex);
  DSizedMemoryBlock s;
  s.Assign(bytes.data(), bytes.size());
  return f.t.Detect(&s);
}

// What OpenRead of a format says of bytes; the page count in *pages.
inline uint32_t OpenStatus(uint32_t formatIndex, const std::vector<uint8_t>& bytes,
                           uint32_t* pages = nullptr) {
  rstest::Context ctx(formatIndex);
  DSizedMemoryBlock s;
  s.Assign(bytes.data(), bytes.size());
  uint32_t count = 0;
  const uint32_t status = ctx.get() ? ctx.format().t.OpenRead(ctx.get(), &s, &count) : 0u;
  if (pages) *pages = count;
  return status;
}

// The byte the sweep fills a page with before reading: a row that still
// holds it was not written.
constexpr int kUnwritten = 0x5A;

// Reads every prefix of a one-page file (every step-th) into a page filled
// with kUnwritten. Each cut must be reported: refused by OpenRead or
// GetPageInfo, or read with a failure or a warning, never plain success. A
// failure must leave the page as it was made; a warning must deliver the
// whole file's first rows, at least one, and leave every row below them as
// it was made. detectBytes: the shortest prefix the format detects (shorter
// ones are not read at all, which the kit's sweep cannot tell from success).
inline void ExpectCutsKeepTheirFirstRows(uint32_t formatIndex, const std::vector<uint8_t>& bytes,
                                         size_t detectBytes, size_t step = 1) {
  rstest::ExpectCutsReported(int(formatIndex), bytes, step, detectBytes);
  rstest::DecodeOptions options;
  options.fill = kUnwritten;
  rstest::Decoded whole;
  rstest::Decode(formatIndex, bytes, &whole, options);
  ASSERT_EQ(whole.read, 0u);
  const std::vector<uint8_t> want = whole.Pixels();
  const size_t height = whole.Height();
  ASSERT_GT(height, 0u);
  const size_t rowBytes = want.size() / height;
  const std::vector<uint8_t> unwritten(rowBytes, uint8_t(kUnwritten));
  for (size_t cut = 1; cut < bytes.size(); cut += step) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(bytes.size()));
    rstest::Decoded d;
    rstest::Decode(formatIndex, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(cut)), &d,
                   options);
    if (!d.readCalled) {
      EXPECT_TRUE(StatusFailed(d.open) || StatusFailed(d.info))
          << "a page described but not made: " << std::hex << d.open << " " << d.info;
      continue;
    }
    const std::vector<uint8_t> got = d.Pixels();
    ASSERT_EQ(got.size(), want.size());
    size_t kept = 0;
    while (kept < height &&
           std::memcmp(got.data() + kept * rowBytes, want.data() + kept * rowBytes, rowBytes) == 0)
      ++kept;
    if (StatusFailed(d.read)) {
      kept = 0;  // a failure delivers no row
    } else {
      EXPECT_EQ(d.read, uint32_t(FMT_W_TRUNCATED));
      EXPECT_GT(kept, 0u) << "a warning without a row delivered";
    }
    for (size_t y = kept; y < height; ++y)
      ASSERT_EQ(std::memcmp(got.data() + y * rowBytes, unwritten.data(), rowBytes), 0)
          << "row " << y << " is neither the whole file's nor left as it was made (read status "
          << std::hex << d.read << ")";
  }
}

}  // namespace jbigtest

#endif  // RSFORMATS_TESTS_JBIG_UTIL_H
