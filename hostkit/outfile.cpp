#include "rsformats/hostkit/outfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/file_io.h"
#include "platform/library.h"

namespace rskit {

namespace {

// Temporary files being written, so that a terminating signal (Ctrl-C, kill,
// a closed terminal) removes them instead of leaving them beside the target.
// The handler only reads these slots and calls unlink, which is safe there.
// The table is initialised at compile time: zero pages, untouched until a
// slot is taken (a run-time initialiser would touch all of its pages at
// every start). It has room for the outputs --strict holds until the end of
// a file of many pages; the flags are kept apart from the paths, so that
// finding a free slot reads one small array.
constexpr int kTempSlots = 1024;
constinit std::atomic<bool> g_tempUsed[kTempSlots] = {};
constinit char g_tempPaths[kTempSlots][PATH_MAX] = {};
#ifdef _WIN32
// (The MinGW thread library's mutex has no constant initialiser.)
std::mutex g_tempsMutex;
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGBREAK};
#else
constinit std::mutex g_tempsMutex;
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
#endif

void RemoveTempsAndDie(int sig) {
  for (int i = 0; i < kTempSlots; ++i)
    if (g_tempUsed[i].load(std::memory_order_acquire)) ::unlink(g_tempPaths[i]);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void InstallCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kCleanupSignals) {
#ifdef _WIN32
      // The C runtime's signal(); a signal already ignored stays ignored.
      if (::signal(sig, RemoveTempsAndDie) == SIG_IGN) ::signal(sig, SIG_IGN);
#else
      struct sigaction old;
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = RemoveTempsAndDie;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
#endif
    }
  });
}

// The slot holding path, or -1 when all are taken (the file is then only
// not cleaned up on a signal).
int RegisterTemp(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  InstallCleanup();
  std::lock_guard<std::mutex> lock(g_tempsMutex);
  for (int i = 0; i < kTempSlots; ++i) {
    if (g_tempUsed[i].load(std::memory_order_relaxed)) continue;
    std::memcpy(g_tempPaths[i], path.c_str(), path.size() + 1);
    g_tempUsed[i].store(true, std::memory_order_release);
    return i;
  }
  return -1;
}

void UnregisterTemp(int slot) {
  if (slot < 0) return;
  std::lock_guard<std::mutex> lock(g_tempsMutex);
  g_tempUsed[slot].store(false, std::memory_order_release);
}

