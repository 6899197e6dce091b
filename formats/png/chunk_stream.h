// The chunk layer shared by PNG and JNG: signatures, chunk reading through
// one 32768-byte buffer, passing over chunks, chunk writing with length and
// CRC, the IEND rule, and the metadata chunks both formats carry (gAMA, pHYs,
// tEXt, zTXt, iCCP, eXIf). PngContext (png_private.h) and JngContext derive from it.
#ifndef RSFORMATS_PNG_CHUNK_STREAM_H
#define RSFORMATS_PNG_CHUNK_STREAM_H

#include <cstdint>

#include "codec_library/pixcore40.h"
#include "host_runtime/hostlib40.h"
#include "rsformats/rsformats.h"

namespace png {

// Chunk types as the u32 of their four bytes in file order.
enum : uint32_t {
  CHUNK_IHDR = FourCC("IHDR"),
  CHUNK_PLTE = FourCC("PLTE"),
  CHUNK_IDAT = FourCC("IDAT"),
  CHUNK_IEND = FourCC("IEND"),
  CHUNK_tRNS = FourCC("tRNS"),
  CHUNK_bKGD = FourCC("bKGD"),
  CHUNK_gAMA = FourCC("gAMA"),
  CHUNK_pHYs = FourCC("pHYs"),
  CHUNK_tEXt = FourCC("tEXt"),
  CHUNK_zTXt = FourCC("zTXt"),
  CHUNK_iCCP = FourCC("iCCP"),
  CHUNK_eXIf = FourCC("eXIf"),
  CHUNK_JHDR = FourCC("JHDR"),
  CHUNK_JDAT = FourCC("JDAT"),
  CHUNK_JDAA = FourCC("JDAA"),
  CHUNK_JdAA = FourCC("JdAA"),
  CHUNK_CgBI = FourCC("CgBI"),
};

// Bits of ChunkStream::seen.
enum : uint32_t {
  SEEN_HEADER = 1u << 0,  // IHDR (PNG) or JHDR (JNG)
  SEEN_PLTE = 1u << 1,
  SEEN_BKGD = 1u << 2,
  SEEN_TRNS = 1u << 3,
  SEEN_IDAT = 1u << 4,
  SEEN_JDAT = 1u << 5,
  SEEN_JDAA = 1u << 6,
  SEEN_GAMA = 1u << 7,
  SEEN_IEND = 1u << 8,
  SEEN_ZSTREAM_END = 1u << 9,    // the image's deflate stream has ended
  SEEN_CONTINUATION = 1u << 10,  // header of a following IDAT being read
  SEEN_TAIL = 1u << 11,          // the chunks after the first IDAT have been scanned
  SEEN_ICCP = 1u << 12,          // an iCCP chunk was met (only the first one counts)
  SEEN_EXIF = 1u << 13,          // an eXIf chunk was met (only the first one counts)
};

// Bits of ChunkStream::diagnostics.
enum : uint32_t {
  DIAG_IMAGE_DATA_MISSING = 1u << 0,  // image data ended early: FMT_W_TRUNCATED
  DIAG_APPLE_VARIANT = 1u << 1,       // a CgBI chunk: not standard PNG, refused
  DIAG_IMAGE_DATA_DAMAGED = 1u << 2,  // the deflate data is invalid: FMT_W_DECOMPRESS
};

// Results of ReadSignature and values of signatureKind.
enum : int32_t {
  SIGNATURE_PNG = 0,
  SIGNATURE_JNG = 1,
  SIGNATURE_NONE = -2,  // not read yet, or neither signature
};

constexpr uint32_t kChunkBufferSize = 32768;
// ChunkStream::background when the file has no bKGD.
constexpr uint32_t kNoBackground = 0xFF000000u;
constexpr uint32_t kTextSlotCount = 13;  // twelve keywords and one for the rest
// Inflated zTXt text a slot may reach; the rest of a larger text is dropped
// so that a small compressed chunk cannot claim unbounded memory.
constexpr int32_t kMaxTextSlotChars = 1 << 22;
// Largest ICC profile or Exif block read or written; a larger one is passed
// over (the page still reads) rather than claiming that much memory.
constexpr uint32_t kMaxMetadataBytes = 16u << 20;

// The twelve keywords in slot order, and the property ids of all 13 slots.
extern const wchar_t* const kTextKeywords[12];
extern const uint32_t kTextPropertyIds[kTextSlotCount];

// The eight signature bytes that open a PNG and a JNG file.
extern const uint8_t kPngSignature[8];
extern const uint8_t kJngSignature[8];

// Reads 8 bytes at the stream's position: SIGNATURE_PNG, SIGNATURE_JNG or
// SIGNATURE_NONE (also when 8 bytes cannot be read). lastResult, if given,
// receives the read's result.
int32_t ReadStreamSignature(DSIO* s, uint64_t* lastResult);

class ChunkStream {
 public:
  ChunkStream();
  virtual ~ChunkStream();
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  // Makes ioBuffer hold at least n bytes (at most kChunkBufferSize), keeping
  // a larger one; false when memory runs out.
  bool ReserveBuffer(uint32_t n);
  // The buffer for reading `stream`: as large as the stream when that is
  // smaller than kChunkBufferSize, else kChunkBufferSize.
  bool ReserveReadBuffer();
  // Status half of the last stream result.
  uint32_t LastStatus() const { return IoStatus(int64_t(lastResult)); }

