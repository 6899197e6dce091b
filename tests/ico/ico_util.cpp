#include "ico_util.h"

#include <gtest/gtest.h>

namespace icotest {

void Put16(Bytes* b, uint32_t v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}
void Put32(Bytes* b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

Image MakeImage(uint16_t bits, int32_t width, int32_t height, uint32_t seed, uint8_t colourCount) {
  Image im;
  im.bits = bits;
  im.width = width;
  im.height = height;
  im.colourCount = colourCount;
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  if (bits <= 8) {
    uint32_t n = colourCount ? colourCount : 1u << bits;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t v = next();
      im.palette.push_back({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 0});
    }
  }
  const uint32_t limit = bits <= 8 ? uint32_t(im.palette.size()) : 0;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint32_t v = next() ^ (next() << 8);
      if (bits <= 8)
        v %= limit;
      else if (bits == 16)
        v &= 0x7FFF;
      else if (bits == 24)
        v &= 0xFFFFFF;
      im.values.push_back(v);
      im.mask.push_back(uint8_t((x + 2 * y) % 5 == 0));
    }
  return im;
}

Bytes BitmapData(const Image& im) {
  Bytes b;
  Put32(&b, 40);
  Put32(&b, uint32_t(im.width));
  Put32(&b, uint32_t(im.height * 2));
  Put16(&b, 1);
  Put16(&b, im.bits);
  for (int i = 0; i < 6; ++i) Put32(&b, 0);
  for (const auto& e : im.palette) b.insert(b.end(), e.begin(), e.end());
  const size_t colourStride = ((size_t(im.bits) * im.width + 31) / 32) * 4;
  const size_t maskStride = ((size_t(im.width) + 31) / 32) * 4;
  for (int32_t y = im.height - 1; y >= 0; --y) {
    Bytes row(colourStride, 0);
    for (int32_t x = 0; x < im.width; ++x) {
      uint32_t v = im.values[size_t(y) * im.width + x];
      switch (im.bits) {
        case 1:
          row[x / 8] |= uint8_t(v << (7 - x % 8));
          break;
        case 4:
          row[x / 2] |= uint8_t(x % 2 ? v : v << 4);
          break;
        case 8:
          row[x] = uint8_t(v);
          break;
        case 16:
          row[2 * x] = uint8_t(v);
          row[2 * x + 1] = uint8_t(v >> 8);
          break;
        case 24:
          for (int k = 0; k < 3; ++k) row[3 * x + k] = uint8_t(v >> (8 * k));
          break;
        default:
          for (int k = 0; k < 4; ++k) row[4 * x + k] = uint8_t(v >> (8 * k));
          break;
      }
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  for (int32_t y = im.height - 1; y >= 0; --y) {
    Bytes row(maskStride, 0);
    for (int32_t x = 0; x < im.width; ++x)
      if (im.mask[size_t(y) * im.width + x]) row[x / 8] |= uint8_t(0x80 >> (x % 8));
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

Bytes BuildIco(const std::vector<Image>& images) {
  Bytes b;
  Put16(&b, 0);
  Put16(&b, 1);
  Put16(&b, uint32_t(images.size()));
  std::vector<Bytes> data;
  uint32_t offset = 6 + 16 * uint32_t(images.size());
  for (const Image& im : images) {
    data.push_back(BitmapData(im));
    b.push_back(uint8_t(im.width));
    b.push_back(uint8_t(im.height));
    b.push_back(im.colourCount);
    b.push_back(0);
    Put16(&b, 1);
    Put16(&b, im.bits);
    Put32(&b, uint32_t(data.back().size()));
    Put32(&b, offset);
    offset += uint32_t(data.back().size());
  }
  for (const Bytes& d : data) b.insert(b.end(), d.begin(), d.end());
  return b;
}

std::array<uint8_t, 4> Expected(const Image& im, int32_t x, int32_t y) {
  const size_t i = size_t(y) * im.width + x;
  const uint32_t v = im.values[i];
  std::array<uint8_t, 4> px{};
  if (im.bits <= 8) {
    const auto& e = im.palette[v];
    px = {e[0], e[1], e[2], 255};
  } else if (im.bits == 16) {
    auto five = [](uint32_t c) { return uint8_t((c << 3) | (c >> 2)); };
    px = {five(v & 31), five((v >> 5) & 31), five((v >> 10) & 31), 255};
  } else if (im.bits == 24) {
    px = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 255};
  } else {
    px = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  if (im.mask[i]) px[3] = 0;
  return px;
}

Reader::Reader(const Bytes& bytes, int64_t start) : f(rstest::GetFormat(kIcoIndex)) {
  EXPECT_EQ(stream.Assign(bytes.data(), bytes.size()), 0u);
  if (start) {
    EXPECT_EQ(stream.Seek(0, start), start);
  }
  f.t.CreateContext(0, &ctx);
}

Reader::~Reader() {
  if (ctx) f.t.DestroyContext(ctx);
}

uint32_t Reader::Open() { return f.t.OpenRead(ctx, &stream, &pages); }

uint32_t Reader::Info(uint32_t page, rstest::TestPage* p) {
  return f.t.GetPageInfo(ctx, page, &stream, &p->info);
}

uint32_t Reader::Read(uint32_t page, rstest::TestPage* p, DCallback* progress) {
  uint32_t s = Info(page, p);
  if (StatusFailed(s)) return s;
  if (!p->Allocate()) return FMT_E_OUTOFMEMORY;
  return f.t.ReadPage(ctx, page, &stream, &p->info, &p->ops, progress);
}

}  // namespace icotest
