// fmt_GetDllInfo, GetFormat and the table of the fifteen formats.
#include "registry/registry.h"

#include <array>
#include <utility>

#include "host_runtime/hostlib40.h"
#include "platform/platform.h"
#include "registry/format_support.h"

namespace {

// How a format's registration treats the descriptor's flags field.
enum class Flags { kUntouched, kOr, kStore };
// How it treats the two layout tables and their counts.
enum class Tables { kWrite, kWriteEmpty, kUntouched };

// One row of kFormats, a plain aggregate filled by position, so a field added or moved here has to
// be matched in each row and in the TABLES and NO_TABLES macros. The two mode fields and
// writesPreferredType tell FillDescriptor which descriptor fields to leave as the host set them.
struct FormatEntry {
  uint32_t id;
  const wchar_t* filterName;
  const wchar_t* extensions;
  const wchar_t* description;
  const wchar_t* mimeType;
  Flags flagsMode;
  // Read only when flagsMode is kOr or kStore; rows with kUntouched carry 0 here and the value
  // goes nowhere.
  uint32_t flags;
  bool writesPreferredType;
  // Ignored when writesPreferredType is false, as in the ICO and JBIG rows.
  uint32_t preferredType;
  Tables tablesMode;
  const LayoutTypePair* layoutDefaults;
  uint32_t layoutDefaultCount;
  const LayoutTypePair* typeFallbacks;
  uint32_t typeFallbackCount;
  const FormatSlots* slots;  // null until the format is built
};

// Defaults pair a host pixel layout with the image type to use for it; LAYOUT_BGR24, for example,
// gives ITYPE_RGB8.
constexpr LayoutTypePair kPngDefaults[] = {
    {LAYOUT_MONO1, ITYPE_INDEXED1}, {LAYOUT_INDEXED8, ITYPE_INDEXED8},
    {LAYOUT_GRAY8, ITYPE_GRAY8},    {LAYOUT_GRAYALPHA16, ITYPE_GRAYALPHA8},
    {LAYOUT_BGR24, ITYPE_RGB8},     {LAYOUT_BGRA32, ITYPE_RGBA8}};
// Fallbacks use the same pair type, but both halves are image types: the first is replaced by the
// second. Palette depths between those PNG can store go up to the next one, so 3 bits become 4,
// and 5, 6 or 7 become 8; 12-bit samples go up to 16.
constexpr LayoutTypePair kPngFallbacks[] = {
    {ITYPE_INDEXED3, ITYPE_INDEXED4},  {ITYPE_INDEXED5, ITYPE_INDEXED8},
    {ITYPE_INDEXED6, ITYPE_INDEXED8},  {ITYPE_INDEXED7, ITYPE_INDEXED8},
    {ITYPE_GRAY12, ITYPE_GRAY16},      {ITYPE_GRAYALPHA12, ITYPE_GRAYALPHA16},
    {ITYPE_RGB12, ITYPE_RGB16},        {ITYPE_HICOLOR, ITYPE_RGB8},
    {ITYPE_HICOLOR_ICO, ITYPE_RGB8},   {ITYPE_RGBA12, ITYPE_RGBA16},
    {ITYPE_HICOLOR_ALPHA, ITYPE_RGBA8}};
constexpr LayoutTypePair kGifDefaults[] = {{LAYOUT_MONO1, ITYPE_INDEXED1}};
constexpr LayoutTypePair kGifFallbacks[] = {{ITYPE_MONO, ITYPE_INDEXED1}};
// Both alpha layouts map to types without alpha: LAYOUT_BGRA32 to ITYPE_RGB8 and
// LAYOUT_GRAYALPHA16 to ITYPE_GRAY8.
constexpr LayoutTypePair kJp2Defaults[] = {
    {LAYOUT_MONO1, ITYPE_RGB8},        {LAYOUT_INDEXED8, ITYPE_RGB8}, {LAYOUT_GRAY8, ITYPE_GRAY8},
    {LAYOUT_GRAYALPHA16, ITYPE_GRAY8}, {LAYOUT_BGR24, ITYPE_RGB8},    {LAYOUT_BGRA32, ITYPE_RGB8}};
constexpr LayoutTypePair kJp2Fallbacks[] = {
    {ITYPE_MONO, ITYPE_GRAY8},       {ITYPE_GRAY8, ITYPE_GRAY8},
    {ITYPE_GRAY12, ITYPE_GRAY8},     {ITYPE_GRAY16, ITYPE_GRAY8},
    {ITYPE_GRAYALPHA8, ITYPE_GRAY8}, {ITYPE_GRAYALPHA12, ITYPE_GRAY8},
    {ITYPE_GRAYALPHA16, ITYPE_GRAY8}};
constexpr LayoutTypePair kJpegDefaults[] = {
    {LAYOUT_MONO1, ITYPE_RGB8},        {LAYOUT_INDEXED8, ITYPE_RGB8}, {LAYOUT_GRAY8, ITYPE_GRAY8},
    {LAYOUT_GRAYALPHA16, ITYPE_GRAY8}, {LAYOUT_BGR24, ITYPE_RGB8},    {LAYOUT_BGRA32, ITYPE_RGB8}};
// 16-bit samples go down to 12 bits rather than 8, and alpha is dropped on the way: ITYPE_RGBA16
// ends as ITYPE_RGB12.
constexpr LayoutTypePair kJpegFallbacks[] = {
    {ITYPE_MONO, ITYPE_GRAY8},         {ITYPE_GRAY16, ITYPE_GRAY12},
    {ITYPE_GRAYALPHA8, ITYPE_GRAY8},   {ITYPE_GRAYALPHA12, ITYPE_GRAY12},
    {ITYPE_GRAYALPHA16, ITYPE_GRAY12}, {ITYPE_RGB16, ITYPE_RGB12},
    {ITYPE_RGBA16, ITYPE_RGB12}};
// Differs from the JPEG table in keeping alpha: LAYOUT_BGRA32 gives ITYPE_RGBA8 here and
// ITYPE_RGB8 there.
constexpr LayoutTypePair kJngDefaults[] = {
    {LAYOUT_MONO1, ITYPE_RGB8},  {LAYOUT_INDEXED8, ITYPE_RGB8},
    {LAYOUT_GRAY8, ITYPE_GRAY8}, {LAYOUT_GRAYALPHA16, ITYPE_GRAYALPHA8},
    {LAYOUT_BGR24, ITYPE_RGB8},  {LAYOUT_BGRA32, ITYPE_RGBA8}};
// Palette types of 1 to 8 bits all become ITYPE_RGB8, and 16-bit types go to their 12-bit
// counterparts with alpha kept.
constexpr LayoutTypePair kJngFallbacks[] = {{ITYPE_MONO, ITYPE_GRAY8},
                                            {ITYPE_INDEXED1, ITYPE_RGB8},
                                            {ITYPE_INDEXED2, ITYPE_RGB8},
                                            {ITYPE_INDEXED3, ITYPE_RGB8},
                                            {ITYPE_INDEXED4, ITYPE_RGB8},
                                            {ITYPE_INDEXED5, ITYPE_RGB8},
                                            {ITYPE_INDEXED6, ITYPE_RGB8},
                                            {ITYPE_INDEXED7, ITYPE_RGB8},
                                            {ITYPE_INDEXED8, ITYPE_RGB8},
                                            {ITYPE_GRAY16, ITYPE_GRAY12},
                                            {ITYPE_GRAYALPHA16, ITYPE_GRAYALPHA12},
                                            {ITYPE_RGB16, ITYPE_RGB12},
                                            {ITYPE_RGBA16, ITYPE_RGBA12}};
// Used by both the PCX and the DCX row, so a change here alters both formats. Grey layouts become
// 8-bit palette images, and one-bit pages go to 4 bits.
constexpr LayoutTypePair kPcxDefaults[] = {
    {LAYOUT_MONO1, ITYPE_INDEXED4}, {LAYOUT_INDEXED8, ITYPE_INDEXED8},
    {LAYOUT_GRAY8, ITYPE_INDEXED8}, {LAYOUT_GRAYALPHA16, ITYPE_INDEXED8},
    {LAYOUT_BGR24, ITYPE_RGB8},     {LAYOUT_BGRA32, ITYPE_RGB8}};
constexpr LayoutTypePair kPcxFallbacks[] = {
    {ITYPE_INDEXED1, ITYPE_INDEXED4}, {ITYPE_INDEXED2, ITYPE_INDEXED4},
    {ITYPE_INDEXED3, ITYPE_INDEXED4}, {ITYPE_INDEXED5, ITYPE_INDEXED8},
    {ITYPE_INDEXED6, ITYPE_INDEXED8}, {ITYPE_INDEXED7, ITYPE_INDEXED8},
    {ITYPE_GRAY8, ITYPE_INDEXED8},    {ITYPE_GRAY12, ITYPE_INDEXED8},
    {ITYPE_GRAY16, ITYPE_INDEXED8}};
constexpr LayoutTypePair kTgaDefaults[] = {
    {LAYOUT_MONO1, ITYPE_INDEXED8}, {LAYOUT_INDEXED8, ITYPE_INDEXED8},
    {LAYOUT_GRAY8, ITYPE_GRAY8},    {LAYOUT_GRAYALPHA16, ITYPE_RGBA8},
    {LAYOUT_BGR24, ITYPE_RGB8},     {LAYOUT_BGRA32, ITYPE_RGBA8}};
// Palettes of fewer than 8 bits all widen to 8, while 12- and 16-bit samples are reduced to 8.
constexpr LayoutTypePair kTgaFallbacks[] = {
    {ITYPE_INDEXED1, ITYPE_INDEXED8}, {ITYPE_INDEXED2, ITYPE_INDEXED8},
    {ITYPE_INDEXED3, ITYPE_INDEXED8}, {ITYPE_INDEXED4, ITYPE_INDEXED8},
    {ITYPE_INDEXED5, ITYPE_INDEXED8}, {ITYPE_INDEXED6, ITYPE_INDEXED8},
    {ITYPE_INDEXED7, ITYPE_INDEXED8}, {ITYPE_GRAY12, ITYPE_GRAY8},
    {ITYPE_GRAY16, ITYPE_GRAY8},      {ITYPE_RGB12, ITYPE_RGB8},
    {ITYPE_RGB16, ITYPE_RGB8},        {ITYPE_HICOLOR_ICO, ITYPE_HICOLOR}};

// JBIG is built only with jbigkit (the RS_WITH_JBIGKIT option).
#ifdef RS_HAVE_JBIG
#define JBIG_SLOTS &kJbigSlots
#else
// Without the codec the row stays in kFormats with null slots, so the indexes of the formats after
// it do not shift. GetFormat still describes the format, but with null handlers and null
// fillParameters.
#define JBIG_SLOTS nullptr
#endif
// JBIG2 is built only with jbig2dec (the RS_WITH_JBIG2DEC option).
#ifdef RS_HAVE_JBIG2
#define JBIG2_SLOTS &kJbig2Slots
#else
#define JBIG2_SLOTS nullptr
#endif
// Supplies five consecutive initialisers, tablesMode to typeFallbackCount, in field order.
// TableCount takes the lengths from the arrays, so they follow any edit of a table; for PNG this
// gives 6 defaults and 11 fallbacks.
#define TABLES(d, f) Tables::kWrite, d, TableCount(d), f, TableCount(f)
// Fills the same five fields for a format without tables; mode decides whether the host's fields
// are overwritten with null and 0 or left alone.
#define NO_TABLES(mode) mode, nullptr, 0, nullptr, 0

// One line per format, in GetFormat index order.
const FormatEntry kFormats[RS_FORMAT_COUNT] = {
    {FMTID_PNG, L"PNG - Portable Network Graphic", L"*.png", L"Portable Network Graphic",
     L"image/png", Flags::kUntouched, 0, true, ITYPE_RGBA8, TABLES(kPngDefaults, kPngFallbacks),
     &kPngSlots},
    {FMTID_GIF, L"GIF - Compuserve GIF", L"*.gif", L"Compuserve GIF", L"image/gif",
     Flags::kUntouched, 0, true, ITYPE_INDEXED8, TABLES(kGifDefaults, kGifFallbacks), &kGifSlots},
    {FMTID_ICO, L"ICO - Windows Icon", L"*.ico", L"Windows Icon", L"image/x-icon", Flags::kOr,
     FMTFLAG_ICO_JBIG, false, 0, NO_TABLES(Tables::kUntouched), &kIcoSlots},
    {FMTID_PBM, L"PBM - Portable Bitmap", L"*.pbm", L"Portable Bitmap", L"image/x-pbm",
     Flags::kUntouched, 0, true, ITYPE_MONO, NO_TABLES(Tables::kUntouched), &kPbmSlots},
    {FMTID_PGM, L"PGM - Portable Graymap", L"*.pgm", L"Portable Graymap", L"image/x-pgm",
     Flags::kUntouched, 0, true, ITYPE_GRAY8, NO_TABLES(Tables::kUntouched), &kPgmSlots},
    {FMTID_PPM, L"PPM - Portable Pixelmap", L"*.ppm", L"Portable Pixelmap", L"image/x-ppm",
     Flags::kUntouched, 0, true, ITYPE_RGB8, NO_TABLES(Tables::kUntouched), &kPpmSlots},
    {FMTID_JBIG, L"JBIG - Joint Bi-level Image experts Group", L"*.jbg",
     L"Joint Bi-level Image experts Group", L"image/x-jbig", Flags::kOr, FMTFLAG_ICO_JBIG, false, 0,
     NO_TABLES(Tables::kUntouched), JBIG_SLOTS},
    {FMTID_JBG2, L"JBIG2 - Joint Bi-level Image experts Group v2", L"*.jb2",
     L"Joint Bi-level Image experts Group v2", L"image/x-jbig2", Flags::kUntouched, 0, true,
     ITYPE_MONO, NO_TABLES(Tables::kUntouched), JBIG2_SLOTS},
    {FMTID_JP2K, L"JPEG2000 - JPEG 2000", L"*.jp2;*.jpc;*.j2k", L"JPEG 2000", L"image/x-jp2",
     Flags::kUntouched, 0, true, ITYPE_RGB8, TABLES(kJp2Defaults, kJp2Fallbacks), &kJpeg2000Slots},
    {FMTID_JPEG, L"JPEG - Joint Photographic Experts Group", L"*.jpg;*.jpeg", L"JPEG",
     L"image/x-jpeg", Flags::kUntouched, 0, true, ITYPE_RGB8, TABLES(kJpegDefaults, kJpegFallbacks),
     &kJpegSlots},
    {FMTID_WBMP, L"WBMP - Wireless Mono Bitmap", L"*.wbm;*.wbmp", L"Wireless Mono Bitmap",
     L"image/x-wbmp", Flags::kUntouched, 0, true, ITYPE_MONO, NO_TABLES(Tables::kWriteEmpty),
     &kWbmpSlots},
    {FMTID_JNG, L"JNG - JPEG Network Graphic", L"*.jng", L"JPEG Network Graphic", L"image/jng",
     Flags::kUntouched, 0, true, ITYPE_RGBA8, TABLES(kJngDefaults, kJngFallbacks), &kJngSlots},
    {FMTID_PCX, L"PCX - PC Paintbrush File Format", L"*.pcx;*.pcc", L"PC Paintbrush File Format",
     L"image/x-pcx", Flags::kUntouched, 0, true, ITYPE_RGB8, TABLES(kPcxDefaults, kPcxFallbacks),
     &kPcxSlots},
    {FMTID_DCX, L"DCX - Multipage PCX", L"*.dcx", L"Multipage PCX", L"image/x-dcx", Flags::kStore,
     FMTFLAG_DCX, true, ITYPE_RGB8, TABLES(kPcxDefaults, kPcxFallbacks), &kDcxSlots},
    {FMTID_TGA, L"TGA - Truevision Targa", L"*.tga;*.vda;*.icb;*.vst;*.tpic", L"Truevision Targa",
     L"image/x-tga", Flags::kUntouched, 0, true, ITYPE_RGBA8, TABLES(kTgaDefaults, kTgaFallbacks),
     &kTgaSlots},
};

#undef TABLES
#undef NO_TABLES

const uint8_t kIdentifier[16] = {};

// Takes both reserved entry positions in FmtDllInfo, so the host finds a callable function there
// rather than null.
uint32_t ReservedEntry() { return 0; }

// Stores pointers to this library's constant strings and tables, not copies, so what the host
// reads through the descriptor lasts only while the library is loaded. The size field is not
// touched.
void FillDescriptor(const FormatEntry& e, FormatDescriptor* d) {
  d->id = e.id;
  d->filterName = e.filterName;
  d->extensions = e.extensions;
  d->description = e.description;
  d->mimeType = e.mimeType;
  d->fillParameters = e.slots ? e.slots->FillParameters : nullptr;
  // kWrite and kWriteEmpty take the same path. For WBMP the row holds nulls and zeros, so this
  // clears the four fields, whereas kUntouched keeps whatever the host had in them.
  if (e.tablesMode != Tables::kUntouched) {
    d->layoutDefaultCount = e.layoutDefaultCount;
    d->layoutDefaults = e.layoutDefaults;
    d->typeFallbackCount = e.typeFallbackCount;
    d->typeFallbacks = e.typeFallbacks;
  }
  if (e.writesPreferredType) d->preferredType = e.preferredType;
  // Adds to the bits the host already set; kStore on the next line discards them, so for DCX the
  // result is exactly FMTFLAG_DCX.
  if (e.flagsMode == Flags::kOr) d->flags |= e.flags;
  if (e.flagsMode == Flags::kStore) d->flags = e.flags;
}

// The context slots the host is given: the format's own, with each context
// remembered from its creation to its destruction (platform.h), so that the
// format's checks of it in every call need no probe through the kernel.
template <uint32_t I>
uint32_t CreateRememberedContext(uint32_t mode, void** outContext) {
  // The slots pointer is not checked here because FillTable hands out this wrapper only when the
  // format has slots with a CreateContext.
  uint32_t s = kFormats[I].slots->CreateContext(mode, outContext);
  // A success status alone is not enough: a format may report success with a null context when its
  // block is refused (kNoContextIsSuccess), and null must not be remembered.
  if (!StatusFailed(s) && outContext && *outContext) RememberContext(*outContext);
  return s;
}
// Forgotten after the format let it go, so that its check in DestroyContext
// needs no probe either; a context that the host frees twice is probed the
// second time, as before.
template <uint32_t I>
uint32_t DestroyRememberedContext(void* context) {
  uint32_t s = kFormats[I].slots->DestroyContext(context);
  // Runs whatever the status was. By now the block may be freed, so the pointer serves only as an
  // address and must not be dereferenced.
  ForgetContext(context);
  return s;
}
// The create slot has no argument that names its format, so each index needs a function of its
// own. Expanding the sequence 0 to 14 yields CreateRememberedContext<0> to
// CreateRememberedContext<14>, placed so that the array position equals the kFormats index.
template <uint32_t... I>
constexpr std::array<CreateContextFn, sizeof...(I)> CreateSlots(
    std::integer_sequence<uint32_t, I...>) {
  return {&CreateRememberedContext<I>...};
}
template <uint32_t... I>
constexpr std::array<DestroyContextFn, sizeof...(I)> DestroySlots(
    std::integer_sequence<uint32_t, I...>) {
  return {&DestroyRememberedContext<I>...};
}
// Built at compile time for every index, including formats whose slots are null. That is harmless
// to instantiate, since slots is read only when a wrapper is called.
constexpr auto kCreateSlots = CreateSlots(std::make_integer_sequence<uint32_t, RS_FORMAT_COUNT>());
constexpr auto kDestroySlots =
    DestroySlots(std::make_integer_sequence<uint32_t, RS_FORMAT_COUNT>());

// Copies the format's handlers into the host's table, replacing only the two context slots by
// their remembering wrappers. A format without slots reads from kNone, whose members are all null,
// so each handler is written as null instead of keeping an old value.
void FillTable(uint32_t index, FormatHandlerTable* t) {
  static const FormatSlots kNone = {};
  const FormatEntry& e = kFormats[index];
  const FormatSlots& s = e.slots ? *e.slots : kNone;
  t->Detect = s.Detect;
  // The wrapper's address is never null, so the format's own slot has to be tested; otherwise the
  // host would see support for a call the format does not offer.
  t->CreateContext = s.CreateContext ? kCreateSlots[index] : nullptr;
  t->DestroyContext = s.DestroyContext ? kDestroySlots[index] : nullptr;
  t->OpenRead = s.OpenRead;
  t->GetPageInfo = s.GetPageInfo;
  t->ReadPage = s.ReadPage;
  t->ReadPages = s.ReadPages;
  t->PrepareWrite = s.PrepareWrite;
  t->WritePage = s.WritePage;
  t->InsertPages = s.InsertPages;
  t->DeletePages = s.DeletePages;
  t->MovePages = s.MovePages;
}

// Descriptor and table are both optional; with both null the call only tells whether the index
// exists. The descriptor is filled before the table's size is looked at, so FMT_E_BADSIZE for the
// table can come back with the descriptor already written.
uint32_t GetFormat(uint32_t index, FormatDescriptor* descriptor, FormatHandlerTable* table,
                   uint64_t /*ignored*/) {
  if (index >= RS_FORMAT_COUNT) return FMT_E_NOFORMAT;
  const FormatEntry& e = kFormats[index];
  if (descriptor) {
    // The caller sets size beforehand. A larger value is accepted, and only the fields known here
    // are written.
    if (descriptor->size < sizeof(FormatDescriptor)) return FMT_E_BADSIZE;
    FillDescriptor(e, descriptor);
  }
  if (table) {
    if (table->size < sizeof(FormatHandlerTable)) return FMT_E_BADSIZE;
    FillTable(index, table);
  }
  return 0;
}

// The texts of the library's own status codes, registered with the host
// runtime while the library is loaded.
// A text is keyed by the low 16 bits of its status.
constexpr uint32_t StatusCode(uint32_t status) { return status & 0xFFFFu; }
// Keys are masked by StatusCode: a status of 0x80041234 would be listed under 0x1234. The array
// must stay above kRegistration, whose constructor passes it on.
const DS_ECodeDescription kStatusTexts[] = {
    {StatusCode(FMT_E_ZIPINIT), "Error initializing zip codec"},
    {StatusCode(FMT_E_ZIPDECOMPRESS), "Error decompressing data"},
    {StatusCode(FMT_E_ZIPCOMPRESS), "Error compressing data"},
};

// Ties the registration to the library's lifetime: the constructor runs when the library is loaded
// and the destructor when it is unloaded or the process exits normally.
struct FacilityRegistration {
  FacilityRegistration() {
    RegisterFacilityErrorInfo(RS_FACILITY, kStatusTexts, TableCount(kStatusTexts), "RasterSuite");
  }
  ~FacilityRegistration() { UnRegisterFacilityErrorInfo(RS_FACILITY); }
};
// Nothing refers to this object by name; it exists for its constructor and destructor, and
// removing it would leave the status texts unregistered.
const FacilityRegistration kRegistration;

}  // namespace

// C linkage keeps the name unmangled for lookup by name, and default visibility exports it even in
// a build that hides symbols. GetFormat has internal linkage, so the host reaches it only through
// the pointer stored here.
extern "C" __attribute__((visibility("default"))) uint32_t fmt_GetDllInfo(FmtDllInfo* info) {
  // The null test must come before size is read. On refusal nothing in info is changed.
  if (!info || info->size < sizeof(FmtDllInfo)) return FMT_E_INVALIDARG;
  info->version = RS_INTERFACE_VERSION;
  info->reserved0 = 0;
  // Valid GetFormat indexes run from 0 to one below this. The count includes JBIG and JBIG2 even
  // when they are built without their codecs.
  info->formatCount = RS_FORMAT_COUNT;
  info->identifier = kIdentifier;
  info->reserved1 = 0;
  info->reservedEntry1 = &ReservedEntry;
  info->reservedEntry2 = &ReservedEntry;
  info->getFormat = &GetFormat;
  return 0;
}
