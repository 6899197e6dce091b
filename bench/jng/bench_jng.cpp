// JNG decoding, our reader through its slots beside libmng on the same files
// held in memory, in one process. libmng draws the image into a canvas of
// blue, green, red, alpha bytes that is kept from call to call, as ours
// fills the kept frame buffer. Inputs come from prepare.sh in
// RS_BENCH_DATA.
#include <cstdio>

// clang-format off
#include <libmng.h>
// clang-format on

#include "bench_common.h"

namespace {

struct Session {
  const rsbench::Bytes* file;
  size_t pos;
  rsbench::Bytes* canvas;
  uint32_t width, height;
};

Session* Of(mng_handle h) { return static_cast<Session*>(mng_get_userdata(h)); }

mng_ptr Alloc(mng_size_t n) { return std::calloc(1, n); }
void Free(mng_ptr p, mng_size_t) { std::free(p); }
mng_bool Open(mng_handle) { return MNG_TRUE; }
mng_bool Close(mng_handle) { return MNG_TRUE; }
mng_bool ReadData(mng_handle h, mng_ptr buffer, mng_uint32 n, mng_uint32p got) {
  Session* s = Of(h);
  size_t left = s->file->size() - s->pos;
  size_t k = n < left ? n : left;
  std::memcpy(buffer, s->file->data() + s->pos, k);
  s->pos += k;
  *got = mng_uint32(k);
  return MNG_TRUE;
}
mng_bool Header(mng_handle h, mng_uint32 width, mng_uint32 height) {
  Session* s = Of(h);
  s->width = width;
  s->height = height;
  if (s->canvas->size() != size_t(width) * height * 4)
    s->canvas->assign(size_t(width) * height * 4, 0);
  return mng_set_canvasstyle(h, MNG_CANVAS_BGRA8) == MNG_NOERROR ? MNG_TRUE : MNG_FALSE;
}
mng_ptr Line(mng_handle h, mng_uint32 line) {
  Session* s = Of(h);
  return s->canvas->data() + size_t(line) * s->width * 4;
}
mng_bool Refresh(mng_handle, mng_uint32, mng_uint32, mng_uint32, mng_uint32) { return MNG_TRUE; }
mng_uint32 Ticks(mng_handle) { return 0; }
mng_bool Timer(mng_handle, mng_uint32) { return MNG_TRUE; }

// Decodes the file into canvas; returns the canvas bytes, 0 on failure.
uint64_t DecodeLibmng(const rsbench::Bytes& file, rsbench::Bytes* canvas) {
  Session s{&file, 0, canvas, 0, 0};
  mng_handle h = mng_initialize(&s, Alloc, Free, MNG_NULL);
  if (!h) return 0;
  mng_setcb_openstream(h, Open);
  mng_setcb_closestream(h, Close);
  mng_setcb_readdata(h, ReadData);
  mng_setcb_processheader(h, Header);
  mng_setcb_getcanvasline(h, Line);
  mng_setcb_refresh(h, Refresh);
  mng_setcb_gettickcount(h, Ticks);
  mng_setcb_settimer(h, Timer);
  mng_retcode r = mng_readdisplay(h);
  mng_cleanup(&h);
  if ((r != MNG_NOERROR && r != MNG_NEEDTIMERWAIT) || s.width == 0) return 0;
  benchmark::DoNotOptimize(canvas->data());
  return uint64_t(s.width) * s.height * 4;
}

void DecodeOursBench(benchmark::State& state, const char* file) {
  rsbench::DecodeOurs(state, FMTID_JNG, file);
}

void DecodeLibmngBench(benchmark::State& state, const char* file) {
  rsbench::Bytes canvas;
  rsbench::DecodePeer(state, file,
                      [&](const rsbench::Bytes& data) { return DecodeLibmng(data, &canvas); });
}

}  // namespace

RS_DECODE_PAIR(DecodeLibmngBench, photo, "photo.jng", benchmark::kMillisecond);
RS_DECODE_PAIR(DecodeLibmngBench, photo_alpha, "photo_alpha.jng", benchmark::kMillisecond);

BENCHMARK_MAIN();
