// Animation frames composed from giflib's decoding of a file (DGifSlurp), as
// an independent picture of what every page of our reader should show.
#ifndef RSFORMATS_TESTS_GIF_COMPOSE_H
#define RSFORMATS_TESTS_GIF_COMPOSE_H

#include <cstdint>
#include <string>
#include <vector>

namespace giftest {

struct Composed {
  std::string error;  // empty when the file was decoded and composed
  // The canvas holds every image placed from the origin: like our pages,
  // it replaces the declared screen size, larger or smaller.
  uint32_t width = 0, height = 0;
  uint32_t background = 0;    // the screen's background index
  int firstTransparent = -1;  // transparent index of the first image, -1 for none
  // One canvas per image, width * height RGBA pixels. Alpha 255: the colour
  // some image drew there through its own table (local, else global). Alpha
  // 0, RGB 0: background, which no image has drawn since the start or since
  // a disposal to the background cleared it.
  std::vector<std::vector<uint8_t>> frames;
};

// False when the tests were built without giflib's headers and library;
// ComposeWithGiflib then only reports that.
bool HaveGiflibComposer();
Composed ComposeWithGiflib(const std::vector<uint8_t>& bytes);

}  // namespace giftest

#endif  // RSFORMATS_TESTS_GIF_COMPOSE_H
