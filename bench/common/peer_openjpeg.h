// OpenJPEG called directly on a file in memory, as the JPEG 2000
// benchmarks' peer and floor: the settings of our reader (strict mode, one
// thread), decoding into OpenJPEG's planes of 32-bit samples and no
// further.
#ifndef RSFORMATS_BENCH_PEER_OPENJPEG_H
#define RSFORMATS_BENCH_PEER_OPENJPEG_H

#include <openjpeg.h>

#include <cstdint>
#include <cstring>

#include "bench_common.h"

namespace rsbench {

namespace openjpeg_detail {
struct Memory {
  const Bytes* bytes;
  uint64_t pos;
};
inline OPJ_SIZE_T Read(void* out, OPJ_SIZE_T n, void* user) {
  auto* m = static_cast<Memory*>(user);
  uint64_t left = m->bytes->size() - m->pos;
  if (left == 0) return OPJ_SIZE_T(-1);
  if (n > left) n = OPJ_SIZE_T(left);
  std::memcpy(out, m->bytes->data() + m->pos, n);
  m->pos += n;
  return n;
}
inline OPJ_OFF_T Skip(OPJ_OFF_T n, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (n < 0 && uint64_t(-n) > m->pos) return -1;
  m->pos += uint64_t(n);
  return n;
}
inline OPJ_BOOL Seek(OPJ_OFF_T to, void* user) {
  auto* m = static_cast<Memory*>(user);
  if (to < 0) return OPJ_FALSE;
  m->pos = uint64_t(to);
  return OPJ_TRUE;
}
}  // namespace openjpeg_detail

// Decodes the whole file (a JP2 box file or a bare codestream); returns its
// samples, 0 on failure. No message handlers are set: OpenJPEG then drops
// its messages without formatting them.
inline uint64_t DecodeWithOpenjpeg(const Bytes& file) {
  const bool jp2 = file.size() > 4 && file[3] == 0x0C;
  opj_codec_t* codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  if (!codec) return 0;
  opj_set_info_handler(codec, nullptr, nullptr);
  opj_set_warning_handler(codec, nullptr, nullptr);
  opj_set_error_handler(codec, nullptr, nullptr);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  openjpeg_detail::Memory m{&file, 0};
  opj_stream_t* s = opj_stream_create(1 << 16, OPJ_TRUE);
  opj_stream_set_user_data(s, &m, nullptr);
  opj_stream_set_user_data_length(s, file.size());
  opj_stream_set_read_function(s, openjpeg_detail::Read);
  opj_stream_set_skip_function(s, openjpeg_detail::Skip);
  opj_stream_set_seek_function(s, openjpeg_detail::Seek);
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

}  // namespace rsbench

#endif  // RSFORMATS_BENCH_PEER_OPENJPEG_H
