// The Exif Orientation reader and rewriter on hand-built TIFF structures.
#include "rsformats/hostkit/exif.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A TIFF header and one directory of the given (tag, type, count, value)
// entries, in either byte order.
Bytes Tiff(bool big, const std::vector<std::vector<uint32_t>>& entries) {
  // The result is 8 header bytes, a two-byte entry count, 12 bytes per entry and a four-byte link.
  // Both lambdas append to b in the chosen byte order.
  Bytes b;
  auto u16 = [&](uint32_t v) {
    if (big)
      b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)});
    else
      b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)});
  };
  auto u32 = [&](uint32_t v) {
    if (big)
      b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    else
      b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  };
  b = big ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
  // Offset of the directory, which directly follows the eight header bytes.
  u32(8);
  u16(uint32_t(entries.size()));
  for (const auto& e : entries) {
    u16(e[0]);
    u16(e[1]);
    u32(e[2]);
    u16(e[3]);  // a SHORT sits in the first two bytes of the value field
    u16(0);
  }
  // A zero link to the next directory ends the chain.
  u32(0);
  return b;
}

TEST(ExifOrientation, BothByteOrdersAndRewrite) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    // Another entry stands first, so the reader has to step over it to find tag 0x0112.
    Bytes t = Tiff(big, {{0x010F, 2, 1, 0}, {0x0112, 3, 1, 6}});
    EXPECT_EQ(rskit::ExifOrientation(t.data(), t.size()), 6u);
    EXPECT_TRUE(rskit::SetExifOrientation(t.data(), t.size(), 1));
    EXPECT_EQ(rskit::ExifOrientation(t.data(), t.size()), 1u);
    EXPECT_EQ(t.size(), Tiff(big, {{0x010F, 2, 1, 0}, {0x0112, 3, 1, 1}}).size());
    // Comparing with a freshly built structure shows that the rewrite changed the value and no
    // other byte.
    EXPECT_EQ(t, Tiff(big, {{0x010F, 2, 1, 0}, {0x0112, 3, 1, 1}}));
  }
}

TEST(ExifOrientation, AbsentOrDamagedGivesZero) {
  // Cut to 18 bytes, this keeps the header, the entry count and the first 8 of the entry's 12
  // bytes, so the value itself is gone.
  Bytes ok = Tiff(false, {{0x0112, 3, 1, 8}});
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"no entry", Tiff(false, {{0x010F, 2, 1, 0}})},
      {"value 0", Tiff(false, {{0x0112, 3, 1, 0}})},
      {"value 9", Tiff(true, {{0x0112, 3, 1, 9}})},
      {"wrong type", Tiff(false, {{0x0112, 4, 1, 6}})},
      {"count 2", Tiff(false, {{0x0112, 3, 2, 6}})},
      {"cut inside the entry", Bytes(ok.begin(), ok.begin() + 18)},
      {"cut in the header", Bytes(ok.begin(), ok.begin() + 6)},
      {"not TIFF", Bytes{'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0}},
      {"directory beyond the end", Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}},
      {"directory inside the header", Bytes{'I', 'I', 42, 0, 2, 0, 0, 0, 0, 0}},
      {"count beyond the data", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rskit::ExifOrientation(c.data.data(), c.data.size()), 0u);
    Bytes before = c.data;
    // These two entries are well formed and just hold a value outside 1 to 8, so the refusal
    // checked below is not expected of them.
    if (std::string(c.what) == "value 0" || std::string(c.what) == "value 9") continue;
    EXPECT_FALSE(rskit::SetExifOrientation(c.data.data(), c.data.size(), 1));
    // A refused rewrite must leave the data as it was.
    EXPECT_EQ(c.data, before);
  }
  EXPECT_EQ(rskit::ExifOrientation(nullptr, 0), 0u);
  // The structure is good here; the new value 9 is what gets refused.
  EXPECT_FALSE(rskit::SetExifOrientation(ok.data(), ok.size(), 9));
}

}  // namespace
