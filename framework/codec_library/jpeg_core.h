// The codec library's JPEG coder (ISO/IEC 10918-1). A format derives from
// JPEG_Core and connects it to its streams and pixels through four hooks:
// FillInput (compressed bytes in), StoreScanlines (decoded pixels out),
// FetchScanlines (pixels to encode in) and FlushOutput (compressed bytes out).
// The coder's own records stay inside the library; a derived class sees only
// the values below.
#ifndef RSFORMATS_JPEG_CORE_H
#define RSFORMATS_JPEG_CORE_H

#include <cstdint>

#include "rsformats/rsformats.h"

#ifndef PIXCORE_API
#define PIXCORE_API __attribute__((visibility("default")))
#endif

// Decode's result for an image whose every row has been delivered.
// CODEC_S_COMPLETE itself is in rsformats.h.
//
// Other results of ReadPageInfo, Decode and Encode:
//   0                   Decode: rows remain (a later Decode(0, n) goes on);
//                       Encode: the file is written
//   FMT_W_TRUNCATED     the data ended early (in the scans or before the
//                       end-of-image marker); every row was delivered, the
//                       missing part filled in by the decoder
//   FMT_W_DECOMPRESS    damaged data was skipped over: entropy-coded data
//                       that does not decode, stray bytes before a marker,
//                       or segments after the last scan that do not parse;
//                       every row was delivered
//   FMT_E_BADFORMAT     the data does not start with a JPEG start-of-image
//   FMT_E_BADHEADER     the headers are damaged or end before the first scan
//   FMT_E_UNSUPPORTED   a precision, component count or process this build
//                       cannot decode or encode (12-bit samples among them)
//   FMT_E_CORRUPT       the compressed data cannot be decoded at all
//   FMT_E_TOOLARGE      the image needs more working memory than allowed
//   FMT_E_OUTOFMEMORY   memory ran out
//   FMT_E_ABORTED       the derived class stopped the decoding
//   FMT_E_BADPARAM      Encode: an empty image or a call out of order
//   a stream status     Encode: the one FlushOutput gave back
//
// Colour files deliver blue, green, red; four-component (CMYK, YCCK) files
// are delivered the same way, the inks blended without a colour profile.

// Processes as reported in `process`.
enum : uint32_t {
  JPEG_PROCESS_BASELINE = 0,
  JPEG_PROCESS_EXTENDED_HUFFMAN = 1,
  JPEG_PROCESS_PROGRESSIVE_HUFFMAN = 2,
  JPEG_PROCESS_EXTENDED_ARITHMETIC = 3,
  JPEG_PROCESS_PROGRESSIVE_ARITHMETIC = 4,
};

struct JPEG_CoreState;  // the coder's records, private to the library

class PIXCORE_API JPEG_Core {
 public:
  JPEG_Core();
  JPEG_Core(const JPEG_Core&) = delete;
  JPEG_Core& operator=(const JPEG_Core&) = delete;

  // Slot 0. Releases the decoder or encoder state.
  virtual ~JPEG_Core();

  // Slot 1. start != 0 begins the decoding of the image whose headers
  // ReadPageInfo read; start == 0 goes on with it. Delivers at most maxRows
  // rows through StoreScanlines (0xFFFFFFFF: all). Returns CODEC_S_COMPLETE
  // (or one of the two warnings) once the last row is delivered, 0 while rows
  // remain, or a failure; after a failure or the last row the decoder is
  // closed.
  virtual uint32_t Decode(int32_t start, uint32_t maxRows);

  // Slot 2. Encodes a width x height image of one (grey) or three (colour 1:
  // blue, green, red) samples per pixel at quality 1..100 (0 counts as 75,
  // larger values as 100), with densityX/densityY in dots per inch and
  // writeBits bits per sample. Rows come from FetchScanlines, top row first;
  // the file goes out through FlushOutput. Returns 0 or a failure.
  virtual uint32_t Encode(uint32_t colour, uint32_t width, uint32_t height, uint8_t quality);

  // Slot 3. Compressed output. A failing stream result ends Encode with its
  // status. The default discards the data.
  virtual int64_t FlushOutput(const uint8_t* data, uint32_t count);
  // Slot 4. Fill buffer with count bytes of source pixels (normally one row).
  virtual void FetchScanlines(uint8_t* buffer, uint32_t count);
  // Slot 5. Fill buffer with up to count bytes of compressed input; the
  // number delivered, 0 when the input has ended.
  virtual uint32_t FillInput(uint8_t* buffer, uint32_t count);
  // Slot 6. count bytes of decoded pixels, rows in order from the top, one
  // byte per pixel for grey, blue, green, red for colour.
  virtual void StoreScanlines(const uint8_t* data, uint32_t count);
  // Slot 7. Prepares the compressed-input buffer; called by the decoder
  // before the first FillInput.
  virtual void d_src_init_src();
  // Slot 8. Prepares the compressed-output buffer; called by the encoder
  // before the first FlushOutput.
  virtual void d_dst_init_dst();

  // Reads the headers up to the first scan through FillInput and sets
  // sampleBits, colour, imageWidth, imageHeight, process, densityX and
  // densityY. The three pointers, when not null, receive width, height and
  // colour. Returns 0 or a failure status (negative as i32).
  int32_t ReadPageInfo(uint32_t* width, uint32_t* height, uint32_t* colourOut);

  uint32_t sampleBits = 8;   // bits per sample of the file read
  uint32_t colour = 0;       // 1: colour (three channels, or CMYK delivered as three); else grey
  uint32_t imageWidth = 0;   // pixels
  uint32_t imageHeight = 0;  // pixels
  uint32_t process = 0;      // JPEG_PROCESS_...
  uint32_t densityX = 0;     // dots per inch; 0 when the file gives none
  uint32_t densityY = 0;
  uint32_t writeBits = 8;  // bits per sample to encode: 8 or 12

 protected:
  // Called from StoreScanlines: ends the running Decode, which then returns
  // status (a failure).
  void AbortDecode(uint32_t status);

 private:
  JPEG_CoreState* state_ = nullptr;
  uint32_t abortStatus_ = 0;
};

#endif  // RSFORMATS_JPEG_CORE_H
