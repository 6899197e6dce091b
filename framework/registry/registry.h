// The format registry: what each format contributes to GetFormat.
#ifndef RSFORMATS_REGISTRY_H
#define RSFORMATS_REGISTRY_H

#include "rsformats/rsformats.h"

// The handler slots and FillParameters a format implements; null where it
// offers nothing. Each format directory defines one of these.
struct FormatSlots {
  DetectFn Detect;
  CreateContextFn CreateContext;
  DestroyContextFn DestroyContext;
  OpenReadFn OpenRead;
  GetPageInfoFn GetPageInfo;
  ReadPageFn ReadPage;
  ReadPagesFn ReadPages;
  PrepareWriteFn PrepareWrite;
  WritePageFn WritePage;
  InsertPagesFn InsertPages;
  DeletePagesFn DeletePages;
  MovePagesFn MovePages;
  FillParametersFn FillParameters;
};

// Defined by the format directories as they are built.
extern const FormatSlots kPngSlots;
extern const FormatSlots kGifSlots;
extern const FormatSlots kIcoSlots;
extern const FormatSlots kPbmSlots;
extern const FormatSlots kPgmSlots;
extern const FormatSlots kPpmSlots;
extern const FormatSlots kJbigSlots;
extern const FormatSlots kJbig2Slots;
extern const FormatSlots kJpeg2000Slots;
extern const FormatSlots kJpegSlots;
extern const FormatSlots kWbmpSlots;
extern const FormatSlots kJngSlots;
extern const FormatSlots kPcxSlots;
extern const FormatSlots kDcxSlots;
extern const FormatSlots kTgaSlots;

#endif  // RSFORMATS_REGISTRY_H
