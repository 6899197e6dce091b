// Files cut short: ten varied GIFs, each cut at twenty offsets. A cut file
// is never plain success; the pages wholly before the cut are those of the
// whole file, the page the cut falls in keeps the pixels decoded before it,
// and OpenRead counts exactly the pages ReadPages delivers.
#include <gtest/gtest.h>

#include <cstring>

#include "gif_util.h"

using namespace giftest;

namespace {

// Where one image lies in a well-formed file.
struct FrameSpan {
  size_t descriptor;  // offset of the 0x2C introducer
  size_t dataStart;   // offset after the code size byte
  size_t dataEnd;     // offset after the zero-length terminator
  uint32_t left, top, width, height;
  bool interlaced;
};

// The images of a well-formed file (the tools' and our writer's output).
std::vector<FrameSpan> Frames(const std::vector<uint8_t>& b) {
  std::vector<FrameSpan> out;
  size_t p = 13;
  if (b[10] & 0x80) p += 3u << ((b[10] & 7) + 1);
  auto subBlocks = [&](size_t q) {
    while (b.at(q) != 0) q += 1 + b[q];
    return q + 1;
  };
  while (p < b.size() && b[p] != 0x3B) {
    if (b[p] == 0x21) {
      p = subBlocks(p + 2);
    } else if (b[p] == 0x2C) {
      FrameSpan f;
      f.descriptor = p;
      f.left = b[p + 1] | (b[p + 2] << 8);
      f.top = b[p + 3] | (b[p + 4] << 8);
      f.width = b[p + 5] | (b[p + 6] << 8);
      f.height = b[p + 7] | (b[p + 8] << 8);
      uint8_t flags = b[p + 9];
      f.interlaced = (flags & 0x40) != 0;
      p += 10;
      if (flags & 0x80) p += 3u << ((flags & 7) + 1);
      f.dataStart = p + 1;
      f.dataEnd = subBlocks(p + 1);
      p = f.dataEnd;
      out.push_back(f);
    } else {
      ADD_FAILURE() << "unexpected block " << int(b[p]) << " at " << p;
      break;
    }
  }
  return out;
}

// Image rows in the order the data delivers them.
std::vector<uint32_t> RowOrder(const FrameSpan& f) {
  std::vector<uint32_t> rows;
  if (!f.interlaced) {
    for (uint32_t y = 0; y < f.height; ++y) rows.push_back(y);
  } else {
    const uint32_t first[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (uint32_t y = first[pass]; y < f.height; y += step[pass]) rows.push_back(y);
  }
  return rows;
}

std::vector<PaletteEntry> Palette(const Read& r, uint32_t page) {
  const PageInfo& info = r.pages[page]->info;
  return std::vector<PaletteEntry>(info.palette, info.palette + info.header.biClrUsed);
}

bool SamePalette(const std::vector<PaletteEntry>& a, const std::vector<PaletteEntry>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

struct Named {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Ten files: ImageMagick animations with disposal modes, local tables,
// transparency and interlacing, a giflib file, our writer's output, and
// hand-built files with what the tools do not write (a first frame with
// transparency, a chain of restore-to-previous frames, 2-bit codes, GIF87a
// without a global table, a full 12-bit table).
std::vector<Named> Files() {
  std::vector<Named> out;
  std::string dir = rstest::TempDir();
  if (rstest::HaveTool("convert")) {
    struct Tool {
      const char* name;
      const char* args;
    } tools[] = {
        {"magick-static", "-seed 1 -size 61x47 plasma:fractal -colors 256"},
        {"magick-interlaced", "-seed 2 -size 64x45 plasma:fractal -colors 16 -interlace GIF"},
        {"magick-disposal",
         "-seed 3 -dispose none -size 48x32 plasma:fractal -dispose background "
         "\\( -size 20x16 gradient:red-blue -set page +8+4 \\) -dispose previous "
         "\\( -size 16x16 plasma:fractal -set page +20+10 \\) -dispose none "
         "\\( -size 10x10 xc:green -set page +2+2 \\) "
         "\\( -size 12x20 gradient:yellow-black -set page +30+1 \\) -colors 32 -loop 0"},
        {"magick-optimized",
         "-seed 4 -size 40x30 plasma:fractal \\( +clone -roll +7+3 \\) \\( +clone -roll +7+3 \\) "
         "\\( +clone -roll +7+3 \\) -colors 48 -layers Optimize"},
        {"magick-interlaced-anim",
         "-seed 5 -dispose previous -size 36x28 plasma:fractal "
         "\\( -size 12x12 xc:red -set page +3+4 \\) \\( -size 14x9 gradient: -set page +17+15 \\) "
         "-colors 20 -interlace GIF"},
        {"magick-transparent",
         "-dispose background -size 30x24 radial-gradient:red-none "
         "\\( -size 16x16 radial-gradient:blue-none -set page +10+6 \\) "
         "\\( -size 30x24 -monochrome gradient: \\) -colors 16"},
    };
    for (const auto& t : tools) {
      std::string path = dir + "/" + t.name + ".gif";
      if (rstest::Run(std::string("convert ") + t.args + " '" + path + "'") == 0)
        out.push_back({t.name, rstest::ReadFile(path)});
      else
        ADD_FAILURE() << t.name;
    }
  }
  if (rstest::HaveTool("gif2rgb")) {
    std::string rgb = dir + "/noise.rgb", gif = dir + "/giflib.gif";
    rstest::WriteFile(rgb, Noise(50 * 40 * 3, 256, 9));
    if (rstest::Run("gif2rgb -1 -s 50 40 '" + rgb + "' > '" + gif + "'") == 0)
      out.push_back({"giflib", rstest::ReadFile(gif)});
    else
      ADD_FAILURE() << "gif2rgb";
  }
  {
    std::vector<Page> pages(3);
    const int32_t size[3][2] = {{30, 20}, {18, 25}, {40, 10}};
    const int itype[3] = {9, 5, 2};
    for (size_t i = 0; i < 3; ++i) {
      pages[i].width = size[i][0];
      pages[i].height = size[i][1];
      pages[i].itype = itype[i];
      pages[i].frameDelay = 70;
      pages[i].pixels = Noise(size_t(size[i][0]) * size[i][1], 1u << (itype[i] - 1), 7 + i);
    }
    Written w;
    WriteGif(pages, &w);
    out.push_back({"ours", w.bytes});
  }
  {
    GifBuilder g;
    g.Header(12, 10, 0x80 | 3, 2).Table(16).Comment({"cut me"}).Application();
    g.Control(0, 5, 4).LiteralImage(0, 0, 12, 10, Noise(120, 16, 3), 0, 4);
    g.Control(3, 5).LiteralImage(2, 1, 6, 6, Noise(36, 4, 4), 0x40 | 0x81, 2);
    g.Control(3, 5, 1).LiteralImage(4, 3, 7, 5, Noise(35, 4, 5), 0, 2);
    g.Control(2, 5).LiteralImage(1, 5, 5, 4, Noise(20, 16, 6), 0, 4);
    g.LiteralImage(0, 0, 3, 3, Noise(9, 16, 8), 0, 4);
    out.push_back({"hand-built disposal chain", g.Trailer().b});
  }
  {
    // Literal codes past the full table: 12-bit codes without a clear.
    GifBuilder g;
    g.Header(80, 60, 0, 0, "GIF87a").LiteralImage(0, 0, 80, 60, Noise(4800, 256, 12), 0x87, 8);
    g.LiteralImage(10, 10, 20, 20, Noise(400, 256, 13), 0x87, 8);
    out.push_back({"hand-built 87a", g.Trailer().b});
  }
  return out;
}

TEST(GifTruncation, CutFilesWarnAndKeepWhatCameBefore) {
  if (!rstest::HaveTool("convert") || !rstest::HaveTool("gif2rgb"))
    GTEST_SKIP() << "ImageMagick or giflib-tools not installed";
  std::vector<Named> files = Files();
  ASSERT_EQ(files.size(), 10u);
  for (const Named& file : files) {
    SCOPED_TRACE(file.name);
    const std::vector<uint8_t>& whole = file.bytes;
    std::vector<FrameSpan> frames = Frames(whole);
    ASSERT_FALSE(frames.empty());
    Read full;
    ReadGif(whole, &full);
    ASSERT_EQ(full.read, 0u);
    ASSERT_EQ(full.pageCount, frames.size());
    // Twenty cuts spread over the file, the last one dropping only the
    // trailer.
    std::vector<size_t> cuts;
    for (size_t k = 1; k < 20; ++k) cuts.push_back(whole.size() * k / 20);
    cuts.push_back(whole.size() - 1);
    for (size_t cut : cuts) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
      std::vector<uint8_t> bytes(whole.begin(), whole.begin() + long(cut));
      Read r;
      ReadGif(bytes, &r, -1, 0xFFFFFFFFu, 0xEE);
      // An image is a page once its descriptor, colour table and code size
      // byte are in the file.
      uint32_t expected = 0;
      while (expected < frames.size() && frames[expected].dataStart <= cut) ++expected;
      if (expected == 0) {
        EXPECT_TRUE(StatusFailed(r.open)) << std::hex << r.open;
        EXPECT_EQ(r.pageCount, 0u);
        continue;
      }
      EXPECT_EQ(r.open, 0u) << std::hex << r.open;
      EXPECT_EQ(r.pageCount, expected);
      if (r.open != 0 || r.pageCount != expected) continue;
      EXPECT_EQ(r.read, FMT_W_TRUNCATED) << std::hex << r.read;
      for (uint32_t i = 0; i < expected; ++i) {
        EXPECT_TRUE(SamePalette(Palette(r, i), Palette(full, i))) << "page " << i;
        if (frames[i].dataEnd <= cut) {
          EXPECT_EQ(r.Indices(i), full.Indices(i)) << "page " << i;
        }
      }
      const FrameSpan& last = frames[expected - 1];
      if (last.dataEnd <= cut) continue;
      // The page the cut falls in: what its image would show with no pixels
      // at all is the same cut file with the image's data emptied.
      std::vector<uint8_t> empty(whole.begin(), whole.begin() + long(last.dataStart));
      empty.push_back(0);
      Read none;
      ReadGif(empty, &none);
      ASSERT_EQ(none.pageCount, expected);
      ASSERT_EQ(none.Width(expected - 1), r.Width(expected - 1));
      ASSERT_EQ(none.Height(expected - 1), r.Height(expected - 1));
      uint32_t page = expected - 1, width = r.Width(page);
      std::vector<uint8_t> got = r.Indices(page), want = full.Indices(page),
                           under = none.Indices(page);
      std::vector<bool> inside(got.size(), false);
      // In the order the data delivers them, the image's pixels are those of
      // the whole file up to some point and what lies under the image after
      // it; outside the image the page is what lies under it.
      bool cutSeen = false;
      size_t bad = 0, decoded = 0;
      for (uint32_t y : RowOrder(last))
        for (uint32_t x = 0; x < last.width; ++x) {
          size_t at = size_t(last.top + y) * width + last.left + x;
          inside[at] = true;
          if (!cutSeen && got[at] != want[at]) cutSeen = true;
          if (!cutSeen) ++decoded;
          if (cutSeen && got[at] != under[at]) ++bad;
        }
      for (size_t at = 0; at < got.size(); ++at)
        if (!inside[at] && got[at] != under[at]) ++bad;
      EXPECT_EQ(bad, 0u) << "page " << page << ", " << decoded << " pixels decoded";
    }
  }
}

}  // namespace
