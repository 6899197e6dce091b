// Raw PPM (P6) and PGM (P5) decoding: our reader through its slots against
// stb_image, on the same files held in memory, in one process; and plain
// PPM (P3) from a file through the runtime's file stream against the same
// decode from memory. Both sides
// allocate the output image on every iteration, as a host does per page.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "host_runtime/hostlib40.h"
#include "properties/properties.h"
#include "rsformats/rsformats.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNM
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace {

// The slots as a host gets them, through the plug-in's GetFormat.
const FormatHandlerTable kPpmSlots = rsbench::Slots(FMTID_PPM);
const FormatHandlerTable kPgmSlots = rsbench::Slots(FMTID_PGM);

std::vector<uint8_t> Load(const char* name) {
  const char* dir = std::getenv("RS_BENCH_DATA");
  std::string path = std::string(dir ? dir : ".") + "/" + name;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(in ? size_t(in.tellg()) : 0);
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())) ||
      bytes.empty()) {
    std::fprintf(stderr, "bench_pnm: cannot read %s\n", path.c_str());
    bytes.clear();
  }
  return bytes;
}

// A read-only stream over the very bytes stb_image decodes from, so that
// both sides read the same memory. Same short-read rule as the runtime's
// memory stream: a read past the end fails and consumes nothing.
class ViewStream final : public DSIO {
 public:
  ViewStream(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  int64_t GetCurPos() override { return int64_t(pos_); }
  int64_t GetDataSize() override { return int64_t(size_); }
  int64_t SetNewSize(int64_t) override { return IoResult(IO_E_NOTSUPP, 0); }
  int64_t Seek(int32_t origin, int64_t offset) override {
    int64_t base = origin == 0 ? 0 : origin == 1 ? int64_t(pos_) : int64_t(size_);
    if (base + offset < 0 || uint64_t(base + offset) > size_) return IoResult(IO_E_SEEK, 0);
    pos_ = uint64_t(base + offset);
    return int64_t(pos_ & 0xFFFFFFFFu);
  }
  int64_t Read(void* buffer, uint64_t n) override {
    uint64_t left = size_ - pos_;
    if (n > left) return IoResult(IO_E_ENDOFDATA, uint32_t(left));
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return IoResult(0, uint32_t(n));
  }
  int64_t Write(const void*, uint64_t) override { return IoResult(IO_E_NOTSUPP, 0); }

 private:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

const std::vector<uint8_t>& File(const char* name) {
  static std::vector<uint8_t> ppm = Load("photo.ppm");
  static std::vector<uint8_t> pgm = Load("photo.pgm");
  static std::vector<uint8_t> ppm16 = Load("photo16.ppm");
  static std::vector<uint8_t> plain = Load("photo_plain.ppm");
  return std::strcmp(name, "photo.ppm") == 0         ? ppm
         : std::strcmp(name, "photo.pgm") == 0       ? pgm
         : std::strcmp(name, "photo_plain.ppm") == 0 ? plain
                                                     : ppm16;
}

// One decode through the slots a host calls: open, describe, read. With
// `reuse` null the frame buffer is allocated (zero-filled, by the runtime)
// for this page, as a host does; otherwise the page goes into `reuse`.
void OursOnce(const FormatHandlerTable& slots, DSIO* stream, DMemoryFrameBuffer* reuse,
              benchmark::State& state) {
  stream->Seek(0, 0);
  void* ctx = nullptr;
  slots.CreateContext(0, &ctx);
  uint32_t pages = 0;
  if (slots.OpenRead(ctx, stream, &pages) != 0 || pages != 1) {
    state.SkipWithError("OpenRead failed");
    slots.DestroyContext(ctx);
    return;
  }
  PageInfo info;
  std::memset(&info, 0, sizeof(info));
  PropertyList props = {};
  ImageOpList ops = {};
  info.props = &props;
  slots.GetPageInfo(ctx, 0, stream, &info);
  DMemoryFrameBuffer fresh;
  DMemoryFrameBuffer* fb = reuse;
  if (!fb) {
    fb = &fresh;
    fb->Create(uint32_t(info.header.biWidth), uint32_t(info.header.biHeight),
               info.header.biBitCount);
  }
  info.frameBuffer = fb;
  DCallback progress;
  if (slots.ReadPage(ctx, 0, stream, &info, &ops, &progress) != 0)
    state.SkipWithError("ReadPage failed");
  benchmark::DoNotOptimize(fb->Row(0));
  slots.DestroyContext(ctx);
  ClearPropertyList(&props);
  ClearImageOpList(&ops);
}

// reuse: 0 allocates a frame buffer per page, 1 keeps one for all.
void BM_Ours(benchmark::State& state, const char* name, const FormatHandlerTable* slots,
             int reuse) {
  const std::vector<uint8_t>& bytes = File(name);
  if (bytes.empty()) {
    state.SkipWithError("input missing (run bench/pnm/prepare.sh)");
    return;
  }
  ViewStream stream(bytes.data(), bytes.size());
  DMemoryFrameBuffer kept;
  if (reuse) {
    // Sized by a first decode's page description.
    PageInfo info;
    std::memset(&info, 0, sizeof(info));
    PropertyList props = {};
    info.props = &props;
    void* ctx = nullptr;
    uint32_t pages = 0;
    slots->CreateContext(0, &ctx);
    slots->OpenRead(ctx, &stream, &pages);
    slots->GetPageInfo(ctx, 0, &stream, &info);
    slots->DestroyContext(ctx);
    ClearPropertyList(&props);
    kept.Create(uint32_t(info.header.biWidth), uint32_t(info.header.biHeight),
                info.header.biBitCount);
  }
  for (auto _ : state) OursOnce(*slots, &stream, reuse ? &kept : nullptr, state);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// The same decode from the file on disk through the runtime's file stream,
// which the plain reader asks for one byte at a time; its peer is the same
// decode from memory (BM_Memory), so the ratio is the file stream's cost.
void BM_OursFromFile(benchmark::State& state, const char* name, const FormatHandlerTable* slots) {
  const char* dir = std::getenv("RS_BENCH_DATA");
  const std::string path = std::string(dir ? dir : ".") + "/" + name;
  DFileStream stream;
  if (stream.Open(path.c_str(), DFileStream::kRead) != 0) {
    state.SkipWithError("input missing (run bench/pnm/prepare.sh)");
    return;
  }
  for (auto _ : state) OursOnce(*slots, &stream, nullptr, state);
  state.SetBytesProcessed(int64_t(state.iterations()) * stream.GetDataSize());
}

void BM_Memory(benchmark::State& state, const char* name, const FormatHandlerTable* slots) {
  BM_Ours(state, name, slots, 0);
}

void BM_Stb(benchmark::State& state, const char* name, int is16) {
  const std::vector<uint8_t>& bytes = File(name);
  if (bytes.empty()) {
    state.SkipWithError("input missing (run bench/pnm/prepare.sh)");
    return;
  }
  for (auto _ : state) {
    int w = 0, h = 0, n = 0;
    void* pixels = is16 ? static_cast<void*>(stbi_load_16_from_memory(
                              bytes.data(), int(bytes.size()), &w, &h, &n, 0))
                        : static_cast<void*>(stbi_load_from_memory(bytes.data(), int(bytes.size()),
                                                                   &w, &h, &n, 0));
    if (!pixels) {
      state.SkipWithError("stb_image failed");
      break;
    }
    benchmark::DoNotOptimize(pixels);
    stbi_image_free(pixels);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// The floor for any decoder of raw 8-bit data: allocate the output and copy
// the samples once, as stb_image does for these files.
void BM_Memcpy(benchmark::State& state, const char* name) {
  const std::vector<uint8_t>& bytes = File(name);
  if (bytes.empty()) {
    state.SkipWithError("input missing (run bench/pnm/prepare.sh)");
    return;
  }
  for (auto _ : state) {
    void* out = std::malloc(bytes.size());
    std::memcpy(out, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// The floor of a decoder writing into a kept frame buffer: the same copy
// into a buffer allocated once.
void BM_MemcpyKept(benchmark::State& state, const char* name) {
  const std::vector<uint8_t>& bytes = File(name);
  if (bytes.empty()) {
    state.SkipWithError("input missing (run bench/pnm/prepare.sh)");
    return;
  }
  std::vector<uint8_t> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// Ours: a new frame buffer per page (as a host opening files), and one
// frame buffer kept across pages (the decoder's own work). stb_image
// allocates its output with malloc on every call.
BENCHMARK_CAPTURE(BM_Ours, P6_photo, "photo.ppm", &kPpmSlots, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, P6_photo_kept_fb, "photo.ppm", &kPpmSlots, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stb, P6_photo, "photo.ppm", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, P6_photo, "photo.ppm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemcpyKept, P6_photo_kept_fb, "photo.ppm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, P5_photo, "photo.pgm", &kPgmSlots, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, P5_photo_kept_fb, "photo.pgm", &kPgmSlots, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stb, P5_photo, "photo.pgm", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memcpy, P5_photo, "photo.pgm")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MemcpyKept, P5_photo_kept_fb, "photo.pgm")->Unit(benchmark::kMillisecond);
// 16-bit samples: we reduce them to 8 bits, stb_image keeps all 16.
BENCHMARK_CAPTURE(BM_Ours, P6_photo16, "photo16.ppm", &kPpmSlots, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, P6_photo16_kept_fb, "photo16.ppm", &kPpmSlots, 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stb, P6_photo16, "photo16.ppm", 1)->Unit(benchmark::kMillisecond);

// Plain (ASCII) P3 read from a file, against the same read from memory.
const auto* kPlainFromFile =
    benchmark::RegisterBenchmark("BM_Ours/P3_photo_plain", BM_OursFromFile, "photo_plain.ppm",
                                 &kPpmSlots) -> Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Memory, P3_photo_plain, "photo_plain.ppm", &kPpmSlots)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
