// RunCli: the common options, then the command they name.
#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "commands.h"

namespace rsimg {

// Turns one command line into an exit status: ParseOptions takes the common options, the first
// word left in o.rest picks the command, and the words after it become that command's arguments.
// Version, missing command, unknown name and help are settled in that order, each returning before
// a command can run.
int RunCli(const std::vector<std::string>& args) {
  Options o;
  bool version = false;
  int rc = 0;
  if (!ParseOptions(args, &o, &version, &rc)) return rc;
  // Once a command is named, the version flag changes nothing here.
  if (version && o.rest.empty()) return CmdVersion(o);
  if (o.rest.empty()) {
    std::fputs(kMainHelp, o.help ? stdout : stderr);
    return o.help ? 0 : 2;
  }
  std::string cmd = o.rest[0];
  std::vector<std::string> rest(o.rest.begin() + 1, o.rest.end());
  // A name added here needs its own branch below, or it would end up in CmdDcx.
  static const char* const kCommands[] = {"formats", "info",   "check", "decode",
                                          "convert", "params", "dcx"};
  bool known = std::find_if(std::begin(kCommands), std::end(kCommands),
                            [&](const char* c) { return cmd == c; }) != std::end(kCommands);
  if (!known) return Usage(o, "unknown command " + cmd);
  // Comes after the name check, so HelpFor gets only listed names; the command's own arguments are
  // not looked at.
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
  // Of the listed names only "dcx" gets this far.
  return CmdDcx(o, rest);
}

}  // namespace rsimg
