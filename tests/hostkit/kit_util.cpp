/*
 * Makes test pictures, carries them to and from netpbm bytes and kit images, compares them, and
 * prepares shell commands for outside tools. A Picture is the common form, four bytes a pixel in
 * the order red, green, blue, alpha, with no padding between rows. A test usually makes one, hands
 * it on as netpbm or as an image, turns the result back into a Picture and asks Difference, where
 * an empty text means equal. The only state kept between calls is the shared kit and its load
 * error.
 */
#include "kit_util.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "plugin.h"

namespace kittest {

const rskit::Kit* TheKit(std::string* why) {
  // The error is declared first because the kit's initializer fills it. Both are static, so the
  // load runs once, and a failure is remembered too: later calls return null with the same text
  // and do not try again.
  static rskit::Error error;
  static const rskit::Kit* kit = [] {
    auto* k = new rskit::Kit;  // kept to the end: pages refer to its formats
    return k->Load("", &error) ? k : nullptr;
  }();
  if (!kit && why) *why = error.Text();
  return kit;
}

// Each pixel depends only on kind, size and position, so a test can make the same picture again as
// its expected value. Both sides must be at least 2, since the ramps divide by w - 1 and h - 1.
Picture MakePicture(Kind kind, uint32_t w, uint32_t h) {
  Picture p;
  p.width = w;
  p.height = h;
  p.rgba.resize(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* o = &p.rgba[(size_t(y) * w + x) * 4];
      const uint8_t r = uint8_t(x * 255 / (w - 1)), g = uint8_t(y * 255 / (h - 1)),
                    b = uint8_t(128 + 120 * std::sin(x / 4.0) * std::cos(y / 3.0));
      switch (kind) {
        case Kind::kColourAlpha:
        case Kind::kColour:
          o[0] = r, o[1] = g, o[2] = b;
          // Colour pictures are opaque throughout. With alpha and w = 100, columns 0 to 19 are
          // opaque, 80 to 99 fully transparent, and those between take mixed values, such as 20 *
          // 13 % 256 = 4 at the top of column 20.
          o[3] = kind == Kind::kColour || x < w / 5 ? 255
                 : x >= w * 4 / 5                   ? 0
                                                    : uint8_t((x * 13 + y * 29) % 256);
          break;
        case Kind::kGrey:
          o[0] = o[1] = o[2] = uint8_t((x * 3 + y * 5 + (x * y) % 17) % 256);
          o[3] = 255;
          break;
        case Kind::kBilevel: {
          // The coordinates are made signed first, because left of and above the centre the
          // differences are negative.
          const int dx = int(x) - int(w / 2), dy = int(y) - int(h / 2);
          const bool black = ((dx * dx + dy * dy) / 40) % 2 == 0 || (x + 3 * y) % 11 == 0;
          o[0] = o[1] = o[2] = black ? 0 : 255;
          o[3] = 255;
          break;
        }
        case Kind::kFewColours:
          // Each channel takes one of six levels, 0 to 255 in steps of 51. That is at most 6 * 6 *
          // 6 = 216 colours, so the picture fits a palette of 256 entries without loss.
          o[0] = uint8_t((x / 13 % 6) * 51), o[1] = uint8_t((y / 9 % 6) * 51);
          o[2] = uint8_t((x + y) % 6 * 51), o[3] = 255;
          break;
      }
    }
  return p;
}

// The kind should be the one the picture was made with, since it decides what is kept: grey writes
// only the red byte, bilevel one bit, and the colour kinds without alpha drop the fourth byte.
Bytes ToNetpbm(const Picture& p, Kind kind) {
  const std::string size = std::to_string(p.width) + " " + std::to_string(p.height);
  std::string head;
  if (kind == Kind::kColourAlpha)
    head = "P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
           "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  else if (kind == Kind::kGrey)
    head = "P5\n" + size + "\n255\n";
  else if (kind == Kind::kBilevel)
    head = "P4\n" + size + "\n";
  else
    head = "P6\n" + size + "\n255\n";
  Bytes out(head.begin(), head.end());
  const size_t rowBytes = (p.width + 7) / 8;
  for (uint32_t y = 0; y < p.height; ++y) {
    const size_t rowStart = out.size();
    // The row is filled with zeros first because the pixels are then set bit by bit. In PBM a set
    // bit is black, so the unused bits at the end of the row stay 0.
    if (kind == Kind::kBilevel) out.resize(rowStart + rowBytes, 0);
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint8_t* s = &p.rgba[(size_t(y) * p.width + x) * 4];
      if (kind == Kind::kColourAlpha)
        out.insert(out.end(), s, s + 4);
      else if (kind == Kind::kGrey)
        out.push_back(s[0]);
      else if (kind == Kind::kBilevel)
        out[rowStart + x / 8] |= uint8_t(s[0] < 128 ? 0x80 >> (x % 8) : 0);
      else
        out.insert(out.end(), s, s + 3);
    }
  }
  return out;
}

