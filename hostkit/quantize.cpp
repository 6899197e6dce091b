#include "rsformats/hostkit/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace rskit {
namespace {

struct WeightedColor {
  uint32_t key;     // 0x00RRGGBB
  uint32_t weight;  // pixels of this colour
  int c[3];         // red, green, blue
};

// A box of the median cut: a range of the colour array.
struct Box {
  size_t begin, end;
  double error;  // weighted squared error around the box mean
  int axis;      // channel of largest spread
};

void Describe(std::vector<WeightedColor>& colors, Box* box) {
  double sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0}, w = 0;
  for (size_t i = box->begin; i < box->end; ++i) {
    const WeightedColor& c = colors[i];
    for (int k = 0; k < 3; ++k) {
      sum[k] += double(c.c[k]) * c.weight;
      sq[k] += double(c.c[k]) * c.c[k] * c.weight;
    }
    w += c.weight;
  }
  box->error = 0;
  double best = -1;
  box->axis = 0;
  for (int k = 0; k < 3; ++k) {
    double var = w > 0 ? sq[k] - sum[k] * sum[k] / w : 0;
    box->error += var;
    if (var > best) {
      best = var;
      box->axis = k;
    }
  }
  if (box->end - box->begin < 2) box->error = 0;
}

// Splits box at the weighted median of its widest channel; false when it
// cannot be split.
bool Split(std::vector<WeightedColor>& colors, const Box& box, Box* lo, Box* hi) {
  if (box.end - box.begin < 2) return false;
  int axis = box.axis;
  std::sort(colors.begin() + box.begin, colors.begin() + box.end,
            [axis](const WeightedColor& a, const WeightedColor& b) {
              return a.c[axis] < b.c[axis] || (a.c[axis] == b.c[axis] && a.key < b.key);
            });
  uint64_t total = 0;
  for (size_t i = box.begin; i < box.end; ++i) total += colors[i].weight;
  uint64_t acc = 0;
  size_t cut = box.begin + 1;
  for (size_t i = box.begin; i < box.end - 1; ++i) {
    acc += colors[i].weight;
    cut = i + 1;
    if (acc * 2 >= total) break;
  }
  *lo = {box.begin, cut, 0, 0};
  *hi = {cut, box.end, 0, 0};
  Describe(colors, lo);
  Describe(colors, hi);
  return true;
}

// Nearest-colour search over a palette sorted by green: candidates are
// visited outward from the probe's green value and the search stops once the
// green distance alone exceeds the best distance. Ties go to the lowest
// palette index, as with a plain scan.
class NearestSearch {
 public:
  NearestSearch(const int* colours, size_t count) : count_(count) {
    order_.resize(count);
    for (size_t i = 0; i < count; ++i) order_[i] = uint32_t(i);
    std::sort(order_.begin(), order_.end(), [colours](uint32_t a, uint32_t b) {
      return colours[a * 3 + 1] < colours[b * 3 + 1] ||
             (colours[a * 3 + 1] == colours[b * 3 + 1] && a < b);
    });
    sorted_.resize(count * 3);
    for (size_t i = 0; i < count; ++i)
      for (int k = 0; k < 3; ++k) sorted_[i * 3 + k] = colours[order_[i] * 3 + k];
  }
  // c: red, green, blue. Returns the index in the original order.
  uint32_t Find(const int* c, int64_t* distance = nullptr) const {
    size_t lo = 0, hi = count_;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (sorted_[mid * 3 + 1] < c[1])
        lo = mid + 1;
      else
        hi = mid;
    }
    int64_t best = INT64_MAX;
    uint32_t bestIndex = 0;
    auto visit = [&](size_t i) {
      const int* p = &sorted_[i * 3];
      int64_t d0 = c[0] - p[0], d1 = c[1] - p[1], d2 = c[2] - p[2];
      int64_t d = d0 * d0 + d1 * d1 + d2 * d2;
      if (d < best || (d == best && order_[i] < bestIndex)) {
        best = d;
        bestIndex = order_[i];
      }
    };
    size_t up = lo, down = lo;
    for (;;) {
      bool more = false;
      if (up < count_) {
        int64_t dg = sorted_[up * 3 + 1] - c[1];
        if (dg * dg <= best) {
          visit(up++);
          more = true;
        } else {
          up = count_;
        }
      }
      if (down > 0) {
        int64_t dg = c[1] - sorted_[(down - 1) * 3 + 1];
        if (dg * dg <= best) {
          visit(--down);
          more = true;
        } else {
          down = 0;
        }
      }
      if (!more) break;
    }
    if (distance) *distance = best;
    return bestIndex;
  }

 private:
  size_t count_;
  std::vector<uint32_t> order_;
  std::vector<int> sorted_;
};

}  // namespace

