/*
 * Builds JNG test files piece by piece and takes written or decoded ones apart again. Jhdr,
 * MakeJpeg and MakePngAlpha yield the payloads, Split cuts them up, and BuildJng wraps them into
 * chunks with lengths and CRCs; ParseChunks goes the other way. Encode and Decode go through the
 * shared kit with the JNG format index. The functions keep no state between calls.
 */
#include "jng_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>

namespace jngtest {
namespace {

using byteorder::Be32;
using rstest::AppendBe32;

}  // namespace

Bytes TestPicture(uint32_t w, uint32_t h, uint32_t channels) {
  Bytes out(size_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        // The shifts by c make the channels differ, so swapped channels show up. The sum stays
        // between 28 and 228 (128 plus or minus 70 and 30), which leaves the clamp below nothing
        // to do unless the amplitudes grow.
        double v = 128 + 70 * std::sin((x + 4.0 * c) / 7.0) * std::cos((y + 3.0 * c) / 11.0) +
                   30 * std::sin((x + y) / 23.0 + c);
        out[(size_t(y) * w + x) * channels + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  return out;
}

Bytes TestAlpha(uint32_t w, uint32_t h) {
  Bytes out(size_t(w) * h);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t((i * 37 + (i / w) * 11) % 256);
  // Both ends and both sides of the one-bit threshold; images under four pixels keep the plain
  // ramp.
  if (out.size() >= 4) {
    out[0] = 0;
    out[1] = 255;
    out[2] = 127;
    out[3] = 128;
  }
  return out;
}

Bytes MakeJpeg(const Bytes& pixels, uint32_t w, uint32_t h, bool colour, uint32_t quality) {
  rstest::WriteJob job;
  job.imageType = colour ? ITYPE_RGB8 : ITYPE_GRAY8;
  job.width = int32_t(w);
  job.height = int32_t(h);
  job.rows = pixels;
  job.ints = {{PROP_JQLT, quality}};
  rstest::Written out;
  rstest::Encode(kJpegIndex, job, &out);
  // A non-zero status, even a warning, gives an empty result, so an empty vector means there is no
  // JPEG to use.
  if (out.prepare != 0 || out.write != 0) return {};
  return out.bytes;
}

Bytes MakePngAlpha(const Bytes& alpha, uint32_t w, uint32_t h, uint32_t depth) {
  Bytes raw;
  for (uint32_t y = 0; y < h; ++y) {
    // PNG filter type 0 (none) leads the row.
    raw.push_back(0);
    const uint8_t* a = alpha.data() + size_t(y) * w;
    if (depth == 8) {
      raw.insert(raw.end(), a, a + w);
    } else if (depth == 16) {
      // Doubling the byte is a * 257: 0x12 becomes 0x1212.
      for (uint32_t x = 0; x < w; ++x) raw.insert(raw.end(), {a[x], a[x]});
    } else {
      uint32_t acc = 0, n = 0;
      for (uint32_t x = 0; x < w; ++x) {
        // Keeps the top bits: 200 at depth 2 gives 3. The depth must divide 8 here, or n would
        // step over 8 and no full byte would be stored.
        uint32_t v = a[x] >> (8 - depth);
        acc = acc << depth | v;
        n += depth;
        if (n == 8) {
          raw.push_back(uint8_t(acc));
          acc = n = 0;
        }
      }
      // A partial last byte is padded with zero bits on the right: 41 one-bit samples leave one
      // bit, shifted up by 7.
      if (n) raw.push_back(uint8_t(acc << (8 - n)));
    }
  }
  uLongf size = compressBound(uLong(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), uLong(raw.size()), 9);
  // compress2 has replaced the bound in size with the real length.
  out.resize(size);
  return out;
}

// Widens what MakePngAlpha kept: 200 at depth 4 is 12, read as 12 * 17 = 204. Depth 16 returns the
// byte itself, since both halves are equal.
uint8_t AlphaAsRead(uint8_t a, uint32_t depth) {
  switch (depth) {
    case 1:
      return (a >> 7) ? 255 : 0;
    case 2:
      return uint8_t((a >> 6) * 85);
    case 4:
      return uint8_t((a >> 4) * 17);
    default:
      return a;
  }
}

Bytes Jhdr(uint32_t w, uint32_t h, uint8_t colourType, uint8_t depth, uint8_t alphaDepth,
           uint8_t alphaCompression) {
  Bytes b;
  AppendBe32(&b, w);
  AppendBe32(&b, h);
  b.insert(b.end(), {colourType, depth, 8, 0, alphaDepth, alphaCompression, 0, 0});
  return b;
}

Bytes BuildJng(const std::vector<Chunk>& chunks) {
  Bytes out = {0x8B, 0x4A, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Chunk& c : chunks) {
    AppendBe32(&out, uint32_t(c.data.size()));
    // The CRC covers type and data but not the length, so the start is taken after it.
    size_t start = out.size();
    out.insert(out.end(), c.type.begin(), c.type.end());
    out.insert(out.end(), c.data.begin(), c.data.end());
    uLong crc = crc32(0, out.data() + start, uInt(out.size() - start));
    AppendBe32(&out, uint32_t(crc));
  }
  return out;
}

std::vector<Chunk> Split(const std::string& type, const Bytes& data, size_t piece) {
  std::vector<Chunk> out;
  // Ten bytes in pieces of 4 give 4, 4 and 2; empty data gives no chunk. A piece of 0 would never
  // advance.
  for (size_t i = 0; i < data.size(); i += piece) {
    size_t n = data.size() - i < piece ? data.size() - i : piece;
    out.push_back({type, Bytes(data.begin() + long(i), data.begin() + long(i + n))});
  }
  return out;
}

std::vector<Chunk> ParseChunks(const Bytes& file) {
  std::vector<Chunk> out;
  size_t p = 8;
  while (p + 12 <= file.size()) {
    uint32_t n = Be32(&file[p]);
    // The loop condition keeps the subtraction from wrapping, and comparing this way keeps a huge
    // length from overflowing a sum. The CRC is not compared.
    if (n > file.size() - p - 12) break;
    out.push_back({std::string(file.begin() + long(p + 4), file.begin() + long(p + 8)),
                   Bytes(file.begin() + long(p + 8), file.begin() + long(p + 8 + n))});
    p += 12 + n;
  }
  return out;
}

Bytes Decoded::Channel(uint32_t c) const {
  Bytes px = Pixels(), out;
  uint32_t b = page->fb.BitCount() / 8;
  for (size_t i = c; i < px.size(); i += b) out.push_back(px[i]);
  return out;
}

Bytes Decoded::Colour() const {
  Bytes px = Pixels(), out;
  uint32_t b = page->fb.BitCount() / 8;
  uint32_t keep = b == 4 ? 3 : 1;
  if (b == 1 || b == 3) return px;
  for (size_t i = 0; i + b <= px.size(); i += b) out.insert(out.end(), &px[i], &px[i] + keep);
  return out;
}

void Decode(const Bytes& bytes, Decoded* out) {
  rstest::Decode(kJngIndex, bytes, out);
  if (StatusFailed(out->open)) out->info = 0xFFFFFFFFu;
  if (!out->readCalled) out->read = 0xFFFFFFFFu;
}

uint32_t PixelBytesOf(uint32_t t) {
  switch (t) {
    case ITYPE_GRAY8:
    case ITYPE_GRAY12:
      return 1;
    case ITYPE_GRAYALPHA8:
    case ITYPE_GRAYALPHA12:
      return 2;
    case ITYPE_RGBA8:
    case ITYPE_RGBA12:
      return 4;
    default:
      return 3;
  }
}

WriteJob JobOf(uint32_t imageType, uint32_t width, uint32_t height) {
  WriteJob job;
  job.imageType = imageType;
  job.width = int32_t(width);
  job.height = int32_t(height);
  return job;
}

void Encode(const WriteJob& job, Written* out) {
  // The JNG writer reads the alpha channel from the page's frame buffer, and
  // some tests hand it a page PrepareWrite refused.
  ASSERT_GT(job.width, 0);
  // These assertions return from this helper alone; the caller goes on with its Written unfilled.
  ASSERT_GT(job.height, 0);
  WriteJob j = job;
  j.fillFrameBuffer = true;
  j.writeAfterRefusal = true;
  rstest::Encode(kJngIndex, j, out);
}

int JngTestInflate(uint8_t* out, unsigned long* n, const uint8_t* in, unsigned long size) {
  uLongf len = *n;
  int r = uncompress(out, &len, in, size);
  *n = len;
  return r;
}

}  // namespace jngtest
