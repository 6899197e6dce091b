// The host's own PAM (P7) reader and writer: the neutral exchange format of
// rsimg, independent of the plug-in's formats.
#ifndef RSKIT_PAM_H
#define RSKIT_PAM_H

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The same for data that can be read only once, front to back (standard
// input, a pipe): prefix holds the bytes read so far (ended: all of them),
// more(buffer, n) reads up to n further bytes (the count, 0 at the end, -1
// on an error). Only the header and a block of rows are held besides the
// page. A header not found within maxBytes, or a read error, fails with
// *failure set (and no message); a page whose samples end too soon is "PAM
// pixel data cut short", as for ReadPam.
using PamMore = std::function<int64_t(uint8_t* buffer, size_t n)>;
enum class PamOnceFailure { kNone, kTooLong, kReadError };
bool ReadPamOnce(const uint8_t* prefix, size_t prefixSize, bool ended, const PamMore& more,
                 uint64_t maxBytes, uint64_t maxPixels, Raster* out, std::string* error,
                 bool* tooLarge, PamOnceFailure* failure);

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
