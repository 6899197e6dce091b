// A plug-in that answers fmt_GetDllInfo with an interface version no host
// of this project knows.
#include <cstring>

#include "rsformats/rsformats.h"

extern "C" __attribute__((visibility("default"))) uint32_t fmt_GetDllInfo(FmtDllInfo* info) {
  if (!info || info->size < 72) return FMT_E_INVALIDARG;
  info->version = 0x00040000u;
  info->formatCount = 0;
  info->getFormat = nullptr;
  return 0;
}
