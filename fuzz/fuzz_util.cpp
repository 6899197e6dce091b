/*
 * Turns the bytes of a fuzz input into choices, builds from them the pages a writer is given, and
 * converts pixels to RGBA so that written and decoded pages can be compared. DescribeSourcePage
 * sets up description and properties before PrepareWrite; FillPreparedPage must come after it,
 * because the rows depend on the layout and colour count then in the page; NextRow hands out those
 * rows. Choices come from one Input in sequence, so adding, removing or reordering a draw changes
 * what a stored input stands for. Broken expectations end the process through Finding.
 */
#include "fuzz_util.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "properties/properties.h"

namespace fuzz {

uint8_t Input::Byte() {
  if (pos_ >= size_) return 0;
  uint8_t b = data_[pos_++];
  // Each consumed byte is mixed into the seed, so the bytes Fill generates depend on what was read
  // before.
  seed_ = (seed_ ^ b) * 0x100000001B3ull;
  return b;
}

uint32_t Input::U32() {
  uint32_t v = 0;
  // The first byte ends up highest: 01 02 gives 0x01020000 when the input stops there, as the
  // missing bytes count as 0.
  for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
  return v;
}

// Takes no byte for n up to 1, one up to 256, two up to 65536, otherwise four. The result is 0
// once the input is used up, which makes OneIn true from then on.
uint32_t Input::Below(uint32_t n) {
  if (n <= 1) return 0;
  uint32_t v = n <= 0x100 ? Byte() : n <= 0x10000 ? (uint32_t(Byte()) << 8 | Byte()) : U32();
  return v % n;
}

void Input::Fill(uint8_t* out, size_t n) {
  size_t direct = n < Remaining() ? n : Remaining();
  for (size_t i = 0; i < direct; ++i) out[i] = Byte();
  // A xorshift state of 0 would stay 0, hence the set bit. Generated bytes leave seed_ as it is,
  // so two calls past the end of the input produce the same sequence.
  uint64_t x = seed_ | 1;
  for (size_t i = direct; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = uint8_t(x >> 24);
  }
}

void Finding(const char* format, ...) {
  // Straight to the descriptor: the host target mutes stdio's stderr.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  dprintf(2, "FINDING: %s\n", text);
  std::abort();
}

bool LayoutHasAlpha(uint32_t layout) {
  return layout == LAYOUT_GRAYALPHA16 || layout == LAYOUT_BGRA32;
}

WritePage::WritePage() {
  std::memset(&info, 0, sizeof(info));
  std::memset(&props, 0, sizeof(props));
  std::memset(&ops, 0, sizeof(ops));
  info.props = &props;
}

WritePage::~WritePage() {
  ClearPropertyList(&props);
  ClearImageOpList(&ops);
}

namespace {

// One value for parameter p (and the sub-parameters its chosen item brings).
void Choose(Input& in, const FormatParameter& p, PropertyList* props, int depth) {
  // Sub-parameters nest at most four levels below the table. On a used-up input OneIn is true, so
  // every further parameter is left out.
  if (depth > 4 || in.OneIn(32)) return;  // left out
  const bool outside = in.OneIn(32);
  uint32_t value = 0;
  switch (p.kind) {
    case PT_ENUM: {
      auto* items = static_cast<const FormatParamEnumItem*>(p.items);
      if (!items || !p.count) return;
      value = outside ? in.U32() : items[in.Below(p.count)].value;
      SetIntProperty(props, p.id, value);
      return;
    }
    case PT_ENUMTREE: {
      auto* items = static_cast<const FormatParamTreeItem*>(p.items);
      if (!items || !p.count) return;
      if (outside) {
        SetIntProperty(props, p.id, in.U32());
        return;
      }
      const FormatParamTreeItem& item = items[in.Below(p.count)];
      SetIntProperty(props, p.id, item.value);
      for (uint32_t i = 0; item.subs && i < item.subCount; ++i)
        Choose(in, item.subs[i], props, depth + 1);
      return;
    }
    case PT_RANGE: {
      auto* ranges = static_cast<const FormatParamRange*>(p.items);
      if (!ranges || !p.count) return;
      const FormatParamRange& r = ranges[in.Below(p.count)];
      if (outside || r.max < r.min) {
        value = in.U32();
      } else {
        // The span needs 64 bits: 0 to 0xFFFFFFFF has 0x100000000 values, which would be 0 in 32.
        // For 5 to 9 the span is 5, and a byte of 12 gives 5 + 12 % 5 = 7.
        uint64_t span = uint64_t(r.max) - r.min + 1;
        value = r.min + uint32_t(span > 0xFFFFFFFFu ? in.U32() : in.Below(uint32_t(span)));
      }
      SetIntProperty(props, p.id, value);
      return;
    }
    case PT_INT: {
      auto* items = static_cast<const uint32_t*>(p.items);
      value = (!items || !p.count || outside) ? in.U32() : items[in.Below(p.count)];
      SetIntProperty(props, p.id, value);
      return;
    }
    case PT_DOUBLE:
      SetDoubleProperty(props, p.id, double(in.U32()) / 65536.0);
      return;
    case PT_STRING: {
      char text[96];
      uint32_t n = in.Below(sizeof text);
      // Setting 0x20 keeps a character at 0x20 or above; those at 0, 7, 14 and so on stay raw and
      // may be control bytes. The text has no terminator, so its length is passed.
      for (uint32_t i = 0; i < n; ++i) text[i] = char(in.Byte() | (i % 7 ? 0x20 : 0));
      SetStringProperty(props, p.id, text, int32_t(n));
      return;
    }
    default:
      return;
  }
}

}  // namespace

void DescribeSourcePage(Input& in, const Format& f, uint32_t width, uint32_t height,
                        WritePage* page) {
  PageInfo& info = page->info;
  info.layout = LAYOUT_MONO1 + in.Below(6);
  info.header.biSize = 40;
  info.header.biWidth = int32_t(width);
  info.header.biHeight = int32_t(height);
  info.header.biPlanes = 1;
  info.header.biBitCount = uint16_t(LayoutBitsPerPixel(info.layout));
  info.header.biClrUsed = info.layout == LAYOUT_MONO1      ? 2
                          : info.layout == LAYOUT_INDEXED8 ? 1 + in.Below(256)
                          : info.layout == LAYOUT_GRAY8    ? 256
                                                           : 0;
  in.Fill(reinterpret_cast<uint8_t*>(info.palette), sizeof info.palette);
  for (PaletteEntry& e : info.palette) e.reserved = 0;
  info.keyColor = in.U32();
  info.transparentColor = in.U32();
  info.frameDelay = in.Below(1000);

  FormatParameterList table;
  std::memset(&table, 0, sizeof table);
  bool hasType = false;
  if (f.d.fillParameters && f.d.fillParameters(&table, 0, 0) == 0) {
    uint32_t n = table.count < FORMAT_PARAMLIST_MAX ? table.count : FORMAT_PARAMLIST_MAX;
    for (uint32_t i = 0; i < n; ++i) {
      // Records that the table lists the type, even if Choose leaves its value out; such a page
      // goes on without one.
      if (table.entries[i].id == PROP_ITYP) hasType = true;
      Choose(in, table.entries[i], &page->props, 0);
    }
  }
  // A table without an image type: the host still stores the type the
  // format gives the source layout by default.
  if (!hasType && !in.OneIn(32)) {
    uint32_t type = f.d.preferredType;
    // No break: if several entries match the layout, the last one counts. preferredType remains if
    // none does.
    for (uint32_t k = 0; f.d.layoutDefaults && k < f.d.layoutDefaultCount; ++k)
      if (f.d.layoutDefaults[k].from == info.layout) type = f.d.layoutDefaults[k].to;
    if (type) SetIntProperty(&page->props, PROP_ITYP, type);
  }
  if (f.d.id == FMTID_DCX) SetIntProperty(&page->props, PROP_FMT, FMTID_DCX);
}

void FillPreparedPage(Input& in, uint32_t prepareStatus, WritePage* page) {
  PageInfo& info = page->info;
  const uint32_t bits = LayoutBitsPerPixel(info.layout);
  if (!bits)
    Finding("PrepareWrite accepted the page with layout %u, which is no layout", info.layout);
  if (info.header.biBitCount != bits)
    Finding("PrepareWrite set layout %u with biBitCount %u", info.layout, info.header.biBitCount);
  if (info.header.biWidth <= 0 || info.header.biHeight <= 0)
    Finding("PrepareWrite changed the page size to %d x %d", info.header.biWidth,
            info.header.biHeight);
  uint32_t colors = 0;
  if (info.layout == LAYOUT_MONO1 || info.layout == LAYOUT_INDEXED8) {
    colors = info.header.biClrUsed;
    if (colors > (1u << bits))
      Finding("PrepareWrite set layout %u with %u colours", info.layout, colors);
    // A count of 0 means the full palette, 2 or 256 entries; it also must not reach the modulo
    // below.
    if (colors == 0) colors = 1u << bits;
  }
  if (info.layout == LAYOUT_GRAY8) {
    // Fewer than 256 colours: the rows hold indexes into the grey ramp the
    // writer set (as a host maps them); else grey levels.
    colors = info.header.biClrUsed;
    if (colors == 0 || colors >= 256) {
      colors = 0;
      for (uint32_t j = 0; j < 256; ++j) info.palette[j] = {uint8_t(j), uint8_t(j), uint8_t(j), 0};
    }
  }

  const uint32_t w = page->Width(), h = page->Height();
  // Rows are packed to whole bytes with no further padding: 10 pixels of 1 bit take (10 + 7) / 8 =
  // 2 bytes.
  page->rowBytes = uint32_t((uint64_t(w) * bits + 7) / 8);
  page->pixels.resize(size_t(page->rowBytes) * h);
  in.Fill(page->pixels.data(), page->pixels.size());
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = page->pixels.data() + size_t(y) * page->rowBytes;
    if (info.layout == LAYOUT_INDEXED8 || (info.layout == LAYOUT_GRAY8 && colors)) {
      for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t(row[x] % colors);
    } else if (info.layout == LAYOUT_MONO1) {
      if (colors < 2) std::memset(row, 0, page->rowBytes);
      // Clears the unused low bits of the last byte: for a width of 10, 0xFF00 >> 2 is 0x3FC0,
      // whose low byte 0xC0 keeps two pixels.
      if (w % 8) row[page->rowBytes - 1] &= uint8_t(0xFF00u >> (w % 8));
    }
  }
  if (prepareStatus == IMG_S_USEFRAMEBUFFER) {
    if (page->frame.Create(w, h, bits) != 0) Finding("no frame buffer for %u x %u", w, h);
    for (uint32_t y = 0; y < h; ++y)
      std::memcpy(page->frame.Row(y), page->pixels.data() + size_t(y) * page->rowBytes,
                  page->rowBytes);
    info.frameBuffer = &page->frame;
  }
}

