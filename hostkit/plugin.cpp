/*
 * Loads an image format plug-in, keeps a table of its formats, and turns the plug-in's codes, wide
 * strings and parameter tables into text for a host. Plugin::Load comes first: it fills path_,
 * handle_, info_ and formats_, which the lookups and CodecVersions then read without asking for
 * the formats again. The free functions below keep no state. They meet in WideToUtf8 and
 * FourCCText, which Load uses to make its entries, and in StatusText, which words its errors.
 */
#include "rsformats/hostkit/plugin.h"

#include <limits.h>
#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/library.h"
#include "rsformats/hostlib40.h"

namespace rskit {

namespace {
// The plug-in's file name under its soname (librsformats.so.0).
[[maybe_unused]] constexpr const char* kPluginFileName = RS_PLUGIN_FILE_NAME;
// The codec library's (libpixcore40.so.0).
constexpr const char* kCodecFileName = RS_CODEC_FILE_NAME;
}  // namespace

#ifdef RS_BUILTIN_PLUGIN
// A self-contained rsimg holds the plug-in and the codec layer itself: the
// default plug-in is that copy, reached through the same entry point, and
// the codec versions are asked of the built-in codec layer. Weak, as a build
// may leave some coders out.
extern "C" uint32_t fmt_GetDllInfo(FmtDllInfo* info);
extern "C" {
// A weak function that no linked object defines has a null address, so CodecVersions tests each
// pointer before it calls it.
__attribute__((weak)) const char* Pixcore_ZlibVersion(void);
__attribute__((weak)) const char* Pixcore_JpegVersion(void);
__attribute__((weak)) const char* Pixcore_Jpeg12Version(void);
__attribute__((weak)) const char* Pixcore_OpenJpegVersion(void);
__attribute__((weak)) const char* Pixcore_JbigVersion(void);
__attribute__((weak)) const char* Pixcore_Jbig2Version(void);
__attribute__((weak)) const char* Pixcore_InflateVersion(void);
}
namespace {
// What DefaultPluginPath gives, and what Load takes for the built-in copy.
constexpr const char* kBuiltinName = "built in (" RS_PLUGIN_FILE_NAME ")";
}  // namespace
#endif

namespace {
// The absolute path of a file, symbolic links resolved; the path as given
// when it cannot be resolved.
std::string FullPath(const std::string& path) {
#ifdef _WIN32
  // With a null buffer _fullpath allocates the result itself, so it is copied into out before it
  // is freed.
  char* full = _fullpath(nullptr, path.c_str(), 0);
  std::string out = full ? std::string(full) : path;
  free(full);
  return out;
#else
  // realpath may write up to PATH_MAX bytes, the terminator included, into the caller's buffer.
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : path;
#endif
}
}  // namespace

Plugin::~Plugin() {
  // The plug-in stays loaded until the process ends: its status texts are
  // registered with the runtime for as long as it is loaded, and error
  // messages may still ask for them.
}

// Finds the entry point, checks what it reports, then copies the format table. On false, *error
// says which step failed. Entries are appended to formats_, so call it once per object.
bool Plugin::Load(const std::string& path, std::string* error) {
  GetDllInfoFn getInfo = nullptr;
#ifdef RS_BUILTIN_PLUGIN
  // The built-in copy has no library handle. CodecVersions recognises it by this name in path_
  // together with an empty handle_.
  if (path == kBuiltinName) {
    path_ = path;
    getInfo = &fmt_GetDllInfo;
  }
#endif
  if (!getInfo) {
    path_ = FullPath(path);
    // The loader gets the path as the caller gave it; path_ keeps the resolved one, from which
    // CodecVersions takes the directory.
    handle_ = rsplatform::OpenLibrary(path.c_str());
    if (!handle_) {
      *error = std::string("cannot load the plug-in ") + path + ": " + rsplatform::LibraryError();
      return false;
    }
    getInfo = reinterpret_cast<GetDllInfoFn>(rsplatform::LibrarySymbol(handle_, "fmt_GetDllInfo"));
  }
  if (!getInfo) {
    *error = "the plug-in " + path + " has no fmt_GetDllInfo";
    return false;
  }
  // Zeroed first, so that a field the plug-in leaves alone reads as null or 0 in the checks below.
  // The size field tells the plug-in how large a structure this host has.
  std::memset(&info_, 0, sizeof info_);
  info_.size = sizeof info_;
  uint32_t s = getInfo(&info_);
  if (StatusFailed(s)) {
    *error = "fmt_GetDllInfo of " + path + " failed: " + StatusText(s);
    return false;
  }
  // The version must match exactly, and is checked before getFormat or the format count is relied
  // on.
  if (info_.version != RS_INTERFACE_VERSION) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the plug-in %s has interface version 0x%08X; this host knows 0x%08X only",
                  path.c_str(), info_.version, RS_INTERFACE_VERSION);
    *error = text;
    return false;
  }
  // The limit bounds the loop below when the count is nonsense; 256 itself is still accepted.
  if (!info_.getFormat || info_.formatCount > 256) {
    *error = "the plug-in " + path + " gives no usable format table";
    return false;
  }
  for (uint32_t i = 0; i < info_.formatCount; ++i) {
    FormatEntry f;
    // The plug-in's own number is kept because skipped formats shift positions: if format 1 of 3
    // fails, formats_ holds indices 0 and 2 at positions 0 and 1.
    f.index = i;
    std::memset(&f.d, 0, sizeof f.d);
    std::memset(&f.t, 0, sizeof f.t);
    f.d.size = sizeof f.d;
    f.t.size = sizeof f.t;
    // One failing format does not fail the load; it is just left out of the table.
    if (StatusFailed(info_.getFormat(i, &f.d, &f.t, 0))) continue;
    f.id = FourCCText(f.d.id);
    while (!f.id.empty() && f.id.back() == ' ') f.id.pop_back();
    f.description = WideToUtf8(f.d.description);
    f.mime = WideToUtf8(f.d.mimeType);
    f.filterName = WideToUtf8(f.d.filterName);
    // Splits a list such as "*.JPG;*.jpeg;" into "jpg" and "jpeg". The empty piece after the last
    // semicolon is dropped.
    std::string exts = WideToUtf8(f.d.extensions);
    size_t start = 0;
    while (start <= exts.size()) {
      size_t end = exts.find(';', start);
      if (end == std::string::npos) end = exts.size();
      std::string e = exts.substr(start, end - start);
      if (e.rfind("*.", 0) == 0) e = e.substr(2);
      // The cast matters: std::tolower is undefined for negative values other than EOF, which a
      // signed char above 0x7F would give.
      for (char& c : e) c = char(std::tolower(uint8_t(c)));
      if (!e.empty()) f.extensions.push_back(e);
      start = end + 1;
    }
    formats_.push_back(f);
  }
  return true;
}

