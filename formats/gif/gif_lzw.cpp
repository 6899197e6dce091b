// LZW coding for GIF image data: variable-width codes of up to 12 bits,
// packed least significant bit first into sub-blocks of up to 255 bytes.
#include <bit>
#include <cstring>

#include "gif/gif.h"
#include "platform/mk_block.h"

namespace gif {

// The coding buffers belong to the Decode or Encode call that uses them.
LzwCodec::~LzwCodec() = default;

uint32_t LzwCodec::ReadInput(uint8_t*, uint32_t) { return 0; }
int32_t LzwCodec::WriteOutput(const uint8_t*, uint32_t) { return -1; }

// ---------------------------------------------------------------------------
// Decoder.

namespace {

// Eight bytes in file order to and from a little-endian value.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void Store64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// The small steps of the decoding loop are inlined into it, so that its
// state stays in registers.
#define RS_INLINE __attribute__((always_inline))

// lengthLess1 of a code whose string cannot be made: one built on a code
// that was not defined when it was read. Emitting it ends the data.
constexpr uint16_t kBroken = 0xFFFF;

// The strings of the codes 0..255: each its own byte.
struct ByteRoots {
  uint64_t value[256];
  constexpr ByteRoots() : value() {
    for (uint32_t c = 0; c < 256; ++c) value[c] = c;
  }
};
constexpr ByteRoots kByteRoots;

}  // namespace

// Reads the next sub-block into inBuffer; false when the data ends (a
// zero-length sub-block) or the stream fails.
bool LzwCodec::NextBlock() {
  if (ReadInput(inBuffer, 1) != 1) {
    inputCut = true;
    return false;
  }
  uint32_t n = inBuffer[0];
  if (n == 0) return false;
  uint32_t got = ReadInput(inBuffer, n);
  // A sub-block cut short still gives its bytes; the next read fails.
  if (got < n) inputCut = true;
  if (got == 0) return false;
  blockLen = got;
  blockPos = 0;
  return true;
}

// Decodes codes into out, passing whole rows to WriteOutput whenever limit
// bytes or more are held; the bytes still held at the end are left in
// outCount. Every string fits after limit: the buffer has kStageSlack more.
int32_t LzwCodec::DecodeLoop(uint8_t* out, uint32_t limit) {
  uint64_t bits = 0;  // unread bits, the next code lowest
  uint32_t held = 0;  // bits in bits
  const uint8_t* in = inBuffer;
  const uint8_t* inEnd = inBuffer;
  uint32_t size = 0, mask = 0, next = 0;
  uint32_t growAt = 0;  // next at which the width grows: mask, or never at 12 bits
  const uint32_t clear = clearCode;
  uint32_t pos = 0;
  int32_t result = 0;
  const uint32_t row = rowLength ? rowLength : 1;

  auto reset = [&] {
    next = firstFree;
    size = minCodeSize + 1;
    mask = (1u << size) - 1;
    growAt = size < 12 ? mask : UINT32_MAX;
  };
  // The next code; false when the data ends before it.
  auto readCode = [&](uint32_t* code) RS_INLINE -> bool {
    if (held < size) {
      if (inEnd - in >= 8) [[likely]] {
        // Whole bytes up to 56 or more bits; the bits of the next byte that
        // come along are the ones it will add again.
        bits |= Load64(in) << held;
        in += (63 - held) >> 3;
        held |= 56;
      } else {
        do {
          if (in == inEnd) {
            if (!NextBlock()) return false;
            in = inBuffer;
            inEnd = inBuffer + blockLen;
          }
          bits |= uint64_t(*in++) << held;
          held += 8;
        } while (held < size);
      }
    }
    *code = uint32_t(bits) & mask;
    bits >>= size;
    held -= size;
    // The width grows once the codes read since the reset outnumber the
    // codes of the current width. Every code after the first one defines a
    // code before the next one is read, so that count is next + 2 here
    // (next + 1 for the first code after a reset, where it makes no
    // difference for any code size: firstFree never equals mask).
    if (next >= growAt) [[unlikely]] {
      ++size;
      mask = (1u << size) - 1;
      growAt = size < 12 ? mask : UINT32_MAX;
    }
    return true;
  };
  // Passes the rows held, all but the last byte's row, to WriteOutput.
  auto flush = [&]() RS_INLINE -> bool {
    uint32_t n = (pos - 1) / row * row;
    if (n == 0) return true;
    int32_t w = WriteOutput(out, n);
    if (w < 0) {
      result = w;
      return false;
    }
    std::memmove(out, out + n, pos - n);
    pos -= n;
    return true;
  };
  // Writes a string at dst, its last piece first, from its entry (lm1, its
  // last piece and its head code); returns its length and sets *first to its
  // first byte (taken from the piece written last, not read back from dst).
  // Up to seven bytes after it are overwritten.
  auto emit = [&](uint32_t lm1, uint64_t last, uint32_t h, uint8_t* dst, uint8_t* first)
                  RS_INLINE -> uint32_t {
    uint8_t* p = dst + (lm1 & ~7u);
    uint64_t piece = last;
    Store64(p, piece);
    while (p != dst) {
      p -= 8;
      piece = tail[h];
      Store64(p, piece);
      h = head[h];
    }
    *first = uint8_t(piece);
    return lm1 + 1;
  };
  auto finish = [&](int32_t r) {
    outCount = pos;
    return r;
  };

  // The entry of the previous code (old) is kept in registers from one code
  // to the next: the code after it both emits (when it is not defined yet)
  // and extends it. kBroken when old's string cannot be made: a code read
  // beyond the next free one.
  uint32_t oldLm1 = 0, oldHead = 0;
  uint64_t oldTail = 0;
  auto startAt = [&](uint32_t root) {
    oldLm1 = 0;
    oldTail = uint8_t(root);  // roots of wider code sizes stand for their low byte
    oldHead = 0;
  };

  reset();
  uint32_t code = 0;
  if (!readCode(&code)) return finish(status);
  // Leading clear codes, also several in a row.
  while (code == clearCode) {
    reset();
    if (!readCode(&code)) return finish(status);
  }
  // The first code after a reset must be a root code. An end code here is an
  // image without pixels; anything else is damage. Either way nothing is
  // emitted, rather than a pixel made up from the code's low byte.
  if (code >= clearCode) return finish(0);
  uint32_t old = code;
  startAt(code);
  out[pos++] = uint8_t(code);
  if (pos >= limit && !flush()) return finish(result);
  if (!readCode(&code)) return finish(0);
  for (;;) {
    // Codes are at most 12 bits: below kMaxCodes. The clear code and the end
    // code, next to each other, are told apart only when one came.
    if (code - clear <= 1) [[unlikely]] {
      if (code != clear) return finish(0);
      do {
        reset();
        if (!readCode(&code)) return finish(status);
      } while (code == clearCode);
      if (code >= clearCode) return finish(0);
      old = code;
      startAt(code);
      out[pos++] = uint8_t(code);
      if (pos >= limit && !flush()) return finish(result);
      if (!readCode(&code)) return finish(status);
      continue;
    }
    // A code not defined yet is the previous string followed by its own
    // first byte. Both cases take the same steps: the string of src (old's,
    // kept, or the code's own entry), then its first byte, which a defined
    // code leaves past its end for the next string to overwrite (the stage
    // has room after limit for that). A string that cannot be made ends the
    // data.
    const uint32_t fresh = code >= next ? 1 : 0;
    uint32_t srcLm1, srcHead;
    uint64_t srcTail;
    if (fresh) {
      srcLm1 = oldLm1, srcTail = oldTail, srcHead = oldHead;
    } else {
      srcLm1 = lengthLess1[code], srcTail = tail[code], srcHead = head[code];
    }
    if (srcLm1 == kBroken) return finish(0);
    uint8_t* dst = out + pos;
    uint8_t first;
    const uint32_t n = emit(srcLm1, srcTail, srcHead, dst, &first);
    dst[n] = first;
    pos += n + fresh;
    // Defines the next code as old's string followed by first.
    const uint32_t defined = next;
    uint32_t newLm1 = kBroken, newHead = 0;
    uint64_t newTail = 0;
    if (next < kMaxCodes) {
      if (oldLm1 != kBroken) {
        const uint32_t k = (oldLm1 & 7) + 1;  // bytes in old's last piece
        if (k < 8) {
          newTail = oldTail | (uint64_t(first) << (8 * k));
          newHead = oldHead;
        } else {
          newTail = first;
          newHead = old;
        }
        newLm1 = oldLm1 + 1;
      }
      tail[next] = newTail;
      head[next] = uint16_t(newHead);
      lengthLess1[next] = uint16_t(newLm1);
      ++next;
    }
    // The code becomes old: its entry is the one read, the one just
    // defined, or none when it was read beyond the next free code.
    if (!fresh) {
      oldLm1 = srcLm1, oldTail = srcTail, oldHead = srcHead;
    } else if (code == defined) {
      oldLm1 = newLm1, oldTail = newTail, oldHead = newHead;
    } else {
      oldLm1 = kBroken;
    }
    old = code;
    if (pos >= limit && !flush()) return finish(result);
    if (!readCode(&code)) return finish(0);
  }
}

int32_t LzwCodec::Decode(uint32_t length, uint32_t codeBits) {
  rowLength = length;
  minCodeSize = codeBits;
  clearCode = 1u << minCodeSize;
  endCode = clearCode + 1;
  firstFree = clearCode + 2;
  // Rows up to kStageBytes go through the stage; a longer row gets a buffer
  // of its own, with the same room after it.
  uint8_t* out = stage;
  uint32_t limit = kStageBytes;
  MKBlock<uint8_t> longRow;
  if (length > kStageBytes) {
    if (!longRow.Allocate(uint64_t(length) + kStageSlack)) return int32_t(FMT_E_OUTOFMEMORY);
    out = longRow.get();
    limit = length;
  }
  // Sub-blocks are read into the codec's own block buffer.
  inBuffer = block;
  // The root codes; the other codes are set up as they are defined.
  const uint32_t roots = clearCode < kMaxCodes ? clearCode : kMaxCodes;
  uint32_t c = 0;
  if (roots >= 256) {
    // The usual 8-bit roots from a table made once: a block copy instead of
    // a store a code.
    std::memcpy(tail, kByteRoots.value, sizeof(kByteRoots.value));
    c = 256;
  }
  for (; c < roots; ++c) tail[c] = uint8_t(c);
  std::memset(head, 0, roots * sizeof(head[0]));
  std::memset(lengthLess1, 0, roots * sizeof(lengthLess1[0]));
  outCount = blockPos = blockLen = 0;
  int32_t r = DecodeLoop(out, limit);
  // The pixels of a row that the data's end cut short are stored too, also
  // when the input ended right after a clear code. After a failing read the
  // rows before the last byte's row are stored, as they would have been had
  // the data gone on.
  if (outCount > 0) {
    const uint32_t row = rowLength ? rowLength : 1;
    const bool all = r >= 0 || (inputCut && r == status);
    const uint32_t n = all ? outCount : (outCount - 1) / row * row;
    if (n > 0) {
      int32_t w = WriteOutput(out, n);
      if ((all && r >= 0) || w < 0) r = w;
    }
  }
  inBuffer = nullptr;
  return r;
}

// ---------------------------------------------------------------------------
// Encoder.

namespace {
constexpr uint32_t kInputChunk = 16384;
// Data bytes of a full sub-block: its length byte holds at most 255.
constexpr uint32_t kMaxBlockBytes = 255;
constexpr uint32_t kPushbackBytes = 512;
}  // namespace

void LzwCodec::ResetEncoder() {
  for (uint32_t j = 0; j < clearCode; ++j) table[j] = {kNone, kNone, uint8_t(j)};
  for (uint32_t j = firstFree; j < kMaxCodes; ++j)
    table[j] = {uint16_t(j + 1 < kMaxCodes ? j + 1 : kNone), kNone, 0};
  freeCode = firstFree;
}

void LzwCodec::PutCode(uint32_t code, uint32_t width, bool grow) {
  bitBuffer |= code << bitCount;
  bitCount += width;
  while (bitCount >= 8) {
    if (outCount == kMaxBlockBytes) {
      uint8_t len = uint8_t(kMaxBlockBytes);
      WriteOutput(&len, 1);
      WriteOutput(outBuffer, kMaxBlockBytes);
      outCount = 0;
    }
    outBuffer[outCount++] = uint8_t(bitBuffer);
    bitBuffer >>= 8;
    bitCount -= 8;
  }
  if (grow && freeCode != kNone && freeCode > maxCode && codeSize < 12) {
    ++codeSize;
    maxCode = (1u << codeSize) - 1;
  }
}

void LzwCodec::Pend(uint32_t code) {
  pending[pendingCount++] = {uint16_t(code), uint8_t(codeSize)};
  if (freeCode != kNone && freeCode > maxCode && codeSize < 12) {
    ++codeSize;
    maxCode = (1u << codeSize) - 1;
  }
}

void LzwCodec::EncodeLoop() {
  uint8_t pushback[kPushbackBytes];
  uint32_t pushed = 0;
  bool clearScheduled = false;
  pendingCount = 0;
  inLen = ReadInput(inBuffer, kInputChunk);
  inPos = 0;
  codeSize = minCodeSize + 1;
  maxCode = (1u << codeSize) - 1;
  PutCode(clearCode, codeSize, true);
  if (inLen == 0) {
    // No pixel at all: clear code, end code, nothing between.
    PutCode(endCode, codeSize, false);
  } else {
    uint32_t cur = inBuffer[inPos++];
    for (;;) {
      uint8_t c;
      if (pushed) {
        c = pushback[--pushed];
      } else {
        if (inPos == inLen) {
          inLen = ReadInput(inBuffer, kInputChunk);
          inPos = 0;
          if (inLen == 0) break;
        }
        c = inBuffer[inPos++];
      }
      uint32_t found = table[cur].child;
      while (found != kNone && table[found].byte != c) found = table[found].sibling;
      if (found != kNone) {
        cur = found;
        continue;
      }
      if (!clearScheduled) {
        Pend(cur);
        if (freeCode != kNone) {
          uint32_t n = freeCode;
          freeCode = table[n].child;
          table[n] = {kNone, kNone, c};
          if (table[cur].child == kNone) {
            table[cur].child = uint16_t(n);
          } else {
            uint32_t last = table[cur].child;
            while (table[last].sibling != kNone) last = table[last].sibling;
            table[last].sibling = uint16_t(n);
          }
        }
        cur = c;
        if (freeCode == kNone) clearScheduled = true;
        continue;
      }
      // The pushback stack is always empty again long before the next table
      // fills (every new string takes one input byte); the size test only
      // keeps the withdrawal below safe regardless.
      if (cur >= clearCode || pushed + 2 > kPushbackBytes) {
        for (uint32_t i = 0; i < pendingCount; ++i)
          PutCode(pending[i].code, pending[i].width, false);
        PutCode(cur, codeSize, true);
        cur = c;
      } else {
        // Withdraw the run of single-byte codes chosen last and code those
        // bytes again after the clear code with the fresh table. Only codes
        // chosen at the current width are withdrawn (the clear code goes out
        // at that width), and no more than the pushback room holds.
        uint32_t room = kPushbackBytes - pushed - 2;
        uint32_t t = 0;
        while (t < pendingCount && t < room) {
          const PendingCode& p = pending[pendingCount - 1 - t];
          if (p.code >= clearCode || p.width != codeSize) break;
          ++t;
        }
        pushback[pushed++] = c;
        pushback[pushed++] = uint8_t(cur);
        for (uint32_t i = 0; i < t; ++i)
          pushback[pushed++] = uint8_t(pending[pendingCount - 1 - i].code);
        pendingCount -= t;
        cur = pushback[--pushed];
        for (uint32_t i = 0; i < pendingCount; ++i)
          PutCode(pending[i].code, pending[i].width, false);
      }
      pendingCount = 0;
      PutCode(clearCode, codeSize, false);
      codeSize = minCodeSize + 1;
      maxCode = (1u << codeSize) - 1;
      ResetEncoder();
      clearScheduled = false;
    }
    for (uint32_t i = 0; i < pendingCount; ++i) PutCode(pending[i].code, pending[i].width, false);
    pendingCount = 0;
    PutCode(cur, codeSize, true);
    PutCode(endCode, codeSize, false);
  }
  if (bitCount > 0) PutCode(0, 8 - bitCount, false);
  if (outCount > 0) {
    uint8_t len = uint8_t(outCount);
    WriteOutput(&len, 1);
    WriteOutput(outBuffer, outCount);
  }
  uint8_t terminator = 0;
  WriteOutput(&terminator, 1);
}

int32_t LzwCodec::Encode(uint32_t codeBits) {
  minCodeSize = codeBits < 2 ? 2 : codeBits;
  MKBlock<uint8_t> input, output;
  MKBlock<EncoderNode> nodes;
  // Codes are held back between two clear codes only: one table's worth.
  MKBlock<PendingCode> held;
  if (!input.Allocate(kInputChunk) || !output.Allocate(kMaxBlockBytes) ||
      !nodes.Allocate(kMaxCodes) || !held.Allocate(kMaxCodes + 1))
    return int32_t(FMT_E_OUTOFMEMORY);
  inBuffer = input.get();
  outBuffer = output.get();
  table = nodes.get();
  pending = held.get();
  outCount = bitBuffer = bitCount = 0;
  clearCode = 1u << minCodeSize;
  endCode = clearCode + 1;
  firstFree = clearCode + 2;
  ResetEncoder();
  EncodeLoop();
  inBuffer = outBuffer = nullptr;
  table = nullptr;
  pending = nullptr;
  return 0;
}

}  // namespace gif
