// The codec libraries: the versions this build was made against, and
// loading them on first use.
//
// Loaded on first use (RS_LAZY_CODECS), every function the coders call
// in zlib, libjpeg, OpenJPEG, jbigkit and jbig2dec is defined here under its own
// name (hidden: nothing outside libpixcore40 sees these), and calls the
// library's function through a table resolved (dlsym, GetProcAddress: the
// loader of framework/platform/library.h) the first time the
// library is needed. The coders keep calling the libraries' functions as
// they always did; they only ask CodecLibraryReady first, which gives them a
// clear failure when the library is missing instead of a process that cannot
// start at all. A function called while its library is not there does
// nothing and returns the library's own failure value (a null pointer,
// false, an error code), which the coders already handle.
#include "codec_libraries.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "codec_library/pixcore40.h"
#include "platform/library.h"
// The declarations take hidden visibility, as the forwarding definitions
// below must; without them the header is read for its version numbers.
#ifndef OPJ_STATIC
#define OPJ_STATIC
#endif
#include <openjpeg.h>
#ifdef RS_HAVE_JBIGKIT
extern "C" {
#include <jbig.h>
}
#endif
#ifdef RS_HAVE_JBIG2DEC
#include <jbig2.h>
#endif

extern "C" {

// The libraries' versions are those of the headers the codec library was
// built against (the sonames it loads are fixed at build time): asking the
// libraries themselves would load every one of them in a process that only
// wants to print versions.
#define RS_VERSION_TEXT_(x) #x
#define RS_VERSION_TEXT(x) RS_VERSION_TEXT_(x)

const char* Pixcore_OpenJpegVersion(void) {
  return "OpenJPEG " RS_VERSION_TEXT(OPJ_VERSION_MAJOR) "." RS_VERSION_TEXT(
      OPJ_VERSION_MINOR) "." RS_VERSION_TEXT(OPJ_VERSION_BUILD);
}

const char* Pixcore_JbigVersion(void) {
#ifdef RS_HAVE_JBIGKIT
  return "jbigkit " JBG_VERSION;
#else
  return "none (built without jbigkit: JBIG is not supported)";
#endif
}

const char* Pixcore_Jbig2Version(void) {
#ifdef RS_HAVE_JBIG2DEC
  // The header's numbers are parenthesised expressions, not plain tokens.
  static const struct Text {
    char s[40];
    Text() {
      std::snprintf(s, sizeof s, "jbig2dec %d.%d", JBIG2_VERSION_MAJOR, JBIG2_VERSION_MINOR);
    }
  } text;
  return text.s;
#else
  return "none (built without jbig2dec: JBIG2 is not supported)";
#endif
}

}  // extern "C"

#ifndef RS_LAZY_CODECS

bool CodecLibraryReady(CodecLibrary) { return true; }

#else

// After <cstdio>, which jpeglib.h needs.
#include <jpeglib.h>
#include <zlib.h>
#ifdef RS_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace {

struct Library {
  const char* soname;
  const char* const* names;
  size_t count;
  void** slots;
  std::once_flag once;
  std::atomic<bool> ready{false};
};

void* OpenCodecLibrary(const char* name) {
#ifdef _WIN32
  // Beside pixcore40.dll first, wherever the host keeps it; then where
  // Windows looks for a DLL by name (the executable's directory first).
  std::string self = rsplatform::ModulePathOf(reinterpret_cast<const void*>(&CodecLibraryReady));
  if (!self.empty()) {
    if (void* beside =
            rsplatform::OpenLibrary((rsplatform::DirectoryOf(self) + "/" + name).c_str()))
      return beside;
  }
#endif
  return rsplatform::OpenLibrary(name);
}

void Load(Library* lib) {
  // The library's symbols serve this table only. Looked up as any
  // dependency of libpixcore40 would be: beside it, then the system's
  // library directories.
  void* handle = OpenCodecLibrary(lib->soname);
  if (!handle) return;
  for (size_t i = 0; i < lib->count; ++i) {
    lib->slots[i] = rsplatform::LibrarySymbol(handle, lib->names[i]);
    if (!lib->slots[i]) {
      // A library without every function is not used; it stays loaded
      // (unloading could race with another thread's lookup).
      return;
    }
  }
  lib->ready.store(true, std::memory_order_release);
}

