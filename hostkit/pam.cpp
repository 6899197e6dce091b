/*
 * Reads PAM (P7) images into a Raster and writes a Raster back as PAM. ReadPam takes a whole file
 * in memory, ReadPamStream a seekable stream, and ReadPamOnce a source that is read forward once
 * through a callback. Each checks the magic, parses the header, has StartPage size the page, and
 * then lets ConvertRows fill it from the samples. PamHeader carries the result of the parsing
 * through these steps, so no sample is touched before the header is complete and the page exists.
 * On the way out, PamShape picks the tuple type and converts the rows for both EncodePam and
 * WritePam.
 */
#include "rsformats/hostkit/pam.h"

#include <algorithm>
#include <cstring>

#include "pixels.h"
#include "platform/byteorder.h"

namespace rskit {
namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Header lines: "KEY value", '#' comments, up to ENDHDR.
struct HeaderReader {
  const uint8_t* data;
  size_t size;
  // Offset of the next unread byte. It never passes size, so once ENDHDR has been read it is the
  // offset of the first sample.
  size_t pos = 0;
  // Next line without its end; false at the end of the data.
  bool Line(std::string* line) {
    if (pos >= size) return false;
    size_t start = pos;
    while (pos < size && data[pos] != '\n') ++pos;
    line->assign(reinterpret_cast<const char*>(data + start), pos - start);
    // Steps over the line feed. A last line without one leaves pos at size, and the next call
    // returns false.
    if (pos < size) ++pos;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }
};

// Ten digits at most keep v below 10^10, so the 64-bit sum cannot overflow before it is checked
// against limit and narrowed. Signs, spaces and an empty string fail; zero passes here and is
// refused by ParseHeader.
bool ParseNumber(const std::string& s, uint64_t limit, uint32_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > limit) return false;
  *out = uint32_t(v);
  return true;
}

}  // namespace

// The third byte must end the line, so "P7" followed by a space is refused. A true result also
// promises the three bytes that ParseHeader skips.
bool LooksLikePam(const uint8_t* data, size_t size) {
  return size >= 3 && data[0] == 'P' && data[1] == '7' && (data[2] == '\n' || data[2] == '\r');
}

