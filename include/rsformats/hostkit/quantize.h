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

// The same in steps, for pixels that are not in one array: the colours to
// choose from, counted (0x00RRGGBB keys; ChoosePalette counts every pixel
// of images up to 4194304 pixels, and a regular sample of larger ones, see
// PaletteSampleStep), then the palette chosen from the counts.
struct ColourCount {
  uint32_t key;    // 0x00RRGGBB
  uint32_t count;  // pixels of this colour
};
// Counts colours given one at a time; Sorted() gives them in ascending key
// order. Memory follows the number of distinct colours, not of pixels.
class ColourCounter {
 public:
  ColourCounter();
  void Add(uint32_t key) {
    if (key == lastKey_ && lastSlot_ < slots_.size()) {
      ++slots_[lastSlot_].count;
      return;
    }
    AddSlow(key);
  }
  void Add(uint32_t key, uint32_t count);
  size_t Distinct() const { return used_; }
  std::vector<ColourCount> Sorted() const;

 private:
  void AddSlow(uint32_t key);
  void Grow();
  std::vector<ColourCount> slots_;  // open addressing; count 0 marks a free slot
  size_t used_ = 0;
  uint32_t lastKey_ = 0xFFFFFFFFu;
  size_t lastSlot_ = ~size_t(0);
};
// Every step-th pixel (in order from the first) is what ChoosePalette counts
// of an image of pixelCount pixels.
size_t PaletteSampleStep(size_t pixelCount);
// ChoosePalette's choice from colours counted as above (ascending keys).
std::vector<PaletteEntry> ChoosePaletteFromCounts(std::vector<ColourCount> colours,
                                                  uint32_t maxColors);

// MapToPalette one row at a time, rows from the top: the same indices, with
// the error of dithering carried from row to row.
class RowMapper {
 public:
  RowMapper(const PaletteEntry* palette, uint32_t count, uint32_t width, bool dither);
  ~RowMapper();
  RowMapper(const RowMapper&) = delete;
  RowMapper& operator=(const RowMapper&) = delete;
  // width pixels of 4 bytes (blue, green, red, unused) to width indices
  // (all 0 for an empty palette).
  void MapRow(const uint8_t* bgra, uint8_t* indices);

 private:
  struct State;
  State* s_;
  uint32_t width_;
};

// Peak signal-to-noise ratio in dB of two equally long byte arrays; 99 when
// they are equal.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace rskit
#pragma GCC visibility pop

#endif  // RSKIT_QUANTIZE_H
