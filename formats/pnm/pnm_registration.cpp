// The three anymap formats as the registry sees them: per-format Detect,
// PrepareWrite, WritePage and FillParameters around the shared bodies, and
// the parameter tables.
#include "codec_library/pixcore40.h"
#include "pnm/pnm.h"
#include "properties/properties.h"
#include "registry/registry.h"

namespace pnm {
namespace {

// GetPageInfo stores 1 for magic digits from '4' up and 0 below, so these values must stay in step
// with it: a "P5" page reports 1, Binary, and a "P2" page 0, ASCII. The save tables point at the
// entry by position, so reordering the items would change which one they name.
const FormatParamEnumItem kCompItems[] = {{0, L"ASCII"}, {1, L"Binary"}};
// The dithering row below takes the address of entry 1, so the shared table needs at least two
// entries.
constexpr const FormatParamEnumItem* kYesNoItems = kNoYesParamItems;

// Save parameters.
const FormatParameter kPbmSave[] = {
    {PROP_COMP, 2, PT_ENUM, &kCompItems[1], kCompItems, L"Format"},
    {PROP_DITH, 2, PT_ENUM, &kYesNoItems[1], kYesNoItems, L"Use Dithering"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};
// Serves both PGM and PPM, so a row added here shows up in both. Dithering is offered for bitmaps
// only.
const FormatParameter kGrayOrPixSave[] = {
    {PROP_COMP, 2, PT_ENUM, &kCompItems[1], kCompItems, L"Format"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};

// What a page read from a file reports.
const FormatParameter kPbmPage[] = {
    {PROP_COMP, 2, PT_ENUM, nullptr, kCompItems, L"Format"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};
// GetPageInfo sets PROP_MAXV for graymaps and pixmaps but not for bitmaps, hence no such row in
// the PBM table. The value is the file's own: with maxval 15 the page reports 15, although a
// sample of 7 is delivered as 7 * 255 / 15 = 119.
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

// Takes the array by reference, so the length follows the table when rows are added, and passing a
// plain pointer does not compile.
template <size_t N>
constexpr uint32_t Count(const FormatParameter (&)[N]) {
  return uint32_t(N);
}

// Matches "P1" and "P4", provided that width and height parse too. Parsing starts at the stream's
// current position and does not return there, so the stream must stand at the magic before each
// detector runs.
uint32_t DetectPbm(DSIO* stream) { return DetectKind(stream, kKindBitmap); }
// Maxval is not read here: a "P5" header with maxval 0 still matches and is refused later by
// OpenRead.
uint32_t DetectPgm(DSIO* stream) { return DetectKind(stream, kKindGraymap); }
uint32_t DetectPpm(DSIO* stream) { return DetectKind(stream, kKindPixmap); }

// The slot's unnamed second argument is dropped; the shared body does not take it.
uint32_t PrepareWritePbm(uint32_t pageCount, void*, PageInfo** pages, ImageOpList** ops,
                         uint32_t* status) {
  return PrepareWriteKind(kKindBitmap, pageCount, pages, ops, status);
}
uint32_t PrepareWritePgm(uint32_t pageCount, void*, PageInfo** pages, ImageOpList** ops,
                         uint32_t* status) {
  return PrepareWriteKind(kKindGraymap, pageCount, pages, ops, status);
}
uint32_t PrepareWritePpm(uint32_t pageCount, void*, PageInfo** pages, ImageOpList** ops,
                         uint32_t* status) {
  return PrepareWriteKind(kKindPixmap, pageCount, pages, ops, status);
}

// The kind has to come from the slot, because CreateContext leaves the context at kKindNone and
// only OpenRead sets it from a file.
uint32_t WritePagePbm(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                      void** sourceContexts, uint32_t pageCount, DCallback* progress) {
  return WritePageKind(kKindBitmap, context, stream, pages, sources, sourceContexts, pageCount,
                       progress);
}
uint32_t WritePagePgm(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                      void** sourceContexts, uint32_t pageCount, DCallback* progress) {
  return WritePageKind(kKindGraymap, context, stream, pages, sources, sourceContexts, pageCount,
                       progress);
}
uint32_t WritePagePpm(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                      void** sourceContexts, uint32_t pageCount, DCallback* progress) {
  return WritePageKind(kKindPixmap, context, stream, pages, sources, sourceContexts, pageCount,
                       progress);
}

// Zero selects the save table, any other value the page table. Count and passThrough are both
// plain integers in the call, so swapping them would go unnoticed by the compiler.
uint32_t FillParametersPbm(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return which == 0 ? Fill_FormatParameters(list, kPbmSave, Count(kPbmSave), passThrough)
                    : Fill_FormatParameters(list, kPbmPage, Count(kPbmPage), passThrough);
}
uint32_t FillParametersPgm(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return which == 0
             ? Fill_FormatParameters(list, kGrayOrPixSave, Count(kGrayOrPixSave), passThrough)
             : Fill_FormatParameters(list, kPgmPage, Count(kPgmPage), passThrough);
}
uint32_t FillParametersPpm(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return which == 0
             ? Fill_FormatParameters(list, kGrayOrPixSave, Count(kGrayOrPixSave), passThrough)
             : Fill_FormatParameters(list, kPpmPage, Count(kPpmPage), passThrough);
}

}  // namespace
}  // namespace pnm

// Filled by position: the nulls hold places 7 and 10 to 12, and dropping one would shift every
// later slot.
const FormatSlots kPbmSlots = {pnm::DetectPbm,
                               pnm::CreateContext,
                               pnm::DestroyContext,
                               pnm::OpenRead,
                               pnm::GetPageInfo,
                               pnm::ReadPage,
                               nullptr,
                               pnm::PrepareWritePbm,
                               pnm::WritePagePbm,
                               nullptr,
                               nullptr,
                               nullptr,
                               pnm::FillParametersPbm};
// OpenRead takes the kind from the magic, not from this table, so a "P6" file opened through it is
// still read as a pixmap.
const FormatSlots kPgmSlots = {pnm::DetectPgm,
                               pnm::CreateContext,
                               pnm::DestroyContext,
                               pnm::OpenRead,
                               pnm::GetPageInfo,
                               pnm::ReadPage,
                               nullptr,
                               pnm::PrepareWritePgm,
                               pnm::WritePagePgm,
                               nullptr,
                               nullptr,
                               nullptr,
                               pnm::FillParametersPgm};
// The shared ReadPage appends a red-blue swap for pixmaps, since rows arrive as red, green, blue
// while the page layout is BGR.
const FormatSlots kPpmSlots = {pnm::DetectPpm,
                               pnm::CreateContext,
                               pnm::DestroyContext,
                               pnm::OpenRead,
                               pnm::GetPageInfo,
                               pnm::ReadPage,
                               nullptr,
                               pnm::PrepareWritePpm,
                               pnm::WritePagePpm,
                               nullptr,
                               nullptr,
                               nullptr,
                               pnm::FillParametersPpm};
