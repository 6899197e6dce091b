// Symbol coding of the JBIG2 encoder, lossless.
//
// AddPage splits a page into its connected components (8-connected black
// pixels) and keeps each distinct component bitmap once, in a class of
// exactly equal components, with the places where it occurs. At Encode:
// a class that occurs at least twice and is neither tiny nor huge becomes a
// symbol; symbols that occur on more than one page go into one global
// dictionary (a segment of no page), the others into their page's own
// dictionary. Each page gets a text region placing its symbols and a
// generic region for the components left over; a page for which that comes
// out larger than coding the whole page as one generic region is coded
// that way instead. Dictionaries code their symbols by height classes with
// the arithmetic integer coders and each bitmap with the generic coder.
//
// Near-equal components (glyphs at other fractional positions, ragged
// edges of a scan) are coded by refinement: a leftover component that
// nearly equals a symbol, or a leftover component of the same page met
// before it (which then becomes a symbol of the page), is placed in the
// text region as that symbol refined to its own exact pixels. Near-equal
// means a size within 2 pixels each way and few differing pixels for the
// best of nine alignments; candidates are found by size in a grid of cells
// and sifted by their pixel counts first. A page is coded with refinement
// only when that comes out smaller than without it.
#include <algorithm>
#include <cstring>
#include <new>

#include "codec_library/jbig2_codec.h"
#include "jbig2_segments.h"
#include "rsformats/hostlib40.h"

namespace jbig2enc {

namespace {

// A class of equal components.
struct Class {
  uint32_t w, h;
  uint64_t bits;  // offset of its rows in the store, (w + 7) / 8 bytes each
  uint32_t hash;
  uint32_t count;     // occurrences in all pages
  uint32_t pages;     // pages it occurs on
  uint32_t lastPage;  // the last page it occurs on, from 1
  uint32_t pixels;    // black pixels
  uint32_t id;        // symbol number in the page's text region, while coded
  uint32_t listedOn;  // the page (from 1) whose symbol list holds it, while coded
  uint32_t ref;       // a leftover component: the class it refines (kNoRef: none)
  int8_t refX, refY;  // where that class's top-left corner lies in this one's frame
  uint8_t kind;       // kResidue, kGlobal or kLocal
  uint8_t refined;    // a leftover component that others of its page refine
};
enum : uint8_t { kResidue = 0, kGlobal = 1, kLocal = 2 };
constexpr uint32_t kNoRef = UINT32_MAX;

struct Instance {
  uint32_t cls;
  uint32_t x, y;  // top-left corner on the page
};

struct PageRec {
  uint32_t width, height, xres, yres;
  uint64_t first, count;  // its instances
};

// A run of black pixels of one row, x0..x1 inclusive.
struct Run {
  uint32_t x0, x1, y;
  uint32_t parent;  // union-find over runs
};

// Components worth a symbol: not tiny (specks and dither dots code as
// cheaply in a generic region), not larger than text usually is.
constexpr uint32_t kMinSymbolPixels = 4;
constexpr uint32_t kMaxSymbolSide = 512;
// Pages with more runs than this are kept as one bitmap (a dithered
// picture would only give components that do not repeat).
constexpr uint64_t kMaxRuns = uint64_t(1) << 22;
// Components refined or refined from: not specks.
constexpr uint32_t kMinRefinePixels = 12;
// Near-equal candidates measured for one component at most, and classes
// looked at (most are passed over by their pixel counts): a page of many
// distinct components of one size costs a bounded time each.
constexpr uint32_t kMaxCandidates = 48;
constexpr uint32_t kMaxLookedAt = 1024;

// Differing pixels a component may have from the class it refines. Each
// costs a few bits, and so does the rest of its edge, a little: a ragged
// or shifted glyph differs along its edges, about a tenth of its pixels.
uint32_t MatchLimit(uint32_t pixels) { return std::max<uint32_t>(3, pixels / 8); }

// Classes by size: a cell for each width and height up to kMaxSymbolSide,
// each the head of a list through `next`.
constexpr uint32_t kGridSide = kMaxSymbolSide + 1;
struct Grid {
  Array<uint32_t> head;  // cell -> class + 1, 0 empty
  Array<uint32_t> next;  // class -> the next class + 1 of its cell
  Array<uint32_t> used;  // cells filled, to empty them again

