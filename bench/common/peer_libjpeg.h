// libjpeg-turbo called directly through its libjpeg API, as the JPEG
// benchmarks' peer and floor: the settings of our reader (blue, green, red
// rows, grey for grey files, the accurate integer inverse DCT, the library's
// default upsampling) with the rows going straight into a kept buffer.
#ifndef RSFORMATS_BENCH_PEER_LIBJPEG_H
#define RSFORMATS_BENCH_PEER_LIBJPEG_H

#include <setjmp.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "bench_common.h"

namespace rsbench {

namespace libjpeg_detail {
struct Failure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
inline void OnError(j_common_ptr info) { longjmp(reinterpret_cast<Failure*>(info->err)->jump, 1); }
}  // namespace libjpeg_detail

// Decodes the whole file into *out (resized only when the page's size
// differs), as many rows a call as the decoder offers; returns the bytes
// decoded, 0 on failure.
inline uint64_t DecodeWithLibjpeg(const Bytes& file, Bytes* out) {
  jpeg_decompress_struct d;
  libjpeg_detail::Failure f;
  d.err = jpeg_std_error(&f.mgr);
  f.mgr.error_exit = libjpeg_detail::OnError;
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

}  // namespace rsbench

#endif  // RSFORMATS_BENCH_PEER_LIBJPEG_H
