// Row filters for the writer: a plain loop per filter, and SSE2 forms that
// filter 16 bytes at a time. Encoding predicts from the unfiltered bytes
// only (the left byte, the byte above, the byte above-left), so unlike
// decoding there is no carried dependency and every filter vectorises.
#include "png/png_filter.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define RS_PNG_FILTER_SSE2 1
#include <emmintrin.h>
#endif

namespace png {

namespace {

inline uint32_t Cost(uint8_t v) { return v < 128 ? v : 256u - v; }

inline uint8_t Paeth(int a, int b, int c) {
  int pa = b > c ? b - c : c - b;
  int pb = a > c ? a - c : c - a;
  int pc = a + b - 2 * c;
  if (pc < 0) pc = -pc;
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

// Filters bytes [begin, end) of the row; the bytes of the first pixel have
// no left neighbour and predict from 0 there.
uint64_t FilterRange(uint32_t f, const uint8_t* r, const uint8_t* p, uint8_t* out, uint32_t begin,
                     uint32_t end, uint32_t bpp) {
  uint64_t cost = 0;
  uint32_t i = begin;
  switch (f) {
    case 1:
      for (; i < bpp && i < end; ++i) cost += Cost(out[i] = r[i]);
      for (; i < end; ++i) cost += Cost(out[i] = uint8_t(r[i] - r[i - bpp]));
      break;
    case 2:
      for (; i < end; ++i) cost += Cost(out[i] = uint8_t(r[i] - p[i]));
      break;
    case 3:
      for (; i < bpp && i < end; ++i) cost += Cost(out[i] = uint8_t(r[i] - (p[i] >> 1)));
      for (; i < end; ++i) cost += Cost(out[i] = uint8_t(r[i] - ((r[i - bpp] + p[i]) >> 1)));
      break;
    default:
      for (; i < bpp && i < end; ++i) cost += Cost(out[i] = uint8_t(r[i] - p[i]));
      for (; i < end; ++i)
        cost += Cost(out[i] = uint8_t(r[i] - Paeth(r[i - bpp], p[i], p[i - bpp])));
      break;
  }
  return cost;
}

#ifdef RS_PNG_FILTER_SSE2

inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Adds the magnitudes of the 16 signed bytes of v to the two 64-bit lanes of
// acc: min(v, -v) as unsigned bytes is v below 128 and 256 - v from 128 on.
inline __m128i AddCost(__m128i acc, __m128i v) {
  const __m128i zero = _mm_setzero_si128();
  __m128i m = _mm_min_epu8(v, _mm_sub_epi8(zero, v));
  return _mm_add_epi64(acc, _mm_sad_epu8(m, zero));
}

inline uint64_t Total(__m128i acc) {
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
  return lanes[0] + lanes[1];
}

inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// m ? x : y, lane by lane (m all ones or all zeros).
inline __m128i Select(__m128i m, __m128i x, __m128i y) {
  return _mm_or_si128(_mm_and_si128(m, x), _mm_andnot_si128(m, y));
}

// The Paeth predictor of eight bytes widened to 16-bit lanes, with the tie
// order of the scalar form: a, then b, then c.
inline __m128i Paeth16(__m128i a, __m128i b, __m128i c) {
  __m128i bc = _mm_sub_epi16(b, c);
  __m128i ac = _mm_sub_epi16(a, c);
  __m128i pa = Abs16(bc);
  __m128i pb = Abs16(ac);
  __m128i pc = Abs16(_mm_add_epi16(bc, ac));
  __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  __m128i useC = _mm_cmpgt_epi16(pb, pc);
  return Select(notA, Select(useC, c, b), a);
}

// Filters bytes [begin, end) in blocks of 16 (begin >= bpp for the filters
// with a left neighbour); returns the first byte not done.
uint32_t FilterBlocks(uint32_t f, const uint8_t* r, const uint8_t* p, uint8_t* out, uint32_t begin,
                      uint32_t end, uint32_t bpp, __m128i* acc) {
  uint32_t i = begin;
  __m128i sum = *acc;
  const __m128i zero = _mm_setzero_si128();
  switch (f) {
    case 1:
      for (; end - i >= 16; i += 16) {
        __m128i d = _mm_sub_epi8(Load(r + i), Load(r + i - bpp));
        Store(out + i, d);
        sum = AddCost(sum, d);
      }
      break;
    case 2:
      for (; end - i >= 16; i += 16) {
        __m128i d = _mm_sub_epi8(Load(r + i), Load(p + i));
        Store(out + i, d);
        sum = AddCost(sum, d);
      }
      break;
    case 3:
      for (; end - i >= 16; i += 16) {
        __m128i a = Load(r + i - bpp), b = Load(p + i);
        // The rounded-up average less the carry of an odd sum: (a + b) >> 1.
        __m128i avg =
            _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
        __m128i d = _mm_sub_epi8(Load(r + i), avg);
        Store(out + i, d);
        sum = AddCost(sum, d);
      }
      break;
    default:
      for (; end - i >= 16; i += 16) {
        __m128i a = Load(r + i - bpp), b = Load(p + i), c = Load(p + i - bpp);
        __m128i lo = Paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                             _mm_unpacklo_epi8(c, zero));
        __m128i hi = Paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                             _mm_unpackhi_epi8(c, zero));
        __m128i d = _mm_sub_epi8(Load(r + i), _mm_packus_epi16(lo, hi));
        Store(out + i, d);
        sum = AddCost(sum, d);
      }
      break;
  }
  *acc = sum;
  return i;
}

#endif  // RS_PNG_FILTER_SSE2

}  // namespace

uint64_t PngRowCostScalar(const uint8_t* row, uint32_t n) {
  uint64_t cost = 0;
  for (uint32_t i = 0; i < n; ++i) cost += Cost(row[i]);
  return cost;
}

uint64_t PngFilterRowScalar(uint32_t f, const uint8_t* r, const uint8_t* p, uint8_t* out,
                            uint32_t n, uint32_t bpp) {
  return FilterRange(f, r, p, out, 0, n, bpp);
}

#ifdef RS_PNG_FILTER_SSE2

uint64_t PngRowCost(const uint8_t* row, uint32_t n) {
  __m128i acc = _mm_setzero_si128();
  uint32_t i = 0;
  for (; n - i >= 16; i += 16) acc = AddCost(acc, Load(row + i));
  return Total(acc) + PngRowCostScalar(row + i, n - i);
}

uint64_t PngFilterRow(uint32_t f, const uint8_t* r, const uint8_t* p, uint8_t* out, uint32_t n,
                      uint32_t bpp) {
  // Up has no left neighbour; the others take their first pixel from the
  // plain loop so every block can read bpp bytes back.
  uint32_t head = f == 2 ? 0 : (bpp < n ? bpp : n);
  uint64_t cost = FilterRange(f, r, p, out, 0, head, bpp);
  __m128i acc = _mm_setzero_si128();
  uint32_t i = FilterBlocks(f, r, p, out, head, n, bpp, &acc);
  return cost + Total(acc) + FilterRange(f, r, p, out, i, n, bpp);
}

#else

uint64_t PngRowCost(const uint8_t* row, uint32_t n) { return PngRowCostScalar(row, n); }

uint64_t PngFilterRow(uint32_t f, const uint8_t* r, const uint8_t* p, uint8_t* out, uint32_t n,
                      uint32_t bpp) {
  return PngFilterRowScalar(f, r, p, out, n, bpp);
}

#endif

}  // namespace png
