// Drives the plug-in over one input the way a host does: detect, open,
// describe every page, decode it into a frame buffer. Shared by the fuzz
// targets and the truncation sweeps of the tests.
#ifndef RSFORMATS_FUZZ_DRIVER_H
#define RSFORMATS_FUZZ_DRIVER_H

#include <cstddef>
#include <cstdint>

#include "rsformats/rsformats.h"

// What one input may cost. A page is decoded when it fits maxPixels and the
// pixels decoded so far for this input plus its own stay within
// maxTotalPixels; other pages are described but not decoded, and counted.
struct DriveLimits {
  uint64_t maxPixels = uint64_t(1) << 22;       // per page
  uint64_t maxTotalPixels = uint64_t(1) << 24;  // summed over the pages of one input
  uint32_t maxPages = 16;                       // pages described; later ones are counted
  bool hashPixels = true;                       // fill DriveResult::pixelHash
};

struct DriveResult {
  bool detected = false;        // Detect gave a level below 4
  uint32_t status = 0;          // the first failure, or the last warning, or 0
  uint32_t pages = 0;           // page count from OpenRead
  uint32_t pagesRead = 0;       // pages whose decode was attempted
  uint32_t pagesOverLimit = 0;  // pages not decoded: beyond maxPages, or too many pixels
  uint64_t pixelsRead = 0;      // width x height summed over the pages decoded
  uint64_t pixelHash = 0;       // FNV-1a over every decoded row (hashPixels)
};

// formatIndex: a GetFormat index, or -1 to take the best Detect level of all
// formats (ties: table order).
DriveResult DriveRead(GetDllInfoFn getDllInfo, int formatIndex, const uint8_t* data, size_t size,
                      const DriveLimits& limits = DriveLimits());

#endif  // RSFORMATS_FUZZ_DRIVER_H
