// PNG registration: context life, parameter tables and the slot table.
#include <new>

#include "codec_library/pixcore40.h"
#include "platform/platform.h"
#include "png/png_private.h"
#include "properties/properties.h"
#include "registry/registry.h"

PngContext::PngContext() = default;

// ReleaseRows frees the reading buffers and the lines after it the writing ones. Pointers for work
// that never started are still null here, so MKfree is handed null for them.
PngContext::~PngContext() {
  ReleaseRows();
  MKfree(writeRow);
  MKfree(writePrevious);
  for (auto* f : filterRows) MKfree(f);
  delete zip;
}

// PngDestroyContext probes that many bytes from the context pointer, so a smaller class would make
// the probe run past the end of the allocation.
static_assert(sizeof(PngContext) >= kPngContextCheckSize,
              "the slots check kPngContextCheckSize bytes of a context");

PngContext* CreatePngContext(uint32_t mode) {
  void* mem = MKallocI(sizeof(PngContext), 255);
  if (!mem) return nullptr;
  // The member initialisers null every owned pointer before the next allocation can fail, which
  // lets the failure path below run the full destructor.
  PngContext* c = new (mem) PngContext;
  c->mode = mode;
  // The nothrow form reports exhaustion as null, so the context block can be given back instead of
  // being lost to an exception.
  c->zip = new (std::nothrow) DZip;
  if (!c->zip) {
    DestroyPngContext(c);
    return nullptr;
  }
  return c;
}

// Undoes the placement new: the destructor must run while the block is still there, and the block
// goes back through MKfree because delete would hand it to the wrong allocator.
void DestroyPngContext(PngContext* c) {
  if (!c) return;
  c->~PngContext();
  MKfree(c);
}

// Failed creation shows only as null in *outContext, as the status is 0 either way; callers have
// to test the pointer.
uint32_t PngCreateContext(uint32_t mode, void** outContext) {
  if (!outContext) return FMT_E_INVALIDARG;
  *outContext = CreatePngContext(mode);
  return 0;
}

uint32_t PngDestroyContext(void* context) {
  if (!context || IsBadReadPtr(context, kPngContextCheckSize)) return FMT_E_INVALIDARG;
  DestroyPngContext(static_cast<PngContext*>(context));
  return 0;
}

// ---------------------------------------------------------------------------
// Parameter tables.

