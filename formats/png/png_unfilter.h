// The reader's row unfiltering: turns a filtered row back into pixel bytes
// given the unfiltered row above it. Sub, Average and Paeth carry a
// dependency from each pixel to the next, so the vector forms work a pixel
// at a time (Average, Paeth) or as a running sum over a block (Sub); Up and
// the running sums take 16 bytes at a time.
#ifndef RSFORMATS_PNG_PNG_UNFILTER_H
#define RSFORMATS_PNG_PNG_UNFILTER_H

#include <cstdint>

namespace png {

// Reverses filter f (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth; others are
// copied as None) of the n filtered bytes at raw into out, with prev the n
// unfiltered bytes of the row above (zeros for a first row) and bpp bytes a
// pixel (1..8; 1 for rows of under 8 bits a pixel). out overlaps neither
// raw nor prev; every read and write stays within the n bytes of each.
void PngUnfilterRow(uint32_t f, const uint8_t* raw, const uint8_t* prev, uint8_t* out, uint32_t n,
                    uint32_t bpp);

}  // namespace png

#endif
