// Exif Orientation: a bounded walk of the first TIFF image directory.
#include "rsformats/hostkit/exif.h"

#include "platform/byteorder.h"

namespace rskit {
namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;

// The accessors do no bounds checks; FindOrientation has to prove that an offset lies inside the
// data before using them.
struct Tiff {
  const uint8_t* data;
  size_t size;
  bool big;  // "MM": most significant byte first
  uint32_t U16(size_t at) const {
    return big ? byteorder::Be16(data + at) : byteorder::U16(data + at);
  }
  uint32_t U32(size_t at) const {
    return big ? byteorder::Be32(data + at) : byteorder::U32(data + at);
  }
};

// Offset of the Orientation value (a SHORT held in the entry), or 0.
size_t FindOrientation(const uint8_t* data, size_t size, bool* big) {
  if (!data || size < 8) return 0;
  if (data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0)
    *big = false;
  else if (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42)
    *big = true;
  else
    return 0;
  Tiff t{data, size, *big};
  uint64_t ifd = t.U32(4);
  // ifd is 64 bits wide, so adding 2 to an offset near 0xFFFFFFFF cannot wrap and slip past the
  // size test.
  if (ifd < 8 || ifd + 2 > size) return 0;
  uint32_t count = t.U16(size_t(ifd));
  for (uint32_t i = 0; i < count; ++i) {
    // Entries are 12 bytes each and follow the 2-byte count: with the directory at 8, entry 1
    // starts at 8 + 2 + 12 = 22.
    uint64_t e = ifd + 2 + uint64_t(i) * 12;
    // Checking the whole entry also covers the value inside it, so callers can read or write two
    // bytes at the returned offset without another test.
    if (e + 12 > size) return 0;
    if (t.U16(size_t(e)) != kOrientationTag) continue;
    if (t.U16(size_t(e + 2)) != kTypeShort || t.U32(size_t(e + 4)) != 1) return 0;
    // With a directory at 8 or later this is at least 18, which leaves 0 free to mean not found.
    return size_t(e + 8);
  }
  return 0;
}

}  // namespace

uint32_t ExifOrientation(const uint8_t* data, size_t size) {
  bool big = false;
  size_t at = FindOrientation(data, size, &big);
  if (!at) return 0;
  uint32_t v = Tiff{data, size, big}.U16(at);
  // A stored value outside 1 to 8 is reported like a missing tag.
  return v >= 1 && v <= 8 ? v : 0;
}

// Overwrites the two value bytes in place, in the data's own byte order. It cannot add a tag: data
// without a usable Orientation entry, or a value outside 1 to 8, is left untouched and gives
// false.
bool SetExifOrientation(uint8_t* data, size_t size, uint32_t value) {
  bool big = false;
  size_t at = FindOrientation(data, size, &big);
  if (!at || value < 1 || value > 8) return false;
  if (big)
    byteorder::PutBe16(data + at, value);
  else
    byteorder::PutU16(data + at, value);
  return true;
}

}  // namespace rskit
