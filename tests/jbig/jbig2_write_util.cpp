/*
 * Makes one-bit test pages, sends them through the plug-in's write slots and turns the result back
 * into pages that can be compared pixel by pixel. A page holds 1 for black, while the plug-in's
 * frame buffers hold 0 for black, so rows are inverted on the way in and again on the way out.
 * Encoded bytes return either through the plug-in's own reader or through the jbig2dec tool and
 * its PBM output. The page makers draw from generators seeded by their arguments, so a failing
 * page can be made again. A separate walk over segment headers shows which text region flags a
 * written file uses.
 */
#include "jbig2_write_util.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "jbig_util.h"
#include "kit.h"
#include "platform/byteorder.h"
#include "plugin.h"
#include "properties/properties.h"

namespace jbig2test {
namespace {

using jbigtest::kJbig2;

// The page's rows in the frame buffer's sense: 0 = black.
std::vector<uint8_t> FrameRows(const Page& p) {
  // The unused bits at the end of a row are inverted too, so the writer is handed ones there where
  // the page has zeros.
  std::vector<uint8_t> rows(p.bits.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(~p.bits[i]);
  return rows;
}

// A negative value leaves the property out altogether, which is how a test reaches the writer's
// behaviour for a missing property.
void SetIf(PropertyList* props, uint32_t id, int64_t v) {
  if (v >= 0) SetIntProperty(props, id, uint32_t(v));
}

// RenderText puts these words between single quotes in a shell command, so none may contain a
// quote, nor a percent sign or backslash, which convert interprets in annotation text.
const std::vector<std::string>& Words() {
  static const std::vector<std::string> w = {
      "the",   "of",     "and",    "to",     "in",    "is",      "that",  "for",    "it",
      "as",    "was",    "with",   "be",     "by",    "on",      "not",   "this",   "are",
      "from",  "which",  "have",   "an",     "they",  "were",    "been",  "their",  "would",
      "when",  "there",  "could",  "people", "years", "through", "where", "should", "because",
      "water", "number", "system", "JBIG2",  "page",  "Quick",   "Brown", "Fox,",   "42;"};
  return w;
}

}  // namespace

// The width must be set before the bits are sized, as RowBytes depends on it. Zero bits make the
// page white.
Page Blank(uint32_t w, uint32_t h) {
  Page p;
  p.width = w;
  p.height = h;
  p.bits.assign(p.RowBytes() * h, 0);
  return p;
}

// Runs PrepareWrite and then WritePage, as a host would. With a caller's stream the output goes
// there and the returned bytes stay empty.
Written Write(const std::vector<Page>& pages, const Options& o, DSIO* stream) {
  Written out;
  rstest::Format f = rstest::GetFormat(kJbig2);
  const size_t n = pages.size();
  // Held by pointer so that each record keeps its address while the vector grows; infos and ops
  // point into the records.
  std::vector<std::unique_ptr<rstest::TestPage>> tp;
  std::vector<PageInfo*> infos;
  std::vector<ImageOpList*> ops;
  for (size_t i = 0; i < n; ++i) {
    tp.push_back(std::make_unique<rstest::TestPage>());
    PageInfo& info = tp.back()->info;
    info.header.biWidth = int32_t(pages[i].width);
    info.header.biHeight = int32_t(pages[i].height);
    PropertyList* props = &tp.back()->props;
    SetIntProperty(props, PROP_ITYP, ITYPE_MONO);
    SetIf(props, PROP_ENC, o.enc);
    SetIf(props, PROP_ACC, o.acc);
    SetIf(props, PROP_DPIX, o.dpix);
    SetIf(props, PROP_DPIY, o.dpiy);
    SetIf(props, PROP_DITH, o.dith);
    infos.push_back(&info);
    ops.push_back(&tp.back()->ops);
  }
  // One element more than the pages, so that the arrays are not empty even for a document of no
  // pages.
  std::vector<uint32_t> status(n + 1, 0);
  std::vector<uint64_t> perPage(n + 1, 0);
  out.prepare =
      f.t.PrepareWrite(uint32_t(n), perPage.data(), infos.data(), ops.data(), status.data());
  if (StatusFailed(out.prepare)) return out;
  // Sized once and not resized afterwards: the feeders point into rows and the contexts into
  // feeders until WritePage returns.
  std::vector<std::vector<uint8_t>> rows(n);
  std::vector<rstest::RowFeeder> feeders(n);
  std::vector<RowSource> fns(n, &rstest::RowFeeder::Pull);
  std::vector<void*> contexts(n);
  for (size_t i = 0; i < n; ++i) {
    rows[i] = FrameRows(pages[i]);
    feeders[i].rows = &rows[i];
    feeders[i].rowBytes = uint32_t(pages[i].RowBytes());
    contexts[i] = &feeders[i];
  }
  rstest::Context ctx(f);
  if (!ctx.get()) {
    out.write = FMT_E_OUTOFMEMORY;
    return out;
  }
  DSizedMemoryBlock mem;
  out.write = f.t.WritePage(ctx.get(), stream ? stream : &mem, infos.data(), fns.data(),
                            contexts.data(), uint32_t(n), nullptr);
  if (!stream) out.bytes.assign(mem.Data(), mem.Data() + mem.Size());
  return out;
}

// A page whose read fails is still added, so indexes keep matching the file's pages. If several
// fail, the last failing status is the one reported.
ReadBack ReadOurs(const std::vector<uint8_t>& bytes) {
  ReadBack out;
  rstest::ReadResult r;
  rstest::ReadAll(kJbig2, bytes, &r);
  out.open = r.openStatus;
  for (size_t i = 0; i < r.pages.size(); ++i) {
    rstest::TestPage* tp = r.pages[i];
    if (i < r.readStatus.size() && StatusFailed(r.readStatus[i])) out.read = r.readStatus[i];
    if (i < r.infoStatus.size() && StatusFailed(r.infoStatus[i])) out.read = r.infoStatus[i];
    Page p = Blank(uint32_t(tp->info.header.biWidth), uint32_t(tp->info.header.biHeight));
    // Without a frame buffer the page stays white at the size its header gives.
    if (tp->info.frameBuffer)
      for (uint32_t y = 0; y < p.height; ++y) {
        const uint8_t* row = tp->fb.Row(y);
        for (size_t b = 0; b < p.RowBytes(); ++b) p.bits[y * p.RowBytes() + b] = uint8_t(~row[b]);
        // Inverting the row also inverted its padding, which is cleared here. For a width of 10
        // the mask is 0xFF << 6, cut to 0xC0, keeping the two real pixels of the last byte.
        if (p.width % 8)
          p.bits[y * p.RowBytes() + p.RowBytes() - 1] &= uint8_t(0xFF << (8 - p.width % 8));
      }
    out.pages.push_back(std::move(p));
    out.dpix.push_back(GetIntProperty(&tp->props, PROP_DPIX, 0));
    out.dpiy.push_back(GetIntProperty(&tp->props, PROP_DPIY, 0));
  }
  return out;
}

// Reads one binary PBM starting at *at and moves *at past it only on success, so repeated calls
// walk through images laid end to end.
bool ParsePbm(const std::vector<uint8_t>& bytes, size_t* at, Page* out) {
  size_t i = *at;
  auto skipSpace = [&] {
    while (i < bytes.size()) {
      if (bytes[i] == '#') {
        while (i < bytes.size() && bytes[i] != '\n') ++i;
      } else if (std::isspace(bytes[i])) {
        ++i;
      } else {
        break;
      }
    }
  };
  auto number = [&](uint32_t* v) {
    skipSpace();
    if (i >= bytes.size() || !std::isdigit(bytes[i])) return false;
    uint64_t n = 0;
    while (i < bytes.size() && std::isdigit(bytes[i]) && n < 0xFFFFFFFFu)
      n = n * 10 + (bytes[i++] - '0');
    *v = uint32_t(n);
    return true;
  };
  if (i + 2 > bytes.size() || bytes[i] != 'P' || bytes[i + 1] != '4') return false;
  i += 2;
  uint32_t w, h;
  if (!number(&w) || !number(&h) || i >= bytes.size()) return false;
  // Exactly one byte is skipped, not a run of white space, because the first pixel bytes may
  // themselves have white-space values.
  ++i;  // one white-space byte
  *out = Blank(w, h);
  const size_t n = out->RowBytes() * h;
  // The index is at most the size here, so the subtraction cannot wrap.
  if (bytes.size() - i < n) return false;
  std::memcpy(out->bits.data(), bytes.data() + i, n);
  if (w % 8)
    for (uint32_t y = 0; y < h; ++y)
      out->bits[y * out->RowBytes() + out->RowBytes() - 1] &= uint8_t(0xFF << (8 - w % 8));
  *at = i + n;
  return true;
}

// On success, why holds whatever the tool printed, so a caller can also object to warnings.
// Parsing stops at the first image that is incomplete, which shows up as too few pages.
bool ReadJbig2dec(const std::vector<uint8_t>& bytes, std::vector<Page>* pages, std::string* why) {
  static int counter = 0;
  const std::string base = rstest::TempDir() + "/dec" + std::to_string(counter++);
  if (!rstest::WriteFile(base + ".jb2", bytes)) return false;
  std::string log;
  if (rstest::Run("jbig2dec -q -t pbm -o " + base + ".pbm " + base + ".jb2 2>&1", &log) != 0) {
    *why = "jbig2dec failed: " + log;
    return false;
  }
  // Every page, one PBM after the other.
  std::vector<uint8_t> pbm = rstest::ReadFile(base + ".pbm");
  std::remove((base + ".jb2").c_str());
  std::remove((base + ".pbm").c_str());
  size_t at = 0;
  pages->clear();
  Page p;
  while (at < pbm.size() && ParsePbm(pbm, &at, &p)) pages->push_back(p);
  if (!log.empty()) *why = log;
  return true;
}

// Returns an empty string for equal pages, otherwise the first difference in row order.
std::string Difference(const Page& want, const Page& got) {
  if (want.width != got.width || want.height != got.height)
    return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + ", wanted " +
           std::to_string(want.width) + "x" + std::to_string(want.height);
  // Whole rows are compared first for speed. Rows that differ only in their padding bits fail that
  // comparison, but the pixel loop then finds nothing, so they count as equal.
  for (uint32_t y = 0; y < want.height; ++y)
    if (std::memcmp(want.bits.data() + y * want.RowBytes(), got.bits.data() + y * got.RowBytes(),
                    want.RowBytes()) != 0)
      for (uint32_t x = 0; x < want.width; ++x)
        if (want.At(x, y) != got.At(x, y))
          return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                 (got.At(x, y) ? "black" : "white");
  return "";
}

Page Noise(uint32_t w, uint32_t h, uint32_t seed, uint32_t perMille) {
  Page p = Blank(w, h);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if (rng() % 1000 < perMille) p.Set(x, y);
  return p;
}

// The glyph shapes depend on glyphSet alone and the layout on seed, so pages with the same set but
// different seeds repeat the same bitmaps, giving symbol coding something to share between pages.
Page Document(uint32_t w, uint32_t h, uint32_t seed, uint32_t glyphSet, double speckle) {
  Page p = Blank(w, h);
  // The glyphs: blobs grown from a seed pixel, 4 to 18 pixels a side.
  std::mt19937 shapes(glyphSet);
  struct Glyph {
    uint32_t w, h;
    std::vector<uint8_t> px;
  };
  std::vector<Glyph> glyphs(60);
  for (Glyph& g : glyphs) {
    g.w = 4 + shapes() % 15;
    g.h = 6 + shapes() % 13;
    g.px.assign(g.w * g.h, 0);
    for (uint32_t y = 0; y < g.h; ++y)
      for (uint32_t x = 0; x < g.w; ++x) {
        // Border pixels are black one time in three and inner ones four times in five, giving
        // dense shapes with ragged outlines.
        const bool edge = x == 0 || y == 0 || x + 1 == g.w || y + 1 == g.h;
        g.px[y * g.w + x] = edge ? (shapes() % 3 == 0) : (shapes() % 5 != 0);
      }
    // A black centre pixel ensures that no glyph is empty.
    g.px[(g.h / 2) * g.w + g.w / 2] = 1;
  }
  std::mt19937 rng(seed);
  const uint32_t lineHeight = 28;
  for (uint32_t base = 30; base + lineHeight < h; base += lineHeight) {
    uint32_t x = 20 + rng() % 10;
    while (x + 30 < w) {
      const uint32_t letters = 1 + rng() % 8;
      // Glyphs are at most 18 wide, so x + 20 < w keeps every pixel inside the row.
      for (uint32_t k = 0; k < letters && x + 20 < w; ++k) {
        const Glyph& g = glyphs[rng() % glyphs.size()];
        for (uint32_t gy = 0; gy < g.h; ++gy)
          for (uint32_t gx = 0; gx < g.w; ++gx)
            if (g.px[gy * g.w + gx]) p.Set(x + gx, base - g.h + gy);
        // Two white columns keep neighbouring letters from joining into one shape.
        x += g.w + 2;
      }
      x += 8 + rng() % 6;
    }
  }
  // A frame and specks of dirt.
  for (uint32_t x = 5; x + 5 < w; ++x) p.Set(x, 5), p.Set(x, h - 6);
  // Both sides must be at least 6 pixels, since w - 6 and h - 6 are unsigned.
  for (uint32_t y = 5; y + 5 < h; ++y) p.Set(5, y), p.Set(w - 6, y);
  const uint32_t specks = uint32_t(double(w) * h * speckle);
  for (uint32_t i = 0; i < specks; ++i) {
    const uint32_t x = rng() % w, y = rng() % h;
    p.Set(x, y);
    if (rng() % 2 && x + 1 < w) p.Set(x + 1, y);
  }
  return p;
}

// Floyd-Steinberg error diffusion over a smooth synthetic picture, scanned left to right.
Page DitheredPhoto(uint32_t w, uint32_t h) {
  Page p = Blank(w, h);
  std::vector<double> err(size_t(w + 2) * 2, 0.0);
  for (uint32_t y = 0; y < h; ++y) {
    // Two error rows swap roles on each line. Each has a spare cell at both ends, so next[-1] and
    // cur[w] are valid and the edges need no special case.
    double* cur = err.data() + (y % 2) * (w + 2) + 1;
    double* next = err.data() + ((y + 1) % 2) * (w + 2) + 1;
    for (uint32_t x = 0; x < w + 2; ++x) next[int(x) - 1] = 0;
    for (uint32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      const double v = 0.5 + 0.35 * std::sin(fx * 7 + fy * 3) * std::cos(fy * 5 - fx * 2) +
                       0.15 * std::sin((fx - 0.5) * (fy - 0.3) * 40);
      const double want = v + cur[x];
      const bool black = want < 0.5;
      if (black) p.Set(x, y);
      // The error is what the chosen colour fails to show. A value of 0.4 turns black and leaves
      // 0.4, of which 0.175 goes to the right neighbour.
      const double e = want - (black ? 0.0 : 1.0);
      cur[x + 1] += e * 7 / 16;
      next[int(x) - 1] += e * 3 / 16;
      next[x] += e * 5 / 16;
      next[x + 1] += e * 1 / 16;
    }
  }
  return p;
}

Page Halftone(uint32_t w, uint32_t h) {
  Page p = Blank(w, h);
  const uint32_t cell = 8;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double level = double(x) / w * 0.8 + double(y) / h * 0.2;  // 0 white .. 1 black
      const double cx = double(x % cell) - cell / 2.0 + 0.5,
                   cy = double(y % cell) - cell / 2.0 + 0.5;
      // Pixel centres lie 0.5 to 3.5 from the cell's centre on each axis, so r runs from 0.125 to
      // 0.875: levels up to 0.125 stay white, and those above 0.875 fill the cell.
      const double r = std::sqrt(cx * cx + cy * cy) / (cell * 0.7071);
      if (r < level) p.Set(x, y);
    }
  return p;
}

Page LineArt(uint32_t w, uint32_t h) {
  Page p = Blank(w, h);
  for (int k = 0; k < 12; ++k) {
    const double cx = w * (0.2 + 0.06 * k), cy = h * (0.3 + 0.04 * k), r = 20.0 + 15 * k;
    // The largest radius is 185, so 4000 steps are about 0.29 pixels apart and leave no gaps in
    // the circle.
    for (int a = 0; a < 4000; ++a) {
      const double t = a * 2 * M_PI / 4000;
      const int x = int(cx + r * std::cos(t)), y = int(cy + r * std::sin(t));
      // The signs are tested before the casts, as a negative coordinate would become a huge
      // unsigned one.
      if (x >= 0 && y >= 0 && uint32_t(x) < w && uint32_t(y) < h) p.Set(uint32_t(x), uint32_t(y));
    }
  }
  for (uint32_t i = 0; i < w && i < h; ++i) {
    p.Set(i, i);
    p.Set(w - 1 - i, i);
    if (i + 1 < w) p.Set(i + 1, i);
  }
  for (uint32_t x = 0; x < w; x += 40)
    for (uint32_t y = 0; y < h; ++y) p.Set(x, y);
  return p;
}

// Edges are judged on the input while flips go to the copy, so one flip cannot create further
// edges. The page's border does not itself count as an edge.
Page EdgeNoise(const Page& p, uint32_t seed, uint32_t perMille) {
  Page out = p;
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const bool v = p.At(x, y);
      const bool edge = (x > 0 && p.At(x - 1, y) != v) ||
                        (x + 1 < p.width && p.At(x + 1, y) != v) ||
                        (y > 0 && p.At(x, y - 1) != v) || (y + 1 < p.height && p.At(x, y + 1) != v);
      if (edge && rng() % 1000 < perMille)
        out.bits[size_t(y) * out.RowBytes() + x / 8] ^= uint8_t(0x80 >> (x % 8));
    }
  return out;
}

