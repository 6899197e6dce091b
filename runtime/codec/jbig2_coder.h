// The pieces of the JBIG2 encoder shared by generic and symbol coding: a
// growable byte buffer and array in host memory, the MQ arithmetic encoder,
// the generic-region coder (template 0 with the nominal adaptive pixels,
// optionally with typical prediction), the refinement coder (a bitmap coded
// against a reference bitmap, template 0 or 1) and the arithmetic integer
// coders.
// Internal to the codec library.
#ifndef RSFORMATS_RUNTIME_JBIG2_CODER_H
#define RSFORMATS_RUNTIME_JBIG2_CODER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/byteorder.h"
#include "platform/mk_block.h"

namespace jbig2enc {

// Bytes in host memory (MKallocI), growing by doubling. A failed growth
// sets failed() and drops the byte; callers check failed() at the end.
class Bytes {
 public:
  Bytes() = default;
  ~Bytes();
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  void Put(uint8_t b) {
    if (size_ == cap_ && !Grow(1)) return;
    data_[size_++] = b;
  }
  // Big-endian 16 and 32-bit values.
  void Put16(uint32_t v) {
    if (!Reserve(2)) return;
    byteorder::PutBe16(data_ + size_, v);
    size_ += 2;
  }
  void Put32(uint32_t v) {
    if (!Reserve(4)) return;
    byteorder::PutBe32(data_ + size_, v);
    size_ += 4;
  }
  // false when memory ran out (nothing appended).
  bool Append(const uint8_t* p, size_t n);
  // Makes room for n more bytes ahead of time; false when memory ran out.
  bool Reserve(size_t n) { return cap_ - size_ >= n || Grow(n); }
  // Appends n zero bytes; false when memory ran out.
  bool Grow0(size_t n) {
    if (!Reserve(n)) return false;
    std::memset(data_ + size_, 0, n);
    size_ += n;
    return true;
  }
  void Truncate(size_t n) {
    if (n < size_) size_ = n;
  }
  void Clear();
  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  bool Failed() const { return failed_; }
  // Overwrites 4 bytes at offset (which must be written already).
  void Set32(size_t at, uint32_t v) { byteorder::PutBe32(data_ + at, v); }

 private:
  bool Grow(size_t n);
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  bool failed_ = false;
};

// An array of trivially copyable records in host memory.
template <typename T>
class Array {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Array() = default;
  ~Array() { bytes_.Clear(); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  bool Push(const T& v) { return bytes_.Append(reinterpret_cast<const uint8_t*>(&v), sizeof(T)); }
  // Grows to n records, the new ones zero; false when memory ran out.
  bool Resize(size_t n) {
    if (n <= Size()) {
      bytes_.Truncate(n * sizeof(T));
      return true;
    }
    if (n > SIZE_MAX / sizeof(T)) return false;
    return bytes_.Grow0(n * sizeof(T) - bytes_.Size());
  }
  T* Data() { return reinterpret_cast<T*>(bytes_.Data()); }
  const T* Data() const { return reinterpret_cast<const T*>(bytes_.Data()); }
  T& operator[](size_t i) { return Data()[i]; }
  const T& operator[](size_t i) const { return Data()[i]; }
  size_t Size() const { return bytes_.Size() / sizeof(T); }
  bool Failed() const { return bytes_.Failed(); }
  void Clear() { bytes_.Clear(); }

 private:
  Bytes bytes_;
};

// A zero-filled block of host memory, freed with the holder.
using Block = MKBlock<uint8_t>;

// The MQ arithmetic encoder. A context is one byte: the probability state
// index times two plus the more probable symbol.
class MqEncoder {
 public:
  explicit MqEncoder(Bytes* out) : out_(out) {}

  void Encode(uint8_t* cx, uint32_t bit) {
    const uint8_t s = *cx;
    const uint32_t qe = kStates[s].qe;
    a_ -= qe;
    if (bit == (s & 1u)) {
      if (a_ & 0x8000u) {
        c_ += qe;
        return;
      }
      if (a_ < qe)
        a_ = qe;
      else
        c_ += qe;
      *cx = kStates[s].nextMps;
    } else {
      if (a_ < qe)
        c_ += qe;
      else
        a_ = qe;
      *cx = kStates[s].nextLps;
    }
    Renormalise();
  }
  // Ends the coded data: the last bits, then the 0xFF 0xAC marker.
  void Flush();

