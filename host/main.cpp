// rsimg: converts, inspects, checks, decodes and edits image files through
// the rsformats plug-in.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return rsimg::RunCli(args);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "rsimg: error: out of memory\n");
    return 1;
  }
}
