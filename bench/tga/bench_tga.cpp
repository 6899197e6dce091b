// TGA decode and run-length encode, our plug-in beside stb_image and
// stb_image_write on the same files in one process. Inputs come from
// prepare.sh in RS_BENCH_DATA.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_runtime/hostlib40.h"
#include "properties/properties.h"
#include "rsformats/rsformats.h"

extern "C" {
// Declared by hand instead of through the stb headers; stb_impl.c compiles the definitions as C. C
// linkage does not encode parameter types, so a signature that drifts from the header would still
// link: keep them in step.
unsigned char* stbi_load_from_memory(const unsigned char* buffer, int len, int* x, int* y,
                                     int* channels, int desired);
void stbi_image_free(void* p);
typedef void stbi_write_func(void* context, void* data, int size);
int stbi_write_tga_to_func(stbi_write_func* func, void* context, int w, int h, int comp,
                           const void* data);
}

namespace {

constexpr uint32_t kTgaIndex = 14;

// Fetches the plug-in's TGA function table once, on the first call, and hands out the same one
// afterwards. Both benchmarks of our plug-in call it before their timed loop, so the lookup is not
// measured.
const FormatHandlerTable& Tga() {
  static FormatHandlerTable t = [] {
    FmtDllInfo info = {};
    info.size = sizeof(info);
    fmt_GetDllInfo(&info);
    FormatHandlerTable table = {};
    table.size = sizeof(table);
    info.getFormat(kTgaIndex, nullptr, &table, 0);
    return table;
  }();
  return t;
}

// Reads a whole file from RS_BENCH_DATA, or from the current directory when that is unset:
// "photo-raw24.tga" then becomes "./photo-raw24.tga". A file that cannot be opened gives an empty
// vector, which the callers test for.
std::vector<uint8_t> Load(const std::string& name) {
  const char* dir = std::getenv("RS_BENCH_DATA");
  std::string path = std::string(dir ? dir : ".") + "/" + name;
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// One file through OpenRead, GetPageInfo and ReadPage, as a host reads it.
// The frame buffer is the host's: it is made on the first call and reused,
// as a viewer keeps its buffer (the runtime's allocator zero-fills every new
// block, which would be a host cost; stb_image's output comes from a plain
// malloc of a reused heap block). Returns the decoded pixel bytes, 0 on
// failure.
uint64_t DecodeOurs(DSizedMemoryBlock& stream, DMemoryFrameBuffer& fb) {
  const FormatHandlerTable& t = Tga();
  void* ctx = nullptr;
  if (t.CreateContext(0, &ctx) != 0) return 0;
  uint64_t bytes = 0;
  // The same stream serves every iteration, and the previous decode has moved its position.
  stream.Seek(0, 0);
  uint32_t pages = 0;
  PropertyList props = {};
  ImageOpList ops = {};
  PageInfo info = {};
  info.props = &props;
  // The order matters: the header fields used below are filled in by GetPageInfo, which runs only
  // after OpenRead has succeeded and found exactly one page.
  if (t.OpenRead(ctx, &stream, &pages) == 0 && pages == 1 &&
      !StatusFailed(t.GetPageInfo(ctx, 0, &stream, &info))) {
    const uint32_t bits = info.header.biBitCount;
    // A buffer of the same width, height and depth is kept; otherwise Create makes a new one. With
    // one file per benchmark, that happens only in the first decode.
    const bool fits = fb.Width() == uint32_t(info.header.biWidth) &&
                      fb.Height() == uint32_t(info.header.biHeight) && fb.BitCount() == bits;
    if (fits ||
        fb.Create(uint32_t(info.header.biWidth), uint32_t(info.header.biHeight), bits) == 0) {
      info.frameBuffer = &fb;
      DCallback progress;
      if (t.ReadPage(ctx, 0, &stream, &info, &ops, &progress) == 0) {
        // Reached only when ReadPage returns 0; on the other paths bytes stays 0, which tells the
        // caller of the failure.
        bytes = uint64_t(fb.PixelBytes()) * fb.Height();
        benchmark::DoNotOptimize(fb.Row(0)[0]);
      }
    }
  }
  // Success and failure both pass through here, so each successful CreateContext is paired with
  // one DestroyContext. This cleanup is part of the measured time.
  ClearPropertyList(&props);
  ClearImageOpList(&ops);
  t.DestroyContext(ctx);
  return bytes;
}

void DecodeOursBench(benchmark::State& state, const char* file) {
  std::vector<uint8_t> data = Load(file);
  DSizedMemoryBlock stream;
  stream.Assign(data.data(), data.size());
  DMemoryFrameBuffer fb;
  // This untimed decode proves that the input works and also creates the frame buffer, so the loop
  // below measures decoding into an existing buffer.
  if (data.empty() || DecodeOurs(stream, fb) == 0) {
    state.SkipWithError("input missing or not decoded (run bench/tga/prepare.sh)");
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) bytes += DecodeOurs(stream, fb);
  // The rate is in decoded pixel bytes, not file bytes, so raw and run-length encoded files can be
  // compared.
  state.SetBytesProcessed(int64_t(bytes));
}

void DecodeStbBench(benchmark::State& state, const char* file) {
  std::vector<uint8_t> data = Load(file);
  if (data.empty()) {
    state.SkipWithError("input missing (run bench/tga/prepare.sh)");
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    int w = 0, h = 0, n = 0;
    // A desired channel count of 0 keeps the file's own, returned in n.
    unsigned char* p = stbi_load_from_memory(data.data(), int(data.size()), &w, &h, &n, 0);
    if (!p) {
      state.SkipWithError("stb_image could not decode the file");
      return;
    }
    benchmark::DoNotOptimize(p[0]);
    // Widening w first makes the whole product 64-bit. A 100x50 image with 4 channels adds 20000.
    bytes += uint64_t(w) * h * n;
    stbi_image_free(p);
  }
  state.SetBytesProcessed(int64_t(bytes));
}

// The photograph as 24-bit pixels, in both channel orders.
struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb, bgr;
};
// Decodes the photograph on the first call and shares it between both encoder benchmarks. A
// failure leaves the pixel vectors empty and is kept as well: later calls do not try again.
const Image& Photo() {
  static Image img = [] {
    Image m;
    std::vector<uint8_t> data = Load("photo-raw24.tga");
    int n = 0;
    unsigned char* p =
        data.empty() ? nullptr
                     : stbi_load_from_memory(data.data(), int(data.size()), &m.w, &m.h, &n, 3);
    if (!p) return m;
    m.rgb.assign(p, p + size_t(m.w) * m.h * 3);
    stbi_image_free(p);
    m.bgr = m.rgb;
    // Swaps the first and third byte of each pixel: 10 20 30 becomes 30 20 10.
    for (size_t i = 0; i < m.bgr.size(); i += 3) std::swap(m.bgr[i], m.bgr[i + 2]);
    return m;
  }();
  return img;
}

struct RowFeed {
  const Image* img;
  int next;
};
// Row callback for WritePage: copies the next BGR row and advances the cursor. With w = 640 and
// next = 2 it copies 1920 bytes from offset 3840. It relies on being called at most h times per
// feed, with room for w * 3 bytes in row.
int32_t FeedRow(uint8_t* row, void* context) {
  RowFeed* f = static_cast<RowFeed*>(context);
  std::memcpy(row, f->img->bgr.data() + size_t(f->next++) * f->img->w * 3, size_t(f->img->w) * 3);
  return 0;
}

// Page properties, PrepareWrite and the context are set up once, outside the timing; the loop
// repeats WritePage with that one context.
void EncodeOursBench(benchmark::State& state) {
  const Image& img = Photo();
  if (img.rgb.empty()) {
    state.SkipWithError("input missing (run bench/tga/prepare.sh)");
    return;
  }
  const FormatHandlerTable& t = Tga();
  PropertyList props = {};
  PageInfo info = {};
  info.props = &props;
  info.header.biWidth = img.w;
  info.header.biHeight = img.h;
  SetIntProperty(&props, PROP_ITYP, ITYPE_RGB8);
  SetIntProperty(&props, PROP_COMP, 32773);
  ImageOpList ops = {};
  ImageOpList* opLists[1] = {&ops};
  PageInfo* pages[1] = {&info};
  uint32_t status = 0;
  t.PrepareWrite(1, nullptr, pages, opLists, &status);
  void* ctx = nullptr;
  t.CreateContext(0, &ctx);
  DSizedMemoryBlock out;
  uint64_t bytes = 0;
  for (auto _ : state) {
    // Emptying the block each time makes file_bytes the size of one file, not the sum over all
    // iterations.
    out.Seek(0, 0);
    out.SetNewSize(0);
    // A new feed per iteration, since next only counts up and must start at row 0.
    RowFeed feed{&img, 0};
    RowSource sources[1] = {&FeedRow};
    void* contexts[1] = {&feed};
    DCallback progress;
    if (t.WritePage(ctx, &out, pages, sources, contexts, 1, &progress) != 0) {
      state.SkipWithError("WritePage failed");
      break;
    }
    // Counts the raw pixels going in, so the rates of both encoders compare even if their output
    // sizes differ.
    bytes += img.rgb.size();
  }
  state.counters["file_bytes"] = double(out.Size());
  state.SetBytesProcessed(int64_t(bytes));
  t.DestroyContext(ctx);
  ClearPropertyList(&props);
  ClearImageOpList(&ops);
}

// Output callback for stb_image_write, which may deliver a file in several pieces; each is
// appended to the vector passed as context.
void AppendBytes(void* context, void* data, int size) {
  auto* v = static_cast<std::vector<uint8_t>*>(context);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  v->insert(v->end(), p, p + size);
}

void EncodeStbBench(benchmark::State& state) {
  const Image& img = Photo();
  if (img.rgb.empty()) {
    state.SkipWithError("input missing (run bench/tga/prepare.sh)");
    return;
  }
  std::vector<uint8_t> out;
  // Twice the raw size leaves room for the output without reallocation in the loop; clear() keeps
  // this capacity.
  out.reserve(img.rgb.size() * 2);
  uint64_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    // stb_image_write run-length encodes TGA by default.
    if (!stbi_write_tga_to_func(&AppendBytes, &out, img.w, img.h, 3, img.rgb.data())) {
      state.SkipWithError("stb_image_write failed");
      break;
    }
    bytes += img.rgb.size();
  }
  state.counters["file_bytes"] = double(out.size());
  state.SetBytesProcessed(int64_t(bytes));
}

}  // namespace

// The second argument becomes the suffix of the benchmark's name, the third is passed on as file.
// Each input is registered for both decoders in turn, so their results appear side by side.
BENCHMARK_CAPTURE(DecodeOursBench, photo_raw24, "photo-raw24.tga")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeStbBench, photo_raw24, "photo-raw24.tga")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeOursBench, photo_rle24, "photo-rle24.tga")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeStbBench, photo_rle24, "photo-rle24.tga")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeOursBench, graphic_rle32, "graphic-rle32.tga")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DecodeStbBench, graphic_rle32, "graphic-rle32.tga")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeOursBench)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeStbBench)->Unit(benchmark::kMillisecond);

// Expands to the program's main function, which runs the benchmarks registered above.
BENCHMARK_MAIN();