// Writes all of [p, p + n) to fd; false with errno set.
bool WriteFd(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// A streamed direct output: bytes are gathered and sent to the descriptor in
// order once kSendBytes are there (large writes go out at once). Seeks,
// reads and size changes reach only the bytes not yet sent. The descriptor
// of a device or pipe path is opened at the first send, as a held output
// opens it at Commit.
class Streamer final : public DSIO {
 public:
  static constexpr size_t kSendBytes = size_t(256) << 10;
  Streamer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    held_.reserve(kSendBytes);
  }
  ~Streamer() override {
    if (owned_) ::close(fd_);
  }
  int64_t GetCurPos() override { return int64_t(pos_); }
  int64_t GetDataSize() override { return int64_t(sent_ + held_.size()); }
  int64_t SetNewSize(int64_t length) override {
    if (length < 0 || uint64_t(length) < sent_) return IoResult(IO_E_SEEK, 0);
    held_.resize(size_t(uint64_t(length) - sent_), 0);
    return 0;
  }
  int64_t Seek(int32_t origin, int64_t offset) override {
    const int64_t size = GetDataSize();
    int64_t base = origin == SEEK_FROM_START     ? 0
                   : origin == SEEK_FROM_CURRENT ? int64_t(pos_)
                   : origin == SEEK_FROM_END     ? size
                                                 : -1;
    if (base < 0 || (offset > 0 && base > INT64_MAX - offset) || base + offset < int64_t(sent_))
      return IoResult(IO_E_SEEK, 0);
    pos_ = uint64_t(base + offset);
    return IoResult(0, uint32_t(pos_));
  }
  int64_t Read(void* buffer, uint64_t n) override {
    if (pos_ < sent_ || n > 0xFFFFFFFFu) return IoResult(IO_E_READ, 0);
    const uint64_t size = sent_ + held_.size();
    const uint64_t left = pos_ < size ? size - pos_ : 0;
    if (n > left) return IoResult(IO_E_ENDOFDATA, uint32_t(left));
    if (n) std::memcpy(buffer, held_.data() + (pos_ - sent_), size_t(n));
    pos_ += n;
    return IoResult(0, uint32_t(n));
  }
  int64_t Write(const void* buffer, uint64_t n) override {
    if (n > 0xFFFFFFFFu || failed_) return IoResult(IO_E_WRITE, 0);
    if (n == 0) return 0;
    if (pos_ < sent_) return IoResult(IO_E_SEEK, 0);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    const size_t at = size_t(pos_ - sent_);
    if (at == held_.size() && held_.size() + n >= kSendBytes) {
      // At the end with enough to send: what is held, then this.
      if (!Send(held_.data(), held_.size()) || !Send(p, size_t(n))) return IoResult(IO_E_WRITE, 0);
      held_.clear();
      pos_ += n;
      return IoResult(0, uint32_t(n));
    }
    if (at + n > held_.size()) held_.resize(at + size_t(n));
    std::memcpy(held_.data() + at, p, size_t(n));
    pos_ += n;
    return IoResult(0, uint32_t(n));
  }
  // Sends what is held; false with error set.
  bool Finish(std::string* error) {
    bool ok = !failed_ && Send(held_.data(), held_.size());
    held_.clear();
    if (owned_ && ::close(fd_) != 0 && ok) {
      ok = false;
      error_ = std::string("write failed: ") + std::strerror(errno);
    }
    owned_ = false;
    if (!ok) *error = error_;
    return ok;
  }
  const std::string& Error() const { return error_; }
  uint64_t Sent() const { return sent_; }

 private:
  bool Send(const uint8_t* p, size_t n) {
    if (n == 0) return true;
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_WRONLY | rsplatform::kBinaryFlag);
      if (fd_ < 0) {
        failed_ = true;
        error_ = std::string("cannot open: ") + std::strerror(errno);
        return false;
      }
      owned_ = true;
    }
    if (!WriteFd(fd_, p, n)) {
      failed_ = true;
      error_ = std::string("write failed: ") + std::strerror(errno);
      return false;
    }
    sent_ += n;
    return true;
  }

  int fd_;
  bool owned_ = false;
  std::string path_;
  std::vector<uint8_t> held_;  // bytes from offset sent_ on
  uint64_t sent_ = 0, pos_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace

OutputFile::~OutputFile() { Abort(); }

// The file a path finally names: symbolic links are followed (a dangling
// link names the file it would create), so an output written through a link
// replaces the link's target and the link stays. Gives up after 40 links,
// as the kernel does.
static bool ResolveLinks(const std::string& path, std::string* out, std::string* error) {
#ifdef _WIN32
  // Windows paths are written as given (no links are followed here).
  (void)error;
  *out = path;
  return true;
#else
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = p;
      return true;
    }
    std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) {
      *error = std::string("cannot read the link: ") + std::strerror(errno);
      return false;
    }
    std::string target(buf.data(), size_t(n));
    size_t slash = p.find_last_of('/');
    if (!target.empty() && target[0] != '/' && slash != std::string::npos)
      target = p.substr(0, slash + 1) + target;
    p = target;
  }
  *error = "too many levels of symbolic links";
  return false;
#endif
}

// lstat where the system has symbolic links; stat on Windows.
static int LinkStat(const char* path, struct stat* st) {
#ifdef _WIN32
  return ::stat(path, st);
#else
  return ::lstat(path, st);
#endif
}

static bool IsLink([[maybe_unused]] const struct stat& st) {
#ifdef _WIN32
  return false;
#else
  return S_ISLNK(st.st_mode);
#endif
}

