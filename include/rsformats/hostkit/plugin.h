// Loading the plug-in as any third-party host does: dlopen, fmt_GetDllInfo,
// GetFormat for every index with zero-filled records.
#ifndef RSKIT_PLUGIN_H
#define RSKIT_PLUGIN_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rsformats/rsformats.h"

// Everything declared here is the kit's interface, exported from the
// library; what its sources keep to themselves stays hidden.
#pragma GCC visibility push(default)
namespace rskit {

struct FormatEntry {
  uint32_t index = 0;  // GetFormat index
  FormatDescriptor d = {};
  FormatHandlerTable t = {};
  std::string id;                       // "PNG", "TGA", ... (trailing blanks dropped)
  std::vector<std::string> extensions;  // "png", "tga", ... lower case
  std::string description, mime, filterName;

  // Every reading, writing and editing call runs in a context, so a table
  // without both context slots offers none of them (a null slot is never
  // called).
  bool HasContext() const { return t.CreateContext && t.DestroyContext; }
  bool CanRead() const {
    return HasContext() && t.Detect && t.OpenRead && t.GetPageInfo && (t.ReadPage || t.ReadPages);
  }
  bool CanWrite() const { return HasContext() && t.PrepareWrite && t.WritePage; }
  // Whole files of several pages: decoded together or edited in place.
  bool Multipage() const { return t.ReadPages || t.InsertPages; }
  bool CanEdit() const { return HasContext() && (t.InsertPages || t.DeletePages || t.MovePages); }
};

class Plugin {
 public:
  Plugin() = default;
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // False with a message; a plug-in of an unknown interface version is
  // refused.
  bool Load(const std::string& path, std::string* error);
  const std::vector<FormatEntry>& Formats() const { return formats_; }
  // By id (case-insensitive, "PNG" or "PNG "); null when unknown.
  const FormatEntry* FindById(const std::string& id) const;
  // By a file name's extension; null when none matches.
  const FormatEntry* FindByExtension(const std::string& path) const;
  uint32_t Version() const { return info_.version; }
  const std::string& Path() const { return path_; }
  // Version texts of the codec libraries the plug-in was loaded with.
  std::vector<std::pair<std::string, std::string>> CodecVersions() const;

 private:
  void* handle_ = nullptr;
  std::string path_;
  FmtDllInfo info_ = {};
  std::vector<FormatEntry> formats_;
};

// The plug-in installed with the kit: librsformats.so.0 in the directory of
// the kit's own library.
std::string DefaultPluginPath();

// Lower-case extension of a path ("" when none).
std::string ExtensionOf(const std::string& path);

// "FMT_E_CORRUPT" and the like; "STATUS" for a code the host does not know.
const char* StatusName(uint32_t status);
// "FMT_E_CORRUPT (0x82650005)", with ": text" when the runtime has a text.
std::string StatusText(uint32_t status);
// The registered text of a status, or "".
std::string RegisteredText(uint32_t status);
// A short plain description of a library or stream status for messages that
// carry no other explanation; empty for unknown codes.
const char* StatusHint(uint32_t status);

std::string WideToUtf8(const wchar_t* text);
// Latin-1 to UTF-8.
std::string Latin1ToUtf8(const std::string& text);
// "TX09", "FMT " (trailing blanks kept) of a four-character code.
std::string FourCCText(uint32_t code);
// Parses a four-character id ("TX09", "BPP" padded to "BPP "); false when
// it is not 1 to 4 printable characters.
bool ParseFourCC(const std::string& text, uint32_t* code);

// The save (which 0) or page (which 1) parameter table of a format. Returns
// the FillParameters status (0 with an empty list when the format has none).
uint32_t GetParameters(const FormatEntry& f, int which, FormatParameterList* list);

// Every parameter of a table with its nesting: top-level records and the
// sub-parameters of tree items (parent is the record and item they hang on).
struct ParamRef {
  const FormatParameter* param;
  const FormatParameter* parent;  // null at the top level
  uint32_t parentValue;           // the parent item value that brings it
  int depth;
};
std::vector<ParamRef> FlattenParameters(const FormatParameterList& list);
// The label of value in an enum or tree parameter, or "".
std::string ValueLabel(const FormatParameter& p, uint32_t value);
// "string", "int", "double", "range", "enum", "enum-tree".
const char* KindName(uint32_t kind);
// The default value of an integer parameter; false when it has none.
bool DefaultValue(const FormatParameter& p, uint32_t* value);

}  // namespace rskit
#pragma GCC visibility pop

#endif  // RSKIT_PLUGIN_H
