// Host benchmarks: batch conversion on 4 threads against 1 thread, and
// quantizing conversions against ImageMagick's (-colors N, +dither for the
// undithered case) on photographs, with the PSNR of both as counters. The
// names pair up for bench/ratios.py: BM_BatchOurs/4 (-j 4) against
// BM_BatchOneThread/4 (-j 1), BM_QuantizeOurs/... (rsimg to GIF of 2, 16
// or 256 colours) against BM_QuantizeImageMagick/... (convert to the same
// GIF), whole processes both.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rsformats/hostkit/pam.h"
#include "rsformats/hostkit/quantize.h"
#include "rsformats/hostkit/raster.h"

namespace {

std::string DataDir() {
  const char* d = std::getenv("RS_BENCH_DATA");
  return d ? d : "bench-data/host";
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".pam") out.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool LoadPam(const std::string& path, rskit::Raster* r) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string b = ss.str();
  std::string error;
  return rskit::ReadPam(reinterpret_cast<const uint8_t*>(b.data()), b.size(), 1u << 30, r, &error,
                        nullptr);
}

double ColourPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> x, y;
  for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4)
    for (int k = 0; k < 3; ++k) x.push_back(a[i + k]), y.push_back(b[i + k]);
  return rskit::Psnr(x.data(), y.data(), x.size());
}

// The target of the batch: indexed TGA (the quantizer makes it CPU-bound)
// where TGA is built, else PAM.
std::string BatchTarget() {
  static std::string target = [] {
    std::string probe = std::string(RS_RSIMG_PATH) + " params TGA 2>/dev/null | grep -q ITYP";
    return std::system(probe.c_str()) == 0 ? std::string("--to TGA -p ITYP=9 -p DITH=1")
                                           : std::string("--to PAM");
  }();
  return target;
}

std::map<int, std::vector<double>>& BatchSeconds() {
  static std::map<int, std::vector<double>> m;
  return m;
}

// The batch of 64 crops on jobs threads, pinned to four CPUs; times in
// BatchSeconds() by thread count.
void RunBatch(benchmark::State& state, int jobs) {
  std::vector<std::string> files = Files(DataDir() + "/batch");
  if (files.size() < 64) {
    state.SkipWithError("batch inputs missing (bench/host/prepare.sh)");
    return;
  }
  files.resize(64);
  std::string out = DataDir() + "/out-j" + std::to_string(jobs);
  ::mkdir(out.c_str(), 0755);
  std::string cmd = "taskset -c 0-3 " + std::string(RS_RSIMG_PATH) + " -q convert";
  for (const std::string& f : files) cmd += " " + f;
  cmd += " -o " + out + " " + BatchTarget() + " -j " + std::to_string(jobs);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
      state.SkipWithError("rsimg failed");
      return;
    }
    state.SetIterationTime(s);
    BatchSeconds()[jobs].push_back(s);
  }
  state.SetLabel(BatchTarget() + " -j " + std::to_string(jobs));
}

// -j N, and -j 1 under the same name with "OneThread" for "Ours".
void BM_BatchOurs(benchmark::State& state) { RunBatch(state, int(state.range(0))); }
void BM_BatchOneThread(benchmark::State& state) { RunBatch(state, 1); }
BENCHMARK(BM_BatchOurs)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BatchOneThread)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ImageMagick's PSNR for one photo and setting, computed once.
double ImageMagickPsnr(const std::string& photo, int colors, bool dither,
                       const std::vector<uint8_t>& ref) {
  static std::map<std::string, double> cache;
  std::string key = photo + "/" + std::to_string(colors) + "/" + std::to_string(dither);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  std::string tmp = DataDir() + "/im-" + std::to_string(getpid()) + ".pam";
  std::string cmd = "convert " + photo + (dither ? "" : " +dither") + " -colors " +
                    std::to_string(colors) + " -depth 8 -type TrueColor " + tmp;
  double psnr = 0;
  rskit::Raster im;
  if (std::system(cmd.c_str()) == 0 && LoadPam(tmp, &im)) psnr = ColourPsnr(rskit::ToBgra(im), ref);
  ::unlink(tmp.c_str());
  cache[key] = psnr;
  return psnr;
}