  bool Init(size_t classes) {
    return head.Resize(size_t(kGridSide) * kGridSide) && next.Resize(classes);
  }
  bool Add(uint32_t cls, uint32_t w, uint32_t h) {
    const size_t cell = size_t(h) * kGridSide + w;
    if (!head[cell] && !used.Push(uint32_t(cell))) return false;
    next[cls] = head[cell];
    head[cell] = cls + 1;
    return true;
  }
  void Empty() {
    for (size_t i = 0; i < used.Size(); ++i) head[used[i]] = 0;
    used.Resize(0);
  }
};

// ORs w bits of a row (MSB first, bits past w zero) into 64-bit words,
// MSB first, starting at bit `at`.
void LoadRow(const uint8_t* row, uint32_t w, uint32_t at, uint64_t* words) {
  const size_t n = (size_t(w) + 7) / 8;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t v = row[i];
    if (!v) continue;
    const size_t p = at + 8 * i;
    const uint32_t off = uint32_t(p & 63);
    if (off <= 56) {
      words[p >> 6] |= v << (56 - off);
    } else {
      words[p >> 6] |= v >> (off - 56);
      words[(p >> 6) + 1] |= v << (120 - off);
    }
  }
}

// The pixels that differ between bitmap a and bitmap b placed with its
// top-left corner at (ox, oy) of a's frame, over both; counting stops once
// above limit. Sides at most kMaxSymbolSide, offsets at most 3 each way.
uint32_t XorCount(const uint8_t* a, uint32_t aw, uint32_t ah, const uint8_t* b, uint32_t bw,
                  uint32_t bh, int32_t ox, int32_t oy, uint32_t limit) {
  constexpr size_t kWords = (kMaxSymbolSide + 6 + 63) / 64 + 1;
  const int32_t x0 = std::min(0, ox), y0 = std::min(0, oy);
  const int32_t x1 = std::max(int32_t(aw), ox + int32_t(bw));
  const int32_t y1 = std::max(int32_t(ah), oy + int32_t(bh));
  const size_t words = (size_t(x1 - x0) + 63) / 64;
  const size_t ab = (size_t(aw) + 7) / 8, bb = (size_t(bw) + 7) / 8;
  uint32_t count = 0;
  for (int32_t y = y0; y < y1; ++y) {
    uint64_t ra[kWords] = {}, rb[kWords] = {};
    if (y >= 0 && y < int32_t(ah)) LoadRow(a + size_t(y) * ab, aw, uint32_t(-x0), ra);
    if (y >= oy && y < oy + int32_t(bh))
      LoadRow(b + size_t(y - oy) * bb, bw, uint32_t(ox - x0), rb);
    for (size_t i = 0; i < words; ++i) count += uint32_t(__builtin_popcountll(ra[i] ^ rb[i]));
    if (count > limit) return count;
  }
  return count;
}

uint32_t Find(Run* runs, uint32_t i) {
  while (runs[i].parent != i) {
    runs[i].parent = runs[runs[i].parent].parent;
    i = runs[i].parent;
  }
  return i;
}

uint32_t HashBits(const uint8_t* p, size_t n, uint32_t w, uint32_t h) {
  uint32_t x = 2166136261u ^ (w * 31 + h);
  for (size_t i = 0; i < n; ++i) x = (x ^ p[i]) * 16777619u;
  return x;
}

inline bool BitAt(const uint8_t* row, uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// ORs a w x h bitmap (rows of (w + 7) / 8 bytes) into a page at (x, y).
void Draw(uint8_t* page, size_t stride, const uint8_t* bits, uint32_t w, uint32_t h, uint32_t x,
          uint32_t y) {
  const size_t rb = (size_t(w) + 7) / 8;
  const uint32_t shift = x & 7;
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* s = bits + r * rb;
    uint8_t* d = page + size_t(y + r) * stride + (x >> 3);
    for (size_t i = 0; i < rb; ++i) {
      d[i] |= uint8_t(s[i] >> shift);
      if (shift && s[i] << (8 - shift) & 0xFF) d[i + 1] |= uint8_t(s[i] << (8 - shift));
    }
  }
}

}  // namespace

class SymbolCoder {
 public:
  explicit SymbolCoder(bool refine) : refine_(refine) {}
  int32_t AddPage(const uint8_t* data, uint32_t width, uint32_t height, size_t stride,
                  uint32_t xres, uint32_t yres);
  int32_t Emit(Segments* segs, bool endOfPage);
  uint32_t Pages() const { return uint32_t(pages_.Size()); }

 private:
  bool AddComponent(const uint8_t* bits, uint32_t w, uint32_t h, uint32_t x, uint32_t y,
                    uint32_t pixels);
  bool Grow();
  const uint8_t* Bits(const Class& c) const { return store_.Data() + c.bits; }
  bool CodeDictionary(Bytes* out, const uint32_t* classes, size_t n);
  bool CodeText(Bytes* out, const PageRec& page, const Array<Instance>& inst, uint32_t symbols,
                bool refine);
  bool CodeTextWith(Bytes* out, const Array<Instance>& inst, uint32_t symbols, uint32_t log,
                    uint32_t x0, uint32_t y0, bool refine, int templ);
  bool Refinable(const Class& c) const {
    return c.kind == kResidue && c.count == 1 && c.pixels >= kMinRefinePixels &&
           c.w <= kMaxSymbolSide && c.h <= kMaxSymbolSide;
  }
  void BestMatch(uint32_t cls, const Grid& grid, uint32_t* best, uint32_t* budget);
  bool MatchPage(const Array<uint32_t>& locals, const Array<Instance>& leftover, Grid* globals,
                 Grid* page);

