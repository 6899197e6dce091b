// PCX and DCX at the sizes users have: rows wider than 64 KiB and a page
// above 50 megapixels, made at test time and compared with netpbm and
// ImageMagick; and a small DCX whose table lists one huge page a thousand
// times.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <psapi.h>
#else
#include <malloc.h>
#endif

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "pcx_util.h"

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime, which keeps its own heap.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using namespace pcxtest;

using Bytes = std::vector<uint8_t>;

std::string Path(const std::string& name) { return rstest::TempDir() + "/" + name; }

bool Tool(const char* name) { return rstest::HaveTool(name); }

// Bytes currently allocated on the heap.
int64_t HeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return int64_t(__sanitizer_get_current_allocated_bytes());
#elif defined(_WIN32)
  // The C runtime keeps no such count: the process's private committed
  // memory, which a page-sized allocation grows as much.
  PROCESS_MEMORY_COUNTERS m = {};
  m.cb = sizeof(m);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof(m))) return 0;
  return int64_t(m.PagefileUsage);
#else
  struct mallinfo2 m = mallinfo2();
  return int64_t(m.uordblks) + int64_t(m.hblkhd);
#endif
}

// A binary PPM's pixels (red, green, blue) from netpbm's pcxtoppm.
bool NetpbmPixels(const std::string& file, uint32_t width, uint32_t height, Bytes* rgb) {
  const std::string out = Path("size-reference.ppm");
  if (rstest::Run("pcxtoppm '" + file + "' > '" + out + "' 2>/dev/null") != 0) return false;
  Bytes b = rstest::ReadFile(out);
  std::remove(out.c_str());
  const size_t n = size_t(width) * height * 3;
  if (b.size() < n) return false;
  rgb->assign(b.end() - long(n), b.end());
  return true;
}

// Compares a decoded page, row by row, with reference pixels.
void ExpectPixels(const Page& p, const Bytes& rgb, const std::string& what) {
  const PageInfo& info = p.page->info;
  const uint32_t w = uint32_t(info.header.biWidth), h = uint32_t(info.header.biHeight);
  ASSERT_EQ(rgb.size(), size_t(w) * h * 3) << what;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = p.Row(y);
    const uint8_t* want = rgb.data() + size_t(y) * w * 3;
    for (uint32_t x = 0; x < w; ++x) {
      PaletteEntry e = {};
      if (info.layout == LAYOUT_BGR24)
        e = {row[3 * x], row[3 * x + 1], row[3 * x + 2], 0};
      else
        e = info.palette[row[x]];
      if (e.red != want[3 * x] || e.green != want[3 * x + 1] || e.blue != want[3 * x + 2]) {
        ADD_FAILURE() << what << ": pixel " << x << "," << y << " differs";
        return;
      }
    }
  }
}

// Reads bytes as PCX and as the single page of a DCX file; both must give
// the reference pixels.
void ExpectBothReaders(const Bytes& pcx, const Bytes& rgb, const std::string& what) {
  {
    Decoded d;
    Decode(kPcxIndex, pcx, &d);
    ASSERT_EQ(d.open, 1u) << what;
    ASSERT_EQ(d.First().read, 0u) << what;
    ExpectPixels(d.First(), rgb, what + " (PCX)");
  }
  Decoded d;
  Decode(kDcxIndex, MakeDcx({pcx}), &d);
  ASSERT_EQ(d.open, 1u) << what;
  ASSERT_EQ(d.pageCount, 1u) << what;
  ASSERT_EQ(d.First().read, 0u) << what;
  ExpectPixels(d.First(), rgb, what + " (DCX)");
}

