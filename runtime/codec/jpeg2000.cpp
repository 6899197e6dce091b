// JPEG2000 over OpenJPEG. The headers are read here (the JP2 box walk and the
// codestream's SIZ marker), so that page descriptions need only the first
// bytes of a file and OpenJPEG allocates nothing before the host has agreed
// to the page's size. Decoding and encoding run OpenJPEG over memory streams:
// the compressed input is gathered through ReadSource first, and the encoded
// file is written through WriteSink in one pass once it is complete. Images
// above 2^26 samples are decoded in bands of full rows (a few megasamples,
// ending at tile edges), each written out before the next is decoded, so that
// the decoder's working set stays bounded whatever the size of the image;
// smaller ones in one pass, which is faster.
#include "codec_library/jpeg2000.h"

#include <openjpeg.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include "codec_libraries.h"
#include "host_runtime/hostlib40.h"
#include "platform/bgr_pack.h"
#include "platform/byteorder.h"
#include "platform/checked.h"
#include "platform/cpu_features.h"
#include "platform/mk_block.h"

namespace {

constexpr uint32_t kReadChunk = 1024;
// Compressed input beyond this is refused rather than gathered.
constexpr uint64_t kMaxInputBytes = uint64_t(1) << 31;
constexpr uint32_t kBoxJp2Signature = 0x6A502020;  // "jP  "
constexpr uint32_t kBoxJp2Header = 0x6A703268;     // "jp2h"
constexpr uint32_t kBoxImageHeader = 0x69686472;   // "ihdr"
constexpr uint32_t kBoxColour = 0x636F6C72;        // "colr"
constexpr uint32_t kBoxPalette = 0x70636C72;       // "pclr"
constexpr uint32_t kBoxCodestream = 0x6A703263;    // "jp2c"

// The contents of the signature box after its type, and the first two
// markers of a codestream: start of codestream, then the image and tile size.
constexpr uint32_t kJp2SignatureContents = 0x0D0A870A;
constexpr uint32_t kMarkerSoc = 0xFF4F;
constexpr uint32_t kMarkerSiz = 0xFF51;
// The SIZ segment: its length counts 38 bytes and three per component
// (precision, horizontal and vertical separation); precisions go up to 38
// bits, stored minus one in the low seven bits.
constexpr uint32_t kSizFixedBytes = 38;
constexpr uint32_t kSizComponentBytes = 3;
constexpr uint32_t kMaxPrecisionMinusOne = 37;
constexpr uint32_t kPrecisionMask = 0x7F;
constexpr uint32_t kMaxComponents = 16384;
// Where the component records start, after Rsiz, the eight sizes and Csiz.
constexpr uint32_t kSizComponentsAt = 36;

using byteorder::Be16;
using byteorder::Be32;
using byteorder::Be64;

// A growable block of compressed bytes (MKallocI memory).
struct Bytes {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;
  uint64_t pos = 0;  // for the OpenJPEG streams
  ~Bytes() { MKfree(data); }
  bool Reserve(uint64_t n) {
    if (n <= capacity) return true;
    uint64_t c = capacity ? capacity : 4096;
    while (c < n) c *= 2;
    void* p = MKreallocI(data, c, MK_ZERO_FILL);
    if (!p) return false;
    data = static_cast<uint8_t*>(p);
    capacity = c;
    return true;
  }
};

int32_t FormatOf(const uint8_t* p, uint64_t n) {
  if (n >= 12 && Be32(p) == 12 && Be32(p + 4) == kBoxJp2Signature &&
      Be32(p + 8) == kJp2SignatureContents)
    return JP2_FORMAT_JP2;
  if (n >= 4 && Be16(p) == kMarkerSoc && Be16(p + 2) == kMarkerSiz) return JP2_FORMAT_CODESTREAM;
  return JP2_FORMAT_UNKNOWN;
}

struct Header {
  int32_t format = JP2_FORMAT_UNKNOWN;
  uint32_t width = 0, height = 0;
  uint32_t x0 = 0, y0 = 0;          // image origin on the reference grid
  uint32_t tileW = 0, tileH = 0;    // tile size
  uint32_t tileX0 = 0, tileY0 = 0;  // origin of the tile grid
  uint32_t codestreamComponents = 0;
  uint32_t components = 0;  // delivered: palette columns when there is a palette
  uint32_t precision = 0;   // of the first delivered component
  uint32_t colourSpace = 0;
};

constexpr uint32_t kParsed = 0;
constexpr uint32_t kNeedMore = 1;  // the headers go on beyond the bytes read so far

// The SIZ marker segment of the codestream at p[0..n).
uint32_t ParseSiz(const uint8_t* p, uint64_t n, Header* h, bool final) {
  if (n < 4) return final ? FMT_E_BADHEADER : kNeedMore;
  if (Be16(p) != kMarkerSoc || Be16(p + 2) != kMarkerSiz) return FMT_E_BADHEADER;
  if (n < 6) return final ? FMT_E_BADHEADER : kNeedMore;
  uint32_t length = Be16(p + 4);
  if (length < kSizFixedBytes + kSizComponentBytes) return FMT_E_BADHEADER;
  if (n < 4 + uint64_t(length)) return final ? FMT_E_BADHEADER : kNeedMore;
  const uint8_t* s = p + 6;  // Rsiz
  uint32_t xsiz = Be32(s + 2), ysiz = Be32(s + 6), xo = Be32(s + 10), yo = Be32(s + 14);
  uint32_t count = Be16(s + 34);
  if (xsiz <= xo || ysiz <= yo || count == 0 || count > kMaxComponents ||
      length != kSizFixedBytes + kSizComponentBytes * count)
    return FMT_E_BADHEADER;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* c = s + kSizComponentsAt + kSizComponentBytes * i;
    if ((c[0] & kPrecisionMask) > kMaxPrecisionMinusOne || c[1] == 0 || c[2] == 0)
      return FMT_E_BADHEADER;
  }
  h->width = xsiz - xo;
  h->height = ysiz - yo;
  h->x0 = xo;
  h->y0 = yo;
  h->tileW = Be32(s + 18);
  h->tileH = Be32(s + 22);
  h->tileX0 = Be32(s + 26);
  h->tileY0 = Be32(s + 30);
  h->codestreamComponents = count;
  if (h->components == 0) {
    h->components = count;
    h->precision = (s[kSizComponentsAt] & kPrecisionMask) + 1u;
  }
  return kParsed;
}