// The request is upper-cased and loses its trailing spaces, as the ids did in Load, so "bmp" and
// "BMP " both find "BMP". The pointer refers into formats_ and lasts as long as that vector is
// unchanged; null means no match.
const FormatEntry* Plugin::FindById(const std::string& id) const {
  std::string want;
  for (char c : id) want += char(std::toupper(uint8_t(c)));
  while (!want.empty() && want.back() == ' ') want.pop_back();
  for (const FormatEntry& f : formats_)
    if (f.id == want) return &f;
  return nullptr;
}

std::string ExtensionOf(const std::string& path) {
#ifdef _WIN32
  size_t slash = path.find_last_of("/\\:");  // a dot before a directory or drive is no extension
#else
  size_t slash = path.find_last_of('/');
#endif
  size_t dot = path.find_last_of('.');
  // A dot before the last separator belongs to a directory: "scans.d/page" gives "", while
  // "scans.d/page.TIF" gives "tif".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string e = path.substr(dot + 1);
  for (char& c : e) c = char(std::tolower(uint8_t(c)));
  return e;
}

// Where two formats share an extension, the one earlier in the plug-in's table wins. A path
// without an extension finds nothing.
const FormatEntry* Plugin::FindByExtension(const std::string& path) const {
  std::string e = ExtensionOf(path);
  if (e.empty()) return nullptr;
  for (const FormatEntry& f : formats_)
    for (const std::string& x : f.extensions)
      if (x == e) return &f;
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> Plugin::CodecVersions() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Display name and exported function. The built-in table below must keep this same order, since
  // the two are paired by position.
  static const char* const kNames[][2] = {{"zlib", "Pixcore_ZlibVersion"},
                                          {"libjpeg", "Pixcore_JpegVersion"},
                                          {"libjpeg-12bit", "Pixcore_Jpeg12Version"},
                                          {"openjpeg", "Pixcore_OpenJpegVersion"},
                                          {"jbigkit", "Pixcore_JbigVersion"},
                                          {"jbig2dec", "Pixcore_Jbig2Version"},
                                          {"inflate", "Pixcore_InflateVersion"}};
#ifdef RS_BUILTIN_PLUGIN
  if (!handle_ && path_ == kBuiltinName) {
    const char* (*const kBuiltin[])() = {
        Pixcore_ZlibVersion, Pixcore_JpegVersion,  Pixcore_Jpeg12Version, Pixcore_OpenJpegVersion,
        Pixcore_JbigVersion, Pixcore_Jbig2Version, Pixcore_InflateVersion};
    // Catches a row added to one table only; it cannot notice a different order.
    static_assert(std::size(kBuiltin) == std::size(kNames));
    for (size_t i = 0; i < std::size(kNames); ++i) {
      const char* (*fn)() = kBuiltin[i];
      if (fn) out.push_back({kNames[i][0], fn() ? fn() : ""});
    }
    return out;
  }
#endif
  if (!handle_) return out;
  // The codec library the plug-in was loaded with (by its soname, so no
  // development link is needed), else the one beside it.
  void* codec = rsplatform::FindLoadedLibrary(kCodecFileName);
  // Falls back to the directory of the resolved plug-in path when the codec library is not already
  // loaded.
  if (!codec) {
    std::string dir = rsplatform::DirectoryOf(path_);
    codec = rsplatform::OpenLibrary((dir + "/" + kCodecFileName).c_str());
  }
  for (const auto& n : kNames) {
    // The plug-in is asked first, then the codec library. A function found in neither leaves its
    // codec out of the result.
    void* sym = rsplatform::LibrarySymbol(handle_, n[1]);
    if (!sym && codec) sym = rsplatform::LibrarySymbol(codec, n[1]);
    auto fn = reinterpret_cast<const char* (*)()>(sym);
    // A null version becomes "", as a std::string must not be built from null.
    if (fn) out.push_back({n[0], fn() ? fn() : ""});
  }
  // The version texts were copied into out above, so they do not depend on the library staying
  // mapped.
  rsplatform::CloseLibrary(codec);
  return out;
}

