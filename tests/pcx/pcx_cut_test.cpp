// Cut files: PCX and DCX files made by ImageMagick, netpbm and our writer,
// each cut at twenty offsets. A cut file never reads as plain success, and
// every row whose data lies wholly before the cut decodes as in the whole
// file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "pcx_util.h"

namespace {

using namespace pcxtest;

using Bytes = std::vector<uint8_t>;

struct Sample {
  std::string name;
  Bytes bytes;
};

std::string Path(const std::string& name) { return rstest::TempDir() + "/" + name; }

bool Make(const std::string& command) { return rstest::Run(command + " 2>/dev/null") == 0; }

// A PCX file from ImageMagick: convert arguments before the output name.
Bytes Magick(const std::string& args, const std::string& ext = "pcx") {
  const std::string out = Path("cut-sample." + ext);
  std::remove(out.c_str());
  if (!Make("convert " + args + " '" + out + "'")) return {};
  return rstest::ReadFile(out);
}

// A PCX file from netpbm's ppmtopcx; make is a convert source for the PPM.
Bytes Netpbm(const std::string& make, const std::string& options) {
  const std::string ppm = Path("cut-sample.ppm"), out = Path("cut-sample-np.pcx");
  if (!Make("convert " + make + " '" + ppm + "'")) return {};
  if (!Make("ppmtopcx " + options + " '" + ppm + "' > '" + out + "'")) return {};
  return rstest::ReadFile(out);
}

std::vector<PaletteEntry> Colours(int n) {
  std::vector<PaletteEntry> p(size_t(n), PaletteEntry{});
  for (int i = 0; i < n; ++i) p[size_t(i)] = {uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3), 0};
  return p;
}

Job MakeJob(uint32_t imageType, int32_t width, int32_t height, uint32_t seed) {
  Job j;
  j.imageType = imageType;
  j.width = width;
  j.height = height;
  j.rows = Pattern(imageType, width, height, seed);
  if (imageType == ITYPE_INDEXED4) j.palette = Colours(16);
  if (imageType == ITYPE_INDEXED8) j.palette = Colours(256);
  return j;
}

Bytes Ours(const Job& j) {
  Written w;
  Encode(j, &w);
  EXPECT_EQ(w.write, 0u);
  return w.bytes;
}

Bytes OursDcx(const std::vector<Job>& jobs) {
  std::vector<Job> dcx = jobs;
  DSizedMemoryBlock m;
  EXPECT_EQ(WriteDcx(dcx, &m), 0u);
  return Bytes(m.Data(), m.Data() + m.Size());
}

