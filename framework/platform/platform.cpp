// Portable versions of IsBadReadPtr, IsBadWritePtr and the text helpers,
// and the set of live contexts.
#include "platform/platform.h"

#include <atomic>

namespace {

// The live contexts: a fixed table of pointers, each kept in one of a window
// of slots picked by its hash. A lookup reads the window (a few nanoseconds,
// against microseconds for the kernel probe); no lock, no heap, nothing to
// tear down when the library is unloaded. A context that finds its window
// full is not remembered and is probed as before.
constexpr size_t kContextSlots = 1024;
constexpr size_t kContextWindow = 16;
std::atomic<const void*> gContexts[kContextSlots];

size_t ContextWindow(const void* p) {
  uint64_t h = uint64_t(reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15u;
  return size_t(h >> 54) % kContextSlots;  // 10 bits
}

}  // namespace

// Only the thread that created a context remembers it and only its
// DestroyContext forgets it, so the window holds a context at most once.
// Slots are read with plain loads and only the one that is taken or cleared
// is written with a locked exchange: one per CreateContext, one per
// DestroyContext.
void RememberContext(const void* context) {
  if (!context) return;
  const size_t first = ContextWindow(context);
  // One pass finds the context (already remembered) or the first free slot.
  size_t i = 0, vacant = kContextWindow;
  for (; i < kContextWindow; ++i) {
    const void* held = gContexts[(first + i) % kContextSlots].load(std::memory_order_acquire);
    if (held == context) return;
    if (!held && vacant == kContextWindow) vacant = i;
  }
  // Taken by another thread meanwhile: the next free one.
  for (i = vacant; i < kContextWindow; ++i) {
    std::atomic<const void*>& slot = gContexts[(first + i) % kContextSlots];
    if (slot.load(std::memory_order_relaxed) != nullptr) continue;
    const void* expected = nullptr;
    if (slot.compare_exchange_strong(expected, context, std::memory_order_acq_rel)) return;
  }
}

void ForgetContext(const void* context) {
  if (!context) return;
  const size_t first = ContextWindow(context);
  // Only a slot that holds the context is written: a locked exchange on
  // every slot of the window cost more than the rest of a small decode.
  for (size_t i = 0; i < kContextWindow; ++i) {
    std::atomic<const void*>& slot = gContexts[(first + i) % kContextSlots];
    if (slot.load(std::memory_order_relaxed) != context) continue;
    const void* expected = context;
    if (slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) return;
  }
}

bool IsRememberedContext(const void* p) {
  if (!p) return false;
  const size_t first = ContextWindow(p);
  for (size_t i = 0; i < kContextWindow; ++i)
    if (gContexts[(first + i) % kContextSlots].load(std::memory_order_acquire) == p) return true;
  return false;
}

#ifndef _WIN32
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwctype>

namespace {

// Probes [p, p + n) through the kernel, which copies the bytes out (and, for
// a write check, back in) and reports EFAULT instead of faulting when a page
// is not accessible. Like the Windows call, the write probe rewrites the bytes
// it read, leaving the contents as they were. Raw system calls are used so
// that sanitizer interceptors do not check the range themselves.
//
// The fast way copies between the process and itself (one or two calls per
// 4 KiB); where that is not allowed (some sandboxes refuse it), a pipe does
// the same job with a few more calls.
enum class ProbeResult { kGood, kBad, kUnavailable };

ProbeResult ProbeSelf(const char* c, size_t n, bool write) {
  const pid_t self = getpid();  // not cached: a forked child has its own
  char scratch[4096];
  while (n > 0) {
    size_t k = n < sizeof(scratch) ? n : sizeof(scratch);
    struct iovec local = {scratch, k};
    struct iovec remote = {const_cast<char*>(c), k};
    long r = syscall(SYS_process_vm_readv, self, &local, 1, &remote, 1, 0);
    if (r < 0) {
      if (errno == EFAULT) return ProbeResult::kBad;
      return ProbeResult::kUnavailable;
    }
    if (size_t(r) != k) return ProbeResult::kBad;
    if (write) {
      r = syscall(SYS_process_vm_writev, self, &local, 1, &remote, 1, 0);
      if (r < 0 && errno != EFAULT) return ProbeResult::kUnavailable;
      if (r < 0 || size_t(r) != k) return ProbeResult::kBad;
    }
    c += k;
    n -= k;
  }
  return ProbeResult::kGood;
}

bool ProbePipe(const char* c, size_t n, bool write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;  // cannot tell: assume good
  bool bad = false;
  char scratch[4096];
  while (n > 0 && !bad) {
    size_t k = n < sizeof(scratch) ? n : sizeof(scratch);
    ssize_t w = syscall(SYS_write, fds[1], c, k);
    if (w < 0) {
      if (errno == EINTR) continue;
      bad = true;
      break;
    }
    char* back = write ? const_cast<char*>(c) : scratch;
    ssize_t r = syscall(SYS_read, fds[0], back, size_t(w));
    if (r != w) bad = true;
    c += w;
    n -= size_t(w);
  }
  close(fds[0]);
  close(fds[1]);
  return bad;
}

bool Probe(const void* p, size_t n, bool write) {
  if (!p) return true;
  if (n == 0) return false;
  if (IsRememberedContext(p)) return false;
  if (reinterpret_cast<uintptr_t>(p) + n < reinterpret_cast<uintptr_t>(p)) return true;
  const char* c = static_cast<const char*>(p);
  switch (ProbeSelf(c, n, write)) {
    case ProbeResult::kGood:
      return false;
    case ProbeResult::kBad:
      return true;
    case ProbeResult::kUnavailable:
      break;
  }
  return ProbePipe(c, n, write);
}

wint_t Fold(wchar_t ch) { return std::towlower(wint_t(ch)); }

}  // namespace

bool IsBadReadPtr(const void* p, size_t n) { return Probe(p, n, false); }
bool IsBadWritePtr(void* p, size_t n) { return Probe(p, n, true); }

int lstrcmpiW(const wchar_t* a, const wchar_t* b) {
  if (!a) a = L"";
  if (!b) b = L"";
  for (;; ++a, ++b) {
    wint_t x = Fold(*a), y = Fold(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

int lstrlenA(const char* s) { return s ? int(std::strlen(s)) : 0; }

char* lstrcpynA(char* dst, const char* src, int n) {
  if (!dst || n <= 0) return dst;
  int i = 0;
  if (src) {
    for (; i < n - 1 && src[i]; ++i) dst[i] = src[i];
  }
  dst[i] = 0;
  return dst;
}

char* lstrcpyA(char* dst, const char* src) {
  if (!dst) return dst;
  std::strcpy(dst, src ? src : "");
  return dst;
}

int wsprintfA(char* dst, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(dst, 1024, format, args);
  va_end(args);
  return n < 0 ? 0 : (n > 1023 ? 1023 : n);
}
#endif