std::string DefaultPluginPath() {
#ifdef RS_BUILTIN_PLUGIN
  return kBuiltinName;
#else
  // The plug-in is installed beside the kit's own library (build/lib in a
  // build tree, the library directory of an installed package).
  // On Windows the kit is linked into the host: the plug-in is beside the
  // executable.
  std::string self = rsplatform::ModulePathOf(reinterpret_cast<void*>(&DefaultPluginPath));
  // The address of this very function identifies the module that holds the kit. If that module has
  // no known path, the current directory is used.
  std::string dir = self.empty() ? "." : rsplatform::DirectoryOf(self);
  return dir + "/" + kPluginFileName;
#endif
}

const char* StatusName(uint32_t status) {
  switch (status) {
// Turns each row of RS_STATUS_TABLE into a case that returns the name as text, so a new row needs
// no edit here. A row with the value of a case written out below would not compile.
#define RSIMG_STATUS_CASE(name, value) \
  case value:                          \
    return #name;
    RS_STATUS_TABLE(RSIMG_STATUS_CASE)
#undef RSIMG_STATUS_CASE
    case IO_E_READ:
      return "IO_E_READ";
    case IO_E_WRITE:
      return "IO_E_WRITE";
    case IO_E_SEEK:
      return "IO_E_SEEK";
    case IO_E_OPEN:
      return "IO_E_OPEN";
    case IO_E_NOTSUPP:
      return "IO_E_NOTSUPP";
    case FB_E_BADROW:
      return "FB_E_BADROW";
    case FB_E_BADACCESS:
      return "FB_E_BADACCESS";
    default:
      return "STATUS";
  }
}

