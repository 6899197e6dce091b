// Row unfiltering for the reader. The plain loops serve pixel sizes other
// than 1, 2, 3, 4, 6 and 8 bytes, the bytes past the last whole vector
// block, and targets without SSE2 (the x86-64 baseline). The rest:
// - Up adds 16 bytes at a time.
// - Sub is a running sum: each block of whole pixels (16 bytes, 15 for
//   three-byte pixels, 12 for six) is summed within itself by shifted adds,
//   then offset by the last pixel of the block before, which is kept
//   repeated across a register so the chain from block to block is one add.
// - Average and Paeth work a pixel at a time in a register (three bytes and
//   up), so that all bytes of a pixel go through the chain together.
//   Paeth picks among a, b and c as c plus (a - c), (b - c) or 0, so the
//   row's own bytes plus c are summed before the chain needs them.
// - Paeth and Average on one- and two-byte pixels stay scalar, with Paeth
//   choosing by conditional moves instead of branches: a pixel in a
//   register would carry only one or two useful lanes through the chain.
#include "png/png_unfilter.h"

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define RS_PNG_UNFILTER_SSE2 1
#include <emmintrin.h>
#endif

namespace {

// The Paeth predictor without branches: a when it is at least as close to
// a + b - c as b and c are, else b when at least as close as c, else c.
inline uint32_t Paeth(uint32_t a, uint32_t b, uint32_t c) {
  int32_t e = int32_t(b) - int32_t(c);
  int32_t t = int32_t(a) - int32_t(c);
  int32_t s = t + e;
  int32_t pa = e < 0 ? -e : e;
  int32_t pb = t < 0 ? -t : t;
  int32_t pc = s < 0 ? -s : s;
  int32_t bc = pb <= pc ? int32_t(b) : int32_t(c);
  int32_t low = pb <= pc ? pb : pc;
  return uint32_t(pa <= low ? int32_t(a) : bc);
}

// Bytes [begin, end) of the row one at a time; the first pixel's bytes have
// no left neighbour and take 0 for it (and for the byte above-left).
void UnfilterRange(uint32_t f, const uint8_t* raw, const uint8_t* prev, uint8_t* out,
                   uint32_t begin, uint32_t end, uint32_t bpp) {
  uint32_t i = begin;
  switch (f) {
    case 1:
      for (; i < bpp && i < end; ++i) out[i] = raw[i];
      for (; i < end; ++i) out[i] = uint8_t(raw[i] + out[i - bpp]);
      break;
    case 2:
      for (; i < end; ++i) out[i] = uint8_t(raw[i] + prev[i]);
      break;
    case 3:
      for (; i < bpp && i < end; ++i) out[i] = uint8_t(raw[i] + (prev[i] >> 1));
      for (; i < end; ++i) out[i] = uint8_t(raw[i] + ((out[i - bpp] + prev[i]) >> 1));
      break;
    case 4:
      for (; i < bpp && i < end; ++i) out[i] = uint8_t(raw[i] + prev[i]);
      for (; i < end; ++i) out[i] = uint8_t(raw[i] + Paeth(out[i - bpp], prev[i], prev[i - bpp]));
      break;
    default:
      if (end > i) std::memcpy(out + i, raw + i, end - i);
      break;
  }
}

// Paeth on pixels of kBpp bytes (1 or 2), each byte lane carried in its own
// variables so the two chains of a two-byte pixel overlap.
template <uint32_t kBpp>
void PaethSmall(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n) {
  uint32_t a[kBpp] = {}, c[kBpp] = {};
  for (uint32_t i = 0; i + kBpp <= n; i += kBpp) {
    for (uint32_t k = 0; k < kBpp; ++k) {
      uint32_t b = prev[i + k];
      uint32_t x = (raw[i + k] + Paeth(a[k], b, c[k])) & 0xFF;
      out[i + k] = uint8_t(x);
      a[k] = x;
      c[k] = b;
    }
  }
}

// Average on pixels of kBpp bytes (1 or 2), the left bytes kept in
// registers.
template <uint32_t kBpp>
void AverageSmall(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n) {
  uint32_t a[kBpp] = {};
  for (uint32_t i = 0; i + kBpp <= n; i += kBpp) {
    for (uint32_t k = 0; k < kBpp; ++k) {
      uint32_t x = (raw[i + k] + ((a[k] + prev[i + k]) >> 1)) & 0xFF;
      out[i + k] = uint8_t(x);
      a[k] = x;
    }
  }
}

#ifdef RS_PNG_UNFILTER_SSE2

inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// One pixel into the low bytes of a register. `room` says the whole
// register-sized word (4 or 8 bytes) at p lies within the row, which lets a
// three- or six-byte pixel load in one piece.
template <uint32_t kBpp>
inline __m128i LoadPixel(const uint8_t* p, bool room) {
  if constexpr (kBpp <= 4) {
    uint32_t v = 0;
    if (kBpp == 4 || room)
      std::memcpy(&v, p, 4);
    else
      std::memcpy(&v, p, kBpp);
    return _mm_cvtsi32_si128(int(v));
  } else {
    if (kBpp == 8 || room) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    uint64_t v = 0;
    std::memcpy(&v, p, kBpp);
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&v));
  }
}