  bool refine_;
  Bytes store_;
  Array<Class> classes_;
  Array<uint32_t> table_;  // class index + 1, 0 empty; a power of two long
  Array<Instance> instances_;
  Array<PageRec> pages_;
  Block contexts_;  // generic statistics
};

bool SymbolCoder::Grow() {
  const size_t size = table_.Size() ? table_.Size() * 2 : 4096;
  Array<uint32_t> next;
  if (!next.Resize(size)) return false;
  for (size_t i = 0; i < classes_.Size(); ++i) {
    size_t at = classes_[i].hash & (size - 1);
    while (next[at]) at = (at + 1) & (size - 1);
    next[at] = uint32_t(i + 1);
  }
  table_.Clear();
  if (!table_.Resize(size)) return false;
  std::memcpy(table_.Data(), next.Data(), size * sizeof(uint32_t));
  return true;
}

bool SymbolCoder::AddComponent(const uint8_t* bits, uint32_t w, uint32_t h, uint32_t x, uint32_t y,
                               uint32_t pixels) {
  const size_t n = (size_t(w) + 7) / 8 * h;
  const uint32_t hash = HashBits(bits, n, w, h);
  if ((classes_.Size() + 1) * 2 > table_.Size() && !Grow()) return false;
  const size_t mask = table_.Size() - 1;
  size_t at = hash & mask;
  uint32_t found = 0;
  while (uint32_t k = table_[at]) {
    const Class& c = classes_[k - 1];
    if (c.hash == hash && c.w == w && c.h == h && std::memcmp(Bits(c), bits, n) == 0) {
      found = k;
      break;
    }
    at = (at + 1) & mask;
  }
  const uint32_t page = uint32_t(pages_.Size());
  if (!found) {
    Class c{};
    c.w = w;
    c.h = h;
    c.bits = store_.Size();
    c.hash = hash;
    c.pixels = pixels;
    if (!store_.Append(bits, n) || !classes_.Push(c)) return false;
    found = uint32_t(classes_.Size());
    table_[at] = found;
  }
  Class& c = classes_[found - 1];
  ++c.count;
  if (c.lastPage != page) {
    ++c.pages;
    c.lastPage = page;
  }
  return instances_.Push(Instance{found - 1, x, y});
}

