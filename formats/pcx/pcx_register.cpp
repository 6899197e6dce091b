// PCX and DCX save and page parameter tables (one set for both) and the
// slots of the two formats.
#include "codec_library/pixcore40.h"
#include "pcx/pcx.h"
#include "properties/properties.h"
#include "registry/format_support.h"
#include "registry/registry.h"

namespace pcx {
namespace {

// Named once more here so that the default below can point at an element of the same table the
// parameter lists.
constexpr const FormatParamEnumItem* kDitherItems = kNoYesParamItems;
constexpr FormatParameter kDitherParam[] = {
    {PROP_DITH, TableCount(kNoYesParamItems), PT_ENUM, &kDitherItems[1], kDitherItems, L"Dither"}};

// These four types are the ones kEncodings in the writer accepts; a type added here alone would
// make FindEncoding return null and the save fail with FMT_E_BADPARAM.
constexpr FormatParamTreeItem kImageTypeTree[] = {
    {ITYPE_MONO, TableCount(kDitherParam), kDitherParam, L"1 (Mono)"},
    {ITYPE_INDEXED4, TableCount(kDitherParam), kDitherParam, L"4 (Indexed)"},
    {ITYPE_INDEXED8, TableCount(kDitherParam), kDitherParam, L"8 (Indexed)"},
    {ITYPE_RGB8, 0, nullptr, L"24 (True-Color)"},
};
constexpr FormatParamRange kDpiRange[] = {{50, 19200}};
constexpr uint32_t kDpiDefault = 96;

// The image type default is a pointer to element 3 of the tree, 24-bit, so reordering
// kImageTypeTree changes the default.
constexpr FormatParameter kSaveParams[] = {
    {PROP_ITYP, TableCount(kImageTypeTree), PT_ENUMTREE, &kImageTypeTree[3], kImageTypeTree,
     L"Image Type"},
    {PROP_DPIX, TableCount(kDpiRange), PT_RANGE, &kDpiDefault, kDpiRange, L"X-DPI"},
    {PROP_DPIY, TableCount(kDpiRange), PT_RANGE, &kDpiDefault, kDpiRange, L"Y-DPI"},
};

constexpr FormatParamEnumItem kCompressionItems[] = {{kCompNone, L"No compression"},
                                                     {kCompRle, L"Run-Length"}};
// Totals over all planes, as PageInfoAt reports them: four planes of 1 bit count as 4. Reading
// knows 2 and 3 as well, which saving does not offer.
constexpr uint32_t kDepths[] = {1, 2, 3, 4, 8, 24};
// The numbers are raw values of the header's version byte. PageInfoAt passes that byte on
// unchecked, so a page can report a number that has no entry here.
constexpr FormatParamEnumItem kVersionItems[] = {
    {0, L"Version 2.5 of PC Paintbrush"},
    {2, L"Version 2.8 with palette information"},
    {3, L"Version 2.8 without palette information"},
    {4, L"PC Paintbrush for Windows"},
    {5, L"Version 3.0 or later"},
};

// Properties that PageInfoAt sets on a page that was read; they describe the file, so none has a
// default.
constexpr FormatParameter kPageParams[] = {
    {PROP_COMP, TableCount(kCompressionItems), PT_ENUM, nullptr, kCompressionItems, L"Compression"},
    {PROP_BPP, TableCount(kDepths), PT_INT, nullptr, kDepths, L"Bits Per Pixel"},
    {PROP_DPIX, 0, PT_INT, nullptr, nullptr, L"X-DPI"},
    {PROP_DPIY, 0, PT_INT, nullptr, nullptr, L"Y-DPI"},
    {PROP_VER, TableCount(kVersionItems), PT_ENUM, nullptr, kVersionItems, L"Version"},
    {PROP_XORG, 0, PT_INT, nullptr, nullptr, L"X origin"},
    {PROP_YORG, 0, PT_INT, nullptr, nullptr, L"Y origin"},
};

}  // namespace

uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kSaveParams, kPageParams);
}

}  // namespace pcx

// The entries go by position, so their order must follow FormatSlots. A PCX file holds one page,
// and the three slots that kDcxSlots fills with page insertion, deletion and moving stay null.
const FormatSlots kPcxSlots = {
    pcx::Detect,
    pcx::CreateContext,
    pcx::DestroyContext,
    pcx::OpenRead,
    pcx::GetPageInfo,
    pcx::ReadPage,
    nullptr,
    pcx::PrepareWrite,
    pcx::WritePage,
    nullptr,
    nullptr,
    nullptr,
    pcx::FillParameters,
};

const FormatSlots kDcxSlots = {
    dcx::Detect,
    dcx::CreateContext,
    dcx::DestroyContext,
    dcx::OpenRead,
    dcx::GetPageInfo,
    dcx::ReadPage,
    nullptr,
    dcx::PrepareWrite,
    dcx::WritePage,
    dcx::InsertPages,
    dcx::DeletePages,
    dcx::MovePages,
    pcx::FillParameters,
};
