// Small pieces every format's slots share: checking the context a host
// hands back, making and releasing a context, the start of the reading
// slots, WritePage's argument checks, the page description, and answering
// FillParameters from a format's tables.
#ifndef RSFORMATS_FORMAT_SUPPORT_H
#define RSFORMATS_FORMAT_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "codec_library/pixcore40.h"
#include "host_runtime/hostlib40.h"
#include "platform/platform.h"
#include "rsformats/rsformats.h"

// Whether a context a slot was given can be used: not null, and its first
// `bytes` readable (writable, for the slots that change the context).
inline bool ContextReadable(const void* context, size_t bytes) {
  return context && !IsBadReadPtr(context, bytes);
}
inline bool ContextWritable(void* context, size_t bytes) {
  return context && !IsBadWritePtr(context, bytes);
}

// The context as the format's own record, or null when it cannot be used.
template <class T>
T* ContextAs(void* context, size_t bytes = sizeof(T)) {
  return ContextReadable(context, bytes) ? static_cast<T*>(context) : nullptr;
}

// The same for the slots that change the context.
template <class T>
T* WritableContextAs(void* context, size_t bytes = sizeof(T)) {
  return ContextWritable(context, bytes) ? static_cast<T*>(context) : nullptr;
}

// ---------------------------------------------------------------------------
// Making and releasing a context.

// A context T built from args in a zero-filled block of `bytes` (at least
// sizeof(T)); null when the block is refused.
template <class T, class... A>
T* NewContextBlock(size_t bytes, A&&... args) {
  void* block = MKallocI(bytes > sizeof(T) ? bytes : sizeof(T), MK_ZERO_FILL);
  if (!block) return nullptr;
  return new (block) T(std::forward<A>(args)...);
}

// What CreateContext reports when the context's block is refused. The
// formats differ, and each keeps its own answer: most report success and
// hand back no context; some report FMT_E_OUTOFMEMORY.
constexpr uint32_t kNoContextIsSuccess = 0;

// The end of CreateContext: `made` handed back (null when it could not be
// made), and the status for it.
inline uint32_t HandBackContext(void** outContext, void* made, uint32_t whenRefused) {
  *outContext = made;
  return made ? 0u : whenRefused;
}

// CreateContext of a format whose context needs nothing beyond being built:
// a T from args in a zero-filled block of `bytes`.
template <class T, class... A>
uint32_t CreateContextBlock(void** outContext, uint32_t whenRefused, size_t bytes, A&&... args) {
  if (!outContext) return FMT_E_INVALIDARG;
  return HandBackContext(outContext, NewContextBlock<T>(bytes, std::forward<A>(args)...),
                         whenRefused);
}

// The same for a context that needs a few fields set once it is built:
// init(T*) runs on it when it could be made.
template <class T, class Init>
uint32_t CreateContextBlockWith(void** outContext, uint32_t whenRefused, size_t bytes, Init init) {
  if (!outContext) return FMT_E_INVALIDARG;
  T* c = NewContextBlock<T>(bytes);
  if (c) init(c);
  return HandBackContext(outContext, c, whenRefused);
}

// DestroyContext of a context T that owns nothing its destructor does not
// release, given the context as the format's own check gives it (null when
// it cannot be used): destroyed and its block freed.
template <class T>
uint32_t DestroyContextBlock(T* c) {
  if (!c) return FMT_E_INVALIDARG;
  c->~T();
  MKfree(c);
  return 0;
}

// ---------------------------------------------------------------------------
// The start of the reading slots, for contexts that note the stream and the
// progress of the call in progress.

// The call's stream and progress noted in c (when c is not null); c.
template <class T>
T* NoteCall(T* c, DSIO* stream, DCallback* progress) {
  if (c) {
    c->stream = stream;
    c->progress = progress;
  }
  return c;
}

// The start of OpenRead: null, with nothing changed, when the context, the
// stream or the page count is missing; else the stream noted, no progress,
// and no pages yet.
template <class T>
T* BeginOpenRead(T* c, DSIO* stream, uint32_t* outPageCount) {
  if (!c || !stream || !outPageCount) return nullptr;
  NoteCall(c, stream, nullptr);
  *outPageCount = 0;
  return c;
}

