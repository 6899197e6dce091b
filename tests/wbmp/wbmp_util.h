// Helpers of the WBMP tests beside the shared kit: the format indexes, a
// row of a decoded page, and a frame buffer for pages of any announced size.
#ifndef RSFORMATS_TESTS_WBMP_UTIL_H
#define RSFORMATS_TESTS_WBMP_UTIL_H

#include <cstdint>
#include <vector>

#include "kit.h"

namespace rstest {

// GetFormat indexes of WBMP and of the anymap formats it must not be taken for.
constexpr uint32_t kWbmpIndex = 10, kPbmIndex = 3, kPgmIndex = 4, kPpmIndex = 5;

// Pixel bytes of row y of a decoded page (without the row padding).
inline Bytes RowOf(const TestPage* p, uint32_t y) {
  auto& fb = const_cast<DMemoryFrameBuffer&>(p->fb);
  return Bytes(fb.Row(y), fb.Row(y) + fb.PixelBytes());
}

// A frame buffer of any announced size that hands out one small scratch
// row, so that a page of billions of pixels can be read without the host's
// memory. LockRect is refused.
struct ScratchRows final : DFrameBuffer {
  uint8_t scratch[64] = {};
  int locks = 0;
  uint8_t* LockRow(uint32_t, uint32_t, DBitsData*, int32_t*) override {
    ++locks;
    return scratch;
  }
  void UnlockRow(DBitsData*) override {}
  uint32_t LockRect(const int32_t[4], uint32_t, DBitsData*) override { return FB_E_BADACCESS; }
  void UnlockRect(DBitsData*) override {}
  uint32_t GetLineByteWidth() override { return sizeof(scratch); }
};

}  // namespace rstest

#endif  // RSFORMATS_TESTS_WBMP_UTIL_H
