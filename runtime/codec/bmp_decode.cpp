// Bitmap row decoding into 32-bit blue-green-red-alpha frame buffers.
#include "codec_library/bmp_decode.h"

#include <cstring>

#include "rsformats/rsformats.h"

namespace {

// Converts one row of `width` pixels (of which `keep` are stored) into out.
void ConvertRow(uint32_t bitCount, const uint8_t* in, uint32_t keep, uint8_t* out,
                const BmpPaletteEntry* palette, uint8_t alpha) {
  // The index is not checked against a table size, so a palette must hold 2, 16 or 256 entries for
  // 1, 4 or 8 bits per pixel. A null palette gives black pixels that still carry the alpha.
  auto fromPalette = [&](uint32_t index, uint8_t* px) {
    if (palette) {
      px[0] = palette[index].blue;
      px[1] = palette[index].green;
      px[2] = palette[index].red;
    } else {
      px[0] = px[1] = px[2] = 0;
    }
    px[3] = alpha;
  };
  for (uint32_t x = 0; x < keep; ++x) {
    uint8_t* px = out + uint64_t(x) * 4;
    switch (bitCount) {
      case 1:
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 shifted right by 5.
        fromPalette((in[x >> 3] >> (7 - (x & 7))) & 1, px);
        break;
      case 4:
        fromPalette((in[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F, px);
        break;
      case 8:
        fromPalette(in[x], px);
        break;
      case 16: {
        uint32_t v = uint32_t(in[2 * x]) | (uint32_t(in[2 * x + 1]) << 8);
        // Five bits per channel, blue lowest; bit 15 is ignored. Repeating the top three bits
        // below widens to the full range: 31 becomes 248 | 7 = 255, 16 becomes 128 | 4 = 132.
        uint32_t b = v & 0x1F, g = (v >> 5) & 0x1F, r = (v >> 10) & 0x1F;
        px[0] = uint8_t((b << 3) | (b >> 2));
        px[1] = uint8_t((g << 3) | (g >> 2));
        px[2] = uint8_t((r << 3) | (r >> 2));
        px[3] = alpha;
        break;
      }
      case 24:
        px[0] = in[3 * x];
        px[1] = in[3 * x + 1];
        px[2] = in[3 * x + 2];
        px[3] = alpha;
        break;
      default:  // 32
        // The stored fourth byte becomes the alpha here, so the alpha argument has no effect at
        // this depth.
        std::memcpy(px, in + uint64_t(x) * 4, 4);
        break;
    }
  }
}

}  // namespace

extern "C" uint32_t BMPDecodeEx(uint32_t bitCount, int32_t width, int32_t rows, DSIO* stream,
                                int32_t stride, DFrameBuffer* frame, uint32_t firstRow,
                                const void* reserved, DCallback* progress, uint32_t options,
                                const BmpPaletteEntry* palette) {
  if (!stream || !frame || reserved || width < 0 || rows < 0 || stride < 0) return FMT_E_INVALIDARG;
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 &&
      bitCount != 32)
    return FMT_E_INVALIDARG;
  // Keeps ConvertRow inside the row buffer: 10 pixels at 1 bit need (10 + 7) / 8 = 2 bytes. The
  // stride may be larger, for padding.
  if ((uint64_t(width) * bitCount + 7) / 8 > uint64_t(stride)) return FMT_E_INVALIDARG;
  if (rows == 0 || width == 0) return 0;

  // A row longer than what is left of the stream cannot be read; no buffer
  // is sized for it.
  const int64_t size = stream->GetDataSize();
  const int64_t pos = stream->GetCurPos();
  if (size >= 0 && pos >= 0 && pos <= size && uint64_t(stride) > uint64_t(size - pos))
    return FMT_W_TRUNCATED;
  auto* buffer = static_cast<uint8_t*>(MKallocI(uint64_t(stride), MK_ZERO_FILL));
  if (!buffer) return FMT_E_OUTOFMEMORY;

  const uint8_t alpha = uint8_t(options >> BMPDEC_ALPHA_SHIFT);
  const bool bottomUp = (options & BMPDEC_BOTTOMUP) != 0;
  const uint32_t frameWidth = frame->GetLineByteWidth() / 4;
  const uint32_t keep = uint32_t(width) < frameWidth ? uint32_t(width) : frameWidth;
  uint32_t status = 0;
  for (uint32_t i = 0; i < uint32_t(rows); ++i) {
    int64_t r = stream->Read(buffer, uint64_t(stride));
    // A partly read row is dropped, while the rows converted before it stay in the frame.
    if (r != int64_t(stride)) {
      // The end of the data is a truncation; any other failure of the
      // stream is passed on.
      const bool broken = IoFailed(r) && IoStatus(r) != IO_E_ENDOFDATA;
      status = broken ? IoStatus(r) : uint32_t(FMT_W_TRUNCATED);
      break;
    }
    // With firstRow 10 and rows 4, bottom-up input fills rows 13, 12, 11, 10. The 64-bit sum
    // cannot wrap round to a low row.
    uint64_t target =
        bottomUp ? uint64_t(firstRow) + uint64_t(rows) - 1 - i : uint64_t(firstRow) + i;
    if (target <= 0xFFFFFFFFu && keep > 0) {
      DBitsData lock;
      std::memset(&lock, 0, sizeof(lock));
      uint8_t* row = frame->LockRow(uint32_t(target), FB_ACCESS_WRITE, &lock, nullptr);
      // A row that cannot be locked is skipped, but its bytes are already consumed, so later rows
      // stay aligned.
      if (row) {
        // The locked width is taken as bytes, four per pixel, and clips the row a second time.
        uint32_t room = lock.width / 4;
        ConvertRow(bitCount, buffer, keep < room ? keep : room, row, palette, alpha);
        frame->UnlockRow(&lock);
      }
    }
    if (progress && progress->Tick(1) == 0) {
      status = FMT_E_ABORTED;
      break;
    }
  }
  MKfree(buffer);
  return status;
}
