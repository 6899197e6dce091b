// What the JBIG and JBIG2 slots share: the fields both contexts begin with,
// creating and releasing a context, taking a context at the start of a slot,
// the start of OpenRead, and reading the stream in pieces.
#ifndef RSFORMATS_FORMATS_JBIG_COMMON_H
#define RSFORMATS_FORMATS_JBIG_COMMON_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "host_runtime/hostlib40.h"
#include "registry/format_support.h"
#include "rsformats/rsformats.h"

namespace jbigcommon {

// PROP_COMP of pages coded with the adaptive arithmetic coder, in both formats.
constexpr uint32_t kCompressionJbig = 9;

// The fields both formats' contexts begin with.
struct StreamState {
  DSIO* stream;         // stream of the current call
  uint32_t mode;        // CreateContext mode, kept, not interpreted
  DCallback* progress;  // progress of the current read or write, else null
  int32_t kind;         // the format's header state
  uint64_t lastResult;  // last 64-bit stream result
  int64_t dataStart;    // stream position of the file's first byte
};

// CreateContext of a context T in a zero-filled block of `bytes`, its header
// state `kind`. A refused allocation still returns 0, with no context.
template <class T>
uint32_t NewContext(uint32_t mode, int32_t kind, size_t bytes, void** outContext) {
  static_assert(std::is_base_of_v<StreamState, T>);
  return CreateContextBlockWith<T>(outContext, kNoContextIsSuccess, bytes, [=](T* c) {
    c->mode = mode;
    c->kind = kind;
  });
}

// DestroyContext of a context T whose first checkBytes the slots check.
template <class T>
uint32_t DeleteContext(void* context, size_t checkBytes) {
  return DestroyContextBlock(ContextAs<T>(context, checkBytes));
}

// The context of a slot, the call's stream and progress noted in it; null
// when the context cannot be used.
template <class T>
T* Enter(void* context, size_t checkBytes, DSIO* stream, DCallback* progress) {
  return NoteCall(ContextAs<T>(context, checkBytes), stream, progress);
}

// The start of OpenRead: the stream noted, no pages yet, the file taken to
// begin at the stream's position. Null when the context, the stream or the
// page count cannot be used (nothing is changed then).
template <class T>
T* BeginOpen(void* context, size_t checkBytes, DSIO* stream, uint32_t* outPageCount) {
  T* c = BeginOpenRead(ContextAs<T>(context, checkBytes), stream, outPageCount);
  if (c) c->dataStart = stream->GetCurPos();
  return c;
}

// Seeks the current stream back to the file's first byte; the result is
// also kept in lastResult.
inline int64_t SeekToData(StreamState* c) {
  const int64_t r = c->stream->Seek(SEEK_FROM_START, c->dataStart);
  c->lastResult = uint64_t(r);
  return r;
}

// Reads up to n bytes; at the end of the data, reads exactly what is left.
inline int64_t ReadSome(DSIO* stream, uint8_t* buffer, uint32_t n) {
  int64_t r = stream->Read(buffer, n);
  if (IoFailed(r) && IoStatus(r) == IO_E_ENDOFDATA && IoCount(r) != 0)
    r = stream->Read(buffer, IoCount(r));
  return r;
}

// The two entries of a bi-level page's palette as grey levels; their
// reserved bytes are left as they are.
inline void SetTwoGreys(PaletteEntry* palette, uint8_t first, uint8_t second) {
  palette[0].blue = palette[0].green = palette[0].red = first;
  palette[1].blue = palette[1].green = palette[1].red = second;
}

}  // namespace jbigcommon

#endif  // RSFORMATS_FORMATS_JBIG_COMMON_H
