// Helpers for the end-to-end tests: run the rsimg binary, run reference
// tools, and compare decoded images pixel by pixel.
#ifndef RSFORMATS_TESTS_HOST_E2E_SUPPORT_H
#define RSFORMATS_TESTS_HOST_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "plugin.h"
#include "rsformats/hostkit/pam.h"
#include "rsformats/hostkit/raster.h"

namespace e2e {

struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs rsimg with a shell argument string; standard input from stdinFile
// (or /dev/null), standard output into outFile when given. env, when given,
// goes before the command: assignments such as "NAME=value ".
inline Result Rsimg(const std::string& args, const std::string& stdinFile = "",
                    const std::string& outFile = "", const std::string& env = "") {
  static int n = 0;
  std::string base = rstest::TempDir() + "/e2e" + std::to_string(n++);
  std::string out = outFile.empty() ? base + ".out" : outFile;
  Result r;
  r.code = rstest::Run(env + std::string(RS_RSIMG_PATH) + " " + args + " >" + Quote(out) + " 2>" +
                       base + ".err <" + (stdinFile.empty() ? "/dev/null" : Quote(stdinFile)));
  if (outFile.empty()) r.out = Slurp(out);
  r.err = Slurp(base + ".err");
  return r;
}

// True when `rsimg formats` lists the format as readable and writable.
inline bool Writable(const std::string& id) {
  Result r = Rsimg("formats");
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string index, fid;
    w >> index >> fid;
    if (fid == id) return line.find("read,write") != std::string::npos;
  }
  return false;
}

// A decoded image as 8-bit blue, green, red, alpha, top row first.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bgra;
  const uint8_t* At(size_t i) const { return &bgra[i * 4]; }
};

// Loads a PAM file (ours or a reference tool's) into an Image.
inline bool LoadPam(const std::string& path, Image* out) {
  std::string b = Slurp(path);
  rskit::Raster r;
  std::string error;
  if (!rskit::ReadPam(reinterpret_cast<const uint8_t*>(b.data()), b.size(), 1 << 26, &r, &error,
                      nullptr)) {
    ADD_FAILURE() << path << ": " << error;
    return false;
  }
  out->width = r.width;
  out->height = r.height;
  out->bgra = rskit::ToBgra(r);
  return true;
}

// `rsimg decode FILE` into an Image.
inline bool RsimgDecode(const std::string& path, Image* out) {
  std::string pam = path + ".rsimg.pam";
  Result r = Rsimg("decode " + Quote(path) + " -o " + Quote(pam));
  if (r.code != 0) {
    ADD_FAILURE() << "rsimg decode " << path << " exit " << r.code << ": " << r.err;
    return false;
  }
  return LoadPam(pam, out);
}

// ImageMagick's decode of a file. ImageMagick keeps the rows of some formats
// in stored order and records the origin as an orientation; -auto-orient
// applies it.
inline bool MagickDecode(const std::string& path, Image* out) {
  std::string pam = path + ".magick.pam";
  if (rstest::Run("convert " + Quote(path) + " -auto-orient -depth 8 pam:" + Quote(pam) +
                  " 2>/dev/null") != 0) {
    ADD_FAILURE() << "ImageMagick cannot read " << path;
    return false;
  }
  return LoadPam(pam, out);
}

// Compares two images of the same size; `same` decides per channel (0 blue,
// 1 green, 2 red, 3 alpha) given our value and the expected one. Returns the
// number of differing channels and reports the first.
inline size_t CountDiffs(const Image& got, const Image& want,
                         const std::function<bool(int channel, int got, int want)>& same) {
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  if (got.bgra.size() != want.bgra.size()) return ~size_t(0);
  size_t n = 0;
  for (size_t i = 0; i < got.bgra.size(); ++i) {
    int k = int(i % 4);
    if (same(k, got.bgra[i], want.bgra[i])) continue;
    if (n++ == 0)
      ADD_FAILURE() << "pixel " << i / 4 << " (" << (i / 4) % got.width << ","
                    << (i / 4) / got.width << ") channel "
                    << "BGRA"[k] << ": " << int(got.bgra[i]) << " expected " << int(want.bgra[i]);
  }
  return n;
}

inline bool Exact(int, int got, int want) { return got == want; }

// Source images of the host's samples directory.
inline std::string Sample(const std::string& name) {
  return std::string(RS_SOURCE_DIR) + "/host/samples/" + name;
}

}  // namespace e2e

#endif  // RSFORMATS_TESTS_HOST_E2E_SUPPORT_H
