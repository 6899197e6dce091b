// JPEG_Core's coder over libjpeg-turbo, for one sample size: this file is
// compiled once against the 8-bit library and, in builds with the 12-bit
// coder, once more with RS_JPEG_SAMPLE_BITS=12 against the 12-bit library,
// whose names jpeg12_names.h maps to their renamed symbols (see
// jpeg_coders.h and cmake/Jpeg12.cmake). libjpeg reports fatal errors through
// a callback that must not return; here it records a status and jumps back
// to the entry point that started the libjpeg call (setjmp/longjmp stay
// inside this file, between C frames and frames without destructors). Every
// entry point turns that into a status.
#include "codec_library/jpeg_core.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#ifndef RS_JPEG_SAMPLE_BITS
#define RS_JPEG_SAMPLE_BITS 8
#endif

// libjpeg's declarations go into a namespace of each compilation's own, so
// that the types of the two configurations (whose samples differ) stay
// apart; the functions keep their C names.
#if RS_JPEG_SAMPLE_BITS == 12
#include <jpeg12_names.h>
#define RS_LIBJPEG libjpeg12
#else
#define RS_LIBJPEG libjpeg8
#endif
namespace RS_LIBJPEG {
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
}  // namespace RS_LIBJPEG
using namespace RS_LIBJPEG;

#if BITS_IN_JSAMPLE != RS_JPEG_SAMPLE_BITS
#error "jpeglib.h is not the one of RS_JPEG_SAMPLE_BITS-bit samples"
#endif

#include "codec_libraries.h"
#include "host_runtime/hostlib40.h"
#include "jpeg_coders.h"

namespace {

constexpr int kBits = RS_JPEG_SAMPLE_BITS;

constexpr uint32_t kBufferBytes = 4096;
constexpr uint32_t kScanInputBytes = 65536;
// Working memory libjpeg may use for whole-image coefficient buffers
// (progressive and multi-scan files); more is refused with FMT_E_TOOLARGE
// instead of being allocated.
constexpr long kMaxWorkingMemory = 1L << 30;
// Scans beyond this many are refused: each one is a pass over the image, so
// a file of tiny scans could otherwise keep the decoder busy for hours.
constexpr int kMaxScans = 1000;

enum Phase : uint32_t { kIdle = 0, kHeaders, kDecoding, kFinishing, kEncoding };

}  // namespace

template <>
struct JpegCoder<kBits> {
  JPEG_Core* core;
  JpegCoders* coders;  // the header bytes kept for the other coder
  jmp_buf jump;
  uint32_t failure;  // status set by the error callback before it jumps
  Phase phase;
  bool decoderOpen;       // d is created
  bool started;           // jpeg_start_decompress done
  bool precisionRefused;  // the frame's sample precision cannot be decoded
  bool inputEnded;        // FillInput delivered 0
  bool truncated;         // the decoder met the end of data early
  bool damaged;           // the decoder skipped damaged data
  bool cmyk;              // four components, turned into blue, green, red here
  bool invertedCmyk;      // Adobe files store CMYK inverted (0 = full ink)
  int sofMarker;          // the frame marker seen, 0 before it
  uint8_t* row;           // one decoded or source row (MKallocI)
  uint8_t* scanInput;     // the input buffer while decoding (MKallocI), null before
  uint32_t rowBytes;
  JSAMPLE* samples;  // that row in libjpeg's samples: row itself for 8-bit ones
  uint32_t samplesPerRow;
  uint32_t rowsLeft;  // rows the running Decode may still deliver
  jpeg_error_mgr err;
  jpeg_source_mgr src;
  jpeg_destination_mgr dst;
  jpeg_progress_mgr progress;
  jpeg_decompress_struct d;
  jpeg_compress_struct c;
  uint8_t* out;  // the output buffer of kBufferBytes while encoding (MKallocI), else null
  uint8_t in[kBufferBytes];
};
using JPEG_CoreState = JpegCoder<kBits>;