namespace {

// Reads netpbm header tokens, skipping white space and comments.
struct Tokens {
  const Bytes& d;
  // Word leaves this on the character that ended the token and does not skip it, which the reading
  // of the samples relies on.
  size_t at;
  bool Word(std::string* w) {
    w->clear();
    while (at < d.size()) {
      if (d[at] == '#') {
        while (at < d.size() && d[at] != '\n') ++at;
      } else if (std::isspace(d[at])) {
        ++at;
      } else {
        break;
      }
    }
    while (at < d.size() && !std::isspace(d[at]) && d[at] != '#') *w += char(d[at++]);
    return !w->empty();
  }
  bool Number(uint32_t* v) {
    std::string w;
    // Nine digits at most, so the value fits 32 bits and stoul cannot throw on overflow or on a
    // sign.
    if (!Word(&w) || w.size() > 9 || w.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *v = uint32_t(std::stoul(w));
    return true;
  }
};

}  // namespace

// Reads images that follow one another until the data ends. On failure it returns false with a
// reason in why, which must not be null, and out may already hold the images before the bad one.
bool FromNetpbm(const Bytes& data, std::vector<Picture>* out, std::string* why) {
  out->clear();
  Tokens t{data, 0};
  std::string magic;
  while (t.Word(&magic)) {
    uint32_t w = 0, h = 0, depth = 1, maxval = 1;
    if (magic == "P7") {
      for (std::string key; t.Word(&key) && key != "ENDHDR";) {
        std::string value;
        // The tuple type is read past and ignored; the depth alone decides below whether there is
        // colour or alpha.
        if (key == "TUPLTYPE") {
          t.Word(&value);
          continue;
        }
        uint32_t* slot = key == "WIDTH"    ? &w
                         : key == "HEIGHT" ? &h
                         : key == "DEPTH"  ? &depth
                         : key == "MAXVAL" ? &maxval
                                           : nullptr;
        if (!slot || !t.Number(slot)) return *why = "bad PAM header key " + key, false;
      }
    } else if (magic == "P4" || magic == "P5" || magic == "P6") {
      if (!t.Number(&w) || !t.Number(&h) || (magic != "P4" && !t.Number(&maxval)))
        return *why = "bad " + magic + " header", false;
      depth = magic == "P6" ? 3 : 1;
    } else {
      return *why = "not a raw netpbm image: " + magic, false;
    }
    // Exactly one byte is skipped, because the first sample may itself have the value of a space
    // or a line feed.
    ++t.at;  // the single white space before the samples
    // The depth limit keeps the samples within s[4], and the maxval limit means that each sample
    // is one byte.
    if (w == 0 || h == 0 || w > 100000 || h > 100000 || depth < 1 || depth > 4 || maxval < 1 ||
        maxval > 255)
      return *why = "unexpected size, depth or maxval in " + magic, false;
    const size_t rowBytes = magic == "P4" ? (w + 7) / 8 : size_t(w) * depth;
    if (data.size() - t.at < rowBytes * h) return *why = "samples cut short", false;
    Picture p;
    p.width = w;
    p.height = h;
    p.rgba.resize(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
      const uint8_t* row = &data[t.at + y * rowBytes];
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* o = &p.rgba[(size_t(y) * w + x) * 4];
        if (magic == "P4") {
          o[0] = o[1] = o[2] = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
          o[3] = 255;
          continue;
        }
        uint8_t s[4];
        // Samples are scaled to 0..255 with rounding: 7 of maxval 15 gives (1785 + 7) / 15 = 119.
        // With maxval 255 they stay as they are.
        for (uint32_t c = 0; c < depth; ++c)
          s[c] = uint8_t((row[size_t(x) * depth + c] * 255u + maxval / 2) / maxval);
        // Depths 1 to 4 are grey, grey with alpha, RGB and RGBA, so alpha is the last sample when
        // there is one.
        const bool colour = depth >= 3, alpha = depth == 2 || depth == 4;
        o[0] = s[0];
        o[1] = colour ? s[1] : s[0];
        o[2] = colour ? s[2] : s[0];
        o[3] = alpha ? s[depth - 1] : 255;
      }
    }
    t.at += rowBytes * h;
    out->push_back(std::move(p));
  }
  if (out->empty()) return *why = "no image", false;
  return true;
}