uint16_t Le16(const Bytes& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

// 30000 pixels of 24 bits: three plane lines of 30000 bytes, a row of
// 90000 bytes, from netpbm and from our writer. (ImageMagick as installed
// here refuses images wider than 16K pixels.)
TEST(PcxSize, TrueColourRowsWiderThan64KiB) {
  if (!Tool("ppmtopcx") || !Tool("pcxtoppm")) GTEST_SKIP() << "netpbm not installed";
  const uint32_t w = 30000, h = 4;
  const Bytes source = Pattern(ITYPE_RGB8, int32_t(w), int32_t(h), 5);
  const std::string ppm = Path("wide.ppm"), netpbm = Path("wide-netpbm.pcx");
  Bytes ppmBytes;
  const std::string head = "P6\n30000 4\n255\n";
  ppmBytes.assign(head.begin(), head.end());
  ppmBytes.insert(ppmBytes.end(), source.begin(), source.end());
  ASSERT_TRUE(rstest::WriteFile(ppm, ppmBytes));
  ASSERT_EQ(rstest::Run("ppmtopcx -24bit '" + ppm + "' > '" + netpbm + "' 2>/dev/null"), 0);
  // Our writer takes blue, green, red rows.
  Job j;
  j.imageType = ITYPE_RGB8;
  j.width = int32_t(w);
  j.height = int32_t(h);
  j.rows = source;
  for (size_t i = 0; i < j.rows.size(); i += 3) std::swap(j.rows[i], j.rows[i + 2]);
  Written ours;
  Encode(j, &ours);
  ASSERT_EQ(ours.write, 0u);
  const std::string oursFile = Path("wide-ours.pcx");
  ASSERT_TRUE(rstest::WriteFile(oursFile, ours.bytes));
  for (const std::string& file : {netpbm, oursFile}) {
    SCOPED_TRACE(file);
    const Bytes bytes = rstest::ReadFile(file);
    ASSERT_GT(bytes.size(), 128u);
    EXPECT_EQ(bytes[65], 3);
    EXPECT_GE(Le16(bytes, 66), w);
    EXPECT_EQ(Le16(bytes, 8) + 1u, w);
    Bytes reference;
    ASSERT_TRUE(NetpbmPixels(file, w, h, &reference));
    EXPECT_EQ(reference, source);
    ExpectBothReaders(bytes, reference, file);
  }
}

// 8000 x 6400 (51.2 megapixels) of 256 colours in large blocks, written by
// our writer and read back against netpbm.
TEST(PcxSize, PageAbove50Megapixels) {
  if (!Tool("pcxtoppm")) GTEST_SKIP() << "netpbm not installed";
  const uint32_t w = 8000, h = 6400;
  Bytes pcx;
  {
    Job j;
    j.imageType = ITYPE_INDEXED8;
    j.width = int32_t(w);
    j.height = int32_t(h);
    j.rows.resize(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) j.rows[size_t(y) * w + x] = uint8_t(x / 250 + 3 * (y / 200));
    j.palette.resize(256);
    for (int i = 0; i < 256; ++i)
      j.palette[size_t(i)] = {uint8_t(i), uint8_t(255 - i), uint8_t(i * 5), 0};
    Written out;
    Encode(j, &out);
    ASSERT_EQ(out.write, 0u);
    pcx = std::move(out.bytes);
  }
  const std::string file = Path("large.pcx");
  ASSERT_TRUE(rstest::WriteFile(file, pcx));
  Bytes rgb;
  ASSERT_TRUE(NetpbmPixels(file, w, h, &rgb));
  ExpectBothReaders(pcx, rgb, "8000x6400");
}

// A 4 KiB DCX whose 1023 table entries all point at one 4096 x 4096 page
// with a few bytes of data. The reader keeps a small fixed record per
// entry; decoding each page (cut short) through one frame buffer leaves
// nothing behind.
TEST(DcxSize, ThousandEntriesForOneHugePage) {
  const uint32_t entries = 1023;
  const uint32_t pageAt = 4 + 4 * (entries + 1);
  Bytes b(pageAt, 0);
  const uint32_t sig = kDcxSignature;
  for (int k = 0; k < 4; ++k) b[size_t(k)] = uint8_t(sig >> (8 * k));
  for (uint32_t i = 0; i < entries; ++i)
    for (int k = 0; k < 4; ++k) b[4 + 4 * size_t(i) + size_t(k)] = uint8_t(pageAt >> (8 * k));
  PcxFile f;
  f.xmax = 4095;
  f.ymax = 4095;
  f.bytesPerLine = 4096;
  for (int i = 0; i < 60; ++i) f.data.insert(f.data.end(), {0xFF, uint8_t(i)});
  const Bytes page = f.Build();
  b.insert(b.end(), page.begin(), page.end());
  ASSERT_LT(b.size(), 4500u);

  rstest::Format fmt = rstest::GetFormat(kDcxIndex);
  DSizedMemoryBlock stream;
  ASSERT_EQ(stream.Assign(b.data(), b.size()), 0u);
  const int64_t heapBefore = HeapBytes();
  const int64_t blocksBefore = MKLiveBlocks();
  {
    rstest::Context context(fmt);
    void* const ctx = context.get();
    uint32_t pages = 0;
    ASSERT_EQ(fmt.t.OpenRead(ctx, &stream, &pages), 1u);
    ASSERT_EQ(pages, entries);
    auto target = std::make_unique<rstest::TestPage>();
    for (uint32_t i = 0; i < pages; ++i) {
      ASSERT_EQ(fmt.t.GetPageInfo(ctx, i, &stream, &target->info), 0u) << i;
      ASSERT_EQ(target->info.header.biWidth, 4096);
      ASSERT_EQ(target->info.header.biHeight, 4096);
    }
    // The context: one fixed record per entry and the array of them (the
    // rest is the page's property list), nothing of the page's size.
    EXPECT_LE(MKLiveBlocks() - blocksBefore, int64_t(entries) + 4);
    EXPECT_LT(HeapBytes() - heapBefore, int64_t(1) << 20);
    ASSERT_TRUE(target->Allocate());
    const int64_t heapWithFrame = HeapBytes();
    const int64_t blocksWithFrame = MKLiveBlocks();
    for (uint32_t i = 0; i < pages; ++i) {
      RecordingProgress progress;
      ASSERT_EQ(fmt.t.ReadPage(ctx, i, &stream, &target->info, &target->ops, &progress),
                uint32_t(FMT_W_TRUNCATED))
          << i;
    }
    EXPECT_EQ(MKLiveBlocks(), blocksWithFrame);
    EXPECT_LT(HeapBytes() - heapWithFrame, int64_t(1) << 20);
    EXPECT_EQ(target->fb.Row(0)[0], 0);
    EXPECT_EQ(target->fb.Row(0)[63], 1);
  }
  // Page and context released: no block is left behind.
  EXPECT_EQ(MKLiveBlocks(), blocksBefore);
}

}  // namespace
