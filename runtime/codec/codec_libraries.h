// The codec libraries libpixcore40 loads when a coder first needs them
// (zlib, libjpeg, OpenJPEG, jbigkit, jbig2dec, and ISA-L's inflater), so that a process pays for
// loading and relocating only the ones it uses. Internal to the codec library.
#ifndef RSFORMATS_CODEC_LIBRARIES_H
#define RSFORMATS_CODEC_LIBRARIES_H

enum class CodecLibrary { kZlib, kJpeg, kOpenJpeg, kJbig, kJbig2, kIsal };

// Loads the library (by the soname the build linked against) and resolves
// every function the coders call, once per process; true when all are there.
// A coder asks before its first call into the library and fails with a
// status of its own when this is false. Thread-safe. Built with
// RS_LAZY_CODECS off, the libraries are linked and this is always true.
bool CodecLibraryReady(CodecLibrary library);

#endif  // RSFORMATS_CODEC_LIBRARIES_H
