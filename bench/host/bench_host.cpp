// Host benchmarks: batch conversion on 4 threads against 1, and the colour
// quantizer against ImageMagick's (-colors N, +dither for the undithered
// case) on photographs, with the PSNR of both as counters.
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

// The CPUs of the batch: RS_BENCH_BATCH_CPUS (a taskset list, which
// bench/run.sh takes from the CPUs it was given), else 0-3.
std::string BatchCpus() {
  const char* c = std::getenv("RS_BENCH_BATCH_CPUS");
  std::string s = c && *c ? c : "0-3";
  for (char ch : s)
    if (!(ch >= '0' && ch <= '9') && ch != ',' && ch != '-') return "0-3";
  return s;
}

// Named BM_Batch64/Ours (4 jobs) and BM_Batch64/OneJob so that ratios.py
// pairs them: the ratio is the speed-up of four jobs over one.
void BM_Batch64(benchmark::State& state, int jobs) {
  std::vector<std::string> files = Files(DataDir() + "/batch");
  if (files.size() < 64) {
    state.SkipWithError("batch inputs missing (bench/host/prepare.sh)");
    return;
  }
  files.resize(64);
  std::string out = DataDir() + "/out-j" + std::to_string(jobs);
  ::mkdir(out.c_str(), 0755);
  std::string cmd = "taskset -c " + BatchCpus() + " " + std::string(RS_RSIMG_PATH) + " -q convert";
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
  state.SetLabel(BatchTarget());
}
// Seconds a run: three of each are enough, whatever repetitions the
// caller asks for the quicker benchmarks.
BENCHMARK_CAPTURE(BM_Batch64, Ours, 4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(1);
BENCHMARK_CAPTURE(BM_Batch64, OneJob, 1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(1);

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

void BM_Quantize(benchmark::State& state) {
  int colors = int(state.range(0));
  bool dither = state.range(1) != 0;
  std::vector<std::string> photos = Files(DataDir() + "/photos");
  if (photos.empty()) {
    state.SkipWithError("photos missing (bench/host/prepare.sh)");
    return;
  }
  std::vector<std::vector<uint8_t>> refs;
  std::vector<rskit::Raster> rasters(photos.size());
  for (size_t i = 0; i < photos.size(); ++i) {
    LoadPam(photos[i], &rasters[i]);
    refs.push_back(rskit::ToBgra(rasters[i]));
  }
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = 0;
    for (size_t i = 0; i < photos.size(); ++i) {
      const std::vector<uint8_t>& px = refs[i];
      std::vector<PaletteEntry> pal = rskit::ChoosePalette(px.data(), px.size() / 4, colors);
      std::vector<uint8_t> idx(px.size() / 4);
      rskit::MapToPalette(px.data(), rasters[i].width, rasters[i].height, pal.data(),
                          uint32_t(pal.size()), dither, idx.data());
      std::vector<uint8_t> back(px.size());
      for (size_t k = 0; k < idx.size(); ++k) {
        back[k * 4] = pal[idx[k]].blue, back[k * 4 + 1] = pal[idx[k]].green;
        back[k * 4 + 2] = pal[idx[k]].red, back[k * 4 + 3] = 255;
      }
      ours += ColourPsnr(back, px);
    }
    benchmark::DoNotOptimize(ours);
  }
  theirs = 0;
  for (size_t i = 0; i < photos.size(); ++i)
    theirs += ImageMagickPsnr(photos[i], colors, dither, refs[i]);
  state.counters["psnr_rsimg"] = ours / double(photos.size());
  state.counters["psnr_imagemagick"] = theirs / double(photos.size());
  state.counters["psnr_gain"] = (ours - theirs) / double(photos.size());
}
BENCHMARK(BM_Quantize)
    ->ArgsProduct({{256, 16, 2}, {0, 1}})
    ->ArgNames({"colors", "dither"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);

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
