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
//                       cannot decode or encode (12-bit samples in a build
//                       without the 12-bit coder, see Pixcore_Jpeg12Version)
//   FMT_E_CORRUPT       the compressed data cannot be decoded at all
//   FMT_E_TOOLARGE      the image needs more working memory than allowed
//   FMT_E_OUTOFMEMORY   memory ran out
//   FMT_E_ABORTED       the derived class stopped the decoding
//   FMT_E_BADPARAM      Encode: an empty image or a call out of order
//   a stream status     Encode: the one FlushOutput gave back
//
// Colour files deliver blue, green, red; four-component (CMYK, YCCK) files
// are delivered the same way, the inks blended without a colour profile.
//
// Samples are always 8-bit bytes on this side. Files of 12-bit samples are
// decoded at 12 bits and each sample v delivered as v * 255 / 4095 rounded to
// the nearest integer, (v * 255 + 2047) / 4095; with writeBits 12 each byte b
// is encoded as the 12-bit sample b * 4095 / 255 rounded, (b * 4095 + 127) /
// 255, so that a byte comes back as itself.

// Processes as reported in `process`.
enum : uint32_t {
  JPEG_PROCESS_BASELINE = 0,
  JPEG_PROCESS_EXTENDED_HUFFMAN = 1,
  JPEG_PROCESS_PROGRESSIVE_HUFFMAN = 2,
  JPEG_PROCESS_EXTENDED_ARITHMETIC = 3,
  JPEG_PROCESS_PROGRESSIVE_ARITHMETIC = 4,
};

// Decode's maxRows for every row that remains.
constexpr uint32_t JPEG_ALL_ROWS = 0xFFFFFFFFu;
// The values of `colour` and of Encode's colour argument.
enum : uint32_t {
  JPEG_GREY = 0,    // one sample per pixel
  JPEG_COLOUR = 1,  // blue, green, red
};
// The most bytes a marker segment holds after its length field.
constexpr uint32_t JPEG_MAX_SEGMENT_BYTES = 65533;
// Encode's quality when it is given 0 (on the scale of 1 to 100).
constexpr uint32_t JPEG_DEFAULT_QUALITY = 75;

// The coders' records, private to the library: one coder per sample size.
struct JpegCoders;

class PIXCORE_API JPEG_Core {
 public:
  JPEG_Core();
  JPEG_Core(const JPEG_Core&) = delete;
  JPEG_Core& operator=(const JPEG_Core&) = delete;

  // Slot 0. Releases the decoder or encoder state.
  virtual ~JPEG_Core();

  // Slot 1. start != 0 begins the decoding of the image whose headers
  // ReadPageInfo read; start == 0 goes on with it. Delivers at most maxRows
  // rows through StoreScanlines (JPEG_ALL_ROWS: all). Returns CODEC_S_COMPLETE
  // (or one of the two warnings) once the last row is delivered, 0 while rows
  // remain, or a failure; after a failure or the last row the decoder is
  // closed.
  virtual uint32_t Decode(int32_t start, uint32_t maxRows);

  // Slot 2. Encodes a width x height image of one (grey) or three (colour 1:
  // blue, green, red) samples per pixel at quality 1..100 (0 counts as JPEG_DEFAULT_QUALITY,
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
  // Slot 9. Where the next row of decoded pixels, count bytes, may be
  // decoded in place: count writable bytes, which the decoder then hands to
  // StoreScanlines as its data, or null (the default) for the decoder's own
  // row buffer. Asked for rows of 8-bit grey or blue, green, red pixels only.
  virtual uint8_t* ScanlineTarget(uint32_t count);
  // Slot 10. The next row of source pixels, count bytes, where the derived
  // class holds it: the encoder reads the row there (until it asks for the
  // next one) in place of a FetchScanlines copy; null (the default) for
  // FetchScanlines. Asked for rows of 8-bit samples only.
  virtual const uint8_t* ScanlineSource(uint32_t count);

  // Reads the headers up to the first scan through FillInput and sets
  // sampleBits, colour, imageWidth, imageHeight, process, densityX and
  // densityY. The three pointers, when not null, receive width, height and
  // colour. Returns 0 or a failure status (negative as i32). A frame of a
  // precision the build cannot decode is still described (0); Decode then
  // refuses it.
  int32_t ReadPageInfo(uint32_t* width, uint32_t* height, uint32_t* colourOut);

  uint32_t sampleBits = 8;   // bits per sample of the file read
  uint32_t colour = 0;       // 1: colour (three channels, or CMYK delivered as three); else grey
  uint32_t imageWidth = 0;   // pixels
  uint32_t imageHeight = 0;  // pixels
  uint32_t process = 0;      // JPEG_PROCESS_...
  uint32_t densityX = 0;     // dots per inch; 0 when the file gives none
  uint32_t densityY = 0;
  uint32_t writeBits = 8;  // bits per sample to encode: 8, or 12 (where the build has it)

  // A marker segment: its marker code (0xFE for COM, 0xE1 for APP1, ...)
  // and its bytes after the length field.
  struct Segment {
    uint32_t marker;
    const uint8_t* data;
    uint32_t size;
  };
  // When set, ReadPageInfo hands it the COM, APP1 and APP2 segments before
  // the first scan, in file order, once the headers are read whole; the
  // bytes are valid only during the call.
  void (*segmentSink)(JPEG_Core* core, const Segment* segments, uint32_t count) = nullptr;
  // Segments Encode writes after the JFIF segment, in order; each of at most
  // JPEG_MAX_SEGMENT_BYTES (longer ones are left out). Not owned.
  const Segment* writeSegments = nullptr;
  uint32_t writeSegmentCount = 0;

 protected:
  // Called from StoreScanlines: ends the running Decode, which then returns
  // status (a failure).
  void AbortDecode(uint32_t status);

 private:
  // The work is done by a coder for each sample size: 8 bits, and 12 bits in
  // builds with the 12-bit libjpeg-turbo. runtime/codec/jpeg_core.cpp is
  // compiled once for each and defines these for its own Bits; the public
  // members above pick the coder by the file's precision or by writeBits.
  // They are not exported from the library.
#define RS_JPEG_CODER_MEMBER \
  template <int Bits>        \
  __attribute__((visibility("hidden")))
  RS_JPEG_CODER_MEMBER int32_t CoderReadHeaders(uint32_t* width, uint32_t* height,
                                                uint32_t* colourOut);
  RS_JPEG_CODER_MEMBER uint32_t CoderDecode(int32_t start, uint32_t maxRows);
  RS_JPEG_CODER_MEMBER uint32_t CoderEncode(uint32_t colour, uint32_t width, uint32_t height,
                                            uint8_t quality);
  RS_JPEG_CODER_MEMBER void CoderInitSource();
  RS_JPEG_CODER_MEMBER void CoderInitDestination();
  RS_JPEG_CODER_MEMBER void CoderRelease();  // closes the coder and frees its records
#undef RS_JPEG_CODER_MEMBER

  JpegCoders* coders_ = nullptr;
  uint32_t abortStatus_ = 0;
};

extern "C" {
// The libjpeg-turbo configurations this build codes with, for a host's
// --version: the 8-bit one, and the 12-bit one (or why there is none).
PIXCORE_API const char* Pixcore_JpegVersion(void);
PIXCORE_API const char* Pixcore_Jpeg12Version(void);
}

#endif  // RSFORMATS_JPEG_CORE_H
