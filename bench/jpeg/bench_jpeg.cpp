// JPEG decoding, our reader through its slots beside libjpeg-turbo called
// directly on the same files held in memory, in one process: through the
// libjpeg API (rows straight into a kept buffer) and through TurboJPEG. All
// decode to blue, green, red (grey for grey files) with the accurate integer
// inverse DCT and the library's default upsampling, as our reader does.
// Inputs come from prepare.sh in RS_BENCH_DATA.
#include <setjmp.h>

#include <cstddef>
#include <cstdio>

// clang-format off
#include <jpeglib.h>
// clang-format on
#include <turbojpeg.h>

#include "bench_common.h"

namespace {

struct Failure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
void OnError(j_common_ptr info) { longjmp(reinterpret_cast<Failure*>(info->err)->jump, 1); }

uint64_t DecodeLibjpeg(const rsbench::Bytes& file, rsbench::Bytes* out) {
  jpeg_decompress_struct d;
  Failure f;
  d.err = jpeg_std_error(&f.mgr);
  f.mgr.error_exit = OnError;
  if (setjmp(f.jump)) {
    jpeg_destroy_decompress(&d);
    return 0;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = d.num_components == 1 ? JCS_GRAYSCALE : JCS_EXT_BGR;
  d.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&d);
  const size_t rowBytes = size_t(d.output_width) * size_t(d.output_components);
  const uint64_t bytes = uint64_t(rowBytes) * d.output_height;
  if (out->size() != bytes) out->assign(bytes, 0);
  JSAMPROW rows[16];
  while (d.output_scanline < d.output_height) {
    JDIMENSION n = d.rec_outbuf_height < 16 ? JDIMENSION(d.rec_outbuf_height) : 16;
    for (JDIMENSION i = 0; i < n; ++i) {
      JDIMENSION y =
          d.output_scanline + i < d.output_height ? d.output_scanline + i : d.output_height - 1;
      rows[i] = out->data() + size_t(y) * rowBytes;
    }
    jpeg_read_scanlines(&d, rows, n);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  benchmark::DoNotOptimize(out->data());
  return bytes;
}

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
  rsbench::DecodePeer(state, file,
                      [&](const rsbench::Bytes& data) { return DecodeLibjpeg(data, &out); });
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