namespace {

// What a PAM header says, and where the samples start.
struct PamHeader {
  uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  bool mono = false;  // BLACKANDWHITE of depth 1 and maxval 1: LAYOUT_MONO1
  size_t dataOffset = 0;
  // Samples take two bytes, high byte first, as soon as maxval does not fit in one.
  uint32_t SampleBytes() const { return maxval > 255 ? 2 : 1; }
  // Cannot overflow: width is below 2^31, depth at most 4 and a sample at most 2 bytes, which
  // stays below 2^34.
  uint64_t RowBytes() const { return uint64_t(width) * depth * SampleBytes(); }
};

enum class HeaderResult { kOk, kError, kNeedMore };

// Parses the header in data[0, avail). complete: avail is the whole file;
// otherwise a line not yet ended by a line feed asks for more data
// (kNeedMore) before anything is decided on it.
HeaderResult ParseHeader(const uint8_t* data, size_t avail, bool complete, PamHeader* h,
                         std::string* error) {
  // Starts behind "P7" and its line end. After "P7\r\n" the leftover line feed reads as an empty
  // line, which the loop skips.
  HeaderReader hr{data, avail, 3};
  uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  bool haveW = false, haveH = false, haveD = false, haveM = false, ended = false;
  std::string tuple, line;
  for (;;) {
    if (!complete) {
      // This holds for the ENDHDR line too: if it were accepted without its line feed in the
      // prefix, dataOffset would point at that line feed instead of the first sample.
      const void* lf = hr.pos < avail ? std::memchr(data + hr.pos, '\n', avail - hr.pos) : nullptr;
      if (!lf) return HeaderResult::kNeedMore;
    }
    if (!hr.Line(&line)) break;
    size_t a = 0;
    while (a < line.size() && IsSpace(uint8_t(line[a]))) ++a;
    if (a == line.size() || line[a] == '#') continue;
    size_t b = a;
    while (b < line.size() && !IsSpace(uint8_t(line[b]))) ++b;
    std::string key = line.substr(a, b - a);
    while (b < line.size() && IsSpace(uint8_t(line[b]))) ++b;
    // The value is the rest of the line, so spaces inside it stay and only those at its ends go.
    std::string value = line.substr(b);
    while (!value.empty() && IsSpace(uint8_t(value.back()))) value.pop_back();
    if (key == "ENDHDR") {
      ended = true;
      break;
    }
    // An unknown key or a bad number fails the whole header. A repeated numeric key overwrites the
    // earlier value, while repeated TUPLTYPE lines are joined with a space. The limit of 4 on
    // DEPTH keeps it a valid index into kLayouts.
    bool ok = true;
    if (key == "WIDTH")
      ok = haveW = ParseNumber(value, 0x7FFFFFFF, &width);
    else if (key == "HEIGHT")
      ok = haveH = ParseNumber(value, 0x7FFFFFFF, &height);
    else if (key == "DEPTH")
      ok = haveD = ParseNumber(value, 4, &depth);
    else if (key == "MAXVAL")
      ok = haveM = ParseNumber(value, 65535, &maxval);
    else if (key == "TUPLTYPE")
      tuple += (tuple.empty() ? "" : " ") + value;
    else
      ok = false;
    if (!ok) {
      *error = "bad PAM header line \"" + line.substr(0, 40) + "\"";
      return HeaderResult::kError;
    }
  }
  if (!ended || !haveW || !haveH || !haveD || !haveM) {
    *error = "incomplete PAM header";
    return HeaderResult::kError;
  }
  // Later code divides by maxval and by the row size, so neither may be zero.
  if (!width || !height || !depth || !maxval) {
    *error = "PAM header with a zero width, height, depth or maxval";
    return HeaderResult::kError;
  }
  h->width = width;
  h->height = height;
  h->depth = depth;
  h->maxval = maxval;
  // A page with depth 1 and maxval 1 under another tuple type becomes 8-bit gray, with its samples
  // scaled to 0 and 255.
  h->mono = depth == 1 && maxval == 1 && tuple == "BLACKANDWHITE";
  h->dataOffset = hr.pos;
  return HeaderResult::kOk;
}

// The page of a parsed header, sized and zeroed, once its samples are known
// to be there (dataBytes of them follow the header).
bool StartPage(const PamHeader& h, uint64_t dataBytes, uint64_t maxPixels, Raster* out,
               std::string* error, bool* tooLarge) {
  // Both factors are below 2^31, so the product fits in 64 bits. This is the one failure that sets
  // tooLarge, which lets a caller tell it from a damaged file.
  if (uint64_t(h.width) * h.height > maxPixels) {
    if (tooLarge) *tooLarge = true;
    *error = "page of " + std::to_string(uint64_t(h.width) * h.height) + " pixels";
    return false;
  }
  uint64_t need = 0;
  // Checked before Create, so a short file that claims a huge page allocates nothing. Row size
  // times height can reach nearly 2^65, hence the overflow test.
  if (__builtin_mul_overflow(h.RowBytes(), uint64_t(h.height), &need) || need > dataBytes) {
    *error = "PAM pixel data cut short";
    return false;
  }
  // Indexed by depth, 1 to 4; entry 0 only fills the place of the depth that ParseHeader refuses.
  static const uint32_t kLayouts[] = {0, LAYOUT_GRAY8, LAYOUT_GRAYALPHA16, LAYOUT_BGR24,
                                      LAYOUT_BGRA32};
  if (!out->Create(h.mono ? LAYOUT_MONO1 : kLayouts[h.depth], h.width, h.height)) {
    *error = "PAM size does not fit";
    return false;
  }
  // In PAM a sample of 1 is white, so index 1 gets white, matching the bits ConvertRows sets.
  if (h.mono) {
    out->palette[0] = {0, 0, 0, 0};
    out->palette[1] = {255, 255, 255, 0};
    out->colors = 2;
  }
  return true;
}

// Rows y0 .. y0 + n - 1 of the page from their samples at p, scaled to 8 bits.
void ConvertRows(const PamHeader& h, const uint8_t* p, uint32_t y0, uint32_t n, Raster* out) {
  // p must hold n full rows. Rows of a 1-bit page must still be zero, because set bits are only
  // ORed in.
  const uint32_t width = h.width, depth = h.depth, maxval = h.maxval;
  const uint32_t sampleBytes = h.SampleBytes();
  const size_t rowBytes = size_t(h.RowBytes());
  for (uint32_t y = y0; y < y0 + n; ++y, p += rowBytes) {
    uint8_t* row = out->Row(y);
    if (sampleBytes == 1 && maxval == 255 && !h.mono) {
      // Samples as they are: RGB to BGR.
      if (depth <= 2)
        std::memcpy(row, p, rowBytes);
      else if (depth == 3)
        SwapRedBlue24(p, row, width);
      else
        SwapRedBlue32(p, row, width);
      continue;
    }
    const uint8_t* q = p;
    // Takes the next sample and moves q on, so calls must follow file order. Values above maxval
    // are clamped, then scaled with rounding: 512 of 1023 gives (130560 + 511) / 1023 = 128. The
    // largest product, 65535 * 255, fits in 32 bits.
    auto sample = [&]() -> uint32_t {
      uint32_t v = sampleBytes == 2 ? byteorder::Be16(q) : q[0];
      q += sampleBytes;
      if (v > maxval) v = maxval;
      return (v * 255 + maxval / 2) / maxval;
    };
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t s[4] = {0, 0, 0, 0};
      for (uint32_t k = 0; k < depth; ++k) s[k] = sample();
      switch (depth) {
        case 1:
          if (h.mono) {
            // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
            if (s[0]) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
          } else {
            row[x] = uint8_t(s[0]);
          }
          break;
        case 2:
          row[x * 2] = uint8_t(s[0]);
          row[x * 2 + 1] = uint8_t(s[1]);
          break;
        // Depth 3 or 4: the file has red first, the raster blue first, with alpha last in both.
        default:
          row[x * depth] = uint8_t(s[2]);
          row[x * depth + 1] = uint8_t(s[1]);
          row[x * depth + 2] = uint8_t(s[0]);
          if (depth == 4) row[x * 4 + 3] = uint8_t(s[3]);
          break;
      }
    }
  }
}

}  // namespace