namespace {

JPEG_CoreState* StateOf(j_common_ptr cinfo) {
  return static_cast<JPEG_CoreState*>(cinfo->client_data);
}

uint32_t MapError(int code, Phase phase) {
  switch (code) {
    case JERR_NO_SOI:
      return FMT_E_BADFORMAT;
    case JERR_OUT_OF_MEMORY:
      return FMT_E_OUTOFMEMORY;
    case JERR_NO_BACKING_STORE:
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
      return FMT_E_TOOLARGE;
    case JERR_BAD_PRECISION:
    case JERR_SOF_UNSUPPORTED:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_ARITH_NOTIMPL:
    case JERR_COMPONENT_COUNT:
      return FMT_E_UNSUPPORTED;
    case JERR_EMPTY_IMAGE:
      return phase == kEncoding ? FMT_E_BADPARAM : FMT_E_BADHEADER;
    default:
      break;
  }
  if (phase == kHeaders) return FMT_E_BADHEADER;
  if (phase == kEncoding) return FMT_E_BADPARAM;
  return FMT_E_CORRUPT;
}

[[noreturn]] void ErrorExit(j_common_ptr cinfo) {
  JPEG_CoreState* s = StateOf(cinfo);
  int code = cinfo->err->msg_code;
  if (code == JERR_BAD_PRECISION) s->precisionRefused = true;
  if (s->failure == 0) s->failure = MapError(code, s->phase);
  std::longjmp(s->jump, 1);
}

// Warnings (level -1) mark the data as truncated or damaged (stray bytes
// before a marker among them); only an unknown JFIF version and an unknown
// Adobe transform pass without one. Trace messages are only looked at for
// the frame marker, which tells the process apart.
void EmitMessage(j_common_ptr cinfo, int level) {
  JPEG_CoreState* s = StateOf(cinfo);
  int code = cinfo->err->msg_code;
  if (level < 0) {
    cinfo->err->num_warnings++;
    if (code == JWRN_JPEG_EOF)
      s->truncated = true;
    else if (code != JWRN_JFIF_MAJOR && code != JWRN_ADOBE_XFORM)
      s->damaged = true;
  } else if (code == JTRC_SOF && s->sofMarker == 0) {
    s->sofMarker = cinfo->err->msg_parm.i[0];
  }
}

void OutputMessage(j_common_ptr) {}

void ProgressMonitor(j_common_ptr cinfo) {
  if (cinfo->is_decompressor) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
      JPEG_CoreState* s = StateOf(cinfo);
      if (s->failure == 0) s->failure = FMT_E_CORRUPT;
      std::longjmp(s->jump, 1);
    }
  }
}

// Source manager: bytes through FillInput; after the input ends, an end of
// image marker is made up so that the decoder finishes what it has.
void SrcInit(j_decompress_ptr d) {
  StateOf(reinterpret_cast<j_common_ptr>(d))->core->d_src_init_src();
}

boolean SrcFill(j_decompress_ptr d) {
  JPEG_CoreState* s = StateOf(reinterpret_cast<j_common_ptr>(d));
  // The headers are read kBufferBytes at a time; the scans, once decoding
  // has begun, kScanInputBytes at a time: the decoder's fast Huffman path
  // runs only while enough bytes are buffered, so every refill costs it
  // some blocks on its slow path. The larger buffer is made once a refill
  // while decoding has filled the small one: a file that came whole with
  // its headers (every small one) never needs it, and its refill only finds
  // the end of the input.
  uint8_t* buffer = s->in;
  uint32_t capacity = kBufferBytes;
  const bool scans = s->phase == kDecoding || s->phase == kFinishing;
  if (scans && s->scanInput) {
    buffer = s->scanInput;
    capacity = kScanInputBytes;
  }
  uint32_t n = s->inputEnded ? 0 : JpegReadInput(s->core, s->coders, buffer, capacity);
  if (n > capacity) n = capacity;
  if (scans && !s->scanInput && n == capacity)
    s->scanInput = static_cast<uint8_t*>(MKallocI(kScanInputBytes, MK_ZERO_FILL));
  if (n == 0) {
    if (!s->inputEnded) WARNMS(d, JWRN_JPEG_EOF);
    s->inputEnded = true;
    buffer[0] = 0xFF;
    buffer[1] = JPEG_EOI;
    n = 2;
  }
  s->src.next_input_byte = buffer;
  s->src.bytes_in_buffer = n;
  return TRUE;
}

