// PCX, WBMP and ICO decoding through our slots beside the floor of any
// decoder: a copy of the decoded page's bytes into a buffer allocated for
// them (DecodeMemcpyBench). No decoder of these formats runs in-process in
// Debian short of ImageMagick's MagickCore, so the ratio says how close we
// are to the cost of merely delivering the pixels. Inputs come from
// prepare.sh in RS_BENCH_DATA.
#include "bench_common.h"

namespace {

void DecodeOursBench(benchmark::State& state, uint32_t format, const char* file) {
  rsbench::DecodeOurs(state, format, file);
}
void DecodeMemcpyBench(benchmark::State& state, uint32_t format, const char* file) {
  rsbench::CopyOfPage(state, format, file);
}

}  // namespace

#define FLOOR_CASE(name, format, file)                                                   \
  BENCHMARK_CAPTURE(DecodeOursBench, name, format, file)->Unit(benchmark::kMicrosecond); \
  BENCHMARK_CAPTURE(DecodeMemcpyBench, name, format, file)->Unit(benchmark::kMicrosecond)

FLOOR_CASE(pcx_photo24, FMTID_PCX, "photo24.pcx");
FLOOR_CASE(pcx_photo8, FMTID_PCX, "photo8.pcx");
FLOOR_CASE(wbmp_photo, FMTID_WBMP, "photo.wbmp");
FLOOR_CASE(ico_nsis, FMTID_ICO, "nsis.ico");
FLOOR_CASE(ico_graphic256, FMTID_ICO, "graphic256.ico");

BENCHMARK_MAIN();