// The boxes of a JP2 header box's contents p[0..n).
uint32_t ParseJp2Header(const uint8_t* p, uint64_t n, Header* h) {
  uint64_t pos = 0;
  while (pos + 8 <= n) {
    uint64_t length = Be32(p + pos);
    uint32_t type = Be32(p + pos + 4);
    uint64_t head = 8;
    if (length == 1) {
      if (pos + 16 > n) return FMT_E_BADHEADER;
      length = Be64(p + pos + 8);
      head = 16;
    } else if (length == 0) {
      length = n - pos;
    }
    if (length < head || length > n - pos) return FMT_E_BADHEADER;
    const uint8_t* c = p + pos + head;
    uint64_t cn = length - head;
    if (type == kBoxColour && cn >= 7 && c[0] == 1 && h->colourSpace == 0) {
      h->colourSpace = Be32(c + 3);
    } else if (type == kBoxPalette) {
      if (cn < 3) return FMT_E_BADHEADER;
      uint32_t columns = c[2];
      if (columns == 0 || cn < 3 + uint64_t(columns)) return FMT_E_BADHEADER;
      h->components = columns;
      h->precision = (c[3] & kPrecisionMask) + 1u;
    } else if (type == kBoxImageHeader && cn < 14) {
      return FMT_E_BADHEADER;
    }
    pos += length;
  }
  return kParsed;
}

// Reads the headers of the file p[0..n). final: n is the whole file.
uint32_t ParseHeaders(const uint8_t* p, uint64_t n, Header* h, bool final) {
  *h = Header{};
  if (n < 12 && !final) return kNeedMore;
  h->format = FormatOf(p, n);
  if (h->format == JP2_FORMAT_CODESTREAM) return ParseSiz(p, n, h, final);
  if (h->format != JP2_FORMAT_JP2) return FMT_E_BADFORMAT;
  uint64_t pos = 12;
  bool sawHeader = false;
  for (;;) {
    if (pos + 8 > n) return final ? FMT_E_BADHEADER : kNeedMore;
    uint64_t length = Be32(p + pos);
    uint32_t type = Be32(p + pos + 4);
    uint64_t head = 8;
    if (length == 1) {
      if (pos + 16 > n) return final ? FMT_E_BADHEADER : kNeedMore;
      length = Be64(p + pos + 8);
      head = 16;
    } else if (length == 0) {
      // The last box: it runs to the end of the file.
      if (type != kBoxCodestream && !final) return kNeedMore;
      length = n - pos;
    }
    if (length < head) return FMT_E_BADHEADER;
    if (type == kBoxCodestream) {
      if (!sawHeader) return FMT_E_BADHEADER;
      uint64_t avail = n - pos - head;
      if (length - head < avail) avail = length - head;
      uint32_t r = ParseSiz(p + pos + head, avail, h, final || avail == length - head);
      return r;
    }
    if (length > n - pos) return final ? FMT_E_BADHEADER : kNeedMore;
    if (type == kBoxJp2Header) {
      uint32_t r = ParseJp2Header(p + pos + head, length - head, h);
      if (r != kParsed) return r;
      sawHeader = true;
    }
    pos += length;
  }
}

