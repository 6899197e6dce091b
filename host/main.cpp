// rsimg: converts, inspects, checks, decodes and edits image files through
// the rsformats plug-in.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <malloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // Image bytes pass through standard input and output unchanged (no
  // newline translation), and text goes out with plain newlines as on
  // other systems.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
#else
  // Memory a conversion frees is kept for the next one instead of being
  // handed back to the system and faulted in again: a batch on several
  // threads otherwise spends a good part of its time in page faults, and
  // more the more threads it has. Blocks up to 8 MiB come from the heap;
  // larger pages have mappings of their own (the kit's PixelStore).
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  // A file size limit (ulimit -f) would otherwise kill the process in the
  // middle of a write, leaving the temporary output behind; ignored, the
  // write fails with EFBIG and the output is dropped like any failed write.
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  try {
    return rsimg::RunCli(args);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "rsimg: error: out of memory\n");
    return 1;
  }
}
