// JNG save and page parameter tables and the format's slots.
#include "codec_library/pixcore40.h"
#include "jng/jng.h"
#include "properties/properties.h"
#include "registry/format_support.h"
#include "registry/registry.h"

namespace jng {
namespace {

// These constant tables describe the format's parameters: the save table offers choices to make
// when writing, and the page table lists what can be reported about a page. Rows in both have the
// same shape: property id, number of listed values, value kind, default, list of values and label.
// Entries of an enum tree can carry child parameters, so the save choices nest from image type to
// alpha type to that type's own setting. FillParameters hands both tables to the shared helper,
// and the slot table makes it reachable beside the detect, read and write functions.
constexpr FormatParamRange kLevelRange[] = {{0, 10}};
constexpr uint32_t kLevelDefault = 0;
constexpr FormatParamRange kQualityRange[] = {{1, 100}};
constexpr uint32_t kQualityDefault = 75;
constexpr FormatParamRange kDpiRange[] = {{50, 9600}};
constexpr uint32_t kDpiDefault = 96;

// The default 0 lies outside the real levels: WriteImage turns 0 into level 6, and 1 to 10 into
// levels 0 to 9.
constexpr FormatParameter kLevel = {PROP_CLEV,      1,           PT_RANGE,
                                    &kLevelDefault, kLevelRange, L"ZIP Level"};
constexpr FormatParameter kAlphaQuality = {
    PROP_AJQV, 1, PT_RANGE, &kQualityDefault, kQualityRange, L"Alpha JPEG Quality"};

// The five PNG entries share the ZIP level as their child, while the JPEG entry has a quality of
// its own, separate from that of the colour image.
constexpr FormatParamTreeItem kAlphaTypes[] = {
    {ALPHA_PNG1, 1, &kLevel, L"PNG (1bpp)"},   {ALPHA_PNG2, 1, &kLevel, L"PNG (2bpp)"},
    {ALPHA_PNG4, 1, &kLevel, L"PNG (4bpp)"},   {ALPHA_PNG8, 1, &kLevel, L"PNG (8bpp)"},
    {ALPHA_PNG16, 1, &kLevel, L"PNG (16bpp)"}, {ALPHA_JPEG, 1, &kAlphaQuality, L"JPEG (8bpp)"},
};
// The default is taken by position, index 3 being PNG (8bpp), so inserting an entry before it
// changes the default. The count 6 must follow the array too.
constexpr FormatParameter kAlphaType = {PROP_ATYP,       6,           PT_ENUMTREE,
                                        &kAlphaTypes[3], kAlphaTypes, L"Alpha Type"};

// Only the four types with alpha carry a child. True-Color with Alpha, for instance, leads to
// Alpha Type, and JPEG there leads to Alpha JPEG Quality.
constexpr FormatParamTreeItem kSaveTypes[] = {
    {ITYPE_GRAY8, 0, nullptr, L"Grayscale (8bpp)"},
    {ITYPE_GRAY12, 0, nullptr, L"Grayscale (12bpp)"},
    {ITYPE_GRAYALPHA8, 1, &kAlphaType, L"Grayscale with Alpha (8bpp)"},
    {ITYPE_GRAYALPHA12, 1, &kAlphaType, L"Grayscale with Alpha (12bpp)"},
    {ITYPE_RGB8, 0, nullptr, L"True-Color (8bpp)"},
    {ITYPE_RGB12, 0, nullptr, L"True-Color (12bpp)"},
    {ITYPE_RGBA8, 1, &kAlphaType, L"True-Color with Alpha (8bpp)"},
    {ITYPE_RGBA12, 1, &kAlphaType, L"True-Color with Alpha (12bpp)"},
};

// The same eight types as in kSaveTypes, flat because the page table states a result and has no
// dependent choices to offer.
constexpr FormatParamEnumItem kPageTypes[] = {
    {ITYPE_GRAY8, L"Grayscale (8bpp)"},
    {ITYPE_GRAY12, L"Grayscale (12bpp)"},
    {ITYPE_GRAYALPHA8, L"Grayscale with Alpha (8bpp)"},
    {ITYPE_GRAYALPHA12, L"Grayscale with Alpha (12bpp)"},
    {ITYPE_RGB8, L"True-Color (8bpp)"},
    {ITYPE_RGB12, L"True-Color (12bpp)"},
    {ITYPE_RGBA8, L"True-Color with Alpha (8bpp)"},
    {ITYPE_RGBA12, L"True-Color with Alpha (12bpp)"},
};
constexpr uint32_t kBitsPerChannel[] = {8, 12};
constexpr FormatParamEnumItem kInterlace[] = {{0, L"Sequential"}, {1, L"Progressive"}};
constexpr const FormatParamEnumItem* kNoYes = kNoYesParamItems;
constexpr FormatParamEnumItem kPageAlphaTypes[] = {
    {ALPHA_PNG1, L"PNG (1bpp)"}, {ALPHA_PNG2, L"PNG (2bpp)"},   {ALPHA_PNG4, L"PNG (4bpp)"},
    {ALPHA_PNG8, L"PNG (8bpp)"}, {ALPHA_PNG16, L"PNG (16bpp)"}, {ALPHA_JPEG, L"JPEG (8bpp)"},
};

// Shared by both tables so that their text rows can't drift apart. The last row has no comma after
// it, because the place of use supplies one.
#define JNG_TEXT_PARAMS                                              \
  {PROP_TX00, 0, PT_STRING, nullptr, nullptr, L"Title"},             \
      {PROP_TX01, 0, PT_STRING, nullptr, nullptr, L"Author"},        \
      {PROP_TX02, 0, PT_STRING, nullptr, nullptr, L"Description"},   \
      {PROP_TX03, 0, PT_STRING, nullptr, nullptr, L"Copyright"},     \
      {PROP_TX04, 0, PT_STRING, nullptr, nullptr, L"Creation Time"}, \
      {PROP_TX05, 0, PT_STRING, nullptr, nullptr, L"Software"},      \
      {PROP_TX06, 0, PT_STRING, nullptr, nullptr, L"Disclaimer"},    \
      {PROP_TX07, 0, PT_STRING, nullptr, nullptr, L"Warning"},       \
      {PROP_TX08, 0, PT_STRING, nullptr, nullptr, L"Source"},        \
      {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},       \
      {PROP_TX0A, 0, PT_STRING, nullptr, nullptr, L"Annotation"}, {  \
    PROP_TX0B, 0, PT_STRING, nullptr, nullptr, L"URL"                \
  }

// The default image type is index 4 of kSaveTypes, True-Color (8bpp), which is also what
// WriteImage falls back to.
constexpr FormatParameter kSaveTable[] = {
    {PROP_ITYP, 8, PT_ENUMTREE, &kSaveTypes[4], kSaveTypes, L"Image Type"},
    {PROP_JQLT, 1, PT_RANGE, &kQualityDefault, kQualityRange, L"JPEG Quality"},
    {PROP_DPIX, 1, PT_RANGE, &kDpiDefault, kDpiRange, L"Horizontal DPI"},
    {PROP_DPIY, 1, PT_RANGE, &kDpiDefault, kDpiRange, L"Vertical DPI"},
    JNG_TEXT_PARAMS,
};

// No row here has a default. A count of 0 goes with a null list, where the value isn't drawn from
// a fixed set.
constexpr FormatParameter kPageTable[] = {
    {PROP_ITYP, 8, PT_ENUM, nullptr, kPageTypes, L"Image Type"},
    {PROP_BPC, 2, PT_INT, nullptr, kBitsPerChannel, L"Bits per Channel"},
    {PROP_INRL, 2, PT_ENUM, nullptr, kInterlace, L"Interlace"},
    {PROP_DPIX, 0, PT_INT, nullptr, nullptr, L"Horizontal DPI"},
    {PROP_DPIY, 0, PT_INT, nullptr, nullptr, L"Vertical DPI"},
    {PROP_ALFA, 2, PT_ENUM, nullptr, kNoYes, L"Has Alpha"},
    {PROP_ATYP, 6, PT_ENUM, nullptr, kPageAlphaTypes, L"Alpha Type"},
    {PROP_GAMM, 0, PT_DOUBLE, nullptr, nullptr, L"Gamma"},
    JNG_TEXT_PARAMS,
};

}  // namespace

uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kSaveTable, kPageTable);
}

}  // namespace jng

// Slots are matched by position, so each null has to stay in place to keep the functions after it
// in their own slots.
const FormatSlots kJngSlots = {
    jng::Detect,
    jng::CreateContext,
    jng::DestroyContext,
    jng::OpenRead,
    jng::GetPageInfo,
    jng::ReadPage,
    nullptr,
    jng::PrepareWrite,
    jng::WritePage,
    nullptr,
    nullptr,
    nullptr,
    jng::FillParameters,
};
