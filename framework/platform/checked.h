// Size arithmetic on numbers read from files: products and sums of header
// fields, and the bytes of a row, each either exact or refused. Readers
// size their buffers and frame buffers through these so that no field can
// wrap a count around.
#ifndef RSFORMATS_PLATFORM_CHECKED_H
#define RSFORMATS_PLATFORM_CHECKED_H

#include <cstdint>
#include <initializer_list>

namespace checked {

// a * b into *out; false (and *out untouched) when it does not fit 64 bits.
inline bool Mul(uint64_t a, uint64_t b, uint64_t* out) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}

// a + b into *out; false when it does not fit 64 bits.
inline bool Add(uint64_t a, uint64_t b, uint64_t* out) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}

// The product of all factors into *out, when it fits and is at most limit.
inline bool Product(std::initializer_list<uint64_t> factors, uint64_t* out,
                    uint64_t limit = UINT64_MAX) {
  uint64_t r = 1;
  for (uint64_t f : factors)
    if (!Mul(r, f, &r)) return false;
  if (r > limit) return false;
  *out = r;
  return true;
}

// The sum of all terms into *out, when it fits and is at most limit.
inline bool Sum(std::initializer_list<uint64_t> terms, uint64_t* out, uint64_t limit = UINT64_MAX) {
  uint64_t r = 0;
  for (uint64_t t : terms)
    if (!Add(r, t, &r)) return false;
  if (r > limit) return false;
  *out = r;
  return true;
}

// Bytes of a row of `width` pixels of `bits` bits each, rounded up to a
// whole byte and then to a multiple of `align` bytes (1, 2, 4, ...), when
// that fits in 32 bits.
inline bool RowBytes(uint64_t width, uint32_t bits, uint32_t align, uint32_t* out) {
  uint64_t b;
  if (!Mul(width, bits, &b) || !Add(b, 7, &b)) return false;
  b /= 8;
  if (align > 1) {
    if (!Add(b, align - 1, &b)) return false;
    b -= b % align;
  }
  if (b > UINT32_MAX) return false;
  *out = uint32_t(b);
  return true;
}

}  // namespace checked

#endif  // RSFORMATS_PLATFORM_CHECKED_H
