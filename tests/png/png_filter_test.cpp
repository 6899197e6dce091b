// The writer's vector row filters against the plain byte loops: every
// filter, every pixel size, row lengths around the 16-byte blocks, random
// and extreme bytes. Rows are allocated to their exact length so a block
// that reads or writes past either end shows under the address sanitizer.
#include "png/png_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using png::PngFilterRow;
using png::PngFilterRowScalar;
using png::PngRowCost;
using png::PngRowCostScalar;
using Bytes = std::vector<uint8_t>;

// Row contents: random bytes, and the patterns that reach the edges of the
// Paeth and Average arithmetic (0 and 255 side by side, ties everywhere).
Bytes MakeRow(uint32_t n, int pattern, std::mt19937* rng) {
  Bytes row(n);
  for (uint32_t i = 0; i < n; ++i) {
    switch (pattern) {
      case 0:
        row[i] = uint8_t((*rng)());
        break;
      case 1:
        row[i] = ((*rng)() & 1) ? 255 : 0;
        break;
      case 2:
        row[i] = uint8_t(0x7F + ((*rng)() % 3));  // around the cost's sign change
        break;
      default:
        row[i] = uint8_t(pattern * 37);  // flat: every predictor ties
        break;
    }
  }
  return row;
}

TEST(PngFilter, VectorFormMatchesScalar) {
  std::mt19937 rng(20261222);
  const uint32_t kLengths[] = {0,  1,  2,  3,  5,  7,  8,  9,   15,  16,  17,  23,   31,
                               32, 33, 47, 63, 64, 65, 99, 127, 255, 256, 257, 1001, 3841};
  for (uint32_t bpp = 1; bpp <= 8; ++bpp) {
    for (uint32_t n : kLengths) {
      for (int pattern = 0; pattern < 5; ++pattern) {
        Bytes r = MakeRow(n, pattern, &rng);
        Bytes p = MakeRow(n, pattern == 4 ? 3 : (pattern + 1) % 4, &rng);
        SCOPED_TRACE(testing::Message()
                     << "bpp " << bpp << ", " << n << " bytes, pattern " << pattern);
        EXPECT_EQ(PngRowCost(r.data(), n), PngRowCostScalar(r.data(), n));
        for (uint32_t f = 1; f <= 4; ++f) {
          Bytes fast(n, 0xCC), slow(n, 0x33);
          uint64_t fc = PngFilterRow(f, r.data(), p.data(), fast.data(), n, bpp);
          uint64_t sc = PngFilterRowScalar(f, r.data(), p.data(), slow.data(), n, bpp);
          EXPECT_EQ(fc, sc) << "filter " << f;
          EXPECT_EQ(fast, slow) << "filter " << f;
          EXPECT_EQ(sc, PngRowCostScalar(slow.data(), n)) << "filter " << f;
        }
      }
    }
  }
}

TEST(PngFilter, ScalarFormsByHand) {
  // RGB, two pixels: r = (10,20,30, 200,5,255), p = (1,2,3, 250,0,100).
  const Bytes r = {10, 20, 30, 200, 5, 255};
  const Bytes p = {1, 2, 3, 250, 0, 100};
  struct Case {
    uint32_t filter;
    Bytes out;
    uint64_t cost;
  };
  const Case kCases[] = {
      // Sub: first pixel as is, then 200-10, 5-20, 255-30.
      {1, {10, 20, 30, 190, 241, 225}, 10 + 20 + 30 + 66 + 15 + 31},
      // Up: byte-wise difference with the row above.
      {2, {9, 18, 27, 206, 5, 155}, 9 + 18 + 27 + 50 + 5 + 101},
      // Average: left 0 on the first pixel; (10+250)/2=130, (20+0)/2=10, (30+100)/2=65.
      {3, {10, 19, 29, 70, 251, 190}, 10 + 19 + 29 + 70 + 5 + 66},
      // Paeth: b on the first pixel; then a=10 b=250 c=1 -> pb=9 smallest: b;
      // a=20 b=0 c=2 -> pa=2 smallest: a; a=30 b=100 c=3 -> pa=97, pb=27: b.
      {4, {9, 18, 27, 206, 241, 155}, 9 + 18 + 27 + 50 + 15 + 101},
  };
  for (const Case& c : kCases) {
    for (bool fast : {false, true}) {
      Bytes out(6);
      uint64_t cost = fast ? PngFilterRow(c.filter, r.data(), p.data(), out.data(), 6, 3)
                           : PngFilterRowScalar(c.filter, r.data(), p.data(), out.data(), 6, 3);
      EXPECT_EQ(out, c.out) << "filter " << c.filter << (fast ? " (vector)" : "");
      EXPECT_EQ(cost, c.cost) << "filter " << c.filter << (fast ? " (vector)" : "");
    }
  }
}

}  // namespace