void SrcSkip(j_decompress_ptr d, long count) {
  JPEG_CoreState* s = StateOf(reinterpret_cast<j_common_ptr>(d));
  if (count <= 0) return;
  while (size_t(count) > s->src.bytes_in_buffer) {
    count -= long(s->src.bytes_in_buffer);
    s->src.bytes_in_buffer = 0;
    SrcFill(d);
    // The made-up end marker is never skipped over.
    if (s->inputEnded) return;
  }
  s->src.next_input_byte += count;
  s->src.bytes_in_buffer -= size_t(count);
}

void SrcTerm(j_decompress_ptr) {}

// Destination manager: full buffers through FlushOutput; a failing stream
// ends the encoding with the stream's status.
void DstInit(j_compress_ptr c) {
  StateOf(reinterpret_cast<j_common_ptr>(c))->core->d_dst_init_dst();
}

void Flush(JPEG_CoreState* s, uint32_t n) {
  if (n == 0) return;
  int64_t r = s->core->FlushOutput(s->out, n);
  if (IoFailed(r)) {
    if (s->failure == 0) s->failure = IoStatus(r);
    std::longjmp(s->jump, 1);
  }
}

boolean DstEmpty(j_compress_ptr c) {
  JPEG_CoreState* s = StateOf(reinterpret_cast<j_common_ptr>(c));
  Flush(s, kBufferBytes);
  s->dst.next_output_byte = s->out;
  s->dst.free_in_buffer = kBufferBytes;
  return TRUE;
}

void DstTerm(j_compress_ptr c) {
  JPEG_CoreState* s = StateOf(reinterpret_cast<j_common_ptr>(c));
  Flush(s, uint32_t(kBufferBytes - s->dst.free_in_buffer));
  s->dst.free_in_buffer = kBufferBytes;
}

// The 8-bit libjpeg is loaded when a coder first needs it; the 12-bit one is
// part of this library.
bool LibjpegReady() {
#if RS_JPEG_SAMPLE_BITS == 12
  return true;
#else
  return CodecLibraryReady(CodecLibrary::kJpeg);
#endif
}

void InitErrors(JPEG_CoreState* s) {
  jpeg_std_error(&s->err);
  s->err.error_exit = ErrorExit;
  s->err.emit_message = EmitMessage;
  s->err.output_message = OutputMessage;
  s->failure = 0;
}

void CloseDecoder(JPEG_CoreState* s) {
  if (s->decoderOpen) jpeg_destroy_decompress(&s->d);
  s->decoderOpen = false;
  s->started = false;
  if (s->samples && static_cast<void*>(s->samples) != static_cast<void*>(s->row))
    MKfree(s->samples);
  s->samples = nullptr;
  if (s->row) MKfree(s->row);
  s->row = nullptr;
  MKfree(s->scanInput);
  s->scanInput = nullptr;
  MKfree(s->out);
  s->out = nullptr;
  s->phase = kIdle;
}

// The coder's records, made on first use.
JPEG_CoreState* OpenState(JPEG_Core* core, JpegCoders* coders) {
  JPEG_CoreState*& state = CoderOf<kBits>(coders);
  if (!state) {
    state = static_cast<JPEG_CoreState*>(MKallocI(sizeof(JPEG_CoreState), MK_ZERO_FILL));
    if (!state) return nullptr;
    state->core = core;
    state->coders = coders;
  }
  return state;
}

// libjpeg's row of samplesPerRow samples beside the byte row: the same
// memory for 8-bit samples, its own for 12-bit ones. Bytes and 12-bit
// samples convert with rounding, v * 255 / 4095 and b * 4095 / 255, so that
// a byte comes back unchanged.
bool MakeSampleRow(JPEG_CoreState* s, uint32_t samplesPerRow) {
  s->samplesPerRow = samplesPerRow;
#if RS_JPEG_SAMPLE_BITS == 8
  s->samples = s->row;
#else
  s->samples = static_cast<JSAMPLE*>(
      MKallocI((samplesPerRow ? samplesPerRow : 1) * sizeof(JSAMPLE), MK_ZERO_FILL));
#endif
  return s->samples != nullptr;
}

// Each of n values of 0..From as the nearest value of 0..To: v * To / From
// rounded.
template <uint32_t From, uint32_t To, class In, class Out>
void Rescale(const In* in, Out* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = Out((uint32_t(in[i]) * To + From / 2) / From);
}

