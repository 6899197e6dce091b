// Reading many rows of uncompressed pixels from a stream into a frame buffer
// in one go, for readers whose file rows are what the frame buffer holds.
#ifndef RSFORMATS_PLATFORM_ROWS_H
#define RSFORMATS_PLATFORM_ROWS_H

#include <cstdint>

#include "host_runtime/hostlib40.h"

// The rows of fb from `first` on, as one block of memory, when fb has them
// one after another, rowBytes bytes apart and rowBytes wide (no padding),
// and so can be filled by single reads. Locked with LockRect; null when fb
// cannot lock them so, or lays them out otherwise. UnlockRect(lock) after
// use when not null.
inline uint8_t* LockContiguousRows(DFrameBuffer* fb, uint32_t width, uint32_t height,
                                   uint32_t rowBytes, DBitsData* lock) {
  if (height < 2 || rowBytes == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return nullptr;
  const int32_t rect[4] = {0, 0, int32_t(width), int32_t(height)};
  *lock = {};
  if (fb->LockRect(rect, FB_ACCESS_WRITE, lock) != 0) return nullptr;
  if (lock->stride != rowBytes || lock->width != rowBytes || lock->rows != height || !lock->bits) {
    fb->UnlockRect(lock);
    return nullptr;
  }
  return static_cast<uint8_t*>(lock->bits);
}

// Reads up to `rows` rows of rowBytes bytes into `at` with one read; when
// the data ends first, the whole rows before its end. Returns the rows read
// (0 too after a failing read: the caller's own row reads then meet the
// failure as before, as the stream has not moved).
inline uint32_t ReadWholeRows(DSIO* stream, uint8_t* at, uint32_t rowBytes, uint32_t rows) {
  int64_t r = stream->Read(at, uint64_t(rows) * rowBytes);
  if (!IoFailed(r)) return rows;
  if (IoStatus(r) != IO_E_ENDOFDATA) return 0;
  uint32_t whole = IoCount(r) / rowBytes;
  if (whole == 0 || IoFailed(stream->Read(at, uint64_t(whole) * rowBytes))) return 0;
  return whole;
}

// Rows a read may take at once: enough for one large copy, few enough that
// progress is still told now and then.
constexpr uint64_t kContiguousReadBytes = uint64_t(32) << 20;

#endif  // RSFORMATS_PLATFORM_ROWS_H
