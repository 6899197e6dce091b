// The codec library's JPEG 2000 coder (ISO/IEC 15444-1), for JP2 files and
// bare codestreams. A format derives from JPEG2000 and connects it to its
// streams through four hooks: ReadSource and SeekSource (compressed bytes
// in), WriteSink and SeekSink (decoded raster or compressed file out). The
// coder keeps no state between calls.
#ifndef RSFORMATS_JPEG2000_H
#define RSFORMATS_JPEG2000_H

#include <cstdint>

#include "rsformats/rsformats.h"

#ifndef PIXCORE_API
#define PIXCORE_API __attribute__((visibility("default")))
#endif

// Container formats, as GetFormat and GetPageInfo report them and Encode
// takes them.
enum : int32_t {
  JP2_FORMAT_JP2 = 0,         // a JP2 file: signature box, boxes, codestream box
  JP2_FORMAT_CODESTREAM = 1,  // a bare codestream from SOC to EOC
  JP2_FORMAT_UNKNOWN = 2,     // neither
};

// Enumerated colour spaces of a JP2 colour box (colr), as GetPageInfo
// reports them (0 when the file names none).
enum : uint32_t {
  JP2_COLOURSPACE_SRGB = 16,
  JP2_COLOURSPACE_GREY = 17,
  JP2_COLOURSPACE_SYCC = 18,
};

// Statuses of the codec library's own facility, which the JPEG 2000 reader
// returns for pages it cannot show. The library registers a text for each of
// them, and for CODEC_S_COMPLETE, with the host runtime while it is loaded.
constexpr uint32_t CODEC_FACILITY = 5;
// The image has a component count other than one (grey) or three (colour),
// and no sRGB colour space that would make it colour.
constexpr uint32_t CODEC_E_BADHEADER = 0x82050003u;
// The decoded raster cannot be held, or a frame-buffer row cannot be locked.
constexpr uint32_t CODEC_E_OUTOFMEMORY = 0x820503E8u;

// Encode refuses images of more samples (width x height x components) than
// this with FMT_E_TOOLARGE: it holds the whole image while it encodes.
constexpr uint64_t JP2_MAX_SAMPLES = uint64_t(1) << 27;
// GetPageInfo and Decode refuse images wider or taller than this (a page's
// size is a signed 32-bit number); any other size is the host's to accept.
constexpr uint32_t JP2_MAX_SIDE = 0x7FFFFFFFu;
// Encode's quality when it is given 0 (on the scale of 1 to 100).
constexpr uint32_t JP2_DEFAULT_QUALITY = 95;

class PIXCORE_API JPEG2000 {
 public:
  JPEG2000();
  JPEG2000(const JPEG2000&) = delete;
  JPEG2000& operator=(const JPEG2000&) = delete;

  // Slot 0. Up to n bytes of compressed input into buffer; the count
  // delivered, 0 when the input has ended (or is to end).
  virtual uint32_t ReadSource(uint8_t* buffer, int32_t n);
  // Slot 1. Moves the input (origin 0 start, 1 current, 2 end); 0 or -1.
  virtual int32_t SeekSource(int32_t offset, uint32_t origin);
  // Slot 2. n bytes of output; a stream result (failing: the coder stops
  // with its status).
  virtual int64_t WriteSink(const uint8_t* data, int32_t n);
  // Slot 3. Moves the output; 0 or 1.
  virtual int32_t SeekSink(int32_t offset, uint32_t origin);

  virtual ~JPEG2000();

  // Where the next decoded row, n bytes, may be written in place: n
  // writable bytes, which Decode fills and then hands to WriteSink as its
  // data, or null (the default) for the coder's own row buffer.
  virtual uint8_t* SinkRow(int32_t n);

  // Reads the first bytes from the start of the input: JP2_FORMAT_JP2,
  // JP2_FORMAT_CODESTREAM or JP2_FORMAT_UNKNOWN.
  int32_t GetFormat();

  // Reads the headers from the start of the input (the JP2 boxes up to the
  // codestream's SIZ marker, or the codestream's SIZ). Sets, where the
  // pointers are not null: the component count delivered (a palette box
  // counts its columns), height, width, the first component's precision
  // minus one, the enumerated colour space (JP2_COLOURSPACE_..., 0 when none)
  // and the container format. Returns CODEC_S_COMPLETE, or
  //   FMT_E_BADFORMAT    neither a JP2 file nor a codestream
  //   FMT_E_BADHEADER    the boxes or the SIZ marker are damaged or end early
  //   FMT_E_TOOLARGE     wider or taller than JP2_MAX_SIDE
  //   a stream status    reading failed
  uint32_t GetPageInfo(uint16_t* components, uint32_t* height, uint32_t* width,
                       uint8_t* precisionMinusOne, uint32_t* colourSpace, int32_t* format);

  // Reads the whole input from the start, decodes it and writes the raster
  // through WriteSink, one call per row: rows from the top with nothing
  // between them: blue, green, red bytes for a colour image (three or more components, or an
  // sRGB one; further components such as alpha are dropped, sYCC is turned
  // into RGB), one byte per pixel for grey, and for a one-component image of
  // one-bit samples (width + 7) / 8 bytes, most significant bit first, 1 for
  // a set sample. Samples of other precisions are scaled to eight bits.
  // The image is decoded in bands of full rows (a few megasamples each),
  // each written before the next is decoded, so the memory used beyond the
  // compressed input stays bounded; rows may have been written when decoding
  // fails further down.
  // Returns CODEC_S_COMPLETE, a GetPageInfo failure, or
  //   FMT_E_CORRUPT      the data cannot be decoded, or ends before the
  //                      codestream is complete
  //   FMT_E_OUTOFMEMORY  memory ran out
  //   a stream status    WriteSink failed
  uint32_t Decode();

  // Encodes a width x height image of 8 bits per pixel and one component
  // (grey) or 24 bits and three components (blue, green, red bytes), rows
  // from the top without padding, as a JP2 file (format 0) or a bare
  // codestream (format 1). quality 100 is lossless (reversible wavelet);
  // 1 to 99 use the irreversible wavelet with a target peak signal-to-noise
  // ratio rising with the quality (values above 100 count as 100, 0 as
  // JP2_DEFAULT_QUALITY).
  // The file goes out through WriteSink in one pass, starting at the sink's
  // current position. Returns 0, FMT_E_BADPARAM (a shape other than those,
  // an empty image or no pixels), FMT_E_OUTOFMEMORY, FMT_E_TOOLARGE, or the
  // failing status of WriteSink.
  uint32_t Encode(int32_t format, uint32_t width, uint32_t height, uint32_t bitsPerPixel,
                  uint32_t components, const uint8_t* pixels, uint32_t quality);
};

#endif  // RSFORMATS_JPEG2000_H