bool ReadPam(const uint8_t* data, size_t size, uint64_t maxPixels, Raster* out, std::string* error,
             bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  if (!LooksLikePam(data, size)) {
    *error = "not a PAM file";
    return false;
  }
  PamHeader h;
  if (ParseHeader(data, size, true, &h, error) != HeaderResult::kOk) return false;
  // The subtraction cannot wrap, as the header ends within the data. Bytes after the last row are
  // ignored.
  if (!StartPage(h, size - h.dataOffset, maxPixels, out, error, tooLarge)) return false;
  ConvertRows(h, data + h.dataOffset, 0, h.height, out);
  return true;
}

bool ReadPamStream(DSIO* in, uint64_t size, uint64_t maxPixels, Raster* out, std::string* error,
                   bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  // The header from a prefix of the file, longer until it holds the header.
  std::vector<uint8_t> head;
  PamHeader h;
  // Each pass reads and parses again from offset 0 with twice the prefix: 4096, 8192 and so on. It
  // ends because once n equals size the data counts as complete, and ParseHeader no longer answers
  // kNeedMore.
  for (size_t want = 4096;; want *= 2) {
    size_t n = size_t(std::min<uint64_t>(want, size));
    head.resize(n);
    if (n && (IoFailed(in->Seek(SEEK_FROM_START, 0)) || IoFailed(in->Read(head.data(), n)))) {
      *error = "cannot read the input";
      return false;
    }
    if (!LooksLikePam(head.data(), head.size())) {
      *error = "not a PAM file";
      return false;
    }
    HeaderResult r = ParseHeader(head.data(), n, n == size, &h, error);
    if (r == HeaderResult::kError) return false;
    if (r == HeaderResult::kOk) break;
  }
  // The swap releases the memory, which clear() would keep, before the page is allocated.
  std::vector<uint8_t>().swap(head);
  if (!StartPage(h, size - h.dataOffset, maxPixels, out, error, tooLarge)) return false;
  // The samples a block of rows at a time (about 1 MiB, at least a row).
  const size_t rowBytes = size_t(h.RowBytes());
  // Rows of 3000 bytes give 1048576 / 3000 = 349 per block. A row longer than 1 MiB gives 0, which
  // the clamp raises to 1.
  const uint32_t perBlock = uint32_t(std::clamp<size_t>((size_t(1) << 20) / rowBytes, 1, h.height));
  std::vector<uint8_t> block(size_t(perBlock) * rowBytes);
  // From here on a failure also empties the raster, so the caller is not left with a half-filled
  // page.
  if (IoFailed(in->Seek(SEEK_FROM_START, int64_t(h.dataOffset)))) {
    *out = Raster();
    *error = "cannot read the input";
    return false;
  }
  for (uint32_t y = 0; y < h.height;) {
    uint32_t n = std::min(perBlock, h.height - y);
    if (IoFailed(in->Read(block.data(), size_t(n) * rowBytes))) {
      *out = Raster();
      *error = "cannot read the input";
      return false;
    }
    ConvertRows(h, block.data(), y, n, out);
    y += n;
  }
  return true;
}

