// JBIG2 writing: the sizes of our generic and symbol coding side by side
// with pbmtojbg (one layer) and Group 4 (MMR) TIFF on 300 dpi pages of 30
// lines of text (printed as a table of ratios before the timings), and the
// encoding speed of our generic coder against jbigkit's encoder, in one
// process on the same page held in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codec_library/jbig2_codec.h"
#include "host_runtime/hostlib40.h"

extern "C" {
#include <jbig.h>
}

namespace {

struct Page {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bits;  // rows of (width + 7) / 8 bytes, 1 = black
};

// With RS_BENCH_DATA unset the current directory is used, so "text600.pbm" becomes
// "./text600.pbm".
std::string DataPath(const std::string& name) {
  const char* dir = std::getenv("RS_BENCH_DATA");
  return std::string(dir ? dir : ".") + "/" + name;
}

// Opening at the end makes tellg the file's length. A missing file counts as 0 bytes, which the
// ratios in PrintSizes then show as 0.
uint64_t FileSize(const std::string& name) {
  std::ifstream in(DataPath(name), std::ios::binary | std::ios::ate);
  return in ? uint64_t(in.tellg()) : 0;
}

// A binary PBM as ImageMagick writes it.
Page LoadPbm(const std::string& name) {
  Page p;
  std::ifstream in(DataPath(name), std::ios::binary);
  std::string magic;
  in >> magic >> p.width >> p.height;
  // The extraction of the height stops at the whitespace after it. This takes that one byte, so
  // the read below starts exactly at the first byte of the rows.
  in.get();
  // A failed open or a malformed number leaves the stream in a failed state, so one test covers
  // both. The empty Page returned is the mark by which PrintSizes knows that an input is absent.
  if (!in || magic != "P4") {
    std::fprintf(stderr, "bench_jbig2: cannot read %s\n", DataPath(name).c_str());
    return Page();
  }
  // Rows are padded to whole bytes: a width of 2550 gives 2557 / 8 = 319 bytes a row. Widening the
  // width to size_t first makes the product with the height size_t too.
  p.bits.resize((size_t(p.width) + 7) / 8 * p.height);
  in.read(reinterpret_cast<char*>(p.bits.data()), std::streamsize(p.bits.size()));
  return p;
}

// Our encoder on the pages: one file, generic (0) or symbol (0x20) coding,
// with or without (DJBIG2_ENC_EXACT_SYMBOLS) refinement.
uint64_t EncodeOurs(const std::vector<const Page*>& pages, uint32_t coding) {
  // The codec is made anew for each call, so nothing learned from one set of pages helps the next.
  // The coding flags are fixed here, before the first page is added.
  DJbig2Codec codec;
  codec.InitEncoder(DJBIG2_ENC_FILE | coding);
  // All pages go into the same codec before the single Encode, which is what makes the 10-page
  // file differ from ten separate calls. A nonzero result from either step gives size 0.
  for (const Page* p : pages)
    if (codec.AddPage(p->bits.data(), p->width, p->height, uint32_t((p->width + 7) / 8), 300,
                      300) != 0)
      return 0;
  DSizedMemoryBlock out;
  if (codec.Encode(&out, DJBIG2_ENC_SEQUENTIAL | DJBIG2_ENC_END_OF_PAGE | DJBIG2_ENC_END_OF_FILE))
    return 0;
  return out.Size();
}

// jbigkit hands over its output in pieces. Only their lengths are added up, in the counter whose
// address EncodeJbigkit passed to jbg_enc_init, so no output buffer is timed.
void CountBytes(unsigned char*, size_t n, void* total) { *static_cast<uint64_t*>(total) += n; }

uint64_t EncodeJbigkit(const Page& p) {
  uint64_t total = 0;
  unsigned char* planes[1] = {const_cast<unsigned char*>(p.bits.data())};
  jbg_enc_state s;
  jbg_enc_init(&s, p.width, p.height, 1, planes, CountBytes, &total);
  jbg_enc_out(&s);
  jbg_enc_free(&s);
  return total;
}

// The pages are loaded on the first call and kept for the whole run, so references to them stay
// valid. The index is the order of loading: 0 to 9 are the numbered text pages, 10 is 600 dpi, 11
// dithered, 12 fractional, 13 noisy. A page that fails to load still takes its place, so the later
// indices do not shift.
const Page& Text(int i) {
  static std::vector<Page> pages = [] {
    std::vector<Page> v;
    for (int k = 0; k < 10; ++k) v.push_back(LoadPbm("text300_" + std::to_string(k) + ".pbm"));
    v.push_back(LoadPbm("text600.pbm"));
    v.push_back(LoadPbm("text300_dithered.pbm"));
    v.push_back(LoadPbm("text300_fractional.pbm"));
    v.push_back(LoadPbm("text300_noisy.pbm"));
    return v;
  }();
  return pages[size_t(i)];
}

void PrintSizes() {
  std::printf(
      "JBIG2 sizes (bytes; ratios: pbmtojbg's goal <= 1.03, MMR's >= 1.5, symbols' >= 1.1;\n"
      "'exact': symbols of exactly equal components only, before refinement)\n");
  std::printf("%-22s %9s %9s %9s %9s %9s %9s %9s %9s %9s\n", "page", "generic", "pbmtojbg",
              "gen/jbg", "MMR", "MMR/gen", "exact", "gen/exact", "symbols", "gen/sym");
  // The name finds the peers' files and the number finds the page in Text, so the two must agree
  // with the order of loading there.
  struct Row {
    std::string name;
    int page;
  };
  std::vector<Row> rows;
  for (int k = 0; k < 10; ++k) rows.push_back({"text300_" + std::to_string(k), k});
  rows.push_back({"text600", 10});
  rows.push_back({"text300_dithered", 11});
  rows.push_back({"text300_fractional", 12});
  rows.push_back({"text300_noisy", 13});
  // A zero divisor gives 0 instead of a division by zero, for example when a peer's file is
  // absent.
  auto ratio = [](uint64_t a, uint64_t b) { return b ? double(a) / double(b) : 0.0; };
  constexpr uint32_t kExact = DJBIG2_ENC_SYMBOLS | DJBIG2_ENC_EXACT_SYMBOLS;
  uint64_t sumGeneric = 0, sumJbg = 0, sumMmr = 0, sumExact = 0, sumSymbols = 0;
  for (const Row& r : rows) {
    const Page& p = Text(r.page);
    // An absent page gets no line and adds nothing to the sums.
    if (p.bits.empty()) continue;
    const uint64_t g = EncodeOurs({&p}, 0), s = EncodeOurs({&p}, DJBIG2_ENC_SYMBOLS);
    const uint64_t e = EncodeOurs({&p}, kExact);
    // The peers' sizes are those of ready-made files beside the page; only our own sizes are
    // encoded here.
    const uint64_t j = FileSize(r.name + ".jbg"), m = FileSize(r.name + ".tif");
    std::printf("%-22s %9llu %9llu %9.3f %9llu %9.2f %9llu %9.2f %9llu %9.2f\n", r.name.c_str(),
                (unsigned long long)g, (unsigned long long)j, ratio(g, j), (unsigned long long)m,
                ratio(m, g), (unsigned long long)e, ratio(g, e), (unsigned long long)s,
                ratio(g, s));
    // Only the ten numbered pages are summed, so that the "one by one" line covers the same pages
    // as the 10-page file below it.
    if (r.page < 10) {
      sumGeneric += g;
      sumJbg += j;
      sumMmr += m;
      sumExact += e;
      sumSymbols += s;
    }
  }
  std::vector<const Page*> doc;
  for (int k = 0; k < 10; ++k) doc.push_back(&Text(k));
  const uint64_t docGeneric = EncodeOurs(doc, 0), docSymbols = EncodeOurs(doc, DJBIG2_ENC_SYMBOLS);
  const uint64_t docExact = EncodeOurs(doc, kExact);
  std::printf("%-22s %9llu %9llu %9.3f %9llu %9.2f %9llu %9.2f %9llu %9.2f\n",
              "10 pages, one by one", (unsigned long long)sumGeneric, (unsigned long long)sumJbg,
              ratio(sumGeneric, sumJbg), (unsigned long long)sumMmr, ratio(sumMmr, sumGeneric),
              (unsigned long long)sumExact, ratio(sumGeneric, sumExact),
              (unsigned long long)sumSymbols, ratio(sumGeneric, sumSymbols));
  // The peers have no 10-page file, so empty strings fill their five columns and keep the later
  // ones aligned.
  std::printf("%-22s %9llu %9s %9s %9s %9s %9llu %9.2f %9llu %9.2f  (%.0f bytes a page)\n",
              "10-page file", (unsigned long long)docGeneric, "", "", "", "",
              (unsigned long long)docExact, ratio(docGeneric, docExact),
              (unsigned long long)docSymbols, ratio(docGeneric, docSymbols),
              double(docSymbols) / 10);
  std::fflush(stdout);
}

// The page is fetched before the loop, so loading is not timed. An item is a pixel: 2000 by 3000
// pixels count as 6,000,000 items an iteration, which makes pages of different sizes comparable.
void EncodeGenericOursBench(benchmark::State& state) {
  const Page& p = Text(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeOurs({&p}, 0));
  state.SetItemsProcessed(int64_t(state.iterations()) * p.width * p.height);
}

void EncodeGenericJbigkitBench(benchmark::State& state) {
  const Page& p = Text(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeJbigkit(p));
  state.SetItemsProcessed(int64_t(state.iterations()) * p.width * p.height);
}

void EncodeSymbolsOursBench(benchmark::State& state) {
  const Page& p = Text(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeOurs({&p}, DJBIG2_ENC_SYMBOLS));
  state.SetItemsProcessed(int64_t(state.iterations()) * p.width * p.height);
}

// Page 0 (300 dpi) and 10 (600 dpi); symbols also on page 12 (near-equal
// glyphs, refined).
BENCHMARK(EncodeGenericOursBench)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeGenericJbigkitBench)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeSymbolsOursBench)->Arg(0)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace

// The size table comes before Initialize, so it is printed whatever benchmark filter is given. It
// also loads the pages ahead of the timings.
int main(int argc, char** argv) {
  PrintSizes();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
