// libFuzzer target for the host: rsimg's check, decode and convert commands
// run in process on the input, with the plug-in loaded as rsimg loads it
// (the fuzz build's librsformats.so in ../lib beside this binary). The first
// byte chooses the command and the target format; the rest is the file.
// rsimg's own output is muted; the exit status must be 0, 1 or 3 (a usage
// error would mean the host misread a command line that is valid).
#include <limits.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli.h"
#include "fuzz_util.h"

namespace fs = std::filesystem;

namespace {

struct Setup {
  std::string plugin;
  fs::path dir;
};

fs::path g_dir;

void RemoveDir() {
  std::error_code ec;
  if (!g_dir.empty()) fs::remove_all(g_dir, ec);
}

const Setup& Prepare() {
  static Setup s = [] {
    Setup r;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) fuzz::Finding("cannot find this program through /proc/self/exe");
    self[n] = 0;
    r.plugin = (fs::path(self).parent_path().parent_path() / "lib" / "librsformats.so").string();
    std::string tmpl = (fs::temp_directory_path() / "rsimg-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) fuzz::Finding("cannot make a temporary directory");
    r.dir = tmpl;
    g_dir = r.dir;
    std::atexit(RemoveDir);
    // rsimg prints through stdio's stdout and stderr; libFuzzer and the
    // sanitizers write to the descriptors, which stay as they are.
    FILE* null = std::fopen("/dev/null", "w");
    if (null) {
      stdout = null;
      stderr = null;
    }
    return r;
  }();
  return s;
}

const char* const kTargets[] = {"png", "tga",  "gif", "pcx", "dcx", "pbm", "pgm",
                                "ppm", "wbmp", "jpg", "jng", "jp2", "pam"};
constexpr uint32_t kTargetCount = sizeof kTargets / sizeof kTargets[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Setup& s = Prepare();
  const uint8_t choice = data[0];
  const fs::path in = s.dir / "in";
  {
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) fuzz::Finding("cannot write %s", in.c_str());
    if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
  }
  // Small limits keep conversions (palette choice, dithering) fast; the
  // readers' own limits are fuzzed by the format targets.
  std::vector<std::string> args = {"--plugin",    s.plugin, "--max-pixels",       "1048576",
                                   "--max-pages", "8",      "--max-total-pixels", "2097152"};
  fs::path out;
  switch (choice % 3) {
    case 0:
      args.insert(args.end(), {"check", in.string()});
      break;
    case 1:
      out = s.dir / "out.pam";
      args.insert(args.end(), {"decode", in.string(), "-o", out.string()});
      if (choice & 0x80) args.insert(args.end(), {"--page", "1"});
      break;
    default:
      out = s.dir / (std::string("out.") + kTargets[(choice / 3) % kTargetCount]);
      args.insert(args.end(), {"convert", in.string(), out.string()});
      break;
  }
  int rc = rsimg::RunCli(args);
  if (rc != 0 && rc != 1 && rc != 3) {
    std::string line;
    for (const std::string& a : args) line += " " + a;
    fuzz::Finding("rsimg%s exited with %d", line.c_str(), rc);
  }
  std::error_code ec;
  if (!out.empty()) fs::remove(out, ec);
  return 0;
}