bool ReadPamOnce(const uint8_t* prefix, size_t prefixSize, bool ended, const PamMore& more,
                 uint64_t maxBytes, uint64_t maxPixels, Raster* out, std::string* error,
                 bool* tooLarge, PamOnceFailure* failure) {
  // Format errors leave failure at kNone and set error; a read error or a header that runs too
  // long is told through failure alone, without a message.
  if (tooLarge) *tooLarge = false;
  *failure = PamOnceFailure::kNone;
  std::vector<uint8_t> head(prefix, prefix + prefixSize);
  // Reads up to n more bytes at the end of buf; false on a read error.
  auto readInto = [&](std::vector<uint8_t>* buf, size_t n) {
    size_t at = buf->size();
    buf->resize(at + n);
    size_t got = 0;
    // The callback returns a byte count, 0 at the end of the data, or a negative value on error.
    // It may deliver less than asked, so it is called until n bytes are there or the data ends.
    while (got < n && !ended) {
      int64_t r = more(buf->data() + at + got, n - got);
      if (r < 0) return false;
      if (r == 0) ended = true;
      got += size_t(r);
    }
    // Cuts off the part that was not filled, so the size of the buffer tells the caller how much
    // arrived.
    buf->resize(at + got);
    return true;
  };
  // The header, from more and more of the data until it ends in it.
  PamHeader h;
  for (;;) {
    // Fewer than three bytes cannot be judged yet, unless no more will come.
    if (head.size() >= 3 || ended) {
      if (!LooksLikePam(head.data(), head.size())) {
        *error = "not a PAM file";
        return false;
      }
      HeaderResult r = ParseHeader(head.data(), head.size(), ended, &h, error);
      if (r == HeaderResult::kError) return false;
      if (r == HeaderResult::kOk) break;
    }
    // Guards the subtraction below from wrapping and makes grow at least 1, so every pass makes
    // progress.
    if (head.size() >= maxBytes) {
      *failure = PamOnceFailure::kTooLong;
      return false;
    }
    // Roughly doubles the data: a prefix of 100 bytes grows by 4096, then by 4196, but not past
    // maxBytes.
    size_t grow =
        size_t(std::min<uint64_t>(std::max<size_t>(head.size(), 4096), maxBytes - head.size()));
    if (!readInto(&head, grow)) {
      *failure = PamOnceFailure::kReadError;
      return false;
    }
  }
  // The length of the data is unknown here, so only the overflow test in StartPage can fail;
  // missing samples show up when a block comes out short.
  if (!StartPage(h, UINT64_MAX, maxPixels, out, error, tooLarge)) return false;
  // The samples a block of rows at a time: what came with the header first.
  const size_t rowBytes = size_t(h.RowBytes());
  const uint32_t perBlock = uint32_t(std::clamp<size_t>((size_t(1) << 20) / rowBytes, 1, h.height));
  std::vector<uint8_t> block;
  block.reserve(size_t(perBlock) * rowBytes);
  size_t left = head.size() - h.dataOffset;  // samples in head not yet used
  for (uint32_t y = 0; y < h.height;) {
    uint32_t n = std::min(perBlock, h.height - y);
    size_t want = size_t(n) * rowBytes;
    block.clear();
    size_t take = std::min(left, want);
    // The unused samples are the last left bytes of head. With 4036 of them and a block of 1047000
    // bytes, the first pass copies 4036 and reads the other 1042964.
    block.insert(block.end(), head.end() - ptrdiff_t(left), head.end() - ptrdiff_t(left - take));
    left -= take;
    if (left == 0) std::vector<uint8_t>().swap(head);
    if (block.size() < want && !readInto(&block, want - block.size())) {
      *out = Raster();
      *failure = PamOnceFailure::kReadError;
      return false;
    }
    if (block.size() < want) {
      *out = Raster();
      *error = "PAM pixel data cut short";
      return false;
    }
    ConvertRows(h, block.data(), y, n, out);
    y += n;
  }
  return true;
}

