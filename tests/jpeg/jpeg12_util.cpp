/*
 * Prepares 12-bit JPEG test data and checks it through outside programs. A generated picture is
 * serialised as PNM, Cjpeg12 turns a PNM file into a JPEG, and Djpeg12 has RunDjpeg decode a JPEG
 * and PnmToSamples parse the result. Both programs run through the shell and exchange data by
 * files in the test's temporary directory. Samples stay in blue, green, red order in memory, so
 * the swap to PNM's red-first order happens only while writing or parsing PNM.
 */
#include "jpeg12_util.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>

#include "plugin.h"

namespace jpeg12test {

bool BuiltWith12Bit() { return RS_TEST_JPEG12 != 0; }
bool BuiltWith12BitArithmetic() { return RS_TEST_JPEG12_ARITH != 0; }

namespace {

// Looks at the owner's execute bit only. An empty path, such as an unset build definition, counts
// as no program.
bool Executable(const std::string& path) {
  struct stat st = {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

}  // namespace

// For the shell rstest::Run uses: a POSIX shell, or cmd.exe on Windows,
// which knows double quotes only.
#ifdef _WIN32
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }
#else
std::string Quoted(const std::string& s) { return "'" + s + "'"; }
#endif

bool HaveCoder12() {
  return BuiltWith12Bit() && Executable(RS_TEST_CJPEG12) && Executable(RS_TEST_DJPEG12);
}

std::string TestImagesDir() { return RS_TEST_JPEG12_TESTIMAGES; }

// Adding 2047, half of the odd divisor 4095, rounds to nearest without ties: 8 gives 4087 / 4095 =
// 0 and 9 gives 4342 / 4095 = 1. The input must not exceed 4095, or the quotient can pass 255 and
// lose its high bits in the cast.
uint8_t Reduce(uint16_t v) { return uint8_t((uint32_t(v) * 255u + 2047u) / 4095u); }

Bytes Reduce(const Samples& s) {
  Bytes out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = Reduce(s[i]);
  return out;
}

// Reduce undoes this for every byte, as one byte step spans about 16 samples: 128 widens to 524287
// / 255 = 2056, which reduces to 526327 / 4095 = 128.
uint16_t Widen(uint8_t b) { return uint16_t((uint32_t(b) * 4095u + 127u) / 255u); }

Samples TestPicture16(uint32_t w, uint32_t h, uint32_t channels) {
  Samples out(size_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        // Slow gradients that only 12 bits resolve, some texture and edges.
        double v = 32768 + 15000 * std::sin((x + 3.0 * c) / 23.0) * std::cos((y + 5.0 * c) / 17.0) +
                   9000 * std::sin((x + y) / 41.0 + c) + 700 * std::sin(x * 1.7 + y * 0.9);
        // Inverts the 24 x 24 tiles whose column and row numbers add up to a multiple of 5, which
        // makes the sharp edges.
        if (((x / 24) + (y / 24)) % 5 == 0) v = 65535 - v;
        // The amplitudes add up to 24700, so v already lies within 8068 to 57468; the clamp keeps
        // the cast defined if they are raised.
        out[(size_t(y) * w + x) * channels + c] = uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
      }
  return out;
}

Bytes SamplesToPnm(const Samples& s, uint32_t w, uint32_t h, uint32_t channels, uint32_t maxval) {
  std::string head = (channels == 3 ? "P6\n" : "P5\n") + std::to_string(w) + " " +
                     std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
  Bytes out(head.begin(), head.end());
  auto put = [&](uint16_t v) {
    // PNM stores two-byte samples high byte first.
    if (maxval > 255) out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  };
  // An incomplete last pixel is dropped; the header's width and height are not checked against the
  // sample count.
  for (size_t i = 0; i + channels <= s.size(); i += channels) {
    if (channels == 3) {
      put(s[i + 2]);
      put(s[i + 1]);
      put(s[i]);
    } else {
      put(s[i]);
    }
  }
  return out;
}

bool PnmToSamples(const Bytes& pnm, Samples* s, uint32_t* w, uint32_t* h, uint32_t* channels,
                  uint32_t* maxval) {
  size_t i = 0;
  auto token = [&]() {
    while (i < pnm.size() && std::isspace(pnm[i])) ++i;
    std::string t;
    while (i < pnm.size() && !std::isspace(pnm[i])) t += char(pnm[i++]);
    return t;
  };
  std::string magic = token();
  if (magic != "P5" && magic != "P6") return false;
  *channels = magic == "P6" ? 3 : 1;
  std::string tw = token(), th = token(), tm = token();
  if (tw.empty() || th.empty() || tm.empty()) return false;
  *w = uint32_t(std::stoul(tw));
  *h = uint32_t(std::stoul(th));
  *maxval = uint32_t(std::stoul(tm));
  // Exactly one whitespace byte ends the header. Skipping more could swallow pixels, since a
  // sample byte may itself be 0x0A or 0x20.
  ++i;
  const size_t bytes = *maxval > 255 ? 2 : 1;
  const size_t n = size_t(*w) * *h * *channels;
  // Refuses a raster shorter than the header promises, so that the reads in at() stay inside the
  // buffer. Bytes after the raster are ignored.
  if (pnm.size() < i + bytes * n) return false;
  auto at = [&](size_t k) {
    return bytes == 2 ? uint16_t((pnm[i + 2 * k] << 8) | pnm[i + 2 * k + 1]) : uint16_t(pnm[i + k]);
  };
  s->clear();
  s->reserve(n);
  for (size_t k = 0; k < n; k += *channels) {
    if (*channels == 3)
      s->insert(s->end(), {at(k + 2), at(k + 1), at(k)});
    else
      s->push_back(at(k));
  }
  return true;
}

Samples Rescale(const Samples& s, uint32_t from, uint32_t to) {
  Samples out(s.size());
  // The product is taken in 64 bits, and from / 2 rounds it: 32768 from 65535 to 4095 gives
  // 134217727 / 65535 = 2048. from must not be 0.
  for (size_t i = 0; i < s.size(); ++i) out[i] = uint16_t((uint64_t(s[i]) * to + from / 2) / from);
  return out;
}

bool Cjpeg12(const std::string& options, const std::string& pnmPath, Bytes* jpeg) {
  // The counter gives each call in this process its own output name.
  static int n = 0;
  std::string out = rstest::TempDir() + "/cj12_" + std::to_string(++n) + ".jpg";
  std::string log;
  int rc = rstest::Run(Quoted(RS_TEST_CJPEG12) + " " + options + " -outfile " + Quoted(out) + " " +
                           Quoted(pnmPath) + " 2>&1",
                       &log);
  if (rc != 0) {
    std::fprintf(stderr, "cjpeg12 %s: exit %d: %s\n", options.c_str(), rc, log.c_str());
    return false;
  }
  *jpeg = rstest::ReadFile(out);
  std::remove(out.c_str());
  return !jpeg->empty();
}

// The output is read whatever the exit status, so *pnm may be empty or partial when this returns
// false. messages may be null.
bool RunDjpeg(const std::string& djpeg, const Bytes& jpeg, Bytes* pnm, std::string* messages) {
  static int n = 0;
  std::string in = rstest::TempDir() + "/dj_" + std::to_string(++n) + ".jpg", out = in + ".pnm";
  if (!rstest::WriteFile(in, jpeg)) return false;
  std::string log;
  int rc = rstest::Run(Quoted(djpeg) + " -pnm -outfile " + Quoted(out) + " " + Quoted(in) + " 2>&1",
                       &log);
  if (messages) *messages = log;
  *pnm = rstest::ReadFile(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return rc == 0 || rc == 2;
}

bool Djpeg12(const Bytes& jpeg, Samples* s, uint32_t* w, uint32_t* h, uint32_t* channels) {
  Bytes pnm;
  std::string log;
  uint32_t maxval = 0;
  // The maxval check rejects a decode that came out at another depth, for instance 255 from an
  // 8-bit djpeg.
  bool ok = RunDjpeg(RS_TEST_DJPEG12, jpeg, &pnm, &log) &&
            PnmToSamples(pnm, s, w, h, channels, &maxval) && maxval == 4095;
  if (!ok) std::fprintf(stderr, "djpeg12: %s\n", log.c_str());
  return ok;
}

bool FrameOf(const Bytes& f, uint8_t* marker, uint8_t* precision) {
  size_t i = 2;
  while (i + 4 < f.size() && f[i] == 0xFF) {
    uint8_t code = f[i + 1];
    if (code == 0xDA) return false;
    size_t len = (size_t(f[i + 2]) << 8) | f[i + 3];
    // 0xC4 (Huffman tables), 0xC8 (reserved) and 0xCC (arithmetic conditioning) share the range of
    // the frame markers but start no frame.
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      *marker = code;
      *precision = f[i + 4];
      return true;
    }
    // len counts its own two bytes but not the marker's: a segment of length 16 at offset 2 is
    // followed by one at 20.
    i += 2 + len;
  }
  return false;
}

}  // namespace jpeg12test