// The image must have been decoded as RGBA, as four bytes a pixel are copied unchanged. Going row
// by row leaves out any padding.
Picture FromImage(const rskit::Image& image) {
  Picture p;
  p.width = image.width;
  p.height = image.height;
  for (uint32_t y = 0; y < image.height; ++y)
    p.rgba.insert(p.rgba.end(), image.Row(y), image.Row(y) + size_t(image.width) * 4);
  return p;
}

rskit::Image ToImage(const Picture& p) {
  rskit::Image image;
  image.width = p.width;
  image.height = p.height;
  image.stride = size_t(p.width) * 4;
  image.format = rskit::PixelFormat::kRgba8;
  image.pixels = p.rgba;
  return image;
}

std::string Difference(const Picture& want, const Picture& got) {
  std::ostringstream s;
  // Sizes are compared first, so the loop below can use one index for both pictures.
  if (want.width != got.width || want.height != got.height || want.rgba.size() != got.rgba.size()) {
    s << "size " << got.width << "x" << got.height << ", want " << want.width << "x" << want.height;
    return s.str();
  }
  size_t differ = 0;
  for (size_t i = 0; i < want.rgba.size(); i += 4) {
    if (std::equal(&want.rgba[i], &want.rgba[i] + 4, &got.rgba[i])) continue;
    if (differ++ == 0) {
      // The byte offset is turned back into a position: with a width of 20, offset 172 is pixel
      // 43, which is (3,2).
      const size_t px = i / 4;
      s << "pixel (" << px % want.width << "," << px / want.width << ") is";
      for (int c = 0; c < 4; ++c) s << " " << int(got.rgba[i + c]);
      s << ", want";
      for (int c = 0; c < 4; ++c) s << " " << int(want.rgba[i + c]);
    }
  }
  if (differ) s << "; " << differ << " pixels differ";
  return s.str();
}

Picture OverWhite(const Picture& p) {
  Picture out = p;
  for (size_t i = 0; i < out.rgba.size(); i += 4) {
    for (int c = 0; c < 3; ++c) out.rgba[i + c] = OnWhite(p.rgba[i + c], p.rgba[i + 3]);
    out.rgba[i + 3] = 255;
  }
  return out;
}

double ColourPsnr(const Picture& a, const Picture& b) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.rgba.size() && i < b.rgba.size(); ++i) {
    // Every fourth byte is alpha and does not count.
    if (i % 4 == 3) continue;
    const double d = double(a.rgba[i]) - double(b.rgba[i]);
    sum += d * d;
    ++n;
  }
  // Equal pictures would divide by zero, so they get a fixed high value. For comparison, an error
  // of 1 in every sample gives about 48.1 dB.
  if (n == 0 || sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

Bytes Alpha(const Picture& p) {
  Bytes out;
  for (size_t i = 3; i < p.rgba.size(); i += 4) out.push_back(p.rgba[i]);
  return out;
}

std::string Q(const std::string& s) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Substitute(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& values) {
  // Every {key} is replaced, and the two extra characters are its braces. The search starts from
  // the beginning each time, so a value must not contain its own {key}, or the loop would not end.
  for (const auto& [key, value] : values)
    for (size_t at; (at = text.find("{" + key + "}")) != std::string::npos;)
      text.replace(at, key.size() + 2, value);
  return text;
}

// Takes names separated by white space and returns the first one not installed, or an empty text
// when none is missing.
std::string MissingTool(const std::string& tools) {
  std::istringstream s(tools);
  for (std::string tool; s >> tool;)
    if (!rstest::HaveTool(tool)) return tool;
  return "";
}

}  // namespace kittest
