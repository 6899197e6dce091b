// LZW coding for GIF image data: variable-width codes of up to 12 bits,
// packed least significant bit first into sub-blocks of up to 255 bytes.
#include <cstring>

#include "gif/gif.h"

namespace gif {

LzwCodec::~LzwCodec() {
  MKfree(table);
  MKfree(inBuffer);
  MKfree(outBuffer);
  MKfree(pending);
}

uint32_t LzwCodec::ReadInput(uint8_t*, uint32_t) { return 0; }
int32_t LzwCodec::WriteOutput(const uint8_t*, uint32_t) { return -1; }

// ---------------------------------------------------------------------------
// Decoder.

void LzwCodec::ResetDecoder() {
  codesRead = nextCode = firstFree;
  codeSize = minCodeSize + 1;
  maxCode = codeMask = (1u << codeSize) - 1;
  for (uint32_t c = 0; c < clearCode; ++c) {
    prefix[c] = 0;
    suffix[c] = uint8_t(c);
  }
  for (uint32_t c = clearCode; c < kTableSlots; ++c) prefix[c] = kNone;
}

// False when the data ends (zero-length sub-block) or the stream fails.
bool LzwCodec::ReadCode(uint32_t* code) {
  while (bitCount < codeSize) {
    if (blockPos == blockLen) {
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
    }
    bitBuffer |= uint32_t(inBuffer[blockPos++]) << bitCount;
    bitCount += 8;
  }
  *code = bitBuffer & codeMask;
  bitBuffer >>= codeSize;
  bitCount -= codeSize;
  ++codesRead;
  if (codesRead > maxCode + 1 && codeSize < 12) {
    ++codeSize;
    maxCode = codeMask = (1u << codeSize) - 1;
  }
  return true;
}

bool LzwCodec::Emit(uint8_t byte, int32_t* result) {
  if (outCount == rowLength) {
    int32_t r = WriteOutput(outBuffer, rowLength);
    outCount = 0;
    if (r < 0) {
      *result = r;
      return false;
    }
  }
  outBuffer[outCount++] = byte;
  return true;
}

int32_t LzwCodec::DecodeLoop() {
  uint32_t code = 0;
  int32_t r = 0;
  if (!ReadCode(&code)) return status;
  // Leading clear codes, also several in a row.
  while (code == clearCode) {
    ResetDecoder();
    if (!ReadCode(&code)) return status;
  }
  // The first code after a reset must be a root code. An end code here is an
  // image without pixels; anything else is damage. Either way nothing is
  // emitted, rather than a pixel made up from the code's low byte.
  if (code >= clearCode) return 0;
  uint32_t old = code;
  uint8_t first = uint8_t(code);
  if (!Emit(first, &r)) return r;
  if (!ReadCode(&code)) return 0;
  for (;;) {
    if (code == clearCode) {
      do {
        ResetDecoder();
        if (!ReadCode(&code)) return status;
      } while (code == clearCode);
      if (code >= clearCode) return 0;
      old = code;
      first = uint8_t(code);
      if (!Emit(first, &r)) return r;
      if (!ReadCode(&code)) return status;
      continue;
    }
    if (code == endCode || code >= kMaxCodes) return 0;
    uint32_t cur = code;
    uint32_t top = kTableSlots;  // the string is built back to front in stack[top..]
    if (prefix[code] == kNone) {
      // Not defined yet: the previous string followed by its own first byte.
      stack[--top] = first;
      code = old;
    }
    while (code >= firstFree) {
      if (code > kMaxCodes) return 0;
      if (top == 0) return FMT_W_DECOMPRESS;
      stack[--top] = suffix[code];
      code = prefix[code];
    }
    if (top == 0) return FMT_W_DECOMPRESS;
    first = suffix[code];
    stack[--top] = first;
    for (uint32_t i = top; i < kTableSlots; ++i)
      if (!Emit(stack[i], &r)) return r;
    if (nextCode < kMaxCodes) {
      prefix[nextCode] = old;
      suffix[nextCode] = first;
      ++nextCode;
    }
    old = cur;
    if (!ReadCode(&code)) return 0;
  }
}

int32_t LzwCodec::Decode(uint32_t length, uint32_t codeBits) {
  inBuffer = static_cast<uint8_t*>(MKallocI(255, 255));
  outBuffer = static_cast<uint8_t*>(MKallocI(length ? length : 1, 255));
  if (!inBuffer || !outBuffer) {
    MKfree(inBuffer);
    MKfree(outBuffer);
    inBuffer = outBuffer = nullptr;
    return int32_t(FMT_E_OUTOFMEMORY);
  }
  rowLength = length;
  minCodeSize = codeBits;
  clearCode = 1u << minCodeSize;
  endCode = clearCode + 1;
  firstFree = clearCode + 2;
  outCount = bitBuffer = bitCount = blockPos = blockLen = 0;
  ResetDecoder();
  int32_t r = DecodeLoop();
  // The pixels of a row that the data's end cut short are stored too, also
  // when the input ended right after a clear code.
  if (outCount > 0 && (r >= 0 || (inputCut && r == status))) {
    int32_t w = WriteOutput(outBuffer, outCount);
    if (r >= 0 || w < 0) r = w;
  }
  MKfree(inBuffer);
  MKfree(outBuffer);
  inBuffer = outBuffer = nullptr;
  return r;
}

// ---------------------------------------------------------------------------
// Encoder.

namespace {
constexpr uint32_t kInputChunk = 16384;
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
    if (outCount == 255) {
      uint8_t len = 255;
      WriteOutput(&len, 1);
      WriteOutput(outBuffer, 255);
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
  inBuffer = static_cast<uint8_t*>(MKallocI(kInputChunk, 255));
  outBuffer = static_cast<uint8_t*>(MKallocI(255, 255));
  table = static_cast<EncoderNode*>(MKallocI(kMaxCodes * sizeof(EncoderNode), 255));
  // Codes are held back between two clear codes only: one table's worth.
  pending = static_cast<PendingCode*>(MKallocI((kMaxCodes + 1) * sizeof(PendingCode), 255));
  int32_t r = 0;
  if (!inBuffer || !outBuffer || !table || !pending) {
    r = int32_t(FMT_E_OUTOFMEMORY);
  } else {
    outCount = bitBuffer = bitCount = 0;
    clearCode = 1u << minCodeSize;
    endCode = clearCode + 1;
    firstFree = clearCode + 2;
    ResetEncoder();
    EncodeLoop();
  }
  MKfree(inBuffer);
  MKfree(outBuffer);
  MKfree(table);
  MKfree(pending);
  inBuffer = outBuffer = nullptr;
  table = nullptr;
  pending = nullptr;
  return r;
}

}  // namespace gif
