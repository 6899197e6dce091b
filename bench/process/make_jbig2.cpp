// Writes a raw PBM (P4) page as a JBIG2 file of one generic region
// (arithmetic coding, template 0), the input of the whole-process JBIG2
// decoding benchmark. Usage: make_jbig2 IN.pbm OUT.jb2
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../tests/jbig/jbig2_fixtures.h"

namespace {

// The next header number of a P4 file at *pos; -1 when there is none.
long Number(const std::vector<uint8_t>& d, size_t* pos) {
  while (*pos < d.size()) {
    if (d[*pos] == '#') {
      while (*pos < d.size() && d[*pos] != '\n') ++*pos;
    } else if (d[*pos] == ' ' || d[*pos] == '\t' || d[*pos] == '\n' || d[*pos] == '\r') {
      ++*pos;
    } else {
      break;
    }
  }
  long v = -1;
  while (*pos < d.size() && d[*pos] >= '0' && d[*pos] <= '9' && v < 1000000)
    v = (v < 0 ? 0 : v * 10) + (d[(*pos)++] - '0');
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_jbig2 IN.pbm OUT.jb2\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 2;
  if (d.size() < 2 || d[0] != 'P' || d[1] != '4') {
    std::fprintf(stderr, "make_jbig2: %s is not a raw PBM\n", argv[1]);
    return 1;
  }
  long w = Number(d, &pos), h = Number(d, &pos);
  ++pos;  // the single blank after the height
  size_t rowBytes = w > 0 ? size_t(w + 7) / 8 : 0;
  if (w <= 0 || h <= 0 || pos > d.size() || (d.size() - pos) / rowBytes < size_t(h)) {
    std::fprintf(stderr, "make_jbig2: %s has a bad header or is cut short\n", argv[1]);
    return 1;
  }
  const uint8_t* bits = d.data() + pos;
  jbig2test::PagePlan page;
  page.image = jbig2test::MakeBitmap(uint32_t(w), uint32_t(h), [&](uint32_t x, uint32_t y) {
    return (bits[size_t(y) * rowBytes + x / 8] >> (7 - x % 8)) & 1;
  });
  page.xres = page.yres = 11811;  // 300 dpi in pixels per metre
  std::vector<uint8_t> file = jbig2test::MakeFile({page});
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  return out ? 0 : 1;
}