// The page's size is the host's to accept; only sizes a page description
// cannot carry are refused here.
uint32_t CheckSize(const Header& h) {
  if (h.width > JP2_MAX_SIDE || h.height > JP2_MAX_SIDE) return FMT_E_TOOLARGE;
  return 0;
}

// Samples decoded at once: a band of full rows holds about this many (its
// decoding takes some eight bytes a sample inside OpenJPEG).
constexpr uint64_t kBandSamples = uint64_t(1) << 22;

// Images of up to this many samples are decoded in one pass: bands cost
// time (the code-blocks on band edges and the coarse resolutions are decoded
// once per band), and a photo of some twenty megapixels decodes whole within
// a few hundred megabytes of the decoder's memory.
constexpr uint64_t kWholeSamples = uint64_t(1) << 26;

// Height of the bands the image is decoded in: the whole image when it is
// small enough, else a power of two of at least 64 rows (the tallest
// code-block), so that few code-blocks straddle bands.
uint32_t BandHeight(const Header& h) {
  uint64_t comps = h.components > h.codestreamComponents ? h.components : h.codestreamComponents;
  uint64_t perRow = uint64_t(h.width) * comps;
  if (perRow * h.height <= kWholeSamples) return 0;
  uint64_t band = 64;
  while (band < (uint64_t(1) << 30) && band * 2 * perRow <= kBandSamples) band *= 2;
  return uint32_t(band);
}

// --- OpenJPEG streams over Bytes -------------------------------------------

OPJ_SIZE_T MemRead(void* buffer, OPJ_SIZE_T n, void* user) {
  Bytes* b = static_cast<Bytes*>(user);
  if (b->pos >= b->size) return OPJ_SIZE_T(-1);
  uint64_t left = b->size - b->pos;
  if (n > left) n = OPJ_SIZE_T(left);
  std::memcpy(buffer, b->data + b->pos, n);
  b->pos += n;
  return n;
}

OPJ_SIZE_T MemWrite(void* buffer, OPJ_SIZE_T n, void* user) {
  Bytes* b = static_cast<Bytes*>(user);
  if (b->pos + n > kMaxInputBytes || !b->Reserve(b->pos + n)) return OPJ_SIZE_T(-1);
  if (b->pos > b->size) std::memset(b->data + b->size, 0, b->pos - b->size);
  std::memcpy(b->data + b->pos, buffer, n);
  b->pos += n;
  if (b->pos > b->size) b->size = b->pos;
  return n;
}

OPJ_OFF_T MemSkip(OPJ_OFF_T n, void* user) {
  Bytes* b = static_cast<Bytes*>(user);
  if (n < 0 && uint64_t(-n) > b->pos) return -1;
  if (n > 0 && uint64_t(n) > kMaxInputBytes) return -1;
  b->pos += uint64_t(n);
  return n;
}

OPJ_BOOL MemSeek(OPJ_OFF_T to, void* user) {
  Bytes* b = static_cast<Bytes*>(user);
  if (to < 0 || uint64_t(to) > kMaxInputBytes) return OPJ_FALSE;
  b->pos = uint64_t(to);
  return OPJ_TRUE;
}

opj_stream_t* MemStream(Bytes* b, bool input) {
  opj_stream_t* s = opj_stream_create(1 << 16, input ? OPJ_TRUE : OPJ_FALSE);
  if (!s) return nullptr;
  opj_stream_set_user_data(s, b, nullptr);
  if (input) {
    opj_stream_set_user_data_length(s, b->size);
    opj_stream_set_read_function(s, MemRead);
  } else {
    opj_stream_set_write_function(s, MemWrite);
  }
  opj_stream_set_skip_function(s, MemSkip);
  opj_stream_set_seek_function(s, MemSeek);
  return s;
}

// No message handlers at all, rather than ones that drop the text: OpenJPEG
// then skips formatting its messages, which costs more than the rest of the
// header reading of a small file.
void Silence(opj_codec_t* codec) {
  opj_set_info_handler(codec, nullptr, nullptr);
  opj_set_warning_handler(codec, nullptr, nullptr);
  opj_set_error_handler(codec, nullptr, nullptr);
}

