// Pieces shared by the writer, editing and host fuzz targets: reading
// choices from the fuzzer's bytes, a format's records, pages made the way a
// host prepares them for a writer, and pixels in one comparable form.
#ifndef RSFORMATS_FUZZ_UTIL_H
#define RSFORMATS_FUZZ_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "host_runtime/hostlib40.h"
#include "rsformats/rsformats.h"

namespace fuzz {

// Choices drawn from the input, front to back. Once the input is used up,
// numbers are 0 and Fill continues with a generator seeded by the input, so
// that a large page from a short input is not all zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte();
  uint32_t U32();
  // 0 .. n-1 (0 for n 0).
  uint32_t Below(uint32_t n);
  bool OneIn(uint32_t n) { return Below(n) == 0; }
  void Fill(uint8_t* out, size_t n);
  size_t Remaining() const { return size_ - pos_; }
  const uint8_t* Rest() const { return data_ + pos_; }
  void Skip(size_t n) { pos_ += n < Remaining() ? n : Remaining(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint64_t seed_ = 0x9E3779B97F4A7C15ull;
};

// Prints what went wrong and aborts, so that libFuzzer keeps the input (and
// the seed run of the test suite fails).
[[noreturn]] void Finding(const char* format, ...) __attribute__((format(printf, 1, 2)));

struct Format {
  FormatDescriptor d;
  FormatHandlerTable t;
};
// The format at a GetFormat index of the plug-in code linked in; false when
// there is none. (Inline, so that targets without the plug-in's code can use
// the rest of this file.)
inline bool LoadFormat(uint32_t index, Format* f) {
  FmtDllInfo info = {};
  info.size = sizeof(info);
  if (fmt_GetDllInfo(&info) != 0 || index >= info.formatCount) return false;
  std::memset(f, 0, sizeof(*f));
  f->d.size = sizeof(f->d);
  f->t.size = sizeof(f->t);
  return info.getFormat(index, &f->d, &f->t, 0) == 0;
}

bool LayoutHasAlpha(uint32_t layout);

// A page as a host hands it to PrepareWrite and WritePage: description,
// properties, the operations PrepareWrite asks for, and its rows.
struct WritePage {
  PageInfo info;
  PropertyList props;
  ImageOpList ops;
  std::vector<uint8_t> pixels;  // rows of rowBytes, top row first
  uint32_t rowBytes = 0;
  uint32_t nextRow = 0;  // rows handed out through the row source
  bool pulledTooMany = false;
  DMemoryFrameBuffer frame;  // filled for IMG_S_USEFRAMEBUFFER
  WritePage();
  ~WritePage();
  WritePage(const WritePage&) = delete;
  WritePage& operator=(const WritePage&) = delete;
  uint32_t Width() const { return uint32_t(info.header.biWidth); }
  uint32_t Height() const { return uint32_t(info.header.biHeight); }
};

// Describes a source page of the given size in a random layout with a random
// palette, and chooses save parameters from the format's table (now and then
// one left out or outside the table), with the image type the way a host
// picks it when the table has none.
void DescribeSourcePage(Input& in, const Format& f, uint32_t width, uint32_t height,
                        WritePage* page);
// After a successful PrepareWrite: checks the layout it set, then fills the
// rows in that layout (indexes below the colour count; grey pages get the
// grey ramp as palette) and, when asked, the frame buffer.
void FillPreparedPage(Input& in, uint32_t prepareStatus, WritePage* page);
// The host's row source over a WritePage.
int32_t NextRow(uint8_t* rowBuffer, void* sourceContext);

// Pixels as red, green, blue, alpha bytes, rows top first, after the
// reader's (or writer's) operations: swap, flip, mirror, rotate.
// greyIndexes: grey rows hold indexes into the palette (a page prepared for
// writing with a grey ramp of fewer than 256 levels).
struct Rgba {
  uint32_t width = 0, height = 0;
  bool alpha = false;  // the layout carries alpha
  std::vector<uint8_t> px;
};
Rgba ToRgba(uint32_t layout, uint32_t width, uint32_t height, const PaletteEntry* palette,
            const uint8_t* rows, size_t stride, const ImageOpList* ops, bool greyIndexes);

}  // namespace fuzz

#endif  // RSFORMATS_FUZZ_UTIL_H
