// JPEG decoding, our reader through its slots beside libjpeg-turbo called
// directly on the same files held in memory, in one process: through the
// libjpeg API (rows straight into a kept buffer) and through TurboJPEG. All
// decode to blue, green, red (grey for grey files) with the accurate integer
// inverse DCT and the library's default upsampling, as our reader does.
// Inputs come from prepare.sh in RS_BENCH_DATA.
#include <turbojpeg.h>

#include <cstddef>
#include <cstdio>

#include "bench_common.h"
#include "peer_libjpeg.h"

namespace {

uint64_t DecodeTurbojpeg(tjhandle tj, const rsbench::Bytes& file, rsbench::Bytes* out) {
  int w = 0, h = 0, sub = 0, space = 0;
  if (tjDecompressHeader3(tj, file.data(), static_cast<unsigned long>(file.size()), &w, &h, &sub,
                          &space) != 0)
    return 0;
  const int format = space == TJCS_GRAY ? TJPF_GRAY : TJPF_BGR;
  const uint64_t bytes = uint64_t(w) * uint64_t(h) * uint64_t(tjPixelSize[format]);
  if (out->size() != bytes) out->assign(bytes, 0);
  if (tjDecompress2(tj, file.data(), static_cast<unsigned long>(file.size()), out->data(), w, 0, h,
                    format, TJFLAG_ACCURATEDCT) != 0)
    return 0;
  benchmark::DoNotOptimize(out->data());
  return bytes;
}

void DecodeOursBench(benchmark::State& state, const char* file) {
  rsbench::DecodeOurs(state, FMTID_JPEG, file);
}

void DecodeLibjpegBench(benchmark::State& state, const char* file) {
  rsbench::Bytes out;
  rsbench::DecodePeer(state, file, [&](const rsbench::Bytes& data) {
    return rsbench::DecodeWithLibjpeg(data, &out);
  });
}

// The TurboJPEG handle is made once, as a program decoding many files keeps
// it.
void DecodeTurbojpegBench(benchmark::State& state, const char* file) {
  rsbench::Bytes out;
  tjhandle tj = tjInitDecompress();
  if (!tj) {
    state.SkipWithError("tjInitDecompress failed");
    return;
  }
  rsbench::DecodePeer(state, file,
                      [&](const rsbench::Bytes& data) { return DecodeTurbojpeg(tj, data, &out); });
  tjDestroy(tj);
}

}  // namespace

#define JPEG_CASE(name, file)                                                       \
  BENCHMARK_CAPTURE(DecodeOursBench, name, file)->Unit(benchmark::kMicrosecond);    \
  BENCHMARK_CAPTURE(DecodeLibjpegBench, name, file)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(DecodeTurbojpegBench, name, file)->Unit(benchmark::kMicrosecond)

JPEG_CASE(photo, "photo.jpg");
JPEG_CASE(progressive, "progressive.jpg");
JPEG_CASE(grey, "grey.jpg");
JPEG_CASE(small, "small.jpg");

BENCHMARK_MAIN();
