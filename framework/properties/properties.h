// Property and image-operation list routines used by every format.
#ifndef RSFORMATS_PROPERTIES_H
#define RSFORMATS_PROPERTIES_H

#include <cstdint>

#include "rsformats/rsformats.h"

// Entry with this id, or null.
Property* FindProperty(PropertyList* list, uint32_t id);
// Inserts or changes an integer property; returns 1.
int SetIntProperty(PropertyList* list, uint32_t id, uint32_t value);
// Inserts or changes a floating-point property; returns 1.
int SetDoubleProperty(PropertyList* list, uint32_t id, double value);
// Inserts or changes a string property from 8-bit text (length -1: up to the
// terminating zero; null text keeps an existing string). Returns 1, or 0 when
// no entry or string object could be made.
int SetStringProperty(PropertyList* list, uint32_t id, const char* text, int32_t length);
// The same from wide text.
int SetWideStringProperty(PropertyList* list, uint32_t id, const wchar_t* text, int32_t length);
// Inserts or changes a block property (PT_BLOB): a copy of size bytes in an
// MKallocI block owned by the entry, the byte count in value.u. Returns 1, or
// 0 when no entry or block could be made (an existing entry is then left).
int SetBlobProperty(PropertyList* list, uint32_t id, const void* data, uint64_t size);
// The block and byte count of a PT_BLOB property; null (and *size 0) when
// absent or of another kind.
const void* GetBlobProperty(PropertyList* list, uint32_t id, uint64_t* size);
// Appends a copy of op; dropped when the list cannot grow.
void AppendImageOp(ImageOpList* list, const ImageOp* op);
// Convenience: appends {code, value}.
void AppendImageOp(ImageOpList* list, uint32_t code, uint64_t value);
void AppendImageOpDouble(ImageOpList* list, uint32_t code, double value);

// The two items {0 "No"} and {1 "Yes"} that many parameter tables offer
// (dither, interlace, grey conversion, stripes).
extern const FormatParamEnumItem kNoYesParamItems[2];

// Integer value of a PT_INT property, or fallback when absent or of another kind.
uint32_t GetIntProperty(PropertyList* list, uint32_t id, uint32_t fallback);
// Releases every value and the array (host side and tests).
void ClearPropertyList(PropertyList* list);
void ClearImageOpList(ImageOpList* list);

#endif  // RSFORMATS_PROPERTIES_H
