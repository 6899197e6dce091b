// Device-independent-bitmap row decoding for icon images: bottom-up rows of
// 1, 4, 8, 16, 24 or 32 bits per pixel from a stream into a 32-bit
// blue-green-red-alpha frame buffer.
#ifndef RSFORMATS_BMP_DECODE_H
#define RSFORMATS_BMP_DECODE_H

#include <cstdint>

#include "host_runtime/hostlib40.h"

#ifndef PIXCORE_API
#define PIXCORE_API __attribute__((visibility("default")))
#endif

// Option bits of BMPDecodeEx's `options` argument.
enum : uint32_t {
  // Rows are stored bottom row first (file row 0 is the frame's last row).
  BMPDEC_BOTTOMUP = 0x00000001u,
  // Bits 24-31: the alpha given to pixels of depths without an alpha channel
  // (everything but 32 bits).
  BMPDEC_ALPHA_SHIFT = 24,
};

// Palette entry as stored in the file: blue, green, red, reserved.
struct BmpPaletteEntry {
  uint8_t blue, green, red, reserved;
};

extern "C" {
// Reads `rows` rows of `stride` bytes each from the stream's current position
// and stores `width` pixels of each as 32-bit pixels in `frame`, starting at
// frame row `firstRow` (counted in the direction the option bits give).
// Pixels beyond the frame's row width and rows outside the frame are read
// and dropped. 1-, 4- and 8-bit pixels are indices into `palette` (256
// entries; null gives black); 16-bit pixels are 5-5-5 (bit 15 unused);
// 24-bit pixels are blue, green, red; 32-bit pixels carry their own alpha.
// `reserved` must be null. Ticks progress once per row when given; a Tick of
// 0 stops the decoding.
// Returns 0; FMT_E_INVALIDARG for an unknown depth, a negative size, a
// stride too small for the width or a null stream or frame;
// FMT_W_TRUNCATED when the data ends before the last row (the rows read are
// stored); the stream's status when a read fails otherwise (the rows read
// before it are stored); FMT_E_ABORTED; FMT_E_OUTOFMEMORY.
PIXCORE_API uint32_t BMPDecodeEx(uint32_t bitCount, int32_t width, int32_t rows, DSIO* stream,
                                 int32_t stride, DFrameBuffer* frame, uint32_t firstRow,
                                 const void* reserved, DCallback* progress, uint32_t options,
                                 const BmpPaletteEntry* palette);
}

#endif  // RSFORMATS_BMP_DECODE_H
