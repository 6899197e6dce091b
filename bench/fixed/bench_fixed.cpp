// The fixed cost of one decode through the slots (CreateContext, OpenRead,
// GetPageInfo, ReadPage or ReadPages, DestroyContext) in each format, on a
// 1x1 page where the pixels cost next to nothing. There is no peer: the
// figure to read is the time itself (the aim is under a microsecond). For
// JPEG and JPEG 2000 the libraries the readers decode with are also called
// directly on the same files (FixedFloor/...): their own cost per call, the
// part of ours no change of our layer takes away.
// The loop makes the calls a host makes for a file once it knows the
// format, with a fresh property list each time as a host's page has; the
// host's detection (every format's Detect) comes before and is not counted.
// Inputs come from prepare.sh in RS_BENCH_DATA.
#include <openjpeg.h>
#include <setjmp.h>

#include <cstdio>
#include <cstring>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "bench_common.h"

namespace {

void FixedCost(benchmark::State& state, uint32_t format, const char* file) {
  rsbench::DecodeOurs(state, format, file);
}

struct JpegFailure {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
void OnJpegError(j_common_ptr info) { longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1); }

// One decode as our reader makes it: blue, green, red rows (grey for grey
// files), accurate integer inverse DCT, to the end-of-image marker.
uint64_t DecodeLibjpeg(const rsbench::Bytes& file, rsbench::Bytes* out) {
  jpeg_decompress_struct d;
  JpegFailure f;
  d.err = jpeg_std_error(&f.mgr);
  f.mgr.error_exit = OnJpegError;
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
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out->data() + size_t(d.output_scanline) * rowBytes;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  benchmark::DoNotOptimize(out->data());
  return bytes;
}

struct Memory {
  const rsbench::Bytes* bytes;
  uint64_t pos;
};
OPJ_SIZE_T MemoryRead(void* out, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<Memory*>(user);
  uint64_t left = m->bytes->size() - m->pos;
  if (left == 0) return OPJ_SIZE_T(-1);
  if (n > left) n = OPJ_SIZE_T(left);
  std::memcpy(out, m->bytes->data() + m->pos, n);
  m->pos += n;
  return n;
}
OPJ_OFF_T MemorySkip(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (n < 0 && uint64_t(-n) > m->pos) return -1;
  m->pos += uint64_t(n);
  return n;
}
OPJ_BOOL MemorySeek(OPJ_OFF_T to, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (to < 0) return OPJ_FALSE;
  m->pos = uint64_t(to);
  return OPJ_TRUE;
}

// One decode with the settings of our reader (strict mode, one thread, no
// message handlers), into OpenJPEG's planes; the samples decoded.
uint64_t DecodeOpenjpeg(const rsbench::Bytes& file) {
  const bool jp2 = file.size() > 4 && file[3] == 0x0C;
  opj_codec_t* codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!codec) return 0;
  opj_set_info_handler(codec, nullptr, nullptr);
  opj_set_warning_handler(codec, nullptr, nullptr);
  opj_set_error_handler(codec, nullptr, nullptr);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  Memory m{&file, 0};
  opj_stream_t* s = opj_stream_create(1 << 16, OPJ_TRUE);
  opj_stream_set_user_data(s, &m, nullptr);
  opj_stream_set_user_data_length(s, file.size());
  opj_stream_set_read_function(s, MemoryRead);
  opj_stream_set_skip_function(s, MemorySkip);
  opj_stream_set_seek_function(s, MemorySeek);
  opj_image_t* image = nullptr;
  uint64_t samples = 0;
  if (opj_setup_decoder(codec, &params) && opj_decoder_set_strict_mode(codec, OPJ_TRUE) &&
      opj_read_header(s, codec, &image) && opj_decode(codec, s, image) &&
      opj_end_decompress(codec, s)) {
    for (uint32_t c = 0; c < image->numcomps; ++c)
      samples += uint64_t(image->comps[c].w) * image->comps[c].h;
    benchmark::DoNotOptimize(image->comps[0].data[0]);
  }
  if (image) opj_image_destroy(image);
  opj_stream_destroy(s);
  opj_destroy_codec(codec);
  return samples;
}

void FixedFloorLibjpeg(benchmark::State& state, const char* file) {
  rsbench::Bytes out;
  rsbench::DecodePeer(state, file,
                      [&](const rsbench::Bytes& data) { return DecodeLibjpeg(data, &out); });
}

void FixedFloorOpenjpeg(benchmark::State& state, const char* file) {
  rsbench::DecodePeer(state, file, DecodeOpenjpeg);
}

}  // namespace

#define FIXED_CASE(name, format, file) \
  BENCHMARK_CAPTURE(FixedCost, name, format, file)->Unit(benchmark::kMicrosecond)

FIXED_CASE(png, FMTID_PNG, "one.png");
FIXED_CASE(gif, FMTID_GIF, "one.gif");
FIXED_CASE(tga, FMTID_TGA, "one.tga");
FIXED_CASE(ppm, FMTID_PPM, "one.ppm");
FIXED_CASE(pcx, FMTID_PCX, "one.pcx");
FIXED_CASE(wbmp, FMTID_WBMP, "one.wbmp");
FIXED_CASE(ico, FMTID_ICO, "one.ico");
FIXED_CASE(jpeg, FMTID_JPEG, "one.jpg");
FIXED_CASE(jpeg2000, FMTID_JP2K, "one.jp2");
FIXED_CASE(jng, FMTID_JNG, "one.jng");
FIXED_CASE(jbig, FMTID_JBIG, "one.jbg");

BENCHMARK_CAPTURE(FixedFloorLibjpeg, jpeg_libjpeg, "one.jpg")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FixedFloorOpenjpeg, jpeg2000_openjpeg, "one.jp2")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