constexpr uint32_t kMaxSample = (1u << kBits) - 1;
constexpr uint32_t kMaxByte = 255;

void SamplesToBytes(JPEG_CoreState* s) {
  if constexpr (kBits != 8) Rescale<kMaxSample, kMaxByte>(s->samples, s->row, s->samplesPerRow);
}

void BytesToSamples(JPEG_CoreState* s) {
  if constexpr (kBits != 8) Rescale<kMaxByte, kMaxSample>(s->row, s->samples, s->samplesPerRow);
}

#define RS_JPEG_TEXT2(x) #x
#define RS_JPEG_TEXT(x) RS_JPEG_TEXT2(x)
#ifdef D_ARITH_CODING_SUPPORTED
#define RS_JPEG_ARITH ""
#else
#define RS_JPEG_ARITH ", no arithmetic coding"
#endif

uint32_t ProcessOf(const JPEG_CoreState* s) {
  switch (s->sofMarker) {
    case 0xC0:
      return JPEG_PROCESS_BASELINE;
    case 0xC1:
      return JPEG_PROCESS_EXTENDED_HUFFMAN;
    case 0xC2:
      return JPEG_PROCESS_PROGRESSIVE_HUFFMAN;
    case 0xC9:
      return JPEG_PROCESS_EXTENDED_ARITHMETIC;
    case 0xCA:
      return JPEG_PROCESS_PROGRESSIVE_ARITHMETIC;
    default:
      break;
  }
  if (s->d.arith_code)
    return s->d.progressive_mode ? JPEG_PROCESS_PROGRESSIVE_ARITHMETIC
                                 : JPEG_PROCESS_EXTENDED_ARITHMETIC;
  return s->d.progressive_mode ? JPEG_PROCESS_PROGRESSIVE_HUFFMAN : JPEG_PROCESS_EXTENDED_HUFFMAN;
}

// In place: n pixels of C, M, Y, K become blue, green, red. Without ink
// (plain CMYK: 0, inverted: 255) a channel is white.
void CmykToBgr(uint8_t* row, uint32_t n, bool inverted) {
  const uint8_t* in = row;
  uint8_t* out = row;
  for (uint32_t i = 0; i < n; ++i, in += 4, out += 3) {
    uint32_t c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    uint8_t r = uint8_t((c * k + 127) / 255), g = uint8_t((m * k + 127) / 255),
            b = uint8_t((y * k + 127) / 255);
    out[0] = b;
    out[1] = g;
    out[2] = r;
  }
}

uint32_t DotsPerInch(uint32_t value, int unit) {
  if (unit == 1) return value;
  if (unit == 2) return uint32_t((value * 254u + 50u) / 100u);
  return 0;
}

// The frame's precision, size and process and the JFIF densities, as read.
void DescribeFrame(JPEG_Core* core, const JPEG_CoreState* s) {
  core->sampleBits = uint32_t(s->d.data_precision);
  core->imageWidth = s->d.image_width;
  core->imageHeight = s->d.image_height;
  core->process = ProcessOf(s);
  if (s->d.saw_JFIF_marker) {
    core->densityX = DotsPerInch(s->d.X_density, s->d.density_unit);
    core->densityY = DotsPerInch(s->d.Y_density, s->d.density_unit);
  }
}

// ReadPageInfo's outputs, where they are asked for.
void GiveSize(const JPEG_Core& core, uint32_t* width, uint32_t* height, uint32_t* colourOut) {
  if (width) *width = core.imageWidth;
  if (height) *height = core.imageHeight;
  if (colourOut) *colourOut = core.colour;
}

// The segments libjpeg kept whole, handed to sink in one list.
void PassSegments(JPEG_Core* core, void (*sink)(JPEG_Core*, const JPEG_Core::Segment*, uint32_t),
                  j_decompress_ptr d) {
  uint32_t count = 0;
  for (jpeg_saved_marker_ptr m = d->marker_list; m; m = m->next) ++count;
  if (count == 0) return;
  auto* list = static_cast<JPEG_Core::Segment*>(
      MKallocI(uint64_t(count) * sizeof(JPEG_Core::Segment), MK_ZERO_FILL));
  if (!list) return;
  uint32_t n = 0;
  for (jpeg_saved_marker_ptr m = d->marker_list; m && n < count; m = m->next) {
    if (m->data_length != m->original_length || !m->data) continue;
    list[n++] = {m->marker, m->data, m->data_length};
  }
  if (n) sink(core, list, n);
  MKfree(list);
}

}  // namespace

