// JBIG2 page parameter table and the format's slots (read-only for now).
#include "codec_library/pixcore40.h"
#include "jbig/jbig2.h"
#include "properties/properties.h"
#include "registry/registry.h"

namespace jbig2 {
namespace {

constexpr FormatParamEnumItem kCompressionItems[] = {
    {9, L"ISO JBIG"},
    {4, L"MMR"},
};
constexpr const FormatParamEnumItem* kStripedItems = kNoYesParamItems;

constexpr FormatParameter kPageParams[] = {
    {PROP_DPIX, 0, PT_INT, nullptr, nullptr, L"Horizontal DPI"},
    {PROP_DPIY, 0, PT_INT, nullptr, nullptr, L"Vertical DPI"},
    {PROP_COMP, 2, PT_ENUM, nullptr, kCompressionItems, L"Compression"},
    {PROP_STRP, 2, PT_ENUM, nullptr, kStripedItems, L"Striped"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};

}  // namespace

uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  if (which == 0) {
    // Nothing to save until the encoder is built.
    if (list) list->count = 0;
    return 0;
  }
  return Fill_FormatParameters(list, kPageParams, sizeof(kPageParams) / sizeof(kPageParams[0]),
                               passThrough);
}

}  // namespace jbig2

const FormatSlots kJbig2Slots = {
    jbig2::Detect,
    jbig2::CreateContext,
    jbig2::DestroyContext,
    jbig2::OpenRead,
    jbig2::GetPageInfo,
    nullptr,
    jbig2::ReadPages,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    jbig2::FillParameters,
};
