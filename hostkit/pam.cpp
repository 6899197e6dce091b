#include "rsformats/hostkit/pam.h"

#include <cstring>

namespace rskit {
namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Header lines: "KEY value", '#' comments, up to ENDHDR.
struct HeaderReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  // Next line without its end; false at the end of the data.
  bool Line(std::string* line) {
    if (pos >= size) return false;
    size_t start = pos;
    while (pos < size && data[pos] != '\n') ++pos;
    line->assign(reinterpret_cast<const char*>(data + start), pos - start);
    if (pos < size) ++pos;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }
};

bool ParseNumber(const std::string& s, uint64_t limit, uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > limit) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace

bool LooksLikePam(const uint8_t* data, size_t size) {
  return size >= 3 && data[0] == 'P' && data[1] == '7' && (data[2] == '\n' || data[2] == '\r');
}

bool ReadPam(const uint8_t* data, size_t size, uint64_t maxPixels, Raster* out, std::string* error,
             bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  if (!LooksLikePam(data, size)) {
    *error = "not a PAM file";
    return false;
  }
  HeaderReader hr{data, size, 3};
  uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  bool haveW = false, haveH = false, haveD = false, haveM = false, ended = false;
  std::string tuple, line;
  while (hr.Line(&line)) {
    size_t a = 0;
    while (a < line.size() && IsSpace(uint8_t(line[a]))) ++a;
    if (a == line.size() || line[a] == '#') continue;
    size_t b = a;
    while (b < line.size() && !IsSpace(uint8_t(line[b]))) ++b;
    std::string key = line.substr(a, b - a);
    while (b < line.size() && IsSpace(uint8_t(line[b]))) ++b;
    std::string value = line.substr(b);
    while (!value.empty() && IsSpace(uint8_t(value.back()))) value.pop_back();
    if (key == "ENDHDR") {
      ended = true;
      break;
    }
    bool ok = true;
    if (key == "WIDTH")
      ok = haveW = ParseNumber(value, 0x7FFFFFFF, &width);
    else if (key == "HEIGHT")
      ok = haveH = ParseNumber(value, 0x7FFFFFFF, &height);
    else if (key == "DEPTH")
      ok = haveD = ParseNumber(value, 4, &depth);
    else if (key == "MAXVAL")
      ok = haveM = ParseNumber(value, 65535, &maxval);
    else if (key == "TUPLTYPE")
      tuple += (tuple.empty() ? "" : " ") + value;
    else
      ok = false;
    if (!ok) {
      *error = "bad PAM header line \"" + line.substr(0, 40) + "\"";
      return false;
    }
  }
  if (!ended || !haveW || !haveH || !haveD || !haveM) {
    *error = "incomplete PAM header";
    return false;
  }
  if (!width || !height || !depth || !maxval) {
    *error = "PAM header with a zero width, height, depth or maxval";
    return false;
  }
  if (uint64_t(width) * height > maxPixels) {
    if (tooLarge) *tooLarge = true;
    *error = "page of " + std::to_string(uint64_t(width) * height) + " pixels";
    return false;
  }
  uint32_t sampleBytes = maxval > 255 ? 2 : 1;
  uint64_t need = uint64_t(width) * height * depth * sampleBytes;
  if (need > size - hr.pos) {
    *error = "PAM pixel data cut short";
    return false;
  }
  bool mono = depth == 1 && maxval == 1 && tuple == "BLACKANDWHITE";
  static const uint32_t kLayouts[] = {0, LAYOUT_GRAY8, LAYOUT_GRAYALPHA16, LAYOUT_BGR24,
                                      LAYOUT_BGRA32};
  if (!out->Create(mono ? LAYOUT_MONO1 : kLayouts[depth], width, height)) {
    *error = "PAM size does not fit";
    return false;
  }
  const uint8_t* p = data + hr.pos;
  auto sample = [&]() -> uint32_t {
    uint32_t v = sampleBytes == 2 ? (uint32_t(p[0]) << 8) | p[1] : p[0];
    p += sampleBytes;
    if (v > maxval) v = maxval;
    return (v * 255 + maxval / 2) / maxval;
  };
  if (mono) {
    out->palette[0] = {0, 0, 0, 0};
    out->palette[1] = {255, 255, 255, 0};
    out->colors = 2;
  }
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = out->Row(y);
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t s[4] = {0, 0, 0, 0};
      for (uint32_t k = 0; k < depth; ++k) s[k] = sample();
      switch (depth) {
        case 1:
          if (mono) {
            if (s[0]) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
          } else {
            row[x] = uint8_t(s[0]);
          }
          break;
        case 2:
          row[x * 2] = uint8_t(s[0]);
          row[x * 2 + 1] = uint8_t(s[1]);
          break;
        default:
          row[x * depth] = uint8_t(s[2]);
          row[x * depth + 1] = uint8_t(s[1]);
          row[x * depth + 2] = uint8_t(s[0]);
          if (depth == 4) row[x * 4 + 3] = uint8_t(s[3]);
          break;
      }
    }
  }
  return true;
}

