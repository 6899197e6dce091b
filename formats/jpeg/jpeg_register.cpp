// JPEG save and page parameter tables and the format's slots.
#include "codec_library/pixcore40.h"
#include "jpeg/jpeg.h"
#include "registry/format_support.h"
#include "registry/registry.h"

namespace jpeg {
namespace {

// The order matters: kSaveParams takes its default from element 2, ITYPE_RGB8, so an item inserted
// before it would change the default.
constexpr FormatParamEnumItem kImageTypeItems[] = {
    {ITYPE_GRAY8, L"Gray (8bpp)"},
    {ITYPE_GRAY12, L"Gray (12bpp)"},
    {ITYPE_RGB8, L"True-Color (8bpp)"},
    {ITYPE_RGB12, L"True-Color (12bpp)"},
};
constexpr uint32_t kChannels[] = {1, 3};
constexpr uint32_t kBitsPerChannel[] = {8, 12};
// These are the values GetPageInfo stores in PROP_JPDT from the codec. They appear only in the
// page table, so the process is reported but not offered as a save choice.
constexpr FormatParamEnumItem kProcessItems[] = {
    {JPEG_PROCESS_BASELINE, L"Baseline"},
    {JPEG_PROCESS_EXTENDED_HUFFMAN, L"Extended sequential, Huffman"},
    {JPEG_PROCESS_PROGRESSIVE_HUFFMAN, L"Progressive, Huffman"},
    {JPEG_PROCESS_EXTENDED_ARITHMETIC, L"Extended sequential, arithmetic"},
    {JPEG_PROCESS_PROGRESSIVE_ARITHMETIC, L"Progressive, arithmetic"},
};

// WritePage treats a missing or zero quality as JPEG_DEFAULT_QUALITY and lowers anything above 100
// to 100.
constexpr FormatParamRange kQualityRange[] = {{1, 100}};
constexpr uint32_t kQualityDefault = JPEG_DEFAULT_QUALITY;
constexpr FormatParamRange kDpiRange[] = {{50, 9600}};
// Only the value offered to the user: without either DPI property WritePage uses a density of 1,
// not 96.
constexpr uint32_t kDpiDefault = 96;

// The defaults are stored as pointers, so what they point to must have static storage, as the
// constants above do. The comment has no value table; MakeSegments cuts it at
// JPEG_MAX_SEGMENT_BYTES.
constexpr FormatParameter kSaveParams[] = {
    {PROP_ITYP, TableCount(kImageTypeItems), PT_ENUM, &kImageTypeItems[2], kImageTypeItems,
     L"Image Type"},
    {PROP_JQLT, TableCount(kQualityRange), PT_RANGE, &kQualityDefault, kQualityRange,
     L"JPEG Quality"},
    {PROP_DPIX, TableCount(kDpiRange), PT_RANGE, &kDpiDefault, kDpiRange, L"Horizontal DPI"},
    {PROP_DPIY, TableCount(kDpiRange), PT_RANGE, &kDpiDefault, kDpiRange, L"Vertical DPI"},
    {PROP_TX09, 0, PT_STRING, nullptr, nullptr, L"Comment"},
};

// No defaults here, since these describe what GetPageInfo found. The two DPI entries may have no
// property on a page, because they are set only when the horizontal density is above 1.
constexpr FormatParameter kPageParams[] = {
    {PROP_ITYP, TableCount(kImageTypeItems), PT_ENUM, nullptr, kImageTypeItems, L"Image Type"},
    {PROP_CHAN, TableCount(kChannels), PT_INT, nullptr, kChannels, L"Channels"},
    {PROP_BPC, TableCount(kBitsPerChannel), PT_INT, nullptr, kBitsPerChannel, L"Bits per channel"},
    {PROP_JPDT, TableCount(kProcessItems), PT_ENUM, nullptr, kProcessItems, L"Jpeg type"},
    {PROP_DPIX, 0, PT_INT, nullptr, nullptr, L"Horizontal DPI"},
    {PROP_DPIY, 0, PT_INT, nullptr, nullptr, L"Vertical DPI"},
};

}  // namespace

uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kSaveParams, kPageParams);
}

}  // namespace jpeg

// The entries are matched by position, so they must keep the member order of FormatSlots; a null
// marks a slot this format does not fill.
const FormatSlots kJpegSlots = {
    jpeg::Detect,
    jpeg::CreateContext,
    jpeg::DestroyContext,
    jpeg::OpenRead,
    jpeg::GetPageInfo,
    jpeg::ReadPage,
    nullptr,
    jpeg::PrepareWrite,
    jpeg::WritePage,
    nullptr,
    nullptr,
    nullptr,
    jpeg::FillParameters,
};
