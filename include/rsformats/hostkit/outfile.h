// Output that appears only when it is complete: a regular file is written to
// a temporary file beside it and renamed into place on success (through a
// symbolic link, the link's target is replaced; an existing file keeps its
// mode and owner, and one the user may not write is refused); standard
// output, devices and pipes get the finished bytes written directly. A
// terminating signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) removes the
// temporary files of outputs still being written.
#ifndef RSKIT_OUTFILE_H
#define RSKIT_OUTFILE_H

#include <string>

#include "rsformats/hostlib40.h"

#pragma GCC visibility push(default)
namespace rskit {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // path "-" is standard output. With noClobber an existing path is refused.
  bool Open(const std::string& path, bool noClobber, std::string* error);
  // The stream the writer fills.
  DSIO* Stream();
  // Puts the output in place. False with a message when that fails (the
  // temporary file is then removed).
  bool Commit(std::string* error);
  // Drops what was written; an existing file at the path stays as it was.
  void Abort();
  // The temporary file, while there is one (tests).
  const std::string& TempPath() const { return temp_; }

 private:
  enum Kind { kNone, kFile, kDirect };
  Kind kind_ = kNone;
  std::string path_, temp_;
  int tempSlot_ = -1;  // registration for removal on a terminating signal
  bool noClobber_ = false;
  bool toStdout_ = false;
  bool inPlace_ = false;  // copy into the existing file on Commit (keeps its owner)
  DFileStream file_;
  DSizedMemoryBlock memory_;
};

// True when both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace rskit
#pragma GCC visibility pop

#endif  // RSKIT_OUTFILE_H
