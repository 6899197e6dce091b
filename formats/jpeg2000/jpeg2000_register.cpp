// JPEG 2000 save and page parameter tables and the format's slots.
#include "codec_library/pixcore40.h"
#include "jpeg2000/jpeg2000.h"
#include "registry/format_support.h"
#include "registry/registry.h"

namespace jpeg2000 {
namespace {

// Describes the JPEG 2000 choices to a host as constant tables and gathers the format's functions
// into one slot record. The save and page tables share the same item lists, and FillParameters
// hands both to FillFromTables along with the caller's selector.
constexpr FormatParamEnumItem kImageTypeItems[] = {
    {ITYPE_GRAY8, L"Grayscale"},
    {ITYPE_RGB8, L"True Color"},
};
constexpr FormatParamEnumItem kFileFormatItems[] = {
    {JP2_FORMAT_JP2, L"JP2"},
    {JP2_FORMAT_CODESTREAM, L"JPC (just codestream)"},
};
constexpr FormatParamRange kQualityRange[] = {{1, 100}};
// A named object rather than a literal, because the save table stores its address.
constexpr uint32_t kQualityDefault = JP2_DEFAULT_QUALITY;

// Enum defaults point at list elements, so reordering a list changes the default: index 1 is now
// True Color, index 0 JP2.
constexpr FormatParameter kSaveParams[] = {
    {PROP_ITYP, TableCount(kImageTypeItems), PT_ENUM, &kImageTypeItems[1], kImageTypeItems,
     L"Image Type"},
    {PROP_JQLT, TableCount(kQualityRange), PT_RANGE, &kQualityDefault, kQualityRange,
     L"Compression Level"},
    {PROP_J2ST, TableCount(kFileFormatItems), PT_ENUM, &kFileFormatItems[0], kFileFormatItems,
     L"File format"},
};

// Page rows carry no default, and there is no quality row.
constexpr FormatParameter kPageParams[] = {
    {PROP_ITYP, TableCount(kImageTypeItems), PT_ENUM, nullptr, kImageTypeItems, L"Image Type"},
    {PROP_J2ST, TableCount(kFileFormatItems), PT_ENUM, nullptr, kFileFormatItems, L"File format"},
};

}  // namespace

uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kSaveParams, kPageParams);
}

}  // namespace jpeg2000

// Initialised by position: each nullptr holds a place, and dropping one would shift the later
// functions into the wrong slots.
const FormatSlots kJpeg2000Slots = {
    jpeg2000::Detect,
    jpeg2000::CreateContext,
    jpeg2000::DestroyContext,
    jpeg2000::OpenRead,
    jpeg2000::GetPageInfo,
    jpeg2000::ReadPage,
    nullptr,
    jpeg2000::PrepareWrite,
    jpeg2000::WritePage,
    nullptr,
    nullptr,
    nullptr,
    jpeg2000::FillParameters,
};