// --- Raster conversion -----------------------------------------------------

// The samples of one component along the page's rows, scaled to 8 bits.
// Each pixel (x, y) of the page takes the component's sample at
// ((x0 + x) / dx, (y0 + y) / dy), clamped to the component's extent: the
// column of every pixel is worked out once (Prepare), the row once a row,
// so that no sample costs a division.
struct ComponentReader {
  const opj_image_comp_t* comp = nullptr;
  uint32_t x0 = 0, y0 = 0;  // image origin
  int32_t offset = 0;       // added to signed samples
  int32_t maxValue = 0;
  uint32_t shift = 0;  // precision above 8
  bool scaleUp = false;
  uint32_t firstColumn = 0;     // the column of pixel 0, when the columns run on by one
  uint32_t* columns = nullptr;  // the column of each pixel otherwise (MKallocI)
  uint8_t small[256] = {};      // precisions below 8: each value's byte

  ComponentReader() = default;
  ComponentReader(const ComponentReader&) = delete;
  ComponentReader& operator=(const ComponentReader&) = delete;
  ~ComponentReader() { MKfree(columns); }

  // originX, originY: the page's origin on the reference grid (the image
  // may hold a band of the page only).
  void Init(const opj_image_t* image, uint32_t index, uint32_t originX, uint32_t originY) {
    comp = index < image->numcomps ? &image->comps[index] : nullptr;
    if (comp && (!comp->data || comp->w == 0 || comp->h == 0 || comp->dx == 0 || comp->dy == 0))
      comp = nullptr;
    x0 = originX;
    y0 = originY;
    if (!comp) return;
    uint32_t prec = comp->prec < 1 ? 1 : comp->prec > 31 ? 31 : comp->prec;
    offset = comp->sgnd ? int32_t(1u << (prec - 1)) : 0;
    maxValue = int32_t((uint64_t(1) << prec) - 1);
    shift = prec > 8 ? prec - 8 : 0;
    scaleUp = prec < 8;
    if (scaleUp)
      for (int32_t v = 0; v <= maxValue; ++v)
        small[v] = uint8_t((v * 255 + maxValue / 2) / maxValue);
  }
  uint32_t Column(uint32_t x) const {
    uint64_t cx = (uint64_t(x0) + x) / comp->dx;
    cx = cx > comp->x0 ? cx - comp->x0 : 0;
    return uint32_t(cx >= comp->w ? comp->w - 1 : cx);
  }
  // Works out the columns of a page width pixels wide; false when there is
  // no memory for them.
  bool Prepare(uint32_t width) {
    if (!comp || width == 0) return true;
    firstColumn = Column(0);
    if (comp->dx == 1 && uint64_t(x0) >= comp->x0 && uint64_t(firstColumn) + width <= comp->w)
      return true;
    columns = static_cast<uint32_t*>(MKallocI(uint64_t(width) * sizeof(uint32_t), MK_ZERO_FILL));
    if (!columns) return false;
    for (uint32_t x = 0; x < width; ++x) columns[x] = Column(x);
    return true;
  }
  // The component's row for page row y.
  const int32_t* Row(uint32_t y) const {
    uint64_t cy = (uint64_t(y0) + y) / comp->dy;
    cy = cy > comp->y0 ? cy - comp->y0 : 0;
    if (cy >= comp->h) cy = comp->h - 1;
    return comp->data + cy * uint64_t(comp->w);
  }
  // A sample moved to unsigned and clamped to the precision.
  int32_t Clamped(int32_t sample) const {
    int64_t v = int64_t(sample) + offset;
    if (v < 0) v = 0;
    if (v > maxValue) v = maxValue;
    return int32_t(v);
  }
  uint8_t Byte(int32_t sample) const {
    int32_t v = Clamped(sample);
    return scaleUp ? small[v] : uint8_t(v >> shift);
  }
  // Row y of the page as bytes, one every step bytes of out.
  void RowBytes(uint32_t y, uint32_t width, uint8_t* out, uint32_t step) const {
    if (!comp) {
      for (uint32_t x = 0; x < width; ++x) out[uint64_t(x) * step] = 0;
      return;
    }
    const int32_t* row = Row(y);
    if (columns) {
      for (uint32_t x = 0; x < width; ++x) out[uint64_t(x) * step] = Byte(row[columns[x]]);
      return;
    }
    row += firstColumn;
    if (!scaleUp && shift == 0 && offset == 0) {
      // Unsigned 8-bit samples, the common case.
      for (uint32_t x = 0; x < width; ++x) {
        int32_t v = row[x];
        out[uint64_t(x) * step] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
      }
      return;
    }
    for (uint32_t x = 0; x < width; ++x) out[uint64_t(x) * step] = Byte(row[x]);
  }
  // Unsigned 8-bit samples whose columns run on by one: the common case,
  // which needs no scaling.
  bool Plain8() const { return comp && !columns && !scaleUp && shift == 0 && offset == 0; }
  // Whether the sample of pixel (x, y) is above zero, x along row.
  bool NonZero(const int32_t* row, uint32_t x) const {
    return comp && Clamped(row[columns ? columns[x] : firstColumn + x]) > 0;
  }
};

