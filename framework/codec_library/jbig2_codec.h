// The codec library's JBIG2 codec (ITU-T T.88). Decoding: the caller pumps a
// whole file in, PreDecode checks and decodes it, and every page is then
// available by index. Encoding is not built yet.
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

class PIXCORE_API DJbig2Codec {
 public:
  // The most bytes the file, one decoded page and all of them may take; page
  // headers asking for more are refused before anything is allocated.
  static constexpr uint64_t kMaxFileBytes = uint64_t(256) << 20;
  static constexpr uint64_t kMaxPageBytes = uint64_t(32) << 20;        // 16384 x 16384 pixels
  static constexpr uint64_t kMaxTotalPageBytes = uint64_t(256) << 20;  // all pages together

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
  // Checks the segment headers of all data pumped and decodes the pages.
  // 0, or -1 when PumpData refused data, the data is not a JBIG2 file,
  // describes no page, or a page or a region is larger than allowed (a
  // region may not be larger than its page).
  int32_t PreDecode();
  // Pages described by the file (after PreDecode; 0 before).
  uint32_t GetPagesCount() const;
  // Size and resolution (dots per inch, 0 when the file leaves it open) of
  // a page. 0, or -1 when there is no such page or its size is unknown.
  int32_t GetPageInfo(uint32_t page, uint32_t* width, uint32_t* height, uint32_t* xres,
                      uint32_t* yres) const;
  // 0 when the page was decoded, -1 otherwise.
  int32_t DecodePage(uint32_t page);
  // The decoded rows of a page: (width + 7) / 8 bytes each, padded to a
  // multiple of 4 bytes, the most significant bit first, 1 = black. Null
  // when the page was not decoded. Valid until FreePageData.
  uint8_t* GetPageData(uint32_t page);
  void FreePageData(uint32_t page);

 private:
  struct Page;
  void Clear();

  uint32_t flags_;
  bool started_;
  bool checked_;
  bool pumpFailed_;    // PumpData refused data: PreDecode fails
  uint8_t* data_;      // the file as pumped
  uint64_t size_;      // bytes in data_
  uint64_t capacity_;  // bytes allocated for data_
  Page* pages_;        // GetPagesCount entries
  uint32_t pageCount_;
};

#endif  // RSFORMATS_JBIG2_CODEC_H
