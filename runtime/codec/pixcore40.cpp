// Our implementation of the codec library: parameter tables, deflate over
// zlib, CRC-32 and PNG row unfiltering.
#include "codec_library/pixcore40.h"

#include <zlib.h>
#ifdef RS_HAVE_ISAL
#include <isa-l.h>
#include <isa-l/igzip_lib.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec_libraries.h"

extern "C" {

uint32_t Fill_FormatParameters(FormatParameterList* list, const FormatParameter* table,
                               uint32_t count, uint32_t /*passThrough*/) {
  if (!list) return FMT_E_INVALIDARG;
  if (count > FORMAT_PARAMLIST_MAX || (count && !table)) {
    list->count = 0;
    return FMT_E_INVALIDARG;
  }
  if (count) std::memcpy(list->entries, table, count * sizeof(FormatParameter));
  list->count = count;
  list->reserved = 0;
  return 0;
}

uint32_t DS_crc32(uint32_t crc, const uint8_t* data, uint32_t n) {
  if (!data) return 0;
  return uint32_t(crc32(crc, data, n));
}

// zlib's and ISA-L's versions are those of the headers the library was
// built against, like the other codec libraries' (codec_libraries.cpp):
// asking zlib would load it in a process that only prints versions.
const char* Pixcore_ZlibVersion(void) { return ZLIB_VERSION; }

#define RS_VERSION_TEXT_(x) #x
#define RS_VERSION_TEXT(x) RS_VERSION_TEXT_(x)

const char* Pixcore_InflateVersion(void) {
#ifdef RS_HAVE_ISAL
  return "ISA-L igzip " RS_VERSION_TEXT(ISAL_MAJOR_VERSION) "." RS_VERSION_TEXT(
      ISAL_MINOR_VERSION) "." RS_VERSION_TEXT(ISAL_PATCH_VERSION);
#else
  return "zlib " ZLIB_VERSION " (no ISA-L in this build)";
#endif
}

}  // extern "C"

// ---------------------------------------------------------------------------
// PNG row unfiltering.

namespace {

inline uint8_t Paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return uint8_t(a);
  return uint8_t(pb <= pc ? b : c);
}