template <>
const char* JpegCoderVersion<kBits>() {
  return "libjpeg-turbo " RS_JPEG_TEXT(LIBJPEG_TURBO_VERSION) " (" RS_JPEG_TEXT(
      RS_JPEG_SAMPLE_BITS) "-bit samples" RS_JPEG_ARITH ")";
}

template <>
void JPEG_Core::CoderRelease<kBits>() {
  JPEG_CoreState*& state = CoderOf<kBits>(coders_);
  if (!state) return;
  CloseDecoder(state);
  MKfree(state);
  state = nullptr;
}

template <>
void JPEG_Core::CoderInitSource<kBits>() {
  JPEG_CoreState* s = CoderOf<kBits>(coders_);
  if (!s) return;
  s->src.next_input_byte = s->in;
  s->src.bytes_in_buffer = 0;
  s->inputEnded = false;
}

template <>
void JPEG_Core::CoderInitDestination<kBits>() {
  JPEG_CoreState* s = CoderOf<kBits>(coders_);
  if (!s) return;
  s->dst.next_output_byte = s->out;
  s->dst.free_in_buffer = kBufferBytes;
}

template <>
int32_t JPEG_Core::CoderReadHeaders<kBits>(uint32_t* width, uint32_t* height, uint32_t* colourOut) {
  if (!LibjpegReady()) return int32_t(FMT_E_UNSUPPORTED);
  JPEG_CoreState* s = OpenState(this, coders_);
  if (!s) return int32_t(FMT_E_OUTOFMEMORY);
  CloseDecoder(s);
  s->precisionRefused = s->truncated = s->damaged = s->inputEnded = false;
  s->cmyk = s->invertedCmyk = false;
  s->sofMarker = 0;
  sampleBits = 8;
  colour = JPEG_GREY;
  imageWidth = imageHeight = process = densityX = densityY = 0;
  InitErrors(s);
  s->phase = kHeaders;
  s->d.err = &s->err;
  s->d.client_data = s;

  if (setjmp(s->jump)) {
    uint32_t failure = s->failure;
    // A frame of 12-bit (or other) samples: the headers up to the frame are
    // read, so the page can still be described; Decode refuses it.
    bool describe = s->precisionRefused && s->sofMarker != 0 && s->decoderOpen;
    if (describe) {
      DescribeFrame(this, s);
      colour = s->d.num_components == 3 ? JPEG_COLOUR : JPEG_GREY;
      GiveSize(*this, width, height, colourOut);
      if (s->d.num_components == 1 || s->d.num_components == 3) return 0;
      failure = FMT_E_UNSUPPORTED;
    }
    CloseDecoder(s);
    s->phase = kIdle;
    return int32_t(failure);
  }

  jpeg_create_decompress(&s->d);
  s->decoderOpen = true;
  s->d.client_data = s;
  s->d.mem->max_memory_to_use = kMaxWorkingMemory;
  s->src.init_source = SrcInit;
  s->src.fill_input_buffer = SrcFill;
  s->src.skip_input_data = SrcSkip;
  s->src.resync_to_restart = jpeg_resync_to_restart;
  s->src.term_source = SrcTerm;
  s->src.next_input_byte = s->in;
  s->src.bytes_in_buffer = 0;
  s->d.src = &s->src;
  s->progress.progress_monitor = ProgressMonitor;
  s->d.progress = &s->progress;

  // Comments, Exif and ICC profile segments are kept for segmentSink.
  if (segmentSink) {
    jpeg_save_markers(&s->d, JPEG_COM, 0xFFFF);
    jpeg_save_markers(&s->d, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&s->d, JPEG_APP0 + 2, 0xFFFF);
  }
  jpeg_read_header(&s->d, TRUE);
  // Headers cut short carry made-up bytes: no segment is passed on then.
  if (segmentSink && !s->truncated) PassSegments(this, segmentSink, &s->d);

  DescribeFrame(this, s);
  if (s->d.num_components == 3) {
    colour = JPEG_COLOUR;
    s->d.out_color_space = JCS_EXT_BGR;
  } else if (s->d.num_components == 1) {
    s->d.out_color_space = JCS_GRAYSCALE;
  } else if (s->d.num_components == 4 &&
             (s->d.jpeg_color_space == JCS_CMYK || s->d.jpeg_color_space == JCS_YCCK)) {
    // Print files: decoded as CMYK (YCCK is converted by the decoder), then
    // blended to blue, green, red row by row.
    colour = JPEG_COLOUR;
    s->cmyk = true;
    s->invertedCmyk = s->d.saw_Adobe_marker;
    s->d.out_color_space = JCS_CMYK;
  } else {
    CloseDecoder(s);
    return int32_t(FMT_E_UNSUPPORTED);
  }
  s->d.dct_method = JDCT_ISLOW;
  GiveSize(*this, width, height, colourOut);
  s->phase = kIdle;
  return 0;
}