// Null, meaning no text, becomes an empty string, which StatusText tests for.
std::string RegisteredText(uint32_t status) {
  const char* t = GetStatusText(status, nullptr);
  return t ? t : "";
}

// A short explanation in plain words, or "" for a code without one; the result is never null.
const char* StatusHint(uint32_t status) {
  switch (status) {
    case FMT_E_INVALIDARG:
      return "invalid argument";
    case FMT_E_BADFORMAT:
      return "not a valid file of this format";
    case FMT_E_BADHEADER:
      return "the header describes an image this reader does not decode";
    case FMT_E_BADPAGE:
      return "no such page";
    case FMT_E_CORRUPT:
      return "the image data is corrupt";
    case FMT_E_UNSUPPORTED:
      return "not supported by this format";
    case FMT_E_BADPARAM:
      return "a parameter is missing or not allowed";
    case FMT_E_ABORTED:
      return "stopped";
    case FMT_E_OUTOFMEMORY:
      return "out of memory";
    case FMT_E_TOOLARGE:
    case FMT_W_TOOLARGE:
      return "the image is too large";
    case FMT_W_TRUNCATED:
      return "the file is cut short or damaged; what could be read is kept";
    case IO_E_ENDOFDATA:
      return "unexpected end of data";
    case IO_E_READ:
      return "read error";
    case IO_E_WRITE:
      return "write error";
    case IO_E_SEEK:
      return "seek error";
    default:
      return "";
  }
}

// Gives "NAME (0x%08X)", followed by ": " and the registered text if there is one. An unlisted
// code still shows its number, after the name STATUS.
std::string StatusText(uint32_t status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", status);
  std::string s = std::string(StatusName(status)) + " (" + code + ")";
  std::string t = RegisteredText(status);
  if (!t.empty()) s += ": " + t;
  return s;
}

// Writes one code point in one to four bytes. For example U+20AC takes the three-byte branch and
// becomes E2 82 AC.
static void AppendUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    *out += char(c);
  } else if (c < 0x800) {
    *out += char(0xC0 | (c >> 6));
    *out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Surrogate halves are not characters and have no valid UTF-8 form, so U+FFFD stands in for
    // them.
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    *out += char(0xE0 | (c >> 12));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    *out += char(0xF0 | (c >> 18));
    *out += char(0x80 | ((c >> 12) & 0x3F));
    *out += char(0x80 | ((c >> 6) & 0x3F));
    *out += char(0x80 | (c & 0x3F));
  } else {
    // Recurses only once, as U+FFFD takes the three-byte branch.
    AppendUtf8(out, 0xFFFD);
  }
}

std::string WideToUtf8(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  if constexpr (sizeof(wchar_t) == 2) {
    // UTF-16 (Windows): a high surrogate followed by a low one is one code
    // point; a surrogate alone becomes U+FFFD.
    for (; *text; ++text) {
      uint32_t c = uint16_t(*text);
      // Reading text[1] stays in bounds: text[0] is not the terminator, so at worst text[1] is,
      // and that fails the test.
      if (c >= 0xD800 && c < 0xDC00 && uint16_t(text[1]) >= 0xDC00 && uint16_t(text[1]) < 0xE000) {
        // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (uint16_t(text[1]) - 0xDC00);
        ++text;
      }
      AppendUtf8(&out, c);
    }
  } else {
    // Here each wchar_t is taken as a whole code point; AppendUtf8 replaces values that are out of
    // range.
    for (; *text; ++text) AppendUtf8(&out, uint32_t(*text));
  }
  return out;
}

std::string Latin1ToUtf8(const std::string& text) {
  std::string out;
  // A Latin-1 byte equals its code point. Without the cast a signed char such as 0xE9 would be
  // sign-extended to a huge value instead of becoming C3 A9.
  for (char c : text) AppendUtf8(&out, uint8_t(c));
  return out;
}

// The highest byte comes first: 0x424D5020 gives "BMP " with its space. Unprintable bytes show as
// '?', so such a text does not parse back to the same code.
std::string FourCCText(uint32_t code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = char((code >> shift) & 0xFF);
    s += std::isprint(uint8_t(c)) ? c : '?';
  }
  return s;
}

