// GIF decoding, our reader through its slots beside giflib on the same
// files held in memory, in one process. Both decode the first image into a
// buffer of the logical screen that is kept from call to call (ours: the
// host's frame buffer; giflib: a screen buffer it writes its lines into).
// Inputs come from prepare.sh in RS_BENCH_DATA.
#include <gif_lib.h>

#include "bench_common.h"

namespace {

struct Memory {
  const rsbench::Bytes* bytes;
  size_t pos;
};

int ReadMemory(GifFileType* gif, GifByteType* out, int n) {
  auto* m = static_cast<Memory*>(gif->UserData);
  size_t left = m->bytes->size() - m->pos;
  size_t k = size_t(n) < left ? size_t(n) : left;
  std::memcpy(out, m->bytes->data() + m->pos, k);
  m->pos += k;
  return int(k);
}

// The first image of the file into screen, lines in display order
// (interlaced images put each pass's lines where they belong). Returns the
// bytes of the screen, 0 on failure.
uint64_t DecodeGiflib(const rsbench::Bytes& file, rsbench::Bytes* screen) {
  Memory m{&file, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&m, ReadMemory, &error);
  if (!gif) return 0;
  uint64_t bytes = 0;
  const size_t w = size_t(gif->SWidth), h = size_t(gif->SHeight);
  if (screen->size() != w * h) screen->assign(w * h, 0);
  GifRecordType type;
  bool done = false;
  while (!done && DGifGetRecordType(gif, &type) == GIF_OK) {
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif) != GIF_OK) break;
      const GifImageDesc& d = gif->Image;
      if (d.Left + d.Width > int(w) || d.Top + d.Height > int(h)) break;
      static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      bool ok = true;
      if (d.Interlace) {
        for (int p = 0; p < 4 && ok; ++p)
          for (int y = kStart[p]; y < d.Height && ok; y += kStep[p])
            ok = DGifGetLine(gif, screen->data() + (d.Top + y) * w + d.Left, d.Width) == GIF_OK;
      } else {
        for (int y = 0; y < d.Height && ok; ++y)
          ok = DGifGetLine(gif, screen->data() + (d.Top + y) * w + d.Left, d.Width) == GIF_OK;
      }
      if (ok) bytes = w * h;
      done = true;
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) != GIF_OK) break;
      while (ext && DGifGetExtensionNext(gif, &ext) == GIF_OK) {
      }
    } else {
      done = true;
    }
  }
  DGifCloseFile(gif, &error);
  benchmark::DoNotOptimize(screen->data());
  return bytes;
}

void DecodeOursBench(benchmark::State& state, const char* file) {
  rsbench::DecodeOurs(state, FMTID_GIF, file);
}

void DecodeGiflibBench(benchmark::State& state, const char* file) {
  rsbench::Bytes screen;
  rsbench::DecodePeer(state, file,
                      [&](const rsbench::Bytes& data) { return DecodeGiflib(data, &screen); });
}

}  // namespace

RS_DECODE_PAIR(DecodeGiflibBench, photo, "photo.gif", benchmark::kMicrosecond);
RS_DECODE_PAIR(DecodeGiflibBench, photo_interlaced, "photo_interlaced.gif",
               benchmark::kMicrosecond);
RS_DECODE_PAIR(DecodeGiflibBench, graphic, "graphic.gif", benchmark::kMicrosecond);
RS_DECODE_PAIR(DecodeGiflibBench, icon, "icon.gif", benchmark::kMicrosecond);

BENCHMARK_MAIN();
