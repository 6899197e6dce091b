// What several commands share: loading the plug-in, progress bars, the
// arguments of info and check.
#include "commands.h"

#include <unistd.h>

namespace rsimg {
using namespace rskit;

bool LoadPlugin(const Options& o, Plugin* plugin) {
  std::string path = o.plugin.empty() ? DefaultPluginPath() : o.plugin;
  std::string error;
  // Load fills error on failure, and the message is reported here, so callers only have to return
  // their exit status.
  if (!plugin->Load(path, &error)) {
    Reporter r(o, false);
    Problem p;
    p.message = error;
    r.Error(p);
    return false;
  }
  return true;
}

std::unique_ptr<ProgressBar> MakeProgress(const Options& o, const std::string& label) {
  // -q and noBars win even over --progress. The result is null when no bar is wanted, so callers
  // must test it before use.
  if (o.quiet || o.noBars || !(o.progress || isatty(2))) return nullptr;
  return std::make_unique<ProgressBar>(label);
}

bool ParseFileArgs(const Options& o, const std::string& cmd, const std::vector<std::string>& args,
                   FileArgs* out, int* rc) {
  // A lone "-" counts as a file, not as an option. The index is stepped over the value of --from,
  // which keeps that word out of the file list.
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

}  // namespace rsimg
