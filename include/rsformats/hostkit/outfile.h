// Output that appears only when it is complete: a regular file is written to
// a temporary file beside it and renamed into place on success (through a
// symbolic link, the link's target is replaced; an existing file keeps its
// mode and owner, and one the user may not write is refused); standard
// output, devices and pipes get the finished bytes written directly. A
// terminating signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) removes the
// temporary files of outputs still being written.
//
// Standard output, devices and pipes may instead stream (AllowStreaming):
// the bytes go out as they are written, a few hundred KiB at a time, so that
// a large output is never held in memory and the reader at the other end
// starts at once. What was sent cannot be taken back: a conversion that
// fails after the first 256 KiB leaves those bytes, a cut-short file, in the
// pipe (the caller reports the failure and exits with an error); a failure
// before then, or an output smaller than that, leaves nothing, as when
// holding. Streaming suits writers that only append (a seek back over bytes
// already sent fails with IO_E_SEEK); regular files never stream.
#ifndef RSKIT_OUTFILE_H
#define RSKIT_OUTFILE_H

#include <cstdint>
#include <memory>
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
  // Streams an output that is not a regular file (see above); call after
  // Open and before Stream. No effect on regular files.
  void AllowStreaming();
  // True when the output streams.
  bool Streaming() const { return kind_ == kDirect && streamer_ != nullptr; }
  // Why a streamed write failed ("write failed: ..."), or "".
  std::string StreamError() const;
  // Bytes of a streamed output already sent (they stay, whatever follows).
  uint64_t Sent() const;
  // The stream the writer fills.
  DSIO* Stream();
  // Ends writing without putting the output in place yet: the last bytes
  // are written and the temporary file is closed, so that many finished
  // outputs can wait for Commit or Abort without a descriptor each. False
  // with a message when the last bytes or the close fail (the output is
  // then dropped). No effect on other outputs.
  bool Finish(std::string* error);
  // Puts the output in place. False with a message when that fails (the
  // temporary file is then removed).
  bool Commit(std::string* error);
  // Drops what was written; an existing file at the path stays as it was.
  void Abort();
  // The temporary file, while there is one (tests).
  const std::string& TempPath() const { return temp_; }

 private:
  bool CloseTemp(std::string* error);
  enum Kind { kNone, kFile, kDirect };
  Kind kind_ = kNone;
  std::string path_, temp_;
  int tempSlot_ = -1;      // registration for removal on a terminating signal
  int tempFd_ = -1;        // the temporary file's descriptor, closed here (its close is checked)
  bool finished_ = false;  // the temporary file is written and closed
  bool noClobber_ = false;
  bool toStdout_ = false;
  bool inPlace_ = false;  // copy into the existing file on Commit (keeps its owner)
  DFileStream file_;
  DSizedMemoryBlock memory_;
  std::unique_ptr<DSIO> streamer_;  // a streamed direct output
};

// True when both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace rskit
#pragma GCC visibility pop

#endif  // RSKIT_OUTFILE_H