// OpenRead of a format whose files hold one page and whose reading begins
// in GetPageInfo: a usable context gives one page.
inline uint32_t OpenOnePage(bool contextUsable, uint32_t* outPageCount) {
  if (!contextUsable) return FMT_E_INVALIDARG;
  if (outPageCount) *outPageCount = 1;
  return 0;
}

// ---------------------------------------------------------------------------
// WritePage's argument checks.

// Whether WritePage was given what a writer needs before it looks at a
// page: the stream, and the first page with its row source.
inline bool FirstPageGiven(DSIO* stream, PageInfo* const* pages, const RowSource* sources) {
  return stream && pages && pages[0] && sources && sources[0];
}

// The check of a writer of `pageCount` pages (at least one): the stream,
// and every page with its row source. 0 when all are there.
inline uint32_t CheckPagesGiven(DSIO* stream, PageInfo* const* pages, const RowSource* sources,
                                uint32_t pageCount) {
  if (pageCount == 0) return FMT_E_BADPAGE;
  if (!stream || !pages || !sources) return FMT_E_INVALIDARG;
  for (uint32_t i = 0; i < pageCount; ++i)
    if (!pages[i] || !sources[i]) return FMT_E_INVALIDARG;
  return 0;
}

// The check of a single-page writer that uses every argument: the context
// writable (its first contextBytes), at least one page, and the stream, the
// first page, its row source, the source contexts and the progress given.
// 0 when all are there.
inline uint32_t CheckOnePageWrite(void* context, size_t contextBytes, DSIO* stream,
                                  PageInfo* const* pages, const RowSource* sources,
                                  void* const* sourceContexts, uint32_t pageCount,
                                  const DCallback* progress) {
  if (!ContextWritable(context, contextBytes)) return FMT_E_INVALIDARG;
  if (pageCount == 0) return FMT_E_BADPAGE;
  if (!FirstPageGiven(stream, pages, sources) || !sourceContexts || !progress)
    return FMT_E_INVALIDARG;
  return 0;
}

// ---------------------------------------------------------------------------
// The page description.

// Size of the bitmap information header, its biSize.
constexpr uint32_t kBitmapInfoBytes = 40;
static_assert(sizeof(BitmapInfoHeader) == kBitmapInfoBytes);

// The fields of a page's header that do not depend on its pixels: one
// plane, uncompressed, no image size and no resolution; the page's size.
// The depth, the colours used and biClrImportant are left as they are.
inline void FillBitmapFrame(BitmapInfoHeader* h, int32_t width, int32_t height) {
  h->biSize = kBitmapInfoBytes;
  h->biWidth = width;
  h->biHeight = height;
  h->biPlanes = 1;
  h->biCompression = 0;
  h->biSizeImage = 0;
  h->biXPelsPerMeter = 0;
  h->biYPelsPerMeter = 0;
}

// The whole header of a page but biClrImportant (left as it is): its size,
// bitCount bits a pixel, `colours` palette entries used.
inline void FillBitmapHeader(BitmapInfoHeader* h, int32_t width, int32_t height, uint32_t bitCount,
                             uint32_t colours) {
  FillBitmapFrame(h, width, height);
  h->biBitCount = uint16_t(bitCount);
  h->biClrUsed = colours;
}

// ---------------------------------------------------------------------------
// Entries of a parameter table, counted by the compiler.
template <class T, size_t N>
constexpr uint32_t TableCount(const T (&)[N]) {
  return uint32_t(N);
}

// FillParameters of a format with a save table (which == 0) and a page
// table (any other which).
template <size_t S, size_t P>
uint32_t FillFromTables(FormatParameterList* list, uint32_t passThrough, int32_t which,
                        const FormatParameter (&save)[S], const FormatParameter (&page)[P]) {
  return which == 0 ? Fill_FormatParameters(list, save, uint32_t(S), passThrough)
                    : Fill_FormatParameters(list, page, uint32_t(P), passThrough);
}

// The same for a format whose pages describe nothing beyond their size: a
// page request gives an empty list.
template <size_t S>
uint32_t FillFromTables(FormatParameterList* list, uint32_t passThrough, int32_t which,
                        const FormatParameter (&save)[S]) {
  if (which != 0) {
    if (list) list->count = 0;
    return 0;
  }
  return Fill_FormatParameters(list, save, uint32_t(S), passThrough);
}

#endif  // RSFORMATS_FORMAT_SUPPORT_H