uint8_t Clamp8(double v) { return v <= 0 ? 0 : v >= 255 ? 255 : uint8_t(v + 0.5); }

// The texts of the codec library's own statuses, registered with the host
// runtime while the library is loaded, so that a host can show every status
// a page read through the library may end with.
const DS_ECodeDescription kCodecStatusTexts[] = {
    {CODEC_S_COMPLETE & 0xFFFFu, "The image was decoded completely"},
    {CODEC_E_BADHEADER & 0xFFFFu,
     "The image has a number of components that cannot be shown (only grey and colour images "
     "are read)"},
    {CODEC_E_OUTOFMEMORY & 0xFFFFu, "Not enough memory to hold the decoded image"},
};

struct CodecFacilityRegistration {
  CodecFacilityRegistration() {
    RegisterFacilityErrorInfo(CODEC_FACILITY, kCodecStatusTexts,
                              sizeof(kCodecStatusTexts) / sizeof(kCodecStatusTexts[0]),
                              "Codec library");
  }
  ~CodecFacilityRegistration() { UnRegisterFacilityErrorInfo(CODEC_FACILITY); }
};
const CodecFacilityRegistration kCodecFacility;

}  // namespace

JPEG2000::JPEG2000() = default;
JPEG2000::~JPEG2000() = default;

uint32_t JPEG2000::ReadSource(uint8_t*, int32_t) { return 0; }
int32_t JPEG2000::SeekSource(int32_t, uint32_t) { return -1; }
int64_t JPEG2000::WriteSink(const uint8_t*, int32_t n) { return IoResult(0, uint32_t(n)); }
uint8_t* JPEG2000::SinkRow(int32_t) { return nullptr; }
int32_t JPEG2000::SeekSink(int32_t, uint32_t) { return 1; }

namespace {

// Appends up to want bytes of input to b; false when the input has ended.
bool ReadMore(JPEG2000* codec, Bytes* b, uint32_t want, bool* failed) {
  if (!b->Reserve(b->size + want)) {
    *failed = true;
    return false;
  }
  uint32_t got = codec->ReadSource(b->data + b->size, int32_t(want));
  if (got > want) got = want;
  b->size += got;
  return got == want;
}

}  // namespace

int32_t JPEG2000::GetFormat() {
  if (SeekSource(0, SEEK_FROM_START) != 0) return JP2_FORMAT_UNKNOWN;
  uint8_t head[12];
  uint32_t have = 0;
  while (have < sizeof(head)) {
    uint32_t got = ReadSource(head + have, int32_t(sizeof(head) - have));
    if (got == 0 || got > sizeof(head) - have) break;
    have += got;
  }
  return FormatOf(head, have);
}

uint32_t JPEG2000::GetPageInfo(uint16_t* components, uint32_t* height, uint32_t* width,
                               uint8_t* precisionMinusOne, uint32_t* colourSpace, int32_t* format) {
  if (SeekSource(0, SEEK_FROM_START) != 0) return FMT_E_BADFORMAT;
  Bytes b;
  Header h;
  bool failed = false, ended = false;
  uint32_t r;
  for (;;) {
    if (!ended) ended = !ReadMore(this, &b, kReadChunk, &failed);
    if (failed) return FMT_E_OUTOFMEMORY;
    r = ParseHeaders(b.data, b.size, &h, ended);
    if (r != kNeedMore) break;
    if (b.size > kMaxInputBytes) return FMT_E_TOOLARGE;
  }
  if (r != kParsed) return r;
  r = CheckSize(h);
  if (r) return r;
  if (components) *components = uint16_t(h.components > 0xFFFF ? 0xFFFF : h.components);
  if (height) *height = h.height;
  if (width) *width = h.width;
  if (precisionMinusOne) *precisionMinusOne = uint8_t(h.precision - 1);
  if (colourSpace) *colourSpace = h.colourSpace;
  if (format) *format = h.format;
  return CODEC_S_COMPLETE;
}

