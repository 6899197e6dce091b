// The codec library interface: parameter-table expansion, deflate, CRC-32,
// PNG row unfiltering and the coders of published image standards. The
// plug-in only imports these; libpixcore40 is our implementation.
#ifndef RSFORMATS_PIXCORE40_H
#define RSFORMATS_PIXCORE40_H

#include <cstdint>

#include "host_runtime/hostlib40.h"
#include "rsformats/rsformats.h"

#ifndef PIXCORE_API
#define PIXCORE_API __attribute__((visibility("default")))
#endif

extern "C" {
// Copies `count` records of `table` into the host's list (its first u32 is
// the entry count). Returns 0, or FMT_E_INVALIDARG for a null list or a table
// larger than the list can hold. passThrough is not interpreted.
PIXCORE_API uint32_t Fill_FormatParameters(FormatParameterList* list, const FormatParameter* table,
                                           uint32_t count, uint32_t passThrough);

// The PNG CRC-32 continued from crc; DS_crc32(0, nullptr, 0) gives 0.
PIXCORE_API uint32_t DS_crc32(uint32_t crc, const uint8_t* data, uint32_t n);

// Undoes PNG filter 1 (Sub), 2 (Up), 3 (Average) or 4 (Paeth) on row in place.
// previousRow is the already unfiltered row above, or null for the first row
// (treated as zeros). bitsPerPixel is the pixel size in bits (1..64); filter
// bytes are the whole byte count for sub-byte pixels. Filter 0 and unknown
// filters leave the row as it is.
PIXCORE_API void UnPredict_PNG_row(uint32_t rowBytes, uint8_t bitsPerPixel, uint8_t* row,
                                   const uint8_t* previousRow, uint8_t filter);

// Codec library version texts, for a host's --version.
PIXCORE_API const char* Pixcore_ZlibVersion(void);
// Versions of the other libraries the codecs use: OpenJPEG, jbigkit, jbig2dec
// ("none (...)" when built without it) and the inflate back-end.
PIXCORE_API const char* Pixcore_OpenJpegVersion(void);
PIXCORE_API const char* Pixcore_JbigVersion(void);
PIXCORE_API const char* Pixcore_Jbig2Version(void);
PIXCORE_API const char* Pixcore_InflateVersion(void);
}

// zlib flush values and results as the plug-in uses them.
enum : int32_t {
  DZ_NO_FLUSH = 0,
  DZ_PARTIAL_FLUSH = 1,
  DZ_SYNC_FLUSH = 2,
  DZ_FULL_FLUSH = 3,
  DZ_FINISH = 4,
  DZ_OK = 0,
  DZ_STREAM_END = 1,
  DZ_NEED_DICT = 2,
  DZ_ERRNO = -1,
  DZ_STREAM_ERROR = -2,
  DZ_DATA_ERROR = -3,
  DZ_MEM_ERROR = -4,
  DZ_BUF_ERROR = -5,
};

// Output size up to which DZip inflates through zlib in an ISA-L build.
constexpr uint64_t kDZipSmallOutput = 256;

// zlib-format deflate (RFC 1950/1951) in either direction. After each
// Decompress or Compress call the caller reads GetAvailIn (unread input) and
// GetAvailOut (free output room).
class PIXCORE_API DZip {
 public:
  DZip();
  ~DZip();
  DZip(const DZip&) = delete;
  DZip& operator=(const DZip&) = delete;

  // Return zlib's result (DZ_OK on success).
  int32_t InitDecompress(int32_t windowBits);
  // As InitDecompress(windowBits), for a caller that takes at most
  // outputBound bytes from the stream. In a build that inflates through
  // ISA-L, a stream of at most kDZipSmallOutput bytes goes through zlib
  // instead: igzip's set-up of its decoding tables costs more than zlib takes
  // to inflate so little. Both give the same results.
  int32_t InitDecompress(int32_t windowBits, uint64_t outputBound);
  int32_t InitCompress(int32_t level, int32_t method, int32_t windowBits, int32_t memLevel,
                       int32_t strategy);
  void SetInBuffer(const uint8_t* data, uint32_t n);
  void SetOutBuffer(uint8_t* data, uint32_t n);
  int32_t Decompress(int32_t flush);
  int32_t Compress(int32_t flush);
  int32_t Reset();
  int32_t End();
  uint32_t GetAvailIn() const;
  uint32_t GetAvailOut() const;
  uint64_t GetTotalOut() const;

 private:
  struct State;
  State* state_ = nullptr;
};

// ---------------------------------------------------------------------------
// Coders of the remaining standards. Each format that uses one completes its
// declaration and implementation together with the format.

// JPEG (ISO/IEC 10918-1) through libjpeg-turbo; subclassed by JPEG and JNG.
#include "codec_library/jpeg_core.h"
// Bitmap rows of icon images.
#include "codec_library/bmp_decode.h"
// JPEG 2000 Part 1 through OpenJPEG.
#include "codec_library/jpeg2000.h"
// JBIG (ITU-T T.82) through jbigkit.
#include "codec_library/jbig_decoder.h"
// JBIG2 (ITU-T T.88): decoding through jbig2dec.
#include "codec_library/jbig2_codec.h"

#endif  // RSFORMATS_PIXCORE40_H
