// JBIG page parameter table and the format's slots (read-only).
#include "codec_library/pixcore40.h"
#include "jbig/jbig.h"
#include "properties/properties.h"
#include "registry/format_support.h"
#include "registry/registry.h"

namespace jbig {
namespace {

// GetPageInfo reports one plane as ITYPE_MONO and any higher count as ITYPE_GRAY8.
constexpr FormatParamEnumItem kImageTypeItems[] = {
    {ITYPE_MONO, L"Black-and-White"},
    {ITYPE_GRAY8, L"Gray"},
};
constexpr FormatParamEnumItem kCompressionItems[] = {
    {jbigcommon::kCompressionJbig, L"ISO JBIG"},
    {32010, L"ABIC"},
};
// The plane count is a single header byte and ParseHeader rejects 0, hence 1 to 255. Layers are
// counted as D - DL + 1, so D = 0 gives 1.
constexpr FormatParamRange kByteRange[] = {{1, 255}};
// GetPageInfo sets 1 when StripeCount exceeds one: 100 rows with D = 0 and 30 lines a stripe make
// 4 stripes.
constexpr const FormatParamEnumItem* kStripedItems = kNoYesParamItems;

constexpr FormatParameter kPageParams[] = {
    {PROP_ITYP, 2, PT_ENUM, nullptr, kImageTypeItems, L"Image Type"},
    {PROP_COMP, 2, PT_ENUM, nullptr, kCompressionItems, L"Compression"},
    {PROP_BPP, 1, PT_RANGE, nullptr, kByteRange, L"Bit Planes"},
    {PROP_LAYE, 1, PT_RANGE, nullptr, kByteRange, L"Resolution Layers"},
    {PROP_STRP, 2, PT_ENUM, nullptr, kStripedItems, L"Striped"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};

}  // namespace

// A `which` of 0 asks for save parameters; any other value gets the page table.
uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  if (which == 0) {
    // Nothing to save: the format is read-only.
    if (list) list->count = 0;
    // An empty list counts as success, and so does a null one here.
    return 0;
  }
  return Fill_FormatParameters(list, kPageParams, TableCount(kPageParams), passThrough);
}

}  // namespace jbig

// The position decides the slot: ReadPage sits sixth, and the six null entries after it keep
// FillParameters in the last place.
const FormatSlots kJbigSlots = {
    jbig::Detect,
    jbig::CreateContext,
    jbig::DestroyContext,
    jbig::OpenRead,
    jbig::GetPageInfo,
    jbig::ReadPage,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    jbig::FillParameters,
};
