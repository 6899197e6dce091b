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
  // Small pages keep decompression bombs fast.
  limits.maxPixels = uint64_t(1) << 20;
  limits.maxPages = 8;
  DriveRead(&fmt_GetDllInfo, RS_FUZZ_FORMAT_INDEX, data, size, limits);
  return 0;
}
