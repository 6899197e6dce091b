// The host runtime interface: streams, frame buffers, progress, strings,
// memory and status texts. The plug-in only imports these; libhostlib40 is our
// implementation, which hosts may link as well.
#ifndef RSFORMATS_HOSTLIB40_H
#define RSFORMATS_HOSTLIB40_H

#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "rsformats/rsformats.h"

// On Windows the runtime is a DLL: its entry points are exported while it is
// built (RS_BUILDING_HOSTLIB40) and imported by everything else.
#if defined(_WIN32)
#ifdef RS_BUILDING_HOSTLIB40
#define HOSTLIB_API __declspec(dllexport)
#else
#define HOSTLIB_API __declspec(dllimport)
#endif
#else
#define HOSTLIB_API __attribute__((visibility("default")))
#endif

// ---------------------------------------------------------------------------
// 64-bit stream results: the high 32 bits hold a status (negative = failure),
// the low 32 bits a byte count (for Seek, the new offset).
constexpr int64_t IoResult(uint32_t status, uint32_t count) {
  return int64_t((uint64_t(status) << 32) | count);
}
constexpr uint32_t IoStatus(int64_t r) { return uint32_t(uint64_t(r) >> 32); }
constexpr uint32_t IoCount(int64_t r) { return uint32_t(uint64_t(r) & 0xFFFFFFFFu); }
constexpr bool IoFailed(int64_t r) { return r < 0; }

// Failure statuses of the streams themselves (host facility 2).
enum : uint32_t {
  IO_E_READ = 0x820203E8u,     // read error
  IO_E_WRITE = 0x820203E9u,    // write error (disk full, injected fault)
  IO_E_SEEK = 0x820203EBu,     // seek outside the stream
  IO_E_OPEN = 0x820203ECu,     // the file could not be opened
  IO_E_NOTSUPP = 0x820203EDu,  // the operation is not offered by this stream
};

// Seek origins of DSIO::Seek and RandomRead.
enum : int32_t {
  SEEK_FROM_START = 0,
  SEEK_FROM_CURRENT = 1,
  SEEK_FROM_END = 2,
};

// Abstract stream.
// A Read of more bytes than remain fails with IO_E_ENDOFDATA, consumes
// nothing and reports the remaining count in the low half.
class HOSTLIB_API DSIO {
 public:
  virtual ~DSIO();
  virtual int64_t GetCurPos() = 0;
  virtual int64_t GetDataSize() = 0;
  virtual int64_t SetNewSize(int64_t length) = 0;
  virtual int64_t Seek(int32_t origin, int64_t offset) = 0;
  virtual int64_t Read(void* buffer, uint64_t n) = 0;
  virtual int64_t Write(const void* buffer, uint64_t n) = 0;
  // Seek to (origin, offset), then Read n bytes.
  virtual int64_t RandomRead(void* buffer, uint64_t n, int32_t origin, int64_t offset);
};

// A stream over a file, opened for reading, for writing (created or
// truncated) or for both (existing file, read and write).
//
// Over a regular file, reads are served from a read-ahead buffer of
// kBufferBytes, so that a reader fetching one byte at a time costs a memory
// copy and not three system calls per byte, and writes smaller than that are
// gathered in the same buffer and reach the file in one system call when it
// is full, when the stream is read, resized or closed, or by Flush. The
// stream keeps its own position and uses pread and pwrite, so while it is
// open it owns the descriptor's offset: nobody else should read, write or
// seek on it. A write the buffer held that then fails is reported by the
// call that sent it (a later Write, Read, SetNewSize or Flush), and every
// Write and Flush after it fails too, so a host that calls Flush before it
// keeps a file learns of any lost byte. Pipes, devices and descriptors
// opened for appending are used without a buffer, each write going straight
// to the descriptor.
class HOSTLIB_API DFileStream final : public DSIO {
 public:
  enum Mode { kRead = 0, kCreate = 1, kReadWrite = 2 };
  static constexpr uint32_t kBufferBytes = 64 * 1024;
  DFileStream();
  ~DFileStream() override;
  DFileStream(const DFileStream&) = delete;
  DFileStream& operator=(const DFileStream&) = delete;
  // Returns 0 or IO_E_OPEN.
  uint32_t Open(const char* path, Mode mode);
  // Takes over an already open descriptor (standard input or output).
  void Attach(int fd, bool owned);
  // Sends the bytes the buffer holds back, then closes; a failure to send is
  // not reported here (Flush first to learn of it).
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Sends the bytes the buffer holds back. Returns 0, or IO_E_WRITE when they,
  // or an earlier write of this stream, could not be written.
  uint32_t Flush();

  int64_t GetCurPos() override;
  int64_t GetDataSize() override;
  int64_t SetNewSize(int64_t length) override;
  int64_t Seek(int32_t origin, int64_t offset) override;
  int64_t Read(void* buffer, uint64_t n) override;
  int64_t Write(const void* buffer, uint64_t n) override;

