// PNG decode and encode, side by side with libpng and libspng in one
// process on the same files. Inputs come from prepare.sh (RS_BENCH_DATA).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <png.h>
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "host_runtime/hostlib40.h"
#include "properties/properties.h"
#include "rsformats/rsformats.h"

namespace {

using rsbench::Bytes;
using rsbench::Load;

// Loads the plug-in and fills the table of slots that our decode and encode runs call. The library
// is never closed, since the slots are pointers into it.
struct Plugin {
  FormatHandlerTable t{};
  Plugin() {
    void* h = dlopen(RS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!h) std::abort();
    auto info = reinterpret_cast<GetDllInfoFn>(dlsym(h, "fmt_GetDllInfo"));
    FmtDllInfo di = {};
    di.size = sizeof(di);
    // The null test comes first, so a missing entry point aborts instead of being called.
    if (!info || info(&di) != 0) std::abort();
    FormatDescriptor d = {};
    d.size = sizeof(d);
    t.size = sizeof(t);
    di.getFormat(0, &d, &t, 0);
  }
};
// The plug-in is loaded on first use and shared by all runs, so loading costs nothing once a
// benchmark has made its first call.
const Plugin& P() {
  static Plugin p;
  return p;
}

// Reads each file once and then finds it by name. Loading another name can move the cached
// entries, so a returned reference holds only until then; the benchmarks here finish with one file
// before the next is asked for. An absent file shows as empty bytes, which the callers test.
const Bytes& File(const std::string& name) {
  static std::vector<std::pair<std::string, Bytes>> cache;
  for (auto& c : cache)
    if (c.first == name) return c.second;
  cache.emplace_back(name, Load(name));
  return cache.back().second;
}

// --- ours -------------------------------------------------------------------

struct Page {
  PageInfo info{};
  PropertyList props{};
  ImageOpList ops{};
  DMemoryFrameBuffer fb;
  // The description points at the props of this same object, so a Page must not be copied: the
  // copy would still point at the props of the first.
  Page() { info.props = &props; }
  ~Page() {
    ClearPropertyList(&props);
    ClearImageOpList(&ops);
  }
};

bool DecodeOurs(const Bytes& file, DMemoryFrameBuffer* fb) {
  const FormatHandlerTable& t = P().t;
  DSizedMemoryBlock s;
  s.Assign(file.data(), file.size());
  void* ctx = nullptr;
  t.CreateContext(0, &ctx);
  uint32_t n = 0;
  // Once a step fails, the chain of "ok &&" skips the later slots, yet control still reaches
  // DestroyContext.
  bool ok = t.OpenRead(ctx, &s, &n) == 0;
  Page page;
  ok = ok && t.GetPageInfo(ctx, 0, &s, &page.info) == 0;
  // Bits a pixel by layout number, as in layout 5 giving 24. The order must follow the layout
  // constants.
  static const uint32_t kBits[] = {0, 1, 8, 8, 16, 24, 32};
  // The buffer is created again only when the size or depth differs. The first decode of a file
  // thus allocates it, and the timed ones reuse it.
  if (ok && (fb->Width() != uint32_t(page.info.header.biWidth) ||
             fb->Height() != uint32_t(page.info.header.biHeight) ||
             fb->BitCount() != kBits[page.info.layout]))
    fb->Create(page.info.header.biWidth, page.info.header.biHeight, kBits[page.info.layout]);
  // The buffer can be attached only now, because its size comes from GetPageInfo, and ReadPage
  // needs it.
  page.info.frameBuffer = fb;
  DCallback progress;
  ok = ok && t.ReadPage(ctx, 0, &s, &page.info, &page.ops, &progress) == 0;
  t.DestroyContext(ctx);
  return ok;
}

// --- libpng -----------------------------------------------------------------

struct Reader {
  const Bytes* b;
  size_t pos;
};
void ReadFn(png_structp p, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(p));
  // png_error does not return: it jumps back to the setjmp in DecodeLibpng, so the copy below is
  // not reached when too few bytes are left.
  if (r->pos + n > r->b->size()) png_error(p, "eof");
  std::memcpy(out, r->b->data() + r->pos, n);
  r->pos += n;
}

