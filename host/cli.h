// The rsimg command line.
#ifndef RSIMG_CLI_H
#define RSIMG_CLI_H

#include <string>
#include <vector>

namespace rsimg {

// Runs one command line (without the program name); returns the exit
// status: 0 success, 1 failure, 2 usage error, 3 a warning under --strict.
int RunCli(const std::vector<std::string>& args);

}  // namespace rsimg

#endif  // RSIMG_CLI_H
