// Drives the plug-in over one input the way a host does: detect, open,
// describe every page, decode it into a frame buffer. Shared by the fuzz
// targets and the truncation sweeps of the tests.
#ifndef RSFORMATS_FUZZ_DRIVER_H
#define RSFORMATS_FUZZ_DRIVER_H

#include <cstddef>
#include <cstdint>

#include "rsformats/rsformats.h"

struct DriveLimits {
  uint64_t maxPixels = uint64_t(1) << 22;  // per page; larger pages are skipped
  uint32_t maxPages = 16;
};

struct DriveResult {
  bool detected = false;   // Detect gave a level below 4
  uint32_t status = 0;     // the first failure, or the last warning, or 0
  uint32_t pages = 0;      // page count from OpenRead
  uint32_t pagesRead = 0;  // pages whose decode was attempted
  uint64_t pixelHash = 0;  // FNV-1a over every decoded row
};

// formatIndex: a GetFormat index, or -1 to take the best Detect level of all
// formats (ties: table order).
DriveResult DriveRead(GetDllInfoFn getDllInfo, int formatIndex, const uint8_t* data, size_t size,
                      const DriveLimits& limits = DriveLimits());

#endif  // RSFORMATS_FUZZ_DRIVER_H
