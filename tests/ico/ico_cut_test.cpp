// Cut icons: icons made by ImageMagick and built here, each cut at twenty
// offsets. A cut icon never reads as plain success, and every row whose
// colour (and mask) data lies wholly before the cut decodes as in the whole
// file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "ico_util.h"

using namespace icotest;
using rstest::TestPage;

namespace {

// Checks how the icon reader copes with files that end too early. Each sample is read whole once,
// and its directory and bitmap headers give the byte ranges of its colour and mask rows. Every
// shortened copy is then read again: its statuses must admit the loss when needed bytes are gone,
// and rows that lie before the cut must match the whole read. The whole read has to succeed first,
// since it supplies both the reference pixels and the headers that the layout is computed from.
struct Sample {
  std::string name;
  Bytes bytes;
};

std::string Path(const std::string& name) { return rstest::TempDir() + "/" + name; }

uint32_t Le16(const Bytes& b, size_t at) { return uint32_t(b[at] | (b[at + 1] << 8)); }
uint32_t Le32(const Bytes& b, size_t at) { return Le16(b, at) | (Le16(b, at + 2) << 16); }

// Where the parts of one directory entry's bitmap lie in the file.
struct Layout {
  bool png = false;
  uint64_t end = 0;  // end of the data the reader needs
  uint32_t rows = 0;
  uint64_t colourAt = 0, colourStride = 0;
  uint64_t maskAt = 0, maskStride = 0;
};

// Does no bounds checks, so it must be given the complete file, never a cut one. Sweep calls it
// only after the page has read with status 0.
Layout EntryLayout(const Bytes& b, uint32_t entry) {
  const size_t e = 6 + 16 * size_t(entry);
  const uint64_t at = Le32(b, e + 12);
  Layout l;
  if (b[at] == 0x89 && b[at + 1] == 'P') {
    l.png = true;
    l.end = at + Le32(b, e + 8);
    return l;
  }
  const uint32_t width = Le32(b, at + 4), bits = Le16(b, at + 14);
  // The header's height counts colour and mask rows together, so half of it is the image height.
  l.rows = Le32(b, at + 8) / 2;
  uint32_t colours = 0;
  // A colour count byte of 0 means the full palette for the depth: at 4 bits, 0 gives 16 entries
  // (64 bytes) and 5 gives 5 entries (20 bytes).
  if (bits <= 8) colours = b[e + 2] ? b[e + 2] : 1u << bits;
  l.colourAt = at + 40 + 4 * uint64_t(colours);
  // Rows are padded to whole 32-bit words: 29 pixels at 24 bits are 696 bits, which round up to 22
  // words or 88 bytes. The mask row of the same image takes 4 bytes.
  l.colourStride = (uint64_t(bits) * width + 31) / 32 * 4;
  l.maskAt = l.colourAt + l.rows * l.colourStride;
  l.maskStride = (uint64_t(width) + 31) / 32 * 4;
  l.end = l.maskAt + l.rows * l.maskStride;
  return l;
}

struct Read {
  uint32_t open = 0;
  std::vector<uint32_t> status;  // per page: GetPageInfo's failure or ReadPage's status
  std::vector<std::unique_ptr<TestPage>> pages;
};

void ReadIcon(const Bytes& bytes, Read* out) {
  Reader r(bytes);
  out->open = r.Open();
  if (StatusFailed(out->open)) return;
  for (uint32_t i = 0; i < r.pages; ++i) {
    // A page is stored even when its read fails, so status and pages share the same index.
    auto p = std::make_unique<TestPage>();
    out->status.push_back(r.Read(i, p.get()));
    out->pages.push_back(std::move(p));
  }
}

// Warnings count as not plain too: either of the two top bits is enough.
bool Plain(uint32_t s) { return (s & 0xC0000000u) == 0; }

std::vector<size_t> Cuts(size_t size) {
  std::vector<size_t> cuts;
  // Runs from 1 to size - 1, so a cut is neither empty nor the whole file. A size of 192 gives 1,
  // 11, 21 and so on up to 191.
  for (size_t i = 0; i < 20; ++i) cuts.push_back(1 + (size - 2) * i / 19);
  return cuts;
}

void Sweep(const Sample& s) {
  SCOPED_TRACE(s.name);
  ASSERT_GT(s.bytes.size(), 100u);
  Read whole;
  ReadIcon(s.bytes, &whole);
  ASSERT_EQ(whole.open, 0u);
  const uint32_t entries = uint32_t(whole.pages.size());
  ASSERT_GT(entries, 0u);
  std::vector<Layout> layouts;
  // Starts at the end of the directory and grows to the furthest entry end, whatever order the
  // entries are stored in.
  uint64_t needed = 6 + 16 * uint64_t(entries);
  for (uint32_t i = 0; i < entries; ++i) {
    ASSERT_EQ(whole.status[i], 0u) << "page " << i;
    layouts.push_back(EntryLayout(s.bytes, i));
    needed = std::max(needed, layouts.back().end);
  }
  for (size_t cut : Cuts(s.bytes.size())) {
    const std::string what = s.name + " cut at " + std::to_string(cut);
    Read d;
    ReadIcon(Bytes(s.bytes.begin(), s.bytes.begin() + long(cut)), &d);
    bool reported = !Plain(d.open);
    for (uint32_t st : d.status) reported = reported || !Plain(st);
    // A cut at or past this point loses only bytes no entry needs, so plain success is allowed
    // there.
    if (cut < needed) {
      EXPECT_TRUE(reported) << what << ": read as plain success";
    }
    if (StatusFailed(d.open)) continue;
    ASSERT_EQ(d.pages.size(), size_t(entries)) << what;
    for (uint32_t i = 0; i < entries; ++i) {
      const Layout& l = layouts[i];
      // PNG entries have no row offsets to compare by; for them only the status check above
      // applies.
      if (StatusFailed(d.status[i]) || l.png) continue;
      // Rows are stored bottom first: page row y is file row rows - 1 - y.
      TestPage& got = *d.pages[i];
      TestPage& want = *whole.pages[i];
      const uint32_t width = want.fb.Width();
      for (uint32_t y = 0; y < l.rows && y < want.fb.Height(); ++y) {
        const uint64_t fileRow = l.rows - 1 - y;
        if (l.colourAt + (fileRow + 1) * l.colourStride > cut) continue;
        // When the mask row is cut off, alpha is unknown, so only the three colour bytes are
        // compared.
        const bool masked = l.maskAt + (fileRow + 1) * l.maskStride <= cut;
        for (uint32_t x = 0; x < width; ++x) {
          const uint8_t* a = got.fb.Row(y) + 4 * x;
          const uint8_t* b = want.fb.Row(y) + 4 * x;
          ASSERT_EQ(std::memcmp(a, b, masked ? 4 : 3), 0)
              << what << ": page " << i << " pixel " << x << "," << y;
        }
      }
    }
  }
}

Bytes Magick(const std::string& source, const std::string& options) {
  const std::string out = Path("cut-sample.ico");
  // All samples share this path, so an earlier icon must not be mistaken for this one's output.
  std::remove(out.c_str());
  if (rstest::Run("convert '" + source + "' " + options + " '" + out + "' 2>/dev/null") != 0)
    return {};
  return rstest::ReadFile(out);
}

TEST(IcoCut, CutIconsReportTruncationAndKeepTheRowsRead) {
  if (!rstest::HaveTool("convert")) GTEST_SKIP() << "ImageMagick (convert) not installed";
  const std::string src = Path("cut-source.png");
  ASSERT_EQ(rstest::Run("convert -size 64x48 -seed 9 plasma:fractal \\( -size 64x48 gradient: "
                        "-rotate 90 -resize 64x48! \\) -alpha off -compose copy_opacity "
                        "-composite '" +
                        src + "' 2>/dev/null"),
            0);
  const std::vector<Sample> samples = {
      {"ImageMagick 16, 32 and 48 with alpha", Magick(src, "-define icon:auto-resize=16,32,48")},
      {"ImageMagick PNG 256 and bitmap 32",
       Magick(src, "-depth 8 -define icon:auto-resize=256,32")},
      {"ImageMagick PNG 256 only", Magick(src, "-depth 8 -define icon:auto-resize=256")},
      {"ImageMagick 2 colours", Magick(src, "-resize 37x29! -alpha off -colors 2 -type palette")},
      {"ImageMagick 16 colours", Magick(src, "-resize 41x23! -alpha off -colors 16 -type palette")},
      {"ImageMagick 256 colours",
       Magick(src, "-resize 45x31! -alpha off -colors 200 -type palette")},
      {"ImageMagick 16 colours with transparency",
       Magick(src,
              "-resize 39x27! -channel A -threshold 50% +channel -colors 15 -type PaletteAlpha")},
      {"16 bits", BuildIco({MakeImage(16, 35, 21, 1)})},
      {"24 bits, 5 palette colours at 4 bits",
       BuildIco({MakeImage(24, 29, 25, 2), MakeImage(4, 31, 17, 3, 5)})},
      {"every depth",
       BuildIco({MakeImage(1, 33, 19, 4), MakeImage(4, 21, 15, 5), MakeImage(8, 19, 13, 6),
                 MakeImage(16, 17, 11, 7), MakeImage(24, 15, 9, 8), MakeImage(32, 13, 7, 9)})},
  };
  // A fatal assertion leaves only the current Sweep, so the remaining samples still run. An empty
  // result from Magick fails there on the size check.
  for (const Sample& s : samples) Sweep(s);
}

}  // namespace
