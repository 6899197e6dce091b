// The three anymap formats as the registry sees them: the parameter tables,
// and each format's slots around the shared bodies.
#include "codec_library/pixcore40.h"
#include "pnm/pnm.h"
#include "properties/properties.h"
#include "registry/format_support.h"
#include "registry/registry.h"

namespace pnm {
namespace {

const FormatParamEnumItem kCompItems[] = {{0, L"ASCII"}, {1, L"Binary"}};
constexpr const FormatParamEnumItem* kYesNoItems = kNoYesParamItems;

// Save parameters.
const FormatParameter kPbmSave[] = {
    {PROP_COMP, 2, PT_ENUM, &kCompItems[1], kCompItems, L"Format"},
    {PROP_DITH, 2, PT_ENUM, &kYesNoItems[1], kYesNoItems, L"Use Dithering"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};
const FormatParameter kGrayOrPixSave[] = {
    {PROP_COMP, 2, PT_ENUM, &kCompItems[1], kCompItems, L"Format"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};

// What a page read from a file reports.
const FormatParameter kPbmPage[] = {
    {PROP_COMP, 2, PT_ENUM, nullptr, kCompItems, L"Format"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};
const FormatParameter kPgmPage[] = {
    {PROP_COMP, 2, PT_ENUM, nullptr, kCompItems, L"Format"},
    {PROP_MAXV, 0, PT_INT, nullptr, nullptr, L"Max Gray Value"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};
const FormatParameter kPpmPage[] = {
    {PROP_COMP, 2, PT_ENUM, nullptr, kCompItems, L"Format"},
    {PROP_MAXV, 0, PT_INT, nullptr, nullptr, L"Max Component Value"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};

// Detect, PrepareWrite and WritePage of one variant around the shared
// bodies.
template <int32_t kKind>
uint32_t DetectOf(DSIO* stream) {
  return DetectKind(stream, kKind);
}
template <int32_t kKind>
uint32_t PrepareWriteOf(uint32_t pageCount, void*, PageInfo** pages, ImageOpList** ops,
                        uint32_t* status) {
  return PrepareWriteKind(kKind, pageCount, pages, ops, status);
}
template <int32_t kKind>
uint32_t WritePageOf(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                     void** sourceContexts, uint32_t pageCount, DCallback* progress) {
  return WritePageKind(kKind, context, stream, pages, sources, sourceContexts, pageCount, progress);
}

uint32_t FillParametersPbm(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kPbmSave, kPbmPage);
}
uint32_t FillParametersPgm(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kGrayOrPixSave, kPgmPage);
}
uint32_t FillParametersPpm(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kGrayOrPixSave, kPpmPage);
}

// The slots of one variant: everything after Detect is shared, so a file
// opened through any of the three tables is read as what it is.
template <int32_t kKind>
constexpr FormatSlots SlotsOf(FillParametersFn fillParameters) {
  FormatSlots slots{};  // the slots not set here stay null
  slots.Detect = DetectOf<kKind>;
  slots.CreateContext = CreateContext;
  slots.DestroyContext = DestroyContext;
  slots.OpenRead = OpenRead;
  slots.GetPageInfo = GetPageInfo;
  slots.ReadPage = ReadPage;
  slots.PrepareWrite = PrepareWriteOf<kKind>;
  slots.WritePage = WritePageOf<kKind>;
  slots.FillParameters = fillParameters;
  return slots;
}

}  // namespace
}  // namespace pnm

const FormatSlots kPbmSlots = pnm::SlotsOf<pnm::kKindBitmap>(pnm::FillParametersPbm);
const FormatSlots kPgmSlots = pnm::SlotsOf<pnm::kKindGraymap>(pnm::FillParametersPgm);
const FormatSlots kPpmSlots = pnm::SlotsOf<pnm::kKindPixmap>(pnm::FillParametersPpm);
