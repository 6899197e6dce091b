#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "rsformats/hostkit/document.h"
#include "rsformats/hostkit/outfile.h"
#include "rsformats/hostkit/pam.h"
#include "rsformats/hostkit/plugin.h"

namespace rsimg {
using namespace rskit;
namespace {

const char* const kHostVersion = "0.1.0";

// ---------------------------------------------------------------------------
// JSON text.

// Length of the well-formed UTF-8 sequence at s[i] (no overlong forms,
// surrogates or values above U+10FFFF), 0 when the bytes there are not one.
static size_t Utf8Length(const std::string& s, size_t i) {
  auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = byte(i);
  size_t n = c < 0x80                 ? 1
             : c >= 0xC2 && c <= 0xDF ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  if (n <= 1) return n;
  // The second byte's range excludes overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  unsigned hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

// A JSON string. File names and texts are bytes; a byte that does not start
// well-formed UTF-8 becomes U+FFFD, so the output is always valid JSON.
std::string Q(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// A finite number, or null.
std::string JsonNumber(double d) {
  if (!std::isfinite(d)) return "null";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// ---------------------------------------------------------------------------
// Options common to every command.

struct Options {
  std::string plugin;
  bool json = false, quiet = false, verbose = false, strict = false, progress = false;
  bool help = false;
  bool noBars = false;  // batch jobs on several threads draw no progress bars
  Limits limits;
  std::vector<std::string> rest;  // command words and their own options
};

// Messages of one job (a batch conversion buffers them until it ends).
class Reporter {
 public:
  Reporter(const Options& o, bool buffered) : o_(o), buffered_(buffered) {}
  ~Reporter() { Flush(); }
  void Error(const Problem& p) {
    failed_ = true;
    if (o_.json) {
      std::string s = "{\"schema\":1,\"error\":{\"file\":" + Q(p.file);
      if (p.page >= 0) s += ",\"page\":" + std::to_string(p.page);
      if (p.status) {
        s += ",\"status\":" + Q(StatusName(p.status)) + ",\"code\":" + Q(Hex(p.status));
        std::string t = RegisteredText(p.status);
        if (!t.empty()) s += ",\"text\":" + Q(t);
      }
      if (!p.message.empty()) s += ",\"message\":" + Q(p.message);
      Emit(s + "}}\n");
      return;
    }
    std::string s = "rsimg: error: ";
    if (!p.file.empty()) s += p.file + ": ";
    if (p.page >= 0) s += "page " + std::to_string(p.page) + ": ";
    if (p.status) s += StatusText(p.status);
    if (p.status && !p.message.empty()) s += ": ";
    Emit(s + (p.message.empty() ? Hint(p.status) : p.message) + "\n");
  }
  void Warning(const std::string& file, int64_t page, uint32_t status, const std::string& msg) {
    warned_ = true;
    if (o_.quiet) return;
    if (o_.json) {
      std::string s = "{\"schema\":1,\"warning\":{\"file\":" + Q(file);
      if (page >= 0) s += ",\"page\":" + std::to_string(page);
      if (status) s += ",\"status\":" + Q(StatusName(status)) + ",\"code\":" + Q(Hex(status));
      if (!msg.empty()) s += ",\"message\":" + Q(msg);
      Emit(s + "}}\n");
      return;
    }
    std::string s = "rsimg: warning: ";
    if (!file.empty()) s += file + ": ";
    if (page >= 0) s += "page " + std::to_string(page) + ": ";
    if (status) s += StatusText(status) + (msg.empty() ? "" : ": ");
    Emit(s + (msg.empty() ? Hint(status) : msg) + "\n");
  }
  // For a bare status without a registered text: ": " and its description.
  static std::string Hint(uint32_t status) {
    if (!status || !RegisteredText(status).empty() || !*StatusHint(status)) return "";
    return std::string(": ") + StatusHint(status);
  }
  void Note(const std::string& file, const std::string& msg) {
    if (!o_.verbose || o_.json) return;
    Emit("rsimg: " + (file.empty() ? "" : file + ": ") + msg + "\n");
  }
  void Flush() {
    if (buffer_.empty()) return;
    std::lock_guard<std::mutex> lock(Mutex());
    std::fputs(buffer_.c_str(), stderr);
    buffer_.clear();
  }
  bool failed() const { return failed_; }
  bool warned() const { return warned_; }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }

 private:
  void Emit(const std::string& s) {
    if (buffered_) {
      buffer_ += s;
    } else {
      std::lock_guard<std::mutex> lock(Mutex());
      std::fputs(s.c_str(), stderr);
    }
  }
  const Options& o_;
  bool buffered_;
  bool failed_ = false, warned_ = false;
  std::string buffer_;
};

int ExitCode(const Options& o, const Reporter& r) {
  if (r.failed()) return 1;
  if (r.warned() && o.strict) return 3;
  return 0;
}

int Usage(const Options& o, const std::string& message) {
  if (o.json) {
    std::fprintf(stderr, "{\"schema\":1,\"error\":{\"usage\":true,\"message\":%s}}\n",
                 Q(message).c_str());
  } else {
    std::fprintf(stderr, "rsimg: error: %s (see rsimg --help)\n", message.c_str());
  }
  return 2;
}

bool ParseCount(const std::string& s, uint64_t* out) {
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

// ---------------------------------------------------------------------------
// Help texts.

const char* const kMainHelp =
    "usage: rsimg [OPTIONS] COMMAND ...\n"
    "commands:\n"
    "  formats [--json]                         the formats and what each can do\n"
    "  info FILE... [--json]                    format, pages and properties (header only)\n"
    "  check FILE... [--json]                   decode every page, report statuses\n"
    "  decode FILE -o OUT.pam [--page N] [--no-gamma]\n"
    "  convert IN OUT [--from FMT] [--to FMT] [--page N | --all-pages] [-p ID=VALUE]...\n"
    "          [--strip] [--no-clobber] [--no-gamma]\n"
    "  convert IN... -o DIR --to FMT [-j N]     batch conversion\n"
    "  params FMT [--page] [--json]             save (or page) parameter tables\n"
    "  dcx insert FILE POS IN... | dcx delete FILE FIRST COUNT | dcx move FILE FIRST COUNT DEST\n"
    "  --version [--json]\n"
    "options: --plugin PATH, --json, -q, -v, --strict, --progress, --max-pixels N (per page,\n"
    "  default 268435456), --max-total-pixels N (pages held at once, default 268435456),\n"
    "  --max-pages N (default 10000), --help (also after a command)\n"
    "exit status: 0 success, 1 failure, 2 usage error, 3 a warning with --strict\n";

const char* HelpFor(const std::string& cmd) {
  if (cmd == "formats")
    return "usage: rsimg formats [--json]\n"
           "Lists every format of the plug-in: id, extensions, description, MIME type and\n"
           "whether it can be read, written, holds several pages, or be edited in place.\n";
  if (cmd == "info")
    return "usage: rsimg info FILE... [--json] [--from FMT]\n"
           "Shows the detected format and match level, the page count and per page the\n"
           "layout, size, bit count, colours, frame delay, key and transparent colour and\n"
           "every property with its label. Reads headers only.\n";
  if (cmd == "check")
    return "usage: rsimg check FILE... [--json] [--from FMT] [--no-gamma]\n"
           "Decodes every page and reports its status and the image operations the reader\n"
           "returned. Exit status 1 when a page failed.\n";
  if (cmd == "decode")
    return "usage: rsimg decode FILE -o OUT.pam [--page N] [--no-gamma] [--from FMT]\n"
           "Writes one page as PAM (maxval 255) after the reader's operations.\n";
  if (cmd == "convert")
    return "usage: rsimg convert IN OUT [--from FMT] [--to FMT] [--page N | --all-pages]\n"
           "                    [-p ID=VALUE]... [--strip] [--no-clobber] [--no-gamma]\n"
           "       rsimg convert IN... -o DIR --to FMT [-j N]\n"
           "The target is --to (a format id, or PAM) or OUT's extension. -p sets a save\n"
           "parameter by its id (see rsimg params FMT); the others take their defaults.\n"
           "Texts and resolution carry over unless --strip. --all-pages to a single-page\n"
           "format needs %d in OUT. '-' is standard input or output (output needs --to).\n";
  if (cmd == "params")
    return "usage: rsimg params FMT [--page] [--json]\n"
           "The save parameters of a format (--page: the properties its pages report).\n";
  if (cmd == "dcx")
    return "usage: rsimg dcx insert FILE POS IN...\n"
           "       rsimg dcx delete FILE FIRST COUNT\n"
           "       rsimg dcx move FILE FIRST COUNT DEST\n"
           "Edits a DCX file; the file is replaced only when the edit succeeded.\n";
  return kMainHelp;
}

// ---------------------------------------------------------------------------
// Loading.

bool LoadPlugin(const Options& o, Plugin* plugin) {
  std::string path = o.plugin.empty() ? DefaultPluginPath() : o.plugin;
  std::string error;
  if (!plugin->Load(path, &error)) {
    Reporter r(o, false);
    Problem p;
    p.message = error;
    r.Error(p);
    return false;
  }
  return true;
}

std::string Capabilities(const FormatEntry& f, bool json) {
  std::vector<std::pair<const char*, bool>> caps = {{"read", f.CanRead()},
                                                    {"write", f.CanWrite()},
                                                    {"multipage", f.Multipage()},
                                                    {"edit", f.CanEdit()}};
  std::string s;
  for (auto& [name, on] : caps) {
    if (json) {
      s += std::string(s.empty() ? "" : ",") + "\"" + name + "\":" + (on ? "true" : "false");
    } else if (on) {
      s += std::string(s.empty() ? "" : ",") + name;
    }
  }
  return json ? s : (s.empty() ? "-" : s);
}

// ---------------------------------------------------------------------------
// formats, params, --version.

int CmdFormats(const Options& o) {
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  if (o.json) {
    std::string s = "{\"schema\":1,\"formats\":[";
    bool first = true;
    for (const FormatEntry& f : plugin.Formats()) {
      s += first ? "" : ",";
      first = false;
      s += "{\"index\":" + std::to_string(f.index) + ",\"id\":" + Q(f.id) + ",\"extensions\":[";
      for (size_t i = 0; i < f.extensions.size(); ++i) s += (i ? "," : "") + Q(f.extensions[i]);
      s += "],\"description\":" + Q(f.description) + ",\"mime\":" + Q(f.mime) + "," +
           Capabilities(f, true) + "}";
    }
    std::printf("%s]}\n", s.c_str());
    return 0;
  }
  std::printf("%-3s %-5s %-24s %-16s %-38s %s\n", "#", "id", "extensions", "mime", "description",
              "can");
  for (const FormatEntry& f : plugin.Formats()) {
    std::string exts;
    for (const std::string& e : f.extensions) exts += (exts.empty() ? "" : ",") + e;
    std::printf("%-3u %-5s %-24s %-16s %-38s %s\n", f.index, f.id.c_str(), exts.c_str(),
                f.mime.c_str(), f.description.c_str(), Capabilities(f, false).c_str());
  }
  std::printf("PAM (P7) input and output are handled by rsimg itself.\n");
  return 0;
}

std::string ParamJson(const FormatParameter& p);

std::string ItemsJson(const FormatParameter& p) {
  std::string s = "[";
  switch (p.kind) {
    case PT_INT: {
      auto* v = static_cast<const uint32_t*>(p.items);
      for (uint32_t k = 0; v && k < p.count; ++k) s += (k ? "," : "") + std::to_string(v[k]);
      break;
    }
    case PT_RANGE: {
      auto* r = static_cast<const FormatParamRange*>(p.items);
      for (uint32_t k = 0; r && k < p.count; ++k)
        s += std::string(k ? "," : "") + "{\"min\":" + std::to_string(r[k].min) +
             ",\"max\":" + std::to_string(r[k].max) + "}";
      break;
    }
    case PT_ENUM: {
      auto* it = static_cast<const FormatParamEnumItem*>(p.items);
      for (uint32_t k = 0; it && k < p.count; ++k)
        s += std::string(k ? "," : "") + "{\"value\":" + std::to_string(it[k].value) +
             ",\"label\":" + Q(WideToUtf8(it[k].label)) + "}";
      break;
    }
    case PT_ENUMTREE: {
      auto* it = static_cast<const FormatParamTreeItem*>(p.items);
      for (uint32_t k = 0; it && k < p.count; ++k) {
        s += std::string(k ? "," : "") + "{\"value\":" + std::to_string(it[k].value) +
             ",\"label\":" + Q(WideToUtf8(it[k].label)) + ",\"subs\":[";
        for (uint32_t j = 0; it[k].subs && j < it[k].subCount; ++j)
          s += (j ? "," : "") + ParamJson(it[k].subs[j]);
        s += "]}";
      }
      break;
    }
  }
  return s + "]";
}

// Sub-parameter tables nest a few levels at most; the recursion follows the
// static tables of the plug-in, not file data.
std::string ParamJson(const FormatParameter& p) {
  std::string s = "{\"id\":" + Q(FourCCText(p.id)) + ",\"label\":" + Q(WideToUtf8(p.label)) +
                  ",\"kind\":" + Q(KindName(p.kind));
  uint32_t def;
  if (DefaultValue(p, &def)) s += ",\"default\":" + std::to_string(def);
  if (p.kind != PT_STRING && p.kind != PT_DOUBLE) s += ",\"items\":" + ItemsJson(p);
  return s + "}";
}

int CmdParams(const Options& o, const std::vector<std::string>& args) {
  std::string fmt;
  bool page = false;
  for (const std::string& a : args) {
    if (a == "--page")
      page = true;
    else if (!a.empty() && a[0] == '-')
      return Usage(o, "params: unknown option " + a);
    else if (fmt.empty())
      fmt = a;
    else
      return Usage(o, "params: one format only");
  }
  if (fmt.empty()) return Usage(o, "params: which format?");
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  const FormatEntry* f = plugin.FindById(fmt);
  if (!f) {
    std::string ids;
    for (const FormatEntry& e : plugin.Formats()) ids += (ids.empty() ? "" : ", ") + e.id;
    return Usage(o, "params: unknown format " + fmt + "; formats: " + ids);
  }
  FormatParameterList list;
  uint32_t s = GetParameters(*f, page ? 1 : 0, &list);
  Reporter r(o, false);
  if (StatusFailed(s)) {
    r.Error({f->id, -1, s, "FillParameters failed", false});
    return 1;
  }
  if (o.json) {
    std::string out =
        "{\"schema\":1,\"format\":" + Q(f->id) + ",\"table\":" + Q(page ? "page" : "save") +
        ",\"available\":" + (f->d.fillParameters ? "true" : "false") + ",\"parameters\":[";
    for (uint32_t i = 0; i < list.count; ++i) out += (i ? "," : "") + ParamJson(list.entries[i]);
    std::printf("%s]}\n", out.c_str());
    return 0;
  }
  if (!f->d.fillParameters) {
    std::printf("%s: no parameter tables (the format is not built)\n", f->id.c_str());
    return 0;
  }
  std::printf("%s %s parameters:\n", f->id.c_str(), page ? "page" : "save");
  if (list.count == 0) std::printf("  (none)\n");
  for (const ParamRef& ref : FlattenParameters(list)) {
    const FormatParameter& p = *ref.param;
    std::string indent(size_t(2 + ref.depth * 4), ' ');
    std::string line =
        indent + FourCCText(p.id) + "  " + WideToUtf8(p.label) + "  (" + KindName(p.kind);
    uint32_t def;
    if (DefaultValue(p, &def)) line += ", default " + std::to_string(def);
    line += ")";
    if (ref.parent)
      line += "  [with " + FourCCText(ref.parent->id) + "=" + std::to_string(ref.parentValue) + "]";
    std::printf("%s\n", line.c_str());
    if (p.kind == PT_INT && p.items && p.count) {
      std::string v;
      for (uint32_t k = 0; k < p.count; ++k)
        v += (k ? ", " : "") + std::to_string(static_cast<const uint32_t*>(p.items)[k]);
      std::printf("%s    values: %s\n", indent.c_str(), v.c_str());
    } else if (p.kind == PT_RANGE && p.items) {
      auto* rg = static_cast<const FormatParamRange*>(p.items);
      for (uint32_t k = 0; k < p.count; ++k)
        std::printf("%s    range: %u..%u\n", indent.c_str(), rg[k].min, rg[k].max);
    } else if (p.kind == PT_ENUM || p.kind == PT_ENUMTREE) {
      for (uint32_t k = 0; p.items && k < p.count; ++k) {
        uint32_t v = p.kind == PT_ENUM ? static_cast<const FormatParamEnumItem*>(p.items)[k].value
                                       : static_cast<const FormatParamTreeItem*>(p.items)[k].value;
        std::printf("%s    %u  %s\n", indent.c_str(), v, ValueLabel(p, v).c_str());
      }
    }
  }
  return 0;
}

int CmdVersion(const Options& o) {
  Plugin plugin;
  std::string path = o.plugin.empty() ? DefaultPluginPath() : o.plugin;
  std::string error;
  bool ok = plugin.Load(path, &error);
  if (o.json) {
    std::string s = std::string("{\"schema\":1,\"rsimg\":") + Q(kHostVersion) +
                    ",\"plugin\":" + Q(ok ? plugin.Path() : path);
    if (ok) {
      s += ",\"plugin_version\":" + Q(Hex(plugin.Version())) + ",\"interface\":" +
           Q(std::to_string(plugin.Version() >> 16) + "." +
             std::to_string(plugin.Version() & 0xFFFF)) +
           ",\"formats\":" + std::to_string(plugin.Formats().size()) + ",\"codecs\":{";
      bool first = true;
      for (auto& [name, v] : plugin.CodecVersions()) {
        s += (first ? "" : ",") + Q(name) + ":" + Q(v);
        first = false;
      }
      s += "}";
    }
    std::printf("%s}\n", s.c_str());
  } else {
    std::printf("rsimg %s\nplug-in: %s\n", kHostVersion, ok ? plugin.Path().c_str() : path.c_str());
    if (ok) {
      std::printf("plug-in version: %u.%u (%s), %zu formats\n", plugin.Version() >> 16,
                  plugin.Version() & 0xFFFF, Hex(plugin.Version()).c_str(),
                  plugin.Formats().size());
      for (auto& [name, v] : plugin.CodecVersions())
        std::printf("%s %s\n", name.c_str(), v.c_str());
    }
  }
  if (!ok) {
    Reporter r(o, false);
    Problem p;
    p.message = error;
    r.Error(p);
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// info and check.

std::string PropertyValueText(const Property& prop, const FormatParameter* p, bool json) {
  switch (prop.type) {
    case PT_INT: {
      uint32_t v = uint32_t(prop.value.u);
      std::string label = p ? ValueLabel(*p, v) : "";
      if (json) return std::to_string(v) + (label.empty() ? "" : ",\"value_label\":" + Q(label));
      return std::to_string(v) + (label.empty() ? "" : " \"" + label + "\"");
    }
    case PT_DOUBLE: {
      if (json) return JsonNumber(prop.value.d);
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.6g", prop.value.d);
      return buf;
    }
    case PT_STRING: {
      std::string t;
      if (prop.value.text) {
        DString d(prop.value.text);
        t = Latin1ToUtf8(std::string(d.GetText(), size_t(d.GetLength())));
      }
      return json ? Q(t) : "\"" + t + "\"";
    }
    default:
      return json ? "null" : "(block)";
  }
}

const FormatParameter* FindInTable(const std::vector<ParamRef>& flat, uint32_t id) {
  for (const ParamRef& r : flat)
    if (r.param->id == id) return r.param;
  return nullptr;
}

std::string PageJson(Page& p, uint32_t index, const std::vector<ParamRef>& flat) {
  const PageInfo& i = p.info;
  std::string s = "{\"page\":" + std::to_string(index) + ",\"layout\":" + Q(LayoutName(i.layout)) +
                  ",\"layout_code\":" + std::to_string(i.layout) +
                  ",\"width\":" + std::to_string(i.header.biWidth) +
                  ",\"height\":" + std::to_string(i.header.biHeight) +
                  ",\"bit_count\":" + std::to_string(i.header.biBitCount) +
                  ",\"colors\":" + std::to_string(i.header.biClrUsed) +
                  ",\"delay_ms\":" + std::to_string(i.frameDelay) +
                  ",\"key_color\":" + Q(Hex(i.keyColor)) +
                  ",\"transparent_color\":" + Q(Hex(i.transparentColor)) + ",\"properties\":[";
  for (uint64_t k = 0; k < p.props.count; ++k) {
    const Property& prop = p.props.items[k];
    const FormatParameter* par = FindInTable(flat, prop.id);
    s += std::string(k ? "," : "") + "{\"id\":" + Q(FourCCText(prop.id));
    if (par) s += ",\"label\":" + Q(WideToUtf8(par->label));
    s += ",\"kind\":" + Q(KindName(prop.type)) + ",\"value\":" + PropertyValueText(prop, par, true);
    s += "}";
  }
  return s + "]}";
}

void PrintPageText(Page& p, uint32_t index, const std::vector<ParamRef>& flat) {
  const PageInfo& i = p.info;
  std::printf("  page %u: %s %dx%d, %u bits, %u colours, delay %u ms, key %s, transparent %s\n",
              index, LayoutName(i.layout), i.header.biWidth, i.header.biHeight, i.header.biBitCount,
              i.header.biClrUsed, i.frameDelay, Hex(i.keyColor).c_str(),
              Hex(i.transparentColor).c_str());
  for (uint64_t k = 0; k < p.props.count; ++k) {
    const Property& prop = p.props.items[k];
    const FormatParameter* par = FindInTable(flat, prop.id);
    std::string label = par ? WideToUtf8(par->label) : prop.id == PROP_FMT ? "Format" : "";
    std::string value = PropertyValueText(prop, par, false);
    if (prop.id == PROP_FMT && prop.type == PT_INT)
      value =
          "\"" + FourCCText(uint32_t(prop.value.u)) + "\" (" + Hex(uint32_t(prop.value.u)) + ")";
    std::printf("    %s %-22s %s\n", FourCCText(prop.id).c_str(), label.c_str(), value.c_str());
  }
}

std::string OpName(const ImageOp& op) {
  char buf[48];
  switch (op.code) {
    case IMGOP_SWAPRB:
      return "IMGOP_SWAPRB";
    case IMGOP_MIRROR:
      return "IMGOP_MIRROR";
    case IMGOP_FLIP:
      return "IMGOP_FLIP";
    case IMGOP_ROTATE180:
      return "IMGOP_ROTATE180";
    case IMGOP_GAMMA:
      std::snprintf(buf, sizeof buf, "IMGOP_GAMMA %.6g", op.value.d);
      return buf;
    case IMGOP_PALETTE:
      return "IMGOP_PALETTE " + std::to_string(op.value.u);
    case IMGOP_DITHER:
      return "IMGOP_DITHER " + std::to_string(op.value.u);
    default:
      return "op " + std::to_string(op.code);
  }
}

struct FileArgs {
  std::vector<std::string> files;
  std::string from;
  bool noGamma = false;
};

bool ParseFileArgs(const Options& o, const std::string& cmd, const std::vector<std::string>& args,
                   FileArgs* out, int* rc) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--from" && i + 1 < args.size())
      out->from = args[++i];
    else if (a == "--no-gamma")
      out->noGamma = true;
    else if (a != "-" && !a.empty() && a[0] == '-') {
      *rc = Usage(o, cmd + ": unknown option " + a);
      return false;
    } else
      out->files.push_back(a);
  }
  if (out->files.empty()) {
    *rc = Usage(o, cmd + ": no file given");
    return false;
  }
  return true;
}

int CmdInfo(const Options& o, const std::vector<std::string>& args) {
  FileArgs fa;
  int rc = 0;
  if (!ParseFileArgs(o, "info", args, &fa, &rc)) return rc;
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  Reporter r(o, false);
  std::string json = "{\"schema\":1,\"header_only\":true,\"files\":[";
  bool firstFile = true;
  for (const std::string& file : fa.files) {
    Source src;
    Problem pr;
    if (!src.Open(plugin, file, fa.from, o.limits, &pr)) {
      r.Error(pr);
      if (pr.usage) return 2;
      continue;
    }
    if (StatusIsWarning(src.OpenStatus())) r.Warning(file, -1, src.OpenStatus(), "");
    std::string id = src.IsPam() ? "PAM" : src.Format()->id;
    FormatParameterList table;
    std::vector<ParamRef> flat;
    if (!src.IsPam()) {
      GetParameters(*src.Format(), 1, &table);
      flat = FlattenParameters(table);
    }
    std::string pagesJson;
    if (!o.json)
      std::printf("%s: %s (match level %u), %u page%s\n", file.c_str(), id.c_str(), src.Level(),
                  src.PageCount(), src.PageCount() == 1 ? "" : "s");
    for (uint32_t i = 0; i < src.PageCount(); ++i) {
      Problem pp;
      if (!src.Describe(i, &pp)) {
        r.Error(pp);
        continue;
      }
      if (StatusIsWarning(src.GetPage(i).infoStatus))
        r.Warning(file, i, src.GetPage(i).infoStatus, "");
      if (o.json)
        pagesJson += (pagesJson.empty() ? "" : ",") + PageJson(src.GetPage(i), i, flat);
      else
        PrintPageText(src.GetPage(i), i, flat);
    }
    if (!o.json) std::printf("  (header only: pixels were not decoded)\n");
    json += std::string(firstFile ? "" : ",") + "{\"file\":" + Q(file) + ",\"format\":" + Q(id) +
            ",\"match_level\":" + std::to_string(src.Level()) +
            ",\"pages\":" + std::to_string(src.PageCount()) + ",\"page_info\":[" + pagesJson + "]}";
    firstFile = false;
  }
  if (o.json) std::printf("%s]}\n", json.c_str());
  return ExitCode(o, r);
}

std::unique_ptr<ProgressBar> MakeProgress(const Options& o, const std::string& label) {
  if (o.quiet || o.noBars || !(o.progress || isatty(2))) return nullptr;
  return std::make_unique<ProgressBar>(label);
}

int CmdCheck(const Options& o, const std::vector<std::string>& args) {
  FileArgs fa;
  int rc = 0;
  if (!ParseFileArgs(o, "check", args, &fa, &rc)) return rc;
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  Reporter r(o, false);
  std::string json = "{\"schema\":1,\"files\":[";
  bool firstFile = true;
  for (const std::string& file : fa.files) {
    Source src;
    Problem pr;
    if (!src.Open(plugin, file, fa.from, o.limits, &pr)) {
      r.Error(pr);
      if (pr.usage) return 2;
      json += std::string(firstFile ? "" : ",") + "{\"file\":" + Q(file) +
              ",\"ok\":false,\"status\":" + Q(pr.status ? StatusName(pr.status) : "error") +
              ",\"message\":" + Q(pr.message) + ",\"pages\":[]}";
      firstFile = false;
      continue;
    }
    std::string id = src.IsPam() ? "PAM" : src.Format()->id;
    // Opening can already find the file cut short (pages of a table that
    // point past its end): told before the pages.
    if (StatusIsWarning(src.OpenStatus())) r.Warning(file, -1, src.OpenStatus(), "");
    std::vector<uint32_t> all(src.PageCount());
    for (uint32_t i = 0; i < src.PageCount(); ++i) all[i] = i;
    std::vector<Problem> problems;
    auto bar = MakeProgress(o, file);
    // Checking needs the decode, not transformed pixels. Formats that decode
    // page by page are checked a page at a time, each page's pixels dropped
    // before the next, so a file of many pages costs one page of memory.
    DecodeOptions decodeOptions;
    decodeOptions.applyGamma = !fa.noGamma;
    decodeOptions.transform = false;
    if (src.IsPam() || src.OneCall()) {
      src.Decode(all, decodeOptions, bar.get(), &problems);
    } else {
      for (uint32_t i : all) {
        src.Decode({i}, decodeOptions, bar.get(), &problems);
        src.Release(i);
      }
    }
    bar.reset();
    for (const Problem& p : problems) r.Error(p);
    if (!o.json)
      std::printf("%s: %s, %u page%s\n", file.c_str(), id.c_str(), src.PageCount(),
                  src.PageCount() == 1 ? "" : "s");
    std::string pagesJson;
    bool fileOk = problems.empty();
    bool oneCall = src.OneCall(), warnedOnce = false;
    for (uint32_t i = 0; i < src.PageCount(); ++i) {
      // A page never reached (an earlier page of a file decoded in one call
      // was refused) is "not read"; one that failed names its status.
      bool reached = src.Reached(i);
      Page& p = src.GetPage(i);
      bool read = p.decoded || p.released;
      uint32_t st = p.infoStatus && StatusFailed(p.infoStatus) ? p.infoStatus : p.readStatus;
      std::string status = read      ? (StatusIsWarning(st) ? StatusName(st) : "ok")
                           : st      ? StatusName(st)
                           : reached ? "error"
                                     : "not read";
      if (!read) fileOk = false;
      // A format that decodes every page in one call has one status for the
      // call: its warning is told once, for the file.
      if (read && StatusIsWarning(st)) {
        if (!oneCall)
          r.Warning(file, i, st, "");
        else if (!warnedOnce)
          r.Warning(file, -1, st, "");
        warnedOnce = true;
      }
      std::string ops, opsJson, applied, appliedJson;
      for (uint64_t k = 0; k < p.ops.count; ++k) {
        ops += (ops.empty() ? "" : ", ") + OpName(p.ops.items[k]);
        opsJson += std::string(k ? "," : "") + Q(OpName(p.ops.items[k]));
      }
      for (size_t k = 0; k < p.applied.size(); ++k) {
        applied += (k ? ", " : "") + p.applied[k];
        appliedJson += std::string(k ? "," : "") + Q(p.applied[k]);
      }
      if (o.json) {
        pagesJson += std::string(i ? "," : "") + "{\"page\":" + std::to_string(i) +
                     ",\"status\":" + Q(status) + ",\"code\":" + Q(Hex(st)) + ",\"ops\":[" +
                     opsJson + "],\"applied\":[" + appliedJson + "]}";
      } else {
        std::printf("  page %u: %s%s%s%s%s\n", i, status.c_str(),
                    ops.empty() ? "" : "; ops: ", ops.c_str(),
                    applied.empty() ? "" : "; applied: ", applied.c_str());
      }
    }
    json += std::string(firstFile ? "" : ",") + "{\"file\":" + Q(file) + ",\"format\":" + Q(id) +
            ",\"ok\":" + (fileOk ? "true" : "false") +
            ",\"open\":" + Q(src.OpenStatus() ? StatusName(src.OpenStatus()) : "ok") +
            ",\"pages\":[" + pagesJson + "]}";
    firstFile = false;
  }
  if (o.json) std::printf("%s]}\n", json.c_str());
  return ExitCode(o, r);
}

// ---------------------------------------------------------------------------
// decode and convert.

struct ConvertArgs {
  std::vector<std::string> inputs;
  std::string output, outDir, from, to;
  bool allPages = false, strip = false, noClobber = false, noGamma = false;
  bool havePage = false;
  uint32_t page = 0;
  uint32_t jobs = 1;
  std::vector<std::string> params;
  uint64_t failWriteAfter = 0;  // tests: the output stream fails after this many bytes
  bool failWrite = false;
};

// Writes bytes produced by the host itself (PAM) through the output stream.
uint32_t WriteBytes(DSIO* out, const std::vector<uint8_t>& bytes) {
  out->Seek(0, 0);
  int64_t w = out->Write(bytes.data(), bytes.size());
  if (IoFailed(w)) return IoStatus(w);
  return 0;
}

std::string PagePath(const std::string& pattern, uint32_t page) {
  std::string out;
  size_t at = pattern.find("%d");
  return pattern.substr(0, at) + std::to_string(page) + pattern.substr(at + 2);
}

// Output, possibly through a fault-injecting stream for tests.
struct Sink {
  OutputFile file;
  std::unique_ptr<DFaultStream> fault;
  DSIO* stream = nullptr;
};

bool OpenSink(const ConvertArgs& a, const std::string& path, Sink* sink, Problem* pr) {
  std::string error;
  if (!sink->file.Open(path, a.noClobber, &error)) {
    pr->file = path;
    pr->message = error;
    return false;
  }
  sink->stream = sink->file.Stream();
  if (a.failWrite) {
    sink->fault =
        std::make_unique<DFaultStream>(sink->stream, DFaultStream::kFailWrites, a.failWriteAfter);
    sink->stream = sink->fault.get();
  }
  return true;
}

// Converts one input into one output (or one output per page). Messages go
// to r.
void ConvertOne(const Options& o, const Plugin& plugin, const ConvertArgs& a, const std::string& in,
                const std::string& out, const FormatEntry* target, const WriteOptions& wo,
                Reporter& r, bool* usageError) {
  if (in != "-" && out != "-" && SameFile(in, out)) {
    r.Error({in, -1, 0, "input and output are the same file", true});
    *usageError = true;
    return;
  }
  Source src;
  Problem pr;
  if (!src.Open(plugin, in, a.from, o.limits, &pr)) {
    r.Error(pr);
    *usageError |= pr.usage;
    return;
  }
  if (StatusIsWarning(src.OpenStatus())) r.Warning(in, -1, src.OpenStatus(), "");
  std::vector<uint32_t> wanted;
  if (a.allPages) {
    for (uint32_t i = 0; i < src.PageCount(); ++i) wanted.push_back(i);
    if (wanted.empty()) {
      r.Error({in, -1, FMT_E_BADPAGE, "the file has no pages", false});
      return;
    }
  } else {
    if (a.page >= src.PageCount()) {
      r.Error({in, a.page, FMT_E_BADPAGE,
               "out of range (" + std::to_string(src.PageCount()) + " page" +
                   (src.PageCount() == 1 ? "" : "s") + "); nothing written",
               false});
      return;
    }
    wanted.push_back(a.page);
  }
  // Pages are decoded as they are needed: an output file per page takes
  // one page at a time (each dropped once written), a multipage output holds
  // them all (within the total limit). Formats that decode every page in
  // one call decode them at once.
  std::vector<bool> reported(src.PageCount(), false);
  auto decode = [&](const std::vector<uint32_t>& list) {
    auto bar = MakeProgress(o, in);
    std::vector<Problem> problems;
    bool ok = src.Decode(list, !a.noGamma, bar.get(), &problems);
    bar.reset();
    for (const Problem& p : problems) r.Error(p);
    if (!ok) return false;
    for (uint32_t i : list) {
      if (reported[i]) continue;
      reported[i] = true;
      Page& p = src.GetPage(i);
      if (StatusIsWarning(p.readStatus)) r.Warning(in, i, p.readStatus, "");
      for (const std::string& s : p.applied) r.Note(in, "page " + std::to_string(i) + ": " + s);
    }
    return true;
  };
  bool oneCall = src.OneCall();
  if (!decode(oneCall ? wanted : std::vector<uint32_t>{wanted[0]})) return;

  // Whether the target takes one page a file: PAM always; a plug-in format
  // tells in PrepareWrite when it is given two pages (the first one twice,
  // so that no second page is held to learn it).
  bool perPage = false;
  std::vector<std::string> notes, warnings;
  if (!target) {
    perPage = wanted.size() > 1;
  } else if (wanted.size() > 1) {
    std::vector<Page*> probePages;
    probePages.assign(2, &src.GetPage(wanted[0]));
    Problem probe;
    if (!WritePages(*target, probePages, wo, nullptr, nullptr, &notes, &warnings, &perPage,
                    &probe)) {
      probe.file = out;
      r.Error(probe);
      return;
    }
  }
  if (perPage && out.find("%d") == std::string::npos) {
    r.Error({out, -1, 0,
             (target ? target->id : std::string("PAM")) +
                 " holds one page: --all-pages needs %d in the output name",
             true});
    *usageError = true;
    return;
  }

  // Writes pages into one output path; false when it failed (reported).
  auto writeGroup = [&](const std::vector<Page*>& group, const std::string& path) {
    Sink sink;
    Problem op;
    if (!OpenSink(a, path, &sink, &op)) {
      r.Error(op);
      return false;
    }
    if (!target) {
      uint32_t s = WriteBytes(sink.stream, EncodePam(group[0]->raster));
      if (s) {
        r.Error({path, -1, s, "nothing written", false});
        return false;
      }
    } else {
      auto wbar = MakeProgress(o, path);
      bool one = false;
      notes.clear();
      warnings.clear();
      Problem wp;
      bool written =
          WritePages(*target, group, wo, sink.stream, wbar.get(), &notes, &warnings, &one, &wp);
      wbar.reset();
      for (const std::string& n : notes) r.Note(path, n);
      for (const std::string& w : warnings) r.Warning(path, -1, 0, w);
      if (!written) {
        sink.file.Abort();
        wp.file = path;
        if (wp.message.empty()) wp.message = "nothing written";
        r.Error(wp);
        return false;
      }
    }
    std::string error;
    if (!sink.file.Commit(&error)) {
      r.Error({path, -1, 0, error, false});
      return false;
    }
    return true;
  };

  if (perPage) {
    for (uint32_t page : wanted) {
      if (!decode({page})) return;
      if (!writeGroup({&src.GetPage(page)}, PagePath(out, page))) return;
      src.Release(page);
    }
    return;
  }
  if (!decode(wanted)) return;
  std::vector<Page*> pages;
  for (uint32_t i : wanted) pages.push_back(&src.GetPage(i));
  writeGroup(pages, out.find("%d") != std::string::npos && pages.size() == 1
                        ? PagePath(out, wanted[0])
                        : out);
}

// The target format of a conversion: null for PAM.
bool ResolveTarget(const Options& o, const Plugin& plugin, const ConvertArgs& a,
                   const FormatEntry** target, int* rc) {
  *target = nullptr;
  std::string id = a.to;
  std::string valid = "PAM";
  for (const FormatEntry& f : plugin.Formats())
    if (f.CanWrite()) valid += ", " + f.id;
  if (id.empty()) {
    std::string dest = a.outDir.empty() ? a.output : "";
    if (dest == "-" || dest.empty()) {
      *rc = Usage(o, "convert: give --to FMT for this output; writable formats: " + valid);
      return false;
    }
    std::string ext = ExtensionOf(dest);
    if (ext == "pam") return true;
    const FormatEntry* f = plugin.FindByExtension(dest);
    if (!f) {
      *rc = Usage(o, (ext.empty() ? "convert: " + dest + " has no extension to tell the format by"
                                  : "convert: unknown output extension \"." + ext + "\"") +
                         "; use --to with one of " + valid);
      return false;
    }
    id = f->id;
  }
  std::string upper;
  for (char c : id) upper += char(std::toupper(uint8_t(c)));
  if (upper == "PAM") return true;
  const FormatEntry* f = plugin.FindById(id);
  if (!f || !f->CanWrite()) {
    *rc = Usage(o, "convert: " + std::string(f ? "cannot write " : "unknown format ") + id +
                       "; writable formats: " + valid);
    return false;
  }
  *target = f;
  return true;
}

bool ParseConvertArgs(const Options& o, const std::string& cmd,
                      const std::vector<std::string>& args, ConvertArgs* a, int* rc) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    uint64_t n;
    if (s == "--from" && value(&v))
      a->from = v;
    else if (s == "--to" && value(&v))
      a->to = v;
    else if (s == "-o" && value(&v))
      (cmd == "decode" ? a->output : a->outDir) = v;
    else if (s == "--page" && value(&v)) {
      if (!ParseCount(v, &n) || n > 0xFFFFFFFFu) {
        *rc = Usage(o, cmd + ": --page takes a page number");
        return false;
      }
      a->page = uint32_t(n);
      a->havePage = true;
    } else if (s == "--all-pages")
      a->allPages = true;
    else if (s == "-p" && value(&v))
      a->params.push_back(v);
    else if (s == "--strip")
      a->strip = true;
    else if (s == "--no-clobber")
      a->noClobber = true;
    else if (s == "--no-gamma")
      a->noGamma = true;
    else if (s == "-j" && value(&v)) {
      if (!ParseCount(v, &n) || n == 0 || n > 256) {
        *rc = Usage(o, cmd + ": -j takes a thread count from 1 to 256");
        return false;
      }
      a->jobs = uint32_t(n);
    } else if (s == "--test-fail-write" && value(&v) && ParseCount(v, &n)) {
      a->failWrite = true;
      a->failWriteAfter = n;
    } else if (s != "-" && !s.empty() && s[0] == '-') {
      *rc = Usage(o, cmd + ": unknown or incomplete option " + s);
      return false;
    } else {
      a->inputs.push_back(s);
    }
  }
  if (a->allPages && a->havePage) {
    *rc = Usage(o, cmd + ": --page and --all-pages exclude each other");
    return false;
  }
  return true;
}

int CmdDecode(const Options& o, const std::vector<std::string>& args) {
  ConvertArgs a;
  int rc = 0;
  if (!ParseConvertArgs(o, "decode", args, &a, &rc)) return rc;
  if (a.inputs.size() != 1) return Usage(o, "decode: one input file");
  if (a.output.empty()) return Usage(o, "decode: -o OUT.pam is needed");
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  Reporter r(o, false);
  bool usage = false;
  ConvertOne(o, plugin, a, a.inputs[0], a.output, nullptr, WriteOptions(), r, &usage);
  return usage ? 2 : ExitCode(o, r);
}

int CmdConvert(const Options& o, const std::vector<std::string>& args) {
  ConvertArgs a;
  int rc = 0;
  if (!ParseConvertArgs(o, "convert", args, &a, &rc)) return rc;
  bool batch = !a.outDir.empty();
  if (!batch) {
    if (a.inputs.size() != 2) return Usage(o, "convert: needs IN and OUT (or IN... -o DIR)");
    a.output = a.inputs[1];
    a.inputs.pop_back();
  } else {
    if (a.inputs.empty()) return Usage(o, "convert: no input files");
    if (a.to.empty()) return Usage(o, "convert: batch mode needs --to FMT");
  }
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  const FormatEntry* target = nullptr;
  if (!ResolveTarget(o, plugin, a, &target, &rc)) return rc;
  WriteOptions wo;
  wo.strip = a.strip;
  wo.verbose = o.verbose;
  if (!a.params.empty()) {
    if (!target) return Usage(o, "convert: PAM output takes no -p parameters");
    FormatParameterList table;
    GetParameters(*target, 0, &table);
    for (const std::string& p : a.params) {
      ParamValue v;
      std::string error;
      if (!ParseParam(table, p, &v, &error)) return Usage(o, "convert: " + error);
      wo.params.push_back(v);
    }
  }
  if (!batch) {
    Reporter r(o, false);
    bool usage = false;
    ConvertOne(o, plugin, a, a.inputs[0], a.output, target, wo, r, &usage);
    return usage ? 2 : ExitCode(o, r);
  }

  // Batch: independent contexts on N threads; a failed file does not stop
  // the others.
  std::string ext = target ? (target->extensions.empty() ? "out" : target->extensions[0]) : "pam";
  std::string dir = a.outDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Usage(o, "convert: -o " + dir + " is not an existing directory");
  auto outName = [&](const std::string& in) {
    std::string base = in == "-" ? "stdin" : in.substr(in.find_last_of('/') + 1);
    size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    return dir + "/" + base + "." + ext;
  };
  // Two inputs of the same name would overwrite each other's output.
  std::map<std::string, std::string> firstInput;
  for (const std::string& in : a.inputs) {
    auto [it, fresh] = firstInput.emplace(outName(in), in);
    if (!fresh)
      return Usage(
          o, "convert: " + it->second + " and " + in + " would both be written to " + it->first);
  }
  Options quietBars = o;
  quietBars.noBars = a.jobs > 1;
  std::atomic<size_t> next{0};
  std::atomic<bool> anyFailed{false}, anyWarned{false}, anyUsage{false};
  auto worker = [&]() {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= a.inputs.size()) return;
      const std::string& in = a.inputs[i];
      std::string out = outName(in);
      const Options& jobOptions = quietBars;
      Reporter r(jobOptions, a.jobs > 1);
      bool usage = false;
      try {
        ConvertOne(jobOptions, plugin, a, in, out, target, wo, r, &usage);
      } catch (const std::bad_alloc&) {
        r.Error({in, -1, 0, "out of memory", false});
      }
      if (r.failed()) anyFailed = true;
      if (r.warned()) anyWarned = true;
      if (usage) anyUsage = true;
      if (!r.failed() && o.verbose && !o.json) r.Note("", in + " -> " + out);
      r.Flush();
    }
  };
  uint32_t threads = std::min<uint32_t>(a.jobs, uint32_t(a.inputs.size()));
  std::vector<std::thread> pool;
  for (uint32_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  if (anyFailed) return 1;
  if (anyWarned && o.strict) return 3;
  return 0;
}

// ---------------------------------------------------------------------------
// DCX editing.

int CmdDcx(const Options& o, const std::vector<std::string>& args) {
  if (args.empty()) return Usage(o, "dcx: insert, delete or move?");
  const std::string& op = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto number = [](const std::string& s, int32_t* out) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end || v < INT32_MIN || v > INT32_MAX) return false;
    *out = int32_t(v);
    return true;
  };
  int32_t n1 = 0, n2 = 0, n3 = 0;
  const char* slot;
  if (op == "insert") {
    if (rest.size() < 3 || !number(rest[1], &n1)) return Usage(o, "dcx insert FILE POS IN...");
    slot = "InsertPages";
  } else if (op == "delete") {
    if (rest.size() != 3 || !number(rest[1], &n1) || !number(rest[2], &n2))
      return Usage(o, "dcx delete FILE FIRST COUNT");
    slot = "DeletePages";
  } else if (op == "move") {
    if (rest.size() != 4 || !number(rest[1], &n1) || !number(rest[2], &n2) || !number(rest[3], &n3))
      return Usage(o, "dcx move FILE FIRST COUNT DEST");
    slot = "MovePages";
  } else {
    return Usage(o, "dcx: unknown operation " + op + " (insert, delete, move)");
  }
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  Reporter r(o, false);
  const FormatEntry* dcx = plugin.FindById("DCX");
  bool have = dcx && ((op == "insert" && dcx->t.InsertPages && dcx->t.PrepareWrite) ||
                      (op == "delete" && dcx->t.DeletePages) || (op == "move" && dcx->t.MovePages));
  if (!have) {
    r.Error({"DCX", -1, 0, std::string("the format table has no such slot (") + slot + ")", false});
    return 1;
  }
  const std::string& file = rest[0];
  // The edit runs on a copy that replaces the file only when it succeeded.
  std::vector<uint8_t> original;
  {
    DFileStream in;
    if (in.Open(file.c_str(), DFileStream::kRead) != 0) {
      r.Error({file, -1, IO_E_OPEN, std::strerror(errno), false});
      return 1;
    }
    int64_t size = in.GetDataSize();
    original.resize(IoFailed(size) ? 0 : size_t(size));
    if (IoFailed(size) || (size > 0 && IoFailed(in.Read(original.data(), original.size())))) {
      r.Error({file, -1, IO_E_READ, "cannot read", false});
      return 1;
    }
  }
  OutputFile copy;
  std::string error;
  if (!copy.Open(file, false, &error)) {
    r.Error({file, -1, 0, error, false});
    return 1;
  }
  DSIO* stream = copy.Stream();
  int64_t w = stream->Write(original.data(), original.size());
  if (IoFailed(w)) {
    r.Error({file, -1, IoStatus(w), "cannot copy", false});
    return 1;
  }
  stream->Seek(0, 0);
  auto bar = MakeProgress(o, file);
  uint32_t s = 0;
  if (op == "insert") {
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<Page*> pages;
    for (size_t i = 2; i < rest.size(); ++i) {
      auto src = std::make_unique<Source>();
      Problem pr;
      if (!src->Open(plugin, rest[i], "", o.limits, &pr)) {
        r.Error(pr);
        return pr.usage ? 2 : 1;
      }
      std::vector<uint32_t> all;
      for (uint32_t k = 0; k < src->PageCount(); ++k) all.push_back(k);
      std::vector<Problem> problems;
      if (!src->Decode(all, true, nullptr, &problems)) {
        for (const Problem& p : problems) r.Error(p);
        return 1;
      }
      for (uint32_t k : all) pages.push_back(&src->GetPage(k));
      sources.push_back(std::move(src));
    }
    std::vector<std::string> notes, warnings;
    bool single = false;
    Problem wp;
    ProgressBar* progress = bar.get();
    FinishWrite finish = [&](void* ctx, PageInfo** infos, RowSource* srcs, void** ctxs,
                             uint32_t count) {
      DCallback silent;
      return dcx->t.InsertPages(ctx, n1, stream, infos, srcs, ctxs, int32_t(count),
                                progress ? progress : &silent);
    };
    WriteOptions wo;
    wo.verbose = o.verbose;
    if (!WritePages(*dcx, pages, wo, stream, progress, &notes, &warnings, &single, &wp, &finish)) {
      wp.file = file;
      r.Error(wp);
      return 1;
    }
    for (const std::string& n : notes) r.Note(file, n);
  } else {
    void* ctx = nullptr;
    s = dcx->t.CreateContext(0, &ctx);
    if (StatusFailed(s) || !ctx) {
      r.Error({file, -1, StatusFailed(s) ? s : FMT_E_OUTOFMEMORY, "", false});
      return 1;
    }
    if (op == "delete")
      s = dcx->t.DeletePages(ctx, n1, n2, stream, bar.get());
    else
      s = dcx->t.MovePages(ctx, n1, n2, n3, stream);
    dcx->t.DestroyContext(ctx);
    if (StatusFailed(s)) {
      r.Error({file, -1, s, "the file is unchanged", false});
      return 1;
    }
    if (StatusIsWarning(s)) r.Warning(file, -1, s, "");
  }
  bar.reset();
  if (!copy.Commit(&error)) {
    r.Error({file, -1, 0, error, false});
    return 1;
  }
  return ExitCode(o, r);
}

}  // namespace