// Stores the pixel in the low bytes of x; with room, the whole word, whose
// bytes past the pixel the next pixel overwrites.
template <uint32_t kBpp>
inline void StorePixel(uint8_t* p, __m128i x, bool room) {
  if constexpr (kBpp <= 4) {
    uint32_t v = uint32_t(_mm_cvtsi128_si32(x));
    if (kBpp == 4 || room)
      std::memcpy(p, &v, 4);
    else
      std::memcpy(p, &v, kBpp);
  } else {
    if (kBpp == 8 || room) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(p), x);
    } else {
      uint64_t v;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(&v), x);
      std::memcpy(p, &v, kBpp);
    }
  }
}

// Word size the pixel loads and stores use.
template <uint32_t kBpp>
constexpr uint32_t kWord = kBpp <= 4 ? 4 : 8;

void UpBlocks(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n) {
  uint32_t i = 0;
  for (; n - i >= 16; i += 16) Store16(out + i, _mm_add_epi8(Load16(raw + i), Load16(prev + i)));
  UnfilterRange(2, raw, prev, out, i, n, 1);
}

// v plus v shifted up by kShift, 2 kShift, 4 kShift ... bytes while the
// shift stays under kLimit: the running sum (Add) or the pattern of the
// first kShift bytes repeated (Or).
template <uint32_t kShift, uint32_t kLimit>
inline __m128i RunningSum(__m128i v) {
  if constexpr (kShift < kLimit) {
    v = _mm_add_epi8(v, _mm_slli_si128(v, kShift));
    return RunningSum<2 * kShift, kLimit>(v);
  } else {
    return v;
  }
}
template <uint32_t kShift>
inline __m128i Repeat(__m128i v) {
  if constexpr (kShift < 16) {
    v = _mm_or_si128(v, _mm_slli_si128(v, kShift));
    return Repeat<2 * kShift>(v);
  } else {
    return v;
  }
}

template <uint32_t kBpp>
void SubBlocks(const uint8_t* raw, uint8_t* out, uint32_t n) {
  // Whole pixels a block.
  constexpr uint32_t kBlock = 16 / kBpp * kBpp;
  __m128i carry = _mm_setzero_si128();  // last pixel so far, repeated
  uint32_t i = 0;
  for (; n - i >= 16; i += kBlock) {
    __m128i s = RunningSum<kBpp, kBlock>(Load16(raw + i));
    // The block's last pixel moved to the bottom, the bytes above it clear.
    __m128i last = _mm_srli_si128(_mm_slli_si128(s, 16 - kBlock), 16 - kBpp);
    // Bytes from kBlock to 16 are stored too; the next block or the tail
    // writes them again.
    Store16(out + i, _mm_add_epi8(s, carry));
    carry = _mm_add_epi8(carry, Repeat<kBpp>(last));
  }
  UnfilterRange(1, raw, nullptr, out, i, n, kBpp);
}

