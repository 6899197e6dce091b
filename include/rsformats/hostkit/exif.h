// The Orientation tag of Exif data (a TIFF structure from its byte-order
// mark on, as PROP_EXIF holds it): read, and rewritten in place.
#ifndef RSKIT_EXIF_H
#define RSKIT_EXIF_H

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(default)
namespace rskit {

// The Orientation (1..8) of the first image directory, or 0 when the data is
// not a TIFF structure, has no such entry or gives a value outside 1..8.
// Every offset is checked against size; only the first directory is read.
uint32_t ExifOrientation(const uint8_t* data, size_t size);

// Sets the Orientation entry of the first directory to value, in place.
// False (data unchanged) when there is no valid entry to set.
bool SetExifOrientation(uint8_t* data, size_t size, uint32_t value);

}  // namespace rskit
#pragma GCC visibility pop

#endif  // RSKIT_EXIF_H
