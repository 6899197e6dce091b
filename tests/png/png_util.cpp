/*
 * Builds PNG files byte by byte, decodes them both through the format's function table and with
 * libpng, and drives the writer into memory. Building goes from packed rows to filter-0 scanlines,
 * one zlib stream, then chunks with CRCs. Both decoders end in the same 8-bit RGBA form, so their
 * results compare sample by sample. Writing must follow a fixed order: properties, PrepareWrite,
 * palette and pixels, then WritePage. The libpng calls share one error path, in which the error
 * callback stores its message and jumps back to the caller's setjmp, where the read structures are
 * freed.
 */
#include "png_util.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>

#include "kit.h"
#include "properties/properties.h"

namespace pngtest {

// The length field counts the data alone, while the CRC covers type and data, hence the skip of
// the first 4 bytes. A bad CRC is the right one XORed with a nonzero constant, so it differs from
// the right one in every case.
Bytes Chunk(const char* type, const Bytes& data, bool badCrc) {
  Bytes c;
  rstest::AppendBe32(&c, uint32_t(data.size()));
  c.insert(c.end(), type, type + 4);
  c.insert(c.end(), data.begin(), data.end());
  uint32_t crc = uint32_t(crc32(0, c.data() + 4, uInt(c.size() - 4)));
  rstest::AppendBe32(&c, badCrc ? crc ^ 0x5A5A5A5Au : crc);
  return c;
}

Bytes Signature() { return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}; }

// The two zero bytes are the compression and filter methods, which makes 13 bytes of data. Nothing
// is checked here, so a test can also build headers with values PNG does not allow.
Bytes Ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colourType, uint8_t interlace) {
  Bytes d;
  rstest::AppendBe32(&d, w);
  rstest::AppendBe32(&d, h);
  d.push_back(depth);
  d.push_back(colourType);
  d.push_back(0);
  d.push_back(0);
  d.push_back(interlace);
  return Chunk("IHDR", d);
}

// The buffer starts at zlib's worst-case size; compress2 puts the real length into n and the
// resize cuts the rest off.
Bytes Zlib(const Bytes& raw, int level) {
  uLongf n = compressBound(uLong(raw.size()));
  Bytes z(n);
  compress2(z.data(), &n, raw.data(), uLong(raw.size()), level);
  z.resize(n);
  return z;
}

// Runs until inflate returns something other than Z_OK: the end of the stream, or an error or lack
// of input. In each case the bytes produced up to then are returned, so cut or damaged input gives
// a short result, not a failure.
Bytes Inflate(const Bytes& z) {
  Bytes out;
  z_stream s = {};
  inflateInit(&s);
  s.next_in = const_cast<Bytef*>(z.data());
  s.avail_in = uInt(z.size());
  uint8_t buf[65536];
  int r;
  do {
    s.next_out = buf;
    s.avail_out = sizeof(buf);
    r = inflate(&s, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof(buf) - s.avail_out));
  } while (r == Z_OK);
  inflateEnd(&s);
  return out;
}

