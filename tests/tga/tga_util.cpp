/*
 * Builds TGA files field by field, binds the kit's decoder and encoder to the TGA format index,
 * and checks how shortened files read. Build appends header, image ID, colour map, pixels and the
 * optional tail in file order, so the extension offset is simply the size reached so far.
 * ExpectCutsReported first decodes the whole file, then holds the shorter prefixes against that
 * result's tick count and rows.
 */
#include "tga_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tgatest {

// Copies the characters without a terminating zero; in a zero-filled ext the bytes behind them end
// the text. The caller keeps offset plus length within ext.
void TgaFile::SetExtText(uint32_t offset, const std::string& text) {
  std::memcpy(ext.data() + offset, text.data(), text.size());
}

namespace {
void Put16(std::vector<uint8_t>& v, uint32_t x) {
  uint8_t b[2];
  byteorder::PutU16(b, x);
  v.insert(v.end(), b, b + 2);
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
  uint8_t b[4];
  byteorder::PutU32(b, x);
  v.insert(v.end(), b, b + 4);
}
}  // namespace

std::vector<uint8_t> TgaFile::Build() const {
  std::vector<uint8_t> b;
  b.push_back(idLength);
  b.push_back(colorMapType);
  b.push_back(imageType);
  Put16(b, mapFirst);
  Put16(b, mapLength);
  b.push_back(mapBits);
  Put16(b, xOrigin);
  Put16(b, yOrigin);
  Put16(b, width);
  Put16(b, height);
  b.push_back(depth);
  b.push_back(descriptor);
  for (uint32_t i = 0; i < idLength; ++i) b.push_back(i < id.size() ? id[i] : uint8_t('i'));
  b.insert(b.end(), colorMap.begin(), colorMap.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  if (footer) {
    uint32_t extOffset = 0;
    if (extension) {
      extOffset = uint32_t(b.size());
      std::vector<uint8_t> e = ext;
      // A size field the test has set is kept; two zero bytes become EF 01, which is 495 low byte
      // first. The change is made to a copy, so ext stays as it was.
      if (e[0] == 0 && e[1] == 0) {
        e[0] = 495 & 0xFF;
        e[1] = 495 >> 8;
      }
      b.insert(b.end(), e.begin(), e.end());
    }
    // Zero counts as an override too, since a negative value marks the unset state.
    if (extOffsetOverride >= 0) extOffset = uint32_t(extOffsetOverride);
    Put32(b, extOffset);
    Put32(b, 0);
    const char sig[] = "TRUEVISION-XFILE.";
    b.insert(b.end(), sig, sig + 18);  // with the terminating zero
  }
  return b;
}

void Decode(const Bytes& bytes, Decoded* out, uint32_t stopAfterTicks) {
  rstest::DecodeOptions options;
  options.stopAfterTicks = stopAfterTicks;
  rstest::Decode(kTgaIndex, bytes, out, options);
}

uint32_t InputBytes(uint32_t imageType) {
  switch (imageType) {
    case ITYPE_INDEXED8:
    case ITYPE_GRAY8:
      return 1;
    case ITYPE_RGB8:
    case ITYPE_HICOLOR:
      return 3;
    default:
      return 4;
  }
}

void Encode(const WriteJob& job, Written* out) {
  rstest::WriteJob k = job;
  k.ints.insert(k.ints.begin(), {PROP_COMP, job.compression});
  rstest::Encode(kTgaIndex, k, out);
}

void ExpectCutsReported(const Bytes& bytes, size_t step) {
  const size_t dataEnd = PixelDataOf(bytes).end;
  Decoded whole;
  Decode(bytes, &whole);
  ASSERT_EQ(whole.read, 0u) << "the whole file";
  const uint32_t rowBytes = whole.page->fb.PixelBytes();
  // A step of 0 is taken as 1, or the loop would stand still.
  for (size_t cut = 0; cut < bytes.size(); cut += step ? step : 1) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << bytes.size());
    Decoded d;
    Decode(Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(cut)), &d);
    const bool described = d.detect != DETECT_NOMATCH && !StatusFailed(d.open) &&
                           d.pageCount == 1 && !StatusFailed(d.info);
    if (cut < dataEnd) {
      if (d.readCalled) {
        EXPECT_TRUE(d.read == FMT_W_TRUNCATED || StatusFailed(d.read))
            << "read as " << std::hex << d.read;
      } else {
        EXPECT_FALSE(described) << "described, then not read";
      }
    } else {
      ASSERT_TRUE(described && d.readCalled);
      EXPECT_FALSE(StatusFailed(d.read)) << std::hex << d.read;
      EXPECT_EQ(d.progress.ticks, whole.progress.ticks);
    }
    if (!d.readCalled) continue;
    // Ticks bound the row index below, so a count beyond the height must end the test first.
    ASSERT_LE(d.progress.ticks, whole.Height());
    for (uint32_t y = 0; y < d.progress.ticks; ++y)
      ASSERT_EQ(std::memcmp(d.Row(y), whole.Row(y), rowBytes), 0) << "row " << y;
  }
}

}  // namespace tgatest
