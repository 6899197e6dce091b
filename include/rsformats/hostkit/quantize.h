// Colour reduction: choosing a palette (median cut refined by k-means),
// mapping pixels to the nearest palette entry, Floyd-Steinberg dithering.
#ifndef RSKIT_QUANTIZE_H
#define RSKIT_QUANTIZE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rsformats/rsformats.h"

#pragma GCC visibility push(default)
namespace rskit {

// At most maxColors colours (1..256) for the blue, green, red of the pixels
// (4 bytes each, the fourth ignored). An image with no more distinct colours
// than maxColors gets exactly its colours.
std::vector<PaletteEntry> ChoosePalette(const uint8_t* bgra, size_t pixelCount, uint32_t maxColors);

// Index of the palette entry nearest to a colour (squared RGB distance; the
// lowest index wins ties).
uint32_t NearestEntry(const PaletteEntry* palette, uint32_t count, int b, int g, int r);

// One palette index per pixel into indices (width * height bytes), with
// Floyd-Steinberg error diffusion when dither is set.
void MapToPalette(const uint8_t* bgra, uint32_t width, uint32_t height, const PaletteEntry* palette,
                  uint32_t count, bool dither, uint8_t* indices);

// Peak signal-to-noise ratio in dB of two equally long byte arrays; 99 when
// they are equal.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace rskit
#pragma GCC visibility pop

#endif  // RSKIT_QUANTIZE_H
