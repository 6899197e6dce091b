// rsimg --version: rsimg's, the plug-in's and the codecs' versions.
#include <cstdio>

#include "commands.h"

namespace rsimg {
using namespace rskit;

namespace {

// The text and JSON forms both print this one constant.
const char* const kHostVersion = "0.1.0";

}  // namespace

// Loads the plug-in itself instead of through LoadPlugin, because rsimg's own version has to be
// printed even when loading fails.
int CmdVersion(const Options& o) {
  Plugin plugin;
  std::string path = o.plugin.empty() ? DefaultPluginPath() : o.plugin;
  std::string error;
  bool ok = plugin.Load(path, &error);
  if (o.json) {
    // The object stays open until the final printf adds the brace, so the plug-in's members can be
    // added in between. After a failed load it names the path that was tried.
    std::string s = std::string("{\"schema\":1,\"rsimg\":") + Q(kHostVersion) +
                    ",\"plugin\":" + Q(ok ? plugin.Path() : path);
    if (ok) {
      // The upper 16 bits are the major number and the lower 16 the minor: 0x00010002 gives "1.2".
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
  // Told after the version output, so a failed load still leaves that output complete and only
  // then gives status 1.
  if (!ok) {
    Reporter r(o, false);
    Problem p;
    p.message = error;
    r.Error(p);
    return 1;
  }
  return 0;
}

}  // namespace rsimg