namespace {

// How a page is written as PAM: its header, and the bytes of each row.
struct PamShape {
  // The defaults serve 24-bit pages, indexed pages and 1-bit pages with a coloured palette.
  uint32_t depth = 3;
  const char* tuple = "RGB";
  bool blankPalette = false;  // 1-bit page whose two colours are the same

  explicit PamShape(const Raster& r) {
    const PaletteEntry* pal = r.palette;
    bool grayPalette = r.layout == LAYOUT_MONO1 && pal[0].red == pal[0].green &&
                       pal[0].green == pal[0].blue && pal[1].red == pal[1].green &&
                       pal[1].green == pal[1].blue;
    // Such a palette would turn the page into a single colour, so Row ignores it and writes bit 0
    // as black and bit 1 as white.
    blankPalette = r.layout == LAYOUT_MONO1 && std::memcmp(&pal[0], &pal[1], 4) == 0;
    switch (r.layout) {
      case LAYOUT_GRAY8:
        depth = 1, tuple = "GRAYSCALE";
        break;
      case LAYOUT_GRAYALPHA16:
        depth = 2, tuple = "GRAYSCALE_ALPHA";
        break;
      case LAYOUT_BGRA32:
        depth = 4, tuple = "RGB_ALPHA";
        break;
      case LAYOUT_MONO1:
        if (grayPalette || blankPalette) depth = 1, tuple = "GRAYSCALE";
        break;
      default:
        break;
    }
  }
  // MAXVAL is 255 for every layout, which is why RowBytes needs no sample size. A 1-bit page is
  // therefore read back as 8-bit gray.
  std::string Header(const Raster& r) const {
    return "P7\nWIDTH " + std::to_string(r.width) + "\nHEIGHT " + std::to_string(r.height) +
           "\nDEPTH " + std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " + tuple + "\nENDHDR\n";
  }
  size_t RowBytes(const Raster& r) const { return size_t(r.width) * depth; }
  // Row y of r as PAM samples into o (RowBytes bytes).
  void Row(const Raster& r, uint32_t y, uint8_t* o) const {
    const uint8_t* row = r.Row(y);
    const PaletteEntry* pal = r.palette;
    const uint32_t w = r.width;
    switch (r.layout) {
      case LAYOUT_MONO1:
        if (depth == 1) {
          uint8_t level[2] = {blankPalette ? uint8_t(0) : pal[0].red,
                              blankPalette ? uint8_t(255) : pal[1].red};
          // Expands each bit to a byte, highest bit first: x = 10 takes bit 5 of byte 1.
          for (uint32_t x = 0; x < w; ++x) *o++ = level[(row[x >> 3] >> (7 - (x & 7))) & 1];
        } else {
          for (uint32_t x = 0; x < w; ++x) {
            const PaletteEntry& e = pal[(row[x >> 3] >> (7 - (x & 7))) & 1];
            *o++ = e.red, *o++ = e.green, *o++ = e.blue;
          }
        }
        break;
      case LAYOUT_INDEXED8:
        for (uint32_t x = 0; x < w; ++x) {
          const PaletteEntry& e = pal[row[x]];
          *o++ = e.red, *o++ = e.green, *o++ = e.blue;
        }
        break;
      case LAYOUT_GRAY8:
        std::memcpy(o, row, w);
        break;
      case LAYOUT_GRAYALPHA16:
        std::memcpy(o, row, size_t(w) * 2);
        break;
      case LAYOUT_BGR24:
        SwapRedBlue24(row, o, w);
        break;
      case LAYOUT_BGRA32:
        SwapRedBlue32(row, o, w);
        break;
    }
  }
};

}  // namespace

