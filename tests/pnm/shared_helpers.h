// Helpers the PBM, PGM, PPM, WBMP and TGA tests share: format indexes,
// bytes from text, a row of a decoded page, Detect over bytes and a frame
// buffer for pages of any size.
#ifndef RSFORMATS_TESTS_PNM_SHARED_HELPERS_H
#define RSFORMATS_TESTS_PNM_SHARED_HELPERS_H

#include <cstdint>
#include <string>
#include <vector>

#include "plugin.h"

namespace rstest {

// GetFormat indexes.
constexpr uint32_t kPbm = 3, kPgm = 4, kPpm = 5, kWbmp = 10;

inline std::vector<uint8_t> BytesOf(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}
inline std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Pixel bytes of row y of a decoded page (without the row padding).
inline std::vector<uint8_t> RowOf(TestPage* p, uint32_t y) {
  const uint8_t* r = p->fb.Row(y);
  return std::vector<uint8_t>(r, r + p->fb.PixelBytes());
}

// Runs Detect of a format over bytes.
inline uint32_t DetectBytes(uint32_t index, const std::vector<uint8_t>& bytes) {
  Format f = GetFormat(index);
  DSizedMemoryBlock s;
  s.Assign(bytes.data(), bytes.size());
  return f.t.Detect(&s);
}

// A frame buffer of any announced size that hands out one small scratch row,
// so that a page of billions of pixels can be read without the host's memory.
struct ScratchFrameBuffer final : DFrameBuffer {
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

#endif  // RSFORMATS_TESTS_PNM_SHARED_HELPERS_H