namespace {

constexpr const FormatParamEnumItem* kNoYes = kNoYesParamItems;
const FormatParameter kDither = {PROP_DITH, 2, PT_ENUM, &kNoYes[1], kNoYes, L"Dither"};
const FormatParameter kGray = {PROP_GRAY, 2, PT_ENUM, &kNoYes[0], kNoYes, L"Convert To Gray"};
const FormatParameter kDitherGray[] = {kDither, kGray};

// Each item gives its value, its parameter count, those parameters and a label; the count must
// match the array beside it. Indexed values are the bit depth plus one, so 4 bits is 5. The order
// matters too, because kSaveTable picks its default by position.
const FormatParamTreeItem kSaveTypes[] = {
    {1, 1, &kDither, L"Black&White"},
    {2, 2, kDitherGray, L"Indexed (1bpp)"},
    {3, 2, kDitherGray, L"Indexed (2bpp)"},
    {5, 2, kDitherGray, L"Indexed (4bpp)"},
    {9, 2, kDitherGray, L"Indexed (8bpp)"},
    {10, 0, nullptr, L"Gray (8bpp)"},
    {12, 0, nullptr, L"Gray (16bpp)"},
    {13, 0, nullptr, L"Gray with Alpha (8bpp)"},
    {15, 0, nullptr, L"Gray with Alpha (16bpp)"},
    {16, 1, &kGray, L"True Color (24bpp)"},
    {18, 1, &kGray, L"True Color (48bpp)"},
    {21, 1, &kGray, L"True Color with Alpha (32bpp)"},
    {23, 1, &kGray, L"True Color with Alpha (64bpp)"},
};
const FormatParamRange kLevelRange[] = {{0, 10}};
const uint32_t kLevelDefault = 0;
// Values 0 to 4 are the filter-type numbers PngFilterRow works with; 5 is a choice for the writer,
// not a type a row can carry.
const FormatParamEnumItem kFilters[] = {{0, L"None"},    {1, L"Sub"},   {2, L"Up"},
                                        {3, L"Average"}, {4, L"Paeth"}, {5, L"Auto"}};
const FormatParamRange kDpiRange[] = {{50, 9600}};
const uint32_t kDpiDefault = 96;

// Twelve entries shared by both tables. The last has no trailing comma because the table using the
// macro supplies it.
#define TEXT_PARAMS                                                  \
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

// The fourth column points at the default: &kSaveTypes[9] is value 16, 24-bit true colour.
const FormatParameter kSaveTable[] = {
    {PROP_ITYP, 13, PT_ENUMTREE, &kSaveTypes[9], kSaveTypes, L"Image Type"},
    {PROP_INRL, 2, PT_ENUM, &kNoYes[0], kNoYes, L"Interlaced"},
    {PROP_CLEV, 1, PT_RANGE, &kLevelDefault, kLevelRange, L"Compression Level"},
    {PROP_FILT, 6, PT_ENUM, &kFilters[0], kFilters, L"Filter"},
    {PROP_DPIX, 1, PT_RANGE, &kDpiDefault, kDpiRange, L"Horizontal DPI"},
    {PROP_DPIY, 1, PT_RANGE, &kDpiDefault, kDpiRange, L"Vertical DPI"},
    TEXT_PARAMS,
};
// 6 entries plus the 12 texts; PngFillParameters passes the same 18 as a literal.
static_assert(sizeof(kSaveTable) / sizeof(kSaveTable[0]) == 18);

// There is no item 1 here: GetPageInfo reports palette pages as depth plus one, which starts at 2.
const FormatParamEnumItem kPageTypes[] = {
    {2, L"Indexed (1bpp)"},
    {3, L"Indexed (2bpp)"},
    {5, L"Indexed (4bpp)"},
    {9, L"Indexed (8bpp)"},
    {10, L"Gray (8bpp)"},
    {12, L"Gray (16bpp)"},
    {13, L"Gray with Alpha (8bpp)"},
    {15, L"Gray with Alpha (16bpp)"},
    {16, L"True-Color (24bpp)"},
    {18, L"True-Color (48bpp)"},
    {21, L"True-Color with Alpha (32bpp)"},
    {23, L"True-Color with Alpha (64bpp)"},
};
const FormatParamEnumItem kDeflate[] = {{8, L"Deflate"}};
const FormatParamRange kChannelRange[] = {{1, 4}};
const uint32_t kBitsPerChannel[] = {1, 2, 4, 8, 16};

// Describes a page that was read, so the default column is null throughout.
const FormatParameter kPageTable[] = {
    {PROP_ITYP, 12, PT_ENUM, nullptr, kPageTypes, L"Image Type"},
    {PROP_COMP, 1, PT_ENUM, nullptr, kDeflate, L"Compression"},
    {PROP_DPIX, 0, PT_INT, nullptr, nullptr, L"Horizontal DPI"},
    {PROP_DPIY, 0, PT_INT, nullptr, nullptr, L"Vertical DPI"},
    {PROP_BPP, 0, PT_INT, nullptr, nullptr, L"Bits Per Pixel"},
    {PROP_CHAN, 1, PT_RANGE, nullptr, kChannelRange, L"Channels"},
    {PROP_BPC, 5, PT_INT, nullptr, kBitsPerChannel, L"Bits Per Channel"},
    {PROP_INRL, 2, PT_ENUM, nullptr, kNoYes, L"Interlaced"},
    {PROP_GAMM, 0, PT_DOUBLE, nullptr, nullptr, L"Gamma"},
    TEXT_PARAMS,
};
static_assert(sizeof(kPageTable) / sizeof(kPageTable[0]) == 21);

}  // namespace

// Zero selects the save table; any other value, negative ones included, selects the page table.
uint32_t PngFillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  if (which == 0) return Fill_FormatParameters(list, kSaveTable, 18, passThrough);
  return Fill_FormatParameters(list, kPageTable, 21, passThrough);
}

// Entries are matched by position, so each nullptr holds the place of a slot PNG leaves empty.
const FormatSlots kPngSlots = {
    PngDetect,   PngCreateContext, PngDestroyContext, PngOpenRead,  PngGetPageInfo,
    PngReadPage, nullptr,          PngPrepareWrite,   PngWritePage, nullptr,
    nullptr,     nullptr,          PngFillParameters,
};
