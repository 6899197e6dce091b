// JPEG 2000 decoding, our reader through its slots beside bare OpenJPEG on
// the same files held in memory, in one process. The peer only decodes, into
// OpenJPEG's planes of 32-bit samples, with the same settings as our reader
// (strict mode, one thread); ours also turns the planes into the page's
// 8-bit rows, so the ratio shows what our layer costs on top of the decoder.
// Inputs come from prepare.sh in RS_BENCH_DATA.
#include <openjpeg.h>

#include "bench_common.h"

namespace {

struct Memory {
  const rsbench::Bytes* bytes;
  uint64_t pos;
};
OPJ_SIZE_T Read(void* out, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<Memory*>(user);
  uint64_t left = m->bytes->size() - m->pos;
  if (left == 0) return OPJ_SIZE_T(-1);
  if (n > left) n = OPJ_SIZE_T(left);
  std::memcpy(out, m->bytes->data() + m->pos, n);
  m->pos += n;
  return n;
}
OPJ_OFF_T Skip(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (n < 0 && uint64_t(-n) > m->pos) return -1;
  m->pos += uint64_t(n);
  return n;
}
OPJ_BOOL Seek(OPJ_OFF_T to, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (to < 0) return OPJ_FALSE;
  m->pos = uint64_t(to);
  return OPJ_TRUE;
}
void Quiet(const char*, void*) {}

// Decodes the whole file; returns its samples, 0 on failure.
uint64_t DecodeOpenjpeg(const rsbench::Bytes& file) {
  const bool jp2 = file.size() > 4 && file[3] == 0x0C;
  opj_codec_t* codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  opj_set_info_handler(codec, Quiet, nullptr);
  opj_set_warning_handler(codec, Quiet, nullptr);
  opj_set_error_handler(codec, Quiet, nullptr);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  Memory m{&file, 0};
  opj_stream_t* s = opj_stream_create(1 << 16, OPJ_TRUE);
  opj_stream_set_user_data(s, &m, nullptr);
  opj_stream_set_user_data_length(s, file.size());
  opj_stream_set_read_function(s, Read);
  opj_stream_set_skip_function(s, Skip);
  opj_stream_set_seek_function(s, Seek);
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

void DecodeOursBench(benchmark::State& state, const char* file) {
  rsbench::DecodeOurs(state, FMTID_JP2K, file);
}

void DecodeOpenjpegBench(benchmark::State& state, const char* file) {
  rsbench::DecodePeer(state, file, DecodeOpenjpeg);
}

}  // namespace

RS_DECODE_PAIR(DecodeOpenjpegBench, photo, "photo.jp2", benchmark::kMillisecond);
RS_DECODE_PAIR(DecodeOpenjpegBench, lossless, "lossless.jp2", benchmark::kMillisecond);
RS_DECODE_PAIR(DecodeOpenjpegBench, codestream, "codestream.j2k", benchmark::kMillisecond);
RS_DECODE_PAIR(DecodeOpenjpegBench, small, "small.jp2", benchmark::kMillisecond);

BENCHMARK_MAIN();
