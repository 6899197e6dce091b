// PNG registration: context life, parameter tables and the slot table.
#include <new>

#include "codec_library/pixcore40.h"
#include "platform/platform.h"
#include "png/png_private.h"
#include "properties/properties.h"
#include "registry/format_support.h"
#include "registry/registry.h"

namespace png {

// Ties the PNG format into the registry through one table of entry points, and supplies two of the
// things behind it: contexts and parameter descriptions. A context is created with its DZip
// already attached, handed out as an opaque pointer, and later torn down by a matching destroy
// call. The parameter tables are constant data that point into one another, one set describing
// what a save accepts and the other what a page reports. Detection, reading and writing are only
// referenced here, by the slot table.
PngContext::PngContext() = default;

// Deleting a null zip does nothing, so this also serves a context whose DZip allocation failed.
PngContext::~PngContext() {
  ReleaseRows();
  MKfree(writeRow);
  MKfree(writePrevious);
  for (auto* f : filterRows) MKfree(f);
  delete zip;
}

// A smaller context would let that check run past the end of the block.
static_assert(sizeof(PngContext) >= kPngContextCheckSize,
              "the slots check kPngContextCheckSize bytes of a context");

// Gives back either a context with its DZip in place or nullptr, never one half built. The nothrow
// new turns a failed allocation into a null that can be tested, and the block already obtained is
// then released.
PngContext* CreatePngContext(uint32_t mode) {
  PngContext* c = NewContextBlock<PngContext>(sizeof(PngContext));
  if (!c) return nullptr;
  c->mode = mode;
  c->zip = new (std::nothrow) DZip;
  if (!c->zip) {
    DestroyPngContext(c);
    return nullptr;
  }
  return c;
}

// The destructor is called by hand because the memory goes back through MKfree; a plain delete
// would pair the block with the wrong allocator. Members must be released first, while the block
// still exists. Null is accepted and ignored.
void DestroyPngContext(PngContext* c) {
  if (!c) return;
  c->~PngContext();
  MKfree(c);
}

// The null test comes before creation, so a bad argument cannot leave a context that nobody holds.
// A failed creation reaches HandBackContext as a null pointer.
uint32_t CreateContext(uint32_t mode, void** outContext) {
  if (!outContext) return FMT_E_INVALIDARG;
  return HandBackContext(outContext, CreatePngContext(mode), kNoContextIsSuccess);
}

uint32_t DestroyContext(void* context) { return DestroyContextBlock(ContextOf(context)); }

// ---------------------------------------------------------------------------
// Parameter tables.

namespace {

constexpr const FormatParamEnumItem* kNoYes = kNoYesParamItems;
// The fourth field points at the default: the second kNoYes entry here, the first for kGray.
const FormatParameter kDither = {PROP_DITH, 2, PT_ENUM, &kNoYes[1], kNoYes, L"Dither"};
const FormatParameter kGray = {PROP_GRAY, 2, PT_ENUM, &kNoYes[0], kNoYes, L"Convert To Gray"};
const FormatParameter kDitherGray[] = {kDither, kGray};

// Each row carries the count and address of the sub-parameters that apply to that image type.
// Where the count is 1, the address of a single parameter serves as an array of one. Row order
// matters, since kSaveTable picks its default by index.
const FormatParamTreeItem kSaveTypes[] = {
    {ITYPE_MONO, 1, &kDither, L"Black&White"},
    {ITYPE_INDEXED1, 2, kDitherGray, L"Indexed (1bpp)"},
    {ITYPE_INDEXED2, 2, kDitherGray, L"Indexed (2bpp)"},
    {ITYPE_INDEXED4, 2, kDitherGray, L"Indexed (4bpp)"},
    {ITYPE_INDEXED8, 2, kDitherGray, L"Indexed (8bpp)"},
    {ITYPE_GRAY8, 0, nullptr, L"Gray (8bpp)"},
    {ITYPE_GRAY16, 0, nullptr, L"Gray (16bpp)"},
    {ITYPE_GRAYALPHA8, 0, nullptr, L"Gray with Alpha (8bpp)"},
    {ITYPE_GRAYALPHA16, 0, nullptr, L"Gray with Alpha (16bpp)"},
    {ITYPE_RGB8, 1, &kGray, L"True Color (24bpp)"},
    {ITYPE_RGB16, 1, &kGray, L"True Color (48bpp)"},
    {ITYPE_RGBA8, 1, &kGray, L"True Color with Alpha (32bpp)"},
    {ITYPE_RGBA16, 1, &kGray, L"True Color with Alpha (64bpp)"},
};
const FormatParamRange kLevelRange[] = {{0, 10}};
const uint32_t kLevelDefault = 0;
// Values 0 to 4 match PNG's own filter types; 5 is not one of them, so it can only be a request to
// the writer and not a row's filter byte.
const FormatParamEnumItem kFilters[] = {{0, L"None"},    {1, L"Sub"},   {2, L"Up"},
                                        {3, L"Average"}, {4, L"Paeth"}, {5, L"Auto"}};
const FormatParamRange kDpiRange[] = {{50, 9600}};
const uint32_t kDpiDefault = 96;

// A macro lets both tables list the same twelve text entries in place, as an array cannot be
// spliced into another's initializer. It ends without a comma, which the tables add.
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

// Counts are written by hand and must follow the arrays: 13 for kSaveTypes, 6 for kFilters. For a
// PT_RANGE entry the 1 counts range pairs, not values. Index 9 of kSaveTypes is ITYPE_RGB8, so a
// row inserted above it would silently change the default image type.
const FormatParameter kSaveTable[] = {
    {PROP_ITYP, 13, PT_ENUMTREE, &kSaveTypes[9], kSaveTypes, L"Image Type"},
    {PROP_INRL, 2, PT_ENUM, &kNoYes[0], kNoYes, L"Interlaced"},
    {PROP_CLEV, 1, PT_RANGE, &kLevelDefault, kLevelRange, L"Compression Level"},
    {PROP_FILT, 6, PT_ENUM, &kFilters[0], kFilters, L"Filter"},
    {PROP_DPIX, 1, PT_RANGE, &kDpiDefault, kDpiRange, L"Horizontal DPI"},
    {PROP_DPIY, 1, PT_RANGE, &kDpiDefault, kDpiRange, L"Vertical DPI"},
    TEXT_PARAMS,
};

// One entry fewer than kSaveTypes: ITYPE_MONO can be chosen for saving but is not listed for a
// page.
const FormatParamEnumItem kPageTypes[] = {
    {ITYPE_INDEXED1, L"Indexed (1bpp)"},
    {ITYPE_INDEXED2, L"Indexed (2bpp)"},
    {ITYPE_INDEXED4, L"Indexed (4bpp)"},
    {ITYPE_INDEXED8, L"Indexed (8bpp)"},
    {ITYPE_GRAY8, L"Gray (8bpp)"},
    {ITYPE_GRAY16, L"Gray (16bpp)"},
    {ITYPE_GRAYALPHA8, L"Gray with Alpha (8bpp)"},
    {ITYPE_GRAYALPHA16, L"Gray with Alpha (16bpp)"},
    {ITYPE_RGB8, L"True-Color (24bpp)"},
    {ITYPE_RGB16, L"True-Color (48bpp)"},
    {ITYPE_RGBA8, L"True-Color with Alpha (32bpp)"},
    {ITYPE_RGBA16, L"True-Color with Alpha (64bpp)"},
};
const FormatParamEnumItem kDeflate[] = {{kCompressionDeflate, L"Deflate"}};
const FormatParamRange kChannelRange[] = {{1, 4}};
const uint32_t kBitsPerChannel[] = {1, 2, 4, 8, 16};

// Default pointers are all null here. Resolution is a plain integer with no range, unlike the 50
// to 9600 of kSaveTable.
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

}  // namespace

uint32_t FillParameters(FormatParameterList* list, uint32_t passThrough, int32_t which) {
  return FillFromTables(list, passThrough, which, kSaveTable, kPageTable);
}

}  // namespace png

// Entries are matched by position, so each nullptr holds a place. Dropping one of the three before
// FillParameters would move it into the preceding slot.
const FormatSlots kPngSlots = {
    png::Detect,
    png::CreateContext,
    png::DestroyContext,
    png::OpenRead,
    png::GetPageInfo,
    png::ReadPage,
    nullptr,
    png::PrepareWrite,
    png::WritePage,
    nullptr,
    nullptr,
    nullptr,
    png::FillParameters,
};
