// The host kit in a few calls: load the plug-in, open a file or a buffer,
// read its pages in the pixel format you want, write pages in any writable
// format, edit multipage files in place.
//
//   rskit::Kit kit;
//   rskit::Error error;
//   rskit::Reader reader;
//   std::vector<rskit::Image> pages;
//   if (!kit.Load("", &error) || !reader.Open(kit, "in.gif", &error) ||
//       !reader.DecodeAll(rskit::PixelFormat::kRgba8, &pages, &error))
//     std::fprintf(stderr, "%s\n", error.Text().c_str());
//
// Everything is owned by the objects that hand it out; nothing is freed by
// hand. No call throws across this interface except std::bad_alloc.
// The layers underneath (rsformats/hostkit/*.h: Plugin, Source, Page,
// WritePages, EditPages) are public as well, for hosts that need every
// detail of the plug-in's records.
#ifndef RSKIT_HOSTKIT_H
#define RSKIT_HOSTKIT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rsformats/hostkit/document.h"
#include "rsformats/hostkit/plugin.h"
#include "rsformats/hostkit/raster.h"

#pragma GCC visibility push(default)
namespace rskit {

// What a decoded page's pixels are.
enum class PixelFormat {
  kNative,  // the page's own layout (LAYOUT_* in Image::layout), palette kept
  kRgba8,   // red, green, blue, alpha; alpha 255 where the page has none
  kRgb8,    // red, green, blue; alpha composited over white
  kGray8,   // Rec. 601 luma; alpha composited over white
};

// Why a call failed: the plug-in's or runtime's status (0 when the host
// itself refused, e.g. a limit or a file that cannot be opened), the page it
// concerns (-1: the file), and words for it.
struct Error {
  uint32_t status = 0;
  int64_t page = -1;
  std::string file;
  std::string message;  // the status's registered text, or the host's words
  // "file: page 2: FMT_E_CORRUPT (0x82650005): the data is corrupt", in one line.
  std::string Text() const;
};

// Pixels of one page, rows from the top.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;  // bytes per row
  PixelFormat format = PixelFormat::kRgba8;
  uint32_t layout = 0;  // LAYOUT_* the pixels are in (the page's own for kNative)
  std::vector<uint8_t> pixels;
  std::vector<PaletteEntry> palette;  // indexed native layouts
  uint32_t xdpi = 0, ydpi = 0;        // resolution the file stores; 0 when none
  // A warning the reader gave for this page, 0 when none: FMT_W_TRUNCATED
  // (the file ends inside the page; what was there is shown), FMT_W_TOOLARGE
  // (colours approximated), ... StatusText names it.
  uint32_t warning = 0;
  const uint8_t* Row(uint32_t y) const { return pixels.data() + size_t(y) * stride; }
  uint8_t* Row(uint32_t y) { return pixels.data() + size_t(y) * stride; }
};

// One property of a page, as the reader reported it.
struct Property {
  uint32_t id = 0;
  std::string name;  // the four-character id, "TX09"
  uint32_t kind = PT_INT;
  uint32_t number = 0;  // PT_INT
  double real = 0;      // PT_DOUBLE
  std::string text;     // PT_STRING, as UTF-8
};

// What a page is before it is decoded.
struct PageDescription {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t layout = 0;          // LAYOUT_*
  uint32_t xdpi = 0, ydpi = 0;  // 0 when the file stores no resolution
  std::vector<Property> properties;
};

// The capabilities of one format of the plug-in.
struct FormatInfo {
  std::string id;  // "PNG"
  std::string description;
  std::string mime;
  std::vector<std::string> extensions;  // lower case, without the dot
  bool canRead = false, canWrite = false, multipage = false, canEdit = false;
};

// A loaded plug-in.
class Kit {
 public:
  // path "" loads the plug-in installed with the kit (DefaultPluginPath).
  bool Load(const std::string& path = "", Error* error = nullptr);
  bool Loaded() const { return loaded_; }
  std::vector<FormatInfo> Formats() const;
  // By id ("png", "PNG") or, failing that, by extension ("png", "x.png").
  const FormatEntry* Find(const std::string& idOrExtension) const;
  const Plugin& plugin() const { return plugin_; }

 private:
  Plugin plugin_;
  bool loaded_ = false;
};

struct ReadOptions {
  Limits limits;           // pixels per page, pages, pixels held at once
  std::string format;      // "" detects; an id forces the format
  bool applyGamma = true;  // apply the gamma a reader asks for
};

// An open file. Pages are decoded on demand; a format that decodes every
// page in one call does that on the first Decode and keeps the pages.
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  bool Open(const Kit& kit, const std::string& path, Error* error, const ReadOptions& options = {});
  // data is copied; name is used in messages and to break detection ties.
  bool OpenMemory(const Kit& kit, const void* data, size_t size, Error* error,
                  const ReadOptions& options = {}, const std::string& name = "memory");
  // The format that read the file (null for the host's PAM input).
  const FormatEntry* Format() const;
  // "PNG", or "PAM".
  std::string FormatId() const;
  uint32_t PageCount() const;
  bool Describe(uint32_t page, PageDescription* out, Error* error);
  // The page in the pixel format asked for, the reader's operations
  // (flips, red-blue swap, gamma) applied.
  bool Decode(uint32_t page, PixelFormat format, Image* out, Error* error);
  bool DecodeAll(PixelFormat format, std::vector<Image>* out, Error* error);
  // The layer underneath, for every detail of the pages; null while no
  // file is open.
  Source* source() { return source_.get(); }

 private:
  std::unique_ptr<Source> source_;
  ReadOptions options_;
};

// A save parameter: "ID=VALUE" with the four-character id of the format's
// save table, the value a number, a text, or an item's label
// ("COMP=Run-Length" for TGA; `rsimg params FORMAT` lists them).
using Parameter = std::string;

// Writes pages (in any pixel format) as a file of format id (path "-":
// standard output); a file appears only when it is complete. Formats that
// store one page keep the first. Parameters not given take the format's
// defaults.
bool WriteFile(const Kit& kit, const std::string& id, const std::vector<Image>& pages,
               const std::string& path, Error* error, const std::vector<Parameter>& params = {});
bool WriteMemory(const Kit& kit, const std::string& id, const std::vector<Image>& pages,
                 std::vector<uint8_t>* out, Error* error,
                 const std::vector<Parameter>& params = {});

// Edits a multipage file in place (formats with page editing: DCX). The
// file is replaced only when the edit succeeded.
bool InsertPages(const Kit& kit, const std::string& path, int32_t position,
                 const std::vector<Image>& pages, Error* error,
                 const std::vector<Parameter>& params = {});
bool DeletePages(const Kit& kit, const std::string& path, int32_t first, int32_t count,
                 Error* error);
bool MovePages(const Kit& kit, const std::string& path, int32_t first, int32_t count, int32_t dest,
               Error* error);

}  // namespace rskit
#pragma GCC visibility pop

#endif  // RSKIT_HOSTKIT_H
