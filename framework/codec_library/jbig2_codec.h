// The codec library's JBIG2 codec (ITU-T T.88). Decoding: the caller pumps a
// whole file in; PreDecode walks the segment headers, counts and checks the
// pages without decoding any; each page is then decoded on its own when it
// is asked for. Encoding: InitEncoder, AddPage for every page, then Encode
// writes the file to a stream; the coder is our own (runtime/codec/
// jbig2_encoder.cpp and jbig2_symbols.cpp), lossless.
#ifndef RSFORMATS_JBIG2_CODEC_H
#define RSFORMATS_JBIG2_CODEC_H

#include <cstddef>
#include <cstdint>

#ifndef PIXCORE_API
#define PIXCORE_API __attribute__((visibility("default")))
#endif

// InitDecoder flags.
enum : uint32_t {
  DJBIG2_EMBEDDED = 1,  // the data is a bare segment stream without the file header
  DJBIG2_FILE = 2,      // the data is a file starting with the identification string
};

// InitEncoder flags. Bits 4 and 5 hold the coding: 0 generic regions, 2
// symbols (0x20); 1 and 3 are refused.
enum : uint32_t {
  DJBIG2_ENC_SYMBOLS = 0x20,         // symbol dictionaries and text regions, the rest generic
  DJBIG2_ENC_EXACT_SYMBOLS = 0x200,  // symbol coding without refinement: only exactly equal
                                     // components share a symbol
  DJBIG2_ENC_FILE = 0x100,           // a file with the identification string and page count;
                                     // without it a bare segment stream (always sequential)
};
// Encode flags.
enum : uint32_t {
  DJBIG2_ENC_SEQUENTIAL = 0x1000,   // each segment header followed by its data; without it
                                    // random access: all headers first, then all data
  DJBIG2_ENC_END_OF_PAGE = 0x2000,  // an end-of-page segment after each page
  DJBIG2_ENC_END_OF_FILE = 0x4000,  // an end-of-file segment (always in random access)
};

class DSIO;

class PIXCORE_API DJbig2Codec {
 public:
  // The most bytes the file and one decoded page may take: an A0 page at
  // 600 dpi (about 19900 x 28100 pixels, 70 MB) fits. A page asking for more
  // is refused on its own, before anything is allocated for it; the other
  // pages of the file are read as usual.
  static constexpr uint64_t kMaxFileBytes = uint64_t(256) << 20;
  static constexpr uint64_t kMaxPageBytes = uint64_t(80) << 20;
  // Everything jbig2dec holds at once while it decodes one page: the page, a
  // region image as large as the page and the dictionaries. Beyond that,
  // each page's decode may allocate in all what its segment headers
  // announce (page, region images, tables) plus a fixed slack and a share
  // per byte of its data.
  static constexpr uint64_t kDecoderBudget = 2 * kMaxPageBytes + (uint64_t(32) << 20);
  // The decoding work a file may ask for, in pixels decoded (regions, the
  // grids of halftones, pattern bitmaps), plus a fixed charge per symbol and
  // text instance and one per segment searched for a referred-to segment:
  // kWorkBase plus kWorkPerByte for every byte of the file, plus what its
  // pages need to be cleared and drawn once by a region of the usual kind
  // (their pixels and bytes), that last share at most kWorkPageCap (one page
  // of kMaxPageBytes). Far more than scanned pages need from their coded
  // bytes, room for a large page that codes to few bytes, and a bound on
  // what a small damaged file can cost.
  static constexpr uint64_t kWorkBase = uint64_t(1) << 29;
  static constexpr uint64_t kWorkPerByte = uint64_t(1) << 14;
  static constexpr uint64_t kWorkPageCap = kMaxPageBytes * 9;

  static constexpr int32_t kTooLarge = -2;
  // Encoder results besides 0 and a failing stream's status (which is
  // negative as an int32_t): a bad argument or call order, and memory that
  // could not be had.
  static constexpr int32_t kBadArgument = -1;
  static constexpr int32_t kNoMemory = -3;

  DJbig2Codec();
  ~DJbig2Codec();
  DJbig2Codec(const DJbig2Codec&) = delete;
  DJbig2Codec& operator=(const DJbig2Codec&) = delete;

