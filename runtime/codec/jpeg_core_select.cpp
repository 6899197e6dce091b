// JPEG_Core's public entry points: they choose the coder of the file's
// sample size (jpeg_coders.h), keep the header bytes for a second reading and
// hold the default hooks.
#include <cstring>

#include "codec_library/jpeg_core.h"
#include "host_runtime/hostlib40.h"
#include "jpeg_coders.h"

namespace {

#ifdef RS_HAVE_JPEG12
constexpr bool kHave12 = true;
#else
constexpr bool kHave12 = false;
#endif

void DropKept(JpegCoders* c) {
  if (c->kept) MKfree(c->kept);
  c->kept = nullptr;
  c->keptBytes = c->keptCapacity = c->replayed = 0;
  c->keeping = c->replaying = false;
  c->keptFailure = 0;
  c->pending = nullptr;
  c->pendingBytes = 0;
}

void Keep(JpegCoders* c, const uint8_t* data, uint32_t n) {
  if (c->keptFailure || n == 0) return;
  if (n > kJpegMaxKeptHeaderBytes - c->keptBytes) {
    c->keptFailure = FMT_E_TOOLARGE;
    return;
  }
  if (c->keptBytes + n > c->keptCapacity) {
    // From the size of one header read up: most files' headers come in one.
    size_t capacity = c->keptCapacity ? c->keptCapacity * 2 : 4096;
    while (capacity < c->keptBytes + n) capacity *= 2;
    if (capacity > kJpegMaxKeptHeaderBytes) capacity = kJpegMaxKeptHeaderBytes;
    void* grown = c->kept ? MKreallocI(c->kept, capacity, 0) : MKallocI(capacity, MK_ZERO_FILL);
    if (!grown) {
      c->keptFailure = FMT_E_OUTOFMEMORY;
      return;
    }
    c->kept = static_cast<uint8_t*>(grown);
    c->keptCapacity = capacity;
  }
  std::memcpy(c->kept + c->keptBytes, data, n);
  c->keptBytes += n;
}

}  // namespace

void JpegKeepPending(JpegCoders* c) {
  if (c->pending) Keep(c, c->pending, c->pendingBytes);
  c->pending = nullptr;
  c->pendingBytes = 0;
}

uint32_t JpegReadInput(JPEG_Core* core, JpegCoders* c, uint8_t* buffer, uint32_t count) {
  if (c->replaying) {
    size_t left = c->keptBytes - c->replayed;
    uint32_t n = left < count ? uint32_t(left) : count;
    std::memcpy(buffer, c->kept + c->replayed, n);
    c->replayed += n;
    if (c->replayed == c->keptBytes) DropKept(c);
    if (n) return n;
  }
  if (c->keeping) JpegKeepPending(c);  // the read may overwrite them
  uint32_t n = core->FillInput(buffer, count);
  if (n > count) n = count;
  if (c->keeping) {
    c->pending = buffer;
    c->pendingBytes = n;
  }
  return n;
}

JPEG_Core::JPEG_Core() = default;

JPEG_Core::~JPEG_Core() {
  if (!coders_) return;
  CoderRelease<8>();
  if constexpr (kHave12) CoderRelease<12>();
  DropKept(coders_);
  MKfree(coders_);
  coders_ = nullptr;
}

int64_t JPEG_Core::FlushOutput(const uint8_t*, uint32_t count) { return IoResult(0, count); }
void JPEG_Core::FetchScanlines(uint8_t* buffer, uint32_t count) {
  if (buffer && count) std::memset(buffer, 0, count);
}
uint32_t JPEG_Core::FillInput(uint8_t*, uint32_t) { return 0; }
void JPEG_Core::StoreScanlines(const uint8_t*, uint32_t) {}
uint8_t* JPEG_Core::ScanlineTarget(uint32_t) { return nullptr; }
const uint8_t* JPEG_Core::ScanlineSource(uint32_t) { return nullptr; }

