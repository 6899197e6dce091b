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
#if (defined(__GNUC__) || defined(__clang__)) && !defined(__AVX__) && defined(__x86_64__)
#define RS_PNG_UNFILTER_ZEROUPPER 1
#include <immintrin.h>

#include "platform/cpu_features.h"
#endif
#endif

namespace png {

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

// Paeth on one- and two-byte pixels. The choice is put as bounds on a
// worked out from b and c, which do not wait for the byte to the left: with
// e = b - c, a is as close to a + e as b and c are exactly when a - c >=
// max(e, -2e) or a - c <= min(e, -2e); otherwise b is at least as close as
// c when 2 (a - c) + e >= 0 for e > 0 (<= 0 for e < 0; e = 0 always
// chooses a). That leaves three compares and two selections on the chain
// from one byte to the next. Selections are by masks, so that the compiler
// emits no branch on the data. The SSE2 build works the same bounds out in
// vector lanes and has no use for this scalar form, hence maybe_unused.
[[maybe_unused]] inline uint32_t PaethByte(uint32_t r, uint32_t b, uint32_t c, uint32_t a) {
  const int32_t e = int32_t(b) - int32_t(c);
  const int32_t m2e = -2 * e;
  const int32_t hi = int32_t(c) + (e > m2e ? e : m2e);
  const int32_t lo = int32_t(c) + (e < m2e ? e : m2e);
  const uint32_t positive = 0u - uint32_t(e > 0);
  const uint32_t half = uint32_t(e < 0 ? -e : e) >> 1;
  const int32_t k = int32_t(c + (half ^ positive));  // c - half - 1 for e > 0, else c + half
  const uint32_t rb = (r + b) & 0xFF, rc = (r + c) & 0xFF;
  const uint32_t first = rc ^ ((rb ^ rc) & positive);  // chosen above k
  const uint32_t second = rb ^ rc ^ first;
  // On the chain.
  const int32_t sa = int32_t(a);
  const uint32_t viaA = (r + a) & 0xFF;
  const uint32_t above = 0u - uint32_t(sa > k);
  const uint32_t viaBc = (first & above) | (second & ~above);
  const uint32_t useA = 0u - uint32_t((sa >= hi) | (sa <= lo));
  return (viaA & useA) | (viaBc & ~useA);
}

#ifndef RS_PNG_UNFILTER_SSE2

template <uint32_t kBpp>
void PaethSmall(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t a = i >= kBpp ? out[i - kBpp] : 0, c = i >= kBpp ? prev[i - kBpp] : 0;
    out[i] = uint8_t(PaethByte(raw[i], prev[i], c, a));
  }
}

#endif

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

// The bounds of MakePaethBounds, a pixel at a time in 16-bit lanes.
template <uint32_t kBpp>
void PaethPixels(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_set1_epi16(0xFF);
  const __m128i one = _mm_set1_epi16(1);
  __m128i a = zero, c = zero;
  for (uint32_t i = 0; i < n; i += kBpp) {
    const bool room = n - i >= kWord<kBpp>;
    __m128i b = _mm_unpacklo_epi8(LoadPixel<kBpp>(prev + i, room), zero);
    __m128i r = _mm_unpacklo_epi8(LoadPixel<kBpp>(raw + i, room), zero);
    // Off the chain from a.
    __m128i e = _mm_sub_epi16(b, c);
    __m128i minus2e = _mm_sub_epi16(zero, _mm_add_epi16(e, e));
    __m128i hiLess1 = _mm_sub_epi16(_mm_add_epi16(c, _mm_max_epi16(e, minus2e)), one);
    __m128i loPlus1 = _mm_add_epi16(_mm_add_epi16(c, _mm_min_epi16(e, minus2e)), one);
    __m128i positive = _mm_cmpgt_epi16(e, zero);
    __m128i half = _mm_srli_epi16(Abs16(e), 1);
    __m128i k = _mm_add_epi16(c, _mm_xor_si128(half, positive));  // c - half - 1 where e > 0
    __m128i rb = _mm_and_si128(_mm_add_epi16(r, b), low);
    __m128i rc = _mm_and_si128(_mm_add_epi16(r, c), low);
    __m128i first = _mm_or_si128(_mm_and_si128(positive, rb), _mm_andnot_si128(positive, rc));
    __m128i second = _mm_xor_si128(_mm_xor_si128(rb, rc), first);
    // On it.
    __m128i viaA = _mm_and_si128(_mm_add_epi16(r, a), low);
    __m128i aboveK = _mm_cmpgt_epi16(a, k);
    __m128i viaBc = _mm_or_si128(_mm_and_si128(aboveK, first), _mm_andnot_si128(aboveK, second));
    __m128i useA = _mm_or_si128(_mm_cmpgt_epi16(a, hiLess1), _mm_cmpgt_epi16(loPlus1, a));
    a = _mm_or_si128(_mm_and_si128(useA, viaA), _mm_andnot_si128(useA, viaBc));
    StorePixel<kBpp>(out + i, _mm_packus_epi16(a, a), room);
    c = b;
  }
}

