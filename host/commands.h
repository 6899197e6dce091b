// rsimg's commands, one file each (cmd_*.cpp), and what they share
// (commands.cpp). RunCli (cli.cpp) parses the common options and calls one.
#ifndef RSIMG_COMMANDS_H
#define RSIMG_COMMANDS_H

#include <memory>
#include <string>
#include <vector>

#include "options.h"
#include "report.h"
#include "rsformats/hostkit/document.h"
#include "rsformats/hostkit/plugin.h"

namespace rsimg {

// Each takes the words after its name and returns the exit status.
int CmdFormats(const Options& o);                                        // cmd_formats.cpp
int CmdParams(const Options& o, const std::vector<std::string>& args);   // cmd_params.cpp
int CmdVersion(const Options& o);                                        // cmd_version.cpp
int CmdInfo(const Options& o, const std::vector<std::string>& args);     // cmd_info.cpp
int CmdCheck(const Options& o, const std::vector<std::string>& args);    // cmd_check.cpp
int CmdDecode(const Options& o, const std::vector<std::string>& args);   // cmd_convert.cpp
int CmdConvert(const Options& o, const std::vector<std::string>& args);  // cmd_convert.cpp
int CmdDcx(const Options& o, const std::vector<std::string>& args);      // cmd_edit.cpp

// Loads the plug-in (--plugin, else the one beside the kit); false after
// telling why it cannot be loaded.
bool LoadPlugin(const Options& o, rskit::Plugin* plugin);

// A progress bar on stderr when it is a terminal or --progress asks for one
// (none with -q or for batch jobs on several threads).
std::unique_ptr<rskit::ProgressBar> MakeProgress(const Options& o, const std::string& label);

// The arguments of info and check: files, --from and --no-gamma.
struct FileArgs {
  std::vector<std::string> files;
  std::string from;
  bool noGamma = false;
};

// False with *rc, the exit status of the usage error told.
bool ParseFileArgs(const Options& o, const std::string& cmd, const std::vector<std::string>& args,
                   FileArgs* out, int* rc);

// The order a batch on several threads takes its inputs in: the largest
// files first, so that a large file does not start last and leave the other
// threads idle while it ends. Inputs whose size is not known (standard
// input, pipes, files that cannot be read) come before all others, in the
// order given; so do files of equal size.
std::vector<size_t> LargestFirst(const std::vector<std::string>& inputs);

}  // namespace rsimg

#endif  // RSIMG_COMMANDS_H