bool OutputFile::Open(const std::string& path, bool noClobber, std::string* error) {
  path_ = path;
  noClobber_ = noClobber;
  if (path == "-") {
    kind_ = kDirect;
    toStdout_ = true;
    return true;
  }
  struct stat st;
  bool exists = LinkStat(path.c_str(), &st) == 0;
  if (exists && noClobber) {
    *error = "exists (--no-clobber)";
    return false;
  }
  if (exists && IsLink(st)) {
    if (!ResolveLinks(path, &path_, error)) return false;
    exists = ::stat(path_.c_str(), &st) == 0;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    *error = "is a directory";
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    // Devices and pipes are written in place, never renamed over.
    kind_ = kDirect;
    return true;
  }
  // Replacing a file goes through a rename in its directory, which would
  // succeed on a file the user may not write: refuse what the user could not
  // open for writing, as any other program writing the file would.
  if (exists && ::access(path_.c_str(), W_OK) != 0) {
    *error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
#ifdef _WIN32
  size_t slash = path_.find_last_of("/\\");
#else
  size_t slash = path_.find_last_of('/');
#endif
  std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash);
  std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (dir.empty()) dir = "/";
  std::string tmpl = dir + "/." + base + ".rsimg-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  int fd = ::mkstemp(name.data());
  if (fd < 0) {
    *error = std::string("cannot create a file in ") + dir + ": " + std::strerror(errno);
    return false;
  }
  inPlace_ = false;
#ifndef _WIN32
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
    // The replacement keeps the file's owner and group. Where the user may
    // not give a file away (the file belongs to someone else and is only
    // writable through its group or mode), the finished bytes are copied
    // into the existing file instead, which keeps them too.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) inPlace_ = true;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  (void)::fchmod(fd, mode);
#endif
  temp_ = name.data();
  tempSlot_ = RegisterTemp(temp_);
  // The stream does not own the descriptor: its close is done and checked
  // here, as a file system may report a failed write only then.
  file_.Attach(fd, false);
  tempFd_ = fd;
  finished_ = false;
  kind_ = kFile;
  return true;
}

// Writes what the stream holds back and closes the temporary file; false
// with a message when either fails.
bool OutputFile::CloseTemp(std::string* error) {
  if (finished_) return true;
  bool ok = file_.Flush() == 0;
  int failure = ok ? 0 : errno;
  file_.Close();
  if (tempFd_ >= 0 && ::close(tempFd_) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  tempFd_ = -1;
  if (!ok) {
    *error = std::string("write failed: ") + std::strerror(failure);
    return false;
  }
  finished_ = true;
  return true;
}

bool OutputFile::Finish(std::string* error) {
  if (kind_ != kFile) return true;
  if (!CloseTemp(error)) {
    Abort();
    return false;
  }
  return true;
}

void OutputFile::AllowStreaming() {
  if (kind_ == kDirect && !streamer_)
    streamer_ = std::make_unique<Streamer>(toStdout_ ? 1 : -1, path_);
}

std::string OutputFile::StreamError() const {
  return streamer_ ? static_cast<const Streamer*>(streamer_.get())->Error() : std::string();
}

uint64_t OutputFile::Sent() const {
  return streamer_ ? static_cast<const Streamer*>(streamer_.get())->Sent() : 0;
}

DSIO* OutputFile::Stream() {
  if (kind_ == kFile) return &file_;
  if (streamer_) return streamer_.get();
  return &memory_;
}

// Writes all of [p, p + n) to fd; false with a message.
static bool WriteAll(int fd, const uint8_t* p, size_t n, std::string* error) {
  if (WriteFd(fd, p, n)) return true;
  *error = std::string("write failed: ") + std::strerror(errno);
  return false;
}

// Copies the finished temporary file into the existing target, whose inode,
// owner and mode stay.
static bool CopyInto(const std::string& from, const std::string& to, std::string* error) {
  int in = ::open(from.c_str(), O_RDONLY | rsplatform::kBinaryFlag);
  if (in < 0) {
    *error = std::string("cannot reopen the output: ") + std::strerror(errno);
    return false;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | rsplatform::kBinaryFlag);
  if (out < 0) {
    *error = std::string("cannot write: ") + std::strerror(errno);
    ::close(in);
    return false;
  }
  bool ok = true;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot reopen the output: ") + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out, buf.data(), size_t(n), error)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && ok) {
    *error = std::string("write failed: ") + std::strerror(errno);
    ok = false;
  }
  return ok;
}