 private:
  // Sets up the position and buffering for a newly taken descriptor.
  void Adopt();
  int64_t BufferedRead(uint8_t* out, uint64_t n);
  // pread of up to n bytes at offset until n are there or the file ends;
  // the count read, or -1 on a read error (count so far in *done).
  int64_t ReadAt(uint8_t* out, uint64_t n, int64_t offset, uint64_t* done);
  // Writes n bytes straight to the file at the stream position (large writes
  // and unbuffered descriptors).
  int64_t WriteThrough(const uint8_t* p, uint64_t n);

  int fd_ = -1;
  bool owned_ = false;
  bool buffered_ = false;      // regular file: own position, pread, read buffer
  bool dirty_ = false;         // buffer_ holds bytes not yet written (write-behind)
  bool writeFailed_ = false;   // a write of this stream failed: later ones fail too
  int64_t pos_ = 0;            // the stream position (buffered_ only)
  int64_t filePos_ = -1;       // the descriptor's offset as last set, -1 unknown
  uint8_t* buffer_ = nullptr;  // kBufferBytes, made on the first buffered read or write
  int64_t bufferStart_ = 0;    // file offset of buffer_[0]
  uint32_t bufferHeld_ = 0;    // valid (or, dirty_, pending) bytes in buffer_, 0 when empty
};

// A stream over a growable block of memory.
class HOSTLIB_API DSizedMemoryBlock final : public DSIO {
 public:
  DSizedMemoryBlock();
  ~DSizedMemoryBlock() override;
  // Allocates size bytes (zeroed) and makes them the stream's contents.
  // mode is kept for compatibility and not interpreted. Returns 0 or
  // FMT_E_OUTOFMEMORY.
  uint32_t Create(uint64_t size, int32_t mode);
  // Replaces the contents with a copy of data.
  uint32_t Assign(const void* data, uint64_t n);
  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  uint64_t Size() const { return size_; }

  int64_t GetCurPos() override;
  int64_t GetDataSize() override;
  int64_t SetNewSize(int64_t length) override;
  int64_t Seek(int32_t origin, int64_t offset) override;
  int64_t Read(void* buffer, uint64_t n) override;
  int64_t Write(const void* buffer, uint64_t n) override;

 private:
  bool Reserve(uint64_t n);
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
  uint64_t pos_ = 0;
};

// Fault injection for tests: wraps another stream and fails every read
// (kFailReads) or write (kFailWrites) once `limit` bytes have passed, or makes
// the data end after `limit` bytes (kEndAfter: reads see a shorter stream).
class HOSTLIB_API DFaultStream final : public DSIO {
 public:
  enum Kind { kFailReads, kFailWrites, kEndAfter };
  DFaultStream(DSIO* inner, Kind kind, uint64_t limit);
  int64_t GetCurPos() override;
  int64_t GetDataSize() override;
  int64_t SetNewSize(int64_t length) override;
  int64_t Seek(int32_t origin, int64_t offset) override;
  int64_t Read(void* buffer, uint64_t n) override;
  int64_t Write(const void* buffer, uint64_t n) override;

 private:
  DSIO* inner_;
  Kind kind_;
  uint64_t limit_;
  uint64_t passed_ = 0;
};

// ---------------------------------------------------------------------------
// Frame buffers. Rows are numbered from the top.

// Lock record. For access 5 the caller sets width (bytes), rows (1), stride
// and bits (its own buffer) and the row is copied there.
struct DBitsData {
  uint32_t width;
  uint32_t rows;
  uint32_t stride;
  uint32_t pad;
  void* bits;
  uint32_t reserved;
};

enum : uint32_t {
  FB_ACCESS_READ = 1,
  FB_ACCESS_WRITE = 2,
  FB_ACCESS_READWRITE = 3,
  FB_ACCESS_READCOPY = 5,
};

enum : uint32_t {
  FB_E_BADROW = 0x82030001u,     // row or rectangle outside the buffer
  FB_E_BADACCESS = 0x82030002u,  // unknown access mode or bad lock record
};

class HOSTLIB_API DFrameBuffer {
 public:
  virtual ~DFrameBuffer();
  // Row pointer, or null with a failure in *status (status may be null).
  virtual uint8_t* LockRow(uint32_t row, uint32_t access, DBitsData* lock, int32_t* status) = 0;
  virtual void UnlockRow(DBitsData* lock) = 0;
  // rect = {left, top, right, bottom} in pixels, right and bottom exclusive.
  virtual uint32_t LockRect(const int32_t rect[4], uint32_t access, DBitsData* lock) = 0;
  virtual void UnlockRect(DBitsData* lock) = 0;
  virtual uint32_t GetLineByteWidth() = 0;
};

