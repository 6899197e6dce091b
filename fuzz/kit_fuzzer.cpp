// libFuzzer target for the host kit's few-calls layer: the input (after two
// choice bytes) is opened from memory, every page is described and decoded
// in a pixel format the first byte picks, and the pages are written from
// memory to a format the second byte picks. What the kit writes without an
// error must open and decode again through the kit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "rsformats/hostkit.h"

namespace {

const rskit::Kit& LoadedKit() {
  static rskit::Kit kit;
  if (!kit.Loaded()) {
    rskit::Error error;
    if (!kit.Load("", &error)) fuzz::Finding("cannot load the plug-in: %s", error.Text().c_str());
  }
  return kit;
}

const char* const kTargets[] = {"PNG", "TGA", "GIF",  "PCX",  "DCX", "PBM",
                                "PGM", "PPM", "WBMP", "JPEG", "JNG", "JPEG2000"};
constexpr uint32_t kTargetCount = sizeof kTargets / sizeof kTargets[0];
constexpr rskit::PixelFormat kFormats[] = {rskit::PixelFormat::kRgba8, rskit::PixelFormat::kRgb8,
                                           rskit::PixelFormat::kGray8, rskit::PixelFormat::kNative};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const rskit::Kit& kit = LoadedKit();
  const rskit::PixelFormat pixels = kFormats[data[0] % 4];
  const char* target = kTargets[data[1] % kTargetCount];
  // Small limits keep conversions (palette choice, dithering) fast; the
  // readers' own limits are fuzzed by the format targets.
  rskit::ReadOptions options;
  options.limits.maxPixels = 1 << 20;
  options.limits.maxPages = 8;
  options.limits.maxTotalPixels = 1 << 21;
  rskit::Reader reader;
  rskit::Error error;
  if (!reader.OpenMemory(kit, data + 2, size - 2, &error, options)) return 0;
  std::vector<rskit::Image> pages;
  for (uint32_t i = 0; i < reader.PageCount(); ++i) {
    rskit::PageDescription d;
    if (!reader.Describe(i, &d, &error)) break;
    rskit::Image image;
    if (!reader.Decode(i, pixels, &image, &error)) break;
    if (image.width != d.width || image.height != d.height)
      fuzz::Finding("page %u described as %ux%u, decoded as %ux%u", i, d.width, d.height,
                    image.width, image.height);
    pages.push_back(std::move(image));
  }
  if (pages.empty()) return 0;
  std::vector<uint8_t> written;
  if (!rskit::WriteMemory(kit, target, pages, &written, &error)) return 0;
  rskit::Reader again;
  std::vector<rskit::Image> back;
  if (!again.OpenMemory(kit, written.data(), written.size(), &error, options) ||
      !again.DecodeAll(rskit::PixelFormat::kRgba8, &back, &error))
    fuzz::Finding("%s written by the kit does not read back: %s", target, error.Text().c_str());
  return 0;
}
