// libFuzzer target: one format (RS_FUZZ_FORMAT_INDEX >= 0) or detection over
// all formats (-1), driven through the plug-in's interface.
#include <cstddef>
#include <cstdint>

#include "driver.h"

#ifndef RS_FUZZ_FORMAT_INDEX
#define RS_FUZZ_FORMAT_INDEX -1
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DriveLimits limits;
  // Pages as large as users have (rows far beyond 32 KiB, tens of
  // megapixels), within a budget per input that keeps a decompression bomb
  // inside the fuzzer's memory and time limits: one 64 MP page of 32-bit
  // pixels is a 256 MB frame buffer, and at most 128 MP are decoded per input.
  limits.maxPixels = uint64_t(64) << 20;
  limits.maxTotalPixels = uint64_t(128) << 20;
  limits.maxPages = 64;
  limits.hashPixels = false;
  DriveRead(&fmt_GetDllInfo, RS_FUZZ_FORMAT_INDEX, data, size, limits);
  return 0;
}
