// Host benchmarks: batch conversion on N threads against 1, and the colour
// quantizer against ImageMagick's (-colors N, +dither for the undithered
// case) on photographs, with the PSNR of both as counters.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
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

// A batch of the 64 crops into a directory, run as a whole rsimg process:
// -j 1 on one CPU, -j N on N CPUs, and, as the ceiling, N separate rsimg
// processes of 64/N files each, one on each CPU. The CPUs are those of
// RS_BENCH_BATCH_CPUS (a taskset list, which bench/run.sh takes from the
// CPUs it was given), else 0-3; N is 2, 4 and 8 as far as there are CPUs.
// A mixed batch adds four whole photographs (some seven times a crop's pixels),
// listed after the crops, to show what taking a batch's largest files first
// does; it has no separate-process runs.
struct BatchTarget {
  std::string name, args;
  int rounds;
  bool mixed = false;
};

// PNG (zlib makes it CPU-bound) and indexed TGA (the quantizer does) where
// the plug-in writes them.
const std::vector<BatchTarget>& BatchTargets() {
  static std::vector<BatchTarget> targets = [] {
    std::vector<BatchTarget> t;
    std::string rsimg = RS_RSIMG_PATH;
    if (std::system((rsimg + " params PNG >/dev/null 2>&1").c_str()) == 0)
      t.push_back({"Png", "--to PNG", 5}), t.push_back({"PngMixed", "--to PNG", 3, true});
    if (std::system((rsimg + " params TGA 2>/dev/null | grep -q ITYP").c_str()) == 0)
      t.push_back({"Tga", "--to TGA -p ITYP=9 -p DITH=1", 3});
    if (t.empty()) t.push_back({"Pam", "--to PAM", 5});
    return t;
  }();
  return targets;
}

std::vector<int> BatchCpus() {
  const char* c = std::getenv("RS_BENCH_BATCH_CPUS");
  std::string s = c && *c ? c : "0-3";
  std::vector<int> cpus;
  std::stringstream parts(s);
  std::string part;
  while (std::getline(parts, part, ',')) {
    int lo = -1, hi = -1;
    char dash = 0;
    std::stringstream p(part);
    if (!(p >> lo) || lo < 0) return {0, 1, 2, 3};
    hi = lo;
    if (p >> dash && (dash != '-' || !(p >> hi) || hi < lo)) return {0, 1, 2, 3};
    for (int k = lo; k <= hi && cpus.size() < 64; ++k)
      if (std::find(cpus.begin(), cpus.end(), k) == cpus.end()) cpus.push_back(k);
  }
  return cpus.empty() ? std::vector<int>{0, 1, 2, 3} : cpus;
}

std::vector<int> BatchJobCounts() {
  std::vector<int> n;
  for (int k : {2, 4, 8})
    if (size_t(k) <= BatchCpus().size()) n.push_back(k);
  return n;
}

std::string CpuList(int first, int count) {
  std::vector<int> cpus = BatchCpus();
  std::string list;
  for (int k = first; k < first + count; ++k)
    list += (list.empty() ? "" : ",") + std::to_string(cpus[k]);
  return list;
}

// Empties the output directory, so that a run writes new files as the first
// did (replacing a file frees the old one's blocks inside rename, which on a
// disk mounted with online discard waits for the device).
void EmptyDirectory(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ::unlink((dir + "/" + e->d_name).c_str());
    closedir(d);
  }
}

