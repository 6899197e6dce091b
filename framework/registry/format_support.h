// Small pieces every format's slots share: checking the context a host
// hands back, and answering FillParameters from a format's tables.
#ifndef RSFORMATS_FORMAT_SUPPORT_H
#define RSFORMATS_FORMAT_SUPPORT_H

#include <cstddef>
#include <cstdint>

#include "codec_library/pixcore40.h"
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
