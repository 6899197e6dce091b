// rsimg formats: the plug-in's formats and what each can do.
#include <cstdio>

#include "commands.h"

namespace rsimg {
using namespace rskit;

namespace {

// With json set, returns object members without braces, for the caller to embed, and lists all
// four flags as true or false. Otherwise it names just those that are on: a format that can only
// read and write gives "read,write", and one with none gives "-".
std::string Capabilities(const FormatEntry& f, bool json) {
  std::vector<std::pair<const char*, bool>> caps = {{"read", f.CanRead()},
                                                    {"write", f.CanWrite()},
                                                    {"multipage", f.Multipage()},
                                                    {"edit", f.CanEdit()}};
  std::string s;
  for (auto& [name, on] : caps) {
    if (json) {
      // The std::string wrapper makes + join text; two bare literals could not be added.
      s += std::string(s.empty() ? "" : ",") + "\"" + name + "\":" + (on ? "true" : "false");
    } else if (on) {
      s += std::string(s.empty() ? "" : ",") + name;
    }
  }
  return json ? s : (s.empty() ? "-" : s);
}

}  // namespace

int CmdFormats(const Options& o) {
  Plugin plugin;
  if (!LoadPlugin(o, &plugin)) return 1;
  if (o.json) {
    std::string s = "{\"schema\":1,\"formats\":[";
    // Puts a comma before each entry except the first, so an empty table still gives a valid empty
    // array.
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
  // The widths must match those of the row format below. They are minimums: a longer value is not
  // cut but pushes the later columns right.
  std::printf("%-3s %-5s %-24s %-16s %-38s %s\n", "#", "id", "extensions", "mime", "description",
              "can");
  for (const FormatEntry& f : plugin.Formats()) {
    std::string exts;
    for (const std::string& e : f.extensions) exts += (exts.empty() ? "" : ",") + e;
    std::printf("%-3u %-5s %-24s %-16s %-38s %s\n", f.index, f.id.c_str(), exts.c_str(),
                f.mime.c_str(), f.description.c_str(), Capabilities(f, false).c_str());
  }
  // Reached in text mode only, so the JSON output stays parseable.
  std::printf("PAM (P7) input and output are handled by rsimg itself.\n");
  return 0;
}

}  // namespace rsimg