// Walks the segments assuming each one's data directly follows its header, as in the sequential
// organisation. Anything that does not fit in the remaining bytes ends the walk.
std::vector<uint16_t> TextRegionFlags(const std::vector<uint8_t>& b) {
  std::vector<uint16_t> out;
  if (b.size() < 9) return out;
  // The header is an 8-byte signature, a flags byte and a 4-byte page count, which is absent when
  // flag bit 1 says the count is unknown.
  size_t at = (b[8] & 2) ? 9 : 13;
  auto be32 = [&](size_t i) { return byteorder::Be32(b.data() + i); };
  while (at + 6 <= b.size()) {
    const uint32_t number = be32(at);
    const uint8_t type = b[at + 4] & 63;
    const bool longPage = (b[at + 4] & 0x40) != 0;
    const uint32_t refs = b[at + 5] >> 5;  // fewer than 7 in our files
    // Reference width depends on the segment's own number. Segment 3 with two references and a
    // short page field takes 6 + 2 + 1 = 9 bytes before its length.
    at += 6 + refs * (number <= 256 ? 1 : number <= 65536 ? 2 : 4) + (longPage ? 4 : 1);
    if (at + 4 > b.size()) break;
    const uint32_t length = be32(at);
    at += 4;
    if (length > b.size() - at) break;
    // Type 6 is an immediate text region. Its flags follow the 17-byte region information: four
    // 32-bit values and one byte.
    if (type == 6 && length >= 19) out.push_back(byteorder::Be16(b.data() + at + 17));
    if (type == 51) break;
    at += length;
  }
  return out;
}

