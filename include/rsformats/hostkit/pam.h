// The host's own PAM (P7) reader and writer: the neutral exchange format of
// rsimg, independent of the plug-in's formats.
#ifndef RSKIT_PAM_H
#define RSKIT_PAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rsformats/hostkit/raster.h"
#include "rsformats/hostlib40.h"

#pragma GCC visibility push(default)
namespace rskit {

// True when the data starts like a PAM file ("P7" and a line end).
bool LooksLikePam(const uint8_t* data, size_t size);

// Reads a PAM image: depth 1 to 4, maxval 1 to 65535 (scaled to 8 bits).
// Depth 1 gives LAYOUT_GRAY8 (LAYOUT_MONO1 for BLACKANDWHITE), 2
// LAYOUT_GRAYALPHA16, 3 LAYOUT_BGR24, 4 LAYOUT_BGRA32. A page above maxPixels
// is refused before its pixels are allocated (*tooLarge set). False with a
// message in *error.
bool ReadPam(const uint8_t* data, size_t size, uint64_t maxPixels, Raster* out, std::string* error,
             bool* tooLarge);
// The same for a file of size bytes read from a stream, a block of rows at a
// time into the page (the file is not held whole); "cannot read the input"
// when a read fails.
bool ReadPamStream(DSIO* in, uint64_t size, uint64_t maxPixels, Raster* out, std::string* error,
                   bool* tooLarge);

// The PAM file of a page, maxval 255: GRAYSCALE, GRAYSCALE_ALPHA, RGB or
// RGB_ALPHA. Palette pages are expanded through their palette; 1-bit pages
// with a grey palette become GRAYSCALE with those two levels (0 and 255 for
// black and white).
std::vector<uint8_t> EncodePam(const Raster& r);
// The same bytes written to out (from its start) a block of rows at a time,
// without the file being held whole. 0, or the status of the failed write.
uint32_t WritePam(const Raster& r, DSIO* out);

}  // namespace rskit
#pragma GCC visibility pop

#endif  // RSKIT_PAM_H