bool DecodeLibpng(const Bytes& file, Bytes* out) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  Reader r{&file, 0};
  // Declared ahead of setjmp, because a jump back must not pass over the destructor of an object
  // made after it.
  std::vector<png_bytep> rows;
  // The first pass gets 0 and goes on. An error inside libpng comes back here with a nonzero
  // value, and the structures are freed.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  png_set_read_fn(p, &r, ReadFn);
  png_read_info(p, info);
  if (png_get_bit_depth(p, info) == 16) png_set_scale_16(p);
  png_set_interlace_handling(p);
  // Must follow the transformations and precede the query of the row size, which then describes
  // the rows as delivered: a row of 100 RGB pixels of 16 bits is 600 bytes in the file and 300
  // after scaling.
  png_read_update_info(p, info);
  uint32_t h = png_get_image_height(p, info);
  size_t rb = png_get_rowbytes(p, info);
  out->resize(rb * h);
  rows.resize(h);
  // png_read_image wants a pointer for each row; these point into the one block of out, rb bytes
  // apart.
  for (uint32_t y = 0; y < h; ++y) rows[y] = out->data() + y * rb;
  png_read_image(p, rows.data());
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

// --- libspng ----------------------------------------------------------------

bool DecodeSpng(const Bytes& file, Bytes* out) {
  spng_ctx* c = spng_ctx_new(0);
  spng_set_png_buffer(c, file.data(), file.size());
  size_t n = 0;
  // SPNG_FMT_PNG keeps the file's own depth and channels, so the size has to be asked for before
  // out can be sized.
  bool ok = spng_decoded_image_size(c, SPNG_FMT_PNG, &n) == 0;
  if (ok) {
    out->resize(n);
    ok = spng_decode_image(c, out->data(), n, SPNG_FMT_PNG, 0) == 0;
  }
  spng_ctx_free(c);
  return ok;
}

// One decode before the loop proves the input and sizes the buffer, so neither is timed. The rate
// counts bytes of the compressed file, the same number for all three decoders.
void BM_DecodeOurs(benchmark::State& state, const char* name) {
  const Bytes& f = File(name);
  DMemoryFrameBuffer fb;
  if (f.empty() || !DecodeOurs(f, &fb)) {
    state.SkipWithError("input missing or not decoded");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(DecodeOurs(f, &fb));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}
void BM_DecodeLibpng(benchmark::State& state, const char* name) {
  const Bytes& f = File(name);
  Bytes out;
  if (f.empty() || !DecodeLibpng(f, &out)) {
    state.SkipWithError("input missing or not decoded");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(DecodeLibpng(f, &out));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}
void BM_DecodeSpng(benchmark::State& state, const char* name) {
  const Bytes& f = File(name);
  Bytes out;
  if (f.empty() || !DecodeSpng(f, &out)) {
    state.SkipWithError("input missing or not decoded");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(DecodeSpng(f, &out));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.size()));
}

// --- encoding ---------------------------------------------------------------

// The photograph as raw RGB rows, decoded once by libspng.
struct RawImage {
  uint32_t w = 0, h = 0;
  Bytes rgb;
};
// Decoded on first use and kept, so every encoder gets the same pixels. Without the input, rgb
// stays empty and the callers skip.
const RawImage& Photo() {
  static RawImage img = [] {
    RawImage r;
    const Bytes& f = File("photo_rgb.png");
    if (f.empty()) return r;
    spng_ctx* c = spng_ctx_new(0);
    spng_set_png_buffer(c, f.data(), f.size());
    spng_ihdr ihdr;
    spng_get_ihdr(c, &ihdr);
    r.w = ihdr.width, r.h = ihdr.height;
    size_t n = 0;
    // Three bytes a pixel with no padding between rows: 4 by 2 pixels take 24 bytes. Both encoders
    // rely on this row size of 3 * w.
    spng_decoded_image_size(c, SPNG_FMT_RGB8, &n);
    r.rgb.resize(n);
    spng_decode_image(c, r.rgb.data(), n, SPNG_FMT_RGB8, 0);
    spng_ctx_free(c);
    return r;
  }();
  return img;
}

// Encodes into s, emptied first; its memory is kept from run to run as the
// libpng runs keep theirs.
size_t EncodeOurs(const RawImage& img, int level, int filter, DSizedMemoryBlock* s) {
  const FormatHandlerTable& t = P().t;
  Page page;
  page.info.header.biWidth = int32_t(img.w);
  page.info.header.biHeight = int32_t(img.h);
  page.info.layout = LAYOUT_BGR24;
  SetIntProperty(&page.props, PROP_ITYP, ITYPE_RGB8);
  // The property holds the level plus one, so level 6 is stored as 7; the filter number goes in
  // unchanged.
  SetIntProperty(&page.props, PROP_CLEV, uint32_t(level + 1));
  SetIntProperty(&page.props, PROP_FILT, uint32_t(filter));
  s->SetNewSize(0);
  s->Seek(SEEK_FROM_START, 0);
  void* ctx = nullptr;
  t.CreateContext(0, &ctx);
  rsbench::RowFeed feed{img.rgb.data(), size_t(img.w) * 3};
  RowSource src = rsbench::FeedRow;
  void* sc = &feed;
  // WritePage takes arrays of pages, row sources and their contexts. For one page the addresses of
  // single variables do, with a count of 1.
  PageInfo* pp = &page.info;
  uint32_t st = t.WritePage(ctx, s, &pp, &src, &sc, 1, nullptr);
  t.DestroyContext(ctx);
  // Size 0 stands for failure, and PrintSizes leaves such records out.
  return st == 0 ? size_t(s->Size()) : 0;
}

void WriteFn(png_structp p, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(p));
  out->insert(out->end(), data, data + n);
}
// There is nothing to flush in memory, but a function is needed: given null, libpng falls back on
// its own flush, which takes the io pointer for a FILE.
void FlushFn(png_structp) {}