// Packs one to four printable characters, padded with spaces: "BMP" gives 0x424D5020. Case is
// kept, and *code is written only on success.
bool ParseFourCC(const std::string& text, uint32_t* code) {
  if (text.empty() || text.size() > 4) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    char c = i < text.size() ? text[i] : ' ';
    if (!std::isprint(uint8_t(c))) return false;
    v = (v << 8) | uint8_t(c);
  }
  *code = v;
  return true;
}

uint32_t GetParameters(const FormatEntry& f, int which, FormatParameterList* list) {
  // Cleared before anything else, so a format without fillParameters yields an empty list and
  // status 0.
  std::memset(list, 0, sizeof *list);
  if (!f.d.fillParameters) return 0;
  uint32_t s = f.d.fillParameters(list, 0, which);
  // FlattenParameters trusts count when it walks entries, so a larger count from the plug-in is
  // cut to the limit, even if the call failed.
  if (list->count > FORMAT_PARAMLIST_MAX) list->count = FORMAT_PARAMLIST_MAX;
  return s;
}

// The result points into list and into the plug-in's item tables, so both must outlive it.
std::vector<ParamRef> FlattenParameters(const FormatParameterList& list) {
  std::vector<ParamRef> out;
  // Depth-first with an explicit stack, in table order.
  std::vector<ParamRef> stack;
  // Pushed last to first, so that the first entry is popped first. Testing before the decrement
  // keeps the unsigned index right for an empty list.
  for (uint32_t i = list.count; i-- > 0;) stack.push_back({&list.entries[i], nullptr, 0, 0});
  while (!stack.empty()) {
    ParamRef r = stack.back();
    stack.pop_back();
    out.push_back(r);
    // Entries at depth 9 are still listed but not opened, which ends the walk even if a tree
    // refers back to itself.
    if (r.param->kind != PT_ENUMTREE || !r.param->items || r.depth > 8) continue;
    auto* items = static_cast<const FormatParamTreeItem*>(r.param->items);
    std::vector<ParamRef> children;
    // Each child records its parent parameter and the value of the item it sits under, which tells
    // for which choice it applies.
    for (uint32_t k = 0; k < r.param->count; ++k)
      for (uint32_t j = 0; j < items[k].subCount && items[k].subs; ++j)
        children.push_back({&items[k].subs[j], r.param, items[k].value, r.depth + 1});
    for (size_t k = children.size(); k-- > 0;) stack.push_back(children[k]);
  }
  return out;
}

// The two kinds have different item types, hence the separate casts. Only the parameter's own
// items are searched, not parameters nested below them; no match gives "".
std::string ValueLabel(const FormatParameter& p, uint32_t value) {
  if (!p.items) return "";
  if (p.kind == PT_ENUM) {
    auto* items = static_cast<const FormatParamEnumItem*>(p.items);
    for (uint32_t k = 0; k < p.count; ++k)
      if (items[k].value == value) return WideToUtf8(items[k].label);
  } else if (p.kind == PT_ENUMTREE) {
    auto* items = static_cast<const FormatParamTreeItem*>(p.items);
    for (uint32_t k = 0; k < p.count; ++k)
      if (items[k].value == value) return WideToUtf8(items[k].label);
  }
  return "";
}

const char* KindName(uint32_t kind) {
  switch (kind) {
    case PT_STRING:
      return "string";
    case PT_INT:
      return "int";
    case PT_DOUBLE:
      return "double";
    case PT_RANGE:
      return "range";
    case PT_ENUM:
      return "enum";
    case PT_ENUMTREE:
      return "enum-tree";
    case PT_BLOB:
      return "blob";
    default:
      return "unknown";
  }
}

// Returns false, with *value untouched, when there is no default or the kind does not start with a
// 32-bit value.
bool DefaultValue(const FormatParameter& p, uint32_t* value) {
  if (!p.defaultItem) return false;
  switch (p.kind) {
    case PT_INT:
    case PT_RANGE:
    case PT_ENUM:
    case PT_ENUMTREE:
      // Kind 6 points to a u32; kinds 8 and 10 to an item whose first field
      // is its value.
      std::memcpy(value, p.defaultItem, sizeof *value);
      return true;
    default:
      return false;
  }
}

}  // namespace rskit
