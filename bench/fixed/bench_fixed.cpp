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
#include "bench_common.h"
#include "peer_libjpeg.h"
#include "peer_openjpeg.h"

namespace {

void FixedCost(benchmark::State& state, uint32_t format, const char* file) {
  rsbench::DecodeOurs(state, format, file);
}

void FixedFloorLibjpeg(benchmark::State& state, const char* file) {
  rsbench::Bytes out;
  rsbench::DecodePeer(state, file, [&](const rsbench::Bytes& data) {
    return rsbench::DecodeWithLibjpeg(data, &out);
  });
}

void FixedFloorOpenjpeg(benchmark::State& state, const char* file) {
  rsbench::DecodePeer(state, file, rsbench::DecodeWithOpenjpeg);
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
