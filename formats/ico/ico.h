// ICO: Windows icon files, one page per directory entry. Private to
// formats/ico.
#ifndef RSFORMATS_FORMATS_ICO_ICO_H
#define RSFORMATS_FORMATS_ICO_ICO_H

#include <cstdint>

#include "host_runtime/hostlib40.h"
#include "rsformats/rsformats.h"

namespace ico {

// Size of the context block handed to the host and checked on every slot.
constexpr uint32_t kContextSize = 56;

constexpr uint32_t kHeaderSize = 6;     // reserved, type, count (u16 each)
constexpr uint32_t kEntrySize = 16;     // one directory entry
constexpr uint32_t kBitmapHeader = 40;  // bitmap information header
constexpr uint32_t kProbeSize = 24;     // bytes looked at by the probe
constexpr int64_t kCommentTailAt = 73;  // where the comment-headed form's tail sits

// What the probe found.
enum Kind : int32_t {
  kKindNone = -2,    // before OpenRead, or not an icon
  kKindIcon = 0,     // an icon file
  kKindComment = 1,  // the comment-headed text form: accepted, no readable page
};

// Per-file context; owns the directory.
struct IcoContext {
  DSIO* stream;         // stream of the current call
  uint32_t mode;        // CreateContext mode, kept, not interpreted
  DCallback* progress;  // progress of the current ReadPage, else null
  int32_t kind;         // Kind
  uint64_t lastResult;  // last DSIO result: byte count low, status high
  int64_t baseOffset;   // stream position at which OpenRead began
  uint8_t* directory;   // the 6-byte header followed by the entries, or null
};
static_assert(sizeof(IcoContext) <= kContextSize);

// Entries holding a PNG stream (at `at`, `length` bytes from the directory)
// in place of a bitmap. Describe checks that it decodes to width x height;
// Read decodes it into target as blue-green-red-alpha. 0 or a status.
uint32_t DescribePngEntry(DSIO* stream, int64_t at, uint32_t length, int32_t width, int32_t height);
uint32_t ReadPngEntry(DSIO* stream, int64_t at, uint32_t length, int32_t width, int32_t height,
                      DFrameBuffer* target, DCallback* progress);

}  // namespace ico

#endif  // RSFORMATS_FORMATS_ICO_ICO_H
