// TGA save and page parameter tables and the format's slots.
#include "codec_library/pixcore40.h"
#include "properties/properties.h"
#include "registry/format_support.h"
#include "registry/registry.h"
#include "tga/tga.h"

namespace tga {
namespace {

// Dither choice shown under the indexed image type.
constexpr const FormatParamEnumItem* kDitherItems = kNoYesParamItems;
// The count and the value pointer both refer to the same No/Yes table, while the fourth field
// points at its entry 1. It must point into that table, so a change to the shared items' order
// moves the choice as well.
constexpr FormatParameter kDitherParam[] = {
    {PROP_DITH, TableCount(kNoYesParamItems), PT_ENUM, &kDitherItems[1], kDitherItems, L"Dither"}};

// Only the indexed type carries a child table, matching PrepareWrite, which queues a dither
// operation for that type alone. Each type here also needs a case in PrepareWrite and a row in
// kEncodings; without them saving fails with FMT_E_UNSUPPORTED or FMT_E_BADPARAM.
constexpr FormatParamTreeItem kImageTypeTree[] = {
    {ITYPE_INDEXED8, TableCount(kDitherParam), kDitherParam, L"Indexed"},
    {ITYPE_GRAY8, 0, nullptr, L"Grayscale"},
    {ITYPE_HICOLOR, 0, nullptr, L"HiColor"},
    {ITYPE_HICOLOR_ALPHA, 0, nullptr, L"HiColor with Alpha"},
    {ITYPE_RGB8, 0, nullptr, L"TrueColor"},
    {ITYPE_RGBA8, 0, nullptr, L"TrueColor with Alpha"},
};
// Flat copy of the types in kImageTypeTree for the page table, which uses PT_ENUM and so has no
// place for child parameters. Keep values and labels of both in step.
constexpr FormatParamEnumItem kImageTypeItems[] = {
    {ITYPE_INDEXED8, L"Indexed"}, {ITYPE_GRAY8, L"Grayscale"},
    {ITYPE_HICOLOR, L"HiColor"},  {ITYPE_HICOLOR_ALPHA, L"HiColor with Alpha"},
    {ITYPE_RGB8, L"TrueColor"},   {ITYPE_RGBA8, L"TrueColor with Alpha"},
};
constexpr FormatParamEnumItem kCompressionItems[] = {{kCompNone, L"No compression"},
                                                     {kCompRle, L"Run-Length"}};
// 15 and 16 are separate depths although both take two bytes per pixel: the writer stores HiColor
// as 15 and HiColor with Alpha as 16.
constexpr uint32_t kDepths[] = {8, 15, 16, 24, 32};
constexpr FormatParamEnumItem kVersionItems[] = {{1, L"Version 1.0"}, {2, L"Version 2.0 or later"}};

// The image type's fourth field is a position, &kImageTypeTree[5], which is TrueColor with Alpha;
// inserting a type before it would silently select another. PrepareWrite refuses a page lacking an
// integer image type or compression, whereas WritePage leaves the extension field of a missing
// text zero-filled.
constexpr FormatParameter kSaveParams[] = {
    {PROP_ITYP, TableCount(kImageTypeTree), PT_ENUMTREE, &kImageTypeTree[5], kImageTypeTree,
     L"Image Type"},
    {PROP_COMP, TableCount(kCompressionItems), PT_ENUM, &kCompressionItems[0], kCompressionItems,
     L"Compression"},
    {PROP_TX00, 0, PT_STRING, nullptr, nullptr, L"Title"},
    {PROP_TX01, 0, PT_STRING, nullptr, nullptr, L"Author"},
    {PROP_TX05, 0, PT_STRING, nullptr, nullptr, L"Software"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};

// No entry here points at a preselected value.
constexpr FormatParameter kPageParams[] = {
    {PROP_ITYP, TableCount(kImageTypeItems), PT_ENUM, nullptr, kImageTypeItems, L"Image Type"},
    {PROP_COMP, TableCount(kCompressionItems), PT_ENUM, nullptr, kCompressionItems, L"Compression"},
    {PROP_BPP, TableCount(kDepths), PT_INT, nullptr, kDepths, L"Bits Per Pixel"},
    {PROP_VER, TableCount(kVersionItems), PT_ENUM, nullptr, kVersionItems, L"Version"},
    {PROP_XORG, 0, PT_INT, nullptr, nullptr, L"X origin"},
    {PROP_YORG, 0, PT_INT, nullptr, nullptr, L"Y origin"},
    {PROP_TX00, 0, PT_STRING, nullptr, nullptr, L"Title"},
    {PROP_TX01, 0, PT_STRING, nullptr, nullptr, L"Author"},
    {PROP_TX04, 0, PT_STRING, nullptr, nullptr, L"Creation Time"},
    {PROP_TX05, 0, PT_STRING, nullptr, nullptr, L"Software"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};

}  // namespace

uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kSaveParams, kPageParams);
}

}  // namespace tga

// Entries are matched by position, so their order must follow the members of FormatSlots; a null
// leaves that slot unfilled.
const FormatSlots kTgaSlots = {
    tga::Detect,
    tga::CreateContext,
    tga::DestroyContext,
    tga::OpenRead,
    tga::GetPageInfo,
    tga::ReadPage,
    nullptr,
    tga::PrepareWrite,
    tga::WritePage,
    nullptr,
    nullptr,
    nullptr,
    tga::FillParameters,
};