// Returns 0 for a row and -1 when none is left. The buffer must hold rowBytes; pulledTooMany stays
// set, so it can be tested once the writer has returned.
int32_t NextRow(uint8_t* rowBuffer, void* sourceContext) {
  auto* p = static_cast<WritePage*>(sourceContext);
  if (p->nextRow >= p->Height()) {
    // The writer asks for more rows than the page has.
    p->pulledTooMany = true;
    return -1;
  }
  std::memcpy(rowBuffer, p->pixels.data() + size_t(p->nextRow) * p->rowBytes, p->rowBytes);
  ++p->nextRow;
  return 0;
}

Rgba ToRgba(uint32_t layout, uint32_t width, uint32_t height, const PaletteEntry* palette,
            const uint8_t* rows, size_t stride, const ImageOpList* ops, bool greyIndexes) {
  // Each operation toggles, so a pair cancels, and a rotation by 180 degrees equals a flip plus a
  // mirror. Their order does not matter, which is why three flags suffice.
  bool swap = false, flip = false, mirror = false;
  for (uint64_t i = 0; ops && i < ops->count; ++i) {
    uint32_t code = ops->items[i].code;
    if (code == IMGOP_SWAPRB) swap = !swap;
    if (code == IMGOP_FLIP) flip = !flip;
    if (code == IMGOP_MIRROR) mirror = !mirror;
    if (code == IMGOP_ROTATE180) {
      flip = !flip;
      mirror = !mirror;
    }
  }
  Rgba out;
  out.width = width;
  out.height = height;
  out.alpha = LayoutHasAlpha(layout);
  out.px.resize(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = rows + size_t(flip ? height - 1 - y : y) * stride;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t sx = mirror ? width - 1 - x : x;
      uint8_t r = 0, g = 0, b = 0, a = 255;
      switch (layout) {
        case LAYOUT_MONO1:
        case LAYOUT_INDEXED8: {
          // The leftmost pixel is the highest bit: sx = 10 reads bit 5 of byte 1.
          uint32_t idx = layout == LAYOUT_MONO1 ? (row[sx / 8] >> (7 - sx % 8)) & 1 : row[sx];
          r = palette[idx].red;
          g = palette[idx].green;
          b = palette[idx].blue;
          break;
        }
        case LAYOUT_GRAY8:
          if (greyIndexes) {
            r = palette[row[sx]].red;
            g = palette[row[sx]].green;
            b = palette[row[sx]].blue;
          } else {
            r = g = b = row[sx];
          }
          break;
        case LAYOUT_GRAYALPHA16:
          r = g = b = row[2 * sx];
          a = row[2 * sx + 1];
          break;
        case LAYOUT_BGR24:
        case LAYOUT_BGRA32: {
          const uint8_t* p = row + size_t(sx) * (layout == LAYOUT_BGR24 ? 3 : 4);
          b = p[0];
          g = p[1];
          r = p[2];
          // The swap applies to the colour layouts only; palette colours and grey values ignore
          // it.
          if (swap) std::swap(r, b);
          if (layout == LAYOUT_BGRA32) a = p[3];
          break;
        }
        default:
          break;
      }
      uint8_t* o = out.px.data() + (size_t(y) * width + x) * 4;
      o[0] = r;
      o[1] = g;
      o[2] = b;
      o[3] = a;
    }
  }
  return out;
}

}  // namespace fuzz