// sameParameters: libpng given what our writer uses (memory level 9, the
// default strategy, IDAT chunks of 32768 bytes) instead of its own defaults
// (memory level 8, the filtered strategy for filtered rows, 8192-byte IDAT).
size_t EncodeLibpng(const RawImage& img, int level, int filter, Bytes* out, bool sameParameters) {
  // Clearing keeps the capacity, so later runs append into memory already allocated.
  out->clear();
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return 0;
  }
  png_set_write_fn(p, out, WriteFn, FlushFn);
  png_set_IHDR(p, info, img.w, img.h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p, level);
  if (sameParameters) {
    png_set_compression_mem_level(p, 9);
    png_set_compression_strategy(p, 0);
    png_set_compression_window_bits(p, 15);
    png_set_compression_buffer_size(p, 32768);
  }
  // Indexed by the same filter numbers as our writer's; 5 allows all filters, and libpng then
  // chooses one for each row.
  static const int kFilters[] = {PNG_FILTER_NONE, PNG_FILTER_SUB,   PNG_FILTER_UP,
                                 PNG_FILTER_AVG,  PNG_FILTER_PAETH, PNG_ALL_FILTERS};
  png_set_filter(p, 0, kFilters[filter]);
  png_write_info(p, info);
  for (uint32_t y = 0; y < img.h; ++y)
    png_write_row(p, const_cast<png_bytep>(img.rgb.data() + uint64_t(y) * img.w * 3));
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out->size();
}

// File sizes of the last encoding of each run, for the size table that
// follows the timings: encoder ("Ours", "Libpng", "LibpngDefaults"),
// level, filter.
struct SizeRecord {
  std::string encoder;
  int level, filter;
  size_t bytes;
};
std::vector<SizeRecord>& Sizes() {
  static std::vector<SizeRecord> sizes;
  return sizes;
}
// The library may call a benchmark several times with growing iteration counts. Replacing the
// record of the same encoder, level and filter keeps one line for each in the table.
void RecordSize(const char* encoder, int level, int filter, size_t bytes) {
  for (SizeRecord& r : Sizes())
    if (r.encoder == encoder && r.level == level && r.filter == filter) {
      r.bytes = bytes;
      return;
    }
  Sizes().push_back({encoder, level, filter, bytes});
}

