#include "rsformats/hostkit/raster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "rsformats/hostkit/quantize.h"

namespace rskit {

uint32_t LayoutBits(uint32_t layout) {
  static const uint32_t kBits[] = {0, 1, 8, 8, 16, 24, 32};
  return layout < 7 ? kBits[layout] : 0;
}

const char* LayoutName(uint32_t layout) {
  static const char* const kNames[] = {"LAYOUT_?",     "LAYOUT_MONO1",       "LAYOUT_INDEXED8",
                                       "LAYOUT_GRAY8", "LAYOUT_GRAYALPHA16", "LAYOUT_BGR24",
                                       "LAYOUT_BGRA32"};
  return layout < 7 ? kNames[layout] : kNames[0];
}

bool LayoutHasAlpha(uint32_t layout) {
  return layout == LAYOUT_GRAYALPHA16 || layout == LAYOUT_BGRA32;
}
bool LayoutIsGray(uint32_t layout) {
  return layout == LAYOUT_GRAY8 || layout == LAYOUT_GRAYALPHA16;
}

PixelStore& PixelStore::operator=(PixelStore&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void PixelStore::Allocate(size_t n) {
  void* p = std::calloc(n ? n : 1, 1);
  if (!p) throw std::bad_alloc();
  std::free(data_);
  data_ = static_cast<uint8_t*>(p);
  size_ = n;
}

void PixelStore::CopyFrom(const PixelStore& o) {
  if (o.size_ == 0) {
    Clear();
    return;
  }
  void* p = std::malloc(o.size_);
  if (!p) throw std::bad_alloc();
  std::memcpy(p, o.data_, o.size_);
  std::free(data_);
  data_ = static_cast<uint8_t*>(p);
  size_ = o.size_;
}

bool Raster::Create(uint32_t layoutCode, uint32_t w, uint32_t h) {
  uint32_t bpp = LayoutBits(layoutCode);
  if (!bpp || !w || !h) return false;
  uint64_t rowBits = uint64_t(w) * bpp;
  uint64_t rowBytes = ((rowBits + 31) / 32) * 4;
  if (rowBytes > (uint64_t(1) << 40) / h) return false;
  layout = layoutCode;
  width = w;
  height = h;
  stride = size_t(rowBytes);
  bits.Allocate(stride * h);
  return true;
}

void GammaTable(double gamma, uint8_t table[256]) {
  bool usable = std::isfinite(gamma) && gamma > 0;
  for (int i = 0; i < 256; ++i) {
    if (!usable) {
      table[i] = uint8_t(i);
      continue;
    }
    double v = 255.0 * std::pow(i / 255.0, 1.0 / gamma);
    table[i] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
  }
}

void FlipRows(Raster& r) {
  std::vector<uint8_t> tmp(r.stride);
  for (uint32_t top = 0, bottom = r.height ? r.height - 1 : 0; top < bottom; ++top, --bottom) {
    std::memcpy(tmp.data(), r.Row(top), r.stride);
    std::memcpy(r.Row(top), r.Row(bottom), r.stride);
    std::memcpy(r.Row(bottom), tmp.data(), r.stride);
  }
}

void MirrorRows(Raster& r) {
  uint32_t bpp = LayoutBits(r.layout);
  for (uint32_t y = 0; y < r.height; ++y) {
    uint8_t* row = r.Row(y);
    if (bpp == 1) {
      auto get = [row](uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; };
      auto put = [row](uint32_t x, int v) {
        uint8_t m = uint8_t(0x80 >> (x & 7));
        row[x >> 3] = v ? (row[x >> 3] | m) : (row[x >> 3] & ~m);
      };
      for (uint32_t a = 0, b = r.width - 1; a < b; ++a, --b) {
        int va = get(a), vb = get(b);
        put(a, vb);
        put(b, va);
      }
      continue;
    }
    uint32_t n = bpp / 8;
    for (uint32_t a = 0, b = r.width - 1; a < b; ++a, --b)
      for (uint32_t k = 0; k < n; ++k) std::swap(row[a * n + k], row[b * n + k]);
  }
}

void SwapRedBlue(Raster& r) {
  if (r.layout == LAYOUT_BGR24 || r.layout == LAYOUT_BGRA32) {
    uint32_t n = LayoutBits(r.layout) / 8;
    for (uint32_t y = 0; y < r.height; ++y) {
      uint8_t* row = r.Row(y);
      for (uint32_t x = 0; x < r.width; ++x) std::swap(row[x * n], row[x * n + 2]);
    }
  } else if (r.layout == LAYOUT_INDEXED8 || r.layout == LAYOUT_MONO1) {
    for (auto& p : r.palette) std::swap(p.blue, p.red);
  }
}

void ApplyGamma(Raster& r, double gamma) {
  uint8_t t[256];
  GammaTable(gamma, t);
  switch (r.layout) {
    case LAYOUT_MONO1:
    case LAYOUT_INDEXED8:
      for (auto& p : r.palette) {
        p.blue = t[p.blue];
        p.green = t[p.green];
        p.red = t[p.red];
      }
      break;
    case LAYOUT_GRAY8:
    case LAYOUT_GRAYALPHA16:
    case LAYOUT_BGR24:
    case LAYOUT_BGRA32: {
      uint32_t n = LayoutBits(r.layout) / 8;
      uint32_t colourBytes = r.layout == LAYOUT_GRAYALPHA16 ? 1 : r.layout == LAYOUT_BGRA32 ? 3 : n;
      for (uint32_t y = 0; y < r.height; ++y) {
        uint8_t* row = r.Row(y);
        for (uint32_t x = 0; x < r.width; ++x)
          for (uint32_t k = 0; k < colourBytes; ++k) row[x * n + k] = t[row[x * n + k]];
      }
      break;
    }
  }
}

void ApplyReadOps(Raster& r, const ImageOpList& ops, bool applyGamma,
                  std::vector<std::string>* applied, bool transform) {
  Raster untouched;
  Raster& target = transform ? r : untouched;
  for (uint64_t i = 0; i < ops.count; ++i) {
    const ImageOp& op = ops.items[i];
    switch (op.code) {
      case IMGOP_FLIP:
        FlipRows(target);
        if (applied) applied->push_back("flip");
        break;
      case IMGOP_MIRROR:
        MirrorRows(target);
        if (applied) applied->push_back("mirror");
        break;
      case IMGOP_ROTATE180:
        FlipRows(target);
        MirrorRows(target);
        if (applied) applied->push_back("rotate180");
        break;
      case IMGOP_SWAPRB:
        SwapRedBlue(target);
        if (applied) applied->push_back("swaprb");
        break;
      case IMGOP_GAMMA: {
        char text[64];
        if (!applyGamma) {
          std::snprintf(text, sizeof text, "gamma %.6g not applied", op.value.d);
        } else {
          ApplyGamma(target, op.value.d);
          std::snprintf(text, sizeof text, "gamma %.6g applied", op.value.d);
        }
        if (applied) applied->push_back(text);
        break;
      }
      default:
        // Palette and dither requests only concern writing.
        break;
    }
  }
}

void RowToBgra(const Raster& r, uint32_t y, uint8_t* o) {
  const uint8_t* row = r.Row(y);
  for (uint32_t x = 0; x < r.width; ++x, o += 4) {
    switch (r.layout) {
      case LAYOUT_MONO1:
      case LAYOUT_INDEXED8: {
        uint32_t idx = r.layout == LAYOUT_MONO1 ? (row[x >> 3] >> (7 - (x & 7))) & 1 : row[x];
        const PaletteEntry& p = r.palette[idx & 0xFF];
        o[0] = p.blue;
        o[1] = p.green;
        o[2] = p.red;
        o[3] = 255;
        break;
      }
      case LAYOUT_GRAY8:
        o[0] = o[1] = o[2] = row[x];
        o[3] = 255;
        break;
      case LAYOUT_GRAYALPHA16:
        o[0] = o[1] = o[2] = row[x * 2];
        o[3] = row[x * 2 + 1];
        break;
      case LAYOUT_BGR24:
        o[0] = row[x * 3];
        o[1] = row[x * 3 + 1];
        o[2] = row[x * 3 + 2];
        o[3] = 255;
        break;
      case LAYOUT_BGRA32:
        std::memcpy(o, row + x * 4, 4);
        break;
    }
  }
}

std::vector<uint8_t> ToBgra(const Raster& r) {
  std::vector<uint8_t> out(size_t(r.width) * r.height * 4);
  for (uint32_t y = 0; y < r.height; ++y) RowToBgra(r, y, out.data() + size_t(y) * r.width * 4);
  return out;
}

WriteRequest ReadWriteOps(const PageInfo& info, const ImageOpList& ops) {
  WriteRequest req;
  req.layout = info.layout;
  req.colors = info.header.biClrUsed;
  req.palette = info.palette;
  for (uint64_t i = 0; i < ops.count; ++i) {
    const ImageOp& op = ops.items[i];
    if (op.code == IMGOP_PALETTE) req.paletteMode = op.value.u ? 1 : 0;
    if (op.code == IMGOP_DITHER) req.dither = op.value.u != 0;
    if (op.code == IMGOP_SWAPRB) req.swapRedBlue = true;
  }
  return req;
}

bool ConvertForWrite(const Raster& src, const WriteRequest& req, Raster* out,
                     std::vector<std::string>* notes) {
  if (!out->Create(req.layout, src.width, src.height)) return false;
  const uint32_t w = src.width, h = src.height;
  std::vector<uint8_t> px = ToBgra(src);
  bool srcAlpha = LayoutHasAlpha(src.layout);
  bool dstAlpha = LayoutHasAlpha(req.layout);
  if (srcAlpha && !dstAlpha) {
    for (size_t i = 0; i < px.size(); i += 4) {
      for (int k = 0; k < 3; ++k) px[i + k] = OverWhite(px[i + k], px[i + 3]);
      px[i + 3] = 255;
    }
    if (notes) notes->push_back("alpha composited over white");
  }
  bool srcGray = LayoutIsGray(src.layout);
  auto note = [notes](const std::string& s) {
    if (notes) notes->push_back(s);
  };

  switch (req.layout) {
    case LAYOUT_BGRA32:
    case LAYOUT_BGR24: {
      uint32_t n = req.layout == LAYOUT_BGRA32 ? 4 : 3;
      for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = out->Row(y);
        const uint8_t* p = px.data() + size_t(y) * w * 4;
        for (uint32_t x = 0; x < w; ++x) std::memcpy(row + x * n, p + x * 4, n);
      }
      break;
    }
    case LAYOUT_GRAYALPHA16:
    case LAYOUT_GRAY8: {
      if (!srcGray) note("colour to grey (Rec. 601 luma)");
      for (size_t i = 0; i < px.size(); i += 4)
        px[i] = px[i + 1] = px[i + 2] = Luma(px[i + 2], px[i + 1], px[i]);
      // A grey page with fewer than 256 colours carries a grey ramp whose
      // indices the writer stores: map to the nearest ramp entry.
      bool ramp = req.layout == LAYOUT_GRAY8 && req.colors >= 1 && req.colors < 256;
      if (ramp) {
        std::vector<uint8_t> idx(size_t(w) * h);
        MapToPalette(px.data(), w, h, req.palette, req.colors, req.dither, idx.data());
        for (uint32_t y = 0; y < h; ++y) std::memcpy(out->Row(y), idx.data() + size_t(y) * w, w);
        std::memcpy(out->palette, req.palette, sizeof(PaletteEntry) * req.colors);
        out->colors = req.colors;
        note("mapped to a " + std::to_string(req.colors) + "-level grey ramp" +
             (req.dither ? " with dithering" : ""));
        break;
      }
      uint32_t n = req.layout == LAYOUT_GRAY8 ? 1 : 2;
      for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = out->Row(y);
        const uint8_t* p = px.data() + size_t(y) * w * 4;
        for (uint32_t x = 0; x < w; ++x) {
          row[x * n] = p[x * 4];
          if (n == 2) row[x * 2 + 1] = p[x * 4 + 3];
        }
      }
      for (uint32_t i = 0; i < 256; ++i) out->palette[i] = {uint8_t(i), uint8_t(i), uint8_t(i), 0};
      out->colors = 256;
      break;
    }
    case LAYOUT_MONO1:
    case LAYOUT_INDEXED8: {
      uint32_t maxColors = req.layout == LAYOUT_MONO1 ? 2 : 256;
      uint32_t n = req.colors >= 1 && req.colors <= maxColors ? req.colors : maxColors;
      PaletteEntry pal[256] = {};
      uint32_t used = n;
      if (req.paletteMode == 0) {
        std::memcpy(pal, req.palette, sizeof(PaletteEntry) * n);
        note("mapped to the writer's " + std::to_string(n) + "-colour palette");
      } else {
        std::vector<PaletteEntry> chosen = ChoosePalette(px.data(), px.size() / 4, n);
        used = uint32_t(chosen.size());
        std::copy(chosen.begin(), chosen.end(), pal);
        note("palette of " + std::to_string(used) + " colours chosen (median cut, k-means)");
      }
      if (req.dither) note("Floyd-Steinberg dithering");
      std::vector<uint8_t> idx(size_t(w) * h);
      MapToPalette(px.data(), w, h, pal, used, req.dither, idx.data());
      for (uint32_t y = 0; y < h; ++y) {
        uint8_t* row = out->Row(y);
        const uint8_t* s = idx.data() + size_t(y) * w;
        if (req.layout == LAYOUT_INDEXED8) {
          std::memcpy(row, s, w);
        } else {
          for (uint32_t x = 0; x < w; ++x)
            if (s[x]) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
      }
      std::memcpy(out->palette, pal, sizeof pal);
      out->colors = n;
      break;
    }
    default:
      return false;
  }
  if (req.swapRedBlue && (req.layout == LAYOUT_BGR24 || req.layout == LAYOUT_BGRA32)) {
    SwapRedBlue(*out);
    note("red and blue swapped");
  }
  return true;
}

}  // namespace rskit