namespace {

// One OpenJPEG decoder over the gathered input, with the header image it has
// read.
struct Decoder {
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  ~Decoder() { Close(); }
  void Close() {
    if (image) opj_image_destroy(image);
    if (stream) opj_stream_destroy(stream);
    if (codec) opj_destroy_codec(codec);
    image = nullptr;
    stream = nullptr;
    codec = nullptr;
  }
  bool Open(Bytes* b, int32_t format) {
    Close();
    b->pos = 0;
    codec = opj_create_decompress(format == JP2_FORMAT_JP2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    if (!codec) return false;
    Silence(codec);
    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    stream = MemStream(b, true);
    return stream && opj_setup_decoder(codec, &params) &&
           opj_decoder_set_strict_mode(codec, OPJ_TRUE) && opj_read_header(stream, codec, &image) &&
           image;
  }
};

#if defined(__SSE2__) && defined(__GNUC__)
// Sixteen samples as bytes, clamped to 0..255 by the saturating packs.
inline __m128i SixteenBytes(const int32_t* p) {
  const __m128i* v = reinterpret_cast<const __m128i*>(p);
  __m128i lo = _mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1));
  __m128i hi = _mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3));
  return _mm_packus_epi16(lo, hi);
}

// The byte shuffles that interleave sixteen blue, green and red bytes into
// the 48 bytes of sixteen pixels: for each 16-byte part of the output and
// each channel, the channel byte each output byte takes (-128: none).
struct BgrShuffles {
  alignas(16) int8_t m[3][3][16];
  constexpr BgrShuffles() : m() {
    for (int part = 0; part < 3; ++part)
      for (int channel = 0; channel < 3; ++channel)
        for (int i = 0; i < 16; ++i) {
          int at = part * 16 + i;
          m[part][channel][i] = int8_t(at % 3 == channel ? at / 3 : -128);
        }
  }
};
constexpr BgrShuffles kBgrShuffles;

// PackBgr16's loop with byte shuffles (SSSE3): 48 bytes stored for every
// sixteen pixels, none past them.
__attribute__((target("ssse3"))) uint32_t PackBgr16Ssse3(const int32_t* r, const int32_t* g,
                                                         const int32_t* b, uint32_t width,
                                                         uint8_t* out) {
  const __m128i* m = reinterpret_cast<const __m128i*>(kBgrShuffles.m);
  uint32_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i c[3] = {SixteenBytes(b + x), SixteenBytes(g + x), SixteenBytes(r + x)};
    uint8_t* o = out + 3 * uint64_t(x);
    for (int part = 0; part < 3; ++part) {
      __m128i v =
          _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(c[0], _mm_load_si128(m + part * 3)),
                                    _mm_shuffle_epi8(c[1], _mm_load_si128(m + part * 3 + 1))),
                       _mm_shuffle_epi8(c[2], _mm_load_si128(m + part * 3 + 2)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * part), v);
    }
  }
  return x;
}
#endif

// Blue, green, red bytes of the pixels of three planes of 8-bit samples
// (clamped to 0..255), sixteen pixels at a time where the processor has
// SSE2 (byte shuffles where it has SSSE3), into out; the stores reach two
// bytes past the last pixel done, so out needs room for one more pixel.
// Returns the pixels done.
uint32_t PackBgr16(const int32_t* r, const int32_t* g, const int32_t* b, uint32_t width,
                   uint8_t* out) {
  uint32_t x = 0;
#if defined(__SSE2__) && defined(__GNUC__)
  if (rs_cpu::HaveSsse3()) return PackBgr16Ssse3(r, g, b, width, out);
  auto bytes = SixteenBytes;
  for (; x + 16 <= width; x += 16) {
    __m128i bb = bytes(b + x), gg = bytes(g + x), rr = bytes(r + x);
    rs_pack::StoreBgr16(bb, gg, rr, out + 3 * uint64_t(x));
  }
#else
  (void)r, (void)g, (void)b, (void)width, (void)out;
#endif
  return x;
}

