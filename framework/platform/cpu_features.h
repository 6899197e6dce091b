// Processor features the pixel loops choose their paths by, each asked of
// the processor once, the first time it is needed. __builtin_cpu_supports is
// not used: it links the compiler's feature probe, which runs its CPUID
// queries as a constructor in every process loading the code (each one a
// trap to the hypervisor on a virtual machine), whether or not a pixel is
// ever converted.
#ifndef RSFORMATS_PLATFORM_CPU_FEATURES_H
#define RSFORMATS_PLATFORM_CPU_FEATURES_H

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>

namespace rs_cpu {

// SSSE3 (byte shuffles); it works on the XMM registers, which every x86-64
// system saves.
inline bool HaveSsse3() {
  static const bool have = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0;
  }();
  return have;
}

// AVX in the processor and its registers saved by the system (OSXSAVE and
// the SSE and AVX state bits of XCR0).
inline bool HaveAvx() {
  static const bool have = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if ((c & bit_AVX) == 0 || (c & bit_OSXSAVE) == 0) return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6u) == 6u;
  }();
  return have;
}

}  // namespace rs_cpu

#endif
#endif  // RSFORMATS_PLATFORM_CPU_FEATURES_H
