// The writer's row filters (Sub, Up, Average, Paeth) and the cost the
// adaptive choice ranks them by. Each function has a vector form (SSE2 where
// the target has it) and the plain byte loop it must match exactly; the
// writer calls the vector form, tests compare the two.
#ifndef RSFORMATS_PNG_PNG_FILTER_H
#define RSFORMATS_PNG_PNG_FILTER_H

#include <cstdint>

namespace png {

// Cost of a filtered row: the sum of its bytes read as signed values, taken
// as magnitudes (0..128 each). 64 bits wide so no row length can wrap it.
uint64_t PngRowCost(const uint8_t* row, uint32_t n);
uint64_t PngRowCostScalar(const uint8_t* row, uint32_t n);

// Writes filter f (1 Sub, 2 Up, 3 Average, 4 Paeth) of the n-byte row r
// against the previous row p (n bytes; unused by Sub, may then be null) into
// out, with bpp bytes a pixel (1..8; 1 for rows of under 8 bits a pixel).
// Returns the cost of the filtered row.
uint64_t PngFilterRow(uint32_t f, const uint8_t* r, const uint8_t* p, uint8_t* out, uint32_t n,
                      uint32_t bpp);
uint64_t PngFilterRowScalar(uint32_t f, const uint8_t* r, const uint8_t* p, uint8_t* out,
                            uint32_t n, uint32_t bpp);

}  // namespace png

#endif