// Paeth on one- and two-byte pixels: the bounds of PaethByte for a block of
// bytes are worked out eight at a time in 16-bit lanes first, leaving the
// chain from byte to byte (one chain for each byte of a pixel) three
// compares and three selections.
template <uint32_t kBpp>
void PaethSmall(const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n) {
  constexpr uint32_t kChunk = 256;
  alignas(16) int16_t hi[kChunk], lo[kChunk], k[kChunk], first[kChunk], second[kChunk];
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_set1_epi16(0xFF);
  // The first pixel has a = c = 0: it takes b.
  uint32_t i = 0;
  for (; i < kBpp && i < n; ++i) out[i] = uint8_t(raw[i] + prev[i]);
  int32_t a0 = i >= 1 ? out[0] : 0, a1 = i >= 2 ? out[1] : 0;
  while (i < n) {
    const uint32_t len = n - i < kChunk ? n - i : kChunk;
    uint32_t j = 0;
    for (; len - j >= 8; j += 8) {
      const uint32_t at = i + j;
      __m128i r =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw + at)), zero);
      __m128i b =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(prev + at)), zero);
      __m128i c = _mm_unpacklo_epi8(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(prev + at - kBpp)), zero);
      __m128i e = _mm_sub_epi16(b, c);
      __m128i m2e = _mm_sub_epi16(zero, _mm_add_epi16(e, e));
      __m128i positive = _mm_cmpgt_epi16(e, zero);
      __m128i half = _mm_srli_epi16(Abs16(e), 1);
      __m128i rb = _mm_and_si128(_mm_add_epi16(r, b), low);
      __m128i rc = _mm_and_si128(_mm_add_epi16(r, c), low);
      __m128i f = _mm_xor_si128(rc, _mm_and_si128(_mm_xor_si128(rb, rc), positive));
      Store16(reinterpret_cast<uint8_t*>(hi + j), _mm_add_epi16(c, _mm_max_epi16(e, m2e)));
      Store16(reinterpret_cast<uint8_t*>(lo + j), _mm_add_epi16(c, _mm_min_epi16(e, m2e)));
      Store16(reinterpret_cast<uint8_t*>(k + j), _mm_add_epi16(c, _mm_xor_si128(half, positive)));
      Store16(reinterpret_cast<uint8_t*>(first + j), f);
      Store16(reinterpret_cast<uint8_t*>(second + j), _mm_xor_si128(_mm_xor_si128(rb, rc), f));
    }
    for (; j < len; ++j) {
      const uint32_t r = raw[i + j], b = prev[i + j], c = prev[i + j - kBpp];
      const int32_t e = int32_t(b) - int32_t(c), m2e = -2 * e;
      const int32_t half = (e < 0 ? -e : e) >> 1;
      const int32_t rb = int32_t((r + b) & 0xFF), rc = int32_t((r + c) & 0xFF);
      hi[j] = int16_t(int32_t(c) + (e > m2e ? e : m2e));
      lo[j] = int16_t(int32_t(c) + (e < m2e ? e : m2e));
      k[j] = int16_t(e > 0 ? int32_t(c) - half - 1 : int32_t(c) + half);
      first[j] = int16_t(e > 0 ? rb : rc);
      second[j] = int16_t(e > 0 ? rc : rb);
    }
    // The chains.
    auto step = [&](uint32_t jj, int32_t a) {
      const int32_t viaA = int32_t((raw[i + jj] + uint32_t(a)) & 0xFF);
      // Both loaded first, so that the choice is a conditional move and not
      // a branch on the data.
      const int32_t ifAbove = first[jj], otherwise = second[jj];
      int32_t x = a > k[jj] ? ifAbove : otherwise;
      x = a >= hi[jj] ? viaA : x;
      x = a <= lo[jj] ? viaA : x;
      out[i + jj] = uint8_t(x);
      return x;
    };
    if constexpr (kBpp == 1) {
      for (j = 0; j < len; ++j) a0 = step(j, a0);
    } else {
      // Pixels start at even offsets and the block is whole pixels.
      for (j = 0; j + 2 <= len; j += 2) {
        a0 = step(j, a0);
        a1 = step(j + 1, a1);
      }
    }
    i += len;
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

#ifdef RS_PNG_UNFILTER_ZEROUPPER
// Code that ran before (the inflater) may leave the upper halves of the
// vector registers in use; on some processors every SSE2 instruction then
// waits on them, which made the pixel loops above three to four times
// slower. Where the processor has AVX, the halves are cleared before a row;
// whether it has is asked of the processor once, at the first row.
__attribute__((target("avx"))) void ClearUpperHalves() { _mm256_zeroupper(); }

#endif

}  // namespace

void PngUnfilterRow(uint32_t f, const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n,
                    uint32_t bpp) {
  if (n == 0) return;
#ifdef RS_PNG_UNFILTER_ZEROUPPER
  if (rs_cpu::HaveAvx()) ClearUpperHalves();
#endif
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

}  // namespace png