uint32_t NearestEntry(const PaletteEntry* palette, uint32_t count, int b, int g, int r) {
  uint32_t best = 0;
  int bestDist = std::numeric_limits<int>::max();
  for (uint32_t i = 0; i < count; ++i) {
    int db = b - palette[i].blue, dg = g - palette[i].green, dr = r - palette[i].red;
    int d = db * db + dg * dg + dr * dr;
    if (d < bestDist) {
      bestDist = d;
      best = i;
      if (d == 0) break;
    }
  }
  return best;
}

namespace {
// Slot of a key in a table of mask + 1 slots: a multiplicative hash, its
// high bits folded into the low ones that the mask keeps.
size_t HashSlot(uint32_t key, size_t mask) {
  uint32_t h = key * 2654435761u;
  return size_t(h ^ (h >> 16)) & mask;
}
}  // namespace

ColourCounter::ColourCounter() : slots_(1024, ColourCount{0, 0}) {}

void ColourCounter::AddSlow(uint32_t key) { Add(key, 1); }

void ColourCounter::Add(uint32_t key, uint32_t count) {
  if (count == 0) return;
  if ((used_ + 1) * 2 > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  size_t i = HashSlot(key, mask);
  while (slots_[i].count != 0 && slots_[i].key != key) i = (i + 1) & mask;
  if (slots_[i].count == 0) {
    slots_[i].key = key;
    ++used_;
  }
  slots_[i].count += count;
  lastKey_ = key;
  lastSlot_ = i;
}

void ColourCounter::Grow() {
  std::vector<ColourCount> old(slots_.size() * 2, ColourCount{0, 0});
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const ColourCount& c : old) {
    if (c.count == 0) continue;
    size_t i = HashSlot(c.key, mask);
    while (slots_[i].count != 0) i = (i + 1) & mask;
    slots_[i] = c;
  }
  lastSlot_ = ~size_t(0);
}

std::vector<ColourCount> ColourCounter::Sorted() const {
  std::vector<ColourCount> out;
  out.reserve(used_);
  for (const ColourCount& c : slots_)
    if (c.count != 0) out.push_back(c);
  std::sort(out.begin(), out.end(),
            [](const ColourCount& a, const ColourCount& b) { return a.key < b.key; });
  return out;
}

size_t PaletteSampleStep(size_t pixelCount) {
  // Distinct colours with their pixel counts. Very large images are sampled
  // on a regular grid; the mapping later sees every pixel.
  const size_t kMaxSamples = size_t(1) << 22;
  return pixelCount > kMaxSamples ? (pixelCount + kMaxSamples - 1) / kMaxSamples : 1;
}

std::vector<PaletteEntry> ChoosePalette(const uint8_t* bgra, size_t pixelCount,
                                        uint32_t maxColors) {
  const size_t step = PaletteSampleStep(pixelCount);
  ColourCounter counter;
  for (size_t i = 0; i < pixelCount; i += step) {
    const uint8_t* p = bgra + i * 4;
    counter.Add((uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]);
  }
  return ChoosePaletteFromCounts(counter.Sorted(), maxColors);
}