int RunCli(const std::vector<std::string>& args) {
  Options o;
  bool version = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    uint64_t n;
    if (a == "--plugin") {
      if (!value(&o.plugin)) return Usage(o, "--plugin needs a path");
    } else if (a == "--json")
      o.json = true;
    else if (a == "-q" || a == "--quiet")
      o.quiet = true;
    else if (a == "-v" || a == "--verbose")
      o.verbose = true;
    else if (a == "--strict")
      o.strict = true;
    else if (a == "--progress")
      o.progress = true;
    else if (a == "-h" || a == "--help")
      o.help = true;
    else if (a == "--version")
      version = true;
    else if (a == "--max-pixels" || a == "--max-pages" || a == "--max-total-pixels") {
      if (!value(&v) || !ParseCount(v, &n) || n == 0)
        return Usage(o, a + " needs a positive number");
      if (a == "--max-pixels")
        o.limits.maxPixels = n;
      else if (a == "--max-total-pixels")
        o.limits.maxTotalPixels = n;
      else
        o.limits.maxPages = uint32_t(std::min<uint64_t>(n, 0xFFFFFFFFu));
    } else {
      o.rest.push_back(a);
    }
  }
  if (version && o.rest.empty()) return CmdVersion(o);
  if (o.rest.empty()) {
    std::fputs(kMainHelp, o.help ? stdout : stderr);
    return o.help ? 0 : 2;
  }
  std::string cmd = o.rest[0];
  std::vector<std::string> rest(o.rest.begin() + 1, o.rest.end());
  static const char* const kCommands[] = {"formats", "info",   "check", "decode",
                                          "convert", "params", "dcx"};
  bool known = std::find_if(std::begin(kCommands), std::end(kCommands),
                            [&](const char* c) { return cmd == c; }) != std::end(kCommands);
  if (!known) return Usage(o, "unknown command " + cmd);
  if (o.help) {
    std::fputs(HelpFor(cmd), stdout);
    return 0;
  }
  if (cmd == "formats") {
    if (!rest.empty()) return Usage(o, "formats takes no arguments");
    return CmdFormats(o);
  }
  if (cmd == "info") return CmdInfo(o, rest);
  if (cmd == "check") return CmdCheck(o, rest);
  if (cmd == "decode") return CmdDecode(o, rest);
  if (cmd == "convert") return CmdConvert(o, rest);
  if (cmd == "params") return CmdParams(o, rest);
  return CmdDcx(o, rest);
}

}  // namespace rsimg
