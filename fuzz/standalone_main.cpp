// Runs a fuzz target once over every file given (directories are walked),
// without libFuzzer, so that the seed corpus and fixed crashes stay covered
// by the ordinary test suite.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size);

namespace fs = std::filesystem;

static int RunFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return 1;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

int main(int argc, char** argv) {
  int failures = 0, files = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path root(argv[i]);
    if (fs::is_directory(root)) {
      for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) {
          failures += RunFile(e.path());
          ++files;
        }
    } else {
      failures += RunFile(root);
      ++files;
    }
  }
  std::printf("ran %d inputs\n", files);
  return failures ? 1 : 0;
}
