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
  rsbench::DecodePeer(state, file, DecodeJbigkit);
}

}  // namespace

RS_DECODE_PAIR(DecodeJbigkitBench, photo, "photo.jbg", benchmark::kMillisecond);
RS_DECODE_PAIR(DecodeJbigkitBench, page, "page.jbg", benchmark::kMillisecond);

BENCHMARK_MAIN();