// Seconds of the command, and in *cpu the processor seconds (user and
// system) its processes used.
double TimeCommand(const std::string& cmd, bool* ok, double* cpu) {
  auto seconds = [] {
    rusage u;
    ::getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  double c0 = seconds();
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *cpu = seconds() - c0;
  if (rc != 0) *ok = false;
  return s;
}

// Seconds of every round: [0] the one-job run, then for each N of
// BatchJobCounts the -j N run and the N processes.
struct BatchTimes {
  bool ok = true;
  std::vector<double> one;
  std::map<int, std::vector<double>> jobs, procs;
  // Processor seconds of the one-job and -j N runs, for the summary: what
  // running in parallel adds to the work itself.
  std::vector<double> oneCpu;
  std::map<int, std::vector<double>> jobsCpu;
};

// The runs of a target, made once and shared by its benchmarks: each round
// runs every case once in a shuffled order, so that load from outside falls
// on all of them alike.
std::map<std::string, BatchTimes>& BatchCache() {
  static std::map<std::string, BatchTimes> cache;
  return cache;
}

const BatchTimes& MeasureBatch(const BatchTarget& t) {
  std::map<std::string, BatchTimes>& cache = BatchCache();
  auto found = cache.find(t.name);
  if (found != cache.end()) return found->second;
  BatchTimes& bt = cache[t.name];
  std::vector<std::string> files = Files(DataDir() + "/batch");
  if (files.size() < 64) {
    bt.ok = false;
    return bt;
  }
  files.resize(64);
  if (t.mixed) {
    std::vector<std::string> big = Files(DataDir() + "/big");
    if (big.size() < 4) {
      bt.ok = false;
      return bt;
    }
    files.insert(files.end(), big.begin(), big.begin() + 4);
  }
  std::string rsimg = RS_RSIMG_PATH;
  auto convert = [&](const std::string& cpus, size_t from, size_t to, const std::string& out,
                     int jobs) {
    std::string cmd = "taskset -c " + cpus + " " + rsimg + " -q convert";
    for (size_t k = from; k < to; ++k) cmd += " " + files[k];
    return cmd + " -o " + out + " " + t.args + " -j " + std::to_string(jobs);
  };
  struct Case {
    int n;  // 1: one job; > 0: -j n; < 0: -n processes
    std::string cmd, out;
  };
  std::vector<Case> cases;
  auto dir = [&](const std::string& what) {
    std::string d = DataDir() + "/out-" + t.name + "-" + what;
    ::mkdir(d.c_str(), 0755);
    return d;
  };
  cases.push_back({1, convert(CpuList(0, 1), 0, files.size(), dir("j1"), 1), dir("j1")});
  for (int n : BatchJobCounts()) {
    std::string jd = dir("j" + std::to_string(n)), pd = dir("p" + std::to_string(n));
    cases.push_back({n, convert(CpuList(0, n), 0, files.size(), jd, n), jd});
    if (t.mixed) continue;
    // N processes, the shell waiting for each and failing if one does.
    std::string cmd, waits;
    for (int k = 0; k < n; ++k) {
      size_t per = 64 / size_t(n);
      cmd += convert(CpuList(k, 1), k * per, (k + 1) * per, pd, 1) + " & p" + std::to_string(k) +
             "=$!; ";
      waits += std::string(k ? " && " : "") + "wait $p" + std::to_string(k);
    }
    cases.push_back({-n, cmd + waits, pd});
  }
  // RS_BENCH_BATCH_ROUNDS (1 to 100) in place of the target's own count.
  int rounds = t.rounds;
  if (const char* r = std::getenv("RS_BENCH_BATCH_ROUNDS")) {
    int n = std::atoi(r);
    if (n >= 1 && n <= 100) rounds = n;
  }
  std::mt19937 shuffle(12345);
  for (int round = 0; round < rounds && bt.ok; ++round) {
    std::shuffle(cases.begin(), cases.end(), shuffle);
    for (const Case& c : cases) {
      EmptyDirectory(c.out);
      double cpu = 0;
      double s = TimeCommand(c.cmd, &bt.ok, &cpu);
      if (c.n == 1) {
        bt.one.push_back(s);
        bt.oneCpu.push_back(cpu);
      } else if (c.n > 0) {
        bt.jobs[c.n].push_back(s);
        bt.jobsCpu[c.n].push_back(cpu);
      } else {
        bt.procs[-c.n].push_back(s);
      }
    }
  }
  return bt;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// BM_Batch64<target>/Ours/jobs:N is the -j N batch; its peers, which
// ratios.py sets against it, are OneJob (the -j 1 batch: the ratio is the
// speed-up), Ideal (the -j 1 time over N: the ratio is the speed-up over N)
// and Procs (N separate processes: the ratio is the share of that ceiling
// reached). Each reports the median of its rounds.
enum class BatchSide { kOurs, kOneJob, kIdeal, kProcs };

void BM_Batch64(benchmark::State& state, BatchTarget t, int n, BatchSide side) {
  const BatchTimes& bt = MeasureBatch(t);
  if (!bt.ok || bt.one.empty() || !bt.jobs.count(n)) {
    state.SkipWithError("rsimg failed or the batch inputs are missing (bench/host/prepare.sh)");
    return;
  }
  const std::vector<double>& jobs = bt.jobs.at(n);
  if (side == BatchSide::kProcs && !bt.procs.count(n)) {
    state.SkipWithError("no separate-process runs for a mixed batch");
    return;
  }
  double s = side == BatchSide::kOurs     ? Median(jobs)
             : side == BatchSide::kOneJob ? Median(bt.one)
             : side == BatchSide::kIdeal  ? Median(bt.one) / n
                                          : Median(bt.procs.at(n));
  for (auto _ : state) state.SetIterationTime(s);
  if (side == BatchSide::kOurs) {
    // The speed-up of each round, for the spread.
    std::vector<double> up;
    for (size_t r = 0; r < jobs.size() && r < bt.one.size(); ++r) up.push_back(bt.one[r] / jobs[r]);
    std::sort(up.begin(), up.end());
    state.counters["speedup"] = Median(bt.one) / Median(jobs);
    state.counters["speedup_per_job"] = Median(bt.one) / Median(jobs) / n;
    state.counters["speedup_min"] = up.front();
    state.counters["speedup_max"] = up.back();
    state.SetLabel(t.args + ", CPUs " + CpuList(0, n));
  }
}

void RegisterBatch() {
  const char* sides[] = {"Ours", "OneJob", "Ideal", "Procs"};
  for (const BatchTarget& t : BatchTargets())
    for (int n : BatchJobCounts())
      for (int k = 0; k < (t.mixed ? 3 : 4); ++k)
        benchmark::RegisterBenchmark(
            ("BM_Batch64" + t.name + "/" + sides[k] + "/jobs:" + std::to_string(n)).c_str(),
            BM_Batch64, t, n, BatchSide(k))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(1);
}

// The batches that ran (the filter may have left them out).
void PrintBatchSummary() {
  for (const BatchTarget& t : BatchTargets()) {
    auto found = BatchCache().find(t.name);
    if (found == BatchCache().end()) continue;
    const BatchTimes& bt = found->second;
    if (!bt.ok || bt.one.empty()) continue;
    auto range = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      char b[96];
      std::snprintf(b, sizeof b, "%.3f s (%.3f-%.3f)", v[v.size() / 2], v.front(), v.back());
      return std::string(b);
    };
    std::printf("batch of %s (%s), %zu rounds: -j 1 %s\n",
                t.mixed ? "64 crops and 4 photographs" : "64 crops", t.args.c_str(), bt.one.size(),
                range(bt.one).c_str());
    for (const auto& [n, jobs] : bt.jobs) {
      double one = Median(bt.one), ours = Median(jobs);
      std::printf("  -j %d on CPUs %s: %s, speed-up %.2fx = %.2f N", n, CpuList(0, n).c_str(),
                  range(jobs).c_str(), one / ours, one / ours / n);
      if (bt.procs.count(n)) std::printf("; %d processes %s", n, range(bt.procs.at(n)).c_str());
      // Processor time over that of one job, and over N times the wall time
      // (below 1: CPUs idle or taken by other processes).
      double cpu = Median(bt.jobsCpu.at(n));
      std::printf("\n    CPU time %.2fx one job's, %.0f%% of the N CPUs\n", cpu / Median(bt.oneCpu),
                  100 * cpu / (ours * n));
    }
  }
}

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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RegisterBatch();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintBatchSummary();
  return 0;
}