int32_t SymbolCoder::AddPage(const uint8_t* data, uint32_t width, uint32_t height, size_t stride,
                             uint32_t xres, uint32_t yres) {
  PageRec rec{width, height, xres, yres, instances_.Size(), 0};
  if (!pages_.Push(rec)) return DJbig2Codec::kNoMemory;
  const size_t rowBytes = (size_t(width) + 7) / 8;
  const uint8_t lastMask = uint8_t(0xFF << ((8 - (width & 7)) & 7));
  auto pixel = [&](uint32_t x, uint32_t y) { return BitAt(data + size_t(y) * stride, x); };

  // Runs, row by row, joined to the runs they touch in the row above.
  Array<Run> runs;
  uint64_t prevStart = 0, prevEnd = 0;
  bool tooMany = false;
  for (uint32_t y = 0; y < height && !tooMany; ++y) {
    const uint8_t* row = data + size_t(y) * stride;
    const uint64_t start = runs.Size();
    uint32_t x = 0;
    while (x < width) {
      const size_t byte = x >> 3;
      uint8_t b = row[byte];
      if (byte + 1 == rowBytes) b &= lastMask;
      if ((x & 7) == 0 && b == 0) {
        x += 8;
        continue;
      }
      if (!pixel(x, y)) {
        ++x;
        continue;
      }
      uint32_t e = x;
      while (e + 1 < width && pixel(e + 1, y)) ++e;
      const uint32_t self = uint32_t(runs.Size());
      if (!runs.Push(Run{x, e, y, self})) return DJbig2Codec::kNoMemory;
      x = e + 2;
    }
    if (runs.Size() > kMaxRuns) {
      tooMany = true;
      break;
    }
    // 8-connected: runs touch when they overlap or meet at a corner.
    uint64_t p = prevStart;
    for (uint64_t r = start; r < runs.Size(); ++r) {
      while (p < prevEnd && uint64_t(runs[p].x1) + 1 < runs[r].x0) ++p;
      for (uint64_t q = p; q < prevEnd && runs[q].x0 <= uint64_t(runs[r].x1) + 1; ++q) {
        const uint32_t a = Find(runs.Data(), uint32_t(r)), b = Find(runs.Data(), uint32_t(q));
        if (a != b) runs[std::max(a, b)].parent = std::min(a, b);
      }
    }
    prevStart = start;
    prevEnd = runs.Size();
  }

  if (tooMany) {
    // The whole page as one component.
    const size_t n = rowBytes * height;
    Block copy;
    if (!copy.Allocate(n)) return DJbig2Codec::kNoMemory;
    for (uint32_t y = 0; y < height; ++y) {
      std::memcpy(copy.get() + y * rowBytes, data + size_t(y) * stride, rowBytes);
      copy.get()[y * rowBytes + rowBytes - 1] &= lastMask;
    }
    if (!AddComponent(copy.get(), width, height, 0, 0, 0)) return DJbig2Codec::kNoMemory;
  } else if (runs.Size()) {
    // Group the runs by component (roots are the lowest run of each), in
    // order of the components' first runs.
    const size_t n = runs.Size();
    Array<uint32_t> comp, order, firstOf;
    if (!comp.Resize(n) || !order.Resize(n) || !firstOf.Resize(n + 1))
      return DJbig2Codec::kNoMemory;
    uint32_t comps = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t root = Find(runs.Data(), uint32_t(i));
      comp[i] = root == i ? comps++ : comp[root];
    }
    Array<uint32_t> counts;
    if (!counts.Resize(comps + 1)) return DJbig2Codec::kNoMemory;
    for (size_t i = 0; i < n; ++i) ++counts[comp[i] + 1];
    for (uint32_t c = 0; c < comps; ++c) counts[c + 1] += counts[c];
    for (uint32_t c = 0; c <= comps; ++c) firstOf[c] = counts[c];
    for (size_t i = 0; i < n; ++i) order[counts[comp[i]]++] = uint32_t(i);
    Block bitmap;
    size_t bitmapBytes = 0;
    for (uint32_t c = 0; c < comps; ++c) {
      uint32_t x0 = UINT32_MAX, x1 = 0, y0 = UINT32_MAX, y1 = 0, pixels = 0;
      for (uint32_t k = firstOf[c]; k < firstOf[c + 1]; ++k) {
        const Run& r = runs[order[k]];
        x0 = std::min(x0, r.x0);
        x1 = std::max(x1, r.x1);
        y0 = std::min(y0, r.y);
        y1 = std::max(y1, r.y);
        pixels += r.x1 - r.x0 + 1;
      }
      const uint32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
      const size_t rb = (size_t(w) + 7) / 8;
      const size_t bytes = rb * h;
      if (bytes > bitmapBytes) {
        if (!bitmap.Allocate(bytes)) return DJbig2Codec::kNoMemory;
        bitmapBytes = bytes;
      } else {
        std::memset(bitmap.get(), 0, bytes);
      }
      for (uint32_t k = firstOf[c]; k < firstOf[c + 1]; ++k) {
        const Run& r = runs[order[k]];
        uint8_t* row = bitmap.get() + (r.y - y0) * rb;
        for (uint32_t x = r.x0; x <= r.x1; ++x) row[(x - x0) >> 3] |= 0x80 >> ((x - x0) & 7);
      }
      if (!AddComponent(bitmap.get(), w, h, x0, y0, pixels)) return DJbig2Codec::kNoMemory;
    }
  }
  PageRec& back = pages_[pages_.Size() - 1];
  back.count = instances_.Size() - back.first;
  return 0;
}

