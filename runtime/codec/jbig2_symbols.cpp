// Symbol coding (not built yet).
#include "codec_library/jbig2_codec.h"
#include "jbig2_segments.h"

namespace jbig2enc {

class SymbolCoder {};
SymbolCoder* NewSymbolCoder() { return nullptr; }
void DeleteSymbolCoder(SymbolCoder*) {}
int32_t SymbolAddPage(SymbolCoder*, const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                      uint32_t) {
  return DJbig2Codec::kBadArgument;
}
int32_t SymbolEmit(SymbolCoder*, Segments*, bool) { return DJbig2Codec::kBadArgument; }
uint32_t SymbolPages(const SymbolCoder*) { return 0; }

}  // namespace jbig2enc