// bpp: bytes per complete pixel, at least 1.
template <uint32_t kBpp>
void UnfilterFixed(uint32_t n, uint8_t* row, const uint8_t* prev, uint8_t filter) {
  switch (filter) {
    case 1:
      for (uint32_t i = kBpp; i < n; ++i) row[i] = uint8_t(row[i] + row[i - kBpp]);
      break;
    case 2:
      for (uint32_t i = 0; i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
      break;
    case 3: {
      uint32_t i = 0;
      for (; i < kBpp && i < n; ++i) row[i] = uint8_t(row[i] + (prev[i] >> 1));
      for (; i < n; ++i) row[i] = uint8_t(row[i] + ((row[i - kBpp] + prev[i]) >> 1));
      break;
    }
    case 4: {
      uint32_t i = 0;
      for (; i < kBpp && i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
      for (; i < n; ++i) row[i] = uint8_t(row[i] + Paeth(row[i - kBpp], prev[i], prev[i - kBpp]));
      break;
    }
    default:
      break;
  }
}

void UnfilterAny(uint32_t bpp, uint32_t n, uint8_t* row, const uint8_t* prev, uint8_t filter) {
  switch (filter) {
    case 1:
      for (uint32_t i = bpp; i < n; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
      break;
    case 2:
      for (uint32_t i = 0; i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
      break;
    case 3:
      for (uint32_t i = 0; i < n; ++i)
        row[i] = uint8_t(row[i] + (((i >= bpp ? row[i - bpp] : 0) + prev[i]) >> 1));
      break;
    case 4:
      for (uint32_t i = 0; i < n; ++i) {
        int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
        row[i] = uint8_t(row[i] + Paeth(a, prev[i], c));
      }
      break;
    default:
      break;
  }
}

#if defined(__SSE2__)
// Three- and four-byte pixels (8-bit RGB and RGBA, the common photographic
// case) one pixel at a time in 16-bit lanes. Sub, Average and Paeth depend on
// the pixel to the left, so the work is per pixel instead of per byte.
// Loads pixel bytes [p, p + kBpp) into the low lanes; `room` says whether
// the four bytes at p may be read (a three-byte pixel that is not the last).
template <uint32_t kBpp>
inline __m128i LoadPixel(const uint8_t* p, bool room) {
  uint32_t v;
  if (kBpp == 4 || room) {
    std::memcpy(&v, p, 4);
  } else {
    v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  }
  return _mm_cvtsi32_si128(int(v));
}
template <uint32_t kBpp>
inline void StorePixel(uint8_t* p, __m128i x) {
  uint32_t v = uint32_t(_mm_cvtsi128_si32(x));
  if (kBpp == 4) {
    std::memcpy(p, &v, 4);
  } else {
    uint16_t lo = uint16_t(v);
    std::memcpy(p, &lo, 2);
    p[2] = uint8_t(v >> 16);
  }
}
inline __m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

template <uint32_t kBpp>
void UnfilterPixels(uint32_t n, uint8_t* row, const uint8_t* prev, uint8_t filter) {
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero;  // reconstructed left pixel, 16-bit lanes
  __m128i c = zero;  // pixel above-left, 16-bit lanes
  switch (filter) {
    case 1:
      for (uint32_t i = 0; i + kBpp <= n; i += kBpp) {
        __m128i x = _mm_add_epi8(LoadPixel<kBpp>(row + i, i + 4 <= n), a);
        StorePixel<kBpp>(row + i, x);
        a = x;
      }
      break;
    case 3:
      for (uint32_t i = 0; i + kBpp <= n; i += kBpp) {
        __m128i b = _mm_unpacklo_epi8(LoadPixel<kBpp>(prev + i, i + 4 <= n), zero);
        __m128i avg = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        __m128i x = _mm_add_epi8(LoadPixel<kBpp>(row + i, i + 4 <= n), _mm_packus_epi16(avg, avg));
        StorePixel<kBpp>(row + i, x);
        a = _mm_unpacklo_epi8(x, zero);
      }
      break;
    default:  // 4, Paeth
      for (uint32_t i = 0; i + kBpp <= n; i += kBpp) {
        __m128i b = _mm_unpacklo_epi8(LoadPixel<kBpp>(prev + i, i + 4 <= n), zero);
        __m128i pa = Abs16(_mm_sub_epi16(b, c));
        __m128i pb = Abs16(_mm_sub_epi16(a, c));
        __m128i pc = Abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
        __m128i smallest = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
        // Ties go to a, then b, as the PNG predictor requires.
        __m128i useA = _mm_cmpeq_epi16(pa, smallest);
        __m128i useB = _mm_cmpeq_epi16(pb, smallest);
        __m128i bc = _mm_or_si128(_mm_and_si128(useB, b), _mm_andnot_si128(useB, c));
        __m128i pred = _mm_or_si128(_mm_and_si128(useA, a), _mm_andnot_si128(useA, bc));
        __m128i x =
            _mm_add_epi8(LoadPixel<kBpp>(row + i, i + 4 <= n), _mm_packus_epi16(pred, pred));
        StorePixel<kBpp>(row + i, x);
        a = _mm_unpacklo_epi8(x, zero);
        c = b;
      }
      break;
  }
}
#endif

}  // namespace

extern "C" void UnPredict_PNG_row(uint32_t rowBytes, uint8_t bitsPerPixel, uint8_t* row,
                                  const uint8_t* previousRow, uint8_t filter) {
  if (!row || rowBytes == 0 || filter == 0 || filter > 4) return;
  uint32_t bpp = bitsPerPixel < 8 ? 1 : bitsPerPixel / 8u;
  const uint8_t* prev = previousRow;
  if (!prev) {
    // Without a row above, Up is nothing, Average halves the left neighbour
    // and Paeth reduces to Sub.
    if (filter == 2) return;
    if (filter == 4) filter = 1;
    if (filter == 3) {
      for (uint32_t i = bpp; i < rowBytes; ++i) row[i] = uint8_t(row[i] + (row[i - bpp] >> 1));
      return;
    }
  }
#if defined(__SSE2__)
  if (prev && filter != 2 && (bpp == 3 || bpp == 4) && rowBytes % bpp == 0) {
    if (bpp == 3)
      UnfilterPixels<3>(rowBytes, row, prev, filter);
    else
      UnfilterPixels<4>(rowBytes, row, prev, filter);
    return;
  }
#endif
  switch (bpp) {
    case 1:
      UnfilterFixed<1>(rowBytes, row, prev, filter);
      break;
    case 2:
      UnfilterFixed<2>(rowBytes, row, prev, filter);
      break;
    case 3:
      UnfilterFixed<3>(rowBytes, row, prev, filter);
      break;
    case 4:
      UnfilterFixed<4>(rowBytes, row, prev, filter);
      break;
    case 6:
      UnfilterFixed<6>(rowBytes, row, prev, filter);
      break;
    case 8:
      UnfilterFixed<8>(rowBytes, row, prev, filter);
      break;
    default:
      UnfilterAny(bpp, rowBytes, row, prev, filter);
      break;
  }
}

// ---------------------------------------------------------------------------
// DZip.

// Deflate goes through zlib. Inflate goes through ISA-L's igzip when the
// build has it (about twice zlib's speed on image data; streams the caller
// says are tiny stay with zlib, whose set-up is cheaper), with its results
// mapped to zlib's: progress 0, end of stream 1, no progress possible
// DZ_BUF_ERROR, damaged data DZ_DATA_ERROR. The two-byte zlib header is read
// here, as zlib reads it (check bits, method, a window of at most 32 KiB, the
// preset-dictionary flag), since igzip accepts headers zlib refuses; igzip
// inflates the rest and checks the Adler-32 trailer.
struct DZip::State {
  z_stream z;
  bool inflating = false;
  bool active = false;
#ifdef RS_HAVE_ISAL
  inflate_state* isal = nullptr;  // the inflater, kept for the next stream
  bool isalActive = false;        // the stream being inflated goes through isal
  bool finished = false;          // the stream has ended
  bool damaged = false;           // a decoding error was met
  bool needDict = false;          // the header asks for a preset dictionary
  uint8_t header[2] = {};         // the zlib header bytes read so far
  uint32_t headerHave = 0;        // header bytes read, then dictionary-id bytes
#endif
};

DZip::DZip() : state_(new (std::nothrow) State) {
  if (state_) std::memset(&state_->z, 0, sizeof(state_->z));
}

#ifdef RS_HAVE_ISAL
namespace {

// One inflater state each thread keeps when its DZip goes, for the thread's
// next DZip: allocating and freeing the 85 KiB state (which makes the
// allocator consolidate its free lists) cost more than inflating a small
// image.
struct SpareInflater {
  inflate_state* state = nullptr;
  ~SpareInflater() { delete state; }
};
thread_local SpareInflater tSpareInflater;

inflate_state* TakeSpareInflater() {
  inflate_state* s = tSpareInflater.state;
  tSpareInflater.state = nullptr;
  return s;
}
void KeepSpareInflater(inflate_state* s) {
  if (tSpareInflater.state)
    delete s;
  else
    tSpareInflater.state = s;
}

}  // namespace
#endif

DZip::~DZip() {
  End();
#ifdef RS_HAVE_ISAL
  if (state_ && state_->isal) KeepSpareInflater(state_->isal);
#endif
  delete state_;
}

#ifdef RS_HAVE_ISAL
namespace {
// A template so that it may take DZip's private state.
template <class S>
void StartIsalStream(S* s) {
  isal_inflate_reset(s->isal);
  s->isal->crc_flag = ISAL_ZLIB_NO_HDR_VER;
  s->finished = s->damaged = s->needDict = false;
  s->headerHave = 0;
}
}  // namespace
#endif

int32_t DZip::InitDecompress(int32_t windowBits) { return InitDecompress(windowBits, UINT64_MAX); }

int32_t DZip::InitDecompress(int32_t windowBits, [[maybe_unused]] uint64_t outputBound) {
  if (!state_) return DZ_MEM_ERROR;
  End();
#ifdef RS_HAVE_ISAL
  if (windowBits == 15 && outputBound > kDZipSmallOutput &&
      CodecLibraryReady(CodecLibrary::kIsal)) {
    // The state is kept from stream to stream.
    if (!state_->isal) state_->isal = TakeSpareInflater();
    if (!state_->isal) {
      state_->isal = new (std::nothrow) inflate_state;
      if (!state_->isal) return DZ_MEM_ERROR;
      isal_inflate_init(state_->isal);
    }
    StartIsalStream(state_);
    state_->isal->next_in = nullptr;
    state_->isal->avail_in = 0;
    state_->isal->next_out = nullptr;
    state_->isal->avail_out = 0;
    state_->isalActive = true;
    state_->inflating = true;
    state_->active = true;
    return DZ_OK;
  }
  state_->isalActive = false;
#endif
  std::memset(&state_->z, 0, sizeof(state_->z));
  int r = inflateInit2(&state_->z, windowBits);
  state_->inflating = true;
  state_->active = r == Z_OK;
  return r;
}
int32_t DZip::InitCompress(int32_t level, int32_t method, int32_t windowBits, int32_t memLevel,
                           int32_t strategy) {
  if (!state_) return DZ_MEM_ERROR;
  End();
  std::memset(&state_->z, 0, sizeof(state_->z));
  int r = deflateInit2(&state_->z, level, method, windowBits, memLevel, strategy);
  state_->inflating = false;
  state_->active = r == Z_OK;
  return r;
}

#ifdef RS_HAVE_ISAL
#define RS_ISAL_ACTIVE(s) ((s)->isalActive && (s)->inflating && (s)->active)
#endif

void DZip::SetInBuffer(const uint8_t* data, uint32_t n) {
  if (!state_) return;
#ifdef RS_HAVE_ISAL
  if (RS_ISAL_ACTIVE(state_)) {
    state_->isal->next_in = const_cast<uint8_t*>(data);
    state_->isal->avail_in = n;
    return;
  }
#endif
  state_->z.next_in = const_cast<Bytef*>(data);
  state_->z.avail_in = n;
}

void DZip::SetOutBuffer(uint8_t* data, uint32_t n) {
  if (!state_) return;
#ifdef RS_HAVE_ISAL
  if (RS_ISAL_ACTIVE(state_)) {
    state_->isal->next_out = data;
    state_->isal->avail_out = n;
    return;
  }
#endif
  state_->z.next_out = data;
  state_->z.avail_out = n;
}

int32_t DZip::Decompress(int32_t flush) {
  if (!state_ || !state_->active || !state_->inflating) return DZ_STREAM_ERROR;
#ifdef RS_HAVE_ISAL
  if (state_->isalActive) {
    State* s = state_;
    inflate_state* st = s->isal;
    if (s->finished) return DZ_STREAM_END;
    if (s->damaged) return DZ_DATA_ERROR;
    if (s->needDict) return DZ_NEED_DICT;
    uint32_t in0 = st->avail_in, out0 = st->avail_out;
    if (s->headerHave < 2) {
      while (s->headerHave < 2 && st->avail_in > 0) {
        s->header[s->headerHave++] = *st->next_in++;
        --st->avail_in;
      }
      if (s->headerHave < 2) return st->avail_in == in0 ? DZ_BUF_ERROR : DZ_OK;
      const uint32_t h0 = s->header[0], h1 = s->header[1];
      if (((h0 << 8) | h1) % 31 != 0 || (h0 & 0x0F) != 8 || (h0 >> 4) > 7) {
        s->damaged = true;
        return DZ_DATA_ERROR;
      }
    }
    if (s->header[1] & 0x20) {
      // zlib reads the four-byte dictionary id, then asks for the dictionary.
      while (s->headerHave < 6 && st->avail_in > 0) {
        ++s->headerHave;
        ++st->next_in;
        --st->avail_in;
      }
      if (s->headerHave < 6) return st->avail_in == in0 ? DZ_BUF_ERROR : DZ_OK;
      s->needDict = true;
      return DZ_NEED_DICT;
    }
    int r = isal_inflate(st);
    if (r < 0 || r == ISAL_NEED_DICT) {
      s->damaged = true;
      return DZ_DATA_ERROR;
    }
    if (st->block_state == ISAL_BLOCK_FINISH) {
      s->finished = true;
      return DZ_STREAM_END;
    }
    if (st->avail_in == in0 && st->avail_out == out0) return DZ_BUF_ERROR;
    return DZ_OK;
  }
#endif
  return inflate(&state_->z, flush);
}

int32_t DZip::Compress(int32_t flush) {
  if (!state_ || !state_->active || state_->inflating) return DZ_STREAM_ERROR;
  return deflate(&state_->z, flush);
}

int32_t DZip::Reset() {
  if (!state_ || !state_->active) return DZ_STREAM_ERROR;
#ifdef RS_HAVE_ISAL
  if (RS_ISAL_ACTIVE(state_)) {
    StartIsalStream(state_);
    return DZ_OK;
  }
#endif
  return state_->inflating ? inflateReset(&state_->z) : deflateReset(&state_->z);
}

int32_t DZip::End() {
  if (!state_ || !state_->active) return DZ_OK;
  state_->active = false;
#ifdef RS_HAVE_ISAL
  if (state_->isalActive && state_->inflating) {
    state_->isalActive = false;
    return DZ_OK;
  }
#endif
  return state_->inflating ? inflateEnd(&state_->z) : deflateEnd(&state_->z);
}

uint32_t DZip::GetAvailIn() const {
  if (!state_) return 0;
#ifdef RS_HAVE_ISAL
  if (RS_ISAL_ACTIVE(state_)) return state_->isal->avail_in;
#endif
  return state_->z.avail_in;
}
uint32_t DZip::GetAvailOut() const {
  if (!state_) return 0;
#ifdef RS_HAVE_ISAL
  if (RS_ISAL_ACTIVE(state_)) return state_->isal->avail_out;
#endif
  return state_->z.avail_out;
}
uint64_t DZip::GetTotalOut() const {
  if (!state_) return 0;
#ifdef RS_HAVE_ISAL
  if (RS_ISAL_ACTIVE(state_)) return state_->isal->total_out;
#endif
  return state_->z.total_out;
}