// GIF image type of a colour count: 1, 4 or 8 bits.
int GifType(int colors) { return colors <= 2 ? 2 : colors <= 16 ? 5 : 9; }

// Runs cmd once per photo (PHOTO in it replaced) and times the lot.
double TimePhotos(const std::vector<std::string>& photos, const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  for (const std::string& p : photos) {
    std::string c = cmd;
    for (size_t at; (at = c.find("PHOTO")) != std::string::npos;) c.replace(at, 5, p);
    if (std::system(c.c_str()) != 0) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The PSNR of our quantizer (in-process, the same choice and mapping rsimg
// makes) and of ImageMagick's, as counters.
void QuantizeCounters(benchmark::State& state, const std::vector<std::string>& photos, int colors,
                      bool dither) {
  double ours = 0, theirs = 0;
  for (const std::string& photo : photos) {
    rskit::Raster r;
    LoadPam(photo, &r);
    std::vector<uint8_t> px = rskit::ToBgra(r);
    std::vector<PaletteEntry> pal = rskit::ChoosePalette(px.data(), px.size() / 4, colors);
    std::vector<uint8_t> idx(px.size() / 4);
    rskit::MapToPalette(px.data(), r.width, r.height, pal.data(), uint32_t(pal.size()), dither,
                        idx.data());
    std::vector<uint8_t> back(px.size());
    for (size_t k = 0; k < idx.size(); ++k) {
      back[k * 4] = pal[idx[k]].blue, back[k * 4 + 1] = pal[idx[k]].green;
      back[k * 4 + 2] = pal[idx[k]].red, back[k * 4 + 3] = 255;
    }
    ours += ColourPsnr(back, px);
    theirs += ImageMagickPsnr(photo, colors, dither, px);
  }
  state.counters["psnr_rsimg"] = ours / double(photos.size());
  state.counters["psnr_imagemagick"] = theirs / double(photos.size());
  state.counters["psnr_gain"] = (ours - theirs) / double(photos.size());
}

void RunQuantize(benchmark::State& state, bool imagemagick) {
  int colors = int(state.range(0));
  bool dither = state.range(1) != 0;
  std::vector<std::string> photos = Files(DataDir() + "/photos");
  if (photos.empty()) {
    state.SkipWithError("photos missing (bench/host/prepare.sh)");
    return;
  }
  std::string out = DataDir() + "/quantized-" + std::to_string(getpid()) + ".gif";
  std::string cmd = imagemagick ? "convert PHOTO" + std::string(dither ? "" : " +dither") +
                                      " -colors " + std::to_string(colors) + " " + out
                                : std::string(RS_RSIMG_PATH) + " -q convert PHOTO " + out +
                                      " -p ITYP=" + std::to_string(GifType(colors)) +
                                      " -p DITH=" + (dither ? "1" : "0");
  for (auto _ : state) {
    double s = TimePhotos(photos, cmd);
    if (s < 0) {
      state.SkipWithError("the conversion failed");
      break;
    }
    state.SetIterationTime(s);
  }
  ::unlink(out.c_str());
  if (!imagemagick) QuantizeCounters(state, photos, colors, dither);
}

void BM_QuantizeOurs(benchmark::State& state) { RunQuantize(state, false); }
void BM_QuantizeImageMagick(benchmark::State& state) { RunQuantize(state, true); }
BENCHMARK(BM_QuantizeOurs)
    ->ArgsProduct({{256, 16, 2}, {0, 1}})
    ->ArgNames({"colors", "dither"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_QuantizeImageMagick)
    ->ArgsProduct({{256, 16, 2}, {0, 1}})
    ->ArgNames({"colors", "dither"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& m = BatchSeconds();
  if (m.count(1) && m.count(4)) {
    double one = Median(m[1]), four = Median(m[4]);
    std::printf(
        "batch of 64 files (%s): -j 1 %.3f s, -j 4 %.3f s, speed-up %.2fx "
        "(4 of %ld cores online)\n",
        BatchTarget().c_str(), one, four, four > 0 ? one / four : 0.0,
        sysconf(_SC_NPROCESSORS_ONLN));
  }
  return 0;
}
