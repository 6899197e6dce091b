// JPEG 2000 decoding, our reader through its slots beside bare OpenJPEG on
// the same files held in memory, in one process. The peer only decodes, into
// OpenJPEG's planes of 32-bit samples, with the same settings as our reader
// (strict mode, one thread, no message handlers); ours also turns the planes into the page's
// 8-bit rows, so the ratio shows what our layer costs on top of the decoder.
// Inputs come from prepare.sh in RS_BENCH_DATA.
#include "bench_common.h"
#include "peer_openjpeg.h"

namespace {

void DecodeOursBench(benchmark::State& state, const char* file) {
  rsbench::DecodeOurs(state, FMTID_JP2K, file);
}

void DecodeOpenjpegBench(benchmark::State& state, const char* file) {
  rsbench::DecodePeer(state, file, rsbench::DecodeWithOpenjpeg);
}

}  // namespace

RS_DECODE_PAIR(DecodeOpenjpegBench, photo, "photo.jp2", benchmark::kMillisecond);
RS_DECODE_PAIR(DecodeOpenjpegBench, lossless, "lossless.jp2", benchmark::kMillisecond);
RS_DECODE_PAIR(DecodeOpenjpegBench, codestream, "codestream.j2k", benchmark::kMillisecond);
RS_DECODE_PAIR(DecodeOpenjpegBench, small, "small.jp2", benchmark::kMillisecond);

BENCHMARK_MAIN();
