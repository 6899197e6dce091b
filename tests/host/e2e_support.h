// Helpers for the end-to-end tests: run the rsimg binary, run reference
// tools, and compare decoded images pixel by pixel.
#ifndef RSFORMATS_TESTS_HOST_E2E_SUPPORT_H
#define RSFORMATS_TESTS_HOST_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plugin.h"
#ifdef _WIN32
#include "platform/library.h"
#endif
#include "rsformats/hostkit/pam.h"
#include "rsformats/hostkit/raster.h"

namespace e2e {

struct Result {
  int code = -1;
  std::string out, err;
};

// One argument quoted for the command interpreter that rstest::Run starts:
// in single quotes for a POSIX shell; on Windows in double quotes as the C
// runtime splits a command line (a quote escaped by a backslash, and the
// backslashes before a quote doubled), which cmd.exe passes on untouched.
inline std::string Quote(const std::string& s) {
#ifdef _WIN32
  std::string q = "\"";
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    q.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
    slashes = 0;
    q += c;
  }
  q.append(2 * slashes, '\\');
  return q + "\"";
#else
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
#endif
}

// The device that reads as empty and takes any output.
inline std::string NullDevice() {
#ifdef _WIN32
  return "NUL";
#else
  return "/dev/null";
#endif
}

// The rsimg under test: the build's, or on Windows rsimg.exe beside the test
// executable.
inline std::string RsimgPath() { return rstest::BesideTests("rsimg", RS_RSIMG_PATH); }

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A variable set in the environment of the started program alone.
struct EnvVar {
  std::string name, value;
};

// A program with its arguments and redirections, put into a command line
// for the platform's command interpreter. Standard input comes from `in`
// (the null device when empty); standard output goes to `out`, or to the
// caller of Run when empty; standard error to `err` (the null device when
// empty), or with standard output when errToOut.
struct Command {
  std::string program;  // a path, quoted here
  std::string args;     // arguments already quoted (Quote) where needed
  std::string in, out, err;
  bool errToOut = false;
  std::vector<EnvVar> env;

  Command(std::string p, std::string a) : program(std::move(p)), args(std::move(a)) {}

  std::string Line() const {
    std::string line;
#ifndef _WIN32
    // The shell's assignments before a command reach that command alone.
    for (const EnvVar& v : env) line += v.name + "=" + Quote(v.value) + " ";
#endif
    line += Quote(program);
    if (!args.empty()) line += " " + args;
    line += " <" + (in.empty() ? NullDevice() : Quote(in));
    if (!out.empty()) line += " >" + Quote(out);
    line += errToOut ? std::string(" 2>&1") : " 2>" + (err.empty() ? NullDevice() : Quote(err));
    return line;
  }

  // Runs the command line; its exit status. Standard output into *captured
  // when `out` is empty and captured is given.
  int Run(std::string* captured = nullptr) const {
#ifdef _WIN32
    // cmd.exe has no assignments before a command: the variables are set in
    // this process, which the child inherits, and put back afterwards.
    struct Saved {
      std::wstring name, value;
      bool had;
    };
    std::vector<Saved> saved;
    for (const EnvVar& v : env) {
      std::wstring name = rsplatform::WidePath(v.name.c_str());
      const wchar_t* old = _wgetenv(name.c_str());
      saved.push_back({name, old ? old : L"", old != nullptr});
      _wputenv_s(name.c_str(), rsplatform::WidePath(v.value.c_str()).c_str());
    }
    int code = rstest::Run(Line(), captured);
    for (const Saved& s : saved) _wputenv_s(s.name.c_str(), s.had ? s.value.c_str() : L"");
    return code;
#else
    return rstest::Run(Line(), captured);
#endif
  }
};

// Runs rsimg with an argument string (quoted with Quote); standard input
// from stdinFile (or the null device), standard output into outFile when
// given, else into the result. env is set for rsimg alone.
inline Result Rsimg(const std::string& args, const std::string& stdinFile = "",
                    const std::string& outFile = "", const std::vector<EnvVar>& env = {}) {
  static int n = 0;
  std::string base = rstest::TempDir() + "/e2e" + std::to_string(n++);
  Command c(RsimgPath(), args);
  c.in = stdinFile;
  c.out = outFile.empty() ? base + ".out" : outFile;
  c.err = base + ".err";
  c.env = env;
  Result r;
  r.code = c.Run();
  if (outFile.empty()) r.out = Slurp(c.out);
  r.err = Slurp(c.err);
  return r;
}

// The files in dir whose names contain part (temporary files left behind).
inline int FilesNamed(const std::string& dir, const std::string& part) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().find(part) != std::string::npos) ++n;
  return n;
}

// The names in dir, sorted, each followed by a space ("" when empty).
inline std::string Names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& n : names) out += n + " ";
  return out;
}

// The plug-in files of the host tests: the build's, or on Windows the DLLs
// beside the test executable.
#ifdef RS_SHARED_PLUGIN_FILE
inline std::string SharedPlugin() {
  return rstest::BesideTests(RS_SHARED_PLUGIN_FILE, RS_SHARED_PLUGIN_PATH);
}
inline std::string FakePlugin() {
  return rstest::BesideTests(RS_FAKE_PLUGIN_FILE, RS_FAKE_PLUGIN_PATH);
}
inline std::string FakeMultipage() {
  return rstest::BesideTests(RS_FAKE_MULTIPAGE_FILE, RS_FAKE_MULTIPAGE_PATH);
}
#endif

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