// Writes rows first to last - 1 (counted from the top of the page), the
// rows of a decoded band image, through the codec's WriteSink.
uint32_t WriteRows(JPEG2000* codec, const opj_image_t* image, const Header& h, uint32_t first,
                   uint32_t last, uint8_t* ownRow) {
  const bool colour = image->numcomps >= 3 || h.colourSpace == JP2_COLOURSPACE_SRGB;
  const bool mono = !colour && h.components == 1 && h.precision == 1;
  const bool ycc = colour && image->numcomps >= 3 &&
                   (image->color_space == OPJ_CLRSPC_SYCC || h.colourSpace == JP2_COLOURSPACE_SYCC);
  const uint64_t rowBytes =
      mono ? (uint64_t(h.width) + 7) / 8 : uint64_t(h.width) * (colour ? 3 : 1);
  ComponentReader c[3];
  const uint32_t used = colour ? 3 : 1;
  for (uint32_t i = 0; i < used; ++i) {
    c[i].Init(image, image->numcomps >= 3 ? i : 0, h.x0, h.y0);
    if (!c[i].Prepare(h.width)) return FMT_E_OUTOFMEMORY;
  }
  for (uint32_t y = first; y < last; ++y) {
    // The row goes straight into its place when the codec offers one. Every
    // store below stays within the row's rowBytes.
    uint8_t* row = codec->SinkRow(int32_t(rowBytes));
    if (!row) row = ownRow;
    if (mono) {
      std::memset(row, 0, rowBytes);
      const int32_t* samples = c[0].comp ? c[0].Row(y) : nullptr;
      for (uint32_t x = 0; x < h.width; ++x)
        if (c[0].NonZero(samples, x)) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
    } else if (!colour) {
      c[0].RowBytes(y, h.width, row, 1);
    } else {
      // Red, green and blue (or Y, Cb and Cr) into the places of red, green
      // and blue of each pixel, stored blue first.
      if (c[0].Plain8() && c[1].Plain8() && c[2].Plain8()) {
        // One pass: sixteen-pixel groups that leave the last pixel, then a
        // pixel a 4-byte store (whose fourth byte the next pixel rewrites),
        // and the last pixel's three bytes.
        const int32_t* r = c[0].Row(y) + c[0].firstColumn;
        const int32_t* g = c[1].Row(y) + c[1].firstColumn;
        const int32_t* b = c[2].Row(y) + c[2].firstColumn;
        auto clamp = [](int32_t v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); };
        uint32_t x = PackBgr16(r, g, b, h.width - 1, row);
        for (; x < h.width; ++x) {
          uint8_t px[4] = {uint8_t(clamp(b[x])), uint8_t(clamp(g[x])), uint8_t(clamp(r[x])), 0};
          std::memcpy(row + 3 * uint64_t(x), px, x + 1 < h.width ? 4 : 3);
        }
      } else {
        c[0].RowBytes(y, h.width, row + 2, 3);
        c[1].RowBytes(y, h.width, row + 1, 3);
        c[2].RowBytes(y, h.width, row, 3);
      }
      if (ycc) {
        for (uint32_t x = 0; x < h.width; ++x) {
          uint8_t* px = row + 3 * uint64_t(x);
          double yy = px[2], cb = px[1] - 128.0, cr = px[0] - 128.0;
          px[2] = Clamp8(yy + 1.402 * cr);
          px[1] = Clamp8(yy - 0.344136 * cb - 0.714136 * cr);
          px[0] = Clamp8(yy + 1.772 * cb);
        }
      }
    }
    int64_t w = codec->WriteSink(row, int32_t(rowBytes));
    if (IoFailed(w)) return IoStatus(w);
  }
  return CODEC_S_COMPLETE;
}

}  // namespace

uint32_t JPEG2000::Decode() {
  if (!CodecLibraryReady(CodecLibrary::kOpenJpeg)) return FMT_E_UNSUPPORTED;
  if (SeekSource(0, SEEK_FROM_START) != 0) return FMT_E_BADFORMAT;
  Bytes b;
  bool failed = false;
  while (ReadMore(this, &b, kReadChunk, &failed)) {
    if (b.size > kMaxInputBytes) return FMT_E_TOOLARGE;
  }
  if (failed) return FMT_E_OUTOFMEMORY;
  Header h;
  uint32_t r = ParseHeaders(b.data, b.size, &h, true);
  if (r != kParsed) return r;
  r = CheckSize(h);
  if (r) return r;

  // The widest row a page can have: three bytes per pixel, and room for
  // the wide stores of the last pixels.
  MKBlock<uint8_t> row;
  if (!row.Allocate(uint64_t(h.width) * 3 + 8)) return FMT_E_OUTOFMEMORY;
  const uint64_t top = h.y0, bottom = uint64_t(h.y0) + h.height;
  const uint64_t left = h.x0, right = uint64_t(h.x0) + h.width;
  // Each band gets a decoder of its own, which passes over the tiles (or the
  // code-blocks of a single tile) outside the band. A decoder reused from band
  // to band would keep every code-block it has decoded.
  const uint64_t band = BandHeight(h);
  Decoder d;
  r = CODEC_S_COMPLETE;
  for (uint64_t y = top; y < bottom && r == CODEC_S_COMPLETE;) {
    uint64_t next = band ? (y / band + 1) * band : bottom;
    if (band && h.tileH != 0 && y >= h.tileY0) {
      uint64_t edge = h.tileY0 + ((y - h.tileY0) / h.tileH + 1) * uint64_t(h.tileH);
      if (edge < next) next = edge;
    }
    if (next > bottom) next = bottom;
    const bool whole = y == top && next == bottom;
    bool ok = d.Open(&b, h.format);
    if (ok && !whole)
      ok = opj_set_decode_area(d.codec, d.image, OPJ_INT32(left), OPJ_INT32(y), OPJ_INT32(right),
                               OPJ_INT32(next));
    ok = ok && opj_decode(d.codec, d.stream, d.image);
    if (ok && next == bottom) ok = opj_end_decompress(d.codec, d.stream);
    const opj_image_t* image = d.image;
    if (!ok || image->numcomps == 0 || image->x0 != left || image->x1 != right || image->y0 != y ||
        image->y1 != next) {
      r = FMT_E_CORRUPT;
      break;
    }
    r = WriteRows(this, image, h, uint32_t(y - top), uint32_t(next - top), row.get());
    y = next;
  }
  return r;
}