// Moves the finished temporary file onto the target: replacing it, or only
// when there is none (noClobber). 0, or -1 with errno set.
static int PutInPlace(const std::string& temp, const std::string& path, bool noClobber) {
#ifdef _WIN32
  std::wstring from = rsplatform::WidePath(temp.c_str());
  std::wstring to = rsplatform::WidePath(path.c_str());
  if (MoveFileExW(from.c_str(), to.c_str(), noClobber ? 0 : MOVEFILE_REPLACE_EXISTING)) return 0;
  DWORD e = GetLastError();
  errno = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? EEXIST
          : e == ERROR_ACCESS_DENIED                          ? EACCES
                                                              : EIO;
  return -1;
#else
  if (noClobber) {
    // link() refuses an existing target, unlike rename().
    int rc = ::link(temp.c_str(), path.c_str());
    if (rc == 0) ::unlink(temp.c_str());
    return rc;
  }
  return ::rename(temp.c_str(), path.c_str());
#endif
}

bool OutputFile::Commit(std::string* error) {
  if (kind_ == kFile) {
    // The stream holds the last bytes back until now: a failure to write
    // them, or to close the file, loses the output like any other failed
    // write.
    if (!CloseTemp(error)) {
      Abort();
      return false;
    }
    int rc;
    if (inPlace_) {
      if (!CopyInto(temp_, path_, error)) {
        Abort();
        return false;
      }
      ::unlink(temp_.c_str());
      rc = 0;
    } else {
      rc = PutInPlace(temp_, path_, noClobber_);
    }
    if (rc != 0) {
      *error = std::string("cannot put the output in place: ") + std::strerror(errno);
      Abort();
      return false;
    }
    UnregisterTemp(tempSlot_);
    tempSlot_ = -1;
    temp_.clear();
    finished_ = false;
    kind_ = kNone;
    return true;
  }
  if (kind_ == kDirect && streamer_) {
    kind_ = kNone;
    return static_cast<Streamer*>(streamer_.get())->Finish(error);
  }
  if (kind_ == kDirect) {
    int fd = toStdout_ ? 1 : ::open(path_.c_str(), O_WRONLY | rsplatform::kBinaryFlag);
    if (fd < 0) {
      *error = std::string("cannot open: ") + std::strerror(errno);
      kind_ = kNone;
      return false;
    }
    bool ok = WriteAll(fd, memory_.Data(), size_t(memory_.Size()), error);
    if (!toStdout_) ::close(fd);
    kind_ = kNone;
    return ok;
  }
  return true;
}

void OutputFile::Abort() {
  if (kind_ == kFile) {
    file_.Close();
    if (tempFd_ >= 0) ::close(tempFd_);
    tempFd_ = -1;
    finished_ = false;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    UnregisterTemp(tempSlot_);
    tempSlot_ = -1;
    temp_.clear();
  }
  // A streamed output keeps what it sent; the rest is dropped.
  streamer_.reset();
  kind_ = kNone;
}

bool SameFile(const std::string& a, const std::string& b) {
#ifdef _WIN32
  // The C runtime gives no file numbers: the volume and file index of each.
  auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
    std::wstring w = rsplatform::WidePath(path.c_str());
    HANDLE h = CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!identify(a, &ia) || !identify(b, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
#else
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
#endif
}

}  // namespace rskit
