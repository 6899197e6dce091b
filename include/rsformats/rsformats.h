// Public interface of the rsformats image-format plug-in.
//
// A host loads librsformats, calls fmt_GetDllInfo once, then GetFormat for
// every index below formatCount, and from then on talks to each format through
// the twelve slots of its FormatHandlerTable. Every record below is part of the
// binary interface (64-bit, little-endian, pointers 8 bytes); the layouts are
// pinned with static_assert at the end of this header.
#ifndef RSFORMATS_RSFORMATS_H
#define RSFORMATS_RSFORMATS_H

#include <cstddef>
#include <cstdint>

class DSIO;
class DFrameBuffer;
class DCallback;
class DStringW;

// ---------------------------------------------------------------------------
// Four-character codes: the u32 whose bytes from the most significant down
// spell the code ("TGA " is 0x54474120).
constexpr uint32_t FourCC(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// ---------------------------------------------------------------------------
// Status codes. Bit 31 error, bit 30 warning, bit 25 always set, facility in
// bits 16..24 (101 for this library), code in the low 16 bits. 0 is success.
#define RS_STATUS_TABLE(X)             \
  X(FMT_E_INVALIDARG, 0x82650001u)     \
  X(FMT_E_BADFORMAT, 0x82650002u)      \
  X(FMT_E_BADHEADER, 0x82650003u)      \
  X(FMT_E_BADPAGE, 0x82650004u)        \
  X(FMT_E_CORRUPT, 0x82650005u)        \
  X(FMT_E_NOFORMAT, 0x82650008u)       \
  X(FMT_E_UNSUPPORTED, 0x82650011u)    \
  X(FMT_E_BADPARAM, 0x82650014u)       \
  X(FMT_E_ABORTED, 0x826501F4u)        \
  X(FMT_E_BADSIZE, 0x826502BCu)        \
  X(FMT_E_OUTOFMEMORY, 0x826503E8u)    \
  X(FMT_E_TOOLARGE, 0x826503EAu)       \
  X(FMT_E_ZIPINIT, 0x82652710u)        \
  X(FMT_E_ZIPDECOMPRESS, 0x82652711u)  \
  X(FMT_E_ZIPCOMPRESS, 0x82652712u)    \
  X(FMT_W_TRUNCATED, 0x42650005u)      \
  X(FMT_W_TOOLARGE, 0x426503EAu)       \
  X(FMT_W_DECOMPRESS, 0x42652711u)     \
  X(IO_E_ENDOFDATA, 0x820203EAu)       \
  X(IMG_W_EXTRAPAGES, 0x4203FFFEu)     \
  X(IMG_S_USEFRAMEBUFFER, 0x0203FFFFu) \
  X(CODEC_S_COMPLETE, 0x02050000u)

enum : uint32_t {
#define RS_STATUS_ENUM(name, value) name = value,
  RS_STATUS_TABLE(RS_STATUS_ENUM)
#undef RS_STATUS_ENUM
};

constexpr uint32_t RS_FACILITY = 101;
constexpr bool StatusFailed(uint32_t s) { return (s & 0x80000000u) != 0; }
constexpr bool StatusIsWarning(uint32_t s) { return (s & 0xC0000000u) == 0x40000000u; }

// Detect levels.
enum : uint32_t {
  DETECT_MATCH = 1,     // signature or fully consistent header
  DETECT_PROBABLE = 2,  // container signature, some page invalid (DCX)
  DETECT_POSSIBLE = 3,  // no signature, header plausible
  DETECT_NOMATCH = 4,
};

// ---------------------------------------------------------------------------
// Page layouts (PageInfo::layout); biBitCount always matches the code.
enum : uint32_t {
  LAYOUT_MONO1 = 1,        // 1 bpp, MSB first, two palette entries
  LAYOUT_INDEXED8 = 2,     // one palette index per byte
  LAYOUT_GRAY8 = 3,        // one grey byte (biClrUsed 256)
  LAYOUT_GRAYALPHA16 = 4,  // grey, alpha
  LAYOUT_BGR24 = 5,        // blue, green, red
  LAYOUT_BGRA32 = 6,       // blue, green, red, alpha
};

// Bits per pixel of a layout code (its biBitCount), 0 for an unknown one.
constexpr uint32_t LayoutBitsPerPixel(uint32_t layout) {
  switch (layout) {
    case LAYOUT_MONO1:
      return 1;
    case LAYOUT_INDEXED8:
    case LAYOUT_GRAY8:
      return 8;
    case LAYOUT_GRAYALPHA16:
      return 16;
    case LAYOUT_BGR24:
      return 24;
    case LAYOUT_BGRA32:
      return 32;
    default:
      return 0;
  }
}

// Image operations (ImageOp::code).
enum : uint32_t {
  IMGOP_SWAPRB = 2,
  IMGOP_MIRROR = 7,
  IMGOP_FLIP = 8,
  IMGOP_ROTATE180 = 9,
  IMGOP_GAMMA = 12,    // value: f64 gamma
  IMGOP_PALETTE = 13,  // 0: map to the palette in PageInfo; 1: host chooses
  IMGOP_DITHER = 14,   // 1: dither while reducing colours
};

// Value kinds shared by Property::type and FormatParameter::kind.
enum : uint32_t {
  PT_STRING = 2,
  PT_INT = 4,
  PT_DOUBLE = 5,
  PT_RANGE = 6,
  PT_ENUM = 8,
  PT_ENUMTREE = 10,
  PT_BLOB = 11,
};

// Image types: the values of the ITYP property, preferredType,
// layoutDefaults and typeFallbacks.
enum : uint32_t {
  ITYPE_MONO = 1,
  ITYPE_INDEXED1 = 2,
  ITYPE_INDEXED2 = 3,
  ITYPE_INDEXED3 = 4,
  ITYPE_INDEXED4 = 5,
  ITYPE_INDEXED5 = 6,
  ITYPE_INDEXED6 = 7,
  ITYPE_INDEXED7 = 8,
  ITYPE_INDEXED8 = 9,
  ITYPE_GRAY8 = 10,
  ITYPE_GRAY12 = 11,
  ITYPE_GRAY16 = 12,
  ITYPE_GRAYALPHA8 = 13,
  ITYPE_GRAYALPHA12 = 14,
  ITYPE_GRAYALPHA16 = 15,
  ITYPE_RGB8 = 16,
  ITYPE_RGB12 = 17,
  ITYPE_RGB16 = 18,
  ITYPE_HICOLOR = 19,
  ITYPE_HICOLOR_ICO = 20,
  ITYPE_RGBA8 = 21,
  ITYPE_RGBA12 = 22,
  ITYPE_RGBA16 = 23,
  ITYPE_HICOLOR_ALPHA = 24,
};

// Property ids.
enum : uint32_t {
  PROP_ITYP = FourCC("ITYP"),
  PROP_COMP = FourCC("COMP"),
  PROP_BPP = FourCC("BPP "),
  PROP_BPC = FourCC("BPC "),
  PROP_CHAN = FourCC("CHAN"),
  PROP_DITH = FourCC("DITH"),
  PROP_GRAY = FourCC("GRAY"),
  PROP_DPIX = FourCC("DPIX"),
  PROP_DPIY = FourCC("DPIY"),
  // 1: DPIX/DPIY were stored in the file; 0: they are the reader's default.
  PROP_DPIF = FourCC("DPIF"),
  // Metadata blocks (PT_BLOB, the byte count in value.u), filled by readers of
  // formats that hold them and written only when the host passes them:
  // ICCP an ICC colour profile as stored (uncompressed), EXIF the Exif data
  // as a TIFF structure (from its "II*\0" or "MM\0*" byte-order mark on,
  // without a JPEG APP1's "Exif\0\0" prefix).
  PROP_ICCP = FourCC("ICCP"),
  PROP_EXIF = FourCC("EXIF"),
  PROP_VER = FourCC("VER "),
  PROP_XORG = FourCC("Xorg"),
  PROP_YORG = FourCC("Yorg"),
  PROP_FMT = FourCC("FMT "),
  PROP_INRL = FourCC("INRL"),
  PROP_CLEV = FourCC("CLEV"),
  PROP_FILT = FourCC("FILT"),
  PROP_GAMM = FourCC("GAMM"),
  PROP_ALFA = FourCC("ALFA"),
  PROP_ATYP = FourCC("ATYP"),
  PROP_JQLT = FourCC("JQLT"),
  PROP_AJQV = FourCC("AJQV"),
  PROP_JPDT = FourCC("JPDT"),
  PROP_MAXV = FourCC("MAXV"),
  PROP_LAYE = FourCC("LAYE"),
  PROP_STRP = FourCC("STRP"),
  PROP_ENC = FourCC("ENC "),
  PROP_ACC = FourCC("ACC "),
  PROP_J2ST = FourCC("J2ST"),
  PROP_TX00 = FourCC("TX00"),  // Title
  PROP_TX01 = FourCC("TX01"),  // Author
  PROP_TX02 = FourCC("TX02"),  // Description
  PROP_TX03 = FourCC("TX03"),  // Copyright
  PROP_TX04 = FourCC("TX04"),  // Creation Time
  PROP_TX05 = FourCC("TX05"),  // Software
  PROP_TX06 = FourCC("TX06"),  // Disclaimer
  PROP_TX07 = FourCC("TX07"),  // Warning
  PROP_TX08 = FourCC("TX08"),  // Source
  PROP_TX09 = FourCC("TX09"),  // Comment
  PROP_TX0A = FourCC("TX0A"),  // Annotation
  PROP_TX0B = FourCC("TX0B"),  // URL
  PROP_TXFF = FourCC("TXFF"),  // text under any other keyword
};

// Format ids (FormatDescriptor::id and the FMT property).
enum : uint32_t {
  FMTID_PNG = FourCC("PNG "),
  FMTID_GIF = FourCC("GIF "),
  FMTID_ICO = FourCC("ICO "),
  FMTID_PBM = FourCC("PBM "),
  FMTID_PGM = FourCC("PGM "),
  FMTID_PPM = FourCC("PPM "),
  FMTID_JBIG = FourCC("JBIG"),
  FMTID_JBG2 = FourCC("JBG2"),
  FMTID_JP2K = FourCC("JP2K"),
  FMTID_JPEG = FourCC("JPEG"),
  FMTID_WBMP = FourCC("WBMP"),
  FMTID_JNG = FourCC("JNG "),
  FMTID_PCX = FourCC("PCX "),
  FMTID_DCX = FourCC("DCX "),
  FMTID_TGA = FourCC("TGA "),
};

// Descriptor flag bits published by some formats.
enum : uint32_t {
  FMTFLAG_ICO_JBIG = 0x00800000u,  // OR-ed in by ICO and JBIG
  FMTFLAG_DCX = 0x00F00030u,       // stored outright by DCX
};

// ---------------------------------------------------------------------------
// Lists owned by the host.

// One tagged value. type: PT_STRING, PT_INT, PT_DOUBLE or PT_BLOB.
struct Property {
  uint32_t id;    // a property id (four-character code)
  uint32_t type;  // value kind
  union {
    uint64_t u;      // PT_INT: u32 in the low half
    double d;        // PT_DOUBLE
    DStringW* text;  // PT_STRING: owned by the entry
  } value;
  void* block;  // PT_BLOB only: MKallocI block owned by the entry
};

// Sorted ascending by id (unsigned), ids unique.
struct PropertyList {
  Property* items;
  uint64_t count;     // entries in use
  uint64_t capacity;  // entries allocated
};

struct ImageOp {
  uint32_t code;    // IMGOP_...
  uint32_t unused;  // 0
  union {
    uint64_t u;
    double d;
  } value;
};

struct ImageOpList {
  ImageOp* items;
  uint64_t count;
  uint64_t capacity;
};

// The Windows BITMAPINFOHEADER layout.
struct BitmapInfoHeader {
  uint32_t biSize;  // 40
  int32_t biWidth;
  int32_t biHeight;   // rows; positive
  uint16_t biPlanes;  // 1
  uint16_t biBitCount;
  uint32_t biCompression;  // 0
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};

struct PaletteEntry {
  uint8_t blue, green, red, reserved;
};

struct PageInfo {
  uint32_t layout;      // LAYOUT_...
  uint32_t readMark;    // 0xFFFFFFFF once ReadPages decoded the page (GIF)
  PropertyList* props;  // created by the host, never null
  BitmapInfoHeader header;
  PaletteEntry palette[256];  // biClrUsed entries are meaningful
  uint32_t keyColor;          // background (key) colour as stored
  uint32_t transparentColor;  // transparent colour or palette index
  DFrameBuffer* frameBuffer;  // the host's frame buffer for this page
  uint8_t reserved[24];
  uint32_t frameDelay;  // animation frame time in milliseconds
};

// ---------------------------------------------------------------------------
// Save and page parameter descriptions.
#pragma pack(push, 4)
// Kind 6 item.
struct FormatParamRange {
  uint32_t min;
  uint32_t max;
};
// Kind 8 item, 12 bytes.
struct FormatParamEnumItem {
  uint32_t value;
  const wchar_t* label;
};
struct FormatParameter;
// Kind 10 item, 24 bytes.
struct FormatParamTreeItem {
  uint32_t value;
  uint32_t subCount;
  const FormatParameter* subs;  // parameters shown when this value is chosen
  const wchar_t* label;
};
// One user-visible parameter, 36 bytes.
struct FormatParameter {
  uint32_t id;              // property id the value is stored under
  uint32_t count;           // number of items
  uint32_t kind;            // PT_STRING, PT_INT, PT_DOUBLE, PT_RANGE, PT_ENUM, PT_ENUMTREE
  const void* defaultItem;  // kind 6: u32*; kinds 8/10: an item; null in page tables
  const void* items;  // u32[] (4), FormatParamRange[] (6), ...EnumItem[] (8), ...TreeItem[] (10)
  const wchar_t* label;
};
#pragma pack(pop)

// What Fill_FormatParameters fills for the host: the first u32 is the entry
// count; the entries are copies of the format's static records, whose item
// arrays, sub-parameter tables and labels stay valid while the plug-in is
// loaded. A host zero-fills the record before the call.
constexpr uint32_t FORMAT_PARAMLIST_MAX = 64;
struct FormatParameterList {
  uint32_t count;     // entries in use
  uint32_t reserved;  // 0
  FormatParameter entries[FORMAT_PARAMLIST_MAX];
};

// ---------------------------------------------------------------------------
// Slots.

// Fills rowBuffer with the next row of the page in the layout PrepareWrite
// set, top row first. A negative result is a failure status.
typedef int32_t (*RowSource)(uint8_t* rowBuffer, void* sourceContext);

typedef uint32_t (*FillParametersFn)(FormatParameterList* list, uint32_t passThrough,
                                     int32_t which);

typedef uint32_t (*DetectFn)(DSIO* stream);
typedef uint32_t (*CreateContextFn)(uint32_t mode, void** outContext);
typedef uint32_t (*DestroyContextFn)(void* context);
typedef uint32_t (*OpenReadFn)(void* context, DSIO* stream, uint32_t* outPageCount);
typedef uint32_t (*GetPageInfoFn)(void* context, uint32_t page, DSIO* stream, PageInfo* info);
typedef uint32_t (*ReadPageFn)(void* context, uint32_t page, DSIO* stream, PageInfo* target,
                               ImageOpList* ops, DCallback* progress);
typedef uint32_t (*ReadPagesFn)(void* context, uint32_t count, DSIO* stream, PageInfo** targets,
                                void* ignored, DCallback* progress);
typedef uint32_t (*PrepareWriteFn)(uint32_t pageCount, void* perPage, PageInfo** pages,
                                   ImageOpList** ops, uint32_t* status);
typedef uint32_t (*WritePageFn)(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                                void** sourceContexts, uint32_t pageCount, DCallback* progress);
typedef uint32_t (*InsertPagesFn)(void* context, int32_t position, DSIO* stream, PageInfo** pages,
                                  RowSource* sources, void** sourceContexts, int32_t count,
                                  DCallback* progress);
typedef uint32_t (*DeletePagesFn)(void* context, int32_t first, int32_t count, DSIO* stream,
                                  DCallback* progress);
typedef uint32_t (*MovePagesFn)(void* context, int32_t first, int32_t count, int32_t destination,
                                DSIO* stream);

struct LayoutTypePair {
  uint32_t from;  // layout code (layoutDefaults) or image type (typeFallbacks)
  uint32_t to;    // image type
};

struct FormatDescriptor {
  uint32_t size;  // set by the caller; at least 96
  uint32_t id;    // four-character format code
  uint32_t flags;
  uint32_t pad0;
  const wchar_t* filterName;
  const wchar_t* extensions;  // semicolon-separated wildcard patterns
  const wchar_t* description;
  const wchar_t* mimeType;
  uint32_t layoutDefaultCount;
  uint32_t pad1;
  const LayoutTypePair* layoutDefaults;
  uint32_t typeFallbackCount;
  uint32_t pad2;
  const LayoutTypePair* typeFallbacks;
  uint32_t preferredType;
  uint32_t pad3;
  FillParametersFn fillParameters;
};

struct FormatHandlerTable {
  uint32_t size;  // set by the caller; at least 104
  uint32_t pad0;
  DetectFn Detect;
  CreateContextFn CreateContext;
  DestroyContextFn DestroyContext;
  OpenReadFn OpenRead;
  GetPageInfoFn GetPageInfo;
  ReadPageFn ReadPage;
  ReadPagesFn ReadPages;
  PrepareWriteFn PrepareWrite;
  WritePageFn WritePage;
  InsertPagesFn InsertPages;
  DeletePagesFn DeletePages;
  MovePagesFn MovePages;
};

typedef uint32_t (*GetFormatFn)(uint32_t index, FormatDescriptor* descriptor,
                                FormatHandlerTable* table, uint64_t ignored);
typedef uint32_t (*ReservedEntryFn)();

struct FmtDllInfo {
  uint32_t size;     // set by the caller; at least 72
  uint32_t version;  // 0x00030001
  uint32_t reserved0;
  uint32_t formatCount;       // 15
  const uint8_t* identifier;  // 16 zero bytes
  uint32_t reserved1;
  uint8_t notWritten[20];
  ReservedEntryFn reservedEntry1;
  ReservedEntryFn reservedEntry2;
  GetFormatFn getFormat;
};

constexpr uint32_t RS_INTERFACE_VERSION = 0x00030001u;
constexpr uint32_t RS_FORMAT_COUNT = 15;

typedef uint32_t (*GetDllInfoFn)(FmtDllInfo* info);

extern "C" uint32_t fmt_GetDllInfo(FmtDllInfo* info);

// ---------------------------------------------------------------------------
// Layout checks.
static_assert(sizeof(Property) == 24 && offsetof(Property, value) == 8 &&
              offsetof(Property, block) == 16);
static_assert(sizeof(PropertyList) == 24 && offsetof(PropertyList, count) == 8 &&
              offsetof(PropertyList, capacity) == 16);
static_assert(sizeof(ImageOp) == 16 && offsetof(ImageOp, value) == 8);
static_assert(sizeof(ImageOpList) == 24);
static_assert(sizeof(BitmapInfoHeader) == 40);
static_assert(offsetof(PageInfo, readMark) == 4 && offsetof(PageInfo, props) == 8 &&
              offsetof(PageInfo, header) == 16 &&
              offsetof(PageInfo, header) + offsetof(BitmapInfoHeader, biBitCount) == 30 &&
              offsetof(PageInfo, header) + offsetof(BitmapInfoHeader, biClrUsed) == 48 &&
              offsetof(PageInfo, palette) == 56 && offsetof(PageInfo, keyColor) == 1080 &&
              offsetof(PageInfo, transparentColor) == 1084 &&
              offsetof(PageInfo, frameBuffer) == 1088 && offsetof(PageInfo, frameDelay) == 1120);
static_assert(sizeof(FormatParameter) == 36 && offsetof(FormatParameter, defaultItem) == 12 &&
              offsetof(FormatParameter, items) == 20 && offsetof(FormatParameter, label) == 28);
static_assert(sizeof(FormatParamEnumItem) == 12 && sizeof(FormatParamTreeItem) == 24 &&
              offsetof(FormatParamTreeItem, subs) == 8 &&
              offsetof(FormatParamTreeItem, label) == 16);
static_assert(offsetof(FormatParameterList, entries) == 8);
static_assert(offsetof(FormatDescriptor, id) == 4 && offsetof(FormatDescriptor, flags) == 8 &&
              offsetof(FormatDescriptor, filterName) == 16 &&
              offsetof(FormatDescriptor, extensions) == 24 &&
              offsetof(FormatDescriptor, description) == 32 &&
              offsetof(FormatDescriptor, mimeType) == 40 &&
              offsetof(FormatDescriptor, layoutDefaultCount) == 48 &&
              offsetof(FormatDescriptor, layoutDefaults) == 56 &&
              offsetof(FormatDescriptor, typeFallbackCount) == 64 &&
              offsetof(FormatDescriptor, typeFallbacks) == 72 &&
              offsetof(FormatDescriptor, preferredType) == 80 &&
              offsetof(FormatDescriptor, fillParameters) == 88 && sizeof(FormatDescriptor) == 96);
static_assert(offsetof(FormatHandlerTable, Detect) == 8 &&
              offsetof(FormatHandlerTable, MovePages) == 96 && sizeof(FormatHandlerTable) == 104);
static_assert(offsetof(FmtDllInfo, version) == 4 && offsetof(FmtDllInfo, formatCount) == 12 &&
              offsetof(FmtDllInfo, identifier) == 16 && offsetof(FmtDllInfo, reserved1) == 24 &&
              offsetof(FmtDllInfo, reservedEntry1) == 48 &&
              offsetof(FmtDllInfo, reservedEntry2) == 56 && offsetof(FmtDllInfo, getFormat) == 64 &&
              sizeof(FmtDllInfo) == 72);

#endif  // RSFORMATS_RSFORMATS_H
