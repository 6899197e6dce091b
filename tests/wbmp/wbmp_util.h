// Helpers of the WBMP tests beside the shared kit: the format indexes.
#ifndef RSFORMATS_TESTS_WBMP_UTIL_H
#define RSFORMATS_TESTS_WBMP_UTIL_H

#include <cstdint>

#include "kit.h"

namespace rstest {

// GetFormat indexes of WBMP and of the anymap formats it must not be taken for.
constexpr uint32_t kWbmpIndex = 10, kPbmIndex = 3, kPgmIndex = 4, kPpmIndex = 5;

}  // namespace rstest

#endif  // RSFORMATS_TESTS_WBMP_UTIL_H