// A frame buffer in memory: rows of ((width * bitCount + 31) / 32) * 4 bytes.
class HOSTLIB_API DMemoryFrameBuffer final : public DFrameBuffer {
 public:
  DMemoryFrameBuffer();
  ~DMemoryFrameBuffer() override;
  // Returns 0, FMT_E_INVALIDARG for a size that does not fit, or
  // FMT_E_OUTOFMEMORY.
  uint32_t Create(uint32_t width, uint32_t height, uint32_t bitCount);
  // Serves rows of memory the caller owns and keeps alive while the frame
  // buffer uses it, laid out with the stride Create uses; it is not freed
  // here. Returns 0 or FMT_E_INVALIDARG.
  uint32_t Wrap(uint8_t* bits, uint32_t width, uint32_t height, uint32_t bitCount);
  uint8_t* Row(uint32_t row) { return bits_ + uint64_t(row) * stride_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t BitCount() const { return bitCount_; }
  uint32_t Stride() const { return stride_; }
  // Row bytes that carry pixels: (width * bitCount + 7) / 8.
  uint32_t PixelBytes() const;

  uint8_t* LockRow(uint32_t row, uint32_t access, DBitsData* lock, int32_t* status) override;
  void UnlockRow(DBitsData* lock) override;
  uint32_t LockRect(const int32_t rect[4], uint32_t access, DBitsData* lock) override;
  void UnlockRect(DBitsData* lock) override;
  uint32_t GetLineByteWidth() override { return stride_; }

 private:
  uint8_t* bits_ = nullptr;
  bool owned_ = false;
  uint32_t width_ = 0, height_ = 0, bitCount_ = 0, stride_ = 0;
};

// ---------------------------------------------------------------------------
// Progress. Hosts derive from it; the defaults accept everything.
class HOSTLIB_API DCallback {
 public:
  virtual ~DCallback();
  virtual void Start(uint32_t total, uint32_t a);
  virtual void Start(uint32_t total, uint32_t a, uint32_t b);
  // Returns 0 when the user asks to stop.
  virtual int32_t Tick(uint32_t n);
  virtual void Finish();
};

// ---------------------------------------------------------------------------
// Strings. 8-bit text is Latin-1, so it converts to wide text and back
// unchanged; wide characters above 0xFF become '?'.
class HOSTLIB_API DStringW {
 public:
  DStringW();
  ~DStringW();
  DStringW(const DStringW&) = delete;
  DStringW& operator=(const DStringW&) = delete;
  static void* operator new(size_t n) noexcept;
  static void operator delete(void* p) noexcept;

  void Empty();
  // Appends 8-bit text; length -1 means up to the terminating zero. Returns
  // false when memory runs out (the text is then unchanged).
  bool Append(const char* text, long length);
  // Replaces the text with a copy of length wide characters (-1: up to zero).
  bool Copy(const wchar_t* text, long length);
  int32_t GetLength() const { return int32_t(length_); }
  const wchar_t* GetText() const { return text_ ? text_ : L""; }

 private:
  bool Reserve(uint64_t n);
  wchar_t* text_ = nullptr;
  uint64_t length_ = 0;
  uint64_t capacity_ = 0;
};

class HOSTLIB_API DString {
 public:
  explicit DString(const DStringW* text);
  DString(const wchar_t* text, long length);
  ~DString();
  DString(const DString&) = delete;
  DString& operator=(const DString&) = delete;
  int32_t GetLength() const { return int32_t(length_); }
  const char* GetText() const { return text_ ? text_ : ""; }

 private:
  void Assign(const wchar_t* text, uint64_t length);
  char* text_ = nullptr;
  uint64_t length_ = 0;
};

// ---------------------------------------------------------------------------
// Memory and status texts.

// The flags value MKallocI is called with: the block comes zero-filled.
constexpr uint32_t MK_ZERO_FILL = 255;
extern "C" {
// Zero-filled block, or null. flags: MK_ZERO_FILL.
HOSTLIB_API void* MKallocI(uint64_t size, uint32_t flags);
// Resized block, or null with the old block still valid. flags: 0.
HOSTLIB_API void* MKreallocI(void* block, uint64_t size, uint32_t flags);
HOSTLIB_API void MKfree(void* block);

// Fault injection for tests: the nth allocation from now (1 = the next one)
// through MKallocI, MKreallocI or a DStringW fails; 0 switches it off.
// With `every` set, that allocation and all after it fail.
HOSTLIB_API void MKSetAllocFailure(uint64_t nth, int every);
// Number of MKallocI/MKreallocI/DStringW allocations made so far.
HOSTLIB_API uint64_t MKAllocCount(void);
// Blocks currently allocated through MKallocI/MKreallocI (leak checks).
HOSTLIB_API int64_t MKLiveBlocks(void);

#pragma pack(push, 4)
struct DS_ECodeDescription {
  uint32_t code;     // low 16 bits of a status
  const char* text;  // registered text
};
#pragma pack(pop)
static_assert(sizeof(DS_ECodeDescription) == 12);

HOSTLIB_API uint32_t RegisterFacilityErrorInfo(uint32_t facility, const DS_ECodeDescription* table,
                                               uint64_t count, const char* name);
HOSTLIB_API uint32_t UnRegisterFacilityErrorInfo(uint32_t facility);
// Registered text of a status, or null. facilityName (optional) receives the
// facility's registered name.
HOSTLIB_API const char* GetStatusText(uint32_t status, const char** facilityName);
}

#endif  // RSFORMATS_HOSTLIB40_H