std::vector<uint8_t> EncodePam(const Raster& r) {
  const PaletteEntry* pal = r.palette;
  bool grayPalette = r.layout == LAYOUT_MONO1 && pal[0].red == pal[0].green &&
                     pal[0].green == pal[0].blue && pal[1].red == pal[1].green &&
                     pal[1].green == pal[1].blue;
  bool blankPalette = r.layout == LAYOUT_MONO1 && std::memcmp(&pal[0], &pal[1], 4) == 0;
  uint32_t depth;
  const char* tuple;
  switch (r.layout) {
    case LAYOUT_GRAY8:
      depth = 1, tuple = "GRAYSCALE";
      break;
    case LAYOUT_GRAYALPHA16:
      depth = 2, tuple = "GRAYSCALE_ALPHA";
      break;
    case LAYOUT_BGRA32:
      depth = 4, tuple = "RGB_ALPHA";
      break;
    case LAYOUT_MONO1:
      if (grayPalette || blankPalette) {
        depth = 1, tuple = "GRAYSCALE";
        break;
      }
      [[fallthrough]];
    default:
      depth = 3, tuple = "RGB";
      break;
  }
  std::string head = "P7\nWIDTH " + std::to_string(r.width) + "\nHEIGHT " +
                     std::to_string(r.height) + "\nDEPTH " + std::to_string(depth) +
                     "\nMAXVAL 255\nTUPLTYPE " + tuple + "\nENDHDR\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  size_t base = out.size();
  out.resize(base + size_t(r.width) * r.height * depth);
  uint8_t* o = out.data() + base;
  for (uint32_t y = 0; y < r.height; ++y) {
    const uint8_t* row = r.Row(y);
    for (uint32_t x = 0; x < r.width; ++x) {
      switch (r.layout) {
        case LAYOUT_MONO1: {
          uint32_t bit = (row[x >> 3] >> (7 - (x & 7))) & 1;
          if (depth == 1) {
            *o++ = blankPalette ? uint8_t(bit ? 255 : 0) : pal[bit].red;
          } else {
            *o++ = pal[bit].red, *o++ = pal[bit].green, *o++ = pal[bit].blue;
          }
          break;
        }
        case LAYOUT_INDEXED8: {
          const PaletteEntry& e = pal[row[x]];
          *o++ = e.red, *o++ = e.green, *o++ = e.blue;
          break;
        }
        case LAYOUT_GRAY8:
          *o++ = row[x];
          break;
        case LAYOUT_GRAYALPHA16:
          *o++ = row[x * 2], *o++ = row[x * 2 + 1];
          break;
        case LAYOUT_BGR24:
          *o++ = row[x * 3 + 2], *o++ = row[x * 3 + 1], *o++ = row[x * 3];
          break;
        case LAYOUT_BGRA32:
          *o++ = row[x * 4 + 2], *o++ = row[x * 4 + 1], *o++ = row[x * 4], *o++ = row[x * 4 + 3];
          break;
      }
    }
  }
  return out;
}

}  // namespace rskit
