// rsimg's command line: the options common to every command and the help
// texts.
#ifndef RSIMG_OPTIONS_H
#define RSIMG_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "rsformats/hostkit/document.h"

namespace rsimg {

// Options common to every command.
struct Options {
  std::string plugin;
  bool json = false, quiet = false, verbose = false, strict = false, progress = false;
  bool help = false;
  bool noBars = false;  // batch jobs on several threads draw no progress bars
  rskit::Limits limits;
  std::vector<std::string> rest;  // command words and their own options
};

// Takes the common options from args, wherever they stand; the other words
// go to o->rest in their order. *version is set for --version. False with
// *rc, the exit status of the usage error told, when an option is wrong.
bool ParseOptions(const std::vector<std::string>& args, Options* o, bool* version, int* rc);

// A decimal count of at most 19 digits.
bool ParseCount(const std::string& s, uint64_t* out);

// rsimg --help.
extern const char* const kMainHelp;
// rsimg COMMAND --help (the main help for a command it does not know).
const char* HelpFor(const std::string& cmd);

}  // namespace rsimg

#endif  // RSIMG_OPTIONS_H