template <>
uint32_t JPEG_Core::CoderDecode<kBits>(int32_t start, uint32_t maxRows) {
  JPEG_CoreState* s = CoderOf<kBits>(coders_);
  if (!s) return FMT_E_BADPARAM;
  if (s->precisionRefused) {
    s->precisionRefused = false;
    CloseDecoder(s);
    return FMT_E_UNSUPPORTED;
  }
  if (!s->decoderOpen || (!start && !s->started)) return FMT_E_BADPARAM;
  if (start) abortStatus_ = 0;
  s->phase = kDecoding;
  s->failure = 0;
  s->rowsLeft = maxRows;

  if (setjmp(s->jump)) {
    uint32_t failure = s->failure;
    // Every row was delivered before the trailing markers failed to parse.
    if (s->phase == kFinishing) failure = s->truncated ? FMT_W_TRUNCATED : FMT_W_DECOMPRESS;
    CloseDecoder(s);
    return failure;
  }

  if (start && !s->started) {
    jpeg_start_decompress(&s->d);
    s->started = true;
    s->rowBytes = s->d.output_width * uint32_t(s->d.output_components);
    s->row = static_cast<uint8_t*>(MKallocI(s->rowBytes ? s->rowBytes : 1, MK_ZERO_FILL));
    if (s->row && !MakeSampleRow(s, s->rowBytes)) {
      MKfree(s->row);
      s->row = nullptr;
    }
    if (s->cmyk) s->rowBytes = s->d.output_width * 3;  // what StoreScanlines receives
    if (!s->row) {
      CloseDecoder(s);
      return FMT_E_OUTOFMEMORY;
    }
  }

  while (s->rowsLeft != 0 && s->d.output_scanline < s->d.output_height) {
    // 8-bit grey and colour rows are decoded straight into the place the
    // derived class offers, when it offers one; the others (and rows it has
    // no place for) go through the coder's row.
    uint8_t* direct = nullptr;
    if constexpr (kBits == 8) {
      if (!s->cmyk) {
        direct = ScanlineTarget(s->rowBytes);
        if (abortStatus_) {
          uint32_t status = abortStatus_;
          CloseDecoder(s);
          return status;
        }
      }
    }
    JSAMPROW rows[1] = {direct ? reinterpret_cast<JSAMPROW>(direct) : s->samples};
    if (jpeg_read_scanlines(&s->d, rows, 1) != 1) break;
    --s->rowsLeft;
    if (direct) {
      StoreScanlines(direct, s->rowBytes);
    } else {
      SamplesToBytes(s);
      if (s->cmyk) CmykToBgr(s->row, s->d.output_width, s->invertedCmyk);
      StoreScanlines(s->row, s->rowBytes);
    }
    if (abortStatus_) {
      uint32_t status = abortStatus_;
      CloseDecoder(s);
      return status;
    }
  }
  if (s->d.output_scanline < s->d.output_height) {
    s->phase = kIdle;
    return 0;
  }
  // Read on to the end-of-image marker: a file cut after its last scan, or
  // with stray bytes or damaged segments behind it, shows only there.
  s->phase = kFinishing;
  jpeg_finish_decompress(&s->d);
  uint32_t status = s->truncated ? FMT_W_TRUNCATED
                    : s->damaged ? FMT_W_DECOMPRESS
                                 : CODEC_S_COMPLETE;
  CloseDecoder(s);
  return status;
}