std::vector<PaletteEntry> ChoosePaletteFromCounts(std::vector<ColourCount> counted,
                                                  uint32_t maxColors) {
  maxColors = std::clamp<uint32_t>(maxColors, 1, 256);
  std::vector<WeightedColor> colors;
  colors.reserve(counted.size());
  for (const ColourCount& c : counted) {
    uint32_t k = c.key;
    colors.push_back({k, c.count, {int(k >> 16), int((k >> 8) & 0xFF), int(k & 0xFF)}});
  }
  std::vector<ColourCount>().swap(counted);

  std::vector<PaletteEntry> palette;
  if (colors.size() <= maxColors) {
    for (const WeightedColor& c : colors)
      palette.push_back({uint8_t(c.c[2]), uint8_t(c.c[1]), uint8_t(c.c[0]), 0});
    if (palette.empty()) palette.push_back({0, 0, 0, 0});
    return palette;
  }

  // Photographs have tens of thousands of distinct colours. Colours that
  // share a cell of 4x4x4 values are merged into one weighted entry at their
  // mean: the palette search then works on far fewer entries at the cost of
  // at most a couple of values of precision.
  if (colors.size() > 32768) {
    std::vector<double> acc(size_t(1) << 18, 0.0);
    std::vector<double> sum(size_t(3) << 18, 0.0);
    for (const WeightedColor& c : colors) {
      size_t cell = (size_t(c.c[0] >> 2) << 12) | (size_t(c.c[1] >> 2) << 6) | size_t(c.c[2] >> 2);
      acc[cell] += c.weight;
      for (int k = 0; k < 3; ++k) sum[cell * 3 + k] += double(c.c[k]) * c.weight;
    }
    std::vector<WeightedColor> merged;
    for (size_t cell = 0; cell < acc.size(); ++cell) {
      if (acc[cell] == 0) continue;
      WeightedColor m;
      for (int k = 0; k < 3; ++k) m.c[k] = int(std::lround(sum[cell * 3 + k] / acc[cell]));
      m.key = (uint32_t(m.c[0]) << 16) | (uint32_t(m.c[1]) << 8) | uint32_t(m.c[2]);
      m.weight = uint32_t(std::min(acc[cell], 4294967295.0));
      merged.push_back(m);
    }
    colors.swap(merged);
  }

  // Median cut: split the box with the largest squared error until there are
  // maxColors boxes.
  std::vector<Box> boxes;
  Box all = {0, colors.size(), 0, 0};
  Describe(colors, &all);
  boxes.push_back(all);
  while (boxes.size() < maxColors) {
    size_t worst = 0;
    for (size_t i = 1; i < boxes.size(); ++i)
      if (boxes[i].error > boxes[worst].error) worst = i;
    if (boxes[worst].error <= 0) break;
    Box lo, hi;
    if (!Split(colors, boxes[worst], &lo, &hi)) break;
    boxes[worst] = lo;
    boxes.push_back(hi);
  }
  std::vector<double> centre(boxes.size() * 3);
  for (size_t b = 0; b < boxes.size(); ++b) {
    double sum[3] = {0, 0, 0}, w = 0;
    for (size_t i = boxes[b].begin; i < boxes[b].end; ++i) {
      for (int k = 0; k < 3; ++k) sum[k] += double(colors[i].c[k]) * colors[i].weight;
      w += colors[i].weight;
    }
    for (int k = 0; k < 3; ++k) centre[b * 3 + k] = w > 0 ? sum[k] / w : 0;
  }

  // k-means (Lloyd's iterations) over the weighted colours, starting from the
  // box means, with centres rounded to whole values for the search; stops
  // when the error no longer improves noticeably.
  const size_t n = boxes.size();
  std::vector<double> acc(n * 4);
  std::vector<int> rounded(n * 3);
  double lastError = std::numeric_limits<double>::max();
  for (int iter = 0; iter < 12; ++iter) {
    for (size_t i = 0; i < n * 3; ++i) rounded[i] = int(std::lround(centre[i]));
    NearestSearch search(rounded.data(), n);
    std::fill(acc.begin(), acc.end(), 0.0);
    double error = 0;
    for (const WeightedColor& c : colors) {
      int64_t d = 0;
      uint32_t best = search.Find(c.c, &d);
      error += double(d) * c.weight;
      for (int k = 0; k < 3; ++k) acc[best * 4 + k] += double(c.c[k]) * c.weight;
      acc[best * 4 + 3] += c.weight;
    }
    for (size_t b = 0; b < n; ++b)
      if (acc[b * 4 + 3] > 0)
        for (int k = 0; k < 3; ++k) centre[b * 3 + k] = acc[b * 4 + k] / acc[b * 4 + 3];
    if (error >= lastError * 0.998) break;
    lastError = error;
  }
  for (size_t b = 0; b < n; ++b) {
    auto q = [&](int k) { return uint8_t(std::clamp(std::lround(centre[b * 3 + k]), 0L, 255L)); };
    palette.push_back({q(2), q(1), q(0), 0});
  }
  return palette;
}