uint32_t JPEG2000::Encode(int32_t format, uint32_t width, uint32_t height, uint32_t bitsPerPixel,
                          uint32_t components, const uint8_t* pixels, uint32_t quality) {
  if (!CodecLibraryReady(CodecLibrary::kOpenJpeg)) return FMT_E_UNSUPPORTED;
  if (!pixels || width == 0 || height == 0 ||
      (format != JP2_FORMAT_JP2 && format != JP2_FORMAT_CODESTREAM))
    return FMT_E_BADPARAM;
  if (!((components == 1 && bitsPerPixel == 8) || (components == 3 && bitsPerPixel == 24)))
    return FMT_E_BADPARAM;
  uint64_t samples = 0;
  if (!checked::Product({width, height, components}, &samples, JP2_MAX_SAMPLES))
    return FMT_E_TOOLARGE;
  if (quality == 0) quality = JP2_DEFAULT_QUALITY;
  if (quality > 100) quality = 100;

  opj_image_cmptparm_t cp[3];
  std::memset(cp, 0, sizeof(cp));
  for (uint32_t i = 0; i < components; ++i) {
    cp[i].dx = cp[i].dy = 1;
    cp[i].w = width;
    cp[i].h = height;
    cp[i].prec = 8;
    cp[i].sgnd = 0;
  }
  opj_image_t* image =
      opj_image_create(components, cp, components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (!image) return FMT_E_OUTOFMEMORY;
  image->x0 = image->y0 = 0;
  image->x1 = width;
  image->y1 = height;
  const uint64_t count = uint64_t(width) * height;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* px = pixels + i * components;
    if (components == 1) {
      image->comps[0].data[i] = px[0];
    } else {
      image->comps[0].data[i] = px[2];
      image->comps[1].data[i] = px[1];
      image->comps[2].data[i] = px[0];
    }
  }

  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  uint32_t smaller = width < height ? width : height;
  p.numresolution = 1;
  while (p.numresolution < 6 && (smaller >> p.numresolution) >= 1) ++p.numresolution;
  p.tcp_numlayers = 1;
  if (quality >= 100) {
    p.irreversible = 0;
    p.cp_disto_alloc = 1;
    p.tcp_rates[0] = 0;
  } else {
    p.irreversible = 1;
    p.cp_fixed_quality = 1;
    p.tcp_distoratio[0] = 20.0f + 0.35f * float(quality);
  }
  p.tcp_mct = components == 3 ? 1 : 0;

  opj_codec_t* codec =
      opj_create_compress(format == JP2_FORMAT_CODESTREAM ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
  if (!codec) {
    opj_image_destroy(image);
    return FMT_E_OUTOFMEMORY;
  }
  Silence(codec);
  Bytes out;
  opj_stream_t* stream = MemStream(&out, false);
  bool ok = stream && opj_setup_encoder(codec, &p, image) &&
            opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
            opj_end_compress(codec, stream);
  if (stream) opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) return FMT_E_OUTOFMEMORY;

  for (uint64_t done = 0; done < out.size;) {
    uint64_t n = out.size - done;
    if (n > (1u << 20)) n = 1u << 20;
    int64_t w = WriteSink(out.data + done, int32_t(n));
    if (IoFailed(w)) return IoStatus(w);
    done += n;
  }
  return 0;
}