  // Reading.
  int32_t ReadSignature(DSIO* s);
  uint32_t ReadBytes(uint8_t* buffer, uint32_t n);
  bool ReadChunkHeader();
  uint32_t ReadChunkData(uint8_t* buffer, uint32_t n);
  uint32_t SkipChunk(uint32_t n);
  uint32_t SeekPast(uint32_t n);
  // Bytes left in the stream after the current position (0 when unknown).
  uint64_t StreamBytesLeft();
  // IEND: accepted after the header and image data; FMT_E_CORRUPT otherwise.
  uint32_t HandleIend();

  // The metadata chunks PNG and JNG share (gAMA, pHYs, tEXt, zTXt, iCCP,
  // eXIf), called with the chunk header read: true when `type` is one of
  // them, its handler's result then in *status; false for any other type,
  // with nothing read. Each reader passes 0 for a shared chunk it does not
  // take where it stands.
  bool HandleSharedChunk(uint32_t type, uint32_t* status);

  // Metadata handlers, called with the chunk header read.
  uint32_t HandleGama();
  uint32_t HandlePhys();
  uint32_t HandleText();
  uint32_t HandleZtxt();
  // The text slot for the keyword at the start of the chunk data, or -1.
  int32_t FindTextSlot();
  // One string property per non-empty text slot.
  void PutTextProperties(PropertyList* props);
  // iCCP: the profile inflated into iccProfile when the chunk is whole and
  // its stream inflates to its end within kMaxMetadataBytes; anything else
  // leaves no profile. Only the first iCCP is looked at.
  uint32_t HandleIccp();
  // eXIf: the block into exifData when it starts with a TIFF byte-order mark
  // and is at most kMaxMetadataBytes. Only the first eXIf is looked at.
  uint32_t HandleExif();
  // ICCP and EXIF block properties for what HandleIccp/HandleExif kept.
  void PutMetadataProperties(PropertyList* props);

  // Writing.
  uint32_t WriteRaw(const uint8_t* data, uint32_t n);
  uint32_t WriteChunk(uint32_t type, uint32_t length, const uint8_t* data);
  bool WriteTextChunks(PropertyList* props);
  bool WritePhys(PropertyList* props);
  // iCCP ("ICC profile", deflated) from an ICCP block property, eXIf from an
  // EXIF one; nothing when the property is absent, empty, larger than
  // kMaxMetadataBytes or (Exif) without a byte-order mark, nor for a profile
  // whose colour space does not fit the image (grey images take GRAY
  // profiles, colour and palette images RGB ones).
  // Return 0, or the failure status (writing, memory, compression).
  uint32_t WriteIccp(PropertyList* props, bool greyImage);
  uint32_t WriteExif(PropertyList* props);

  DBitsData rowLock;              // record for LockRow/UnlockRow
  DSIO* stream = nullptr;         // host stream of the current call
  uint32_t mode = 0;              // CreateContext argument, kept only
  DCallback* progress = nullptr;  // progress of ReadPage/WritePage, else null
  int32_t signatureKind = SIGNATURE_NONE;
  uint64_t lastResult = 0;  // last DSIO result: status high, count low
  double fileGamma = 0;     // from gAMA; 0 until one is read
  double displayGamma = 2.2;
  uint32_t dpiX = 96, dpiY = 96;  // dots per inch, from pHYs in metres
  bool dpiStored = false;         // a pHYs chunk in metres was read
  uint8_t* ioBuffer = nullptr;    // bufferSize bytes, from ReserveBuffer
  uint32_t bufferSize = 0;
  uint32_t runningCrc = 0;              // CRC of the chunk being written
  uint32_t chunkRemaining = 0;          // unread data bytes of the current chunk
  uint32_t chunkType = 0;               // type of the current chunk
  uint32_t seen = 0;                    // SEEN_... bits
  uint32_t diagnostics = 0;             // DIAG_... bits
  PaletteEntry palette[256];            // PLTE or the default palette
  uint32_t paletteCount = 0;            // entries in use
  uint32_t background = kNoBackground;  // bKGD as 0x00BBGGRR
  DStringW texts[kTextSlotCount];
  uint8_t* iccProfile = nullptr;  // inflated iCCP profile (MKallocI), or null
  uint32_t iccSize = 0;
  uint8_t* exifData = nullptr;  // eXIf block (MKallocI), or null
  uint32_t exifSize = 0;
};

}  // namespace png

#endif  // RSFORMATS_PNG_CHUNK_STREAM_H