  // Starts a decoder. flags is DJBIG2_FILE or DJBIG2_EMBEDDED; the other
  // arguments are for global segments of embedded streams and must be
  // null and 0 for now. 0, or -1 when the arguments are not supported.
  int32_t InitDecoder(uint32_t flags, const void* globals, const void* reserved1, void* reserved2,
                      uint32_t globalsSize);
  // Appends n bytes of the file. 0, or -1 when the decoder is not started,
  // the file grows beyond kMaxFileBytes or memory runs out.
  int32_t PumpData(const uint8_t* data, uint32_t n);
  // Walks the segment headers of all data pumped, in time proportional to
  // the data: counts the pages and checks them. Decodes nothing. 0, or -1
  // when PumpData refused data, the data is not a JBIG2 file, describes no
  // page, a region is larger than its page, or the file asks for more work
  // than allowed. A page larger than kMaxPageBytes is kept in the count and
  // refused by GetPageInfo and DecodePage.
  int32_t PreDecode();
  // Pages described by the file (after PreDecode; 0 before).
  uint32_t GetPagesCount() const;
  // Size and resolution (dots per inch, 0 when the file leaves it open) of
  // a page. A page whose height is set only by its last stripe is decoded
  // to learn it. 0; kTooLarge when the page would take more than
  // kMaxPageBytes (its height set by its stripes: when they grow it beyond);
  // -1 when there is no such page or its size is unknown.
  int32_t GetPageInfo(uint32_t page, uint32_t* width, uint32_t* height, uint32_t* xres,
                      uint32_t* yres);
  // Decodes a page (again, after FreePageData). 0 when it was decoded,
  // kTooLarge as for GetPageInfo, -1 otherwise.
  int32_t DecodePage(uint32_t page);
  // The decoded rows of a page: (width + 7) / 8 bytes each, padded to a
  // multiple of 4 bytes, the most significant bit first, 1 = black. Null
  // when the page was not decoded. Valid until FreePageData.
  uint8_t* GetPageData(uint32_t page);
  void FreePageData(uint32_t page);
  // Decodes a page and hands its rows, top first, to row(context, y, bits,
  // bytes) straight from the decoder's image: bytes = (width + 7) / 8, the
  // most significant bit first, 1 = black, valid during the call. Keeps no
  // copy of the page (a page decoded before and not freed is handed from
  // that copy). Returns as DecodePage; no row is handed on a failure.
  using RowSink = void (*)(void* context, uint32_t y, const uint8_t* bits, uint32_t bytes);
  int32_t DecodePageRows(uint32_t page, RowSink row, void* context);
  // True when the data ends before the file does: a segment is cut, or
  // pages the file announces, the file's end-of-file segment (or, in a bare
  // segment stream, the end of the last page) are missing.
  // The pages before the cut decode as usual; the page that was cut holds
  // what its complete segments draw.
  bool IsTruncated() const;

  // Starts an encoder (dropping any earlier one) with DJBIG2_ENC_... flags.
  // 0, or kBadArgument for a coding other than generic or symbols.
  int32_t InitEncoder(uint32_t flags);
  // Adds a page: height rows of stride bytes, the most significant bit
  // first, 1 = black; bits past the width are ignored. xres and yres in
  // dots per inch, 0 when unknown. In generic coding the page is coded at
  // once and only its coded bytes are kept; in symbol coding its connected
  // components are kept (each distinct one once) until Encode. The caller
  // may reuse data as soon as AddPage returns. 0, kBadArgument (no encoder,
  // an empty page, a stride below the width, a side of 2^31 or more) or
  // kNoMemory.
  int32_t AddPage(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride,
                  uint32_t xres = 0, uint32_t yres = 0);
  // Writes the file of the pages added so far. 0, kBadArgument (no encoder
  // or no page), kNoMemory, or the status of the stream's failing write.
  // The encoder is spent afterwards: InitEncoder starts a new one.
  int32_t Encode(DSIO* stream, uint32_t flags);

 private:
  struct Encoder;
  void FreeEncoder();

  struct Page;
  struct Segment;
  struct Decoder;
  void Clear();
  void DropTables();  // the page and segment tables Walk made, and the pages' data
  int32_t Walk();
  int32_t Decode(uint32_t page, RowSink row = nullptr, void* context = nullptr);

  uint32_t flags_;
  bool started_;
  bool checked_;
  bool pumpFailed_;    // PumpData refused data: PreDecode fails
  bool truncated_;     // see IsTruncated
  uint8_t* data_;      // the file as pumped
  uint64_t size_;      // bytes in data_
  uint64_t capacity_;  // bytes allocated for data_
  Segment* segs_;      // every segment header walked, in file order
  uint32_t segCount_;
  Page* pages_;  // GetPagesCount entries
  uint32_t pageCount_;
  uint64_t globalAllowance_;  // bytes the global dictionaries' decode may allocate
  Decoder* decoder_;          // jbig2dec's allocator and global segments, made by the first decode
  Encoder* encoder_;          // from InitEncoder to Encode or destruction
};

#endif  // RSFORMATS_JBIG2_CODEC_H