template <uint32_t kBpp>
void AveragePixels(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = _mm_setzero_si128();
  for (uint32_t i = 0; i < n; i += kBpp) {
    const bool room = n - i >= kWord<kBpp>;
    __m128i b = LoadPixel<kBpp>(prev + i, room);
    // (a + b) >> 1 in bytes: the rounded-up average less the odd sums' carry.
    __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(LoadPixel<kBpp>(raw + i, room), avg);
    StorePixel<kBpp>(out + i, a, room);
  }
}

inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

template <uint32_t kBpp>
void PaethPixels(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_set1_epi16(0xFF);
  __m128i a = zero, c = zero;  // 16-bit lanes
  for (uint32_t i = 0; i < n; i += kBpp) {
    const bool room = n - i >= kWord<kBpp>;
    __m128i b = _mm_unpacklo_epi8(LoadPixel<kBpp>(prev + i, room), zero);
    __m128i r = _mm_unpacklo_epi8(LoadPixel<kBpp>(raw + i, room), zero);
    // Off the chain: e = b - c, pa = |e|, and the row's bytes plus c.
    __m128i e = _mm_sub_epi16(b, c);
    __m128i pa = Abs16(e);
    __m128i rc = _mm_add_epi16(r, c);
    // On it: t = a - c, pb = |t|, pc = |t + e|.
    __m128i t = _mm_sub_epi16(a, c);
    __m128i pb = Abs16(t);
    __m128i pc = Abs16(_mm_add_epi16(t, e));
    __m128i notA = _mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc));
    __m128i eOr0 = _mm_andnot_si128(_mm_cmpgt_epi16(pb, pc), e);  // b - c, or 0 for c
    __m128i step = _mm_or_si128(_mm_and_si128(notA, eOr0), _mm_andnot_si128(notA, t));
    a = _mm_and_si128(_mm_add_epi16(rc, step), low);
    StorePixel<kBpp>(out + i, _mm_packus_epi16(a, a), room);
    c = b;
  }
}

template <uint32_t kBpp>
void UnfilterFixed(uint32_t f, const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n) {
  switch (f) {
    case 1:
      SubBlocks<kBpp>(raw, out, n);
      break;
    case 2:
      UpBlocks(raw, prev, out, n);
      break;
    case 3:
      if constexpr (kBpp <= 2)
        AverageSmall<kBpp>(raw, prev, out, n);
      else
        AveragePixels<kBpp>(raw, prev, out, n);
      break;
    default:
      if constexpr (kBpp <= 2)
        PaethSmall<kBpp>(raw, prev, out, n);
      else
        PaethPixels<kBpp>(raw, prev, out, n);
      break;
  }
}

#else

template <uint32_t kBpp>
void UnfilterFixed(uint32_t f, const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n) {
  if (f == 3 && kBpp <= 2)
    AverageSmall<kBpp>(raw, prev, out, n);
  else if (f == 4 && kBpp <= 2)
    PaethSmall<kBpp>(raw, prev, out, n);
  else
    UnfilterRange(f, raw, prev, out, 0, n, kBpp);
}

#endif  // RS_PNG_UNFILTER_SSE2

}  // namespace

void PngUnfilterRow(uint32_t f, const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n,
                    uint32_t bpp) {
  if (n == 0) return;
  if (f == 0 || f > 4) {
    std::memcpy(out, raw, n);
    return;
  }
  // Rows of whole pixels only reach the pixel loops; a row of 16-bit or
  // 8-bit samples always is one.
  if (n % bpp != 0) {
    UnfilterRange(f, raw, prev, out, 0, n, bpp);
    return;
  }
  switch (bpp) {
    case 1:
      UnfilterFixed<1>(f, raw, prev, out, n);
      break;
    case 2:
      UnfilterFixed<2>(f, raw, prev, out, n);
      break;
    case 3:
      UnfilterFixed<3>(f, raw, prev, out, n);
      break;
    case 4:
      UnfilterFixed<4>(f, raw, prev, out, n);
      break;
    case 6:
      UnfilterFixed<6>(f, raw, prev, out, n);
      break;
    case 8:
      UnfilterFixed<8>(f, raw, prev, out, n);
      break;
    default:
      UnfilterRange(f, raw, prev, out, 0, n, bpp);
      break;
  }
}
