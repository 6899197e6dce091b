#include "pixels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <tmmintrin.h>

#include "platform/cpu_features.h"
#define RSKIT_HAVE_SSSE3_PATH 1
#endif

namespace rskit {

namespace {

// Each pixel is read whole before it is written, so that src may be dst.
void Swap24Plain(const uint8_t* s, uint8_t* d, size_t n) {
  for (size_t x = 0; x < n; ++x, s += 3, d += 3) {
    uint8_t b = s[0], g = s[1], r = s[2];
    d[0] = r, d[1] = g, d[2] = b;
  }
}

void Swap32Plain(const uint8_t* s, uint8_t* d, size_t n) {
  for (size_t x = 0; x < n; ++x, s += 4, d += 4) {
    uint8_t b = s[0], g = s[1], r = s[2], a = s[3];
    d[0] = r, d[1] = g, d[2] = b, d[3] = a;
  }
}

#ifdef RSKIT_HAVE_SSSE3_PATH
// Sixteen pixels (48 bytes, three vectors) a step: each output vector is
// its input vector shuffled, with the bytes of the pixels that straddle two
// vectors brought over from the neighbour (-128 in a shuffle gives 0). All
// three are read before any is written, and steps do not overlap, so src
// may be dst.
__attribute__((target("ssse3"))) void Swap24Ssse3(const uint8_t* s, uint8_t* d, size_t n) {
  const __m128i a0 = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -128);
  const __m128i b0 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                                   -128, -128, -128, -128, 1);
  const __m128i a1 = _mm_setr_epi8(-128, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                                   -128, -128, -128, -128, -128);
  const __m128i b1 = _mm_setr_epi8(0, -128, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -128, 15);
  const __m128i c1 = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                                   -128, -128, -128, 0, -128);
  const __m128i b2 = _mm_setr_epi8(14, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                                   -128, -128, -128, -128, -128);
  const __m128i c2 = _mm_setr_epi8(-128, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  size_t x = 0;
  for (; x + 16 <= n; x += 16, s += 48, d += 48) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(a, a0), _mm_shuffle_epi8(b, b0));
    __m128i o1 = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, a1), _mm_shuffle_epi8(b, b1)),
                              _mm_shuffle_epi8(c, c1));
    __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(b, b2), _mm_shuffle_epi8(c, c2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), o0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), o1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), o2);
  }
  Swap24Plain(s, d, n - x);
}

__attribute__((target("ssse3"))) void Swap32Ssse3(const uint8_t* s, uint8_t* d, size_t n) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  size_t x = 0;
  for (; x + 4 <= n; x += 4, s += 16, d += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(v, order));
  }
  Swap32Plain(s, d, n - x);
}

bool HaveSsse3() { return rs_cpu::HaveSsse3(); }
#endif

}  // namespace

void SwapRedBlue24(const uint8_t* src, uint8_t* dst, size_t n) {
#ifdef RSKIT_HAVE_SSSE3_PATH
  if (HaveSsse3()) return Swap24Ssse3(src, dst, n);
#endif
  Swap24Plain(src, dst, n);
}

void SwapRedBlue32(const uint8_t* src, uint8_t* dst, size_t n) {
#ifdef RSKIT_HAVE_SSSE3_PATH
  if (HaveSsse3()) return Swap32Ssse3(src, dst, n);
#endif
  Swap32Plain(src, dst, n);
}

}  // namespace rskit
