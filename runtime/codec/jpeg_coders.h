// JPEG_Core's coders, one per sample size, and what they share. The coder of
// Bits-bit samples is JpegCoder<Bits>, defined by the compilation of
// jpeg_core.cpp for Bits (RS_JPEG_SAMPLE_BITS): against the system's 8-bit
// libjpeg-turbo, and, with RS_HAVE_JPEG12, against the 12-bit one built in
// the build tree (cmake/Jpeg12.cmake). jpeg_core_select.cpp holds the public
// entry points, which choose the coder.
//
// The precision of a file is known only once its frame header has been read,
// and the input comes through FillInput, which cannot go back. So the 8-bit
// coder reads the headers first, and every byte it is given is kept; when
// the frame turns out to hold 12-bit samples, the 12-bit coder is given the
// kept bytes again before FillInput is asked for more.
#ifndef RSFORMATS_RUNTIME_CODEC_JPEG_CODERS_H
#define RSFORMATS_RUNTIME_CODEC_JPEG_CODERS_H

#include <cstddef>
#include <cstdint>

#include "codec_library/jpeg_core.h"

template <int Bits>
struct JpegCoder;

// At most this many header bytes are kept for a second reading; a 12-bit
// file with more before its first scan is refused (FMT_E_TOOLARGE).
constexpr size_t kJpegMaxKeptHeaderBytes = size_t(16) << 20;

struct JpegCoders {
  JpegCoder<8>* coder8 = nullptr;
  JpegCoder<12>* coder12 = nullptr;
  uint32_t readBits = 8;   // the coder that reads the current file
  uint32_t writeBits = 8;  // the coder of the running or last Encode
  // Header bytes kept while the 8-bit coder reads them (keeping), then given
  // out again from `replayed` on (replaying).
  uint8_t* kept = nullptr;
  size_t keptBytes = 0;
  size_t keptCapacity = 0;
  size_t replayed = 0;
  bool keeping = false;
  bool replaying = false;
  // While keeping, the bytes of the latest read stay where they were read
  // (the 8-bit coder's header buffer) until the next read, which would
  // overwrite them, or the switch to the 12-bit coder copies them to `kept`:
  // headers that come in one read, most files' headers, are never copied.
  const uint8_t* pending = nullptr;
  uint32_t pendingBytes = 0;
  // Why the bytes could not all be kept: FMT_E_TOOLARGE (more than
  // kJpegMaxKeptHeaderBytes) or FMT_E_OUTOFMEMORY; 0 while they are.
  uint32_t keptFailure = 0;
};

template <int Bits>
JpegCoder<Bits>*& CoderOf(JpegCoders* coders);
template <>
inline JpegCoder<8>*& CoderOf<8>(JpegCoders* coders) {
  return coders->coder8;
}
template <>
inline JpegCoder<12>*& CoderOf<12>(JpegCoders* coders) {
  return coders->coder12;
}

// The coders' FillInput: the kept header bytes first while they are given
// out again, then core->FillInput, whose bytes are kept while keeping.
uint32_t JpegReadInput(JPEG_Core* core, JpegCoders* coders, uint8_t* buffer, uint32_t count);
// Copies the pending bytes of the latest read to `kept`; called before the
// buffer they are in is reused or freed.
void JpegKeepPending(JpegCoders* coders);

// "libjpeg-turbo 2.1.5, 8-bit samples" and the like, for each coder.
template <int Bits>
__attribute__((visibility("hidden"))) const char* JpegCoderVersion();

// Each compilation of jpeg_core.cpp defines these for its own sample size.
#define RS_JPEG_CODER_DECLARATIONS(Bits)                                        \
  template <>                                                                   \
  int32_t JPEG_Core::CoderReadHeaders<Bits>(uint32_t*, uint32_t*, uint32_t*);   \
  template <>                                                                   \
  uint32_t JPEG_Core::CoderDecode<Bits>(int32_t, uint32_t);                     \
  template <>                                                                   \
  uint32_t JPEG_Core::CoderEncode<Bits>(uint32_t, uint32_t, uint32_t, uint8_t); \
  template <>                                                                   \
  void JPEG_Core::CoderInitSource<Bits>();                                      \
  template <>                                                                   \
  void JPEG_Core::CoderInitDestination<Bits>();                                 \
  template <>                                                                   \
  void JPEG_Core::CoderRelease<Bits>();                                         \
  template <>                                                                   \
  const char* JpegCoderVersion<Bits>();
RS_JPEG_CODER_DECLARATIONS(8)
RS_JPEG_CODER_DECLARATIONS(12)
#undef RS_JPEG_CODER_DECLARATIONS

#endif  // RSFORMATS_RUNTIME_CODEC_JPEG_CODERS_H