  struct State {
    uint16_t qe;
    uint8_t nextMps;
    uint8_t nextLps;
  };
  static const State kStates[94];

 private:
  void Renormalise() {
    do {
      a_ <<= 1;
      c_ <<= 1;
      if (--ct_ == 0) ByteOut();
    } while (!(a_ & 0x8000u));
  }
  void ByteOut();
  void Emit() {
    if (started_) out_->Put(uint8_t(b_));
    started_ = true;
  }

  Bytes* out_;
  uint32_t a_ = 0x8000;
  uint32_t c_ = 0;
  int ct_ = 12;
  uint32_t b_ = 0;        // the byte being formed; a carry may still reach it
  bool started_ = false;  // b_ is a real byte (the first one is the dummy before the data)
};

// Context statistics of template 0: one byte for each of 65536 contexts.
constexpr size_t kGenericContexts = 65536;

// Codes a generic region row by row with template 0, the nominal adaptive
// pixels (3,-1), (-3,-1), (2,-2), (-2,-2) and optionally typical
// prediction. Rows are given MSB first with the bits past the width zero.
class GenericCoder {
 public:
  // contexts: kGenericContexts bytes (zero to start afresh); rows: two
  // buffers of RowBytes(width) bytes, zero.
  GenericCoder(MqEncoder* mq, uint8_t* contexts, uint32_t width, bool typical, uint8_t* rows);
  static size_t RowBytes(uint32_t width) { return (size_t(width) + 7) / 8 + 2; }
  void Row(const uint8_t* row);

 private:
  MqEncoder* mq_;
  uint8_t* cx_;
  uint32_t width_;
  size_t bytes_;  // (width + 7) / 8
  bool typical_;
  bool ltp_ = false;
  uint8_t* up2_;  // row y - 2
  uint8_t* up1_;  // row y - 1
};

// Context statistics of refinement coding: template 0 has 13 pixels in its
// context, template 1 has 10.
constexpr size_t kRefinementContexts = 8192;

// Codes bitmaps by refinement of a reference bitmap, template 0 or 1 with
// the nominal adaptive pixels (-1,-1) in both bitmaps and no typical
// prediction: each pixel in the context of its coded neighbours and of the
// reference's pixels around the same place. The contexts carry over from
// one bitmap to the next (a text region's refined symbol instances).
class RefinementCoder {
 public:
  // contexts: kRefinementContexts bytes (zero to start afresh).
  RefinementCoder(MqEncoder* mq, uint8_t* contexts, uint32_t templ)
      : mq_(mq), cx_(contexts), templ_(templ) {}
  // Codes a w x h bitmap (rows of (w + 7) / 8 bytes, MSB first) against
  // a reference rw x rh whose top-left pixel lies at (dx, dy) of the
  // bitmap's own frame. false when memory ran out.
  bool Code(const uint8_t* bits, uint32_t w, uint32_t h, const uint8_t* ref, uint32_t rw,
            uint32_t rh, int32_t dx, int32_t dy);

 private:
  MqEncoder* mq_;
  uint8_t* cx_;
  uint32_t templ_;
  Block planes_;  // both bitmaps a byte a pixel, with a white border
  size_t planeBytes_ = 0;
};

// The arithmetic integer coder of one kind of value (IADH, IADW, ...):
// 512 contexts.
class IntCoder {
 public:
  void Encode(MqEncoder* mq, int32_t v);
  void EncodeOob(MqEncoder* mq);
  void Reset() { std::memset(cx_, 0, sizeof(cx_)); }

 private:
  void Bits(MqEncoder* mq, uint32_t* prev, uint32_t v, int n);
  uint8_t cx_[512] = {};
};

}  // namespace jbig2enc

#endif  // RSFORMATS_RUNTIME_JBIG2_CODER_H
