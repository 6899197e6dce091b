// What reading (source.cpp) and writing (write.cpp) share: pages and the
// progress bar.
#include "rsformats/hostkit/document.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "properties/properties.h"

namespace rskit {

Page::Page() {
  std::memset(&info, 0, sizeof info);
  std::memset(&props, 0, sizeof props);
  std::memset(&ops, 0, sizeof ops);
  info.props = &props;
}

void DescribeRaster(Page* page) {
  const Raster& r = page->raster;
  PageInfo& info = page->info;
  info.layout = r.layout;
  info.header.biSize = 40;
  info.header.biWidth = int32_t(r.width);
  info.header.biHeight = int32_t(r.height);
  info.header.biPlanes = 1;
  info.header.biBitCount = uint16_t(LayoutBitsPerPixel(r.layout));
  info.header.biClrUsed = r.layout == LAYOUT_MONO1      ? 2
                          : r.layout == LAYOUT_INDEXED8 ? r.colors
                          : LayoutIsGray(r.layout)      ? 256
                                                        : 0;
  // The length is that of the destination, so r.palette must be at least as large as info.palette.
  std::memcpy(info.palette, r.palette, sizeof info.palette);
  page->described = page->decoded = true;
}

Page::~Page() {
  ClearPropertyList(&props);
  ClearImageOpList(&ops);
}

// A bar left open is drawn full and ended with a newline, so the next line on stderr does not land
// on top of it.
ProgressBar::~ProgressBar() {
  if (open_) Finish();
}

void ProgressBar::Start(uint32_t total, uint32_t) {
  total_ = total;
  done_ = 0;
  lastShown_ = -1;
  open_ = true;
  Draw(true);
}
void ProgressBar::Start(uint32_t total, uint32_t a, uint32_t) { Start(total, a); }

// Small ticks are cheap: Draw prints nothing until the whole percentage changes.
int32_t ProgressBar::Tick(uint32_t n) {
  done_ += n;
  Draw(false);
  return 1;
}

void ProgressBar::Finish() {
  if (!open_) return;
  done_ = total_;
  Draw(true);
  std::fputc('\n', stderr);
  open_ = false;
}

void ProgressBar::Draw(bool force) {
  // A total of 0 counts as complete, which avoids a division by zero, and ticks beyond the total
  // stay at 100. For 45 of 60, pct is 75 and fill is 75 * 30 / 100 = 22, leaving 8 blanks.
  int pct = total_ ? int(std::min<uint64_t>(100, done_ * 100 / total_)) : 100;
  if (!force && pct == lastShown_) return;
  lastShown_ = pct;
  const int kWidth = 30;
  int fill = pct * kWidth / 100;
  std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), fill,
               "##############################", kWidth - fill, "", pct);
  std::fflush(stderr);
}

}  // namespace rskit
