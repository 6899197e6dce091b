// DJBIGDecoder over jbigkit's T.82 decoder.
#include "codec_library/jbig_decoder.h"

#include <cstring>
#include <new>

extern "C" {
#include <jbig.h>
}

#include "codec_libraries.h"
#include "platform/byteorder.h"

namespace {

jbg_dec_state* State(unsigned char* storage) { return reinterpret_cast<jbg_dec_state*>(storage); }
const jbg_dec_state* State(const unsigned char* storage) {
  return reinterpret_cast<const jbg_dec_state*>(storage);
}

using byteorder::Be32;

// The bytes jbigkit allocates for the planes of the image a header
// describes: every plane at full size, and at half size for the layer below
// when there is more than one layer. Saturates at UINT64_MAX.
uint64_t ImageBytes(const uint8_t* bih) {
  const uint64_t layers = bih[1];
  const uint64_t planes = bih[2];
  const uint64_t xd = Be32(bih + 4);
  const uint64_t yd = Be32(bih + 8);
  const uint64_t rowBytes = (xd + 7) / 8;  // below 2^30
  uint64_t bytes = rowBytes * yd;          // below 2^62
  if (layers > 0) bytes += ((xd + 1) / 2 + 7) / 8 * ((yd + 1) / 2);
  if (bytes > DJBIGDecoder::kMaxImageBytes) return UINT64_MAX;
  return bytes * planes;  // below 2^37
}

}  // namespace

static_assert(sizeof(jbg_dec_state) <= 1408, "DJBIGDecoder::state_ is too small");
static_assert(alignof(jbg_dec_state) <= 8, "DJBIGDecoder::state_ is not aligned enough");

DJBIGDecoder::DJBIGDecoder() : planes_{}, header_{}, headerFill_(0), failure_(0) {
  new (state_) jbg_dec_state;
  jbg_dec_init(State(state_));
}

DJBIGDecoder::~DJBIGDecoder() { jbg_dec_free(State(state_)); }

void DJBIGDecoder::Reset() {
  jbg_dec_free(State(state_));
  jbg_dec_init(State(state_));
  // Decode_in sets the planes from the first one on: only those are
  // cleared, not all 256 entries.
  for (uint32_t i = 0; i < 256 && planes_[i]; ++i) planes_[i] = nullptr;
  headerFill_ = 0;
  failure_ = 0;
}

int32_t DJBIGDecoder::Decode_in(uint8_t* data, uint32_t n, uint32_t* consumed) {
  if (consumed) *consumed = 0;
  if (failure_) return failure_;
  // jbigkit is loaded on first use; without it nothing is decoded.
  if (!CodecLibraryReady(CodecLibrary::kJbig)) return failure_ = DJBIG_UNSUPPORTED;
  if (!data && n) return DJBIG_INVALID;
  // The header is looked at before jbigkit sees all of it: jbigkit
  // allocates every plane as soon as it has the header, and stops the
  // process when an allocation fails.
  if (headerFill_ < sizeof(header_)) {
    uint32_t take = uint32_t(sizeof(header_)) - headerFill_;
    if (take > n) take = n;
    std::memcpy(header_ + headerFill_, data, take);
    headerFill_ += take;
    if (headerFill_ == sizeof(header_) && ImageBytes(header_) > kMaxImageBytes) {
      failure_ = DJBIG_NOMEM;
      return failure_;
    }
  }
  size_t used = 0;
  const int r = jbg_dec_in(State(state_), data, n, &used);
  if (consumed) *consumed = uint32_t(used);
  const int32_t code = int32_t((r >> 4) & 0xF);
  if (code == DJBIG_OK) {
    const int planes = jbg_dec_getplanes(State(state_));
    for (int i = 0; i < planes && i < 256; ++i) planes_[i] = jbg_dec_getimage(State(state_), i);
  } else if (code != DJBIG_OK_INTR && code != DJBIG_AGAIN) {
    failure_ = code;
  }
  return code;
}

uint32_t DJBIGDecoder::GetWidth() const { return uint32_t(jbg_dec_getwidth(State(state_))); }

uint32_t DJBIGDecoder::GetHeight() const { return uint32_t(jbg_dec_getheight(State(state_))); }

uint32_t DJBIGDecoder::GetPlanes() const {
  const jbg_dec_state* s = State(state_);
  if (s->d < 0) return 0;  // no header yet
  return uint32_t(jbg_dec_getplanes(State(state_)));
}

uint8_t* DJBIGDecoder::GetImage(int32_t plane) const {
  if (plane < 0 || plane >= 256) return nullptr;
  return planes_[plane];
}

uint8_t* const* DJBIGDecoder::GetImage() const { return planes_[0] ? planes_ : nullptr; }

uint32_t DJBIGDecoder::GetDecodedRows() const {
  const jbg_dec_state* s = State(state_);
  if (failure_ || s->d != 0 || s->planes != 1 || !s->lhp[0] || !s->lhp[0][0]) return 0;
  // With one layer and one plane, the stripe is the only loop that moves:
  // the other two counters stay 0 whatever the order.
  const uint64_t stripe = uint64_t(s->ii[0]) + s->ii[1] + s->ii[2];
  const uint64_t rows = stripe * s->l0 + s->i;
  // The full height, also while GetHeight still gives 0 (it waits for the
  // first layer to end).
  const uint64_t height = s->yd;
  return uint32_t(rows < height ? rows : height);
}

uint8_t* DJBIGDecoder::GetPartialImage() const {
  return GetDecodedRows() ? State(state_)->lhp[0][0] : nullptr;
}
