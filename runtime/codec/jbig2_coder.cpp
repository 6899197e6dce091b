// The MQ arithmetic encoder, the template-0 generic-region coder, the
// refinement coder and the integer coders of the JBIG2 encoder.
#include "jbig2_coder.h"

#include "rsformats/hostlib40.h"

namespace jbig2enc {

Bytes::~Bytes() { Clear(); }

void Bytes::Clear() {
  if (data_) MKfree(data_);
  data_ = nullptr;
  size_ = cap_ = 0;
}

bool Bytes::Grow(size_t n) {
  if (failed_) return false;
  size_t want = cap_ ? cap_ : 256;
  while (want - size_ < n) {
    if (want > SIZE_MAX / 2) {
      failed_ = true;
      return false;
    }
    want *= 2;
  }
  void* p = data_ ? MKreallocI(data_, want, 0) : MKallocI(want, MK_ZERO_FILL);
  if (!p) {
    failed_ = true;
    return false;
  }
  data_ = static_cast<uint8_t*>(p);
  cap_ = want;
  return true;
}

bool Bytes::Append(const uint8_t* p, size_t n) {
  if (n == 0) return !failed_;
  if (!Reserve(n)) return false;
  std::memcpy(data_ + size_, p, n);
  size_ += n;
  return true;
}

namespace {

// The probability estimation table of the MQ coder: Qe, the next index
// after a more and a less probable symbol, and whether a less probable
// symbol swaps the sense of the more probable one.
struct Row {
  uint16_t qe;
  uint8_t nmps, nlps, swap;
};
constexpr Row kTable[47] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},
    {0x0521, 5, 29, 0},  {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},
    {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0}, {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0},
    {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, {0x5401, 16, 14, 0},
    {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0},
    {0x1C01, 25, 22, 0}, {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0},
    {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0},
    {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, {0x02A1, 36, 33, 0},
    {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0},
    {0x0005, 45, 42, 0}, {0x0001, 45, 43, 0}, {0x5601, 46, 46, 0},
};

// The table unfolded over the context byte (index * 2 + more probable
// symbol): the next context byte after either symbol.
struct States {
  MqEncoder::State s[94];
  constexpr States() : s() {
    for (int i = 0; i < 47; ++i)
      for (int mps = 0; mps < 2; ++mps) {
        const int lpsMps = kTable[i].swap ? 1 - mps : mps;
        s[i * 2 + mps] = {kTable[i].qe, uint8_t(kTable[i].nmps * 2 + mps),
                          uint8_t(kTable[i].nlps * 2 + lpsMps)};
      }
  }
};
constexpr States kUnfolded;

}  // namespace

const MqEncoder::State MqEncoder::kStates[94] = {
#define S(i) kUnfolded.s[i]
    S(0),  S(1),  S(2),  S(3),  S(4),  S(5),  S(6),  S(7),  S(8),  S(9),  S(10), S(11),
    S(12), S(13), S(14), S(15), S(16), S(17), S(18), S(19), S(20), S(21), S(22), S(23),
    S(24), S(25), S(26), S(27), S(28), S(29), S(30), S(31), S(32), S(33), S(34), S(35),
    S(36), S(37), S(38), S(39), S(40), S(41), S(42), S(43), S(44), S(45), S(46), S(47),
    S(48), S(49), S(50), S(51), S(52), S(53), S(54), S(55), S(56), S(57), S(58), S(59),
    S(60), S(61), S(62), S(63), S(64), S(65), S(66), S(67), S(68), S(69), S(70), S(71),
    S(72), S(73), S(74), S(75), S(76), S(77), S(78), S(79), S(80), S(81), S(82), S(83),
    S(84), S(85), S(86), S(87), S(88), S(89), S(90), S(91), S(92), S(93),
#undef S
};

// Moves the top byte of C out, propagating a carry into the byte before it;
// after a 0xFF only seven bits go out, so that no marker can be formed.
void MqEncoder::ByteOut() {
  if (b_ == 0xFF) {
    Emit();
    b_ = c_ >> 20;
    c_ &= 0xFFFFF;
    ct_ = 7;
    return;
  }
  if (c_ >= 0x8000000) {
    ++b_;
    if (b_ == 0xFF) {
      c_ &= 0x7FFFFFF;
      Emit();
      b_ = c_ >> 20;
      c_ &= 0xFFFFF;
      ct_ = 7;
      return;
    }
  }
  Emit();
  b_ = c_ >> 19;
  c_ &= 0x7FFFF;
  ct_ = 8;
}

void MqEncoder::Flush() {
  // The value in the interval with the most trailing one bits.
  const uint32_t top = c_ + a_;
  c_ |= 0xFFFF;
  if (c_ >= top) c_ -= 0x8000;
  c_ <<= ct_;
  ByteOut();
  c_ <<= ct_;
  ByteOut();
  Emit();
  if (b_ != 0xFF) out_->Put(0xFF);
  out_->Put(0xAC);
}

namespace {

inline uint32_t Bit(const uint8_t* row, uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1u; }

// The context that codes whether a row repeats the one above (template 0).
constexpr uint32_t kTypicalContext = 0x9B25;

}  // namespace

GenericCoder::GenericCoder(MqEncoder* mq, uint8_t* contexts, uint32_t width, bool typical,
                           uint8_t* rows)
    : mq_(mq),
      cx_(contexts),
      width_(width),
      bytes_((size_t(width) + 7) / 8),
      typical_(typical),
      up2_(rows),
      up1_(rows + RowBytes(width)) {}

void GenericCoder::Row(const uint8_t* row) {
  bool skip = false;
  if (typical_) {
    // The row repeats the one above (a first row repeats a white one).
    const bool same = std::memcmp(row, up1_, bytes_) == 0;
    mq_->Encode(cx_ + kTypicalContext, same != ltp_ ? 1 : 0);
    ltp_ = same;
    skip = same;
  }
  if (!skip) {
    const uint8_t* r1 = up1_;
    const uint8_t* r2 = up2_;
    // Windows over the three rows, the rightmost pixel lowest: row y - 2
    // from x - 2 to x + 2, row y - 1 from x - 3 to x + 3, row y from x - 4
    // to x - 1. The rows' two spare bytes are zero, so reading past the
    // width gives white.
    uint32_t c0 = 0;
    uint32_t c1 = Bit(r1, 0) << 3 | Bit(r1, 1) << 2 | Bit(r1, 2) << 1 | Bit(r1, 3);
    uint32_t c2 = Bit(r2, 0) << 2 | Bit(r2, 1) << 1 | Bit(r2, 2);
    for (uint32_t x = 0; x < width_; ++x) {
      const uint32_t bit = Bit(row, x);
      mq_->Encode(cx_ + (c2 << 11 | c1 << 4 | c0), bit);
      c0 = ((c0 << 1) | bit) & 0xF;
      c1 = ((c1 << 1) | Bit(r1, x + 4)) & 0x7F;
      c2 = ((c2 << 1) | Bit(r2, x + 3)) & 0x1F;
    }
  }
  // Shift the rows: the oldest buffer takes this row.
  uint8_t* spare = up2_;
  up2_ = up1_;
  up1_ = spare;
  std::memcpy(up1_, row, bytes_);
}

bool RefinementCoder::Code(const uint8_t* bits, uint32_t w, uint32_t h, const uint8_t* ref,
                           uint32_t rw, uint32_t rh, int32_t dx, int32_t dy) {
  // Both bitmaps in the frame of the one coded, a byte a pixel, with a
  // white border of one pixel all round: the context's pixels are read
  // without bounds checks. The reference's pixels outside the frame do not
  // take part in any context.
  const size_t stride = size_t(w) + 2;
  const size_t plane = stride * (size_t(h) + 2);
  if (plane * 2 > planeBytes_) {
    if (!planes_.Allocate(plane * 2)) {
      planeBytes_ = 0;
      return false;
    }
    planeBytes_ = plane * 2;
  } else {
    std::memset(planes_.get(), 0, plane * 2);
  }
  uint8_t* cur = planes_.get() + stride + 1;  // cur[y * stride + x]
  uint8_t* rp = cur + plane;
  const size_t rowBytes = (size_t(w) + 7) / 8, refBytes = (size_t(rw) + 7) / 8;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      cur[y * stride + x] = (bits[y * rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1;
  for (int64_t y = -1; y <= int64_t(h); ++y) {
    const int64_t ry = y - dy;
    if (ry < 0 || ry >= int64_t(rh)) continue;
    for (int64_t x = -1; x <= int64_t(w); ++x) {
      const int64_t rx = x - dx;
      if (rx < 0 || rx >= int64_t(rw)) continue;
      rp[y * int64_t(stride) + x] =
          (ref[size_t(ry) * refBytes + size_t(rx >> 3)] >> (7 - (rx & 7))) & 1;
    }
  }
  const ptrdiff_t s = ptrdiff_t(stride);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* c = cur + y * stride;
    const uint8_t* r = rp + y * stride;
    for (uint32_t x = 0; x < w; ++x, ++c, ++r) {
      uint32_t cx;
      if (templ_ == 0) {
        cx = uint32_t(c[-1]) | uint32_t(c[1 - s]) << 1 | uint32_t(c[-s]) << 2 |
             uint32_t(c[-1 - s]) << 3 | uint32_t(r[1 + s]) << 4 | uint32_t(r[s]) << 5 |
             uint32_t(r[s - 1]) << 6 | uint32_t(r[1]) << 7 | uint32_t(r[0]) << 8 |
             uint32_t(r[-1]) << 9 | uint32_t(r[1 - s]) << 10 | uint32_t(r[-s]) << 11 |
             uint32_t(r[-1 - s]) << 12;
      } else {
        cx = uint32_t(c[-1]) | uint32_t(c[1 - s]) << 1 | uint32_t(c[-s]) << 2 |
             uint32_t(c[-1 - s]) << 3 | uint32_t(r[1 + s]) << 4 | uint32_t(r[s]) << 5 |
             uint32_t(r[1]) << 6 | uint32_t(r[0]) << 7 | uint32_t(r[-1]) << 8 |
             uint32_t(r[-s]) << 9;
      }
      mq_->Encode(cx_ + cx, c[0]);
    }
  }
  return true;
}

void IntCoder::Bits(MqEncoder* mq, uint32_t* prev, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    const uint32_t d = (v >> i) & 1u;
    mq->Encode(cx_ + *prev, d);
    *prev = *prev < 256 ? (*prev << 1) | d : (((*prev << 1) | d) & 511) | 256;
  }
}

void IntCoder::Encode(MqEncoder* mq, int32_t v) {
  uint32_t prev = 1;
  const uint32_t mag = v < 0 ? uint32_t(0) - uint32_t(v) : uint32_t(v);
  Bits(mq, &prev, v < 0 ? 1 : 0, 1);
  // A prefix of ones ended by a zero picks the range, then the offset in it.
  struct Range {
    uint32_t low;
    int prefix;  // ones before the zero (5: no zero)
    int bits;
  };
  static constexpr Range kRanges[] = {{0, 0, 2},  {4, 1, 4},    {20, 2, 6},
                                      {84, 3, 8}, {340, 4, 12}, {4436, 5, 32}};
  int r = 5;
  while (r > 0 && mag < kRanges[r].low) --r;
  for (int i = 0; i < kRanges[r].prefix; ++i) Bits(mq, &prev, 1, 1);
  if (kRanges[r].prefix < 5) Bits(mq, &prev, 0, 1);
  Bits(mq, &prev, mag - kRanges[r].low, kRanges[r].bits);
}

void IntCoder::EncodeOob(MqEncoder* mq) {
  uint32_t prev = 1;
  Bits(mq, &prev, 1, 1);
  Bits(mq, &prev, 0, 1);
  Bits(mq, &prev, 0, 2);
}

}  // namespace jbig2enc
