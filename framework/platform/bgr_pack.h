// Sixteen pixels of three 8-bit sample vectors stored as blue, green, red
// bytes, shared by the readers that interleave planes (PCX 24-bit lines,
// JPEG 2000 components).
#ifndef RSFORMATS_PLATFORM_BGR_PACK_H
#define RSFORMATS_PLATFORM_BGR_PACK_H

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace rs_pack {

// The 48 bytes of sixteen pixels into o, two pixels stored eight bytes at a
// time, the last two bytes of each store overwritten by the next: the
// stores reach two bytes past the 48, so o needs room for 50.
inline void StoreBgr16(__m128i bb, __m128i gg, __m128i rr, uint8_t* o) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bgLo = _mm_unpacklo_epi8(bb, gg), bgHi = _mm_unpackhi_epi8(bb, gg);
  const __m128i r0Lo = _mm_unpacklo_epi8(rr, zero), r0Hi = _mm_unpackhi_epi8(rr, zero);
  // Sixteen pixels as blue, green, red, 0 words.
  const __m128i w[4] = {_mm_unpacklo_epi16(bgLo, r0Lo), _mm_unpackhi_epi16(bgLo, r0Lo),
                        _mm_unpacklo_epi16(bgHi, r0Hi), _mm_unpackhi_epi16(bgHi, r0Hi)};
  for (const __m128i& v : w) {
    uint64_t q[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v);
    for (uint64_t p : q) {
      p = (p & 0xFFFFFFu) | ((p >> 8) & 0xFFFFFF000000u);
      std::memcpy(o, &p, 8);
      o += 6;
    }
  }
}

}  // namespace rs_pack

#endif
#endif  // RSFORMATS_PLATFORM_BGR_PACK_H
