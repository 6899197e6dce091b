// PBM, PGM and PPM: one reader and one writer for the three portable-anymap
// formats, plain (ASCII) and raw (binary). Private to formats/pnm.
#ifndef RSFORMATS_FORMATS_PNM_PNM_H
#define RSFORMATS_FORMATS_PNM_PNM_H

#include <cstdint>

#include "host_runtime/hostlib40.h"
#include "rsformats/rsformats.h"

namespace pnm {

// Variants, from the magic's digit: 1/4 bitmap, 2/5 graymap, 3/6 pixmap.
enum Kind : int32_t {
  kKindNone = -2,  // no header parsed, or not one of the six magics
  kKindBitmap = 0,
  kKindGraymap = 1,
  kKindPixmap = 2,
};

// What each variant is to the host: its four-character code, the image
// type its writer takes and the layout of its pages (every graymap, also
// one with maxval 1 or 2, is an 8-bit grey page whose values are scaled to
// 0..255).
struct Variant {
  uint32_t formatId;
  uint32_t imageType;
  uint32_t layout;
};
inline constexpr Variant kVariants[] = {
    {FMTID_PBM, ITYPE_MONO, LAYOUT_MONO1},   // kKindBitmap
    {FMTID_PGM, ITYPE_GRAY8, LAYOUT_GRAY8},  // kKindGraymap
    {FMTID_PPM, ITYPE_RGB8, LAYOUT_BGR24},   // kKindPixmap
};
// The variant of a parsed kind (kKindBitmap to kKindPixmap).
constexpr const Variant& VariantOf(int32_t kind) { return kVariants[kind]; }

// Size of the context block handed to the host and checked on every slot.
constexpr uint32_t kContextSize = 80;

// Per-file context, shared by reader and writer; owns nothing.
struct PnmContext {
  DSIO* stream;            // stream of the current call
  uint32_t mode;           // CreateContext mode, kept and never interpreted
  DCallback* progress;     // progress of the current ReadPage/WritePage, else null
  int32_t kind;            // Kind
  uint64_t lastResult;     // last DSIO result: byte count low, status high
  uint16_t magic;          // the two magic bytes, big-endian ("P6" is 0x5036)
  int32_t width;           // pixels per row, >= 1 once OpenRead succeeded
  int32_t height;          // rows, >= 1 once OpenRead succeeded
  uint32_t channels;       // 1 for bitmap and graymap, 3 for pixmap
  uint32_t maxval;         // largest sample value, >= 1; 1 for bitmaps
  uint32_t lineEndLength;  // 2 when the file's line ends are CR LF or LF CR, else 1
};
static_assert(sizeof(PnmContext) <= kContextSize);

// Low-level tokenizer over a DSIO, reading one byte per call. Every read
// result is stored in *lastResult.
// The next character outside comments; false when a read fails.
bool ReadPnmChar(DSIO* stream, uint64_t* lastResult, uint8_t* c);
// A decimal number with optional sign, ended by one whitespace byte (which
// is consumed); false on a read failure, a bad terminator or a value that
// does not fit in 32 bits.
bool ReadPnmNumber(DSIO* stream, uint64_t* lastResult, int32_t* out);
// Magic and dimensions; returns the Kind. With a context, fills its magic,
// width, height and lineEndLength.
int32_t ParsePnmHeader(DSIO* stream, PnmContext* context);

// The page of a variant as reader and writer hand it to the host: layout,
// bit count, colours used (maxval + 1 grey levels for graymaps, at most 256)
// and, for bitmaps, the palette: entry 0 white, entry 1 black.
void DescribeLayout(int32_t kind, uint32_t maxval, PageInfo* info);

// Slots. Detect, PrepareWrite and WritePage exist once per variant around a
// shared body; the rest serve all three formats.
uint32_t DetectKind(DSIO* stream, int32_t kind);
uint32_t CreateContext(uint32_t mode, void** outContext);
uint32_t DestroyContext(void* context);
uint32_t OpenRead(void* context, DSIO* stream, uint32_t* outPageCount);
uint32_t GetPageInfo(void* context, uint32_t page, DSIO* stream, PageInfo* info);
uint32_t ReadPage(void* context, uint32_t page, DSIO* stream, PageInfo* target, ImageOpList* ops,
                  DCallback* progress);
uint32_t PrepareWriteKind(int32_t kind, uint32_t pageCount, PageInfo** pages, ImageOpList** ops,
                          uint32_t* status);
uint32_t WritePageKind(int32_t kind, void* context, DSIO* stream, PageInfo** pages,
                       RowSource* sources, void** sourceContexts, uint32_t pageCount,
                       DCallback* progress);

}  // namespace pnm

#endif  // RSFORMATS_FORMATS_PNM_PNM_H