uint16_t Le16(const Bytes& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

// Where the data of each row of the PCX page at `at` ends (an offset into
// b): a row is whole once the input up to that offset has been read. A run
// crossing into the next row ends the earlier row at the run's value byte.
std::vector<uint64_t> RowEnds(const Bytes& b, size_t at) {
  const uint64_t rowBytes = uint64_t(b[at + 65]) * Le16(b, at + 66);
  const uint32_t rows = uint32_t(Le16(b, at + 10) - Le16(b, at + 6) + 1);
  std::vector<uint64_t> ends;
  size_t pos = at + 128;
  if (b[at + 2] == 0) {
    for (uint32_t r = 0; r < rows; ++r) ends.push_back(pos + (r + 1) * rowBytes);
    return ends;
  }
  uint64_t decoded = 0;
  while (ends.size() < rows && pos < b.size()) {
    uint8_t v = b[pos++];
    uint64_t n = 1;
    if ((v & 0xC0) == 0xC0) {
      if (pos >= b.size()) break;
      n = v & 0x3F;
      ++pos;
    }
    decoded += n;
    while (ends.size() < rows && decoded >= (ends.size() + 1) * rowBytes) ends.push_back(pos);
  }
  while (ends.size() < rows) ends.push_back(UINT64_MAX);
  return ends;
}

// Where the data the reader needs for the PCX page at `at` ends: the last
// row, and for 256-colour pages the palette block behind it. What follows
// (ImageMagick puts a palette block behind 1-bit images too) carries
// nothing for the page, so a cut there goes unseen.
uint64_t NeededEnd(const Bytes& b, size_t at) {
  uint64_t end = RowEnds(b, at).back();
  if (b[at + 3] == 8 && b[at + 65] == 1 && end != UINT64_MAX) end += 769;
  return end;
}

// Twenty cut offsets spread over the file, the first after byte 1 and the
// last one byte short of the end.
std::vector<size_t> Cuts(size_t size) {
  std::vector<size_t> cuts;
  for (size_t i = 0; i < 20; ++i) cuts.push_back(1 + (size - 2) * i / 19);
  return cuts;
}

bool Plain(uint32_t s) { return (s & 0xC0000000u) == 0; }

// Whether any step of reading the cut file said something was wrong.
bool Reported(const Decoded& d) {
  if (!Plain(d.open)) return true;
  for (const auto& p : d.pages)
    if (!Plain(p->info) || (p->readCalled && !Plain(p->read))) return true;
  return false;
}

// Rows 0 .. rows - 1 of a cut page must be those of the whole page.
void ExpectRows(const Page& cut, const Page& whole, uint32_t rows, const std::string& what) {
  ASSERT_EQ(cut.page->info.header.biWidth, whole.page->info.header.biWidth) << what;
  ASSERT_EQ(cut.page->info.header.biHeight, whole.page->info.header.biHeight) << what;
  if (rows == 0) return;
  ASSERT_TRUE(cut.readCalled) << what;
  const uint32_t n = cut.page->fb.PixelBytes();
  for (uint32_t y = 0; y < rows; ++y)
    ASSERT_EQ(std::memcmp(cut.Row(y), whole.Row(y), n), 0) << what << ": row " << y;
}

// Table entries of a DCX file (up to the 0 or the end of the bytes).
std::vector<uint32_t> Entries(const Bytes& b) {
  std::vector<uint32_t> t;
  for (size_t at = 4; at + 4 <= b.size(); at += 4) {
    uint32_t v = U32At(b, at);
    if (!v) break;
    t.push_back(v);
  }
  return t;
}

void SweepPcx(const Sample& s) {
  SCOPED_TRACE(s.name);
  ASSERT_GT(s.bytes.size(), 200u);
  Decoded whole;
  Decode(kPcxIndex, s.bytes, &whole);
  ASSERT_EQ(whole.open, 1u);
  ASSERT_EQ(whole.First().read, 0u) << std::hex << whole.First().read;
  const std::vector<uint64_t> ends = RowEnds(s.bytes, 0);
  for (size_t cut : Cuts(s.bytes.size())) {
    const std::string what = s.name + " cut at " + std::to_string(cut);
    Decoded d;
    Decode(kPcxIndex, Bytes(s.bytes.begin(), s.bytes.begin() + long(cut)), &d);
    if (cut < NeededEnd(s.bytes, 0)) {
      EXPECT_TRUE(Reported(d)) << what << ": read as plain success";
    }
    if (StatusFailed(d.open) || d.pages.empty() || StatusFailed(d.First().info)) continue;
    uint32_t whole_rows = 0;
    while (whole_rows < ends.size() && ends[whole_rows] <= cut) ++whole_rows;
    ExpectRows(d.First(), whole.First(), whole_rows, what);
  }
}

void SweepDcx(const Sample& s) {
  SCOPED_TRACE(s.name);
  Decoded whole;
  Decode(kDcxIndex, s.bytes, &whole);
  ASSERT_EQ(whole.open, 1u);
  const std::vector<uint32_t> table = Entries(s.bytes);
  ASSERT_EQ(whole.pageCount, table.size());
  for (const auto& p : whole.pages) ASSERT_EQ(p->read, 0u);
  for (size_t cut : Cuts(s.bytes.size())) {
    const std::string what = s.name + " cut at " + std::to_string(cut);
    const Bytes b(s.bytes.begin(), s.bytes.begin() + long(cut));
    Decoded d;
    Decode(kDcxIndex, b, &d);
    uint64_t needed = 0;
    for (uint32_t at : table) needed = std::max(needed, NeededEnd(s.bytes, at));
    if (cut < needed) {
      EXPECT_TRUE(Reported(d)) << what << ": read as plain success";
    }
    if (StatusFailed(d.open)) continue;
    // The pages kept are the table's pages whose header and some data
    // precede the cut, in table order.
    const std::vector<uint32_t> cutTable = Entries(b);
    std::vector<size_t> kept;
    for (size_t i = 0; i < cutTable.size(); ++i)
      if (cutTable[i] + 128 < cut) kept.push_back(i);
    ASSERT_EQ(d.pageCount, kept.size()) << what;
    for (size_t k = 0; k < kept.size(); ++k) {
      const size_t i = kept[k];
      const std::vector<uint64_t> ends = RowEnds(s.bytes, table[i]);
      uint32_t rows = 0;
      while (rows < ends.size() && ends[rows] <= cut) ++rows;
      if (StatusFailed(d.pages[k]->info)) continue;
      ExpectRows(*d.pages[k], *whole.pages[i], rows, what + " page " + std::to_string(i));
    }
  }
}

bool HaveTools() {
  return rstest::HaveTool("convert") && rstest::HaveTool("ppmtopcx") &&
         rstest::HaveTool("identify");
}

TEST(PcxCut, CutFilesReportTruncationAndKeepTheRowsRead) {
  if (!HaveTools()) GTEST_SKIP() << "ImageMagick or netpbm not installed";
  const std::string mono = Path("cut-mono.bmp");
  ASSERT_TRUE(Make("convert -size 70x30 pattern:checkerboard -type bilevel '" + mono + "'"));
  std::vector<Sample> samples = {
      {"ImageMagick true colour", Magick("-size 61x37 gradient:red-blue")},
      {"ImageMagick 200 colours", Magick("-size 53x31 plasma:fractal -seed 4 -colors 200")},
      {"ImageMagick 1 bit", Magick("'" + mono + "'")},
      {"netpbm 2 bits packed", Netpbm("-size 43x25 plasma:fractal -seed 2 -colors 4", "-packed")},
      {"netpbm 4 bits packed", Netpbm("-size 45x26 plasma:fractal -seed 3 -colors 14", "-packed")},
      {"netpbm 3 planes", Netpbm("-size 39x27 plasma:fractal -seed 5 -colors 7", "")},
      {"netpbm 4 planes", Netpbm("-size 57x21 plasma:fractal -seed 6 -colors 16", "")},
      {"netpbm 256 colours", Netpbm("-size 47x29 plasma:fractal -seed 7", "-8bit")},
      {"netpbm true colour", Netpbm("-size 49x23 plasma:fractal -seed 8", "-24bit")},
      {"ours 16 colours", Ours(MakeJob(ITYPE_INDEXED4, 71, 33, 9))},
  };
  // Stored raw (encoding 0), built here: no tool at hand writes it.
  PcxFile raw;
  raw.encoding = 0;
  raw.planes = 3;
  raw.xmax = 49;
  raw.ymax = 19;
  raw.bytesPerLine = 50;
  raw.data = Pattern(ITYPE_RGB8, 50, 20, 10);
  samples.push_back({"raw true colour", raw.Build()});
  for (const Sample& s : samples) SweepPcx(s);
}

TEST(DcxCut, CutFilesReportTruncationAndKeepThePagesAndRowsRead) {
  if (!HaveTools()) GTEST_SKIP() << "ImageMagick or netpbm not installed";
  std::vector<Sample> samples = {
      {"ImageMagick three kinds",
       Magick("-size 67x41 gradient:red-blue \\( -size 51x33 plasma:fractal -seed 3 -colors 40 "
              "\\) \\( -size 40x28 xc:gray \\)",
              "dcx")},
      {"ImageMagick two plasmas",
       Magick("-size 73x45 plasma:fractal -seed 11 \\( -size 66x40 plasma:fractal -seed 12 \\)",
              "dcx")},
      {"ours 8 bits",
       OursDcx({MakeJob(ITYPE_INDEXED8, 31, 17, 1), MakeJob(ITYPE_INDEXED8, 29, 23, 2),
                MakeJob(ITYPE_INDEXED8, 35, 19, 3)})},
      {"ours true colour",
       OursDcx({MakeJob(ITYPE_RGB8, 33, 21, 4), MakeJob(ITYPE_RGB8, 27, 25, 5)})},
      {"ours mixed", OursDcx({MakeJob(ITYPE_MONO, 77, 19, 6), MakeJob(ITYPE_INDEXED4, 41, 22, 7),
                              MakeJob(ITYPE_INDEXED8, 37, 18, 8), MakeJob(ITYPE_RGB8, 23, 20, 9)})},
      {"ours one page", OursDcx({MakeJob(ITYPE_RGB8, 64, 40, 10)})},
      {"netpbm pages", MakeDcx({Netpbm("-size 43x25 plasma:fractal -seed 21", "-24bit"),
                                Netpbm("-size 39x22 plasma:fractal -seed 22", "-8bit"),
                                Netpbm("-size 41x20 plasma:fractal -seed 23 -colors 16", "")})},
      {"ImageMagick and netpbm pages",
       MakeDcx({Magick("-size 45x27 plasma:fractal -seed 24 -colors 100"),
                Netpbm("-size 50x24 plasma:fractal -seed 25 -colors 4", "-packed")})},
  };
  // Pages out of order: inserted first in the table, their data at the end.
  Bytes inserted = OursDcx({MakeJob(ITYPE_INDEXED8, 30, 20, 11), MakeJob(ITYPE_RGB8, 25, 18, 12)});
  ASSERT_FALSE(StatusFailed(InsertDcx(&inserted, 0, {MakeJob(ITYPE_RGB8, 44, 26, 13)})));
  samples.push_back({"ours inserted first", inserted});
  // One page listed twice.
  Bytes twice = MakeDcx({Netpbm("-size 48x30 plasma:fractal -seed 26", "-24bit")});
  twice.insert(twice.begin() + 8, twice.begin() + 4, twice.begin() + 8);
  for (int k = 0; k < 2; ++k) {
    uint32_t v = U32At(twice, 4 + 4 * size_t(k)) + 4;
    for (int i = 0; i < 4; ++i) twice[4 + 4 * size_t(k) + size_t(i)] = uint8_t(v >> (8 * i));
  }
  samples.push_back({"netpbm page listed twice", twice});
  for (const Sample& s : samples) {
    ASSERT_GT(s.bytes.size(), 300u) << s.name;
    SweepDcx(s);
  }
}

// A page whose data was cut short, with the next page right behind it: the
// cut page ends where the next one begins, is reported as cut and keeps the
// rows read; the next page reads in full.
TEST(DcxCut, PageCutShortBeforeTheNextPage) {
  for (uint32_t type : {uint32_t(ITYPE_RGB8), uint32_t(ITYPE_INDEXED8), uint32_t(ITYPE_MONO)}) {
    SCOPED_TRACE(type);
    const Job first = MakeJob(type, 45, 30, 31), second = MakeJob(type, 40, 26, 32);
    const Bytes a = Ours(first), b = Ours(second);
    const std::vector<uint64_t> ends = RowEnds(a, 0);
    const size_t cutAt = size_t(ends[11]) + 3;  // inside row 12
    Decoded whole;
    Decode(kDcxIndex, MakeDcx({a, b}), &whole);
    ASSERT_EQ(whole.open, 1u);
    Decoded d;
    Decode(kDcxIndex, MakeDcx({Bytes(a.begin(), a.begin() + long(cutAt)), b}), &d);
    ASSERT_EQ(d.open, 1u);
    ASSERT_EQ(d.pageCount, 2u);
    EXPECT_EQ(d.pages[0]->read, uint32_t(FMT_W_TRUNCATED));
    ExpectRows(*d.pages[0], *whole.pages[0], 12, "cut page");
    EXPECT_EQ(d.pages[1]->read, 0u);
    ExpectRows(*d.pages[1], *whole.pages[1], 26, "next page");
  }
}

}  // namespace
