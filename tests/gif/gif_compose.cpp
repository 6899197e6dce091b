/*
 * Decodes a GIF held in memory with giflib and renders each image as a full RGBA canvas, showing
 * what a viewer would display after that image. ComposeWithGiflib opens the data through the
 * ReadMemory callback, lets giflib decode all of it, and then has Compose draw the images in
 * order, since each canvas builds on the one before. Failures are returned as text in the error
 * field, with no frames. Built without giflib, the same two functions remain, but composing just
 * reports an error, so callers can ask HaveGiflibComposer first.
 */
#include "gif_compose.h"

#include <algorithm>
#include <cstring>

#ifdef RS_HAVE_GIFLIB
#include <gif_lib.h>
#endif

namespace giftest {

#ifndef RS_HAVE_GIFLIB

bool HaveGiflibComposer() { return false; }

Composed ComposeWithGiflib(const std::vector<uint8_t>&) {
  Composed c;
  c.error = "built without giflib";
  return c;
}

#else

namespace {

struct Memory {
  const std::vector<uint8_t>* bytes;
  size_t pos = 0;
};

int ReadMemory(GifFileType* gif, GifByteType* buffer, int n) {
  auto* m = static_cast<Memory*>(gif->UserData);
  // Gives what is left when less than n remains: at position 8 of 10 a request for 5 yields 2. As
  // pos never passes the size, the subtraction cannot wrap.
  size_t k = std::min(size_t(n < 0 ? 0 : n), m->bytes->size() - m->pos);
  std::memcpy(buffer, m->bytes->data() + m->pos, k);
  m->pos += k;
  return int(k);
}

std::string GiflibError(const char* what, int code) {
  const char* s = GifErrorString(code);
  return std::string(what) + ": " + (s ? s : "unknown giflib error");
}

void Compose(GifFileType* gif, Composed* out) {
  if (gif->ImageCount <= 0) {
    out->error = "no images";
    return;
  }
  for (int i = 0; i < gif->ImageCount; ++i) {
    const GifImageDesc& d = gif->SavedImages[i].ImageDesc;
    // The canvas is the smallest one from the origin that holds all images, not the screen size in
    // the header: an image at left 10 and 20 wide needs width 30.
    out->width = std::max(out->width, uint32_t(d.Left + d.Width));
    out->height = std::max(out->height, uint32_t(d.Top + d.Height));
  }
  out->background = uint32_t(gif->SBackGroundColor);
  const size_t w = out->width, h = out->height;
  std::vector<uint8_t> canvas(w * h * 4, 0), before;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& s = gif->SavedImages[i];
    const GifImageDesc& d = s.ImageDesc;
    GraphicsControlBlock gcb = {};
    // These defaults stand when the image has no graphics control extension, as the result of the
    // lookup below is not checked.
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    DGifSavedExtensionToGCB(gif, i, &gcb);
    if (i == 0) out->firstTransparent = gcb.TransparentColor;
    const ColorMapObject* table = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!table) {
      out->error = "image " + std::to_string(i) + " has no colour table";
      return;
    }
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) before = canvas;
    for (size_t y = 0; y < size_t(d.Height); ++y)
      for (size_t x = 0; x < size_t(d.Width); ++x) {
        const int v = s.RasterBits[y * size_t(d.Width) + x];
        // Tested before the range check, so a transparent index may lie beyond the colour table.
        if (v == gcb.TransparentColor) continue;
        if (v >= table->ColorCount) {
          out->error = "image " + std::to_string(i) + " uses index " + std::to_string(v) +
                       " beyond its table of " + std::to_string(table->ColorCount);
          return;
        }
        const GifColorType& e = table->Colors[v];
        uint8_t* p = &canvas[((size_t(d.Top) + y) * w + size_t(d.Left) + x) * 4];
        p[0] = e.Red;
        p[1] = e.Green;
        p[2] = e.Blue;
        p[3] = 255;
      }
    // Stored before disposal, which only prepares the canvas for the next image.
    out->frames.push_back(canvas);
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
      for (size_t y = 0; y < size_t(d.Height); ++y)
        std::memset(&canvas[((size_t(d.Top) + y) * w + size_t(d.Left)) * 4], 0,
                    size_t(d.Width) * 4);
    } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
      canvas.swap(before);
    }
  }
}

}  // namespace

bool HaveGiflibComposer() { return true; }

// The canvas starts as the background and each image is drawn through its
// own table, its transparent index leaving what is below. After it is shown,
// disposal 2 clears its rectangle back to the background and disposal 3 puts
// back the whole canvas as it was before the image; 0, 1 and the undefined
// values leave the canvas as drawn.
Composed ComposeWithGiflib(const std::vector<uint8_t>& bytes) {
  Composed out;
  Memory m{&bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&m, ReadMemory, &error);
  if (!gif) {
    out.error = GiflibError("DGifOpen", error);
    return out;
  }
  if (DGifSlurp(gif) != GIF_OK)
    out.error = GiflibError("DGifSlurp", gif->Error);
  else
    Compose(gif, &out);
  DGifCloseFile(gif, &error);
  // Compose can fail after storing some frames, so they are dropped here.
  if (!out.error.empty()) out.frames.clear();
  return out;
}

#endif

}  // namespace giftest
