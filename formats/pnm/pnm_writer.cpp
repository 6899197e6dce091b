// PBM, PGM and PPM writer: one body for the three formats, plain or raw as
// the page's COMP property says, graymaps and pixmaps always at maxval 255.
#include <cstring>

#include "platform/checked.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "pnm/pnm.h"
#include "properties/properties.h"
#include "registry/format_support.h"

namespace pnm {

namespace {

// Graymaps and pixmaps are always written with this maxval.
constexpr int32_t kWrittenMaxval = 255;

// Rows of more bytes than this cannot be written.
constexpr uint32_t kMaxRowBytes = 0x7FFFFFF0u;

// Writes the whole piece; true when all of it went out.
bool WriteAll(PnmContext* c, const void* data, uint32_t n) {
  int64_t r = c->stream->Write(data, n);
  c->lastResult = uint64_t(r);
  return IoCount(r) == n;
}

uint32_t LastStatus(const PnmContext* c) { return IoStatus(int64_t(c->lastResult)); }

// Raw rows are written in blocks of about this many bytes.
constexpr uint64_t kBlockBytes = 64 * 1024;

// Appends "v " (v in 0..255) to a line.
inline void AppendValue(char* line, uint32_t* length, uint32_t v) {
  char* p = line + *length;
  if (v >= 100) {
    *p++ = char('0' + v / 100);
    *p++ = char('0' + v / 10 % 10);
  } else if (v >= 10) {
    *p++ = char('0' + v / 10);
  }
  *p++ = char('0' + v % 10);
  *p++ = ' ';
  *length = uint32_t(p - line);
}

// A plain-text line is ended once it holds this many characters after a
// value (after a whole pixel for pixmaps).
constexpr uint32_t kLineLimit = 250;

// Ends the line with CR LF and writes it; the line is empty afterwards.
// False when the write fell short.
bool FlushLine(PnmContext* c, char* line, uint32_t* length) {
  line[(*length)++] = '\r';
  line[(*length)++] = '\n';
  bool ok = WriteAll(c, line, *length);
  *length = 0;
  return ok;
}

// Writes the comment line for the page's TX09 text, if it has one, ended
// by eol. False when a write fell short.
bool WriteComment(PnmContext* c, PropertyList* props, const char* eol, uint32_t eolLength) {
  Property* p = props ? FindProperty(props, PROP_TX09) : nullptr;
  if (!p || p->type != PT_STRING || !p->value.text || p->value.text->GetLength() <= 0) return true;
  DString text(p->value.text->GetText(), p->value.text->GetLength());
  if (text.GetLength() <= 0) return true;
  // The comment is one line of printable 8-bit text: it stops at the first
  // control character other than tab and at the first byte above 0x7F.
  const char* s = text.GetText();
  uint32_t n = 0;
  while (n < uint32_t(text.GetLength())) {
    uint8_t b = uint8_t(s[n]);
    if ((b < 0x20 && b != 0x09) || b >= 0x80) break;
    ++n;
  }
  if (!WriteAll(c, "# ", 2)) return false;
  if (n > 0 && !WriteAll(c, s, n)) return false;
  return WriteAll(c, eol, eolLength);
}

}  // namespace

uint32_t PrepareWriteKind(int32_t kind, uint32_t pageCount, PageInfo** pages, ImageOpList** ops,
                          uint32_t* status) {
  if (pageCount == 0) return FMT_E_BADPAGE;
  if (pageCount > 1 && status) status[1] = IMG_W_EXTRAPAGES;
  if (!pages || !pages[0] || !pages[0]->props) return FMT_E_INVALIDARG;
  PageInfo* page = pages[0];
  PropertyList* props = page->props;
  if (GetIntProperty(props, PROP_ITYP, 0) != VariantOf(kind).imageType) return FMT_E_UNSUPPORTED;
  if (GetIntProperty(props, PROP_COMP, 0) > 1) return FMT_E_UNSUPPORTED;
  const bool binary = GetIntProperty(props, PROP_COMP, 0) == 1;
  const bool dither = GetIntProperty(props, PROP_DITH, 0) != 0;
  ImageOpList* list = ops ? ops[0] : nullptr;
  DescribeLayout(kind, kWrittenMaxval, page);
  if (!list) return 0;
  if (kind == kKindBitmap) {
    AppendImageOp(list, IMGOP_PALETTE, 0);
    AppendImageOp(list, IMGOP_DITHER, dither ? 1 : 0);
  } else if (kind == kKindPixmap && binary) {
    // Raw rows go out as they come, so the host delivers them red first;
    // plain rows are reordered while they are formatted.
    AppendImageOp(list, IMGOP_SWAPRB, 0);
  }
  return 0;
}

uint32_t WritePageKind(int32_t kind, void* context, DSIO* stream, PageInfo** pages,
                       RowSource* sources, void** sourceContexts, uint32_t /*pageCount*/,
                       DCallback* progress) {
  auto* c = NoteCall(ContextAs<PnmContext>(context, kContextSize), stream, progress);
  if (!c) return FMT_E_INVALIDARG;
  if (!FirstPageGiven(stream, pages, sources) || !pages[0]->props) return FMT_E_INVALIDARG;
  PageInfo* page = pages[0];
  Property* comp = FindProperty(page->props, PROP_COMP);
  if (!comp || comp->type != PT_INT) return FMT_E_BADPARAM;
  const bool binary = uint32_t(comp->value.u) != 0;

  // A page that is empty, negative or whose row does not fit in 31 bits
  // cannot be written; refused before any byte goes out.
  const int32_t width = page->header.biWidth;
  const int32_t height = page->header.biHeight;
  if (width < 1 || height < 1) return FMT_E_INVALIDARG;
  uint32_t bytes = 0;
  if (!checked::RowBytes(uint32_t(width), LayoutBitsPerPixel(VariantOf(kind).layout), 1, &bytes) ||
      bytes > kMaxRowBytes)
    return FMT_E_INVALIDARG;
  const uint64_t rowBytes = bytes;

  // Plain files end their lines with CR LF. Raw files end their header
  // lines with a single LF: a reader takes exactly one whitespace byte after
  // the last header number, so a CR LF there would make the LF the first
  // sample for every other reader.
  const char* eol = binary ? "\n" : "\r\n";
  const uint32_t eolLength = binary ? 1 : 2;
  char head[64] = {'P', char('1' + kind + (binary ? 3 : 0))};
  std::memcpy(head + 2, eol, eolLength);
  if (!WriteAll(c, head, 2 + eolLength)) return LastStatus(c);
  if (!WriteComment(c, page->props, eol, eolLength)) return LastStatus(c);
  int n = wsprintfA(head, "%d %d%s", width, height, eol);
  if (!WriteAll(c, head, uint32_t(n))) return LastStatus(c);
  if (kind != kKindBitmap) {
    n = wsprintfA(head, "%d%s", kWrittenMaxval, eol);
    if (!WriteAll(c, head, uint32_t(n))) return LastStatus(c);
  }

  // Raw rows go out a block of rows at a time (about kBlockBytes, at least
  // one row): one write per row cost a system call per row on a file. Each
  // row is pulled into its place in the block; the three bytes after the
  // block take what a source writes past the row up to its 4-byte stride
  // (a row's overhang lands on the next row's place before that row is
  // pulled).
  const uint64_t blockRows = binary ? (rowBytes >= kBlockBytes ? 1 : kBlockBytes / rowBytes) : 1;
  const uint32_t rowsPerBlock = uint32_t(blockRows < uint64_t(height) ? blockRows : height);
  MKBlock<uint8_t> block;
  if (!block.Allocate((rowBytes * rowsPerBlock + 3) & ~uint64_t(3))) return FMT_E_OUTOFMEMORY;
  uint8_t* const buffer = block.get();
  void* sourceContext = sourceContexts ? sourceContexts[0] : nullptr;
  if (progress) progress->Start(uint32_t(height), uint32_t(width), uint32_t(height));

  if (binary) {
    uint32_t held = 0;
    for (int32_t y = 0; y < height; ++y) {
      sources[0](buffer + uint64_t(held) * rowBytes, sourceContext);
      if (++held == rowsPerBlock || y + 1 == height) {
        if (!WriteAll(c, buffer, uint32_t(rowBytes * held))) break;
        held = 0;
      }
      if (progress) progress->Tick(1);
    }
  } else {
    char line[272];
    uint32_t length = 0;
    for (int32_t y = 0; y < height; ++y) {
      sources[0](buffer, sourceContext);
      bool rowOk = true;
      for (int32_t x = 0; x < width && rowOk; ++x) {
        switch (kind) {
          case kKindBitmap:
            AppendValue(line, &length, (buffer[x >> 3] >> (7 - (x & 7))) & 1);
            break;
          case kKindGraymap:
            AppendValue(line, &length, buffer[x]);
            break;
          default: {
            const uint8_t* px = buffer + 3 * x;
            AppendValue(line, &length, px[2]);
            AppendValue(line, &length, px[1]);
            AppendValue(line, &length, px[0]);
            break;
          }
        }
        if (length >= kLineLimit) rowOk = FlushLine(c, line, &length);
      }
      if (StatusFailed(LastStatus(c))) break;
      if (progress) progress->Tick(1);
    }
    if (length > 0 && !StatusFailed(LastStatus(c))) FlushLine(c, line, &length);
  }
  block.reset();
  if (progress) progress->Finish();
  return LastStatus(c);
}

}  // namespace pnm
