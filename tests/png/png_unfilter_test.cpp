// The reader's row unfiltering against a plain reconstruction written out
// here: every filter type, every pixel size, row lengths below, at and
// around the vector blocks (odd tails, rows shorter than one pixel's word),
// random and extreme bytes. Rows sit in buffers of their exact length, so a
// read or write past either end shows under the address sanitizer; the
// output row also carries guard bytes after it, checked in every build.
#include "png/png_unfilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using png::PngUnfilterRow;
using Bytes = std::vector<uint8_t>;

uint8_t ReferencePaeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  if (pb <= pc) return uint8_t(b);
  return uint8_t(c);
}

// Reconstruction byte by byte, with the left and above-left bytes of the
// first pixel taken as 0.
Bytes Reference(uint32_t f, const Bytes& raw, const Bytes& prev, uint32_t bpp) {
  Bytes out(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    int a = i >= bpp ? out[i - bpp] : 0;
    int b = prev[i];
    int c = i >= bpp ? prev[i - bpp] : 0;
    int x = raw[i];
    switch (f) {
      case 1:
        x += a;
        break;
      case 2:
        x += b;
        break;
      case 3:
        x += (a + b) / 2;
        break;
      case 4:
        x += ReferencePaeth(a, b, c);
        break;
      default:
        break;
    }
    out[i] = uint8_t(x);
  }
  return out;
}

Bytes MakeRow(uint32_t n, int pattern, std::mt19937* rng) {
  Bytes row(n);
  for (uint8_t& v : row) {
    switch (pattern) {
      case 0:
        v = uint8_t((*rng)());
        break;
      case 1:
        v = ((*rng)() & 1) ? 255 : 0;  // the ends of the Paeth distances
        break;
      case 2:
        v = uint8_t((*rng)() % 4);  // small differences: ties among a, b and c
        break;
      default:
        v = 200;  // flat: every predictor ties
        break;
    }
  }
  return row;
}

TEST(PngUnfilter, EveryFilterPixelSizeAndLengthMatchesReference) {
  std::mt19937 rng(20261225);
  std::vector<uint32_t> lengths;
  for (uint32_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (uint32_t n : {45u,  47u,  48u,  49u,  63u,  64u,  65u,   95u,   96u,   97u,
                     127u, 128u, 129u, 255u, 256u, 257u, 1000u, 1001u, 3840u, 3843u})
    lengths.push_back(n);
  const uint32_t kGuard = 16;
  for (uint32_t bpp : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    for (uint32_t n : lengths) {
      for (int pattern = 0; pattern < 4; ++pattern) {
        Bytes raw = MakeRow(n, pattern, &rng);
        Bytes prev = MakeRow(n, pattern == 3 ? 0 : pattern, &rng);
        for (uint32_t f = 0; f <= 5; ++f) {
          SCOPED_TRACE(testing::Message() << "bpp " << bpp << ", " << n << " bytes, pattern "
                                          << pattern << ", filter " << f);
          Bytes out(n + kGuard, 0xA5);
          PngUnfilterRow(f, raw.data(), prev.data(), out.data(), n, bpp);
          Bytes expected = Reference(f, raw, prev, bpp);
          EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
          EXPECT_EQ(Bytes(out.begin() + n, out.end()), Bytes(kGuard, 0xA5))
              << "written past the row";
        }
      }
    }
  }
}

// Rows unfiltered one after another, each the previous row of the next, with
// the filter changing from row to row as an encoder's choice does.
TEST(PngUnfilter, ChainedRowsMatchReference) {
  std::mt19937 rng(7);
  for (uint32_t bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
    for (uint32_t width : {1u, 2u, 5u, 17u, 333u}) {
      const uint32_t n = width * bpp;
      Bytes prevOurs(n, 0), prevReference(n, 0);
      for (int y = 0; y < 40; ++y) {
        const uint32_t f = rng() % 5;
        Bytes raw = MakeRow(n, y % 3, &rng);
        Bytes ours(n);
        PngUnfilterRow(f, raw.data(), prevOurs.data(), ours.data(), n, bpp);
        Bytes expected = Reference(f, raw, prevReference, bpp);
        ASSERT_EQ(ours, expected) << "bpp " << bpp << ", width " << width << ", row " << y
                                  << ", filter " << f;
        prevOurs = ours;
        prevReference = expected;
      }
    }
  }
}

// Paeth on every triple of left, above and above-left bytes: each row is
// pixel pairs whose first pixel holds a (as its unfiltered value) and c
// (above it) and whose second has b above it, the filtered bytes made by
// the reference. Each byte lane of a pixel takes its own share of the a
// values, as the lanes are worked alike.
TEST(PngUnfilter, PaethEveryByteTriple) {
  for (uint32_t bpp : {1u, 2u, 4u}) {
    const uint32_t n = 2 * bpp * 65536;
    Bytes prev(n), wanted(n), raw(n), ours(n);
    for (uint32_t t = 0; t < (256 + bpp - 1) / bpp; ++t) {
      for (uint32_t bc = 0; bc < 65536; ++bc) {
        for (uint32_t lane = 0; lane < bpp; ++lane) {
          const size_t i = size_t(2 * bc) * bpp + lane;
          wanted[i] = uint8_t(t * bpp + lane);  // a of the second pixel
          prev[i] = uint8_t(bc);                // c
          prev[i + bpp] = uint8_t(bc >> 8);     // b
          wanted[i + bpp] = uint8_t(bc * 7 + lane);
        }
      }
      for (size_t i = 0; i < n; ++i) {
        const int a = i >= bpp ? wanted[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
        raw[i] = uint8_t(wanted[i] - ReferencePaeth(a, prev[i], c));
      }
      PngUnfilterRow(4, raw.data(), prev.data(), ours.data(), n, bpp);
      ASSERT_EQ(ours, wanted) << "bpp " << bpp << ", a from " << t * bpp;
    }
  }
}

}  // namespace
