// JBIG2 writing: PrepareWrite asks the host for 1-bit pages (grey and
// colour pages mapped to black and white, dithered as asked), WritePage
// hands each page's rows, inverted to the encoder's 1 = black, to the codec
// library's encoder and has it write the file.
#include <memory>
#include <new>

#include "jbig/jbig2.h"
#include "platform/checked.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "properties/properties.h"

namespace jbig2 {
namespace {

using jbigcommon::kCompressionJbig;

constexpr uint32_t kEncodingGeneric = 0;
constexpr uint32_t kEncodingSymbols = 2;
constexpr uint32_t kSequential = 0;

// The encoder's own failures as statuses; a failing stream's status (also
// negative) passes through.
uint32_t StatusOf(int32_t r) {
  if (r == DJbig2Codec::kNoMemory) return FMT_E_OUTOFMEMORY;
  if (r == DJbig2Codec::kBadArgument) return FMT_E_INVALIDARG;
  if (r == DJbig2Codec::kTooLarge) return FMT_E_TOOLARGE;
  return uint32_t(r);
}

// The encoder of one WritePage, released on every way out.
struct EncoderDelete {
  void operator()(DJbig2Codec* e) const {
    e->~DJbig2Codec();
    MKfree(e);
  }
};
using EncoderOwner = std::unique_ptr<DJbig2Codec, EncoderDelete>;

}  // namespace

uint32_t PrepareWrite(uint32_t pageCount, void* /*perPage*/, PageInfo** pages, ImageOpList** ops,
                      uint32_t* /*status*/) {
  if (pageCount == 0) return FMT_E_BADPAGE;
  if (!pages) return FMT_E_INVALIDARG;
  for (uint32_t i = 0; i < pageCount; ++i) {
    PageInfo* p = pages[i];
    if (!p || !p->props) return FMT_E_INVALIDARG;
    const Property* type = FindProperty(p->props, PROP_ITYP);
    if (!type || uint32_t(type->value.u) != ITYPE_MONO) return FMT_E_UNSUPPORTED;
    const uint32_t comp = GetIntProperty(p->props, PROP_COMP, kCompressionJbig);
    if (comp != kCompressionJbig && comp != kCompressionMmr) return FMT_E_UNSUPPORTED;
    const uint32_t enc = GetIntProperty(p->props, PROP_ENC, kEncodingGeneric);
    if (enc != kEncodingGeneric && enc != kEncodingSymbols) return FMT_E_UNSUPPORTED;
    const bool dither = GetIntProperty(p->props, PROP_DITH, 0) != 0;
    p->layout = LAYOUT_MONO1;
    p->header.biBitCount = 1;
    p->header.biClrUsed = 2;
    p->palette[0] = {0, 0, 0, 0};
    p->palette[1] = {0xFF, 0xFF, 0xFF, 0};
    if (ops && ops[i]) {
      AppendImageOp(ops[i], IMGOP_PALETTE, 0);
      AppendImageOp(ops[i], IMGOP_DITHER, dither ? 1 : 0);
    }
  }
  return 0;
}

uint32_t WritePage(void* context, DSIO* stream, PageInfo** pages, RowSource* sources,
                   void** sourceContexts, uint32_t pageCount, DCallback* progress) {
  if (!jbigcommon::Enter<Jbig2Context>(context, kContextBytes, stream, progress))
    return FMT_E_INVALIDARG;
  if (uint32_t s = CheckPagesGiven(stream, pages, sources, pageCount)) return s;
  // Pages without pixels would give a file no reader accepts: refused
  // before anything is written.
  for (uint32_t i = 0; i < pageCount; ++i)
    if (pages[i]->header.biWidth < 1 || pages[i]->header.biHeight < 1) return FMT_E_INVALIDARG;

  void* block = MKallocI(sizeof(DJbig2Codec), MK_ZERO_FILL);
  if (!block) return FMT_E_OUTOFMEMORY;
  EncoderOwner encoder(new (block) DJbig2Codec());
  const uint32_t enc = GetIntProperty(pages[0]->props, PROP_ENC, kEncodingGeneric);
  int32_t r = encoder->InitEncoder(DJBIG2_ENC_FILE | (enc << 4));
  if (r < 0) return StatusOf(r);
  for (uint32_t i = 0; i < pageCount; ++i) {
    const uint32_t w = uint32_t(pages[i]->header.biWidth);
    const uint32_t h = uint32_t(pages[i]->header.biHeight);
    // Rows of whole 32-bit words, as the encoder takes them.
    uint32_t stride;
    uint64_t bytes;
    MKBlock<uint8_t> buffer;
    if (!checked::RowBytes(w, 1, 4, &stride) || !checked::Product({stride, h}, &bytes) ||
        !buffer.Allocate(bytes))
      return FMT_E_OUTOFMEMORY;
    void* source = sourceContexts ? sourceContexts[i] : nullptr;
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* row = buffer.get() + uint64_t(y) * stride;
      const int32_t s = sources[i](row, source);
      if (s < 0) return uint32_t(s);
      // The frame buffer's 0 is black, the encoder's 1.
      for (uint64_t x = 0; x < stride; ++x) row[x] = uint8_t(~row[x]);
    }
    PropertyList* props = pages[i]->props;
    r = encoder->AddPage(buffer.get(), w, h, stride, GetIntProperty(props, PROP_DPIX, 0),
                         GetIntProperty(props, PROP_DPIY, 0));
    if (r < 0) return StatusOf(r);
  }
  // The organisation the first page asks for; without one, random access.
  uint32_t flags = DJBIG2_ENC_END_OF_PAGE | DJBIG2_ENC_END_OF_FILE;
  const Property* acc = FindProperty(pages[0]->props, PROP_ACC);
  if (acc && uint32_t(acc->value.u) == kSequential) flags |= DJBIG2_ENC_SEQUENTIAL;
  r = encoder->Encode(stream, flags);
  return r < 0 ? StatusOf(r) : 0;
}

}  // namespace jbig2
