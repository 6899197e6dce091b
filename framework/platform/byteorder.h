// Little-endian loads and stores of file fields, shared by the formats whose
// headers are little-endian (TGA, PCX, DCX).
#ifndef RSFORMATS_BYTEORDER_H
#define RSFORMATS_BYTEORDER_H

#include <cstdint>

namespace byteorder {

inline uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutU16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace byteorder

#endif  // RSFORMATS_BYTEORDER_H
