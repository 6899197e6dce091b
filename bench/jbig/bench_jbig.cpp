// JBIG decoding, our reader through its slots beside jbigkit's decoder
// called directly on the same files held in memory, in one process. Both
// end with the page's rows of one bit a pixel (jbigkit in its own buffer,
// ours in the kept frame buffer). Inputs come from prepare.sh in
// RS_BENCH_DATA.
extern "C" {
#include <jbig.h>
}

#include "bench_common.h"

namespace {

// Decodes the file; returns the bytes of the page, 0 on failure.
uint64_t DecodeJbigkit(const rsbench::Bytes& file) {
  jbg_dec_state s;
  jbg_dec_init(&s);
  size_t used = 0;
  int r = jbg_dec_in(&s, const_cast<unsigned char*>(file.data()), file.size(), &used);
  uint64_t bytes = 0;
  if (r == JBG_EOK) {
    bytes = jbg_dec_getsize(&s);
    benchmark::DoNotOptimize(jbg_dec_getimage(&s, 0)[0]);
  }
  jbg_dec_free(&s);
  return bytes;
}

void DecodeOursBench(benchmark::State& state, const char* file) {
  rsbench::DecodeOurs(state, FMTID_JBIG, file);
}

void DecodeJbigkitBench(benchmark::State& state, const char* file) {
  rsbench::Bytes data = rsbench::Load(file);
  if (data.empty() || DecodeJbigkit(data) == 0) {
    state.SkipWithError("input missing or not decoded (run bench/jbig/prepare.sh)");
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) bytes += DecodeJbigkit(data);
  state.SetBytesProcessed(int64_t(bytes));
}

}  // namespace

#define JBIG_CASE(name, file)                                                         \
  BENCHMARK_CAPTURE(DecodeOursBench, name, file)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(DecodeJbigkitBench, name, file)->Unit(benchmark::kMillisecond)

JBIG_CASE(photo, "photo.jbg");
JBIG_CASE(page, "page.jbg");

BENCHMARK_MAIN();