bool Ready(Library* lib) {
  if (lib->ready.load(std::memory_order_acquire)) return true;
  std::call_once(lib->once, Load, lib);
  return lib->ready.load(std::memory_order_acquire);
}

}  // namespace

// One table per library from a list of X(return type, name, parameters,
// arguments, value when the library is missing).
#define RS_LIB_INDEX(ret, name, params, args, fail) k_##name,
#define RS_LIB_NAME(ret, name, params, args, fail) #name,
#define RS_LIB_FORWARD(lib, ret, name, params, args, fail)                        \
  extern "C" ret name params {                                                    \
    if (!Ready(&lib)) return fail;                                                \
    return reinterpret_cast<ret(*) params>(lib.slots[lib##Index::k_##name]) args; \
  }
#define RS_LIBRARY(lib, soname, LIST)                                           \
  namespace {                                                                   \
  struct lib##Index {                                                           \
    enum : size_t { LIST(RS_LIB_INDEX) kCount };                                \
  };                                                                            \
  const char* const lib##Names[] = {LIST(RS_LIB_NAME)};                         \
  void* lib##Slots[lib##Index::kCount];                                         \
  Library lib{soname, lib##Names, lib##Index::kCount, lib##Slots, {}, {false}}; \
  }

// ---------------------------------------------------------------------------
// zlib: deflate, inflate (where ISA-L does not) and CRC-32, for PNG and JNG.
// Without it a stream does not start and a checksum is 0, which the readers
// report as damaged data.

#define RS_ZLIB_FUNCTIONS(X)                                                            \
  X(uLong, crc32, (uLong crc, const Bytef* data, uInt n), (crc, data, n), 0)            \
  X(int, inflateInit2_, (z_streamp s, int windowBits, const char* version, int size),   \
    (s, windowBits, version, size), Z_VERSION_ERROR)                                    \
  X(int, inflate, (z_streamp s, int flush), (s, flush), Z_STREAM_ERROR)                 \
  X(int, inflateReset, (z_streamp s), (s), Z_STREAM_ERROR)                              \
  X(int, inflateEnd, (z_streamp s), (s), Z_STREAM_ERROR)                                \
  X(int, deflateInit2_,                                                                 \
    (z_streamp s, int level, int method, int windowBits, int memLevel, int strategy,    \
     const char* version, int size),                                                    \
    (s, level, method, windowBits, memLevel, strategy, version, size), Z_VERSION_ERROR) \
  X(int, deflate, (z_streamp s, int flush), (s, flush), Z_STREAM_ERROR)                 \
  X(int, deflateReset, (z_streamp s), (s), Z_STREAM_ERROR)                              \
  X(int, deflateEnd, (z_streamp s), (s), Z_STREAM_ERROR)

RS_LIBRARY(gZlib, RS_SONAME_ZLIB, RS_ZLIB_FUNCTIONS)
#define RS_ZLIB_FORWARD(...) RS_LIB_FORWARD(gZlib, __VA_ARGS__)
RS_ZLIB_FUNCTIONS(RS_ZLIB_FORWARD)

// ---------------------------------------------------------------------------
// libjpeg (8-bit samples; the 12-bit coder is linked in under other names).

namespace {
// Without the library the error manager is left cleared; the coder does not
// go on (it asked CodecLibraryReady).
jpeg_error_mgr* ClearedErrors(jpeg_error_mgr* err) {
  if (err) std::memset(err, 0, sizeof *err);
  return err;
}
}  // namespace

#define RS_JPEG_FUNCTIONS(X)                                                                       \
  X(jpeg_error_mgr*, jpeg_std_error, (jpeg_error_mgr * err), (err), ClearedErrors(err))            \
  X(void, jpeg_CreateCompress, (j_compress_ptr c, int version, size_t size), (c, version, size),   \
    void())                                                                                        \
  X(void, jpeg_CreateDecompress, (j_decompress_ptr d, int version, size_t size),                   \
    (d, version, size), void())                                                                    \
  X(void, jpeg_destroy_compress, (j_compress_ptr c), (c), void())                                  \
  X(void, jpeg_destroy_decompress, (j_decompress_ptr d), (d), void())                              \
  X(void, jpeg_finish_compress, (j_compress_ptr c), (c), void())                                   \
  X(boolean, jpeg_finish_decompress, (j_decompress_ptr d), (d), FALSE)                             \
  X(int, jpeg_read_header, (j_decompress_ptr d, boolean image), (d, image), JPEG_SUSPENDED)        \
  X(JDIMENSION, jpeg_read_scanlines, (j_decompress_ptr d, JSAMPARRAY rows, JDIMENSION n),          \
    (d, rows, n), 0)                                                                               \
  X(boolean, jpeg_resync_to_restart, (j_decompress_ptr d, int desired), (d, desired), FALSE)       \
  X(void, jpeg_set_defaults, (j_compress_ptr c), (c), void())                                      \
  X(void, jpeg_set_quality, (j_compress_ptr c, int quality, boolean baseline),                     \
    (c, quality, baseline), void())                                                                \
  X(void, jpeg_start_compress, (j_compress_ptr c, boolean all), (c, all), void())                  \
  X(boolean, jpeg_start_decompress, (j_decompress_ptr d), (d), FALSE)                              \
  X(JDIMENSION, jpeg_write_scanlines, (j_compress_ptr c, JSAMPARRAY rows, JDIMENSION n),           \
    (c, rows, n), 0)                                                                               \
  X(void, jpeg_save_markers, (j_decompress_ptr d, int code, unsigned int limit), (d, code, limit), \
    void())                                                                                        \
  X(void, jpeg_write_marker, (j_compress_ptr c, int code, const JOCTET* data, unsigned int n),     \
    (c, code, data, n), void())

RS_LIBRARY(gJpeg, RS_SONAME_JPEG, RS_JPEG_FUNCTIONS)
#define RS_JPEG_FORWARD(...) RS_LIB_FORWARD(gJpeg, __VA_ARGS__)
RS_JPEG_FUNCTIONS(RS_JPEG_FORWARD)

// ---------------------------------------------------------------------------
// OpenJPEG.

#define RS_OPJ_FUNCTIONS(X)                                                                        \
  X(opj_codec_t*, opj_create_compress, (OPJ_CODEC_FORMAT f), (f), nullptr)                         \
  X(opj_codec_t*, opj_create_decompress, (OPJ_CODEC_FORMAT f), (f), nullptr)                       \
  X(OPJ_BOOL, opj_decode, (opj_codec_t * c, opj_stream_t * s, opj_image_t * i), (c, s, i),         \
    OPJ_FALSE)                                                                                     \
  X(OPJ_BOOL, opj_decoder_set_strict_mode, (opj_codec_t * c, OPJ_BOOL strict), (c, strict),        \
    OPJ_FALSE)                                                                                     \
  X(void, opj_destroy_codec, (opj_codec_t * c), (c), void())                                       \
  X(OPJ_BOOL, opj_encode, (opj_codec_t * c, opj_stream_t * s), (c, s), OPJ_FALSE)                  \
  X(OPJ_BOOL, opj_end_compress, (opj_codec_t * c, opj_stream_t * s), (c, s), OPJ_FALSE)            \
  X(OPJ_BOOL, opj_end_decompress, (opj_codec_t * c, opj_stream_t * s), (c, s), OPJ_FALSE)          \
  X(opj_image_t*, opj_image_create,                                                                \
    (OPJ_UINT32 n, opj_image_cmptparm_t * parms, OPJ_COLOR_SPACE space), (n, parms, space),        \
    nullptr)                                                                                       \
  X(void, opj_image_destroy, (opj_image_t * i), (i), void())                                       \
  X(OPJ_BOOL, opj_read_header, (opj_stream_t * s, opj_codec_t * c, opj_image_t * *i), (s, c, i),   \
    OPJ_FALSE)                                                                                     \
  X(OPJ_BOOL, opj_set_decode_area,                                                                 \
    (opj_codec_t * c, opj_image_t * i, OPJ_INT32 x0, OPJ_INT32 y0, OPJ_INT32 x1, OPJ_INT32 y1),    \
    (c, i, x0, y0, x1, y1), OPJ_FALSE)                                                             \
  X(void, opj_set_default_decoder_parameters, (opj_dparameters_t * p), (p), void())                \
  X(void, opj_set_default_encoder_parameters, (opj_cparameters_t * p), (p), void())                \
  X(OPJ_BOOL, opj_set_error_handler, (opj_codec_t * c, opj_msg_callback f, void* u), (c, f, u),    \
    OPJ_FALSE)                                                                                     \
  X(OPJ_BOOL, opj_set_info_handler, (opj_codec_t * c, opj_msg_callback f, void* u), (c, f, u),     \
    OPJ_FALSE)                                                                                     \
  X(OPJ_BOOL, opj_set_warning_handler, (opj_codec_t * c, opj_msg_callback f, void* u), (c, f, u),  \
    OPJ_FALSE)                                                                                     \
  X(OPJ_BOOL, opj_setup_decoder, (opj_codec_t * c, opj_dparameters_t * p), (c, p), OPJ_FALSE)      \
  X(OPJ_BOOL, opj_setup_encoder, (opj_codec_t * c, opj_cparameters_t * p, opj_image_t * i),        \
    (c, p, i), OPJ_FALSE)                                                                          \
  X(OPJ_BOOL, opj_start_compress, (opj_codec_t * c, opj_image_t * i, opj_stream_t * s), (c, i, s), \
    OPJ_FALSE)                                                                                     \
  X(opj_stream_t*, opj_stream_create, (OPJ_SIZE_T n, OPJ_BOOL input), (n, input), nullptr)         \
  X(void, opj_stream_destroy, (opj_stream_t * s), (s), void())                                     \
  X(void, opj_stream_set_read_function, (opj_stream_t * s, opj_stream_read_fn f), (s, f), void())  \
  X(void, opj_stream_set_seek_function, (opj_stream_t * s, opj_stream_seek_fn f), (s, f), void())  \
  X(void, opj_stream_set_skip_function, (opj_stream_t * s, opj_stream_skip_fn f), (s, f), void())  \
  X(void, opj_stream_set_user_data,                                                                \
    (opj_stream_t * s, void* data, opj_stream_free_user_data_fn f), (s, data, f), void())          \
  X(void, opj_stream_set_user_data_length, (opj_stream_t * s, OPJ_UINT64 n), (s, n), void())       \
  X(void, opj_stream_set_write_function, (opj_stream_t * s, opj_stream_write_fn f), (s, f), void())

RS_LIBRARY(gOpenJpeg, RS_SONAME_OPENJPEG, RS_OPJ_FUNCTIONS)
#define RS_OPJ_FORWARD(...) RS_LIB_FORWARD(gOpenJpeg, __VA_ARGS__)
RS_OPJ_FUNCTIONS(RS_OPJ_FORWARD)

// ---------------------------------------------------------------------------
// jbigkit.

#ifdef RS_HAVE_JBIGKIT
#define RS_JBG_FUNCTIONS(X)                                                                     \
  X(void, jbg_dec_init, (jbg_dec_state * s), (s), void())                                       \
  X(int, jbg_dec_in, (jbg_dec_state * s, unsigned char* data, size_t n, size_t* used),          \
    (s, data, n, used), JBG_EINVAL)                                                             \
  X(unsigned long, jbg_dec_getwidth, (const jbg_dec_state* s), (s), 0)                          \
  X(unsigned long, jbg_dec_getheight, (const jbg_dec_state* s), (s), 0)                         \
  X(unsigned char*, jbg_dec_getimage, (const jbg_dec_state* s, int plane), (s, plane), nullptr) \
  X(void, jbg_dec_free, (jbg_dec_state * s), (s), void())

RS_LIBRARY(gJbig, RS_SONAME_JBIG, RS_JBG_FUNCTIONS)
#define RS_JBG_FORWARD(...) RS_LIB_FORWARD(gJbig, __VA_ARGS__)
RS_JBG_FUNCTIONS(RS_JBG_FORWARD)
#endif

// ---------------------------------------------------------------------------
// jbig2dec.

#ifdef RS_HAVE_JBIG2DEC
#define RS_JBIG2_FUNCTIONS(X)                                                                  \
  X(Jbig2Ctx*, jbig2_ctx_new_imp,                                                              \
    (Jbig2Allocator * a, Jbig2Options o, Jbig2GlobalCtx * g, Jbig2ErrorCallback e, void* ed,   \
     int major, int minor),                                                                    \
    (a, o, g, e, ed, major, minor), nullptr)                                                   \
  X(Jbig2Allocator*, jbig2_ctx_free, (Jbig2Ctx * c), (c), nullptr)                             \
  X(Jbig2GlobalCtx*, jbig2_make_global_ctx, (Jbig2Ctx * c), (c), nullptr)                      \
  X(Jbig2Allocator*, jbig2_global_ctx_free, (Jbig2GlobalCtx * g), (g), nullptr)                \
  X(int, jbig2_data_in, (Jbig2Ctx * c, const unsigned char* data, size_t n), (c, data, n), -1) \
  X(Jbig2Image*, jbig2_page_out, (Jbig2Ctx * c), (c), nullptr)                                 \
  X(void, jbig2_release_page, (Jbig2Ctx * c, Jbig2Image * i), (c, i), void())                  \
  X(int, jbig2_complete_page, (Jbig2Ctx * c), (c), -1)

RS_LIBRARY(gJbig2, RS_SONAME_JBIG2DEC, RS_JBIG2_FUNCTIONS)
#define RS_JBIG2_FORWARD(...) RS_LIB_FORWARD(gJbig2, __VA_ARGS__)
RS_JBIG2_FUNCTIONS(RS_JBIG2_FORWARD)
#endif

// ---------------------------------------------------------------------------
// ISA-L's inflater (DZip falls back on zlib without it).

#ifdef RS_HAVE_ISAL
#define RS_ISAL_FUNCTIONS(X)                                    \
  X(void, isal_inflate_init, (inflate_state * s), (s), void())  \
  X(void, isal_inflate_reset, (inflate_state * s), (s), void()) \
  X(int, isal_inflate, (inflate_state * s), (s), ISAL_INVALID_BLOCK)

RS_LIBRARY(gIsal, RS_SONAME_ISAL, RS_ISAL_FUNCTIONS)
#define RS_ISAL_FORWARD(...) RS_LIB_FORWARD(gIsal, __VA_ARGS__)
RS_ISAL_FUNCTIONS(RS_ISAL_FORWARD)
#endif

bool CodecLibraryReady(CodecLibrary library) {
  switch (library) {
    case CodecLibrary::kZlib:
      return Ready(&gZlib);
    case CodecLibrary::kJpeg:
      return Ready(&gJpeg);
    case CodecLibrary::kOpenJpeg:
      return Ready(&gOpenJpeg);
    case CodecLibrary::kJbig:
#ifdef RS_HAVE_JBIGKIT
      return Ready(&gJbig);
#else
      return false;
#endif
    case CodecLibrary::kJbig2:
#ifdef RS_HAVE_JBIG2DEC
      return Ready(&gJbig2);
#else
      return false;
#endif
    case CodecLibrary::kIsal:
#ifdef RS_HAVE_ISAL
      return Ready(&gIsal);
#else
      return false;
#endif
  }
  return false;
}

#endif  // RS_LAZY_CODECS
