// What the side-by-side benchmarks share: their input files (RS_BENCH_DATA,
// made by each bench/<name>/prepare.sh), the plug-in's slots of a format,
// and one decode through the slots as a host makes it.
#ifndef RSFORMATS_BENCH_COMMON_H
#define RSFORMATS_BENCH_COMMON_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_runtime/hostlib40.h"
#include "properties/properties.h"
#include "rsformats/rsformats.h"

namespace rsbench {

using Bytes = std::vector<uint8_t>;

// A file of the benchmark's data directory; empty when it is missing.
inline Bytes Load(const std::string& name) {
  const char* dir = std::getenv("RS_BENCH_DATA");
  std::ifstream in(std::string(dir ? dir : ".") + "/" + name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The slots of the format with the given four-character code; all null
// when the plug-in was built without it.
inline FormatHandlerTable Slots(uint32_t id) {
  FmtDllInfo info = {};
  info.size = sizeof(info);
  FormatHandlerTable table = {};
  if (fmt_GetDllInfo(&info) != 0) return table;
  for (uint32_t i = 0; i < info.formatCount; ++i) {
    FormatDescriptor d = {};
    d.size = sizeof(d);
    FormatHandlerTable t = {};
    t.size = sizeof(t);
    if (info.getFormat(i, &d, &t, 0) == 0 && d.id == id) return t;
  }
  return table;
}

// Bits a pixel of a page layout takes in the frame buffer.
inline uint32_t LayoutBits(const PageInfo& info) {
  if (info.header.biBitCount) return info.header.biBitCount;
  return LayoutBitsPerPixel(info.layout);
}

// The first page of a file through the slots, as a host reads it:
// CreateContext, OpenRead, GetPageInfo, ReadPage (ReadPages for a format
// that reads its pages together), DestroyContext. The frame buffer is the
// host's, kept from call to call as a viewer keeps its buffer and made anew
// only when the page's size or depth differs. Returns the bytes of the
// decoded page, 0 on failure.
inline uint64_t DecodeFirstPage(const FormatHandlerTable& t, DSIO* stream, DMemoryFrameBuffer* fb) {
  if (!t.CreateContext) return 0;
  void* ctx = nullptr;
  if (t.CreateContext(0, &ctx) != 0 || !ctx) return 0;
  stream->Seek(SEEK_FROM_START, 0);
  uint64_t bytes = 0;
  uint32_t pages = 0;
  PropertyList props = {};
  ImageOpList ops = {};
  PageInfo info = {};
  info.props = &props;
  if (!StatusFailed(t.OpenRead(ctx, stream, &pages)) && pages >= 1 &&
      !StatusFailed(t.GetPageInfo(ctx, 0, stream, &info))) {
    const uint32_t w = uint32_t(info.header.biWidth), h = uint32_t(info.header.biHeight);
    const uint32_t bits = LayoutBits(info);
    const bool fits = fb->Width() == w && fb->Height() == h && fb->BitCount() == bits;
    if (fits || fb->Create(w, h, bits) == 0) {
      info.frameBuffer = fb;
      DCallback progress;
      PageInfo* targets[1] = {&info};
      uint32_t s = t.ReadPage ? t.ReadPage(ctx, 0, stream, &info, &ops, &progress)
                              : t.ReadPages(ctx, 1, stream, targets, nullptr, &progress);
      if (!StatusFailed(s)) {
        bytes = uint64_t(fb->PixelBytes()) * fb->Height();
        benchmark::DoNotOptimize(fb->Row(0)[0]);
      }
    }
  }
  ClearPropertyList(&props);
  ClearImageOpList(&ops);
  t.DestroyContext(ctx);
  return bytes;
}

// A file of the data directory in a stream, with the frame buffer its first
// page was decoded into once.
struct DecodedFile {
  Bytes data;
  DSizedMemoryBlock stream;
  DMemoryFrameBuffer fb;
  uint64_t bytes = 0;  // of the decoded page
};

// Loads the file and decodes its first page once; false, with the benchmark
// skipped, when the file is missing or does not decode.
inline bool LoadAndDecode(benchmark::State& state, const FormatHandlerTable& t, const char* file,
                          DecodedFile* f) {
  f->data = Load(file);
  f->stream.Assign(f->data.data(), f->data.size());
  f->bytes = f->data.empty() ? 0 : DecodeFirstPage(t, &f->stream, &f->fb);
  if (f->bytes == 0) {
    state.SkipWithError("input missing or not decoded (see the bench's prepare.sh)");
    return false;
  }
  return true;
}

// The benchmark of our decoder on one file of the data directory.
inline void DecodeOurs(benchmark::State& state, uint32_t format, const char* file) {
  const FormatHandlerTable t = Slots(format);
  DecodedFile f;
  if (!LoadAndDecode(state, t, file, &f)) return;
  uint64_t bytes = 0;
  for (auto _ : state) bytes += DecodeFirstPage(t, &f.stream, &f.fb);
  state.SetBytesProcessed(int64_t(bytes));
}

// The benchmark of a peer decoder on one file of the data directory:
// decode(bytes) decodes the file's bytes and returns the bytes it decoded,
// 0 on failure.
template <class Decode>
void DecodePeer(benchmark::State& state, const char* file, Decode decode) {
  Bytes data = Load(file);
  if (data.empty() || decode(data) == 0) {
    state.SkipWithError("input missing or not decoded (see the bench's prepare.sh)");
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) bytes += decode(data);
  state.SetBytesProcessed(int64_t(bytes));
}

// The floor of any decoder of the file: a copy of the decoded page's bytes
// into a buffer allocated for them, for the formats with no in-process peer.
inline void CopyOfPage(benchmark::State& state, uint32_t format, const char* file) {
  DecodedFile f;
  if (!LoadAndDecode(state, Slots(format), file, &f)) return;
  const uint64_t n = f.bytes;
  DMemoryFrameBuffer& fb = f.fb;
  Bytes page(n);
  for (uint32_t y = 0, o = 0; y < fb.Height(); ++y, o += fb.PixelBytes())
    std::memcpy(page.data() + o, fb.Row(y), fb.PixelBytes());
  for (auto _ : state) {
    void* out = std::malloc(n);
    std::memcpy(out, page.data(), n);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    std::free(out);
  }
  state.SetBytesProcessed(int64_t(n) * int64_t(state.iterations()));
}

// A row source over rows stored one after another, rowBytes apart; each
// call copies the next.
struct RowFeed {
  const uint8_t* rows;
  size_t rowBytes;
  size_t next = 0;
};
inline int32_t FeedRow(uint8_t* row, void* context) {
  auto* f = static_cast<RowFeed*>(context);
  std::memcpy(row, f->rows + f->next++ * f->rowBytes, f->rowBytes);
  return 0;
}

}  // namespace rsbench

// Registers DecodeOursBench/name and peerBench/name on the same file, the
// pair ratios.py compares; each bench defines DecodeOursBench(state, file).
#define RS_DECODE_PAIR(peerBench, name, file, unit)           \
  BENCHMARK_CAPTURE(DecodeOursBench, name, file)->Unit(unit); \
  BENCHMARK_CAPTURE(peerBench, name, file)->Unit(unit)

#endif  // RSFORMATS_BENCH_COMMON_H