struct RowMapper::State {
  State(const PaletteEntry* pal, uint32_t n, uint32_t w, bool d)
      : palette(pal, pal + n), count(n), width(w), dither(d), search(Entries(pal, n).data(), n) {
    if (dither) {
      cur.assign((size_t(width) + 2) * 3, 0);
      next.assign((size_t(width) + 2) * 3, 0);
    }
  }
  static std::vector<int> Entries(const PaletteEntry* pal, uint32_t n) {
    std::vector<int> e(size_t(n) * 3);
    for (uint32_t i = 0; i < n; ++i) {
      e[i * 3] = pal[i].red;
      e[i * 3 + 1] = pal[i].green;
      e[i * 3 + 2] = pal[i].blue;
    }
    return e;
  }
  uint8_t Nearest(int b, int g, int r) {
    uint32_t key = (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
    uint32_t slot = (key * 2654435761u) >> (32 - kCacheBits);
    if (cacheKey[slot] == key) return cacheIndex[slot];
    int c[3] = {r, g, b};
    uint8_t idx = uint8_t(search.Find(c));
    cacheKey[slot] = key;
    cacheIndex[slot] = idx;
    return idx;
  }

  std::vector<PaletteEntry> palette;
  uint32_t count, width;
  bool dither;
  NearestSearch search;
  // Small direct-mapped cache of exact colour lookups.
  static constexpr uint32_t kCacheBits = 16;
  std::vector<uint32_t> cacheKey = std::vector<uint32_t>(size_t(1) << kCacheBits, 0xFFFFFFFFu);
  std::vector<uint8_t> cacheIndex = std::vector<uint8_t>(size_t(1) << kCacheBits, 0);
  // Errors of the row being mapped and of the next one, in sixteenths.
  std::vector<int> cur, next;
};

RowMapper::RowMapper(const PaletteEntry* palette, uint32_t count, uint32_t width, bool dither)
    : s_(count ? new State(palette, count, width, dither) : nullptr), width_(width) {}

RowMapper::~RowMapper() { delete s_; }

void RowMapper::MapRow(const uint8_t* bgra, uint8_t* indices) {
  if (!s_) {
    std::memset(indices, 0, width_);
    return;
  }
  State& st = *s_;
  const uint32_t width = st.width;
  if (!st.dither) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = bgra + size_t(x) * 4;
      indices[x] = st.Nearest(p[0], p[1], p[2]);
    }
    return;
  }
  // Floyd-Steinberg: the error of each pixel goes 7/16 to the right, 3/16
  // below left, 5/16 below, 1/16 below right. Errors are kept in sixteenths.
  std::vector<int>& cur = st.cur;
  std::vector<int>& next = st.next;
  std::fill(next.begin(), next.end(), 0);
  for (uint32_t x = 0; x < width; ++x) {
    const uint8_t* p = bgra + size_t(x) * 4;
    const int* e = &cur[(x + 1) * 3];
    int v[3];
    if ((e[0] | e[1] | e[2]) == 0) {
      // No error reaches this pixel: it is mapped as it is, and a colour of
      // the palette passes none on (what the arithmetic below gives too).
      v[0] = p[0], v[1] = p[1], v[2] = p[2];
    } else {
      for (int k = 0; k < 3; ++k)
        v[k] = std::clamp(p[k] + (e[k] >= 0 ? (e[k] + 8) / 16 : -((-e[k] + 8) / 16)), 0, 255);
    }
    uint8_t idx = st.Nearest(v[0], v[1], v[2]);
    indices[x] = idx;
    const PaletteEntry& c = st.palette[idx];
    int err[3] = {v[0] - c.blue, v[1] - c.green, v[2] - c.red};
    if ((err[0] | err[1] | err[2]) == 0) continue;
    for (int k = 0; k < 3; ++k) {
      cur[(x + 2) * 3 + k] += err[k] * 7;
      next[x * 3 + k] += err[k] * 3;
      next[(x + 1) * 3 + k] += err[k] * 5;
      next[(x + 2) * 3 + k] += err[k];
    }
  }
  std::swap(cur, next);
}

void MapToPalette(const uint8_t* bgra, uint32_t width, uint32_t height, const PaletteEntry* palette,
                  uint32_t count, bool dither, uint8_t* indices) {
  if (count == 0) {
    std::memset(indices, 0, size_t(width) * height);
    return;
  }
  RowMapper mapper(palette, count, width, dither);
  for (uint32_t y = 0; y < height; ++y)
    mapper.MapRow(bgra + size_t(y) * width * 4, indices + size_t(y) * width);
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n == 0) return 99.0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99.0;
  double mse = sum / double(n);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace rskit