template <>
uint32_t JPEG_Core::CoderEncode<kBits>(uint32_t colourIn, uint32_t width, uint32_t height,
                                       uint8_t quality) {
  if (!LibjpegReady()) return FMT_E_UNSUPPORTED;
  JPEG_CoreState* s = OpenState(this, coders_);
  if (!s) return FMT_E_OUTOFMEMORY;
  CloseDecoder(s);
  if (width == 0 || height == 0) return FMT_E_BADPARAM;
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return FMT_E_TOOLARGE;
  const bool isColour = colourIn == JPEG_COLOUR;
  s->rowBytes = width * (isColour ? 3u : 1u);
  s->row = static_cast<uint8_t*>(MKallocI(s->rowBytes, MK_ZERO_FILL));
  if (!s->row) return FMT_E_OUTOFMEMORY;
  // The output buffer is made for the encoding only: decoding, which every
  // reading context does, has no use for it.
  s->out = static_cast<uint8_t*>(MKallocI(kBufferBytes, MK_ZERO_FILL));
  if (!MakeSampleRow(s, s->rowBytes) || !s->out) {
    CloseDecoder(s);
    return FMT_E_OUTOFMEMORY;
  }
  int q = quality == 0 ? int(JPEG_DEFAULT_QUALITY) : quality > 100 ? 100 : quality;

  InitErrors(s);
  s->phase = kEncoding;
  s->c.err = &s->err;
  s->c.client_data = s;
  if (setjmp(s->jump)) {
    uint32_t failure = s->failure;
    jpeg_destroy_compress(&s->c);
    CloseDecoder(s);  // frees the rows
    return failure;
  }

  jpeg_create_compress(&s->c);
  s->c.client_data = s;
  s->dst.init_destination = DstInit;
  s->dst.empty_output_buffer = DstEmpty;
  s->dst.term_destination = DstTerm;
  s->c.dest = &s->dst;
  s->c.image_width = width;
  s->c.image_height = height;
  s->c.input_components = isColour ? 3 : 1;
  s->c.in_color_space = isColour ? JCS_EXT_BGR : JCS_GRAYSCALE;
  jpeg_set_defaults(&s->c);
  // 8-bit files are baseline, with 8-bit quantization steps; 12-bit ones
  // are extended sequential and may use 16-bit steps at low qualities. The
  // 12-bit defaults ask for Huffman tables made for the image (the standard
  // ones cover 8-bit samples only), which takes a second pass over the
  // coefficients, held for the whole image within the working-memory limit.
  jpeg_set_quality(&s->c, q, kBits == 8 ? TRUE : FALSE);
  s->c.mem->max_memory_to_use = kMaxWorkingMemory;
  s->c.dct_method = JDCT_ISLOW;
  s->c.write_JFIF_header = TRUE;
  s->c.density_unit = 1;
  s->c.X_density = UINT16(densityX == 0 ? 1 : densityX > 65535 ? 65535 : densityX);
  s->c.Y_density = UINT16(densityY == 0 ? 1 : densityY > 65535 ? 65535 : densityY);
  jpeg_start_compress(&s->c, TRUE);
  for (uint32_t i = 0; writeSegments && i < writeSegmentCount; ++i) {
    const Segment& seg = writeSegments[i];
    if (seg.size > JPEG_MAX_SEGMENT_BYTES || (seg.size && !seg.data)) continue;
    jpeg_write_marker(&s->c, int(seg.marker), seg.data, seg.size);
  }
  while (s->c.next_scanline < s->c.image_height) {
    // 8-bit rows are read where the derived class holds them, when it
    // offers that; libjpeg only reads the row it is given.
    const uint8_t* direct = nullptr;
    if constexpr (kBits == 8) direct = ScanlineSource(s->rowBytes);
    JSAMPROW rows[1] = {s->samples};
    if (direct) {
      rows[0] = reinterpret_cast<JSAMPROW>(const_cast<uint8_t*>(direct));
    } else {
      FetchScanlines(s->row, s->rowBytes);
      BytesToSamples(s);
    }
    jpeg_write_scanlines(&s->c, rows, 1);
  }
  jpeg_finish_compress(&s->c);
  jpeg_destroy_compress(&s->c);
  CloseDecoder(s);  // frees the rows
  return 0;
}
