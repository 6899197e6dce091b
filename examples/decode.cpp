// A minimal host: loads the plug-in installed with the host kit, decodes
// every page of each file given to RGBA and prints, per file, the format id
// and page count, and per page its size and an FNV-1a checksum (64 bits) of
// the RGBA bytes, rows from the top without padding. Exit status 1 when a
// file could not be read, 2 on a usage error.
//
//   decode FILE...
//   in.gif: GIF, 3 pages
//     page 0: 80x48 fnv1a64 0123456789abcdef
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "rsformats/hostkit.h"

namespace {

uint64_t Fnv1a(const rskit::Image& image) {
  uint64_t hash = 0xcbf29ce484222325ull;
  const size_t rowBytes = size_t(image.width) * 4;
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.Row(y);
    for (size_t i = 0; i < rowBytes; ++i) {
      hash ^= row[i];
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  rskit::Kit kit;
  rskit::Error error;
  if (!kit.Load("", &error)) {
    std::fprintf(stderr, "decode: %s\n", error.Text().c_str());
    return 1;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    rskit::Reader reader;
    std::vector<rskit::Image> pages;
    if (!reader.Open(kit, argv[i], &error) ||
        !reader.DecodeAll(rskit::PixelFormat::kRgba8, &pages, &error)) {
      std::fprintf(stderr, "decode: %s\n", error.Text().c_str());
      status = 1;
      continue;
    }
    std::printf("%s: %s, %zu page%s\n", argv[i], reader.FormatId().c_str(), pages.size(),
                pages.size() == 1 ? "" : "s");
    for (size_t p = 0; p < pages.size(); ++p)
      std::printf("  page %zu: %" PRIu32 "x%" PRIu32 " fnv1a64 %016" PRIx64 "\n", p, pages[p].width,
                  pages[p].height, Fnv1a(pages[p]));
  }
  return status;
}