// Returns a page of width 0 if convert is absent, fails or writes something unexpected, so callers
// must check the width.
Page RenderText(uint32_t dpi, uint32_t w, uint32_t h, const std::string& font, bool antialias,
                uint32_t seed, Look look) {
  if (!rstest::HaveTool("convert")) return Page();
  std::mt19937 rng(seed);
  std::string text;
  const uint32_t lines = 30;
  for (uint32_t l = 0; l < lines; ++l) {
    const uint32_t n = 8 + rng() % 4;
    for (uint32_t k = 0; k < n; ++k) text += (k ? " " : "") + Words()[rng() % Words().size()];
    text += "\\n";
  }
  const double point = 11.0;
  const uint32_t margin = dpi * 3 / 4;
  const uint32_t spacing = dpi * 9 / 100;  // extra pixels between lines
  static int counter = 0;
  // Rendered grey (ImageMagick's own reduction to one bit is slow on large
  // pages) and cut at half grey here. Glyphs at fractional positions: the
  // page rendered 2.7 times larger, then scaled down.
  const std::string out = rstest::TempDir() + "/text" + std::to_string(counter++) + ".pgm";
  // A scale in tenths keeps the arithmetic in integers: at 27, a width of 1700 is rendered at 4590
  // and resized back.
  const uint32_t k = look == Look::kFractional ? 27 : 10;
  auto scaled = [&](uint32_t v) { return std::to_string(v * k / 10); };
  const std::string cmd =
      "convert -size " + scaled(w) + "x" + scaled(h) + " xc:white " +
      (antialias ? "" : "+antialias ") + "-density " + scaled(dpi) + " -font " + font +
      " -pointsize " + std::to_string(point) + " -interline-spacing " + scaled(spacing) +
      " -annotate +" + scaled(margin) + "+" + scaled(margin) + " '" + text + "' " +
      (k != 10 ? "-filter Triangle -resize " + std::to_string(w) + "x" + std::to_string(h) + "! "
               : "") +
      "-depth 8 pgm:" + out + " 2>/dev/null";
  if (rstest::Run(cmd) != 0) return Page();
  std::vector<uint8_t> bytes = rstest::ReadFile(out);
  std::remove(out.c_str());
  const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  // Requiring the exact header and length fixes where the pixels start and rejects any other size
  // or depth.
  if (bytes.size() != head.size() + size_t(w) * h ||
      std::memcmp(bytes.data(), head.data(), head.size()) != 0)
    return Page();
  Page p = Blank(w, h);
  const uint8_t* grey = bytes.data() + head.size();
  std::mt19937 noise(seed);
  std::normal_distribution<double> shade(0.0, 40.0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double v = grey[size_t(y) * w + x];
      // Noise on grey pixels only: white paper stays white.
      const double n = look == Look::kNoisy && v < 250 ? shade(noise) : 0.0;
      if (v + n < 128) p.Set(x, y);
    }
  return p;
}

}  // namespace jbig2test