// The coders of 12-bit samples are called only in builds that have them
// (if constexpr: elsewhere they are not defined).

void JPEG_Core::d_src_init_src() {
  if (!coders_) return;
  if constexpr (kHave12) {
    if (coders_->readBits == 12) return CoderInitSource<12>();
  }
  CoderInitSource<8>();
}

void JPEG_Core::d_dst_init_dst() {
  if (!coders_) return;
  if constexpr (kHave12) {
    if (coders_->writeBits == 12) return CoderInitDestination<12>();
  }
  CoderInitDestination<8>();
}

void JPEG_Core::AbortDecode(uint32_t status) {
  abortStatus_ = (status & 0x80000000u) ? status : FMT_E_ABORTED;
}

int32_t JPEG_Core::ReadPageInfo(uint32_t* width, uint32_t* height, uint32_t* colourOut) {
  if (!coders_) {
    coders_ = static_cast<JpegCoders*>(MKallocI(sizeof(JpegCoders), MK_ZERO_FILL));
    if (!coders_) return int32_t(FMT_E_OUTOFMEMORY);
    *coders_ = JpegCoders();
  }
  JpegCoders* c = coders_;
  DropKept(c);
  if constexpr (kHave12) CoderRelease<12>();
  c->readBits = 8;
  c->keeping = kHave12;
  int32_t r = CoderReadHeaders<8>(width, height, colourOut);
  c->keeping = false;
  if constexpr (kHave12) {
    if (sampleBits == 12) {
      JpegKeepPending(c);  // before the 8-bit coder's buffer goes
      // The 8-bit coder met a 12-bit frame (and described it, or refused
      // its component count); the 12-bit coder reads the same bytes again
      // and goes on from there.
      if (c->keptFailure) {
        uint32_t failure = c->keptFailure;
        DropKept(c);
        if (r == 0) c->keptFailure = failure;  // Decode refuses the file with it
        return r;
      }
      CoderRelease<8>();
      c->readBits = 12;
      c->replaying = c->keptBytes != 0;
      if (!c->replaying) DropKept(c);
      return CoderReadHeaders<12>(width, height, colourOut);
    }
  }
  DropKept(c);
  return r;
}

uint32_t JPEG_Core::Decode(int32_t start, uint32_t maxRows) {
  if (!coders_) return FMT_E_BADPARAM;
  if constexpr (kHave12) {
    if (coders_->readBits == 12) return CoderDecode<12>(start, maxRows);
  }
  if (coders_->keptFailure) {
    uint32_t failure = coders_->keptFailure;
    coders_->keptFailure = 0;
    CoderRelease<8>();
    return failure;
  }
  return CoderDecode<8>(start, maxRows);
}

uint32_t JPEG_Core::Encode(uint32_t colourIn, uint32_t width, uint32_t height, uint8_t quality) {
  if (!coders_) {
    coders_ = static_cast<JpegCoders*>(MKallocI(sizeof(JpegCoders), MK_ZERO_FILL));
    if (!coders_) return FMT_E_OUTOFMEMORY;
    *coders_ = JpegCoders();
  }
  // Whatever was being read is closed.
  DropKept(coders_);
  CoderRelease<8>();
  if constexpr (kHave12) CoderRelease<12>();
  coders_->readBits = 8;
  if constexpr (kHave12) {
    if (writeBits == 12) {
      coders_->writeBits = 12;
      return CoderEncode<12>(colourIn, width, height, quality);
    }
  }
  if (writeBits != 8) return FMT_E_UNSUPPORTED;
  coders_->writeBits = 8;
  return CoderEncode<8>(colourIn, width, height, quality);
}

extern "C" const char* Pixcore_JpegVersion(void) { return JpegCoderVersion<8>(); }

extern "C" const char* Pixcore_Jpeg12Version(void) {
  if constexpr (kHave12) {
    return JpegCoderVersion<12>();
  } else {
    return "none (built without the 12-bit coder: 12-bit files are refused)";
  }
}