// Builds the same bytes as WritePam, but holds the whole file in memory.
std::vector<uint8_t> EncodePam(const Raster& r) {
  PamShape shape(r);
  std::string head = shape.Header(r);
  std::vector<uint8_t> out(head.begin(), head.end());
  size_t base = out.size();
  const size_t rowBytes = shape.RowBytes(r);
  out.resize(base + rowBytes * r.height);
  for (uint32_t y = 0; y < r.height; ++y) shape.Row(r, y, out.data() + base + size_t(y) * rowBytes);
  return out;
}

// Returns 0, or the status of the first seek or write that fails; what was written before then
// stays in the stream.
uint32_t WritePam(const Raster& r, DSIO* out) {
  PamShape shape(r);
  std::string head = shape.Header(r);
  const size_t rowBytes = shape.RowBytes(r);
  // Rows go out in blocks of about 256 KiB (at least one row).
  const size_t perBlock = std::max<size_t>(1, (size_t(256) << 10) / std::max<size_t>(rowBytes, 1));
  std::vector<uint8_t> block(head.begin(), head.end());
  // Room for the header and one full block. The header shares the first write with the first rows,
  // and later blocks reuse the memory.
  block.reserve(head.size() + perBlock * rowBytes);
  int64_t w = out->Seek(SEEK_FROM_START, 0);
  if (IoFailed(w)) return IoStatus(w);
  for (uint32_t y = 0; y < r.height;) {
    size_t at = block.size();
    uint32_t n = uint32_t(std::min<size_t>(perBlock, r.height - y));
    block.resize(at + size_t(n) * rowBytes);
    // y advances here together with k, so the outer loop has no step of its own.
    for (uint32_t k = 0; k < n; ++k, ++y) shape.Row(r, y, block.data() + at + size_t(k) * rowBytes);
    w = out->Write(block.data(), block.size());
    if (IoFailed(w)) return IoStatus(w);
    block.clear();
  }
  // Reached with data only when the page has no rows and the loop has not sent the header.
  if (!block.empty()) {
    w = out->Write(block.data(), block.size());
    if (IoFailed(w)) return IoStatus(w);
  }
  return 0;
}

}  // namespace rskit
