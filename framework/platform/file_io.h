// The few POSIX file calls the runtime and the host kit use that Windows'
// C runtime lacks or gives another meaning (MinGW-w64 has open, read, write,
// lseek, fstat and ftruncate, with 64-bit offsets under _FILE_OFFSET_BITS).
// On other systems these are the system's own calls.
#ifndef RSFORMATS_PLATFORM_FILE_IO_H
#define RSFORMATS_PLATFORM_FILE_IO_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace rsplatform {

// Flags every open() of ours adds: the descriptor is not inherited by child
// processes and, on Windows, moves bytes unchanged (no text-mode newline
// translation).
#ifdef _WIN32
constexpr int kOpenFlags = O_BINARY | O_NOINHERIT;
#else
constexpr int kOpenFlags = O_CLOEXEC;
#endif

// Added to open() calls that would otherwise take their mode from the
// system's default: bytes unchanged on Windows, nothing elsewhere.
#ifdef _WIN32
constexpr int kBinaryFlag = O_BINARY;
#else
constexpr int kBinaryFlag = 0;
#endif

#ifdef _WIN32
// pread and pwrite: the bytes at `offset`, the descriptor's offset left
// where it was (Windows moves the file pointer of a synchronous handle past
// what an offset read or write transferred, so it is put back).
inline int64_t PositionedTransfer(int fd, void* data, size_t n, int64_t offset, bool write) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || offset < 0) {
    errno = EBADF;
    return -1;
  }
  LARGE_INTEGER zero = {}, here = {};
  if (!SetFilePointerEx(h, zero, &here, FILE_CURRENT)) {
    errno = EIO;
    return -1;
  }
  OVERLAPPED at = {};
  at.Offset = DWORD(uint64_t(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  DWORD k = n > 0x40000000u ? 0x40000000u : DWORD(n);
  DWORD moved = 0;
  BOOL ok = write ? WriteFile(h, data, k, &moved, &at) : ReadFile(h, data, k, &moved, &at);
  DWORD error = ok ? 0 : GetLastError();
  SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  if (!ok) {
    if (!write && error == ERROR_HANDLE_EOF) return 0;
    errno = error == ERROR_DISK_FULL ? ENOSPC : EIO;
    return -1;
  }
  return int64_t(moved);
}

inline int64_t PRead(int fd, void* data, size_t n, int64_t offset) {
  return PositionedTransfer(fd, data, n, offset, false);
}
inline int64_t PWrite(int fd, const void* data, size_t n, int64_t offset) {
  return PositionedTransfer(fd, const_cast<void*>(data), n, offset, true);
}
#else
inline int64_t PRead(int fd, void* data, size_t n, int64_t offset) {
  return ::pread(fd, data, n, off_t(offset));
}
inline int64_t PWrite(int fd, const void* data, size_t n, int64_t offset) {
  return ::pwrite(fd, data, n, off_t(offset));
}
#endif

// True when the descriptor was opened for appending (every write lands at
// the end whatever the offset says). Windows' C runtime does not tell: no.
inline bool OpenedForAppend(int fd) {
#ifdef _WIN32
  (void)fd;
  return false;
#else
  int fl = ::fcntl(fd, F_GETFL);
  return fl < 0 || (fl & O_APPEND);
#endif
}

}  // namespace rsplatform

#endif  // RSFORMATS_PLATFORM_FILE_IO_H
