// GIF save and page parameter tables and the format's slots.
#include "codec_library/pixcore40.h"
#include "gif/gif.h"
#include "properties/properties.h"
#include "registry/format_support.h"
#include "registry/registry.h"

namespace gif {
namespace {

// Describes GIF to its host through constant tables: parameters for saving, parameters for pages,
// and the entry points the host calls. Parameter rows point at the item and range arrays instead
// of holding copies. The writer reads a chosen image type back as the PROP_ITYP property and sizes
// the colour table from it, so 3 Bpp gives 8 entries.
constexpr FormatParamEnumItem kImageTypeItems[] = {
    {ITYPE_INDEXED1, L"1 Bpp"}, {ITYPE_INDEXED2, L"2 Bpp"}, {ITYPE_INDEXED3, L"3 Bpp"},
    {ITYPE_INDEXED4, L"4 Bpp"}, {ITYPE_INDEXED5, L"5 Bpp"}, {ITYPE_INDEXED6, L"6 Bpp"},
    {ITYPE_INDEXED7, L"7 Bpp"}, {ITYPE_INDEXED8, L"8 Bpp"},
};
constexpr const FormatParamEnumItem* kNoYesItems = kNoYesParamItems;
constexpr FormatParamRange kBppRange[] = {{1, 8}};
constexpr FormatParamEnumItem kCompressionItems[] = {{1, L"No Compression"},
                                                     {kCompressionLzw, L"LZW"}};
// Repeat count of an animation's looping extension; 0 repeats forever.
constexpr FormatParamRange kLoopRange[] = {{0, 65535}};
// A named constant because the save table stores the default's address, not its value.
constexpr uint32_t kLoopDefault = 0;

// The second field must equal the length of the row's item or range array. Defaults are picked by
// index: item 7 is 8 Bpp, so reordering the items changes the default.
constexpr FormatParameter kSaveParams[] = {
    {PROP_ITYP, 8, PT_ENUM, &kImageTypeItems[7], kImageTypeItems, L"Image Type"},
    {PROP_DITH, 2, PT_ENUM, &kNoYesItems[1], kNoYesItems, L"Dither"},
    {PROP_GRAY, 2, PT_ENUM, &kNoYesItems[0], kNoYesItems, L"Convert To Grayscale"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
    {PROP_LOOP, 1, PT_RANGE, &kLoopDefault, kLoopRange, L"Loop Count"},
};

// Rows here carry no default.
constexpr FormatParameter kPageParams[] = {
    {PROP_ITYP, 8, PT_ENUM, nullptr, kImageTypeItems, L"Image Type"},
    {PROP_BPP, 1, PT_RANGE, nullptr, kBppRange, L"Bits Per Pixel"},
    {PROP_COMP, 2, PT_ENUM, nullptr, kCompressionItems, L"Compression"},
    {PROP_INRL, 2, PT_ENUM, nullptr, kNoYesItems, L"Interlaced"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
    {PROP_LOOP, 1, PT_RANGE, nullptr, kLoopRange, L"Loop Count"},
};

}  // namespace

uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kSaveParams, kPageParams);
}

}  // namespace gif

// Slots are matched by position, so each nullptr must stay to keep later functions in place.
const FormatSlots kGifSlots = {
    gif::Detect,
    gif::CreateContext,
    gif::DestroyContext,
    gif::OpenRead,
    gif::GetPageInfo,
    nullptr,
    gif::ReadPages,
    gif::PrepareWrite,
    gif::WritePage,
    nullptr,
    nullptr,
    nullptr,
    gif::FillParameters,
};
