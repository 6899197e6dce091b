/*
 * Turns images held as raw pixel values into icon files, works out the pixels a reader should
 * deliver for them, and drives the format's slots over the result. One image value feeds both
 * sides: it is serialised through the bitmap and icon builders, and the expected pixel is computed
 * from the same values, palette and mask. The reader wrapper must be opened before pages are
 * queried or read, since opening fills in the page count. The last function reads a whole icon as
 * reference and then compares each shorter prefix with it.
 */
#include "ico_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace icotest {

void Put16(Bytes* b, uint32_t v) {
  b->push_back(uint8_t(v));
  b->push_back(uint8_t(v >> 8));
}
void Put32(Bytes* b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// The generator is seeded only from the seed argument, so equal arguments give the same image on
// each run.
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
    // A count of 0 stands for the full palette, so 4 bits give 16 entries.
    uint32_t n = colourCount ? colourCount : 1u << bits;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t v = next();
      im.palette.push_back({uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 0});
    }
  }
  const uint32_t limit = bits <= 8 ? uint32_t(im.palette.size()) : 0;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      // One draw carries 24 bits, because next() drops the low 8 of its state; the draw shifted by
      // 8 is what reaches the alpha byte of 32-bit values.
      uint32_t v = next() ^ (next() << 8);
      if (bits <= 8)
        v %= limit;
      else if (bits == 16)
        v &= 0x7FFF;
      else if (bits == 24)
        v &= 0xFFFFFF;
      im.values.push_back(v);
      // The diagonal moves with the row (x = 0, 5, 10 in row 0 but 3, 8 in row 1), so swapped mask
      // rows would show.
      im.mask.push_back(uint8_t((x + 2 * y) % 5 == 0));
    }
  return im;
}

