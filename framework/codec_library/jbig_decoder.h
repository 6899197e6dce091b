// The codec library's JBIG decoder (ITU-T T.82 bi-level image entities),
// fed a whole entity in blocks. The decoder state lives inside the object, so
// a caller can hold it by value; Reset starts it afresh for the next entity.
#ifndef RSFORMATS_JBIG_DECODER_H
#define RSFORMATS_JBIG_DECODER_H

#include <cstddef>
#include <cstdint>

#ifndef PIXCORE_API
#define PIXCORE_API __attribute__((visibility("default")))
#endif

// Result codes of Decode_in.
enum : int32_t {
  DJBIG_OK = 0,           // the entity is complete; the image can be taken
  DJBIG_OK_INTR = 1,      // decoding stopped at a layer boundary; feed on
  DJBIG_AGAIN = 2,        // more data is needed
  DJBIG_NOMEM = 3,        // the image would need more memory than allowed
  DJBIG_ABORT = 4,        // the data carries an abort marker
  DJBIG_MARKER = 5,       // an unknown marker segment
  DJBIG_INVALID = 6,      // the data is damaged
  DJBIG_UNSUPPORTED = 7,  // a valid feature this decoder does not offer
  DJBIG_NOCONT = 8,       // the data continues an entity not seen
};

class PIXCORE_API DJBIGDecoder {
 public:
  // The most bytes all planes of one image may take; a header asking for
  // more is refused with DJBIG_NOMEM before anything is allocated.
  static constexpr uint64_t kMaxImageBytes = uint64_t(256) << 20;

  DJBIGDecoder();
  ~DJBIGDecoder();
  DJBIGDecoder(const DJBIGDecoder&) = delete;
  DJBIGDecoder& operator=(const DJBIGDecoder&) = delete;

  // Frees any image and makes the decoder ready for a new entity.
  void Reset();
  // Feeds n bytes; *consumed receives how many were used. Returns a
  // DJBIG_... code. After a code other than DJBIG_OK, DJBIG_OK_INTR and
  // DJBIG_AGAIN, further calls return the same failure.
  int32_t Decode_in(uint8_t* data, uint32_t n, uint32_t* consumed);
  // Size and plane count of the image; 0 before the header has been seen.
  uint32_t GetWidth() const;
  uint32_t GetHeight() const;
  uint32_t GetPlanes() const;
  // The packed rows of one plane ((width + 7) / 8 bytes a row, the most
  // significant bit first, 1 = black), or null when not available. Plane 0
  // is the most significant plane of a grey image, as the data stores it.
  uint8_t* GetImage(int32_t plane) const;
  // The row arrays of every plane (GetPlanes entries), or null.
  uint8_t* const* GetImage() const;
  // Rows of an image of one plane in one resolution layer that are fully
  // decoded while the data is still incomplete (after DJBIG_AGAIN), for
  // delivering what came before a cut; 0 for other images or before the
  // first row. The rows are in GetPartialImage until the next Decode_in or
  // Reset.
  uint32_t GetDecodedRows() const;
  uint8_t* GetPartialImage() const;

 private:
  // The jbigkit decoder state, kept opaque so this header does not need
  // jbig.h; its size is checked where it is used.
  alignas(8) unsigned char state_[1408];
  uint8_t* planes_[256];
  uint8_t header_[20];   // the header bytes collected so far
  uint32_t headerFill_;  // how many of them
  int32_t failure_;      // a sticky failure code, or 0
};

#endif  // RSFORMATS_JBIG_DECODER_H