namespace {

// Reads pixel x of a packed row as one number, where bits is the size of a whole pixel: below 8 it
// must divide a byte, from 8 up it must be a multiple of 8, at most 64. With bits 2 and x 5 the
// pixel starts at bit 10, so byte 1 is shifted right by 8 - 2 - 2 = 4.
uint64_t GetBits(const Bytes& row, uint64_t x, uint32_t bits) {
  if (bits >= 8) {
    uint64_t v = 0;
    for (uint32_t k = 0; k < bits / 8; ++k) v = v << 8 | row[x * (bits / 8) + k];
    return v;
  }
  uint64_t bit = x * bits;
  return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// The inverse of GetBits, leaving the neighbouring pixels of a shared byte alone. With bits 4 and
// x 1 the shift is 0 and the mask 0x0F, so the high half of the byte stays.
void PutBits(Bytes* row, uint64_t x, uint32_t bits, uint64_t v) {
  if (bits >= 8) {
    // Goes from the last byte back to the first, as the low byte of v belongs at the end. The test
    // before the decrement lets the unsigned counter stop after 0.
    for (uint32_t k = bits / 8; k-- > 0;) {
      (*row)[x * (bits / 8) + k] = uint8_t(v);
      v >>= 8;
    }
    return;
  }
  uint64_t bit = x * bits;
  uint32_t shift = 8 - bits - bit % 8;
  uint8_t m = uint8_t(((1u << bits) - 1) << shift);
  (*row)[bit / 8] = uint8_t(((*row)[bit / 8] & ~m) | (uint32_t(v) << shift));
}

// Adam7's start and step for each of the seven passes; Scanlines reads all four tables with the
// same pass index.
const int kFirstCol[7] = {0, 4, 0, 2, 0, 1, 0}, kColStep[7] = {8, 8, 4, 4, 2, 2, 1};
const int kFirstRow[7] = {0, 0, 4, 0, 2, 0, 1}, kRowStep[7] = {8, 8, 8, 4, 4, 2, 2};

}  // namespace

Bytes Scanlines(const std::vector<Bytes>& rows, uint32_t w, uint32_t pixelBits, bool interlace) {
  Bytes out;
  if (!interlace) {
    for (auto& r : rows) {
      out.push_back(0);
      out.insert(out.end(), r.begin(), r.begin() + (uint64_t(w) * pixelBits + 7) / 8);
    }
    return out;
  }
  uint32_t h = uint32_t(rows.size());
  for (int p = 0; p < 7; ++p) {
    // A pass without columns must add nothing, not even filter bytes. At width 4 the second pass,
    // which starts at column 4, is left out.
    if (w <= uint32_t(kFirstCol[p])) continue;
    // Rounded up, so a last partial step still counts: for width 5 the sixth pass has (5 - 1 + 2 -
    // 1) / 2 = 2 columns, 1 and 3.
    uint32_t pw = (w - kFirstCol[p] + kColStep[p] - 1) / kColStep[p];
    for (uint32_t y = kFirstRow[p]; y < h; y += kRowStep[p]) {
      // Zeroed first because PutBits touches only pixel bits; the padding at the end of the row
      // stays 0.
      Bytes r((uint64_t(pw) * pixelBits + 7) / 8, 0);
      for (uint32_t k = 0; k < pw; ++k)
        PutBits(&r, k, pixelBits, GetBits(rows[y], kFirstCol[p] + k * kColStep[p], pixelBits));
      out.push_back(0);
      out.insert(out.end(), r.begin(), r.end());
    }
  }
  return out;
}

// A palette image needs its PLTE chunk among the extra chunks, since none is made here. idatSize
// must not be 0, as the loop over the stream advances by it.
Bytes MakePng(uint32_t w, uint32_t h, uint8_t depth, uint8_t colourType, bool interlace,
              const std::vector<Bytes>& rows, const std::vector<Bytes>& extra, size_t idatSize) {
  // Channels for each colour type; grey and palette images fall to 1.
  uint32_t ch = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
  Bytes z = Zlib(Scanlines(rows, w, depth * ch, interlace));
  Bytes f = Signature();
  Bytes ih = Ihdr(w, h, depth, colourType, interlace ? 1 : 0);
  f.insert(f.end(), ih.begin(), ih.end());
  for (auto& e : extra) f.insert(f.end(), e.begin(), e.end());
  // Splits one zlib stream, not one stream a chunk: 10 bytes with idatSize 4 become chunks of 4, 4
  // and 2.
  for (size_t off = 0; off < z.size(); off += idatSize) {
    size_t n = std::min(idatSize, z.size() - off);
    Bytes c = Chunk("IDAT", Bytes(z.begin() + off, z.begin() + off + n));
    f.insert(f.end(), c.begin(), c.end());
  }
  Bytes e = Chunk("IEND", {});
  f.insert(f.end(), e.begin(), e.end());
  return f;
}

// ---------------------------------------------------------------------------

void DecodeWithPlugin(const Bytes& file, PluginDecode* out) {
  rstest::Format f = rstest::GetFormat(kPngIndex);
  DSizedMemoryBlock stream;
  stream.Assign(file.data(), file.size());
  {
    rstest::Context ctx(f);
    ASSERT_NE(ctx.get(), nullptr);
    uint32_t pages = 0;
    out->open = f.t.OpenRead(ctx.get(), &stream, &pages);
    // This value marks a slot that was not called, so a caller can tell it from a status the slot
    // returned.
    out->info = out->read = 0xFFFFFFFFu;
    if (!StatusFailed(out->open)) {
      out->info = f.t.GetPageInfo(ctx.get(), 0, &stream, &out->page.info);
      if (!StatusFailed(out->info) && out->page.Allocate()) {
        DCallback progress;
        out->read = f.t.ReadPage(ctx.get(), 0, &stream, &out->page.info, &out->page.ops, &progress);
      }
    }
  }
  // ReadPage was not reached, so rgba and ops stay empty. When it ran and failed, the conversion
  // below still happens, so check the read status before trusting the pixels.
  if (out->read == 0xFFFFFFFFu) return;
  const PageInfo& pi = out->page.info;
  bool swap = false;
  for (uint64_t i = 0; i < out->page.ops.count; ++i) {
    out->ops.push_back(out->page.ops.items[i]);
    if (out->page.ops.items[i].code == IMGOP_SWAPRB) swap = true;
  }
  Rgba& r = out->rgba;
  r.w = uint32_t(pi.header.biWidth);
  r.h = uint32_t(pi.header.biHeight);
  r.px.resize(uint64_t(r.w) * r.h * 4);
  for (uint32_t y = 0; y < r.h; ++y) {
    const uint8_t* s = out->page.fb.Row(y);
    for (uint32_t x = 0; x < r.w; ++x) {
      uint8_t* d = &r.px[(uint64_t(y) * r.w + x) * 4];
      switch (pi.layout) {
        case LAYOUT_MONO1:
        case LAYOUT_INDEXED8: {
          // The leftmost pixel is the highest bit: x 9 is bit 6 of byte 1.
          uint32_t idx = pi.layout == LAYOUT_MONO1 ? (s[x / 8] >> (7 - x % 8)) & 1 : s[x];
          const PaletteEntry& e = pi.palette[idx];
          d[0] = e.red, d[1] = e.green, d[2] = e.blue, d[3] = 255;
          break;
        }
        case LAYOUT_GRAY8:
          d[0] = d[1] = d[2] = s[x], d[3] = 255;
          break;
        case LAYOUT_GRAYALPHA16:
          d[0] = d[1] = d[2] = s[2 * x], d[3] = s[2 * x + 1];
          break;
        case LAYOUT_BGR24:
          // Without a swap operation byte 0 is blue; with one the buffer holds red first, so the
          // ends trade places.
          d[0] = s[3 * x + (swap ? 0 : 2)], d[1] = s[3 * x + 1], d[2] = s[3 * x + (swap ? 2 : 0)];
          d[3] = 255;
          break;
        default:
          d[0] = s[4 * x + (swap ? 0 : 2)], d[1] = s[4 * x + 1], d[2] = s[4 * x + (swap ? 2 : 0)];
          d[3] = s[4 * x + 3];
          break;
      }
    }
  }
}

namespace {

struct MemReader {
  const Bytes* b;
  size_t pos;
};

void ReadFn(png_structp p, png_bytep out, png_size_t n) {
  auto* m = static_cast<MemReader*>(png_get_io_ptr(p));
  // png_error does not return, so the copy below never runs past the end of the file's bytes.
  if (m->pos + n > m->b->size()) png_error(p, "read past end");
  std::memcpy(out, m->b->data() + m->pos, n);
  m->pos += n;
}

// Must not return to libpng, so it jumps. The message is copied first, into the string given when
// the read structure was created.
void ErrorFn(png_structp p, png_const_charp msg) {
  auto* e = static_cast<std::string*>(png_get_error_ptr(p));
  if (e) *e = msg;
  png_longjmp(p, 1);
}
// Passing an empty function keeps libpng's default handler from printing warnings to stderr.
void WarnFn(png_structp, png_const_charp) {}

}  // namespace

bool DecodeWithLibpng(const Bytes& file, Rgba* out, std::string* error) {
  std::string err;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, ErrorFn, WarnFn);
  png_infop info = png_create_info_struct(p);
  MemReader m{&file, 0};
  // Declared ahead of setjmp, so a jump back does not skip their destructors and the early return
  // frees both.
  std::vector<png_bytep> rows;
  Bytes buf;
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    if (error) *error = err;
    return false;
  }
  png_set_read_fn(p, &m, ReadFn);
  png_read_info(p, info);
  int ct = png_get_color_type(p, info), bd = png_get_bit_depth(p, info);
  bool hasAlpha = (ct & PNG_COLOR_MASK_ALPHA) != 0;
  if (ct == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(p);
    if (png_get_valid(p, info, PNG_INFO_tRNS)) {
      png_set_tRNS_to_alpha(p);
      hasAlpha = true;
    }
  }
  if (ct == PNG_COLOR_TYPE_GRAY && bd < 8) png_set_expand_gray_1_2_4_to_8(p);
  if (ct == PNG_COLOR_TYPE_GRAY || ct == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(p);
  // Together with the conversions above this gives four samples a pixel for every colour type,
  // which the size of px and the final loop rely on.
  if (!hasAlpha) png_set_add_alpha(p, 0xFFFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(p);
  // Row size and bit depth are asked for only after this call, since before it they describe the
  // file's samples and not the converted ones.
  png_read_update_info(p, info);
  uint32_t w = png_get_image_width(p, info), h = png_get_image_height(p, info);
  size_t rb = png_get_rowbytes(p, info);
  int depth = png_get_bit_depth(p, info);
  buf.resize(rb * h);
  rows.resize(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = buf.data() + y * rb;
  png_read_image(p, rows.data());
  png_destroy_read_struct(&p, &info, nullptr);
  out->w = w;
  out->h = h;
  out->px.resize(uint64_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint64_t i = 0; i < uint64_t(w) * 4; ++i) {
      // 16-bit samples are big-endian and are rounded to the nearest 8-bit value: 200 gives (51000
      // + 32767) / 65535 = 1, where taking the high byte would give 0.
      uint32_t v = depth == 16 ? (uint32_t(rows[y][2 * i]) << 8 | rows[y][2 * i + 1]) : rows[y][i];
      out->px[y * uint64_t(w) * 4 + i] =
          depth == 16 ? uint8_t((v * 255 + 32767) / 65535) : uint8_t(v);
    }
  return true;
}

// ---------------------------------------------------------------------------

namespace {

// A property is set only when the request asks for it, so the writer's own defaults show
// otherwise. Filter 0 and level 0 are real values; only negative ones mean absent.
void SetProps(const WriteRequest& req, PropertyList* props) {
  SetIntProperty(props, PROP_ITYP, req.itype);
  if (req.filter >= 0) SetIntProperty(props, PROP_FILT, uint32_t(req.filter));
  if (req.level >= 0) SetIntProperty(props, PROP_CLEV, uint32_t(req.level));
  if (req.interlace) SetIntProperty(props, PROP_INRL, 1);
  if (req.grey) SetIntProperty(props, PROP_GRAY, 1);
  if (req.dpiX >= 0) SetIntProperty(props, PROP_DPIX, uint32_t(req.dpiX));
  if (req.dpiY >= 0) SetIntProperty(props, PROP_DPIY, uint32_t(req.dpiY));
  for (auto& t : req.texts) SetStringProperty(props, t.first, t.second.c_str(), -1);
  if (!req.icc.empty()) SetBlobProperty(props, PROP_ICCP, req.icc.data(), req.icc.size());
  if (!req.exif.empty()) SetBlobProperty(props, PROP_EXIF, req.exif.data(), req.exif.size());
}

}  // namespace

uint32_t PreparedLayout(uint32_t itype, bool grey) {
  rstest::Format f = rstest::GetFormat(kPngIndex);
  rstest::TestPage page;
  SetIntProperty(&page.props, PROP_ITYP, itype);
  if (grey) SetIntProperty(&page.props, PROP_GRAY, 1);
  PageInfo* pp = &page.info;
  ImageOpList* op = &page.ops;
  uint32_t st[1] = {};
  uint64_t perPage = 0;
  f.t.PrepareWrite(1, &perPage, &pp, &op, st);
  return page.info.layout;
}

void WriteWithPlugin(const WriteRequest& req, WriteResult* out) {
  rstest::Format f = rstest::GetFormat(kPngIndex);
  rstest::TestPage page;
  page.info.header.biWidth = int32_t(req.w);
  page.info.header.biHeight = int32_t(req.h);
  SetProps(req, &page.props);
  PageInfo* pp = &page.info;
  ImageOpList* op = &page.ops;
  uint32_t st[1] = {};
  uint64_t perPage = 0;
  out->prepare = f.t.PrepareWrite(1, &perPage, &pp, &op, st);
  out->pageStatus = st[0];
  out->layout = page.info.layout;
  for (uint64_t i = 0; i < page.ops.count; ++i) out->ops.push_back(page.ops.items[i]);
  // The write status keeps its 0 here, so a caller must look at prepare too.
  if (StatusFailed(out->prepare)) return;
  // Done after PrepareWrite, which sets the colour count itself and would overwrite the one given
  // here.
  if (req.clrUsed) {
    page.info.header.biClrUsed = req.clrUsed;
    std::memcpy(page.info.palette, req.palette, sizeof(req.palette));
  }
  if (req.interlace) {
    ASSERT_TRUE(page.Allocate());
    for (uint32_t y = 0; y < req.h; ++y)
      std::memcpy(page.fb.Row(y), req.rows[y].data(), req.rows[y].size());
  }
  DSizedMemoryBlock stream;
  rstest::Context ctx(f);
  ASSERT_NE(ctx.get(), nullptr);
  // The rows joined into one buffer for the kit's row source.
  rstest::RowFeeder feeder;
  Bytes joined;
  // The feeder holds a pointer to the vector, not to its bytes, so filling joined afterwards is
  // fine; it has to live until WritePage returns.
  feeder.rows = &joined;
  feeder.rowBytes = req.rows.empty() ? 0 : uint32_t(req.rows[0].size());
  joined.reserve(size_t(feeder.rowBytes) * req.rows.size());
  for (const Bytes& row : req.rows) {
    ASSERT_EQ(row.size(), feeder.rowBytes) << "rows of one request differ in length";
    joined.insert(joined.end(), row.begin(), row.end());
  }
  RowSource src = &rstest::RowFeeder::Pull;
  void* srcCtx = &feeder;
  rstest::RecordingProgress progress;
  out->write = f.t.WritePage(ctx.get(), &stream, &pp, &src, &srcCtx, 1, &progress);
  out->progressTotal = progress.total;
  out->file.assign(stream.Data(), stream.Data() + stream.Size());
}

// Steps over the 8-byte signature, then 12 bytes plus the data length for each chunk: an IHDR at 8
// with 13 bytes puts the next one at 33. CRCs are not checked, and a last chunk whose data is cut
// off is still listed.
std::vector<std::pair<std::string, uint32_t>> ListChunks(const Bytes& file) {
  std::vector<std::pair<std::string, uint32_t>> out;
  size_t pos = 8;
  while (pos + 8 <= file.size()) {
    uint32_t len = uint32_t(file[pos]) << 24 | uint32_t(file[pos + 1]) << 16 |
                   uint32_t(file[pos + 2]) << 8 | file[pos + 3];
    out.emplace_back(std::string(file.begin() + pos + 4, file.begin() + pos + 8), len);
    pos += 12 + uint64_t(len);
  }
  return out;
}

void ExpectSameAsLibpng(const Bytes& file) {
  Rgba ref;
  std::string err;
  ASSERT_TRUE(DecodeWithLibpng(file, &ref, &err)) << err;
  PluginDecode d;
  DecodeWithPlugin(file, &d);
  ASSERT_EQ(d.open, 0u);
  ASSERT_EQ(d.info, 0u);
  ASSERT_EQ(d.read, 0u);
  ASSERT_EQ(d.rgba.w, ref.w);
  ASSERT_EQ(d.rgba.h, ref.h);
  size_t diff = 0;
  // Counts the differences so that a bad image gives one failure and not one for each sample. The
  // size checks above keep the index inside both buffers.
  for (size_t i = 0; i < ref.px.size(); ++i) diff += d.rgba.px[i] != ref.px[i];
  EXPECT_EQ(diff, 0u) << "samples differing from libpng";
}

// The image is decoded only to get past it, since the later texts arrive with png_read_end and go
// to a second info structure. On failure the caller's list is left as it was.
bool LibpngTexts(const Bytes& file, std::vector<std::pair<std::string, std::string>>* out) {
  std::string err;
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, ErrorFn, WarnFn);
  png_infop info = png_create_info_struct(p);
  png_infop end = png_create_info_struct(p);
  MemReader m{&file, 0};
  Bytes buf;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, &end);
    return false;
  }
  png_set_read_fn(p, &m, ReadFn);
  png_read_info(p, info);
  png_set_interlace_handling(p);
  png_read_update_info(p, info);
  uint32_t h = png_get_image_height(p, info);
  size_t rb = png_get_rowbytes(p, info);
  buf.resize(rb * h);
  rows.resize(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = buf.data() + y * rb;
  png_read_image(p, rows.data());
  png_read_end(p, end);
  out->clear();
  for (png_infop i : {info, end}) {
    png_textp t = nullptr;
    int n = png_get_text(p, i, &t, nullptr);
    for (int k = 0; k < n; ++k)
      out->emplace_back(t[k].key, std::string(t[k].text, t[k].text_length));
  }
  png_destroy_read_struct(&p, &info, &end);
  return true;
}

}  // namespace pngtest