Bytes BitmapData(const Image& im) {
  Bytes b;
  Put32(&b, 40);
  Put32(&b, uint32_t(im.width));
  // The header's height counts the colour rows and the mask rows together.
  Put32(&b, uint32_t(im.height * 2));
  Put16(&b, 1);
  Put16(&b, im.bits);
  for (int i = 0; i < 6; ++i) Put32(&b, 0);
  for (const auto& e : im.palette) b.insert(b.end(), e.begin(), e.end());
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, which take 16 bytes rather than
  // 15.
  const size_t colourStride = ((size_t(im.bits) * im.width + 31) / 32) * 4;
  const size_t maskStride = ((size_t(im.width) + 31) / 32) * 4;
  // Values are kept top row first but the file stores the bottom row first, hence the downward
  // loop here and for the mask.
  for (int32_t y = im.height - 1; y >= 0; --y) {
    Bytes row(colourStride, 0);
    for (int32_t x = 0; x < im.width; ++x) {
      uint32_t v = im.values[size_t(y) * im.width + x];
      switch (im.bits) {
        case 1:
          // The leftmost pixel takes the highest bit.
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
  // Data starts behind the 6-byte header and 16 bytes an entry, so at 38 for two images.
  uint32_t offset = 6 + 16 * uint32_t(images.size());
  for (const Image& im : images) {
    data.push_back(BitmapData(im));
    // Only the low byte is kept: 256 becomes 0, which the directory takes as 256, while 20000
    // becomes 32 and the caller has to patch the entry.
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
    // Repeating the top bits at the bottom spreads 5 bits over the full range: 31 gives 255 and 16
    // gives 132.
    auto five = [](uint32_t c) { return uint8_t((c << 3) | (c >> 2)); };
    px = {five(v & 31), five((v >> 5) & 31), five((v >> 10) & 31), 255};
  } else if (im.bits == 24) {
    px = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 255};
  } else {
    px = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  // The mask overrides even a stored alpha, but the colour bytes stay.
  if (im.mask[i]) px[3] = 0;
  return px;
}

Reader::Reader(const Bytes& bytes, int64_t start)
    : f(rstest::GetFormat(kIcoIndex)), context(kIcoIndex) {
  EXPECT_EQ(stream.Assign(bytes.data(), bytes.size()), 0u);
  if (start) {
    EXPECT_EQ(stream.Seek(SEEK_FROM_START, start), start);
  }
}

uint32_t Reader::Open() { return f.t.OpenRead(ctx, &stream, &pages); }

uint32_t Reader::Info(uint32_t page, rstest::TestPage* p) {
  return f.t.GetPageInfo(ctx, page, &stream, &p->info);
}

// Info has to come first because it fills the page info the buffer is allocated from. A status
// from it that is not a failure is dropped in favour of ReadPage's.
uint32_t Reader::Read(uint32_t page, rstest::TestPage* p, DCallback* progress) {
  uint32_t s = Info(page, p);
  if (StatusFailed(s)) return s;
  if (!p->Allocate()) return FMT_E_OUTOFMEMORY;
  return f.t.ReadPage(ctx, page, &stream, &p->info, &p->ops, progress);
}

void ExpectCutsKeepTheirPixels(const Bytes& whole) {
  constexpr size_t kProbeBytes = 24;  // Detect looks at this many
  rstest::ExpectCutsReported(int(kIcoIndex), whole, 1, kProbeBytes);
  Reader all(whole);
  ASSERT_EQ(all.Open(), 0u);
  std::vector<std::unique_ptr<rstest::TestPage>> pages;
  for (uint32_t i = 0; i < all.pages; ++i) {
    pages.push_back(std::make_unique<rstest::TestPage>());
    ASSERT_EQ(all.Read(i, pages.back().get()), 0u) << "page " << i;
  }
  for (size_t cut = kProbeBytes; cut < whole.size(); ++cut) {
    const Bytes prefix(whole.begin(), whole.begin() + long(cut));
    Reader r(prefix);
    if (StatusFailed(r.Open())) {
      // Opening may fail only while the directory itself is cut. With one page it ends at 22,
      // below the first cut, so each open must succeed; with two, cuts 24 to 37 may fail.
      EXPECT_LT(cut, 6 + 16 * size_t(all.pages)) << "the directory was there at " << cut;
      continue;
    }
    ASSERT_EQ(r.pages, all.pages) << cut;
    for (uint32_t i = 0; i < r.pages; ++i) {
      const uint8_t* entry = whole.data() + 6 + 16 * i;
      const uint32_t length =
          entry[8] | entry[9] << 8 | entry[10] << 16 | uint32_t(entry[11]) << 24;
      const uint32_t at = entry[12] | entry[13] << 8 | entry[14] << 16 | uint32_t(entry[15]) << 24;
      rstest::TestPage p;
      const uint32_t s = r.Read(i, &p);
      const rstest::TestPage& want = *pages[i];
      const uint32_t rowBytes = want.fb.PixelBytes();
      // The sum is taken in 64 bits so that offset plus length cannot wrap.
      if (uint64_t(at) + length <= cut) {
        EXPECT_EQ(s, 0u) << "page " << i << " lies before the cut at " << cut;
        EXPECT_EQ(rstest::StoredRows(p), rstest::StoredRows(want)) << "page " << i << ", " << cut;
        continue;
      }
      EXPECT_NE(s, 0u) << "page " << i << " cut at " << cut << " read as success";
      const bool png = whole[at] == 0x89;
      // Pixels are compared only for bitmaps read with a warning; a failed read or a PNG page
      // needs just a nonzero status.
      if (!StatusIsWarning(s) || png) continue;
      // The colour rows before the cut, bottom row first.
      const uint32_t bits = whole[at + 14] | whole[at + 15] << 8;
      const uint32_t width = uint32_t(want.info.header.biWidth);
      const uint32_t height = uint32_t(want.info.header.biHeight);
      // The palette size fixes where the rows begin: 4 bits with a count byte of 0 means 16
      // colours, so rows start 40 + 64 bytes into the data.
      const uint32_t colours = bits > 8 ? 0 : entry[2] ? entry[2] : 1u << bits;
      const size_t stride = (size_t(bits) * width + 31) / 32 * 4;
      const size_t rowsAt = size_t(at) + 40 + 4 * colours;
      // Only whole rows count: with a stride of 16, a cut 40 bytes into the rows leaves 2.
      const size_t complete = cut > rowsAt ? (cut - rowsAt) / stride : 0;
      // The height bound matters once the cut lies in the mask, whose bytes would otherwise count
      // as further colour rows.
      for (size_t k = 0; k < complete && k < height; ++k) {
        const uint32_t y = height - 1 - uint32_t(k);
        auto& got = const_cast<DMemoryFrameBuffer&>(p.fb);
        auto& ref = const_cast<DMemoryFrameBuffer&>(want.fb);
        // Three bytes are compared, leaving out alpha, since it depends on mask rows stored after
        // the colours and possibly lost.
        for (uint32_t x = 0; x < rowBytes / 4; ++x)
          EXPECT_EQ(std::memcmp(got.Row(y) + 4 * x, ref.Row(y) + 4 * x, 3), 0)
              << "page " << i << " row " << y << " pixel " << x << ", cut " << cut;
      }
    }
  }
}

}  // namespace icotest
