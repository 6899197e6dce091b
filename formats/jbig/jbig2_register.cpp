// JBIG2 save and page parameter tables and the format's slots.
#include "codec_library/pixcore40.h"
#include "jbig/jbig2.h"
#include "properties/properties.h"
#include "registry/format_support.h"
#include "registry/registry.h"

namespace jbig2 {
namespace {

// PrepareWrite accepts just these two values and fails a page with any other, so a new entry here
// needs a matching case there.
constexpr FormatParamEnumItem kCompressionItems[] = {
    {jbigcommon::kCompressionJbig, L"ISO JBIG"},
    {kCompressionMmr, L"MMR"},
};
constexpr const FormatParamEnumItem* kStripedItems = kNoYesParamItems;
constexpr const FormatParamEnumItem* kNoYesItems = kNoYesParamItems;
// Bounds what the table offers; WritePage applies no range itself and passes 0 to the encoder when
// a page has no DPI property.
constexpr FormatParamRange kDpiRange[] = {{50, 9600}};
constexpr uint32_t kDpiDefault = 96;
// WritePage shifts the chosen value left by four into the InitEncoder flags, so Symbols gives 2 <<
// 4 = 32.
constexpr FormatParamEnumItem kEncodingItems[] = {
    {0, L"General"},
    {2, L"Symbols"},
};
// Value 0 makes WritePage add DJBIG2_ENC_SEQUENTIAL. A page without the property is written
// random-access, although the table's default is Sequential.
constexpr FormatParamEnumItem kOrganisationItems[] = {
    {0, L"Sequential"},
    {1, L"Random-Access"},
};

// The second field must match the entries in the list behind it: 2 for the two-item enums, 1 for
// the single DPI range. Defaults are held by address, so they need static storage.
constexpr FormatParameter kSaveParams[] = {
    {PROP_DITH, 2, PT_ENUM, &kNoYesItems[1], kNoYesItems, L"Dither"},
    {PROP_DPIX, 1, PT_RANGE, &kDpiDefault, kDpiRange, L"Horizontal DPI"},
    {PROP_DPIY, 1, PT_RANGE, &kDpiDefault, kDpiRange, L"Vertical DPI"},
    {PROP_COMP, 2, PT_ENUM, &kCompressionItems[0], kCompressionItems, L"Compression"},
    {PROP_ENC, 2, PT_ENUM, &kEncodingItems[0], kEncodingItems, L"Encoding Type"},
    {PROP_ACC, 2, PT_ENUM, &kOrganisationItems[0], kOrganisationItems, L"File Organization"},
};

constexpr FormatParameter kPageParams[] = {
    {PROP_DPIX, 0, PT_INT, nullptr, nullptr, L"Horizontal DPI"},
    {PROP_DPIY, 0, PT_INT, nullptr, nullptr, L"Vertical DPI"},
    {PROP_COMP, 2, PT_ENUM, nullptr, kCompressionItems, L"Compression"},
    {PROP_STRP, 2, PT_ENUM, nullptr, kStripedItems, L"Striped"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};

}  // namespace

uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kSaveParams, kPageParams);
}

}  // namespace jbig2

// Slots are matched by position, so an unused one needs its nullptr. Reading goes through
// ReadPages, which leaves the single-page slot before it empty.
const FormatSlots kJbig2Slots = {
    jbig2::Detect,
    jbig2::CreateContext,
    jbig2::DestroyContext,
    jbig2::OpenRead,
    jbig2::GetPageInfo,
    nullptr,
    jbig2::ReadPages,
    jbig2::PrepareWrite,
    jbig2::WritePage,
    nullptr,
    nullptr,
    nullptr,
    jbig2::FillParameters,
};
