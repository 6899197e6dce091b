// Our implementation of the host runtime: streams, frame buffers, progress,
// strings, memory and status texts.
#include "host_runtime/hostlib40.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/file_io.h"

// ---------------------------------------------------------------------------
// Memory.

namespace {

// The allocation and live-block counts are kept per thread, so that an
// allocation pays a plain load and store instead of locked operations on a
// line that every thread of a batch writes. A thread takes a record from a
// list that only grows (one record a thread at a time, handed on to a new
// thread when its thread ends, so the counts it holds are never lost) and
// the totals are the sums over the list. A thread that allocates or frees
// after its record was handed on (from a destructor run at its exit) counts
// in the shared record instead.
struct alignas(64) ThreadCounts {
  std::atomic<uint64_t> allocs{0};
  std::atomic<int64_t> live{0};
  std::atomic<bool> taken{true};
  ThreadCounts* next = nullptr;
};
std::atomic<ThreadCounts*> gCountsList{nullptr};
ThreadCounts gSharedCounts;  // updated with locked operations

// The thread's record, and whether it was handed on at the thread's exit.
// One trivial object, so that a call finds both with one look-up.
struct ThreadState {
  ThreadCounts* counts;
  bool released;
};
thread_local ThreadState tState = {nullptr, false};

// Hands the thread's record on when the thread ends.
struct CountsRelease {
  bool armed = false;
  ~CountsRelease() {
    ThreadState& st = tState;
    if (st.counts) st.counts->taken.store(false, std::memory_order_release);
    st.counts = nullptr;
    st.released = true;
  }
};
thread_local CountsRelease tCountsRelease;

ThreadCounts* TakeCounts(ThreadState& st) {
  ThreadCounts* c = nullptr;
  for (ThreadCounts* p = gCountsList.load(std::memory_order_acquire); p && !c; p = p->next) {
    bool idle = false;
    if (!p->taken.load(std::memory_order_relaxed) &&
        p->taken.compare_exchange_strong(idle, true, std::memory_order_acq_rel))
      c = p;
  }
  if (!c) {
    c = new (std::nothrow) ThreadCounts;
    if (!c) return nullptr;
    c->next = gCountsList.load(std::memory_order_relaxed);
    while (!gCountsList.compare_exchange_weak(c->next, c, std::memory_order_acq_rel)) {
    }
  }
  tCountsRelease.armed = true;  // constructs it, so that it runs at the thread's exit
  st.counts = c;
  return c;
}

// The calling thread's record; null when it has none (counts then go to
// the shared record).
ThreadCounts* MyCounts() {
  ThreadState& st = tState;
  if (st.counts) return st.counts;
  return st.released ? nullptr : TakeCounts(st);
}

// Adds delta to a count of the thread's record (a plain load and store:
// only this thread writes it), or of the shared record.
template <class T>
void Add(ThreadCounts* c, std::atomic<T> ThreadCounts::*field, T delta) {
  if (c) {
    std::atomic<T>& n = c->*field;
    n.store(n.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  } else {
    (gSharedCounts.*field).fetch_add(delta);
  }
}

template <class T>
T Sum(std::atomic<T> ThreadCounts::*field) {
  T total = (gSharedCounts.*field).load();
  for (ThreadCounts* p = gCountsList.load(std::memory_order_acquire); p; p = p->next)
    total += (p->*field).load(std::memory_order_relaxed);
  return total;
}

// Fault injection: while gFailAt is set, allocations are numbered from the
// arming on (a locked count shared by all threads; tests only).
std::atomic<uint64_t> gFailAt{0};  // allocation number, from the arming, that fails; 0 off
std::atomic<int> gFailEvery{0};
std::atomic<uint64_t> gArmedCount{0};

// Counts one allocation; false when fault injection says it must fail.
bool AllocationAllowed(ThreadCounts* c) {
  Add(c, &ThreadCounts::allocs, uint64_t(1));
  uint64_t at = gFailAt.load(std::memory_order_acquire);
  if (at == 0) return true;
  uint64_t n = ++gArmedCount;
  return gFailEvery.load() ? n < at : n != at;
}

// Blocks carry a 16-byte header holding their size, so that MKreallocI can
// zero the new tail and the live count stays exact.
constexpr size_t kHeader = 16;
// Blocks of at least this many bytes are taken zeroed from calloc (below
// the allocator's smallest threshold for mapping blocks of their own).
constexpr uint64_t kCallocAbove = 64 * 1024;
}  // namespace

extern "C" {

void* MKallocI(uint64_t size, uint32_t /*flags*/) {
  ThreadCounts* c = MyCounts();
  if (size > (uint64_t(1) << 46) || !AllocationAllowed(c)) return nullptr;
  // A small block comes from malloc and is cleared here: calloc goes past
  // the allocator's per-thread cache, so blocks freed by one call would not
  // be handed out again to the next but pile up in the fast bins, and the
  // next block above 1 KiB (a format's context) would then pay for merging
  // them all. A large block keeps calloc, which takes pages the system
  // cleared and leaves them untouched until they are written.
  uint8_t* p;
  if (size < kCallocAbove) {
    p = static_cast<uint8_t*>(std::malloc(size + kHeader));
    if (p) std::memset(p + kHeader, 0, size);
  } else {
    p = static_cast<uint8_t*>(std::calloc(1, size + kHeader));
  }
  if (!p) return nullptr;
  std::memcpy(p, &size, sizeof(size));
  Add(c, &ThreadCounts::live, int64_t(1));
  return p + kHeader;
}

void* MKreallocI(void* block, uint64_t size, uint32_t flags) {
  if (!block) return MKallocI(size, flags);
  if (size > (uint64_t(1) << 46) || !AllocationAllowed(MyCounts())) return nullptr;
  uint8_t* base = static_cast<uint8_t*>(block) - kHeader;
  uint64_t old;
  std::memcpy(&old, base, sizeof(old));
  auto* p = static_cast<uint8_t*>(std::realloc(base, size + kHeader));
  if (!p) return nullptr;
  if (size > old) std::memset(p + kHeader + old, 0, size - old);
  std::memcpy(p, &size, sizeof(size));
  return p + kHeader;
}

void MKfree(void* block) {
  if (!block) return;
  Add(MyCounts(), &ThreadCounts::live, int64_t(-1));
  std::free(static_cast<uint8_t*>(block) - kHeader);
}

void MKSetAllocFailure(uint64_t nth, int every) {
  gFailAt.store(0);
  gArmedCount.store(0);
  gFailEvery.store(every);
  gFailAt.store(nth, std::memory_order_release);
}

uint64_t MKAllocCount(void) { return Sum(&ThreadCounts::allocs); }
int64_t MKLiveBlocks(void) { return Sum(&ThreadCounts::live); }

}  // extern "C"

// ---------------------------------------------------------------------------
// Status texts.

namespace {
struct Facility {
  std::string name;
  std::map<uint32_t, std::string> texts;
};
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::map<uint32_t, Facility>& Registry() {
  static auto* r = new std::map<uint32_t, Facility>;  // never destroyed: used at exit
  return *r;
}
}  // namespace

extern "C" {

uint32_t RegisterFacilityErrorInfo(uint32_t facility, const DS_ECodeDescription* table,
                                   uint64_t count, const char* name) {
  if (count && !table) return FMT_E_INVALIDARG;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Facility f;
  f.name = name ? name : "";
  for (uint64_t i = 0; i < count; ++i)
    f.texts[table[i].code & 0xFFFFu] = table[i].text ? table[i].text : "";
  Registry()[facility & 0x1FFu] = std::move(f);
  return 0;
}

uint32_t UnRegisterFacilityErrorInfo(uint32_t facility) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(facility & 0x1FFu);
  return 0;
}

const char* GetStatusText(uint32_t status, const char** facilityName) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Registry().find((status >> 16) & 0x1FFu);
  if (it == Registry().end()) {
    if (facilityName) *facilityName = nullptr;
    return nullptr;
  }
  if (facilityName) *facilityName = it->second.name.c_str();
  auto t = it->second.texts.find(status & 0xFFFFu);
  return t == it->second.texts.end() ? nullptr : t->second.c_str();
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Streams.

namespace {
// Resolves (origin, offset) against the current position and the size.
bool ResolveSeek(int32_t origin, int64_t offset, int64_t cur, int64_t size, int64_t* out) {
  int64_t base;
  switch (origin) {
    case SEEK_FROM_START:
      base = 0;
      break;
    case SEEK_FROM_CURRENT:
      base = cur;
      break;
    case SEEK_FROM_END:
      base = size;
      break;
    default:
      return false;
  }
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return false;
  *out = base + offset;
  return true;
}
// Counts above 4 GiB do not fit the low half of a result.
constexpr uint64_t kMaxTransfer = 0xFFFFFFFFu;
}  // namespace

DSIO::~DSIO() = default;

int64_t DSIO::RandomRead(void* buffer, uint64_t n, int32_t origin, int64_t offset) {
  int64_t r = Seek(origin, offset);
  if (IoFailed(r)) return r;
  return Read(buffer, n);
}

DFileStream::DFileStream() = default;
DFileStream::~DFileStream() { Close(); }

uint32_t DFileStream::Open(const char* path, Mode mode) {
  Close();
  int flags = rsplatform::kOpenFlags;
  if (mode == kRead) flags |= O_RDONLY;
  if (mode == kCreate) flags |= O_RDWR | O_CREAT | O_TRUNC;
  if (mode == kReadWrite) flags |= O_RDWR;
  fd_ = ::open(path, flags, 0666);
  owned_ = true;
  Adopt();
  return fd_ < 0 ? uint32_t(IO_E_OPEN) : 0u;
}

void DFileStream::Attach(int fd, bool owned) {
  Close();
  fd_ = fd;
  owned_ = owned;
  Adopt();
}

void DFileStream::Adopt() {
  buffered_ = false;
  dirty_ = false;
  writeFailed_ = false;
  pos_ = 0;
  filePos_ = -1;
  bufferHeld_ = 0;
  if (fd_ < 0) return;
  // Only a regular file has a size to check reads against and offsets to
  // read at; a descriptor opened for appending writes at the end whatever
  // the position says, so it keeps the descriptor's own offset.
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (rsplatform::OpenedForAppend(fd_)) return;
  off_t p = ::lseek(fd_, 0, SEEK_CUR);
  if (p < 0) return;
  pos_ = filePos_ = int64_t(p);
  buffered_ = true;
}

void DFileStream::Close() {
  if (fd_ >= 0 && dirty_) (void)Flush();
  if (fd_ >= 0 && !owned_ && buffered_ && filePos_ != pos_) {
    // A descriptor that stays open is left where the stream's position is.
    ::lseek(fd_, pos_, SEEK_SET);
  }
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
  buffered_ = false;
  dirty_ = false;
  writeFailed_ = false;
  bufferHeld_ = 0;
  delete[] buffer_;
  buffer_ = nullptr;
}

int64_t DFileStream::GetCurPos() {
  if (buffered_) return pos_;
  off_t p = ::lseek(fd_, 0, SEEK_CUR);
  return p < 0 ? IoResult(IO_E_SEEK, 0) : int64_t(p);
}

int64_t DFileStream::GetDataSize() {
  struct stat st;
  if (fstat(fd_, &st) != 0) return IoResult(IO_E_READ, 0);
  // Bytes still held may reach past the file's end.
  if (dirty_ && bufferStart_ + int64_t(bufferHeld_) > int64_t(st.st_size))
    return bufferStart_ + int64_t(bufferHeld_);
  return int64_t(st.st_size);
}

uint32_t DFileStream::Flush() {
  if (dirty_) {
    // Sent at their own offset: the descriptor's offset is not used.
    dirty_ = false;
    uint64_t done = 0;
    while (done < bufferHeld_) {
      int64_t w =
          rsplatform::PWrite(fd_, buffer_ + done, bufferHeld_ - done, bufferStart_ + int64_t(done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        writeFailed_ = true;
        break;
      }
      done += uint64_t(w);
    }
    // Written, the bytes stay as read-ahead; lost, they are dropped.
    if (writeFailed_) bufferHeld_ = 0;
  }
  return writeFailed_ ? uint32_t(IO_E_WRITE) : 0u;
}

int64_t DFileStream::SetNewSize(int64_t length) {
  if (length < 0) return IoResult(IO_E_SEEK, 0);
  if (dirty_ && Flush() != 0) return IoResult(IO_E_WRITE, 0);
  // The buffer may hold bytes the new size cuts off.
  bufferHeld_ = 0;
  return ::ftruncate(fd_, length) == 0 ? 0 : IoResult(IO_E_WRITE, 0);
}

int64_t DFileStream::Seek(int32_t origin, int64_t offset) {
  if (buffered_) {
    // Only the position moves; the buffer stays valid for its range.
    int64_t size = origin == SEEK_FROM_END ? GetDataSize() : 0;
    if (size < 0) size = 0;
    int64_t target;
    if (!ResolveSeek(origin, offset, pos_, size, &target)) return IoResult(IO_E_SEEK, 0);
    pos_ = target;
    return IoResult(0, uint32_t(target));
  }
  int64_t size = GetDataSize();
  if (size < 0) size = 0;
  int64_t cur = ::lseek(fd_, 0, SEEK_CUR);
  int64_t target;
  if (cur < 0 || !ResolveSeek(origin, offset, cur, size, &target)) return IoResult(IO_E_SEEK, 0);
  off_t p = ::lseek(fd_, target, SEEK_SET);
  if (p < 0) return IoResult(IO_E_SEEK, 0);
  return IoResult(0, uint32_t(p));
}

int64_t DFileStream::ReadAt(uint8_t* out, uint64_t n, int64_t offset, uint64_t* done) {
  *done = 0;
  while (*done < n) {
    int64_t r = rsplatform::PRead(fd_, out + *done, n - *done, offset + int64_t(*done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    *done += uint64_t(r);
  }
  return int64_t(*done);
}

int64_t DFileStream::BufferedRead(uint8_t* out, uint64_t n) {
  // The part of the request the buffer already holds, from pos_ on.
  uint64_t held = 0;
  if (bufferHeld_ && pos_ >= bufferStart_ && pos_ - bufferStart_ < int64_t(bufferHeld_))
    held = uint64_t(bufferStart_ + bufferHeld_ - pos_);
  const uint8_t* from = held ? buffer_ + (pos_ - bufferStart_) : nullptr;
  if (held >= n) {
    std::memcpy(out, from, n);
    pos_ += int64_t(n);
    return IoResult(0, uint32_t(n));
  }
  // Short-read protocol: a read past the end consumes nothing and gives the
  // remaining count, so the size is checked before anything is taken.
  struct stat st;
  if (fstat(fd_, &st) != 0) return IoResult(IO_E_READ, 0);
  int64_t left = st.st_size > pos_ ? st.st_size - pos_ : 0;
  if (uint64_t(left) < n) return IoResult(IO_E_ENDOFDATA, uint32_t(left));

  if (held) std::memcpy(out, from, held);
  const uint64_t rest = n - held;
  const int64_t at = pos_ + int64_t(held);
  uint64_t got = 0;
  if (rest >= kBufferBytes || !buffer_) {
    // Large reads go straight into the caller's memory.
    if (ReadAt(out + held, rest, at, &got) < 0) return IoResult(IO_E_READ, uint32_t(held + got));
  } else {
    uint64_t filled = 0;
    bufferHeld_ = 0;
    if (ReadAt(buffer_, kBufferBytes, at, &filled) < 0) return IoResult(IO_E_READ, uint32_t(held));
    bufferStart_ = at;
    bufferHeld_ = uint32_t(filled);
    got = filled < rest ? filled : rest;
    std::memcpy(out + held, buffer_, got);
  }
  // The file became shorter since the size was taken.
  if (held + got < n) return IoResult(IO_E_ENDOFDATA, uint32_t(held + got));
  pos_ += int64_t(n);
  return IoResult(0, uint32_t(n));
}

int64_t DFileStream::Read(void* buffer, uint64_t n) {
  if (n > kMaxTransfer) return IoResult(IO_E_READ, 0);
  if (n == 0) return 0;
  if (buffered_) {
    if (dirty_ && Flush() != 0) return IoResult(IO_E_WRITE, 0);
    if (!buffer_) buffer_ = new (std::nothrow) uint8_t[kBufferBytes];
    return BufferedRead(static_cast<uint8_t*>(buffer), n);
  }
  // Short-read protocol: a read past the end consumes nothing, so for regular
  // files the remaining count is checked before reading. Hosts read pipes
  // into a memory stream first; a short read on one here still reports
  // IO_E_ENDOFDATA, but the bytes it took cannot be given back.
  int64_t cur = ::lseek(fd_, 0, SEEK_CUR);
  struct stat st;
  if (cur >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    int64_t left = st.st_size > cur ? st.st_size - cur : 0;
    if (uint64_t(left) < n) return IoResult(IO_E_ENDOFDATA, uint32_t(left));
  }
  uint64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < n) {
    ssize_t r = ::read(fd_, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return IoResult(IO_E_READ, uint32_t(done));
    }
    if (r == 0) break;
    done += uint64_t(r);
  }
  if (done < n) {
    if (cur >= 0) ::lseek(fd_, cur, SEEK_SET);
    return IoResult(IO_E_ENDOFDATA, uint32_t(done));
  }
  return IoResult(0, uint32_t(n));
}

int64_t DFileStream::Write(const void* buffer, uint64_t n) {
  if (n > kMaxTransfer) return IoResult(IO_E_WRITE, 0);
  auto* p = static_cast<const uint8_t*>(buffer);
  if (!buffered_) return WriteThrough(p, n);
  if (writeFailed_) return IoResult(IO_E_WRITE, 0);
  if (n == 0) return 0;
  if (n < kBufferBytes) {
    // Gathered when the bytes land inside or right after what the buffer
    // holds back (a writer going back to fill in a length it wrote before
    // stays in memory too), and fit in it.
    if (dirty_ && (pos_ < bufferStart_ || pos_ > bufferStart_ + int64_t(bufferHeld_) ||
                   pos_ + int64_t(n) > bufferStart_ + int64_t(kBufferBytes))) {
      if (Flush() != 0) return IoResult(IO_E_WRITE, 0);
    }
    if (!dirty_) {
      // A read-ahead the write may overlap is dropped.
      bufferHeld_ = 0;
      if (!buffer_) buffer_ = new (std::nothrow) uint8_t[kBufferBytes];
    }
    if (buffer_) {
      if (!dirty_) {
        bufferStart_ = pos_;
        dirty_ = true;
      }
      const uint64_t at = uint64_t(pos_ - bufferStart_);
      std::memcpy(buffer_ + at, p, n);
      if (at + n > bufferHeld_) bufferHeld_ = uint32_t(at + n);
      pos_ += int64_t(n);
      return IoResult(0, uint32_t(n));
    }
    // No memory for a buffer: straight to the file.
  } else if (dirty_ && Flush() != 0) {
    return IoResult(IO_E_WRITE, 0);
  }
  return WriteThrough(p, n);
}

int64_t DFileStream::WriteThrough(const uint8_t* p, uint64_t n) {
  if (buffered_) {
    // What the buffer holds may be overwritten; the descriptor's offset is
    // brought to the stream position first.
    bufferHeld_ = 0;
    if (filePos_ != pos_) {
      if (::lseek(fd_, pos_, SEEK_SET) < 0) return IoResult(IO_E_WRITE, 0);
      filePos_ = pos_;
    }
  }
  uint64_t done = 0;
  uint32_t status = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Nothing taken (a full device answers 0 on some systems): a failure,
      // not a reason to try forever.
      status = IO_E_WRITE;
      break;
    }
    done += uint64_t(w);
  }
  if (buffered_) {
    pos_ = filePos_ = pos_ + int64_t(done);
    if (status) writeFailed_ = true;
  }
  return IoResult(status, uint32_t(done));
}

DSizedMemoryBlock::DSizedMemoryBlock() = default;
DSizedMemoryBlock::~DSizedMemoryBlock() { MKfree(data_); }

bool DSizedMemoryBlock::Reserve(uint64_t n) {
  if (n <= capacity_) return true;
  uint64_t cap = capacity_ < 4096 ? 4096 : capacity_;
  while (cap < n) {
    if (cap > (uint64_t(1) << 45)) return false;
    cap *= 2;
  }
  void* p = MKreallocI(data_, cap, 0);
  if (!p) return false;
  data_ = static_cast<uint8_t*>(p);
  capacity_ = cap;
  return true;
}

uint32_t DSizedMemoryBlock::Create(uint64_t size, int32_t /*mode*/) {
  MKfree(data_);
  data_ = nullptr;
  size_ = capacity_ = pos_ = 0;
  if (size == 0) return 0;
  data_ = static_cast<uint8_t*>(MKallocI(size, MK_ZERO_FILL));
  if (!data_) return FMT_E_OUTOFMEMORY;
  size_ = capacity_ = size;
  return 0;
}

uint32_t DSizedMemoryBlock::Assign(const void* data, uint64_t n) {
  uint32_t s = Create(n, 0);
  if (s == 0 && n) std::memcpy(data_, data, n);
  return s;
}

int64_t DSizedMemoryBlock::GetCurPos() { return int64_t(pos_); }
int64_t DSizedMemoryBlock::GetDataSize() { return int64_t(size_); }

int64_t DSizedMemoryBlock::SetNewSize(int64_t length) {
  if (length < 0) return IoResult(IO_E_SEEK, 0);
  if (uint64_t(length) > capacity_ && !Reserve(uint64_t(length))) return IoResult(IO_E_WRITE, 0);
  if (uint64_t(length) > size_) std::memset(data_ + size_, 0, uint64_t(length) - size_);
  size_ = uint64_t(length);
  return 0;
}

int64_t DSizedMemoryBlock::Seek(int32_t origin, int64_t offset) {
  int64_t target;
  if (!ResolveSeek(origin, offset, int64_t(pos_), int64_t(size_), &target))
    return IoResult(IO_E_SEEK, 0);
  pos_ = uint64_t(target);
  return IoResult(0, uint32_t(pos_));
}

int64_t DSizedMemoryBlock::Read(void* buffer, uint64_t n) {
  if (n > kMaxTransfer) return IoResult(IO_E_READ, 0);
  uint64_t left = pos_ < size_ ? size_ - pos_ : 0;
  if (n > left) return IoResult(IO_E_ENDOFDATA, uint32_t(left));
  if (n) std::memcpy(buffer, data_ + pos_, n);
  pos_ += n;
  return IoResult(0, uint32_t(n));
}

int64_t DSizedMemoryBlock::Write(const void* buffer, uint64_t n) {
  if (n > kMaxTransfer) return IoResult(IO_E_WRITE, 0);
  if (n == 0) return 0;
  if (pos_ > UINT64_MAX - n || !Reserve(pos_ + n)) return IoResult(IO_E_WRITE, 0);
  if (pos_ > size_) std::memset(data_ + size_, 0, pos_ - size_);
  std::memcpy(data_ + pos_, buffer, n);
  pos_ += n;
  if (pos_ > size_) size_ = pos_;
  return IoResult(0, uint32_t(n));
}

DFaultStream::DFaultStream(DSIO* inner, Kind kind, uint64_t limit)
    : inner_(inner), kind_(kind), limit_(limit) {}

int64_t DFaultStream::GetCurPos() { return inner_->GetCurPos(); }

int64_t DFaultStream::GetDataSize() {
  int64_t s = inner_->GetDataSize();
  if (kind_ == kEndAfter && s >= 0 && uint64_t(s) > limit_) return int64_t(limit_);
  return s;
}

int64_t DFaultStream::SetNewSize(int64_t length) { return inner_->SetNewSize(length); }

int64_t DFaultStream::Seek(int32_t origin, int64_t offset) {
  if (kind_ == kEndAfter && origin == SEEK_FROM_END) {
    int64_t size = GetDataSize();
    return inner_->Seek(SEEK_FROM_START, size + offset);
  }
  return inner_->Seek(origin, offset);
}

int64_t DFaultStream::Read(void* buffer, uint64_t n) {
  if (kind_ == kEndAfter) {
    int64_t cur = inner_->GetCurPos();
    uint64_t left = cur >= 0 && uint64_t(cur) < limit_ ? limit_ - uint64_t(cur) : 0;
    if (n > left) return IoResult(IO_E_ENDOFDATA, uint32_t(left));
    return inner_->Read(buffer, n);
  }
  if (kind_ == kFailReads) {
    if (passed_ + n > limit_) return IoResult(IO_E_READ, 0);
    passed_ += n;
  }
  return inner_->Read(buffer, n);
}

int64_t DFaultStream::Write(const void* buffer, uint64_t n) {
  if (kind_ == kFailWrites) {
    if (passed_ + n > limit_) return IoResult(IO_E_WRITE, 0);
    passed_ += n;
  }
  return inner_->Write(buffer, n);
}

// ---------------------------------------------------------------------------
// Frame buffers.

DFrameBuffer::~DFrameBuffer() = default;

DMemoryFrameBuffer::DMemoryFrameBuffer() = default;
DMemoryFrameBuffer::~DMemoryFrameBuffer() {
  if (owned_) MKfree(bits_);
}

uint32_t DMemoryFrameBuffer::PixelBytes() const {
  return uint32_t((uint64_t(width_) * bitCount_ + 7) / 8);
}

// The row stride of a width and bit count, 0 when the rows or the whole
// buffer cannot be addressed.
static uint64_t FrameStride(uint32_t width, uint32_t height, uint32_t bitCount) {
  if (bitCount == 0 || bitCount > 64) return 0;
  uint64_t stride = (uint64_t(width) * bitCount + 31) / 32 * 4;
  if (stride > 0xFFFFFFFFu) return 0;
  if (height && stride * height / height != stride) return 0;
  return stride;
}

uint32_t DMemoryFrameBuffer::Create(uint32_t width, uint32_t height, uint32_t bitCount) {
  if (owned_) MKfree(bits_);
  bits_ = nullptr;
  owned_ = false;
  width_ = height_ = bitCount_ = stride_ = 0;
  uint64_t stride = FrameStride(width, height, bitCount);
  if (!stride) return FMT_E_INVALIDARG;
  uint64_t total = stride * height;
  // MKallocI takes zeroed memory from the system (calloc): the pages of a
  // large buffer stay untouched until a reader writes them.
  auto* bits = static_cast<uint8_t*>(MKallocI(total ? total : 1, MK_ZERO_FILL));
  if (!bits) return FMT_E_OUTOFMEMORY;
  // The size was checked above, so Wrap takes the rows; from here they are
  // the frame buffer's own.
  Wrap(bits, width, height, bitCount);
  owned_ = true;
  return 0;
}

uint32_t DMemoryFrameBuffer::Wrap(uint8_t* bits, uint32_t width, uint32_t height,
                                  uint32_t bitCount) {
  if (owned_) MKfree(bits_);
  bits_ = nullptr;
  owned_ = false;
  width_ = height_ = bitCount_ = stride_ = 0;
  uint64_t stride = FrameStride(width, height, bitCount);
  if (!stride || !bits) return FMT_E_INVALIDARG;
  bits_ = bits;
  width_ = width;
  height_ = height;
  bitCount_ = bitCount;
  stride_ = uint32_t(stride);
  return 0;
}

uint8_t* DMemoryFrameBuffer::LockRow(uint32_t row, uint32_t access, DBitsData* lock,
                                     int32_t* status) {
  auto fail = [&](uint32_t s) -> uint8_t* {
    if (status) *status = int32_t(s);
    return nullptr;
  };
  if (!bits_ || row >= height_) return fail(FB_E_BADROW);
  uint8_t* p = Row(row);
  switch (access) {
    case FB_ACCESS_READ:
    case FB_ACCESS_WRITE:
    case FB_ACCESS_READWRITE:
      if (lock) {
        lock->width = stride_;
        lock->rows = 1;
        lock->stride = stride_;
        lock->bits = p;
      }
      return p;
    case FB_ACCESS_READCOPY: {
      if (!lock || !lock->bits) return fail(FB_E_BADACCESS);
      uint32_t n = lock->width < stride_ ? lock->width : stride_;
      std::memcpy(lock->bits, p, n);
      return static_cast<uint8_t*>(lock->bits);
    }
    default:
      return fail(FB_E_BADACCESS);
  }
}

void DMemoryFrameBuffer::UnlockRow(DBitsData* /*lock*/) {}

uint32_t DMemoryFrameBuffer::LockRect(const int32_t rect[4], uint32_t access, DBitsData* lock) {
  if (!rect || !lock || !bits_) return FB_E_BADACCESS;
  if (access != FB_ACCESS_READ && access != FB_ACCESS_WRITE && access != FB_ACCESS_READWRITE)
    return FB_E_BADACCESS;
  int32_t left = rect[0], top = rect[1], right = rect[2], bottom = rect[3];
  if (left < 0 || top < 0 || right <= left || bottom <= top || uint32_t(right) > width_ ||
      uint32_t(bottom) > height_)
    return FB_E_BADROW;
  uint64_t bitOffset = uint64_t(left) * bitCount_;
  if (bitOffset % 8) return FB_E_BADACCESS;  // rectangles start on whole bytes
  lock->width = uint32_t((uint64_t(right - left) * bitCount_ + 7) / 8);
  lock->rows = uint32_t(bottom - top);
  lock->stride = stride_;
  lock->bits = Row(uint32_t(top)) + bitOffset / 8;
  return 0;
}

void DMemoryFrameBuffer::UnlockRect(DBitsData* /*lock*/) {}

// ---------------------------------------------------------------------------
// Progress.

DCallback::~DCallback() = default;
void DCallback::Start(uint32_t, uint32_t) {}
void DCallback::Start(uint32_t total, uint32_t a, uint32_t) { Start(total, a); }
int32_t DCallback::Tick(uint32_t) { return 1; }
void DCallback::Finish() {}

// ---------------------------------------------------------------------------
// Strings.

void* DStringW::operator new(size_t n) noexcept {
  if (!AllocationAllowed(MyCounts())) return nullptr;
  return std::malloc(n);
}
void DStringW::operator delete(void* p) noexcept { std::free(p); }

DStringW::DStringW() = default;
DStringW::~DStringW() { std::free(text_); }

bool DStringW::Reserve(uint64_t n) {
  if (n + 1 <= capacity_) return true;
  uint64_t cap = capacity_ ? capacity_ : 16;
  while (cap < n + 1) {
    if (cap > (uint64_t(1) << 40)) return false;
    cap *= 2;
  }
  if (!AllocationAllowed(MyCounts())) return false;
  void* p = std::realloc(text_, cap * sizeof(wchar_t));
  if (!p) return false;
  text_ = static_cast<wchar_t*>(p);
  capacity_ = cap;
  return true;
}

void DStringW::Empty() {
  length_ = 0;
  if (text_) text_[0] = 0;
}

bool DStringW::Append(const char* text, long length) {
  if (!text) return true;
  uint64_t n = length < 0 ? std::strlen(text) : uint64_t(length);
  if (n == 0) return true;
  if (!Reserve(length_ + n)) return false;
  for (uint64_t i = 0; i < n; ++i) text_[length_ + i] = wchar_t(uint8_t(text[i]));
  length_ += n;
  text_[length_] = 0;
  return true;
}

bool DStringW::Copy(const wchar_t* text, long length) {
  Empty();
  if (!text) return true;
  uint64_t n = length < 0 ? std::wcslen(text) : uint64_t(length);
  if (n == 0) return true;
  if (!Reserve(n)) return false;
  std::wmemcpy(text_, text, n);
  length_ = n;
  text_[n] = 0;
  return true;
}

DString::DString(const DStringW* text) {
  if (text) Assign(text->GetText(), uint64_t(text->GetLength()));
}

DString::DString(const wchar_t* text, long length) {
  if (!text) return;
  Assign(text, length < 0 ? std::wcslen(text) : uint64_t(length));
}

DString::~DString() { std::free(text_); }

void DString::Assign(const wchar_t* text, uint64_t length) {
  text_ = static_cast<char*>(std::malloc(length + 1));
  if (!text_) return;
  for (uint64_t i = 0; i < length; ++i) {
    wchar_t c = text[i];
    text_[i] = uint32_t(c) <= 0xFF ? char(uint8_t(c)) : '?';
  }
  text_[length] = 0;
  length_ = length;
}