// Pairs each of our sizes with the peers' at the same level and filter: 900 bytes against 1000
// prints as 0.9000. The heading waits for the first of our records, so a run of decoders alone
// prints nothing.
void PrintSizes() {
  static const char* const kFilterNames[] = {"None", "Sub", "Up", "Average", "Paeth", "Auto"};
  bool header = false;
  for (const SizeRecord& o : Sizes()) {
    if (o.encoder != "Ours" || o.bytes == 0) continue;
    if (!header) std::printf("== sizes (photo_rgb, ours over the peer's: below 1 is smaller)\n");
    header = true;
    std::printf("  level %d %s: ours %zu bytes", o.level, kFilterNames[o.filter], o.bytes);
    for (const SizeRecord& p : Sizes())
      if (p.encoder != "Ours" && p.level == o.level && p.filter == o.filter && p.bytes)
        std::printf(", %s %zu (%.4f)", p.encoder.c_str(), p.bytes, double(o.bytes) / p.bytes);
    std::printf("\n");
  }
}

void BM_EncodeOurs(benchmark::State& state) {
  const RawImage& img = Photo();
  if (img.rgb.empty()) {
    state.SkipWithError("input missing");
    return;
  }
  int level = int(state.range(0)), filter = int(state.range(1));
  DSizedMemoryBlock out;
  size_t size = 0;
  for (auto _ : state) benchmark::DoNotOptimize(size = EncodeOurs(img, level, filter, &out));
  state.counters["bytes"] = double(size);
  RecordSize("Ours", level, filter, size);
}
void BM_EncodeLibpngRun(benchmark::State& state, bool sameParameters) {
  const RawImage& img = Photo();
  if (img.rgb.empty()) {
    state.SkipWithError("input missing");
    return;
  }
  int level = int(state.range(0)), filter = int(state.range(1));
  Bytes out;
  // Room for the raw pixels is set aside before timing, so that WriteFn rarely, if at all, has to
  // grow the buffer.
  out.reserve(img.rgb.size());
  size_t size = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(size = EncodeLibpng(img, level, filter, &out, sameParameters));
  state.counters["bytes"] = double(size);
  RecordSize(sameParameters ? "Libpng" : "LibpngDefaults", level, filter, size);
}
// Named so the ratio script pairs each with BM_EncodeOurs of the same
// arguments.
void BM_EncodeLibpng(benchmark::State& state) { BM_EncodeLibpngRun(state, true); }
void BM_EncodeLibpngDefaults(benchmark::State& state) { BM_EncodeLibpngRun(state, false); }

// The argument serves as both case name and file name: photo_rgb becomes "photo_rgb.png".
#define DECODE(file)                                                                     \
  BENCHMARK_CAPTURE(BM_DecodeOurs, file, #file ".png")->Unit(benchmark::kMillisecond);   \
  BENCHMARK_CAPTURE(BM_DecodeLibpng, file, #file ".png")->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_DecodeSpng, file, #file ".png")->Unit(benchmark::kMillisecond)

DECODE(photo_rgb);
DECODE(photo_rgba);
DECODE(palette);
DECODE(interlaced);
DECODE(small_rgba);

// Arguments: zlib level, filter (0 None .. 4 Paeth, 5 Auto). BM_EncodeLibpng
// runs at our parameters, so its ratio is the like-for-like one;
// BM_EncodeLibpngDefaults shows libpng as it is usually called.
#define ENCODE(fn) \
  BENCHMARK(fn)->Args({6, 5})->Args({6, 0})->Args({1, 5})->Unit(benchmark::kMillisecond)
ENCODE(BM_EncodeOurs);
ENCODE(BM_EncodeLibpng);
ENCODE(BM_EncodeLibpngDefaults);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A mistyped flag ends the program before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Must come after the run, since the encoding benchmarks fill in the sizes as they finish.
  PrintSizes();
  return 0;
}
