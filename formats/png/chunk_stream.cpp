#include "png/chunk_stream.h"

#include <cstring>
#include <new>

#include "platform/byteorder.h"
#include "platform/mk_block.h"
#include "platform/platform.h"
#include "properties/properties.h"

namespace png {

using byteorder::Be32;
using byteorder::PutBe32;

const wchar_t* const kTextKeywords[12] = {
    L"Title",      L"Author",  L"Description", L"Copyright", L"Creation Time", L"Software",
    L"Disclaimer", L"Warning", L"Source",      L"Comment",   L"Annotation",    L"URL"};

const uint32_t kTextPropertyIds[kTextSlotCount] = {
    PROP_TX00, PROP_TX01, PROP_TX02, PROP_TX03, PROP_TX04, PROP_TX05, PROP_TX06,
    PROP_TX07, PROP_TX08, PROP_TX09, PROP_TX0A, PROP_TX0B, PROP_TXFF};

const uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
const uint8_t kJngSignature[8] = {0x8B, 0x4A, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

ChunkStream::ChunkStream() {
  std::memset(&rowLock, 0, sizeof(rowLock));
  std::memset(palette, 0, sizeof(palette));
}

ChunkStream::~ChunkStream() {
  MKfree(ioBuffer);
  MKfree(iccProfile);
  MKfree(exifData);
}

bool ChunkStream::ReserveBuffer(uint32_t n) {
  if (n > kChunkBufferSize) n = kChunkBufferSize;
  if (ioBuffer && bufferSize >= n) return true;
  uint8_t* b = static_cast<uint8_t*>(MKallocI(n, MK_ZERO_FILL));
  if (!b) return false;
  MKfree(ioBuffer);
  ioBuffer = b;
  bufferSize = n;
  return true;
}

bool ChunkStream::ReserveReadBuffer() {
  // A file smaller than the full buffer never needs more than its size at
  // once; a small image does not pay for allocating and zeroing 32 KB.
  int64_t size = stream ? stream->GetDataSize() : -1;
  uint32_t n = kChunkBufferSize;
  if (size >= 0 && uint64_t(size) < kChunkBufferSize) n = size < 256 ? 256 : uint32_t(size);
  return ReserveBuffer(n);
}

int32_t ChunkStream::ReadSignature(DSIO* s) { return ReadStreamSignature(s, &lastResult); }

int32_t ReadStreamSignature(DSIO* s, uint64_t* lastResult) {
  uint8_t sig[8];
  if (!s) return SIGNATURE_NONE;
  int64_t r = s->Read(sig, 8);
  if (lastResult) *lastResult = uint64_t(r);
  if (IoFailed(r) || IoCount(r) != 8) return SIGNATURE_NONE;
  if (std::memcmp(sig, kPngSignature, 8) == 0) return SIGNATURE_PNG;
  if (std::memcmp(sig, kJngSignature, 8) == 0) return SIGNATURE_JNG;
  return SIGNATURE_NONE;
}

uint32_t ChunkStream::ReadBytes(uint8_t* buffer, uint32_t n) {
  int64_t r = stream->Read(buffer, n);
  lastResult = uint64_t(r);
  if (!IoFailed(r)) return IoCount(r);
  if (IoStatus(r) != IO_E_ENDOFDATA || IoCount(r) == 0) return 0;
  uint32_t left = IoCount(r) < n ? IoCount(r) : n;
  r = stream->Read(buffer, left);
  lastResult = uint64_t(r);
  return IoFailed(r) ? 0 : IoCount(r);
}

bool ChunkStream::ReadChunkHeader() {
  // Length and type in one read when both are there; a read that fails
  // leaves the stream where it was, and the two reads below then meet the
  // end where it is.
  uint8_t h[8];
  int64_t r = stream->Read(h, 8);
  if (!IoFailed(r) && IoCount(r) == 8) {
    lastResult = uint64_t(r);
    chunkRemaining = Be32(h);
    chunkType = Be32(h + 4);
    return true;
  }
  uint8_t b[4];
  if (ReadBytes(b, 4) < 4) return false;
  chunkRemaining = Be32(b);
  if (ReadBytes(b, 4) < 4) return false;
  chunkType = Be32(b);
  return true;
}

uint32_t ChunkStream::ReadChunkData(uint8_t* buffer, uint32_t n) {
  return n ? ReadBytes(buffer, n) : 0;
}

uint32_t ChunkStream::SkipChunk(uint32_t n) {
  uint32_t done = 0;
  while (n - done > bufferSize) {
    uint32_t got = ReadBytes(ioBuffer, bufferSize);
    if (got == 0) return done;
    done += got;
  }
  if (n > done) done += ReadBytes(ioBuffer, n - done);
  uint8_t crc[4];
  ReadBytes(crc, 4);
  return done;
}

uint32_t ChunkStream::SeekPast(uint32_t n) {
  int64_t r = stream->Seek(SEEK_FROM_CURRENT, int64_t(n));
  lastResult = uint64_t(r);
  return IoFailed(r) ? 0 : n;
}

uint64_t ChunkStream::StreamBytesLeft() {
  int64_t size = stream->GetDataSize();
  int64_t pos = stream->GetCurPos();
  if (size < 0 || pos < 0 || size <= pos) return 0;
  return uint64_t(size - pos);
}

uint32_t ChunkStream::HandleIend() {
  if (!(seen & SEEN_HEADER) || !(seen & (SEEN_IDAT | SEEN_JDAT))) return FMT_E_CORRUPT;
  uint32_t n = chunkRemaining;
  chunkRemaining = 0;
  uint32_t done = 0;
  while (done < n) {
    uint32_t k = n - done < bufferSize ? n - done : bufferSize;
    uint32_t got = ReadBytes(ioBuffer, k);
    done += got;
    if (got < k) break;
  }
  // The flag says the file is whole: IEND with its data and CRC.
  uint8_t crc[4];
  if (ReadBytes(crc, 4) == 4 && done == n) seen |= SEEN_IEND;
  return 0;
}

// ---------------------------------------------------------------------------
// The shared metadata chunks.

bool ChunkStream::HandleSharedChunk(uint32_t type, uint32_t* status) {
  switch (type) {
    case CHUNK_gAMA:
      *status = HandleGama();
      return true;
    case CHUNK_pHYs:
      *status = HandlePhys();
      return true;
    case CHUNK_tEXt:
      *status = HandleText();
      return true;
    case CHUNK_zTXt:
      *status = HandleZtxt();
      return true;
    case CHUNK_iCCP:
      *status = HandleIccp();
      return true;
    case CHUNK_eXIf:
      *status = HandleExif();
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// gAMA and pHYs.

uint32_t ChunkStream::HandleGama() {
  if (chunkRemaining >= 4) {
    uint8_t b[4];
    if (ReadChunkData(b, 4) < 4) return LastStatus();
    chunkRemaining -= 4;
    double g = double(int32_t(Be32(b))) / 100000.0;
    if (g > 21474.83) g = 21474.83;
    fileGamma = g;
    seen |= SEEN_GAMA;
  }
  SkipChunk(chunkRemaining);
  return 0;
}

uint32_t ChunkStream::HandlePhys() {
  if (chunkRemaining >= 9) {
    uint8_t b[9];
    if (ReadChunkData(b, 9) < 9) return LastStatus();
    chunkRemaining -= 9;
    if (b[8] == 1) {
      dpiX = uint32_t(double(Be32(b)) * 0.0254 + 0.5);
      dpiY = uint32_t(double(Be32(b + 4)) * 0.0254 + 0.5);
      dpiStored = true;
    }
  }
  SkipChunk(chunkRemaining);
  return 0;
}

bool ChunkStream::WritePhys(PropertyList* props) {
  Property* px = FindProperty(props, PROP_DPIX);
  Property* py = FindProperty(props, PROP_DPIY);
  if (!px && !py) return true;
  uint32_t x = uint32_t((px ? px : py)->value.u);
  uint32_t y = uint32_t((py ? py : px)->value.u);
  dpiX = x;
  dpiY = y;
  // Pixels per metre, held to what the chunk's 32-bit fields can carry (a
  // resolution above about 109 million dots per inch is written as the
  // largest one).
  auto perMetre = [](uint32_t dpi) {
    double v = double(dpi) / 0.0254 + 0.5;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(v);
  };
  uint8_t b[9];
  PutBe32(b, perMetre(x));
  PutBe32(b + 4, perMetre(y));
  b[8] = 1;
  return WriteChunk(CHUNK_pHYs, 9, b) == 21;
}

// ---------------------------------------------------------------------------
// Text.

namespace {

// Whether the Latin-1 keyword of n bytes is the ASCII keyword k, letters in
// either case. Keywords of other letters never match an ASCII one.
bool SameKeyword(const uint8_t* keyword, uint32_t n, const wchar_t* k) {
  for (uint32_t i = 0; i < n; ++i, ++k) {
    if (*k == 0) return false;
    uint32_t a = keyword[i], b = uint32_t(*k);
    if (a - 'A' < 26) a += 'a' - 'A';
    if (b - 'A' < 26) b += 'a' - 'A';
    if (a != b) return false;
  }
  return *k == 0;
}

}  // namespace

int32_t ChunkStream::FindTextSlot() {
  if (chunkRemaining == 0) return -1;
  // The keyword and its terminator are read at once (at most 81 bytes, as
  // far as the chunk goes); the bytes read past the terminator are given
  // back to the stream.
  uint8_t keyword[81];
  const uint32_t want = chunkRemaining < 81 ? chunkRemaining : 81;
  const uint32_t got = ReadChunkData(keyword, want);
  uint32_t len = 0;
  const uint32_t scan = got < 80 ? got : 80;
  while (len < scan && keyword[len] != 0) ++len;
  const bool terminated = len < scan;
  if (!terminated) {
    // No terminator in the first 80 bytes: those are used up. A chunk that
    // ends first is met by the next read as before.
    chunkRemaining -= scan;
    if (got > scan && IoFailed(stream->Seek(SEEK_FROM_CURRENT, -int64_t(got - scan)))) return -1;
    if (got < want && scan < 80) {
      uint8_t c;
      ReadChunkData(&c, 1);
    }
    return -1;
  }
  chunkRemaining -= len + 1;
  if (got > len + 1) {
    int64_t r = stream->Seek(SEEK_FROM_CURRENT, -int64_t(got - len - 1));
    if (IoFailed(r)) {
      lastResult = uint64_t(r);
      return -1;
    }
  }
  // An empty keyword is not a keyword at all: its text is dropped.
  if (len == 0) return -1;
  for (int32_t i = 0; i < 12; ++i)
    if (SameKeyword(keyword, len, kTextKeywords[i])) return i;
  return 12;
}

uint32_t ChunkStream::HandleText() {
  int32_t slot = FindTextSlot();
  if (slot < 0 && StatusFailed(LastStatus())) return LastStatus();
  if (slot >= 0 && chunkRemaining > 0) {
    // The chunk length is only a claim: never allocate more than the stream
    // can still deliver.
    uint64_t want = chunkRemaining;
    uint64_t left = StreamBytesLeft();
    if (want > left) want = left;
    // A text that fits is read into the chunk buffer, which holds nothing
    // while the chunks are scanned.
    MKBlock<char> block;
    const bool inBuffer = want < bufferSize;
    if (!inBuffer) block.Allocate(want + 1);
    char* text = inBuffer ? reinterpret_cast<char*>(ioBuffer) : block.get();
    if (text) {
      uint32_t got = ReadChunkData(reinterpret_cast<uint8_t*>(text), uint32_t(want));
      if (got > 0 && int8_t(text[0]) >= 0x20) {
        text[got] = 0;
        texts[slot].Append(text, -1);
      }
      chunkRemaining -= got;
    }
  }
  SkipChunk(chunkRemaining);
  return 0;
}

uint32_t ChunkStream::HandleZtxt() {
  int32_t slot = FindTextSlot();
  if (slot < 0 && StatusFailed(LastStatus())) return LastStatus();
  if (slot < 0 || chunkRemaining == 0) {
    SkipChunk(chunkRemaining);
    return 0;
  }
  uint8_t method = 0;
  uint32_t got = ReadChunkData(&method, 1);
  chunkRemaining -= 1;
  if (got < 1 || method != 0) {
    SkipChunk(chunkRemaining);
    return 0;
  }
  DZip* zip = new (std::nothrow) DZip;
  if (zip && zip->InitDecompress(15) == DZ_OK) {
    uint8_t block[1024];
    zip->SetOutBuffer(block, sizeof(block));
    zip->SetInBuffer(ioBuffer, 0);
    for (;;) {
      if (zip->GetAvailIn() == 0) {
        uint32_t n = chunkRemaining < bufferSize ? chunkRemaining : bufferSize;
        uint32_t read = ReadChunkData(ioBuffer, n);
        zip->SetInBuffer(ioBuffer, read);
        chunkRemaining -= n;
      }
      int32_t r = zip->Decompress(DZ_PARTIAL_FLUSH);
      if (r != DZ_OK) break;
      if (zip->GetAvailOut() == 0) {
        texts[slot].Append(reinterpret_cast<const char*>(block), sizeof(block));
        zip->SetOutBuffer(block, sizeof(block));
        if (texts[slot].GetLength() >= kMaxTextSlotChars) break;
      }
    }
    uint32_t produced = uint32_t(sizeof(block)) - zip->GetAvailOut();
    if (produced) texts[slot].Append(reinterpret_cast<const char*>(block), long(produced));
    zip->Reset();
  }
  if (zip) {
    zip->End();
    delete zip;
  }
  SkipChunk(chunkRemaining);
  return 0;
}

void ChunkStream::PutTextProperties(PropertyList* props) {
  for (uint32_t i = 0; i < kTextSlotCount; ++i) {
    if (texts[i].GetLength() == 0) continue;
    SetWideStringProperty(props, kTextPropertyIds[i], texts[i].GetText(), texts[i].GetLength());
  }
}

bool ChunkStream::WriteTextChunks(PropertyList* props) {
  for (uint32_t i = 0; i < 12; ++i) {
    Property* p = FindProperty(props, kTextPropertyIds[i]);
    // Only text values are written; another kind under a text id is ignored.
    if (!p || p->type != PT_STRING || !p->value.text) continue;
    DString text(p->value.text);
    if (text.GetLength() <= 0) continue;
    uint32_t keyLen = uint32_t(wcslen(kTextKeywords[i]));
    uint64_t total = uint64_t(keyLen) + 1 + uint64_t(text.GetLength());
    MKBlock<> data;
    if (!data.Allocate(total)) return false;
    for (uint32_t k = 0; k < keyLen; ++k) data[k] = uint8_t(kTextKeywords[i][k]);
    data[keyLen] = 0;
    std::memcpy(data.get() + keyLen + 1, text.GetText(), size_t(text.GetLength()));
    WriteChunk(CHUNK_tEXt, uint32_t(total), data.get());
    if (StatusFailed(LastStatus())) return false;
  }
  return !StatusFailed(LastStatus());
}

// ---------------------------------------------------------------------------
// ICC profile and Exif.

namespace {

bool HasTiffByteOrderMark(const uint8_t* p, uint64_t n) {
  static const uint8_t kIntel[4] = {'I', 'I', 0x2A, 0};
  static const uint8_t kMotorola[4] = {'M', 'M', 0, 0x2A};
  return n >= 4 && (std::memcmp(p, kIntel, 4) == 0 || std::memcmp(p, kMotorola, 4) == 0);
}

const char kIccProfileName[] = "ICC profile";

}  // namespace

uint32_t ChunkStream::HandleIccp() {
  if (seen & SEEN_ICCP) {
    SkipChunk(chunkRemaining);
    return 0;
  }
  seen |= SEEN_ICCP;
  // Profile name (1 to 79 bytes), its terminator and the compression method
  // come first; what is read past them starts the compressed profile.
  uint8_t head[82];
  const uint32_t want = chunkRemaining < sizeof(head) ? chunkRemaining : uint32_t(sizeof(head));
  const uint32_t got = ReadChunkData(head, want);
  chunkRemaining -= got;
  uint32_t len = 0;
  while (len < got && len < 80 && head[len] != 0) ++len;
  if (got < want || len == 0 || len >= 80 || len + 2 > got || head[len + 1] != 0) {
    SkipChunk(chunkRemaining);
    return 0;
  }
  DZip* inflater = new (std::nothrow) DZip;
  if (!inflater || inflater->InitDecompress(15, kMaxMetadataBytes) != DZ_OK) {
    delete inflater;
    SkipChunk(chunkRemaining);
    return 0;
  }
  uint32_t capacity = 65536;
  uint8_t* out = static_cast<uint8_t*>(MKallocI(capacity, MK_ZERO_FILL));
  bool ended = false;
  if (out) {
    inflater->SetInBuffer(head + len + 2, got - (len + 2));
    inflater->SetOutBuffer(out, capacity);
    for (;;) {
      if (inflater->GetAvailIn() == 0) {
        if (chunkRemaining == 0) break;  // the chunk ends before the stream does
        const uint32_t n = chunkRemaining < bufferSize ? chunkRemaining : bufferSize;
        const uint32_t read = ReadChunkData(ioBuffer, n);
        chunkRemaining -= read;
        if (read == 0) break;  // the file ends inside the chunk
        inflater->SetInBuffer(ioBuffer, read);
      }
      const int32_t r = inflater->Decompress(DZ_PARTIAL_FLUSH);
      if (r == DZ_STREAM_END) {
        ended = true;
        break;
      }
      if (r != DZ_OK) break;
      if (inflater->GetAvailOut() == 0) {
        // A profile beyond the bound is not kept at all, not kept cut.
        if (capacity >= kMaxMetadataBytes) break;
        const uint32_t grown = capacity * 2 < kMaxMetadataBytes ? capacity * 2 : kMaxMetadataBytes;
        uint8_t* bigger = static_cast<uint8_t*>(MKreallocI(out, grown, 0));
        if (!bigger) break;
        out = bigger;
        inflater->SetOutBuffer(out + capacity, grown - capacity);
        capacity = grown;
      }
    }
  }
  const uint64_t produced = inflater->GetTotalOut();
  inflater->End();
  delete inflater;
  if (ended && produced > 0 && produced <= capacity) {
    MKfree(iccProfile);
    iccProfile = out;
    iccSize = uint32_t(produced);
  } else {
    MKfree(out);
  }
  SkipChunk(chunkRemaining);
  return 0;
}

uint32_t ChunkStream::HandleExif() {
  const uint32_t n = chunkRemaining;
  if (seen & SEEN_EXIF) {
    SkipChunk(n);
    return 0;
  }
  seen |= SEEN_EXIF;
  // The length is only a claim: a block larger than the bound or than what
  // the stream still holds is passed over before anything is allocated.
  const int64_t size = stream->GetDataSize();
  const bool beyondStream = size >= 0 && uint64_t(n) > StreamBytesLeft();
  if (n < 4 || n > kMaxMetadataBytes || beyondStream) {
    SkipChunk(n);
    return 0;
  }
  MKBlock<> block;
  if (!block.Allocate(n)) {
    SkipChunk(n);
    return 0;
  }
  const uint32_t got = ReadChunkData(block.get(), n);
  chunkRemaining -= got;
  if (got == n && HasTiffByteOrderMark(block.get(), n)) {
    MKfree(exifData);
    exifData = block.release();
    exifSize = n;
  }
  SkipChunk(chunkRemaining);
  return 0;
}

void ChunkStream::PutMetadataProperties(PropertyList* props) {
  if (iccProfile) SetBlobProperty(props, PROP_ICCP, iccProfile, iccSize);
  if (exifData) SetBlobProperty(props, PROP_EXIF, exifData, exifSize);
}

uint32_t ChunkStream::WriteIccp(PropertyList* props, bool greyImage) {
  uint64_t size = 0;
  const uint8_t* profile = static_cast<const uint8_t*>(GetBlobProperty(props, PROP_ICCP, &size));
  if (!profile || size < 20 || size > kMaxMetadataBytes) return 0;
  // The header's colour space (bytes 16 to 19): a profile of another space
  // than the written pixels would misdescribe them, and readers refuse it.
  if (std::memcmp(profile + 16, greyImage ? "GRAY" : "RGB ", 4) != 0) return 0;
  // Name, terminator, method 0, then the zlib stream; deflate never grows
  // its input by more than a few bytes a 16 KiB block.
  const uint32_t head = uint32_t(sizeof(kIccProfileName)) + 1;
  const uint64_t capacity = head + size + (size >> 8) + 1024;
  MKBlock<> data;
  DZip* deflater = data.Allocate(capacity) ? new (std::nothrow) DZip : nullptr;
  if (!deflater) return FMT_E_OUTOFMEMORY;
  std::memcpy(data.get(), kIccProfileName, sizeof(kIccProfileName));
  data[head - 1] = 0;  // compression method: deflate
  uint32_t status = 0;
  if (deflater->InitCompress(9, 8, 15, 9, 0) != DZ_OK) {
    status = FMT_E_ZIPINIT;
  } else {
    deflater->SetInBuffer(profile, uint32_t(size));
    deflater->SetOutBuffer(data.get() + head, uint32_t(capacity - head));
    if (deflater->Compress(DZ_FINISH) != DZ_STREAM_END) status = FMT_E_ZIPCOMPRESS;
    const uint32_t length = uint32_t(capacity) - deflater->GetAvailOut();
    deflater->End();
    if (!status && WriteChunk(CHUNK_iCCP, length, data.get()) != length + 12) {
      const uint32_t s = LastStatus();
      status = StatusFailed(s) ? s : IO_E_WRITE;
    }
  }
  delete deflater;
  return status;
}

uint32_t ChunkStream::WriteExif(PropertyList* props) {
  uint64_t size = 0;
  const uint8_t* exif = static_cast<const uint8_t*>(GetBlobProperty(props, PROP_EXIF, &size));
  // A block a reader would refuse (no byte-order mark) is not written.
  if (!exif || size > kMaxMetadataBytes || !HasTiffByteOrderMark(exif, size)) return 0;
  const uint32_t length = uint32_t(size);
  if (WriteChunk(CHUNK_eXIf, length, exif) == length + 12) return 0;
  const uint32_t s = LastStatus();
  return StatusFailed(s) ? s : IO_E_WRITE;
}

// ---------------------------------------------------------------------------
// Writing.

uint32_t ChunkStream::WriteRaw(const uint8_t* data, uint32_t n) {
  int64_t r = stream->Write(data, n);
  lastResult = uint64_t(r);
  return IoFailed(r) ? 0 : IoCount(r);
}

uint32_t ChunkStream::WriteChunk(uint32_t type, uint32_t length, const uint8_t* data) {
  uint8_t b[4];
  PutBe32(b, length);
  uint32_t total = WriteRaw(b, 4);
  runningCrc = DS_crc32(0, nullptr, 0);
  PutBe32(b, type);
  uint32_t n = WriteRaw(b, 4);
  runningCrc = DS_crc32(runningCrc, b, n);
  total += n;
  if (length > 0) {
    n = WriteRaw(data, length);
    runningCrc = DS_crc32(runningCrc, data, n);
    total += n;
  }
  PutBe32(b, runningCrc);
  total += WriteRaw(b, 4);
  return total;
}

}  // namespace png