// Looks through the grid's classes of about cls's size for the one cls
// differs from least, below *best pixels, and takes it as cls's reference:
// *best becomes the pixels that differ. Each class measured spends one of
// budget[0], each class looked at one of budget[1].
void SymbolCoder::BestMatch(uint32_t cls, const Grid& grid, uint32_t* best, uint32_t* budget) {
  Class& c = classes_[cls];
  const uint8_t* bits = Bits(c);
  // The centred alignment first: the others then stop early.
  static constexpr int8_t kShifts[9][2] = {{0, 0},   {-1, 0}, {1, 0},  {0, -1}, {0, 1},
                                           {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  const uint32_t hMax = std::min(c.h + 2, kMaxSymbolSide), wMax = std::min(c.w + 2, kMaxSymbolSide);
  for (uint32_t h = c.h > 3 ? c.h - 2 : 1; h <= hMax; ++h)
    for (uint32_t w = c.w > 3 ? c.w - 2 : 1; w <= wMax; ++w)
      for (uint32_t k = grid.head[size_t(h) * kGridSide + w]; k; k = grid.next[k - 1]) {
        if (budget[0] == 0 || budget[1] == 0) return;
        --budget[1];
        const Class& r = classes_[k - 1];
        const uint32_t apart = r.pixels > c.pixels ? r.pixels - c.pixels : c.pixels - r.pixels;
        if (apart >= *best) continue;
        --budget[0];
        // Centred as the text region centres a refined symbol: the
        // differences of the sizes halved, rounded down.
        const int32_t cx = (int32_t(c.w) - int32_t(r.w)) >> 1;
        const int32_t cy = (int32_t(c.h) - int32_t(r.h)) >> 1;
        for (const auto& d : kShifts) {
          const int32_t ox = cx + d[0], oy = cy + d[1];
          const uint32_t n = XorCount(bits, c.w, c.h, Bits(r), r.w, r.h, ox, oy, *best - 1);
          if (n < *best) {
            *best = n;
            c.ref = k - 1;
            c.refX = int8_t(ox);
            c.refY = int8_t(oy);
          }
        }
      }
}

// Finds the reference of each leftover component of a page that may be
// refined: the near-equal global symbol, symbol of the page, or leftover
// component of the page met before it that differs from it least. A
// leftover component that finds none may be the reference of later ones.
bool SymbolCoder::MatchPage(const Array<uint32_t>& locals, const Array<Instance>& leftover,
                            Grid* globals, Grid* page) {
  page->Empty();
  for (size_t i = 0; i < locals.Size(); ++i) {
    const Class& c = classes_[locals[i]];
    if (c.pixels >= kMinRefinePixels && !page->Add(locals[i], c.w, c.h)) return false;
  }
  for (size_t i = 0; i < leftover.Size(); ++i) {
    const uint32_t cls = leftover[i].cls;
    Class& c = classes_[cls];
    if (!Refinable(c)) continue;
    uint32_t best = MatchLimit(c.pixels) + 1, budget[2] = {kMaxCandidates, kMaxLookedAt};
    BestMatch(cls, *globals, &best, budget);
    BestMatch(cls, *page, &best, budget);
    if (c.ref == kNoRef) {
      if (!page->Add(cls, c.w, c.h)) return false;
    } else if (classes_[c.ref].kind == kResidue) {
      classes_[c.ref].refined = 1;
    }
  }
  return true;
}

bool SymbolCoder::CodeDictionary(Bytes* out, const uint32_t* list, size_t n) {
  out->Put16(0);  // arithmetic coding, template 0, no refinement
  static constexpr uint8_t kNominal[8] = {3, uint8_t(-1), uint8_t(-3), uint8_t(-1),
                                          2, uint8_t(-2), uint8_t(-2), uint8_t(-2)};
  out->Append(kNominal, sizeof(kNominal));
  out->Put32(uint32_t(n));  // exported
  out->Put32(uint32_t(n));  // new
  uint8_t* cx = contexts_.get();
  std::memset(cx, 0, kGenericContexts);
  IntCoder dh, dw, ex;
  MqEncoder mq(out);
  Block rows;
  uint32_t widest = 1;
  for (size_t i = 0; i < n; ++i) widest = std::max(widest, classes_[list[i]].w);
  if (!rows.Allocate(2 * GenericCoder::RowBytes(widest))) return false;
  // Height classes in increasing height, widths increasing within them.
  uint32_t height = 0;
  for (size_t i = 0; i < n;) {
    const Class& first = classes_[list[i]];
    dh.Encode(&mq, int32_t(first.h - height));
    height = first.h;
    uint32_t width = 0;
    for (; i < n && classes_[list[i]].h == height; ++i) {
      const Class& c = classes_[list[i]];
      dw.Encode(&mq, int32_t(c.w - width));
      width = c.w;
      CodeBitmap(&mq, cx, Bits(c), c.w, c.h, (size_t(c.w) + 7) / 8, rows.get());
    }
    dw.EncodeOob(&mq);
  }
  // Export flags as runs: none of no input symbols, then all new ones.
  ex.Encode(&mq, 0);
  ex.Encode(&mq, int32_t(n));
  mq.Flush();
  return !out->Failed();
}

// The text region's instances, placed by their bottom-left corners, in
// strips of 2^log rows: strip order, then left to right. With refine, each
// instance says whether it is refined, and a leftover component with a
// reference is its reference's symbol refined with template templ (0 or 1);
// a negative templ leaves the refined bitmaps out (a trial of the strip
// heights, whose choice hardly depends on them).
bool SymbolCoder::CodeTextWith(Bytes* out, const Array<Instance>& all, uint32_t symbols,
                               uint32_t log, uint32_t x0, uint32_t y0, bool refine, int templ) {
  IntCoder dt, fs, ds, it, ri, rdw, rdh, rdx, rdy;
  Block refContexts;
  if (refine && !refContexts.Allocate(kRefinementContexts)) return false;
  uint32_t codeLen = 0;
  while ((uint64_t(1) << codeLen) < symbols) ++codeLen;
  Block idContexts;
  Array<Instance> inst;
  if (!idContexts.Allocate(size_t(2) << codeLen) || !inst.Resize(all.Size())) return false;
  std::memcpy(inst.Data(), all.Data(), all.Size() * sizeof(Instance));
  auto strip = [&](const Instance& a) {
    return (uint64_t(a.y) + classes_[a.cls].h - 1 - y0) >> log;
  };
  std::sort(inst.Data(), inst.Data() + inst.Size(), [&](const Instance& a, const Instance& b) {
    const uint64_t sa = strip(a), sb = strip(b);
    return sa != sb ? sa < sb : a.x < b.x;
  });
  uint8_t* idcx = idContexts.get();
  MqEncoder mq(out);
  RefinementCoder refiner(&mq, refContexts.get(), templ > 0 ? 1 : 0);
  const uint32_t strips = 1u << log;
  dt.Encode(&mq, 0);  // the strips start at 0
  int64_t stripT = 0, firstS = 0;
  const size_t n = inst.Size();
  size_t i = 0;
  while (i < n) {
    const Class& c0 = classes_[inst[i].cls];
    const int64_t bottom = int64_t(inst[i].y) + c0.h - 1 - y0;
    const int64_t strip = bottom >> log << log;
    dt.Encode(&mq, int32_t((strip - stripT) >> log));
    stripT = strip;
    bool firstInStrip = true;
    int64_t curS = 0;
    for (; i < n; ++i) {
      const Class& c = classes_[inst[i].cls];
      const int64_t t = int64_t(inst[i].y) + c.h - 1 - y0;
      if ((t >> log << log) != strip) break;
      const int64_t s = int64_t(inst[i].x) - x0;
      if (firstInStrip) {
        fs.Encode(&mq, int32_t(s - firstS));
        firstS = s;
        firstInStrip = false;
      } else {
        ds.Encode(&mq, int32_t(s - curS));
      }
      if (strips > 1) it.Encode(&mq, int32_t(t - strip));
      const bool refined = refine && c.ref != kNoRef;
      const Class& sym = refined ? classes_[c.ref] : c;
      uint32_t prev = 1;
      for (int b = int(codeLen) - 1; b >= 0; --b) {
        const uint32_t d = (sym.id >> b) & 1u;
        mq.Encode(idcx + prev, d);
        prev = (prev << 1) | d;
      }
      if (refine) ri.Encode(&mq, refined ? 1 : 0);
      if (refined) {
        // The size differences, then the reference's place beyond the
        // centring on them.
        const int32_t dw = int32_t(c.w) - int32_t(sym.w), dh = int32_t(c.h) - int32_t(sym.h);
        rdw.Encode(&mq, dw);
        rdh.Encode(&mq, dh);
        rdx.Encode(&mq, c.refX - (dw >> 1));
        rdy.Encode(&mq, c.refY - (dh >> 1));
        if (templ >= 0 && !refiner.Code(Bits(c), c.w, c.h, Bits(sym), sym.w, sym.h, c.refX, c.refY))
          return false;
      }
      curS = s + c.w - 1;
    }
    ds.EncodeOob(&mq);
  }
  mq.Flush();
  return !out->Failed();
}

bool SymbolCoder::CodeText(Bytes* out, const PageRec& page, const Array<Instance>& inst,
                           uint32_t symbols, bool refine) {
  uint32_t x0 = page.width, y0 = page.height, x1 = 0, y1 = 0;
  for (size_t i = 0; i < inst.Size(); ++i) {
    const Class& c = classes_[inst[i].cls];
    x0 = std::min(x0, inst[i].x);
    y0 = std::min(y0, inst[i].y);
    x1 = std::max(x1, inst[i].x + c.w - 1);
    y1 = std::max(y1, inst[i].y + c.h - 1);
  }
  // The strip height that codes smallest.
  Bytes best, trial;
  uint32_t bestLog = 0;
  size_t bestSize = 0;
  for (uint32_t log = 0; log < 4; ++log) {
    trial.Truncate(0);
    if (!CodeTextWith(&trial, inst, symbols, log, x0, y0, refine, refine ? -1 : 0)) return false;
    if (log == 0 || trial.Size() < bestSize) {
      bestSize = trial.Size();
      bestLog = log;
      if (refine) continue;
      best.Truncate(0);
      if (!best.Append(trial.Data(), trial.Size())) return false;
    }
  }
  // Refined: the template that codes smaller, 13 pixels of context or 10.
  uint32_t bestTemplate = 0;
  for (int templ = 0; refine && templ < 2; ++templ) {
    trial.Truncate(0);
    if (!CodeTextWith(&trial, inst, symbols, bestLog, x0, y0, true, templ)) return false;
    if (templ == 0 || trial.Size() < best.Size()) {
      best.Truncate(0);
      if (!best.Append(trial.Data(), trial.Size())) return false;
      bestTemplate = uint32_t(templ);
    }
  }
  PutRegionInfo(out, x1 - x0 + 1, y1 - y0 + 1, x0, y0, kCombineOr);
  // Arithmetic coding, refinement as asked, the strips, bottom-left
  // corners, OR, white, no offset, the refinement template.
  out->Put16(bestLog << 2 | (refine ? 0x02 : 0) | bestTemplate << 15);
  if (refine && bestTemplate == 0) {
    // The nominal adaptive pixels of refinement template 0: (-1,-1) in the
    // bitmap coded and in the reference.
    static constexpr uint8_t kNominal[4] = {uint8_t(-1), uint8_t(-1), uint8_t(-1), uint8_t(-1)};
    out->Append(kNominal, sizeof(kNominal));
  }
  out->Put32(uint32_t(inst.Size()));
  out->Append(best.Data(), best.Size());
  return !out->Failed();
}

int32_t SymbolCoder::Emit(Segments* segs, bool /*endOfPage*/) {
  if (!contexts_.Allocate(kGenericContexts)) return DJbig2Codec::kNoMemory;
  const size_t nc = classes_.Size();
  // Symbols: classes that repeat, in order of height then width.
  Array<uint32_t> global;
  for (size_t i = 0; i < nc; ++i) {
    Class& c = classes_[i];
    c.kind = kResidue;
    c.ref = kNoRef;
    c.refined = 0;
    c.listedOn = 0;
    if (c.count < 2 || c.pixels < kMinSymbolPixels || c.w > kMaxSymbolSide || c.h > kMaxSymbolSide)
      continue;
    c.kind = c.pages > 1 ? kGlobal : kLocal;
    if (c.kind == kGlobal && !global.Push(uint32_t(i))) return DJbig2Codec::kNoMemory;
  }
  auto byShape = [this](uint32_t a, uint32_t b) {
    const Class& p = classes_[a];
    const Class& q = classes_[b];
    return p.h != q.h ? p.h < q.h : p.w != q.w ? p.w < q.w : a < b;
  };
  std::sort(global.Data(), global.Data() + global.Size(), byShape);
  for (size_t k = 0; k < global.Size(); ++k) classes_[global[k]].id = uint32_t(k);
  uint32_t globalSeg = 0;
  if (global.Size()) {
    globalSeg = segs->Begin(kSymbolDictionary, 0);
    if (!CodeDictionary(&segs->data, global.Data(), global.Size())) return DJbig2Codec::kNoMemory;
    segs->End();
  }
  // The symbols refinement may start from, by size.
  Grid globalGrid, pageGrid;
  if (refine_) {
    if (!globalGrid.Init(nc) || !pageGrid.Init(nc)) return DJbig2Codec::kNoMemory;
    for (size_t k = 0; k < global.Size(); ++k) {
      const Class& c = classes_[global[k]];
      if (c.pixels >= kMinRefinePixels && !globalGrid.Add(global[k], c.w, c.h))
        return DJbig2Codec::kNoMemory;
    }
  }

  // A way of coding a page with symbols: its own dictionary, the text
  // region, the generic region of what is left.
  struct Variant {
    Array<uint32_t> local;  // the page's own symbols
    Array<Instance> placed;
    bool usesGlobal = false;
    Bytes dict, text, residue;
    size_t Cost() const {
      // The segment headers of a dictionary and a text region cost about
      // 11 bytes each.
      return dict.Size() + text.Size() + residue.Size() + 22;
    }
  };
  auto codeVariant = [&](const PageRec& page, Variant* v, bool refine) {
    std::sort(v->local.Data(), v->local.Data() + v->local.Size(), byShape);
    const uint32_t base = v->usesGlobal ? uint32_t(global.Size()) : 0;
    for (size_t k = 0; k < v->local.Size(); ++k) classes_[v->local[k]].id = base + uint32_t(k);
    if (v->local.Size() && !CodeDictionary(&v->dict, v->local.Data(), v->local.Size()))
      return false;
    return CodeText(&v->text, page, v->placed, base + uint32_t(v->local.Size()), refine);
  };
  auto draw = [&](uint8_t* canvas, size_t stride, const Array<Instance>& list) {
    for (size_t k = 0; k < list.Size(); ++k) {
      const Class& c = classes_[list[k].cls];
      Draw(canvas, stride, Bits(c), c.w, c.h, list[k].x, list[k].y);
    }
  };

  Bytes whole;
  Block canvas;
  for (uint32_t pi = 0; pi < pages_.Size(); ++pi) {
    const PageRec page = pages_[pi];
    const size_t stride = (size_t(page.width) + 7) / 8;
    if (!canvas.Allocate(stride * page.height + 1)) return DJbig2Codec::kNoMemory;
    // Exact coding: the page's own symbols, the instances of symbols, and
    // what is left. With refinement, some of what is left is placed too.
    Variant exact, refined;
    Array<Instance> leftover, refinedOnly;
    for (uint64_t k = page.first; k < page.first + page.count; ++k) {
      const Instance& in = instances_[k];
      Class& c = classes_[in.cls];
      if (c.kind == kResidue) {
        if (!leftover.Push(in)) return DJbig2Codec::kNoMemory;
        continue;
      }
      if (!exact.placed.Push(in) || !refined.placed.Push(in)) return DJbig2Codec::kNoMemory;
      if (c.kind == kGlobal) exact.usesGlobal = refined.usesGlobal = true;
      if (c.kind == kLocal && c.listedOn != pi + 1) {
        c.listedOn = pi + 1;
        if (!exact.local.Push(in.cls) || !refined.local.Push(in.cls)) return DJbig2Codec::kNoMemory;
      }
    }
    if (refine_ && !MatchPage(exact.local, leftover, &globalGrid, &pageGrid))
      return DJbig2Codec::kNoMemory;
    for (size_t k = 0; k < leftover.Size(); ++k) {
      const Instance& in = leftover[k];
      const Class& c = classes_[in.cls];
      if (c.ref == kNoRef && !c.refined) {
        Draw(canvas.get(), stride, Bits(c), c.w, c.h, in.x, in.y);
        continue;
      }
      if (!refined.placed.Push(in) || !refinedOnly.Push(in)) return DJbig2Codec::kNoMemory;
      if (c.refined && !refined.local.Push(in.cls)) return DJbig2Codec::kNoMemory;
      if (c.ref != kNoRef && classes_[c.ref].kind == kGlobal) refined.usesGlobal = true;
    }
    const bool tryRefined = refinedOnly.Size() != 0;
    // The generic regions: what refinement leaves, what exact coding
    // leaves, the whole page.
    if (tryRefined) {
      if (!CodeGenericPage(&refined.residue, canvas.get(), page.width, page.height, stride,
                           contexts_.get()))
        return DJbig2Codec::kNoMemory;
      draw(canvas.get(), stride, refinedOnly);
    }
    if (!CodeGenericPage(&exact.residue, canvas.get(), page.width, page.height, stride,
                         contexts_.get()))
      return DJbig2Codec::kNoMemory;
    whole.Truncate(0);
    const bool tryExact = exact.placed.Size() != 0;
    if (tryExact) {
      draw(canvas.get(), stride, exact.placed);
      if (!CodeGenericPage(&whole, canvas.get(), page.width, page.height, stride, contexts_.get()))
        return DJbig2Codec::kNoMemory;
    }
    // The smallest of the page as one generic region, exact symbols and
    // refined ones.
    const Bytes& all = tryExact ? whole : exact.residue;
    const Variant* chosen = nullptr;
    size_t cost = all.Size();
    if (tryExact) {
      if (!codeVariant(page, &exact, false)) return DJbig2Codec::kNoMemory;
      if (exact.Cost() < cost) {
        chosen = &exact;
        cost = exact.Cost();
      }
    }
    if (tryRefined) {
      if (!codeVariant(page, &refined, true)) return DJbig2Codec::kNoMemory;
      if (refined.Cost() < cost) chosen = &refined;
    }
    const uint32_t number = pi + 1;
    PutPageInformation(segs, number, page.width, page.height, page.xres, page.yres);
    if (chosen) {
      uint32_t localSeg = 0;
      if (chosen->dict.Size()) {
        localSeg = segs->Begin(kSymbolDictionary, number);
        segs->data.Append(chosen->dict.Data(), chosen->dict.Size());
        segs->End();
      }
      segs->Begin(kImmediateTextRegion, number);
      if (chosen->usesGlobal) segs->Refer(globalSeg, true);
      if (chosen->dict.Size()) segs->Refer(localSeg, false);
      segs->data.Append(chosen->text.Data(), chosen->text.Size());
      segs->End();
    }
    // What is left beside the symbols, or the whole page.
    const Bytes& generic = chosen ? chosen->residue : all;
    if (generic.Size()) {
      segs->Begin(kImmediateGenericRegion, number);
      segs->data.Append(generic.Data(), generic.Size());
      segs->End();
    }
    PutEndOfPage(segs, number);
    if (segs->Failed()) return DJbig2Codec::kNoMemory;
  }
  return 0;
}

SymbolCoder* NewSymbolCoder(bool refine) {
  void* block = MKallocI(sizeof(SymbolCoder), MK_ZERO_FILL);
  return block ? new (block) SymbolCoder(refine) : nullptr;
}

void DeleteSymbolCoder(SymbolCoder* s) {
  if (!s) return;
  s->~SymbolCoder();
  MKfree(s);
}

int32_t SymbolAddPage(SymbolCoder* s, const uint8_t* data, uint32_t width, uint32_t height,
                      uint32_t stride, uint32_t xres, uint32_t yres) {
  return s->AddPage(data, width, height, stride, xres, yres);
}

int32_t SymbolEmit(SymbolCoder* s, Segments* segs, bool endOfPage) {
  return s->Emit(segs, endOfPage);
}

uint32_t SymbolPages(const SymbolCoder* s) { return s->Pages(); }

}  // namespace jbig2enc
