// rsimg: converts, inspects, checks, decodes and edits image files through
// the rsformats plug-in.
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A file size limit (ulimit -f) would otherwise kill the process in the
  // middle of a write, leaving the temporary output behind; ignored, the
  // write fails with EFBIG and the output is dropped like any failed write.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return rsimg::RunCli(args);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "rsimg: error: out of memory\n");
    return 1;
  }
}
