// Pixel loops the kit's conversions share (PAM rows, rows for writers):
// red and blue exchanged between two rows of 24- or 32-bit pixels. Not part
// of the kit's interface.
#ifndef RSKIT_PIXELS_H
#define RSKIT_PIXELS_H

#include <cstddef>
#include <cstdint>

namespace rskit {

// n pixels of 3 bytes from src to dst with the first and third byte of each
// exchanged (BGR to RGB and back). src and dst are the same (in place) or do
// not overlap.
void SwapRedBlue24(const uint8_t* src, uint8_t* dst, size_t n);
// The same for pixels of 4 bytes; the fourth byte is kept.
void SwapRedBlue32(const uint8_t* src, uint8_t* dst, size_t n);

}  // namespace rskit

#endif  // RSKIT_PIXELS_H
